"""SQL subqueries against sqlite3 over the same rows, each table read as a predicate, a quoted CSV file or
"&read_csv": an unqualified name is the innermost source's that has it, COUNT in a correlated subquery is 0 for an
outer row without rows, a derived table may hold a correlated subquery and may be named like its own source."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

TABLES = {
    "t1": (["k", "v", "s"], [(1, 10, "p"), (2, 20, "q"), (3, 300, "p"), (4, 40, "r"), (5, 500, "q"),
                             (6, 60, "p"), (1, 15, "r")]),
    "t2": (["k", "w", "s"], [(1, 100, "x"), (2, 250, "p"), (3, 50, "z"), (5, 400, "q"), (6, 70, "v"),
                             (7, 300, "u")]),
    "t3": (["x", "y"], [(1, 5), (1, 6), (3, 7), (9, 1)]),
    "t4": (["k", "n"], [(1, 2), (2, 0), (3, 1), (4, 0), (5, 1)]),
}

# How each table is read: all alike, and files inside or around predicates.
FORMS = {
    "predicates": {"t1": "predicate", "t2": "predicate", "t3": "predicate", "t4": "predicate"},
    "quoted files": {"t1": "quoted", "t2": "quoted", "t3": "quoted", "t4": "quoted"},
    "read_csv": {"t1": "read_csv", "t2": "read_csv", "t3": "read_csv", "t4": "read_csv"},
    "files inside": {"t1": "predicate", "t2": "quoted", "t3": "read_csv", "t4": "predicate"},
    "files around": {"t1": "quoted", "t2": "predicate", "t3": "predicate", "t4": "read_csv"},
}

STATEMENTS = [
    # An unqualified name inside a subquery is its own source's when that source has it: `b.k = k` holds for
    # every row of b, and `SELECT k` selects b's column.
    "SELECT a.k FROM @t1@ AS a WHERE a.v < (SELECT MAX(b.w) FROM @t2@ AS b WHERE b.k = k)",
    "SELECT a.k FROM @t1@ AS a WHERE a.k IN (SELECT k FROM @t2@ AS b WHERE b.w > 200)",
    "SELECT a.k FROM @t1@ AS a WHERE a.k NOT IN (SELECT k FROM @t2@ AS b WHERE w > 200)",
    "SELECT a.s, a.v FROM @t1@ AS a WHERE a.v > (SELECT MIN(w) FROM @t2@ AS b WHERE s = a.s)",
    # Two levels down: the nearest statement's name, a farther one's where the nearer lacks it.
    "SELECT a.k FROM @t1@ AS a WHERE a.k IN (SELECT b.k FROM @t2@ AS b WHERE b.w > "
    "(SELECT MIN(c.v) FROM @t1@ AS c WHERE c.k = k))",
    "SELECT a.k FROM @t1@ AS a WHERE a.k IN (SELECT b.k FROM @t2@ AS b WHERE b.w > "
    "(SELECT MAX(c.y) FROM @t3@ AS c WHERE c.x = k))",
    # A subquery inside a subquery correlated with the outer statement: the subquery around it is read per outer
    # row too.
    "SELECT a.k, a.v FROM @t1@ AS a WHERE a.v <> (SELECT SUM(b.w) FROM @t2@ AS b WHERE b.k NOT IN "
    "(SELECT c.y FROM @t3@ AS c WHERE c.x = a.k))",
    "SELECT a.k FROM @t1@ AS a WHERE 0 = (SELECT COUNT(*) FROM @t2@ AS b WHERE b.k IN "
    "(SELECT c.x FROM @t3@ AS c WHERE c.x = a.k))",
    "SELECT a.k FROM @t1@ AS a WHERE a.k IN (SELECT b.k FROM @t2@ AS b WHERE b.w > "
    "(SELECT MIN(c.v) FROM @t1@ AS c WHERE c.s = a.s))",
    "SELECT a.k FROM @t1@ AS a WHERE a.k IN (SELECT b.k FROM @t2@ AS b WHERE 0 = "
    "(SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k))",
    "SELECT a.k, a.v FROM @t1@ AS a WHERE a.k IN (SELECT b.k FROM @t2@ AS b WHERE b.w > (SELECT MIN(c.y) "
    "FROM @t3@ AS c WHERE c.y NOT IN (SELECT d.y FROM @t3@ AS d WHERE d.x = a.k)))",
    # COUNT in a correlated subquery is 0 for an outer row without rows.
    "SELECT a.k, a.v FROM @t1@ AS a WHERE 0 = (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.k FROM @t1@ AS a WHERE 2 > (SELECT COUNT(c.y) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.k FROM @t1@ AS a WHERE a.k > (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.k FROM @t1@ AS a WHERE 1 <> (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k AND c.y > 5)",
    "SELECT a.k FROM @t1@ AS a WHERE 0 IN (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.k FROM @t1@ AS a WHERE 1 NOT IN (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.s, COUNT(*) AS n FROM @t1@ AS a WHERE 0 = (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k) "
    "GROUP BY a.s",
    "SELECT a.k, b.w FROM @t1@ AS a, @t2@ AS b WHERE a.k = b.k AND "
    "b.w > (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k AND c.y = b.k)",
    "SELECT a.k FROM @t1@ AS a WHERE a.k > (SELECT COUNT(*) FROM @t3@ AS c WHERE c.y > 100)",
    # The count compared with a column of a later file source, whose rows its conditions filter.
    "SELECT d.k FROM @t1@ AS a, @t4@ AS d WHERE a.k = d.k AND d.n = (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = d.k)",
    "SELECT d.k, a.v FROM @t1@ AS a, @t4@ AS d WHERE a.k = d.k AND d.k IN (SELECT b.k FROM @t2@ AS b WHERE "
    "b.k = d.k AND 0 = (SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = d.k))",
    # SUM, MIN, MAX and AVG of no rows stay NULL: the comparison keeps no row. An aggregate at the top over no
    # rows gives no row (sqlite3 gives COUNT 0).
    "SELECT a.k FROM @t1@ AS a WHERE 0 < (SELECT SUM(c.y) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.k FROM @t1@ AS a WHERE a.v > (SELECT MAX(c.y) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT a.k FROM @t1@ AS a WHERE a.v > (SELECT AVG(c.y) FROM @t3@ AS c WHERE c.x = a.k)",
    "SELECT COUNT(*) FROM @t3@ AS c WHERE c.y > 100",
    # A correlated subquery inside a derived table.
    "SELECT t.s, t.v FROM (SELECT a.s AS s, a.v AS v FROM @t1@ AS a WHERE a.v = "
    "(SELECT MAX(b.v) FROM @t1@ AS b WHERE b.s = a.s)) AS t",
    "SELECT t.k FROM (SELECT a.k AS k FROM @t1@ AS a WHERE 0 = "
    "(SELECT COUNT(*) FROM @t3@ AS c WHERE c.x = a.k)) AS t, @t2@ AS b WHERE t.k = b.k",
    "SELECT t.k, t.n FROM (SELECT a.k AS k, COUNT(*) AS n FROM @t1@ AS a WHERE a.k IN "
    "(SELECT b.k FROM @t2@ AS b WHERE b.s = a.s) GROUP BY a.k) AS t",
    # A derived table named like its own source, and an outer source named like a derived table's.
    "SELECT a.k, a.t FROM (SELECT a.k, SUM(a.v) AS t FROM @t1@ AS a GROUP BY a.k) AS a",
    "SELECT a.k, a.t FROM (SELECT a.k, SUM(a.v) AS t FROM @t1@ AS a GROUP BY a.k) AS a WHERE a.t > 20",
    "SELECT d.k, a.w FROM (SELECT a.k AS k, COUNT(*) AS n FROM @t1@ AS a GROUP BY a.k) AS d, @t2@ AS a "
    "WHERE d.k = a.k",
    "SELECT b.k, b.m FROM (SELECT b.k AS k, MAX(a.y) AS m FROM @t2@ AS b, @t3@ AS a WHERE a.x = b.k "
    "GROUP BY b.k) AS b, (SELECT a.k AS k FROM @t1@ AS a) AS a WHERE a.k = b.k",
]


# Rows computed apart from sqlite3 where the engine keeps another answer on purpose.
APART = {"SELECT COUNT(*) FROM @t3@ AS c WHERE c.y > 100": []}


def reference_rows(text):
    connection = sqlite3.connect(":memory:")
    for name, (columns, rows) in TABLES.items():
        connection.execute("CREATE TABLE %s (%s)" % (name, ", ".join(columns)))
        connection.executemany("INSERT INTO %s VALUES (%s)" % (name, ", ".join("?" * len(columns))), rows)
    return sorted(connection.execute(re.sub(r"@(\w+)@", r"\1", text)).fetchall())


def engine_text(text, form):
    def source(match):
        name = match.group(1)
        how = FORMS[form][name]
        if how == "predicate":
            return "%s(%s)" % (name, ", ".join(TABLES[name][0]))
        return "'%s.csv'" % name if how == "quoted" else "&read_csv('%s.csv';)" % name
    return re.sub(r"@(\w+)@", source, text)


@pytest.fixture
def db_of_tables(tmp_path):
    def make(threads):
        db = zelkordb.db({"-t": threads})
        for name, (columns, rows) in TABLES.items():
            db.load_df(pd.DataFrame(rows, columns=columns), name)
            (tmp_path / (name + ".csv")).write_text(
                ",".join(columns) + "\n" + "".join(",".join(map(str, row)) + "\n" for row in rows))
        return db
    return make


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("text", STATEMENTS)
def test_subqueries_give_sqlites_rows(db_of_tables, text, form, threads):
    expected = APART.get(text, reference_rows(text))
    db = db_of_tables(threads)
    db.sql(engine_text(text, form), alias="r")
    assert sorted(db.get_table("r").tuples()) == expected


# A refusal names a column's source as the statement writes it, also where that source is named like an outer one
# (a file's column names read upper-cased).
REFUSALS = [
    ("SELECT c.q FROM (SELECT c.k AS q FROM @t2@ AS c WHERE c.k NOT IN "
     "(SELECT d.k FROM @t1@ AS d WHERE d.k = c.k AND d.k < w)) AS c",
     "Correlated column c.w must be compared with = in the subquery"),
    ("SELECT a.q FROM (SELECT a.k AS q FROM @t1@ AS a WHERE 0 = "
     "(SELECT COUNT(*) FROM @t3@ AS b WHERE b.x = a.k AND b.y > a.v)) AS a",
     "Correlated column a.v must be compared with = in the subquery"),
]


@pytest.mark.parametrize("form", ["predicates", "quoted files"])
@pytest.mark.parametrize("text,message", REFUSALS)
def test_refusals_name_columns_as_written(db_of_tables, text, message, form):
    db = db_of_tables("1")
    with pytest.raises(Exception) as refused:
        db.sql(engine_text(text, form), alias="r")
    assert message.lower() in str(refused.value).lower()
