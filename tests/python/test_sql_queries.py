"""SQL statements against SQLite as the reference, the refusals of the front end and what they leave behind."""
import glob
import os
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb
from conftest import alias_registered, snapshot, tree

EMP = pd.DataFrame({
    "name": ["ann", "bob", "cid", "dan", "eve", "fay", "bob"],
    "dept": ["eng", "eng", "ops", "ops", "hr", "eng", "eng"],
    "salary": [120, 100, 90, 70, 80, 150, 100],
    "age": [30, 45, 28, 50, 35, 41, 45],
})
DEPT = pd.DataFrame({"dept": ["eng", "ops", "hr", "law"], "floor": [3, 1, 2, 5]})

# Short names for the sources: E<alias> is emp under that alias, D is dept as d.
SOURCES = {f"E{a}": f"emp(name, dept, salary, age) AS {a}" for a in "abef"}
SOURCES["D"] = "dept(dept, floor) AS d"


def expand(text):
    for short, source in SOURCES.items():
        text = re.sub(rf"\b{short}\b", source, text)
    return text


def sqlite_rows(text, emp=EMP):
    con = sqlite3.connect(":memory:")
    emp.to_sql("emp", con, index=False)
    DEPT.to_sql("dept", con, index=False)
    text = text.replace("emp(name, dept, salary, age)", "emp").replace("dept(dept, floor)", "dept")
    return sorted(con.execute("SELECT " + text).fetchall())


def make_db(flags):
    db = zelkordb.db(flags)
    db.load_df(EMP, "emp")
    db.load_df(DEPT, "dept")
    return db


def query_rows(db):
    arities = [arity for name, arity in db.get_output_predicates() if name == "query"]
    assert len(arities) == 1
    return sorted(db.get_table("query", arities[0]).tuples())


TABLE_A = [
    "e.name, e.salary * 2 AS s2 FROM Ee WHERE e.age > 40",
    "e.name, (e.salary - 10) * 2 + e.age FROM Ee WHERE e.dept = 'ops'",
    "e.name, 1, 2 FROM Ee WHERE e.name = 'ann'",
    "e.name, e.name FROM Ee WHERE e.age < 30",
    "e.name FROM Ee WHERE e.dept = 'hr' OR e.salary < 80",
    "e.name FROM Ee WHERE e.dept = 'eng' AND e.age > 40 OR e.dept = 'ops'",
    "e.name FROM Ee WHERE (e.dept = 'eng' OR e.dept = 'hr') AND e.salary <> 100",
    "e.name FROM Ee WHERE e.dept IN ('ops', 'hr') AND e.age NOT IN (28, 35)",
    "e.name FROM Ee WHERE e.name LIKE '%a%' AND e.salary > 75",
    "e.name FROM Ee WHERE (e.salary + 10) / 2 > 60",
    "e.name, d.floor FROM Ee, D WHERE e.dept = d.dept AND d.floor > 1",
    "a.name, b.name FROM Ea, Eb WHERE a.dept = b.dept AND a.salary > b.salary",
    "e.dept, COUNT(*) AS n, SUM(e.salary) AS s, MIN(e.age) AS lo, MAX(e.age) AS hi, AVG(e.salary) AS a "
    "FROM Ee GROUP BY e.dept",
    "COUNT(*) AS n FROM Ee",
    "d.floor, COUNT(*) AS n, SUM(e.salary) AS s FROM Ee, D WHERE e.dept = d.dept GROUP BY d.floor",
    "SUM(e.salary) AS s, MAX(e.age) AS m FROM Ee, D WHERE e.dept = d.dept AND d.floor > 1",
    "s.dept, s.n FROM (SELECT e.dept AS dept, COUNT(*) AS n FROM Ee GROUP BY e.dept) AS s WHERE s.n > 1",
    "e.name, e.salary FROM Ee ORDER BY e.salary DESC LIMIT 2",
    "e.name, e.age FROM Ee LIMIT 2",
    "e.dept, COUNT(*) AS n FROM Ee GROUP BY e.dept ORDER BY n DESC LIMIT 2",
    "e.dept, e.salary FROM Ee ORDER BY e.dept ASC, e.salary DESC LIMIT 3",
    "e.name FROM Ee WHERE e.salary > (SELECT AVG(f.salary) FROM Ef)",
    "e.name, e.salary FROM Ee WHERE e.salary = (SELECT MAX(f.salary) FROM Ef WHERE f.dept = e.dept)",
    "d.dept FROM D WHERE 2 < (SELECT COUNT(*) FROM Ee WHERE e.dept = d.dept)",
    "d.dept, d.floor FROM D WHERE d.dept IN (SELECT e.dept FROM Ee WHERE e.salary >= 100)",
    "d.dept FROM D WHERE d.dept NOT IN (SELECT e.dept FROM Ee)",
    "s.name FROM (SELECT * FROM Ee) AS s WHERE s.age < 30",
    "s.dept, s.top FROM (SELECT e.dept AS dept, MAX(e.salary) AS top FROM Ee GROUP BY e.dept) AS s, D "
    "WHERE s.dept = d.dept AND d.floor < 3",
    "* FROM D WHERE d.floor < 3",
    "e.dept FROM Ee",
    "e.dept FROM Ee GROUP BY e.dept",
    "e.dept FROM Ee GROUP BY e.dept, e.age",
    # Beyond the table: correlated IN, a select alias named by GROUP BY, an aggregate of an expression.
    "d.dept FROM D WHERE d.floor IN (SELECT f.age - 27 FROM Ef WHERE f.dept = d.dept)",
    "e.dept AS k, COUNT(*) AS n FROM Ee GROUP BY k",
    "SUM(e.salary * 2 + 1) AS s, COUNT(*) AS n FROM Ee WHERE e.age >= 35",
    "e.name FROM Ee WHERE e.salary >= (SELECT AVG(f.salary) FROM Ef WHERE f.dept = e.dept) AND e.age > 29",
    # A subquery's source named as an outer one hides it: e inside is the subquery's own.
    "e.name, e.salary FROM Ee WHERE e.salary = (SELECT MAX(e.salary) FROM Ee)",
    "d.dept, e.name FROM D, Ee WHERE d.dept = e.dept AND e.salary = (SELECT MAX(e.salary) FROM Ee WHERE e.dept = d.dept)",
]


