"""SQL aggregates over columns that a WHERE equality joins, over self-joins and over the grouping column, as
sqlite3 answers them (as sets under "-d", over the tables' distinct rows); and rules whose aggregate assigns a
variable that stands inside it, refused with that variable. Each table of cases runs in a child process, so
that a statement that ends the process fails its test, naming the statement, instead of ending pytest."""
import json
import os
import re
import sqlite3
import subprocess
import sys
import textwrap

import pytest

TABLES = {
    "emp": (["id", "dept"], [(1, "a"), (2, "b"), (3, "a")]),
    "pay": (["id", "sal"], [(1, 10), (2, 20), (3, 30), (3, 30)]),
    "t2": (["a", "c", "s"], [(1, 2, 5), (2, 3, 6), (3, 1, 7), (2, 2, 8), (2, 3, 6)]),
}
EMP_PAY = "FROM emp(id, dept) AS e, pay(id, sal) AS p WHERE e.id = p.id"
SELF = "FROM t2(a, c, s) AS x, t2(a, c, s) AS y"
STATEMENTS = [
    "SELECT COUNT(e.id) " + EMP_PAY,
    "SELECT MIN(p.id) " + EMP_PAY,
    "SELECT MAX(e.id), SUM(p.id), COUNT(p.id) " + EMP_PAY,
    "SELECT e.dept, COUNT(e.id) " + EMP_PAY + " GROUP BY e.dept",
    "SELECT e.dept, MIN(p.id), MAX(e.id) " + EMP_PAY + " GROUP BY e.dept",
    # Over the grouping column itself.
    "SELECT e.id, COUNT(e.id) " + EMP_PAY + " GROUP BY e.id",
    "SELECT e.id, SUM(e.id), MAX(p.sal) " + EMP_PAY + " GROUP BY e.id",
    # Self-joins: every column name is shared by the two sources.
    "SELECT MIN(x.s), COUNT(x.s) " + SELF + " WHERE y.a = x.c AND x.a < y.c",
    "SELECT x.a, SUM(x.s), MAX(y.s) " + SELF + " WHERE y.a = x.c GROUP BY x.a",
    "SELECT x.a, COUNT(x.a) " + SELF + " WHERE x.a = y.a GROUP BY x.a",
    "SELECT MAX(y.c), AVG(x.s) " + SELF + " WHERE x.s = y.s",
]

CHILD = """
    import json, sys
    import pandas as pd
    import zelkordb
    threads, distinct, tables, statements = json.loads(sys.argv[1])
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    for name, (columns, rows) in tables.items():
        db.load_df(pd.DataFrame({c: [r[i] for r in rows] for i, c in enumerate(columns)}), name)
    for i, statement in enumerate(statements):
        print("> " + json.dumps({"start": i}), flush=True)
        try:
            if statement.startswith("%@sql "):
                db.sql(statement[6:])
                rows = db.get_table("query").tuples()
            else:
                db.run(statement)
                rows = db.get_table("q").tuples()
            print("> " + json.dumps({"done": i, "rows": sorted(map(list, rows))}), flush=True)
        except Exception as error:
            print("> " + json.dumps({"done": i, "error": type(error).__name__ + ": " + str(error)}), flush=True)
"""


def run_in_child(threads, distinct, statements):
    """{statement index: record} of a child that runs the statements in turn; a child that dies fails the test
    with the statement it was running."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD),
                             json.dumps([threads, distinct, TABLES, statements])],
                            capture_output=True, text=True, timeout=300,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    records = [json.loads(line[2:]) for line in result.stdout.splitlines() if line.startswith("> ")]
    started = [r["start"] for r in records if "start" in r]
    if result.returncode != 0:
        last = statements[started[-1]] if started else "(none)"
        pytest.fail("the process ended with %d while running: %s\n%s" % (result.returncode, last,
                                                                          result.stderr[-2000:]))
    return {r["done"]: r for r in records if "done" in r}


def sqlite_rows(statement, distinct):
    connection = sqlite3.connect(":memory:")
    for name, (columns, rows) in TABLES.items():
        connection.execute("CREATE TABLE %s (%s)" % (name, ", ".join(columns)))
        connection.executemany("INSERT INTO %s VALUES (%s)" % (name, ", ".join("?" * len(columns))),
                               sorted(set(rows)) if distinct else rows)
    # sqlite names a table without the engine's column list.
    rows = connection.execute(re.sub(r"(\w+)\([^)]*\) AS", r"\1 AS", statement)).fetchall()
    rows = sorted(set(rows)) if distinct else sorted(rows)
    return [list(row) for row in rows]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "-d"])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_aggregates_over_joined_columns_answer_as_sqlite(threads, distinct):
    records = run_in_child(threads, distinct, ["%@sql " + s for s in STATEMENTS])
    for i, statement in enumerate(STATEMENTS):
        assert "error" not in records[i], (statement, records[i]["error"])
        assert records[i]["rows"] == sqlite_rows(statement, distinct), statement


# The aggregate's value is assigned to a variable that also groups its rows: nothing outside binds it.
SELF_ASSIGNED = [
    "e(1,5). e(2,5). e(2,6). q(X) :- X = #count{Y : e(X,Y)}. q(X)?",
    "e(1,5). e(2,5). q(X) :- X = #min{X : e(X,_)}. q(X)?",
    "e(1,5). e(2,5). q(X) :- X = #count{Y : e(X,Y)}, X > 1. q(X)?",
    "e(1,5). e(2,6). q(X,S) :- (X,S) = #[count,sum]{Y : e(X,Y)}. q(X,S)?",
    "e(1,5). e(2,6). q(X,C) :- X = #count{Y : e(X,Y)}, C = #sum{Y : e(X,Y)}. q(X,C)?",
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "-d"])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_an_aggregate_value_named_like_one_of_its_groups_is_refused(threads, distinct):
    # Bound outside as well, the same variable compares the value with the group: groups 1 and 2 have 1 and 2
    # rows, group 3 has 1.
    answered = "e(1,5). e(2,5). e(2,6). e(3,7). p(1). p(2). p(3). q(X) :- p(X), X = #count{Y : e(X,Y)}. q(X)?"
    records = run_in_child(threads, distinct, SELF_ASSIGNED + [answered])
    for i, program in enumerate(SELF_ASSIGNED):
        error = records[i].get("error", "")
        assert error.startswith("RuntimeError: aborting due to unsafe rule."), (program, records[i])
        assert "No positive atom binds X (X takes the value of an aggregate and also stands inside it" in error, \
            (program, error)
    assert records[len(SELF_ASSIGNED)]["rows"] == [[1], [2]]
