"""A scalar subquery may stand on the left of a comparison, as `(SELECT ...) > x.v`, or on both sides,
`(SELECT MAX(...) ...) > (SELECT MIN(...) ...)`: the rows are sqlite3's over the same tables, for every comparison
operator, correlated or not, alone or after an AND, with COUNT, MIN, MAX, SUM and AVG, in bag mode and under "-d"
(every predicate a set; sqlite3 then reads the distinct rows and keeps the distinct answers)."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

TABLES = {
    # Repeated rows, so that a count differs between bags and sets; keys that one table lacks.
    "t": pd.DataFrame({"a": [1, 2, 2, 3, 4, 5, 5], "v": [1, 0, 0, 2, 1, 3, 3]}),
    "u": pd.DataFrame({"a": [1, 2, 2, 3, 5, 5, 6], "w": [4, 2, 2, 7, 1, 9, 5]}),
}
COLUMNS = {name: ", ".join(frame.columns) for name, frame in TABLES.items()}

OPERATORS = ["=", "<>", "<", ">", "<=", ">="]

STATEMENTS = [
    # Correlated COUNT against an outer column.
    "SELECT x.a, x.v FROM @t@ AS x WHERE (SELECT COUNT(*) FROM @u@ AS y WHERE y.a = x.a) {op} x.v",
    # Correlated COUNT of a column against a constant.
    "SELECT x.a FROM @t@ AS x WHERE (SELECT COUNT(y.w) FROM @u@ AS y WHERE y.a = x.a) {op} 1",
    # Uncorrelated MIN against an outer column.
    "SELECT x.a, x.v FROM @t@ AS x WHERE (SELECT MIN(y.w) FROM @u@ AS y) {op} x.v + 1",
    # Uncorrelated MAX against a constant, after another condition.
    "SELECT x.a FROM @t@ AS x WHERE x.v > 0 AND (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a < 3) {op} 3",
    # Correlated MAX against arithmetic over the outer row, beside a condition after it.
    "SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a = x.a) {op} x.v * 3 AND x.a < 5",
    # On the left inside the WHERE of an IN subquery.
    "SELECT x.a FROM @t@ AS x WHERE x.a IN (SELECT y.a FROM @u@ AS y WHERE (SELECT MIN(z.v) FROM @t@ AS z) {op} "
    "y.w - 4)",
    # Inside a derived table, correlated with its source.
    "SELECT d.k FROM (SELECT x.a AS k FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a = x.a) {op} 5) "
    "AS d",
]

# Two scalar subqueries compared with each other: a row for which either side has no value is not kept; COUNT
# is 0 for an outer row without rows of its own.
COMPARED = [
    # Both correlated, over one table.
    "SELECT x.a, x.v FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a = x.a) {op} "
    "(SELECT MIN(y.w) FROM @u@ AS y WHERE y.a = x.a)",
    # Correlated counts over two tables, after a condition: a key either lacks counts 0 there.
    "SELECT x.a FROM @t@ AS x WHERE x.v < 3 AND (SELECT COUNT(*) FROM @u@ AS y WHERE y.a = x.a) {op} "
    "(SELECT COUNT(z.v) FROM @t@ AS z WHERE z.a = x.a)",
    # One correlated, one not, after a condition.
    "SELECT x.a, x.v FROM @t@ AS x WHERE x.a > 1 AND (SELECT MIN(y.w) FROM @u@ AS y) {op} "
    "(SELECT MAX(y.w) FROM @u@ AS y WHERE y.a = x.a)",
    # Neither correlated: the comparison keeps every outer row or none.
    "SELECT x.a FROM @t@ AS x WHERE (SELECT COUNT(*) FROM @u@ AS y WHERE y.w > 4) {op} "
    "(SELECT SUM(z.v) FROM @t@ AS z WHERE z.a < 3)",
    # An integer against a float, beside a condition after it.
    "SELECT x.a FROM @t@ AS x WHERE (SELECT SUM(y.w) FROM @u@ AS y WHERE y.a = x.a) {op} "
    "(SELECT AVG(y.w + 1) FROM @u@ AS y WHERE y.a = x.a) AND x.v >= 0",
    # Arithmetic inside the subqueries, correlated with different outer columns.
    "SELECT x.a, x.v FROM @t@ AS x WHERE (SELECT MAX(y.w - 1) FROM @u@ AS y WHERE y.a = x.a) {op} "
    "(SELECT MIN(z.a * 2) FROM @t@ AS z WHERE z.v = x.v)",
    # Over a join of the outer statement, each side correlated with one of its sources.
    "SELECT x.a, y.w FROM @t@ AS x, @u@ AS y WHERE x.a = y.a AND (SELECT COUNT(*) FROM @t@ AS z WHERE z.v = x.v) "
    "{op} (SELECT COUNT(*) FROM @u@ AS z WHERE z.w = y.w)",
    # Inside a derived table.
    "SELECT d.k FROM (SELECT x.a AS k FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a = x.a) {op} "
    "(SELECT MAX(z.v * 3) FROM @t@ AS z WHERE z.a = x.a)) AS d",
    # Inside the WHERE of an IN subquery, correlated with that subquery's source.
    "SELECT x.a FROM @t@ AS x WHERE x.a IN (SELECT y.a FROM @u@ AS y WHERE (SELECT MIN(z.v) FROM @t@ AS z "
    "WHERE z.a = y.a) {op} (SELECT MAX(z.w - 5) FROM @u@ AS z WHERE z.a = y.a))",
]


def sqlite_rows(statement, distinct):
    connection = sqlite3.connect(":memory:")
    for name, frame in TABLES.items():
        (frame.drop_duplicates() if distinct else frame).to_sql(name, connection, index=False)
    rows = connection.execute(re.sub(r"@(\w+)@", r"\1", statement)).fetchall()
    return sorted(set(rows)) if distinct else sorted(rows)


def engine_text(statement):
    return re.sub(r"@(\w+)@", lambda m: "%s(%s)" % (m.group(1), COLUMNS[m.group(1)]), statement)


def engine_rows(statement, threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    for name, frame in TABLES.items():
        db.load_df(frame, name)
    db.sql(engine_text(statement), alias="r")
    return sorted(db.get_table("r").tuples())


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "sets"])
@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("template", STATEMENTS + COMPARED)
def test_a_subquery_on_the_left_gives_sqlites_rows(template, op, threads, distinct):
    statement = template.format(op=op)
    assert engine_rows(statement, threads, distinct) == sqlite_rows(statement, distinct)


# On the left a subquery meets the refusals it meets on the right.
REFUSALS = [
    ("SELECT x.a FROM @t@ AS x WHERE x.a = 1 OR (SELECT MAX(y.w) FROM @u@ AS y) > x.v",
     "Subquery predicate inside OR conditions is not supported"),
    ("SELECT x.a FROM @t@ AS x WHERE x.a > 1 AND ((SELECT MAX(y.w) FROM @u@ AS y) > x.v)",
     "Subquery predicate inside grouped WHERE conditions is not supported"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT y.w FROM @u@ AS y) > x.v",
     "Scalar subquery in WHERE must use an aggregate function (MAX, MIN, AVG, SUM, COUNT)"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w), MIN(y.w) FROM @u@ AS y) > x.v",
     "Scalar subquery in WHERE must return exactly one column"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a < x.a) > x.v",
     "Correlated column x.a must be compared with = in the subquery"),
]

# Either of two compared subqueries meets the refusals a lone one meets.
COMPARED_REFUSALS = [
    ("SELECT x.a FROM @t@ AS x WHERE x.a = 1 OR (SELECT MAX(y.w) FROM @u@ AS y) > (SELECT MIN(y.w) FROM @u@ AS y)",
     "Subquery predicate inside OR conditions is not supported"),
    ("SELECT x.a FROM @t@ AS x WHERE x.a > 1 AND ((SELECT MAX(y.w) FROM @u@ AS y) > (SELECT MIN(y.w) FROM @u@ AS y))",
     "Subquery predicate inside grouped WHERE conditions is not supported"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y) > (SELECT y.w FROM @u@ AS y)",
     "Scalar subquery in WHERE must use an aggregate function (MAX, MIN, AVG, SUM, COUNT)"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w), MIN(y.w) FROM @u@ AS y) = (SELECT MIN(y.w) FROM @u@ AS y)",
     "Scalar subquery in WHERE must return exactly one column"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y WHERE y.a < x.a) <> "
     "(SELECT MIN(y.w) FROM @u@ AS y)", "Correlated column x.a must be compared with = in the subquery"),
    ("SELECT x.a FROM @t@ AS x WHERE (SELECT MAX(y.w) FROM @u@ AS y) <= (SELECT MIN(y.w) FROM @u@ AS y "
     "GROUP BY y.a)", "GROUP BY, ORDER BY and LIMIT are not supported in a WHERE subquery"),
]


@pytest.mark.parametrize("statement, message", REFUSALS + COMPARED_REFUSALS)
def test_a_subquery_on_the_left_is_refused_as_on_the_right(statement, message):
    db = zelkordb.db({"-t": "2"})
    for name, frame in TABLES.items():
        db.load_df(frame, name)
    with pytest.raises(RuntimeError) as refused:
        db.sql(engine_text(statement), alias="r")
    assert str(refused.value).startswith("aborting due to incorrect sql.")
    assert message in str(refused.value)
    assert not [key for key in db.get_output_predicates() if key[0] == "r"]