@pytest.fixture(scope="module", params=["1", "4"])
def engine(request):
    return request.param


@pytest.mark.parametrize("text", TABLE_A)
def test_results_match_sqlite(engine, text):
    db = make_db({"-t": engine})
    db.sql("SELECT " + expand(text))
    assert query_rows(db) == sqlite_rows(expand(text))


def test_select_star_keeps_the_from_order_and_each_source_column_order():
    db = make_db({"-t": "1"})
    db.sql("SELECT " + expand("* FROM Ee, D WHERE e.dept = d.dept AND e.age < 30"))
    assert db.get_table("query", 6).tuples() == [("cid", "ops", 90, 28, "ops", 1)]


@pytest.mark.parametrize("text", [
    "e.dept FROM Ee",
    "COUNT(*) AS n FROM Ee",
    "e.dept, COUNT(*) AS n, SUM(e.salary) AS s FROM Ee GROUP BY e.dept",
    "e.name, d.floor FROM Ee, D WHERE e.dept = d.dept AND d.floor > 1",
    "d.dept FROM D WHERE d.dept IN (SELECT e.dept FROM Ee WHERE e.salary >= 100)",
])
def test_distinct_flag_makes_every_relation_a_set(text):
    db = make_db({"-t": "4", "-d": ""})
    db.sql("SELECT " + expand(text))
    assert query_rows(db) == sorted(set(sqlite_rows(expand(text), EMP.drop_duplicates())))


@pytest.mark.parametrize("text, rows", [
    # Integer division by zero is 0 (SQLite: NULL).
    ("e.name, e.salary / 0 FROM Ee WHERE e.name = 'ann'", [("ann", 0)]),
    # LIKE is case-sensitive and knows "%" only (SQLite: ann; bob twice).
    ("e.name FROM Ee WHERE e.name LIKE 'A%'", []),
    ("e.name FROM Ee WHERE e.name LIKE '_ob'", []),
    # An aggregate over no rows gives no row (SQLite: 0).
    ("COUNT(*) AS n FROM Ee WHERE e.age > 90", []),
    # Negative constants are written as differences.
    ("e.name, 0 - 1 FROM Ee WHERE e.name = 'ann'", [("ann", -1)]),
    ("e.name FROM Ee WHERE e.age - 51 > 0 - 2", [("dan",)]),
])
def test_kept_differences_from_sqlite(text, rows):
    db = make_db({"-t": "1"})
    db.sql("SELECT " + expand(text))
    assert query_rows(db) == rows


