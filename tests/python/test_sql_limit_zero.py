"""LIMIT 0 gives no rows wherever it stands, and a LIMIT of more keeps its rows. SQLite is the reference."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]

TABLES = {
    "t": pd.DataFrame({"a": [3, 1, 2, 2], "b": ["x", "y", "y", "z"]}),
    "u": pd.DataFrame({"a": [1, 2, 5]}),
}

STATEMENTS = [
    "SELECT x.a FROM t(a, b) AS x LIMIT 0",
    "SELECT x.a, x.b FROM t(a, b) AS x WHERE x.a > 1 LIMIT 0",
    "SELECT x.a FROM t(a, b) AS x ORDER BY x.a LIMIT 0",
    "SELECT x.a, x.b FROM t(a, b) AS x ORDER BY x.b DESC, x.a LIMIT 0",
    "SELECT x.b, COUNT(*) AS n FROM t(a, b) AS x GROUP BY x.b LIMIT 0",
    "SELECT x.b, SUM(x.a) AS s FROM t(a, b) AS x GROUP BY x.b ORDER BY s LIMIT 0",
    "SELECT COUNT(*) AS n FROM t(a, b) AS x LIMIT 0",
    "SELECT x.b FROM t(a, b) AS x GROUP BY x.b LIMIT 0",
    "SELECT x.a, y.a FROM t(a, b) AS x, u(a) AS y WHERE x.a = y.a LIMIT 0",
    # Inside a derived table: the outer statement reads no rows.
    "SELECT d.a FROM (SELECT x.a AS a FROM t(a, b) AS x LIMIT 0) AS d",
    "SELECT d.a FROM (SELECT x.a AS a FROM t(a, b) AS x ORDER BY a LIMIT 0) AS d",
    "SELECT d.b FROM (SELECT x.b AS b, COUNT(*) AS n FROM t(a, b) AS x GROUP BY x.b LIMIT 0) AS d",
    "SELECT y.a FROM u(a) AS y, (SELECT x.a AS a FROM t(a, b) AS x LIMIT 0) AS d",
    "SELECT d.a FROM (SELECT x.a AS a FROM t(a, b) AS x) AS d LIMIT 0",
    # A limit above zero keeps its rows beside them.
    "SELECT x.a FROM t(a, b) AS x ORDER BY x.a LIMIT 2",
    "SELECT y.a FROM u(a) AS y, (SELECT x.a AS a FROM t(a, b) AS x ORDER BY a DESC LIMIT 1) AS d WHERE y.a < d.a",
]


def sqlite_rows(statement, distinct):
    con = sqlite3.connect(":memory:")
    for name, frame in TABLES.items():
        frame.to_sql(name, con, index=False)
    rows = con.execute(re.sub(r"\b([tu])\([^)]*\)", r"\1", statement)).fetchall()
    return sorted(set(rows)) if distinct else sorted(rows)


@pytest.mark.parametrize("flags", FLAGS, ids=lambda f: " ".join(f"{k}{v}" for k, v in f.items()))
@pytest.mark.parametrize("statement", STATEMENTS)
def test_limit_zero_gives_no_rows(flags, statement):
    db = zelkordb.db(flags)
    for name, frame in TABLES.items():
        db.load_df(frame, name)
    db.sql(statement)
    rows = [row for name, arity in db.get_output_predicates() if name == "query"
            for row in db.get_table(name, arity).tuples()]
    expected = sqlite_rows(statement, "-d" in flags)
    assert sorted(rows) == expected
    if "LIMIT 0" in statement:
        assert expected == []


def test_limit_zero_in_a_where_subquery_is_refused_as_any_limit_there():
    db = zelkordb.db({})
    db.load_df(TABLES["t"], "t")
    for limit in ["0", "1"]:
        with pytest.raises(RuntimeError, match="GROUP BY, ORDER BY and LIMIT are not supported in a WHERE subquery"):
            db.sql(f"SELECT x.a FROM t(a, b) AS x WHERE x.a IN (SELECT y.a FROM t(a, b) AS y LIMIT {limit})")
