"""Blank lines (a run of line feeds, as a killed or failed append's rows become where the engine cannot cut them out)
are no rows in every way a CSV file is read: with a header or without, of one column or more, with the columns
given, split among threads, and as one of a folder's files; pandas and Python's csv module read the same rows."""
import csv
import io
import os

import pandas as pd
import pytest

import zelkordb

# Rows after the header, with runs of blank lines among and after them (a run long enough to cross the blocks a
# parallel read splits the file at).
VALUES = list(range(100000, 100300))


def with_blank_runs(lines):
    out = []
    for i, line in enumerate(lines):
        out.append(line + "\n")
        if i % 7 == 3:
            out.append("\n" * (1 + i % 5))
        if i == len(lines) // 2:
            out.append("\n" * (3 << 20))
    return "".join(out) + "\n\n"


# (name, the file's header line or None, the columns of each row, the read's options and variables, the columns
# read back of each row)
LAYOUTS = [
    ("one column with a header", "X", lambda v: [str(v)], ";", "X"),
    ("one column, no header", None, lambda v: [str(v)], ';header=0,columns_mapping="X:column0"', "X"),
    ("one column, its type given", "X", lambda v: [str(v)], ';columns="X:BIGINT"', "X"),
    ("one column, no header, its type given", None, lambda v: [str(v)], ';header=0,columns="X:BIGINT"', "X"),
    ("two columns with a header", "X,Y", lambda v: [str(v), str(-v)], ";", "X,Y"),
    ("two columns, no header", None, lambda v: [str(v), str(-v)],
     ';header=0,columns_mapping="X:column0;Y:column1"', "X,Y"),
]


def expected_rows(make):
    return sorted(tuple(int(c) for c in make(v)) for v in VALUES)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("as_folder", [False, True], ids=["a file", "a folder of two files"])
@pytest.mark.parametrize("name,header,make,options,variables", LAYOUTS, ids=[layout[0] for layout in LAYOUTS])
def test_blank_lines_are_no_rows(tmp_path, name, header, make, options, variables, as_folder, threads):
    text = ("" if header is None else header + "\n") + with_blank_runs([",".join(make(v)) for v in VALUES])
    paths = [tmp_path / "f.csv"] if not as_folder else [tmp_path / "d" / "a.csv", tmp_path / "d" / "b.csv"]
    for path in paths:
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    source = str(paths[0]) if not as_folder else str(tmp_path / "d")
    db = zelkordb.db({"-t": str(threads), "-l": "/dev/null"})
    width = variables.count(",") + 1
    db.run('r(%s) :- &read_csv("%s"%s;%s). r(%s)?' % (variables, source, options, variables, variables))
    got = sorted(db.get_table("r", width).tuples())
    assert got == sorted(expected_rows(make) * len(paths))
    # pandas and the csv module skip them too.
    frame = pd.read_csv(paths[0], header=None if header is None else 0)
    assert sorted(tuple(int(c) for c in row) for row in frame.itertuples(index=False)) == expected_rows(make)
    records = [r for r in csv.reader(io.StringIO(text, newline="")) if r][0 if header is None else 1:]
    assert sorted(tuple(int(c) for c in r) for r in records) == expected_rows(make)
    assert os.path.getsize(paths[0]) == len(text)