@pytest.mark.parametrize("text, rules", [
    ("SELECT e.name, e.salary FROM Ee WHERE e.age > 40 ORDER BY e.salary DESC LIMIT 2",
     "#limit 2\n#order_by e.salary DESC\nquery(e.name,e.salary) :- emp(e.name,_,e.salary,e.age), e.age > 40.\n"),
    ("SELECT d.dept FROM D WHERE d.dept NOT IN (SELECT e.dept FROM Ee)",
     "#p_2(e.dept) :- emp(_,e.dept,_,_).\nquery(d.dept) :- dept(d.dept,_), not #p_2(d.dept).\n"),
])
def test_explain_shows_the_rules_and_changes_nothing(text, rules):
    db = make_db({"-t": "1"})
    before = snapshot(db)
    assert db.explain("%@sql " + expand(text)) == rules
    assert snapshot(db) == before


def test_run_of_a_sql_program_stores_what_sql_does():
    text = expand("e.dept, SUM(e.salary) AS s FROM Ee GROUP BY e.dept")
    by_run = make_db({"-t": "1"})
    by_run.run("%@sql SELECT " + text)
    by_sql = make_db({"-t": "1"})
    by_sql.sql("SELECT " + text)
    assert query_rows(by_run) == query_rows(by_sql) == sqlite_rows(text)


INCORRECT = "aborting due to incorrect sql."
UNSAFE = "aborting due to unsafe rule."
PARSER = "aborting due to parser errors."

