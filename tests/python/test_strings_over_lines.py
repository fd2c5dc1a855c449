"""A COPY header names a select item by its text as written, as sqlite3 names it, also beside a string literal that
holds line breaks or lone carriage returns: no name is cut at the literal's line break, none is shifted by the
carriage returns, and each keeps those it holds, the literal's own name and an item over CRLF line ends alike."""
import csv
import glob
import sqlite3

import pandas as pd
import pytest

import zelkordb

POINTS = pd.DataFrame({"k": [1, 2], "v": [3, 4]})

HEADERS = [
    "SELECT 'a\rb', t.v  +  1 FROM @t@ AS t",
    "SELECT t.k * 2, 'a\rb\rc', t.v - 1 FROM @t@ AS t",
    "SELECT 'a\nb', t.v  +  1 FROM @t@ AS t",
    "SELECT 'p\nq', t.k\n  +\n  1, 'r' FROM @t@ AS t",
    "SELECT 'x\ny' AS s, 'é\nü', t.k FROM @t@ AS t",
    "SELECT 'a\r\nb', t.v  +  1 FROM @t@ AS t",
    "SELECT t.k,\r\n t.v  *  2,\r\n 'c\r\nd' FROM @t@ AS t",
    # An item over a CRLF line end.
    "SELECT t.v  +\r\n  1, 'a\rb' FROM @t@ AS t",
    "SELECT SUM(t.v\r\n * 2), t.k FROM @t@ AS t GROUP BY t.k",
    # A derived table's items name the columns of a SELECT * over it.
    "SELECT * FROM (SELECT t.k  +  1, 'a\nb', t.v\n * 2 FROM @t@ AS t) AS d",
    "SELECT *\nFROM (SELECT 'q\nr', SUM( t.v ) FROM @t@ AS t GROUP BY t.k) AS d",
    "SELECT 'a\nb', t.k FROM @t@ AS t",
    "SELECT t.k, 'x\ny\nz' FROM @t@ AS t",
    "SELECT 'p\nq' AS s, 'r\ns', t.k + 1 FROM @t@ AS t",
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
    return ([d[0] for d in cursor.description],
            sorted(tuple(str(v) for v in row) for row in cursor.fetchall()))


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("text", HEADERS)
def test_copy_header_of_items_beside_a_string_over_lines(temp_cwd, text, threads):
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
