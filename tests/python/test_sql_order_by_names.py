"""A bare name in ORDER BY orders by the select item of that name, as in sqlite3: an item's AS name first, else the
column of that name that an item without an AS name selects (`x.t` for `t`). The rows LIMIT keeps are sqlite3's,
over orders that leave no tie at the cut, at every thread count, in bag mode and under "-d"."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

TABLES = {
    "lvl": pd.DataFrame({"a": [1, 2, 3, 4, 5, 6, 7], "t": [5, 9, 7, 9, 2, 7, 4],
                         "g": ["p", "q", "p", "r", "q", "p", "r"]}),
    "oth": pd.DataFrame({"a": [1, 2, 3, 4, 6], "b": [30, 10, 50, 20, 40]}),
}
COLUMNS = {name: ", ".join(frame.columns) for name, frame in TABLES.items()}

STATEMENTS = [
    "SELECT x.a, x.t FROM @lvl@ AS x ORDER BY t DESC LIMIT 2",
    "SELECT x.a, x.t FROM @lvl@ AS x ORDER BY t LIMIT 3",
    "SELECT x.a, x.t FROM @lvl@ AS x ORDER BY t ASC LIMIT 1",
    # A second key breaks the tie at the cut.
    "SELECT x.a, x.t FROM @lvl@ AS x ORDER BY t DESC, a LIMIT 3",
    "SELECT x.a, x.t FROM @lvl@ AS x ORDER BY t DESC, a DESC LIMIT 3",
    "SELECT x.t, x.a FROM @lvl@ AS x ORDER BY a DESC LIMIT 2",
    "SELECT x.a, x.t FROM @lvl@ AS x ORDER BY x.t, a DESC LIMIT 4",
    # An AS name is preferred to a column of that name, of another source too.
    "SELECT x.a AS t, x.t AS u FROM @lvl@ AS x ORDER BY t DESC LIMIT 2",
    "SELECT y.b AS a, x.t FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY a DESC LIMIT 2",
    "SELECT x.a, x.t AS s FROM @lvl@ AS x ORDER BY s DESC, a LIMIT 3",
    # A name only one source has, in a join.
    "SELECT x.a, y.b FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY b DESC LIMIT 2",
    "SELECT x.a, y.b, x.t FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY t, b LIMIT 3",
    # A grouped column, and an aggregate's AS name before it.
    "SELECT x.g, COUNT(*) AS n FROM @lvl@ AS x GROUP BY x.g ORDER BY g DESC LIMIT 2",
    "SELECT x.g, MAX(x.t) AS m FROM @lvl@ AS x GROUP BY x.g ORDER BY m, g LIMIT 2",
    "SELECT COUNT(*), x.g FROM @lvl@ AS x GROUP BY x.g ORDER BY g DESC LIMIT 2",
    # A derived table's columns.
    "SELECT d.k, d.u FROM (SELECT x.a AS k, x.t AS u FROM @lvl@ AS x) AS d ORDER BY u DESC, k LIMIT 3",
    "SELECT d.k FROM (SELECT x.a AS k FROM @lvl@ AS x WHERE x.t > 4) AS d ORDER BY k DESC LIMIT 2",
    # The columns * selects, by name alone or by source.
    "SELECT * FROM @lvl@ AS x ORDER BY t DESC, a LIMIT 3",
    "SELECT * FROM @lvl@ AS x ORDER BY x.t, a DESC LIMIT 2",
    "SELECT * FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY b DESC LIMIT 2",
    "SELECT * FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY g, y.a DESC LIMIT 2",
    "SELECT * FROM (SELECT x.a AS k, x.t AS u FROM @lvl@ AS x) AS d ORDER BY u DESC, k LIMIT 3",
]


def sqlite_connection():
    connection = sqlite3.connect(":memory:")
    for name, frame in TABLES.items():
        frame.to_sql(name, connection, index=False)
    return connection


def sqlite_rows(statement, distinct):
    text = re.sub(r"@(\w+)@", r"\1", statement)
    if distinct:
        text = text.replace("SELECT ", "SELECT DISTINCT ", 1)
    return sorted(sqlite_connection().execute(text).fetchall())


def engine_db(threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    for name, frame in TABLES.items():
        db.load_df(frame, name)
    return db


def engine_text(statement):
    return re.sub(r"@(\w+)@", lambda m: "%s(%s)" % (m.group(1), COLUMNS[m.group(1)]), statement)


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "sets"])
@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("statement", STATEMENTS)
def test_a_bare_order_by_name_keeps_sqlites_rows(statement, threads, distinct):
    db = engine_db(threads, distinct)
    db.sql(engine_text(statement), alias="r")
    assert sorted(db.get_table("r").tuples()) == sqlite_rows(statement, distinct)


# A bare name two selected columns have. sqlite3 refuses it too, but for * it names its output columns by their
# bare names and orders by the first; the engine names them x.a and y.a, so `a` names neither.
AMBIGUOUS = [
    ("SELECT x.a, y.a FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY a LIMIT 2", True,
     ["order by variable: 'a' is ambiguous: the select has x.a and y.a", "ORDER BY x.a"]),
    ("SELECT y.a, x.t, x.a FROM @lvl@ AS x, @oth@ AS y WHERE x.t = y.a ORDER BY t, a DESC LIMIT 2", True,
     ["order by variable: 'a' is ambiguous: the select has y.a and x.a", "ORDER BY y.a"]),
    ("SELECT * FROM @lvl@ AS x, @oth@ AS y WHERE x.a = y.a ORDER BY a LIMIT 2", False,
     ["order by variable: 'a' is ambiguous: the select has x.a and y.a", "ORDER BY x.a"]),
]


@pytest.mark.parametrize("statement, sqlite_refuses, held", AMBIGUOUS)
def test_a_bare_order_by_name_of_two_selected_columns_is_refused(statement, sqlite_refuses, held):
    if sqlite_refuses:
        with pytest.raises(sqlite3.OperationalError, match="ambiguous column name"):
            sqlite_rows(statement, False)
    db = engine_db("2", False)
    with pytest.raises(RuntimeError) as refused:
        db.sql(engine_text(statement), alias="r")
    for words in held:
        assert words in str(refused.value)
    assert not [key for key in db.get_output_predicates() if key[0] == "r"]


# A name that * does not select is no column to order by: sqlite3 has no such column either.
@pytest.mark.parametrize("statement, name", [
    ("SELECT * FROM @lvl@ AS x ORDER BY z LIMIT 2", "z"),
    ("SELECT * FROM @lvl@ AS x ORDER BY t, y.b LIMIT 2", "y.b"),
    ("SELECT * FROM (SELECT x.a AS k FROM @lvl@ AS x) AS d ORDER BY a LIMIT 2", "a"),
])
def test_an_order_by_name_that_star_does_not_select_is_refused(statement, name):
    with pytest.raises(sqlite3.OperationalError, match="no such column"):
        sqlite_rows(statement, False)
    db = engine_db("2", False)
    with pytest.raises(RuntimeError) as refused:
        db.sql(engine_text(statement), alias="r")
    assert "order by variable: '%s' not found in the select" % name in str(refused.value)
    assert not [key for key in db.get_output_predicates() if key[0] == "r"]