REFUSALS = [
    ("SELECT x.a FROM nosuch AS x", INCORRECT, "Predicate 'nosuch' not found in schema."),
    ("SELECT x.a FROM two AS x", INCORRECT,
     "Predicate 'two' is ambiguous: multiple arities exist. Use 'two/N' to specify arity."),
    ("SELECT dept FROM Ee, D", INCORRECT, "Column dept does not exist or is in conflict with other tables."),
    ("SELECT e.name FROM Ee, Ee", INCORRECT, "Table e already exists."),
    ("SELECT e.name FROM Ee ORDER BY e.name", INCORRECT,
     "Unsupported order by directive without a limit. Please add LIMIT after ORDER BY (at most 1024 rows)."),
    ("SELECT e.name FROM Ee WHERE e.name LIKE 'a%' OR e.age > 40", INCORRECT,
     "LIKE operator inside OR conditions is not supported"),
    ("SELECT e.name FROM Ee WHERE (e.name LIKE 'a%')", INCORRECT,
     "LIKE operator inside grouped WHERE conditions is not supported"),
    ("SELECT e.name FROM Ee WHERE e.name LIKE e.dept", INCORRECT,
     "LIKE operator requires a constant string pattern on the right side"),
    ("SELECT e.name FROM Ee WHERE (e.age > 40 OR e.salary IN (SELECT f.salary FROM Ef))", INCORRECT,
     "IN/NOT IN subquery inside grouped WHERE conditions is not supported"),
    ("SELECT e.name FROM Ee WHERE (e.age > 40 OR e.salary > (SELECT MAX(f.salary) FROM Ef))", INCORRECT,
     "Subquery predicate inside grouped WHERE conditions is not supported"),
    ("SELECT e.name FROM Ee WHERE e.salary > (SELECT f.salary FROM Ef)", INCORRECT,
     "Scalar subquery in WHERE must use an aggregate function (MAX, MIN, AVG, SUM, COUNT)"),
    ("SELECT e.name FROM Ee WHERE e.salary > (SELECT MAX(f.salary), MIN(f.age) FROM Ef)", INCORRECT,
     "Scalar subquery in WHERE must return exactly one column"),
    ("SELECT e.name FROM Ee WHERE e.dept IN (SELECT f.dept, f.name FROM Ef)", INCORRECT,
     "IN/NOT IN subquery must return exactly one column"),
    ("SELECT e.name FROM Ee WHERE e.salary > (SELECT MAX(f.salary) FROM Ef WHERE f.age > 40 OR f.dept = 'hr')",
     INCORRECT, "OR in scalar subquery WHERE clause is not yet supported"),
    ("SELECT e.name, e.dept FROM Ee GROUP BY e.dept", INCORRECT, "Column name does not belong in groups column."),
    ("SELECT e.name, COUNT(*) AS n FROM Ee", INCORRECT, "Column name does not belong in groups column."),
    ("SELECT e.age + 1 AS a, COUNT(*) AS n FROM Ee GROUP BY e.age", INCORRECT,
     "Group by with expression not supported: e.age + 1 AS a"),
    ("COPY (SELECT e.name FROM Ee) TO 'out.parquet' ()", INCORRECT,
     "Unsupported file format: out.parquet. The export path must end with '.csv'."),
    ("SELECT e.name FROM Ee WHERE e.salary > (SELECT MAX(f.salary) FROM Ef GROUP BY f.dept)", INCORRECT,
     "GROUP BY, ORDER BY and LIMIT are not supported in a WHERE subquery"),
    ("SELECT e.name FROM Ee WHERE e.dept IN (SELECT f.dept FROM Ef LIMIT 3)", INCORRECT,
     "GROUP BY, ORDER BY and LIMIT are not supported in a WHERE subquery"),
    ("SELECT e.name FROM Ee WHERE e.age > 40 OR e.salary > (SELECT MAX(f.salary) FROM Ef)", INCORRECT,
     "Subquery predicate inside OR conditions is not supported"),
    ("SELECT e.name FROM Ee WHERE e.age > 40 OR e.dept IN (SELECT f.dept FROM Ef)", INCORRECT,
     "IN/NOT IN subquery inside OR conditions is not supported"),
    ("SELECT e.name FROM Ee WHERE e.salary > (SELECT MAX(f.salary) FROM Ef WHERE f.age > e.age)", INCORRECT,
     "Correlated column e.age must be compared with = in the subquery"),
    # A name two outer tables expose and the subquery's own table does not.
    ("SELECT e.name FROM Ee, Ea WHERE e.name = a.name AND 1 < (SELECT COUNT(*) FROM D WHERE d.floor = age)",
     INCORRECT, "Column age does not exist or is in conflict with other tables."),
    ("SELECT e.nope FROM Ee", INCORRECT, "Column nope does not exist or is in conflict with other tables."),
    ("SELECT x.k FROM &nope('x';) AS x", INCORRECT,
     "Error, external function &nope with parameters [ LogicalType(STRING, PType(STRING)) ] does not exist."),
    # emp has columns, but emp/0 is another predicate, of none.
    ("SELECT COUNT(*) AS n FROM emp/0 AS x", INCORRECT, "COUNT(*) needs a FROM source with at least one column"),
    ("SELECT e.name FROM Ee WHERE " + " OR ".join(f"e.age = {i} AND e.salary = {i}" for i in range(13)),
     INCORRECT, "WHERE clause too complex: more than 4096 clauses after distributing OR over AND"),
    ("SELECT e.name FROM Ee ORDER BY e.age LIMIT 2", UNSAFE,
     "order by variable: 'e.age' not found in the select. Please specify a variable in the head."),
    ("SELECT e.name FROM Ee LIMIT 1025", UNSAFE, "limit > 1024 is not currently supported :("),
    ("SELECT SUM(e.salary) + 1 FROM Ee", UNSAFE,
     "Error, an aggregate cannot be used inside an arithmetic expression."),
    ("SELECT e.name FROM 'emp.txt' AS e", INCORRECT,
     "external table: emp.txt not supported. Please specify a supported table type (csv or parquet): a path ending "
     "in .csv or .parquet, or a folder of such files; any other file is read by &read_csv('emp.txt';)\n"
     "\"emp.txt\": No such file or directory"),
    ("SELECT e.name FROM Ee WHERE MAX(e.age) > 40", UNSAFE,
     "Error, an aggregate function can only enclose a whole select item."),
    ("SELECT e.name FROM Ee GROUP BY SUM(e.age)", UNSAFE,
     "Error, an aggregate function can only enclose a whole select item."),
    ("SELECT SUM(MAX(e.age)) FROM Ee", UNSAFE, "Error, an aggregate function can only enclose a whole select item."),
    ("SELECT e.name FROM Ee JOIN D ON e.dept = d.dept", PARSER, None),
    ("SELECT e.dept, COUNT(*) AS n FROM Ee GROUP BY e.dept HAVING COUNT(*) > 1", PARSER, None),
    ("SELECT DISTINCT e.name FROM Ee", PARSER, None),
    ("SELECT e.name FROM Ee UNION SELECT d.dept FROM D", PARSER, None),
    ("SELECT CASE WHEN e.age > 40 THEN 1 END FROM Ee", PARSER, None),
    ("SELECT e.name FROM Ee WHERE e.age IS NULL", PARSER, None),
    ("SELECT e.name FROM Ee WHERE e.age % 2 = 0", PARSER, None),
    ("SELECT e.name FROM Ee WHERE e.age > -1", PARSER, None),
]


