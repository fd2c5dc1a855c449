"""A rule that derives nothing because another input of it is empty types its head as a run would, its file atoms
read for their types when the file is there: an answer of no rows over a file's column keeps the file's type, in
the frame and in a Parquet file written from it. SQL meets this where a subquery inside a subquery is correlated
with the outer statement's file source: the subquery around it is grouped over that source's values, and when no
group has rows the statement's last rule, which reads the file, is left without input. Every expected answer is
sqlite3's over the same rows; the types are those the files give their columns (integers: BIGINT)."""
import os
import sqlite3

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_footer import column_types

T1 = (["c0", "c1", "c2"], [(1, 2, 3), (2, 3, 4), (4, 1, 9)])
# The file source's rows: none of them meets a value the subqueries give.
T0_ROWS = [(5, 9), (6, 8)]
T1_SOURCE = "t1(c0,c1,c2)"

# Subqueries of depth 1 to 3, correlated with the file source (a1) from each depth or not at all.
STATEMENTS = [
    ("depth 1", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T AS a3)"),
    ("depth 1, correlated", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T AS a3 "
     "WHERE a3.c0 = a1.c0)"),
    ("depth 2", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T AS a3 WHERE a3.c0 <> "
     "(SELECT MAX(a4.c1) FROM @T AS a4))"),
    ("depth 2, correlated within", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T AS a3 "
     "WHERE a3.c0 <> (SELECT MAX(a4.c1) FROM @T AS a4 WHERE a4.c0 = a3.c1))"),
    ("depth 2, correlated from the file", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T "
     "AS a3 WHERE a3.c0 <> (SELECT MAX(a4.c1) FROM @T AS a4 WHERE a4.c0 = a1.c1))"),
    ("depth 2, correlated at both depths", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T "
     "AS a3 WHERE a3.c2 = a1.c0 AND a3.c0 <> (SELECT MAX(a4.c1) FROM @T AS a4 WHERE a4.c0 = a1.c1))"),
    ("depth 3, correlated from the file", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T "
     "AS a3 WHERE a3.c0 <> (SELECT MAX(a4.c1) FROM @T AS a4 WHERE a4.c2 <> (SELECT MIN(a5.c0) FROM @T AS a5 "
     "WHERE a5.c1 = a1.c1)))"),
    ("depth 3, correlated within", "SELECT a1.c1 FROM @F AS a1 WHERE a1.c1 = (SELECT AGG(a3.c1) FROM @T AS a3 "
     "WHERE a3.c0 <> (SELECT MAX(a4.c1) FROM @T AS a4 WHERE a4.c2 <> (SELECT MIN(a5.c0) FROM @T AS a5 "
     "WHERE a5.c1 = a3.c1)))"),
]

# (name, how the statement names the file, the file's rows)
SOURCES = [
    ("a quoted CSV file", "'t0.csv'", T0_ROWS),
    ("read_csv", "&read_csv('t0.csv';)", T0_ROWS),
    ("a Parquet file", "'t0.parquet'", T0_ROWS),
    ("a Parquet file of no rows", "'t0.parquet'", []),
]


def reference_rows(text, t0_rows):
    connection = sqlite3.connect(":memory:")
    connection.execute("CREATE TABLE t0 (c0, c1)")
    connection.executemany("INSERT INTO t0 VALUES (?, ?)", t0_rows)
    connection.execute("CREATE TABLE t1 (%s)" % ", ".join(T1[0]))
    connection.executemany("INSERT INTO t1 VALUES (?, ?, ?)", T1[1])
    return sorted(connection.execute(text.replace("@F", "t0").replace("@T", "t1")).fetchall())


def int64_frame(columns, rows):
    return pd.DataFrame({c: np.array([r[i] for r in rows], dtype=np.int64) for i, c in enumerate(columns)})


