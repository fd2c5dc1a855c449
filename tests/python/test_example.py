import os
import pathlib
import subprocess
import sys

from conftest import module_env


ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "closure.py"
FILES_EXAMPLE = ROOT / "examples" / "files.py"

EXPECTED = (" src  dst\n"
            "   1    2\n"
            "   1    3\n"
            "   1    4\n"
            "   2    3\n"
            "   2    4\n"
            "   3    4\n")


def test_closure_example_prints_every_path(tmp_path):
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env=module_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout == EXPECTED


def test_files_example_prints_the_payroll_the_readme_shows(tmp_path):
    result = subprocess.run([sys.executable, str(FILES_EXAMPLE)], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env=module_env())
    assert result.returncode == 0, result.stderr
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("### From a CSV file to Parquet and back"):]
    shown = section[section.index("```text\n") + len("```text\n"):]
    assert result.stdout == shown[:shown.index("```")]
    assert result.stdout.splitlines()[1].split() == ["eng", "3", "220", "2"]
    assert list(tmp_path.iterdir()) == [], "the example works in a folder of its own"
