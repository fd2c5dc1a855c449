"""SQL results are bags: every FROM source multiplies the rows, whether or not a column of it is read.
SQLite is the reference."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb
from conftest import stored_rows

THREADS = ["1", "8"]

TABLES = {
    "t0": pd.DataFrame({"c0": [1, 2, 4]}),
    "t1": pd.DataFrame({"c0": [5, 6, 7]}),
    # A bag: the repeated row counts twice.
    "t2": pd.DataFrame({"c0": [3, 3, 8], "c1": ["x", "x", "y"]}),
}

STATEMENTS = [
    # A source none of whose columns is read.
    "SELECT a.c0 FROM t0(c0) AS a, t1(c0) AS b",
    "SELECT a.c0 FROM t0(c0) AS a, t1(c0) AS b, t2(c0, c1) AS c",
    "SELECT b.c0 FROM t0(c0) AS a, t1(c0) AS b WHERE b.c0 > 5",
    "SELECT 7 FROM t2(c0, c1) AS c",
    "SELECT a.c0 + 1 FROM t0(c0) AS a, t2(c0, c1) AS c",
    # ... a derived table none of whose columns is read.
    "SELECT a.c0 FROM t0(c0) AS a, (SELECT b.c0 AS k FROM t1(c0) AS b) AS d",
    "SELECT a.c0 FROM t0(c0) AS a, (SELECT c.c1 AS k FROM t2(c0, c1) AS c) AS d",
    # ... counted and summed.
    "SELECT a.c0, COUNT(*) AS n FROM t0(c0) AS a, (SELECT b.c0 AS k FROM t1(c0) AS b) AS d GROUP BY a.c0",
    "SELECT COUNT(*) AS n FROM t0(c0) AS a, (SELECT c.c0 AS k FROM t2(c0, c1) AS c) AS d",
    "SELECT SUM(a.c0) AS s FROM t0(c0) AS a, (SELECT b.c0 AS k FROM t1(c0) AS b) AS d",
    "SELECT COUNT(*) AS n FROM t0(c0) AS a, t2(c0, c1) AS c",
    "SELECT SUM(a.c0) AS s, MIN(a.c0) AS m FROM t0(c0) AS a, t1(c0) AS b",
    # ... inside a scalar subquery: nine rows, not three.
    "SELECT a.c0 FROM t0(c0) AS a WHERE a.c0 * 2 < (SELECT COUNT(*) FROM t1(c0) AS b, t0(c0) AS c)",
    # A derived table that itself reads a source for its rows only.
    "SELECT d.k FROM (SELECT a.c0 AS k FROM t0(c0) AS a, t1(c0) AS b) AS d WHERE d.k > 1",
    # Grouping makes groups, not bags: an unread source only has to be non-empty.
    "SELECT a.c0 FROM t0(c0) AS a, t1(c0) AS b GROUP BY a.c0",
]


def sqlite_rows(statement, distinct):
    con = sqlite3.connect(":memory:")
    for name, frame in TABLES.items():
        (frame.drop_duplicates() if distinct else frame).to_sql(name, con, index=False)
    rows = con.execute(re.sub(r"\b(t\d)\([^)]*\)", r"\1", statement)).fetchall()
    return sorted(set(rows)) if distinct else sorted(rows)


def query_rows(flags, statement):
    db = zelkordb.db(flags)
    for name, frame in TABLES.items():
        db.load_df(frame, name)
    db.sql(statement)
    arities = [arity for name, arity in db.get_output_predicates() if name == "query"]
    assert len(arities) == 1
    return sorted(db.get_table("query", arities[0]).tuples())


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("statement", STATEMENTS)
def test_every_source_multiplies_the_rows(statement, threads):
    expected = sqlite_rows(statement, False)
    assert expected
    assert query_rows({"-t": threads}, statement) == expected


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("statement", STATEMENTS)
def test_under_distinct_an_unread_source_changes_no_set(statement, threads):
    assert query_rows({"-t": threads, "-d": ""}, statement) == sqlite_rows(statement, True)


@pytest.mark.parametrize("threads", THREADS)
def test_an_empty_unread_source_gives_no_rows(threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(TABLES["t0"], "t0")
    db.load_df(pd.DataFrame({"c0": pd.Series([], dtype="int64")}), "none")
    db.sql("SELECT a.c0 FROM t0(c0) AS a, none(c0) AS b")
    assert stored_rows(db, "query") == []


# A file read as a source: as the first source it is an external atom, later it is read through a predicate.
FILE_STATEMENTS = [
    "SELECT a.c0 FROM t0(c0) AS a, 'rows.csv' AS b",
    # The condition moves into the file's own rule, so the main rule reads no column of it.
    "SELECT a.c0 FROM t0(c0) AS a, 'rows.csv' AS b WHERE b.k > 1",
    "SELECT b.k FROM 'rows.csv' AS b, t1(c0) AS a",
    "SELECT a.c0 FROM 'rows.csv' AS b, t1(c0) AS a",
    "SELECT COUNT(*) AS n FROM t1(c0) AS a, (SELECT b.v AS w FROM 'rows.csv' AS b) AS d",
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("statement", FILE_STATEMENTS)
def test_a_file_source_multiplies_the_rows(statement, threads, temp_cwd):
    rows = pd.DataFrame({"k": [1, 3, 3], "v": [2, 4, 4]})
    rows.to_csv(temp_cwd / "rows.csv", index=False)
    con = sqlite3.connect(":memory:")
    rows.to_sql("file_rows", con, index=False)
    for name, frame in TABLES.items():
        frame.to_sql(name, con, index=False)
    reference = re.sub(r"\b(t\d)\([^)]*\)", r"\1", statement).replace("'rows.csv'", "file_rows")
    expected = sorted(con.execute(reference).fetchall())
    db = zelkordb.db({"-t": threads})
    for name, frame in TABLES.items():
        db.load_df(frame, name)
    db.sql(statement)
    assert sorted(db.get_table("query").tuples()) == expected
