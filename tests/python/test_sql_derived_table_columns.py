"""Every item of a derived table is a column of its own: an aggregate without alias is not the column it
aggregates, and items that share a name (written twice, or a lone column named as another item's alias) each keep
their values. SQLite over the same rows is the reference."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

T = pd.DataFrame({"c0": [1, 2, 3, 2], "c1": [10, 20, 30, 40]})
U = pd.DataFrame({"c0": [2, 3, 5], "c1": [7, 8, 9]})

STATEMENTS = [
    # Aggregates without alias.
    "SELECT * FROM (SELECT MIN(a.c0), MAX(a.c0) FROM t(c0, c1) AS a) AS d",
    "SELECT * FROM (SELECT a.c0, MIN(a.c1), MAX(a.c1) FROM t(c0, c1) AS a GROUP BY a.c0) AS d",
    "SELECT * FROM (SELECT a.c0, COUNT(*), SUM(a.c0) FROM t(c0, c1) AS a GROUP BY a.c0) AS d",
    "SELECT * FROM (SELECT * FROM (SELECT MIN(a.c1), MAX(a.c1) FROM t(c0, c1) AS a) AS e) AS d",
    # Items that share a name.
    "SELECT * FROM (SELECT a.c1 AS c0, a.c0 FROM t(c0, c1) AS a) AS d",
    "SELECT d.c0 FROM (SELECT a.c1 AS c0, a.c0 FROM t(c0, c1) AS a) AS d",
    "SELECT * FROM (SELECT a.c1 AS x, a.c0 AS x FROM t(c0, c1) AS a) AS d",
    "SELECT d.x FROM (SELECT a.c1 AS x, a.c0 AS x FROM t(c0, c1) AS a) AS d WHERE d.x > 15",
    "SELECT * FROM (SELECT a.c0, a.c0 FROM t(c0, c1) AS a) AS d",
    "SELECT * FROM (SELECT a.c1 AS c0, b.c1 AS c0, a.c0 FROM t(c0, c1) AS a, u(c0, c1) AS b "
    "WHERE a.c0 = b.c0) AS d",
    "SELECT d.c0, e.c1 FROM (SELECT a.c1 AS c0, a.c0 FROM t(c0, c1) AS a) AS d, u(c0, c1) AS e "
    "WHERE d.c0 > e.c1",
    # A lone column of a derived table over a join is named by its column's name, also one both sources have;
    # the first item of a name is the one read by it.
    "SELECT d.c0, d.c1 FROM (SELECT a.c0, a.c1 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 = b.c0) AS d",
    "SELECT d.c0, d.c1 FROM (SELECT b.c0, a.c1 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 < b.c0) AS d",
    "SELECT d.c0 FROM (SELECT a.c0, b.c0 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c1 < b.c1) AS d",
    "SELECT d.c1 FROM (SELECT a.c1, b.c1 AS c1 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 = b.c0) AS d",
    "SELECT c0, c1 FROM (SELECT a.c0, b.c1 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 = b.c0) AS d",
    "SELECT d.c0, d.c1 FROM (SELECT * FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 = b.c0) AS d",
    "SELECT d.c0, d.n FROM (SELECT a.c0, COUNT(*) AS n FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 <= b.c0 "
    "GROUP BY a.c0) AS d",
    "SELECT d.c0, e.c0 FROM (SELECT a.c0 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c0 = b.c0) AS d, "
    "(SELECT b.c0 FROM t(c0, c1) AS a, u(c0, c1) AS b WHERE a.c1 > b.c1) AS e WHERE d.c0 < e.c0",
    "SELECT x.c1 FROM t(c0, c1) AS x WHERE x.c0 IN (SELECT d.c0 FROM (SELECT a.c0 FROM t(c0, c1) AS a, "
    "u(c0, c1) AS b WHERE a.c0 = b.c0) AS d)",
    "SELECT f.c0 FROM (SELECT d.c0 FROM (SELECT b.c0, a.c0 FROM t(c0, c1) AS a, u(c0, c1) AS b "
    "WHERE a.c1 < b.c1) AS d) AS f",
]


def sqlite_answer(text):
    connection = sqlite3.connect(":memory:")
    T.to_sql("t", connection, index=False)
    U.to_sql("u", connection, index=False)
    cursor = connection.execute(re.sub(r"\b([tu])\([^)]*\)", r"\1", text))
    return len(cursor.description), sorted(cursor.fetchall())


def engine_answer(text, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(T, "t")
    db.load_df(U, "u")
    db.sql(text)
    arities = [arity for name, arity in db.get_output_predicates() if name == "query"]
    assert len(arities) == 1
    return arities[0], sorted(db.get_table("query", arities[0]).tuples())


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("text", STATEMENTS)
def test_derived_table_gives_every_item_as_a_column(text, threads):
    assert engine_answer(text, threads) == sqlite_answer(text)


REFUSED = [
    # An aggregate without alias is named by its text, not by the column it aggregates.
    ("SELECT d.c0 FROM (SELECT MIN(a.c0), MAX(a.c0) FROM t(c0, c1) AS a) AS d", "c0"),
    ("SELECT d.c1 FROM (SELECT a.c0, SUM(a.c1) FROM t(c0, c1) AS a GROUP BY a.c0) AS d", "c1"),
]


@pytest.mark.parametrize("text, column", REFUSED)
def test_derived_table_has_no_column_of_an_aggregated_name(text, column):
    with pytest.raises(sqlite3.OperationalError, match="no such column"):
        sqlite_answer(text)
    db = zelkordb.db({})
    db.load_df(T, "t")
    with pytest.raises(Exception) as refused:
        db.sql(text)
    assert "Column %s does not exist" % column in str(refused.value)