@pytest.fixture
def prepared():
    db = make_db({"-t": "1"})
    db.load_df(pd.DataFrame({"a": [1]}), "two")
    db.run("two(1, 2). two(X, Y)?")
    return db


@pytest.mark.parametrize("text, error, logged", REFUSALS)
def test_refused_statements_change_nothing(prepared, capfd, text, error, logged):
    before = snapshot(prepared)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^" + re.escape(error) + "(\n|$)"):
        prepared.sql(expand(text))
    if logged is not None:
        assert f"Error: {logged} " in capfd.readouterr().out
    assert snapshot(prepared) == before
    # The engine still answers afterwards.
    prepared.sql("SELECT " + expand("COUNT(*) AS n FROM Ee"))
    assert prepared.get_table("query", 1).tuples() == [(7,)]


# ---- lifecycle of db.sql ----

def test_alias_adds_only_its_result():
    db = make_db({"-t": "1"})
    before = db.get_output_predicates()
    db.sql(expand("SELECT e.name, e.age FROM Ee WHERE e.age > 44"), alias="r")
    assert sorted(db.get_output_predicates()) == sorted(before + [("r", 2)])
    assert sorted(db.get_table("r", 2).tuples()) == [("bob", 45), ("bob", 45), ("dan", 50)]


def test_failing_statement_keeps_the_old_result_and_a_success_replaces_every_arity():
    db = make_db({"-t": "1"})
    db.sql(expand("SELECT e.name, e.age FROM Ee WHERE e.age > 45"), alias="r")
    with pytest.raises(RuntimeError, match=re.escape(INCORRECT)):
        db.sql(expand("SELECT e.nope FROM Ee"), alias="r")
    assert db.get_table("r", 2).tuples() == [("dan", 50)]
    db.sql(expand("SELECT e.name FROM Ee WHERE e.age < 30"), alias="r")
    assert [p for p in db.get_output_predicates() if p[0] == "r"] == [("r", 1)]
    assert db.get_table("r", 1).tuples() == [("cid",)]


def test_without_overwrite_rows_accumulate():
    db = make_db({"-t": "1"})
    for _ in range(2):
        db.sql(expand("SELECT e.name FROM Ee WHERE e.age < 30"), alias="r", overwrite=False)
    assert db.get_table("r", 1).tuples() == [("cid",), ("cid",)]


def test_statement_reads_the_result_it_replaces():
    db = make_db({"-t": "1"})
    db.sql(expand("SELECT e.name FROM Ee WHERE e.age < 30"), alias="r")
    db.sql("SELECT x.COL_0 FROM r AS x", alias="r")
    assert [p for p in db.get_output_predicates() if p[0] == "r"] == [("r", 1)]
    assert db.get_table("r", 1).tuples() == [("cid",)]


SALARIES = pd.DataFrame({"name": ["ann", "bob"], "salary": [120, 90]})


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("statement, stored", [
    # The result has another arity than the predicate it reads and replaces.
    ("SELECT e.name FROM emp(name, salary) AS e WHERE e.salary > 95", {("emp", 1): [("ann",)]}),
    # The same arity: the statement reads the old rows, its result alone replaces them.
    ("SELECT e.name, e.salary FROM emp(name, salary) AS e WHERE e.salary > 95", {("emp", 2): [("ann", 120)]}),
    ("SELECT e.name, e.salary + 1 AS s FROM emp(name, salary) AS e", {("emp", 2): [("ann", 121), ("bob", 91)]}),
    ("SELECT COUNT(*) AS n FROM emp(name, salary) AS e", {("emp", 1): [(2,)]}),
])
def test_alias_statement_reads_the_predicate_it_replaces(threads, distinct, statement, stored):
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.load_df(SALARIES, "emp")
    db.load_df(pd.DataFrame({"k": [1]}), "other")
    db.sql(statement, alias="emp")
    assert snapshot(db) == {("other", 1): ["(1,)"], **{key: sorted(map(repr, rows)) for key, rows in stored.items()}}
    # The replaced frame's alias is free again.
    db.load_df(pd.DataFrame({"a": [0], "b": [0], "c": [0]}), "emp")


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("statement", [
    "SELEC e.name FROM emp(name, salary) AS e",  # syntax
    "SELECT e.nope FROM emp(name, salary) AS e",  # translation
    "SELECT e.name FROM emp(name, salary) AS e, 'missing.csv' AS f",  # evaluation
])
def test_failing_alias_statement_leaves_the_predicate_it_would_replace(temp_cwd, threads, statement):
    db = zelkordb.db({"-t": threads})
    db.load_df(SALARIES, "emp")
    db.run("emp(\"cid\"). n(1). n(2).")
    before = snapshot(db)
    files = tree()
    with pytest.raises(RuntimeError):
        db.sql(statement, alias="emp")
    assert snapshot(db) == before
    assert tree() == files
    assert alias_registered(db, "emp")


