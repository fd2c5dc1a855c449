"""A select item whose text holds a line break inside one token (a string literal written over two lines) is named
by all of its text, as sqlite3 names it, and the items after it keep their own texts: no column is labelled by
another item's text or by a piece of the statement."""
import csv
import glob
import sqlite3

import pandas as pd
import pytest

import zelkordb

POINTS = pd.DataFrame({"k": [1, 2], "v": [3, 4]})

STATEMENTS = [
    "SELECT 'a\nb', t.k FROM @t@ AS t",
    "SELECT t.k, 'x\ny\nz' FROM @t@ AS t",
    "SELECT 'p\nq' AS s, 'r\ns', t.k + 1 FROM @t@ AS t",
    "SELECT 'a\nb', t.v  +  1, t.k FROM @t@ AS t",
    "SELECT t.k\n + 1, 'u\nv' FROM @t@ AS t",
    # Items on the lines after such a token: each keeps its own text, not another item's.
    "SELECT 'a\nb',\n t.v * 2,\n t.k - 1 FROM @t@ AS t",
    "SELECT t.k - 1, 'a\nb',\n t.v * 2 FROM @t@ AS t",
    "SELECT t.k, 'a\nb' AS x,\n t.v * 2\n FROM @t@ AS t",
]


def sqlite_answer(text):
    connection = sqlite3.connect(":memory:")
    POINTS.to_sql("t", connection, index=False)
    cursor = connection.execute(text.replace("@t@", "t"))
    return [d[0] for d in cursor.description], sorted(tuple(str(v) for v in row) for row in cursor.fetchall())


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("text", STATEMENTS)
def test_copy_header_keeps_a_token_written_over_lines(temp_cwd, text, threads):
    names, rows = sqlite_answer(text)
    db = zelkordb.db({"-t": threads})
    db.load_df(POINTS, "t")
    db.sql("COPY (%s) TO 'out.csv' ()" % text.replace("@t@", "t(k, v)"))
    written = glob.glob("out.csv/*.csv")
    assert len(written) == 1
    with open(written[0], newline="") as handle:
        lines = list(csv.reader(handle))
    assert lines[0] == names
    assert sorted(map(tuple, lines[1:])) == rows
