import os
import pathlib
import subprocess
import sys


EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "closure.py"

EXPECTED = (" src  dst\n"
            "   1    2\n"
            "   1    3\n"
            "   1    4\n"
            "   2    3\n"
            "   2    4\n"
            "   3    4\n")


def test_closure_example_prints_every_path(tmp_path):
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout == EXPECTED