def test_copy_reads_the_predicate_of_its_result_name(temp_cwd):
    db = make_db({"-t": "1"})
    db.run("query(\"kept\"). query(X)?")
    db.sql("COPY (SELECT q.COL_0 FROM query AS q) TO 'out.csv' ()")
    assert db.get_table("query", 1).tuples() == [("kept",)]
    written = pd.concat([pd.read_csv(path) for path in glob.glob("out.csv/*.csv") or ["out.csv"]])
    assert list(written.iloc[:, 0]) == ["kept"]


@pytest.mark.parametrize("statement, message, logged", [
    # A text that would close a wrapping around the statement is only a syntax error.
    ("SELECT e.name FROM Ee) AS other %", r"^aborting due to parser errors\.", "syntax error"),
    ("(SELECT e.name FROM Ee) AS other", re.escape(INCORRECT), "The statement names its result other, the alias x"),
])
def test_statement_that_names_another_result_than_the_alias_is_refused(capfd, statement, message, logged):
    db = make_db({"-t": "1"})
    before = snapshot(db)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=message):
        db.sql(expand(statement), alias="x")
    assert logged in capfd.readouterr().out
    assert snapshot(db) == before


def test_derived_table_alias_leaves_a_predicate_of_that_name_alone():
    db = make_db({"-t": "1"})
    db.load_df(pd.DataFrame({"m": [7]}), "s")
    db.sql(expand("SELECT s.m FROM (SELECT e.age AS m FROM Ee WHERE e.age > 45) AS s"))
    assert query_rows(db) == [(50,)]
    assert db.get_table("s", 1).tuples() == [(7,)]


def test_overwrite_replaces_the_name_the_statement_writes():
    db = make_db({"-t": "1"})
    db.sql(expand("(SELECT e.name FROM Ee WHERE e.age > 45) AS other"))
    db.sql(expand("(SELECT e.name FROM Ee WHERE e.age < 30) AS other"))
    assert db.get_table("other", 1).tuples() == [("cid",)]
    assert not [p for p in db.get_output_predicates() if p[0] == "query"]


# ---- random WHERE clauses against SQLite ----

def random_condition(rng, depth):
    if depth > 0 and rng.random() < 0.3:
        return "(" + random_where(rng, depth - 1) + ")"
    column, values = rng.choice([("e.age", [28, 30, 35, 41, 45, 50]), ("e.salary", [70, 90, 100, 120, 150]),
                                 ("e.dept", ["'eng'", "'ops'", "'hr'"]), ("e.name", ["'bob'", "'ann'", "'fay'"])])
    kind = rng.random()
    if kind < 0.2:
        chosen = rng.sample(values, rng.randint(1, 3))
        return f"{column} {rng.choice(['IN', 'NOT IN'])} ({', '.join(map(str, chosen))})"
    op = rng.choice(["=", "<>", "<", ">", "<=", ">="])
    return f"{column} {op} {rng.choice(values)}"


def random_where(rng, depth=2):
    parts = [random_condition(rng, depth)]
    for _ in range(rng.randint(0, 3)):
        parts.append(rng.choice(["AND", "OR"]))
        parts.append(random_condition(rng, depth))
    return " ".join(parts)


def test_random_where_clauses_match_sqlite():
    import random
    rng = random.Random(2026)
    db = make_db({"-t": "4"})
    for _ in range(40):
        text = "e.name, e.age FROM Ee WHERE " + random_where(rng)
        db.sql("SELECT " + expand(text))
        assert query_rows(db) == sqlite_rows(expand(text)), text


