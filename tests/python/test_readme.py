"""The README's Python examples run as they stand, each in an empty folder, and print the text shown after them."""
import os
import pathlib
import re
import subprocess
import sys

import pandas as pd
import pytest

import zelkordb
from conftest import module_env

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# A Python block and the text block right after it.
EXAMPLE = re.compile(r"```python\n(.*?)```\n\n```text\n(.*?)```", re.S)


def examples():
    text = README.read_text()
    found = EXAMPLE.findall(text)
    return text.count("```python\n"), found


def test_every_python_block_shows_its_output():
    blocks, found = examples()
    assert blocks > 0
    assert len(found) == blocks, "a Python block in the README is not followed by its output"


@pytest.mark.parametrize("index", range(len(examples()[1])))
def test_readme_example_prints_what_the_readme_shows(index, tmp_path):
    code, expected = examples()[1][index]
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path, env=module_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected


def test_the_sql_refusal_example_shows_what_the_engine_says():
    # The README quotes the lines a statement comparing a text column with 1 is refused with.
    quoted = re.search(r'"(In rule: query\(a\.name\) :- emp\(a\.name,_\), a\.name == 1\.)" and "(a\.name: [^"]*)"',
                       README.read_text())
    assert quoted
    db = zelkordb.db({"-t": "1"})
    db.load_df(pd.DataFrame({"name": ["ann"], "salary": [120]}), "emp")
    with pytest.raises(RuntimeError) as raised:
        db.sql("SELECT a.name FROM emp(name, salary) AS a WHERE a.name = 1")
    assert str(raised.value).split("\n")[1:3] == [quoted.group(1), quoted.group(2)]