def engine_with_files(threads, t0_rows):
    db = zelkordb.db({"-t": threads})
    db.load_df(int64_frame(*T1), "t1")
    with open("t0.csv", "w") as f:
        f.write("c0,c1\n" + "".join("%d,%d\n" % row for row in t0_rows))
    db.load_df(int64_frame(["c0", "c1"], t0_rows), "t0_rows")
    db.run('&write_parquet("t0.parquet"; single_file=1; C0, C1) :- t0_rows(C0, C1).')
    return db


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("aggregate", ["MIN", "MAX", "COUNT"])
@pytest.mark.parametrize("source,t0_rows", [s[1:] for s in SOURCES], ids=[s[0] for s in SOURCES])
@pytest.mark.parametrize("statement", [s[1] for s in STATEMENTS], ids=[s[0] for s in STATEMENTS])
def test_an_empty_sql_answer_keeps_the_type_of_the_files_column(statement, source, t0_rows, aggregate, threads):
    text = statement.replace("AGG", aggregate)
    expected = reference_rows(text, t0_rows)
    assert expected == []
    db = engine_with_files(threads, t0_rows)
    db.sql(text.replace("@F", source).replace("@T", T1_SOURCE))
    table = db.get_table("query")
    assert table.tuples() == expected
    frame = table.to_df()
    assert len(frame) == 0 and [str(t) for t in frame.dtypes] == ["int64"]
    db.run('&write_parquet("out.parquet"; single_file=1; X) :- query(X).')
    assert column_types("out.parquet") == [("X", "INT64", None)]


# A Datalog rule over a file that another empty input leaves without rows. {F} is the file atom; e is typed
# (int64) and empty. (name, program, the dtypes of q, the Parquet types a write of q gives)
DATALOG = [
    ("the file after the empty input", "q(X,W) :- e(X), {F}.", ["int64", "int64"], ["INT64", "INT64"]),
    ("the file before the empty input", "q(X,W) :- {F}, e(X).", ["int64", "int64"], ["INT64", "INT64"]),
    ("a column only the file gives", "q(W) :- e(X), {F}.", ["int64"], ["INT64"]),
    ("the empty input an aggregate's", "m(X,S) :- S = #min{V ; X : e2(X,V)}. q(X,W) :- {F}, m(X,W).",
     ["int64", "int64"], ["INT64", "INT64"]),
]
FILE_ATOMS = [
    ("a CSV file", '&read_csv("d.csv"; ; X, W)'),
    ("a Parquet file", '&read_parquet("d.parquet"; ; X, W)'),
]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("atom", [a[1] for a in FILE_ATOMS], ids=[a[0] for a in FILE_ATOMS])
@pytest.mark.parametrize("name,program,dtypes,parquet", DATALOG, ids=[d[0] for d in DATALOG])
def test_a_rule_that_derives_nothing_types_its_head_from_its_file(name, program, dtypes, parquet, atom, threads):
    db = engine_with_files(threads, T0_ROWS)
    with open("d.csv", "w") as f:
        f.write("X,W\n5,9\n6,8\n")
    db.run('&write_parquet("d.parquet"; single_file=1; X, W) :- t0_rows(X, W).')
    db.load_df(int64_frame(["x"], []), "e")
    db.load_df(int64_frame(["x", "v"], []), "e2")
    arity = len(dtypes)
    head = "q(%s)?" % ",".join("Q%d" % i for i in range(arity))
    db.run(program.replace("{F}", atom) + " " + head)
    table = db.get_table("q", arity)
    assert table.tuples() == []
    assert [str(t) for t in table.to_df().dtypes] == dtypes
    variables = ",".join("V%d" % i for i in range(arity))
    db.run('&write_parquet("out.parquet"; single_file=1; %s) :- q(%s).' % (variables, variables))
    assert [t for _, t, _ in column_types("out.parquet")] == parquet


def test_a_file_that_is_not_there_is_not_read_for_the_types():
    # The rule derives nothing either way: the missing file is neither read nor refused, and types nothing.
    db = zelkordb.db({"-t": "2"})
    db.load_df(int64_frame(["x"], []), "e")
    db.run('q(X,W) :- e(X), &read_csv("missing.csv"; ; X, W). q(A,B)?')
    assert not os.path.exists("missing.csv")
    assert db.get_table("q", 2).tuples() == []
    frame = db.get_table("q", 2).to_df()
    assert list(frame.columns) == ["COL_0", "COL_1"] and len(frame) == 0 and str(frame.dtypes.iloc[1]) == "object"
