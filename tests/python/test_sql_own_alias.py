"""A statement whose result name is a stored predicate reads that predicate as it was before the call, as SQL's
INSERT ... SELECT (overwrite=False) and CREATE TABLE ... AS SELECT (overwrite=True) do. SQLite is the reference."""
import re
import sqlite3
import subprocess
import sys

import pandas as pd
import pytest

import zelkordb
from conftest import module_env

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]

EMP = pd.DataFrame({"name": ["ann", "bob", "cid"], "salary": [120, 90, 100]})

# Each statement is written to the alias "emp", which is also its source.
STATEMENTS = [
    "SELECT e.name, e.salary FROM emp(name, salary) AS e WHERE e.salary > 95",
    "SELECT e.name, e.salary FROM emp(name, salary) AS e",
    "SELECT e.name, COUNT(*) AS n FROM emp(name, salary) AS e GROUP BY e.name",
    "SELECT e.name, e.salary FROM emp(name, salary) AS e "
    "WHERE e.name NOT IN (SELECT f.name FROM emp(name, salary) AS f WHERE f.salary < 100)",
    # A derived table named as the statement's temporary result once was.
    "SELECT SQL_RESULT.a, SQL_RESULT.b FROM (SELECT e.name AS a, e.salary AS b FROM emp(name, salary) AS e "
    "WHERE e.salary > 95) AS SQL_RESULT WHERE SQL_RESULT.a = 'ann'",
    "SELECT x.a, x.b FROM (SELECT e.name AS a, e.salary AS b FROM emp(name, salary) AS e) AS x, "
    "emp(name, salary) AS y WHERE x.a = y.name",
]


def sqlite_rows(statement, overwrite, distinct):
    con = sqlite3.connect(":memory:")
    EMP.to_sql("emp", con, index=False)
    select = re.sub(r"\bemp\([^)]*\)", "emp", statement)
    if overwrite:
        rows = con.execute(select).fetchall()
    else:
        con.execute("INSERT INTO emp " + select)
        rows = con.execute("SELECT * FROM emp").fetchall()
    return sorted(set(rows)) if distinct else sorted(rows)


def emp_after(flags, statement, overwrite):
    db = zelkordb.db(flags)
    db.load_df(EMP, "emp")
    db.sql(statement, alias="emp", overwrite=overwrite)
    assert [arity for name, arity in db.get_output_predicates() if name == "emp"] == [2]
    return sorted(db.get_table("emp", 2).tuples())


@pytest.mark.parametrize("flags", FLAGS, ids=lambda f: " ".join(f"{k}{v}" for k, v in f.items()))
@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("statement", STATEMENTS)
def test_statement_reads_its_alias_as_it_was(flags, statement, overwrite):
    assert emp_after(flags, statement, overwrite) == sqlite_rows(statement, overwrite, "-d" in flags)


def test_result_without_alias_reads_the_stored_query():
    db = zelkordb.db({})
    db.run("query(1). query(2). query(X)?")
    db.sql("SELECT q.COL_0 FROM query AS q WHERE q.COL_0 > 1", overwrite=False)
    assert sorted(db.get_table("query", 1).tuples()) == [(1,), (2,), (2,)]


GROWING = """
import pandas as pd, zelkordb
db = zelkordb.db({"-t": "%s"})
db.load_df(pd.DataFrame({"name": ["ann", "bob", "cid"], "salary": [120, 90, 100]}), "emp")
db.sql("SELECT e.name, e.salary + 1 FROM emp(name, salary) AS e", alias="emp", overwrite=False)
print(sorted(db.get_table("emp", 2).tuples()))
"""


@pytest.mark.parametrize("threads", ["1", "8"])
def test_added_rows_are_not_read_again(threads):
    # Reading its own rows, the statement would add salary + 2, + 3, ... without end: run apart, with a bound.
    done = subprocess.run([sys.executable, "-c", GROWING % threads], capture_output=True, text=True, timeout=120,
                          env=module_env())
    assert done.returncode == 0, done.stderr
    expected = sorted([("ann", 120), ("bob", 90), ("cid", 100), ("ann", 121), ("bob", 91), ("cid", 101)])
    assert done.stdout.strip().splitlines()[-1] == repr(expected)


@pytest.mark.parametrize("overwrite", [True, False])
def test_printed_statement_changes_nothing_stored(capfd, overwrite):
    db = zelkordb.db({"--print-program": ""})
    db.load_df(EMP, "emp")
    capfd.readouterr()
    db.sql("SELECT e.name FROM emp(name, salary) AS e WHERE e.salary > 95", alias="emp", overwrite=overwrite)
    printed = [line for line in capfd.readouterr().out.splitlines() if ":-" in line]
    assert len(printed) == 1 and printed[0].startswith("emp(")
    assert sorted(db.get_output_predicates()) == [("emp", 2)]
    assert sorted(db.get_table("emp", 2).tuples()) == sorted(map(tuple, EMP.values.tolist()))


@pytest.mark.parametrize("flags", FLAGS, ids=lambda f: " ".join(f"{k}{v}" for k, v in f.items()))
def test_rows_that_cannot_join_the_stored_ones_leave_them(flags):
    db = zelkordb.db(flags)
    db.load_df(EMP, "emp")
    with pytest.raises(RuntimeError, match="^Type mismatch"):
        db.sql("SELECT e.name, e.name FROM emp(name, salary) AS e", alias="emp", overwrite=False)
    assert sorted(db.get_output_predicates()) == [("emp", 2)]
    assert sorted(db.get_table("emp", 2).tuples()) == sorted(map(tuple, EMP.values.tolist()))
    # A later statement over the alias still reads only the stored rows.
    db.sql("SELECT e.name, e.salary FROM emp(name, salary) AS e WHERE e.salary > 95", alias="emp", overwrite=False)
    assert len(db.get_table("emp", 2).tuples()) == (3 if "-d" in flags else 5)
