"""COPY ... TO names the file's columns as SQL names a statement's columns (sqlite3's cursor.description): a column
by its own name, also where another source has a column of that name, an item by its alias, any other item by its
text as written; the header is read back with Python's csv."""
import csv
import glob
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

CITIES = pd.DataFrame({"code": ["n1", "s1", "e1"], "name": ["north", "south", "east"]})
ZONES = pd.DataFrame({"tz": ["cet", "utc"], "code": ["n1", "s1"]})

STATEMENTS = [
    "SELECT c.code, c.name FROM @c@ AS c, @z@ AS z WHERE c.code = z.code",
    "SELECT z.tz, c.code FROM @c@ AS c, @z@ AS z WHERE c.code = z.code",
    "SELECT c.code AS k, z.code, c.name FROM @c@ AS c, @z@ AS z WHERE c.code = z.code",
    "SELECT c.code, COUNT(*) AS n FROM @c@ AS c, @z@ AS z WHERE c.code = z.code GROUP BY c.code",
    "SELECT z.code, c.name FROM @c@ AS c, @z@ AS z WHERE z.code = c.code",
]

SOURCES = {
    "predicates": {"c": "c(code, name)", "z": "z(tz, code)"},
    "file": {"c": "'c.csv'", "z": "z(tz, code)"},
    "read_csv": {"c": "c(code, name)", "z": "&read_csv('z.csv';)"},
}


def sqlite_columns_and_rows(text):
    connection = sqlite3.connect(":memory:")
    CITIES.to_sql("c", connection, index=False)
    ZONES.to_sql("z", connection, index=False)
    cursor = connection.execute(re.sub(r"@(\w+)@", r"\1", text))
    rows = sorted(tuple(str(v) for v in row) for row in cursor.fetchall())
    return [d[0] for d in cursor.description], rows


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("form", list(SOURCES))
@pytest.mark.parametrize("text", STATEMENTS)
def test_copy_header_names_the_columns_as_sql_does(temp_cwd, text, form, threads):
    CITIES.to_csv(temp_cwd / "c.csv", index=False)
    ZONES.to_csv(temp_cwd / "z.csv", index=False)
    columns, rows = sqlite_columns_and_rows(text)
    db = zelkordb.db({"-t": threads})
    db.load_df(CITIES, "c")
    db.load_df(ZONES, "z")
    db.sql("COPY (%s) TO 'out.csv' ()" % re.sub(r"@(\w+)@", lambda m: SOURCES[form][m.group(1)], text))
    written = glob.glob(str(temp_cwd / "out.csv" / "*.csv"))
    assert len(written) == 1
    lines = open(written[0]).read().splitlines()
    assert lines[0].split(",") == columns
    assert sorted(tuple(line.split(",")) for line in lines[1:]) == rows
    # Read back by the names the header gives.
    names = [c.upper() for c in columns]
    db.run('back(%s) :- &read_csv("out.csv"; header=1; %s). back(%s)?' % ((", ".join(names),) * 3))
    assert sorted(tuple(str(v) for v in row) for row in db.get_table("back", len(names)).tuples()) == rows


# An alias the statement writes names its column, also where it is the bare name of another item: that item keeps
# its source rather than the alias giving way to a generated name.
WRITTEN_ALIASES = [
    ("SELECT c.code, z.code AS code FROM c(code, name) AS c, z(tz, code) AS z WHERE c.code = z.code",
     ["c.code", "code"], [("n1", "n1"), ("s1", "s1")]),
    ("SELECT c.code, z.tz AS code FROM c(code, name) AS c, z(tz, code) AS z WHERE c.code = z.code",
     ["c.code", "code"], [("n1", "cet"), ("s1", "utc")]),
]


@pytest.mark.parametrize("text,header,rows", WRITTEN_ALIASES)
def test_copy_header_keeps_a_written_alias(temp_cwd, text, header, rows):
    db = zelkordb.db({"-t": "1"})
    db.load_df(CITIES, "c")
    db.load_df(ZONES, "z")
    db.sql("COPY (%s) TO 'out.csv' ()" % text)
    written = glob.glob(str(temp_cwd / "out.csv" / "*.csv"))
    assert len(written) == 1
    lines = open(written[0]).read().splitlines()
    assert lines[0].split(",") == header
    assert sorted(tuple(line.split(",")) for line in lines[1:]) == rows


# Select items that are not a lone column: SQL names each by its text as written (spacing and case kept), and a
# derived table's such items name the columns a star reads of it. Values are small integers and strings.
POINTS = pd.DataFrame({"k": [1, 1, 2], "v": [3, 4, 5], "w": [10, 20, 30]})
POINT_SOURCES = {"c": "c(code, name)", "t": "t(k, v, w)"}
CODES = pd.DataFrame({"code": [1, 2], "name": ["north", "south"]})

WRITTEN_TEXTS = [
    "SELECT c.code + 1, c.name FROM @c@ AS c",
    "SELECT t.v+1, t.v  *  2 FROM @t@ AS t",
    "SELECT (t.v + 1) * 2 - t.w, t.k FROM @t@ AS t",
    "SELECT t.v\n  + t.w FROM @t@ AS t",
    "SELECT SUM(t.v), COUNT(*) FROM @t@ AS t",
    "SELECT t.k, sum(t.v), Min(t.w), count( * ) FROM @t@ AS t GROUP BY t.k",
    "SELECT COUNT(*) AS n, max(t.v) FROM @t@ AS t",
    "SELECT 1, 'k', t.k FROM @t@ AS t",
    "SELECT 'a,b', 'say \"hi\"', t.w FROM @t@ AS t",
    "SELECT * FROM (SELECT t.v + 1, t.k FROM @t@ AS t) AS s",
    "SELECT * FROM (SELECT c.code * 10, 'x' FROM @c@ AS c WHERE c.name = 'north') AS s",
]


