"""Requests over a db that stores many predicates, each request reaching a few of them: a request that fails puts
back what it reached (rows, facts, types) and leaves the others as they were; facts left waiting by earlier
requests, and types that no row gave, are met by whichever later request reaches them; and every helper predicate
a request makes goes with it, whether it succeeds or fails."""
import collections

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]
STORED = 300


def stored_db(flags):
    """p0 ... p299 from frames ([i, i + 1], int64), and q0 ... q49 from facts of requests of their own, which
    stay pending until a later request reaches them."""
    db = zelkordb.db(flags)
    for i in range(STORED):
        db.load_df(pd.DataFrame({"a": np.array([i, i + 1], dtype=np.int64)}), "p%d" % i)
    for i in range(50):
        db.run("q%d(%d). q%d(X)?" % (i, i, i))
    return db


def every_one(db):
    """Each stored predicate's rows and column types, read by one request that reaches all of them."""
    rules = " ".join("s(%d, X) :- p%d(X)." % (i, i) for i in range(STORED))
    rules += " " + " ".join("s(%d, X) :- q%d(X)." % (STORED + i, i) for i in range(50))
    db.run(rules + " s(N, X)?")
    rows = collections.Counter(db.get_table("s", 2).tuples())
    db.remove_table("s", 2)
    types = {name: [str(t) for t in db.get_table(name, 1).to_df().dtypes]
             for name in ["p0", "p5", "p6", "p7", "q0", "q7"]}
    return rows, types


WANT_ROWS = collections.Counter([(i, i) for i in range(STORED)] + [(i, i + 1) for i in range(STORED)] +
                                [(STORED + i, i) for i in range(50)])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_failed_request_puts_back_what_it_reached_and_leaves_the_rest(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = stored_db(flags)
    before = every_one(db)
    assert before[0] == WANT_ROWS
    with open("plain", "w") as f:
        f.write("a file where a folder would go")
    # Facts into a frame's predicate and a float into one of int facts, rows derived into another frame's, a
    # helper of an aggregate: all of it goes as the output cannot be placed.
    with pytest.raises(RuntimeError, match='Could not create directory "plain"'):
        db.run('p5(100). q7(2.5). p6(X) :- p7(X), X > 7. t(S) :- S = #sum{X : p8(X)}. '
               '&write_csv("plain/o.csv"; single_file=1; X) :- p5(X). t(S)?')
    assert every_one(db) == before
    with pytest.raises(RuntimeError, match="Predicate not found: t/1"):
        db.get_table("t", 1)
    # The same request, placed: each predicate it reached takes its change, and only those.
    db.run('p5(100). q7(2.5). p6(X) :- p7(X), X > 7. &write_csv("o.csv"; single_file=1; X) :- p5(X).')
    rows, types = every_one(db)
    assert rows == WANT_ROWS + collections.Counter([(5, 100), (6, 8), (STORED + 7, 2.5)])
    assert types == dict(before[1], q7=["float64"])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_types_no_row_gave_give_way_in_whichever_later_request_reaches_them(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = stored_db(flags)
    write_parquet("empty.parquet", [decimal_column("x", 18, 2, [], width=8)])
    for i in range(5):
        db.run('e%d(X) :- &read_parquet("empty.parquet"; ; X). e%d(X)?' % (i, i))
    # Many requests that reach other predicates only.
    for i in range(40):
        db.run("k(%d). k(X)?" % i)
    limit = 100000000000000000
    fresh = zelkordb.db(flags)
    fresh.run("e(1). e(Y) :- e(X), Y = X*10, X < %d. e(X)?" % limit)
    for i in range(5):
        db.run("e%d(1). e%d(Y) :- e%d(X), Y = X*10, X < %d. e%d(X)?" % (i, i, i, limit, i))
        assert sorted(db.get_table("e%d" % i, 1).tuples()) == sorted(fresh.get_table("e", 1).tuples())
    # A DECIMAL that rows typed refuses as before, however many requests ago the rows came.
    db.run("e0(X)?")
    write_parquet("one.parquet", [decimal_column("x", 18, 2, [150], width=8)])
    db.run('d(X) :- &read_parquet("one.parquet"; ; X). d(X)?')
    for i in range(40):
        db.run("k(%d). k(X)?" % i)
    with pytest.raises(RuntimeError, match=r"does not fit DECIMAL\(18,2\)"):
        db.run("d(Y) :- d(X), Y = X*10, X < %d." % limit)
    assert db.get_table("d", 1).tuples() == [(1.5,)]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_facts_that_wait_for_a_float_meet_a_rule_over_a_stored_predicate(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = stored_db(flags)
    db.load_df(pd.DataFrame({"a": np.array([0.5])}), "f")
    for i in range(40):
        db.run("k(%d). k(X)?" % i)
    # Two integers that meet in no integer type wait for the float the rule derives.
    db.run("w(-1). w(9223372036854775808). w(X) :- f(X). w(X)?")
    assert sorted(db.get_table("w", 1).tuples()) == [(-1.0,), (0.5,), (9.223372036854776e18,)]
    with pytest.raises(RuntimeError, match="9223372036854775808"):
        db.run("v(-1). v(9223372036854775808). v(X) :- p3(X). v(X)?")
    assert every_one(db)[0] == WANT_ROWS


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_helpers_of_each_request_go_with_it_over_many_stored_predicates(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = stored_db(flags)
    names = sorted(db.get_output_predicates())
    for i in range(30):
        # An aggregate per key, a recursion over a stored predicate and a predicate no query names.
        db.run("n(K, S) :- p%d(K), S = #sum{X : p%d(X)}. r(X) :- p%d(X). r(Y) :- r(X), p%d(Y), Y < X + 2. "
               "h(X) :- p%d(X). n(K, S)? r(X)?" % (i, i + 1, i, i + 1, i))
        assert sorted(db.get_table("n", 2).tuples()) == [(i, 2 * i + 3), (i + 1, 2 * i + 3)]
        assert sorted(db.get_table("r", 1).tuples()) == [(i,), (i + 1,), (i + 2,)]
        db.remove_table("n", 2)
        db.remove_table("r", 1)
    with open("plain", "w") as f:
        f.write("a file where a folder would go")
    with pytest.raises(RuntimeError, match='Could not create directory "plain"'):
        db.run('m(K, S) :- p3(K), S = #sum{X : p4(X)}. &write_csv("plain/o.csv"; single_file=1; X) :- p3(X). '
               'm(K, S)?')
    assert sorted(db.get_output_predicates()) == names


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_sql_statements_over_many_stored_predicates_leave_the_others(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = stored_db(flags)
    names = sorted(db.get_output_predicates())
    for i in range(20):
        db.sql("SELECT t.a FROM p%d(a) AS t WHERE t.a > %d" % (i, i), "r")
        assert db.get_table("r", 1).tuples() == [(i + 1,)]
    # Appended to a stored predicate of the result's name, and refused where the statement names a table no one
    # stored: its parse's predicates go with it.
    db.sql("SELECT t.a FROM p9(a) AS t", "p8", overwrite=False)
    with pytest.raises(RuntimeError):
        db.sql("SELECT t.a FROM nowhere(a) AS t", "r")
    assert sorted(db.get_output_predicates()) == sorted(names + [("r", 1)])
    rows, _ = every_one(db)
    assert {row for row in rows if row[0] != 8} == {row for row in WANT_ROWS if row[0] != 8}
    assert {row for row in rows if row[0] == 8} == {(8, 8), (8, 9), (8, 10)}