# ---- files in FROM and COPY ... TO ----

PARQUET_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "parquet")


def write_emp_files():
    """emp.csv with pandas' lower-case header; emp.parquet written by the engine (upper-case names)."""
    EMP.to_csv("emp.csv", index=False)
    db = make_db({"-t": "1"})
    db.run('&write_parquet("emp.parquet"; single_file=1; NAME,DEPT,SALARY,AGE) :- emp(NAME,DEPT,SALARY,AGE).')


# Column references are written as in the frame ("name"); the files name them "NAME".
FILE_QUERIES = [
    "e.name, e.salary FROM Fe WHERE e.age > 40",
    "name, salary FROM Fe WHERE age > 40",
    "e.dept, COUNT(*) AS n, SUM(e.salary) AS s FROM Fe GROUP BY e.dept",
    "e.name, d.floor FROM Fe, D WHERE e.dept = d.dept AND d.floor > 1",
    "a.name, b.dept FROM Fa, Fb WHERE a.name = b.name AND b.age < 30",
    "b.age FROM Fa, Fb WHERE a.name = b.name AND a.salary > 100",
    "s.name FROM (SELECT e.name FROM Fe WHERE e.age > 40) AS s",
    "e.NAME FROM Fe WHERE e.AGE < 30",
]


@pytest.mark.parametrize("suffix", ["csv", "parquet"])
@pytest.mark.parametrize("text", FILE_QUERIES)
def test_file_sources_match_sqlite(temp_cwd, suffix, text):
    write_emp_files()
    db = make_db({"-t": "4"})
    files = re.sub(r"\bF([a-z])\b", lambda m: f"'emp.{suffix}' AS {m.group(1)}", text)
    db.sql("SELECT " + expand(files))
    reference = re.sub(r"\bF([a-z])\b", lambda m: f"E{m.group(1)}", text)
    assert query_rows(db) == sqlite_rows(expand(reference)), files


def test_file_columns_named_in_lower_case_by_another_writer():
    path = os.path.join(PARQUET_DATA, "types_snappy.parquet")
    db = make_db({"-t": "1"})
    db.sql(f"SELECT t.i32, t.s FROM '{path}' AS t WHERE t.i32 < 100")
    assert query_rows(db) == [(-7, "0123456789abcdefghijklmnopqrstuvwxyzABCD"), (3, "x")]


def test_unknown_file_column_is_refused(temp_cwd):
    write_emp_files()
    db = make_db({"-t": "1"})
    with pytest.raises(RuntimeError, match="Column nope does not exist or is in conflict with other tables."):
        db.sql("SELECT e.nope FROM 'emp.csv' AS e")


def test_copy_writes_the_result_rows_and_keeps_no_result_predicate(temp_cwd):
    db = make_db({"-t": "4"})
    before = db.get_output_predicates()
    db.sql(expand("COPY (SELECT e.name, e.salary FROM Ee WHERE e.age > 40) TO 'out.csv' ()"))
    assert db.get_output_predicates() == before
    # One file, or a folder of one file per writing thread.
    files = ["out.csv"] if os.path.isfile("out.csv") else glob.glob("out.csv/**/*.csv", recursive=True)
    written = pd.concat([pd.read_csv(path) for path in files])
    assert list(written.columns) == ["name", "salary"]
    assert sorted(written.itertuples(index=False, name=None)) == sqlite_rows(
        expand("e.name, e.salary FROM Ee WHERE e.age > 40"))


@pytest.mark.parametrize("overwrite", [True, False])
def test_copy_after_a_select_writes_only_its_own_rows(temp_cwd, overwrite):
    # The COPY's result predicate has the name of the stored result of the SELECT before it, with other types.
    db = make_db({"-t": "4"})
    db.sql(expand("SELECT e.age, e.salary FROM Ee WHERE e.age > 44"))
    stored = query_rows(db)
    db.sql(expand("COPY (SELECT e.name, e.salary FROM Ee WHERE e.age > 40) TO 'out.csv' ()"), overwrite=overwrite)
    files = ["out.csv"] if os.path.isfile("out.csv") else glob.glob("out.csv/**/*.csv", recursive=True)
    written = pd.concat([pd.read_csv(path) for path in files])
    assert sorted(written.itertuples(index=False, name=None)) == sqlite_rows(
        expand("e.name, e.salary FROM Ee WHERE e.age > 40"))
    assert query_rows(db) == stored