def sqlite_answer(text, frames):
    """sqlite3's names of the statement's columns (cursor.description) and its rows as texts."""
    connection = sqlite3.connect(":memory:")
    for name, frame in frames.items():
        frame.to_sql(name, connection, index=False)
    cursor = connection.execute(re.sub(r"@(\w+)@", r"\1", text))
    return [d[0] for d in cursor.description], [tuple(str(v) for v in row) for row in cursor.fetchall()]


def loaded(threads, frames):
    db = zelkordb.db({"-t": threads})
    for name, frame in frames.items():
        db.load_df(frame, name)
    return db


def copied(db, text):
    """The header and the rows that COPY of the statement writes, read with Python's csv."""
    db.sql("COPY (%s) TO 'out.csv' ()" % re.sub(r"@(\w+)@", lambda m: POINT_SOURCES[m.group(1)], text))
    written = glob.glob("out.csv/*.csv")
    assert len(written) == 1
    with open(written[0], newline="") as f:
        lines = list(csv.reader(f))
    return lines[0], lines[1:]


def by_name(header, rows):
    """Rows as sorted (name, value) pairs: a star lists a derived table's columns in an order of its own."""
    return sorted(sorted(zip(header, row)) for row in rows)


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("text", WRITTEN_TEXTS)
def test_copy_header_names_an_item_by_its_written_text(temp_cwd, text, threads):
    frames = {"c": CODES, "t": POINTS}
    names, rows = sqlite_answer(text, frames)
    header, written = copied(loaded(threads, frames), text)
    assert not any(name.startswith("#") for name in header), header
    if text.startswith("SELECT * "):
        assert sorted(header) == sorted(names)
        assert by_name(header, written) == by_name(names, rows)
    else:
        assert header == names
        assert sorted(map(tuple, written)) == sorted(rows)


# An alias labels its own column; a lone column whose name an alias or another item's text has, or an earlier lone
# column keeps, keeps its source as written (or as resolved, where it was written bare); a name two columns would
# still share is numbered in the later one.
PAIRS = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
OTHERS = pd.DataFrame({"a": [1, 2], "c": [3, 5]})
NAMES_OF_THEIR_OWN = [
    ("SELECT x.a AS b, x.b FROM e(a, b) AS x", ["b", "x.b"]),
    ("SELECT x.b, x.a AS b FROM e(a, b) AS x", ["x.b", "b"]),
    ("SELECT x.a AS b, b FROM e(a, b) AS x", ["b", "x.b"]),
    ("SELECT x.a, y.a FROM e(a, b) AS x, f(a, c) AS y WHERE x.b = y.c", ["a", "y.a"]),
    ("SELECT x.b, x.b FROM e(a, b) AS x", ["b", "x.b"]),
    ("SELECT x.b, x.b, x.b FROM e(a, b) AS x", ["b", "x.b", "x.b_1"]),
    ("SELECT x.a AS q, x.b AS q FROM e(a, b) AS x", ["q", "q_1"]),
    ("SELECT x.a+1, x.a+1 FROM e(a, b) AS x", ["x.a+1", "x.a+1_1"]),
    ("SELECT SUM(x.b), SUM(x.b) AS b FROM e(a, b) AS x", ["SUM(x.b)", "b"]),
]


@pytest.mark.parametrize("text,header", NAMES_OF_THEIR_OWN)
def test_copy_header_gives_every_column_a_name_of_its_own(temp_cwd, text, header):
    _, rows = sqlite_answer(re.sub(r"\b([ef])\([^)]*\)", r"\1", text), {"e": PAIRS, "f": OTHERS})
    db = loaded("1", {"e": PAIRS, "f": OTHERS})
    written_header, written = copied(db, text)
    assert written_header == header
    # Each name labels the values sqlite3 gives that position.
    assert sorted(map(tuple, written)) == sorted(rows)


# Every kind of item that is not a lone column, in every statement shape that takes it: no header names a column
# by a name the translation made up.
ITEM_KINDS = {"arithmetic": "t.v + t.w", "parenthesised": "(t.v - 1) * 2", "integer": "7", "string": "'x'",
              "sum": "SUM(t.v)", "count star": "COUNT(*)", "min": "min(t.w)"}
AGGREGATES = {"sum", "count star", "min"}
SHAPES = {
    "alone": ("SELECT {item} FROM @t@ AS t", set(ITEM_KINDS)),
    "filtered": ("SELECT {item} FROM @t@ AS t WHERE t.w > 10", set(ITEM_KINDS)),
    "joined": ("SELECT {item} FROM @t@ AS t, @c@ AS c WHERE t.k = c.code", set(ITEM_KINDS)),
    "grouped": ("SELECT t.k, {item} FROM @t@ AS t GROUP BY t.k", AGGREGATES | {"integer", "string"}),
    "derived": ("SELECT * FROM (SELECT {item}, t.k FROM @t@ AS t) AS s", set(ITEM_KINDS) - AGGREGATES),
}
SWEEP = [(shape, kind, text.format(item=ITEM_KINDS[kind]))
         for shape, (text, kinds) in SHAPES.items() for kind in sorted(kinds)]


@pytest.mark.parametrize("text", [c[2] for c in SWEEP], ids=["%s-%s" % c[:2] for c in SWEEP])
def test_copy_header_has_no_made_up_name(temp_cwd, text):
    frames = {"c": CODES, "t": POINTS}
    names, rows = sqlite_answer(text, frames)
    header, written = copied(loaded("2", frames), text)
    assert not [name for name in header if "#" in name], header
    assert sorted(header) == sorted(names)
    assert by_name(header, written) == by_name(names, rows)
