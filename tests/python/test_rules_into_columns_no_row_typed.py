"""A rule's rows meet a column whose type no row gave (a Parquet file of no rows, a header-only CSV file read with
columns=) as a fact's do: a row that the type does not fit gives the column the row's type, as in a fresh db.
Where a row typed the column, an unsigned value too large for its DECIMAL is refused as not fitting it."""
import collections

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]


def state(db):
    table = db.get_table("c", 1)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes]


def typed_by_no_row(db, kind):
    if kind.startswith("DECIMAL"):
        scale = int(kind[len("DECIMAL(18,"):-1])
        write_parquet("none.parquet", [decimal_column("x", 18, scale, [], width=8)])
        db.run('c(X) :- &read_parquet("none.parquet"; ; X). c(X)?')
    else:
        with open("none.csv", "w") as f:
            f.write("x\n")
        db.run('c(X) :- &read_csv("none.csv"; columns="X:%s"; X). c(X)?' % kind)


# (name, the column's type, the program run into it).
CASES = [
    ("a copied integer with more digits than the DECIMAL holds", "DECIMAL(18,2)",
     "e(100000000000000000). c(X) :- e(X)."),
    ("a copied UBIGINT above 2^63 - 1", "DECIMAL(18,2)", "e(5). e(18446744073709551614). c(X) :- e(X)."),
    ("a rule of values that fit beside one of a value that does not", "DECIMAL(18,2)",
     "e(5). f(100000000000000000). c(X) :- e(X). c(X) :- f(X)."),
    ("a product too wide", "DECIMAL(18,2)", "e(100000000). c(Y) :- e(X), Y = X * 10000000000."),
    ("a total too wide", "DECIMAL(18,2)", "e(100000000000000000). e(1). c(S) :- S = #sum{X : e(X)}."),
    ("a rule with a limit", "DECIMAL(18,2)", "e(100000000000000000). e(1).\n#limit 2\nc(X) :- e(X).\n"),
    ("a copied negative integer too wide", "DECIMAL(18,2)", "e(-9223372036854775808). e(-3). c(X) :- e(X)."),
    ("a copied integer too wide for a column of fewer digits before the point", "DECIMAL(18,17)",
     "e(1). e(10). c(X) :- e(X)."),
    ("two rules' constants, one a timestamp and one no timestamp", "TIMESTAMP",
     'c(X) :- X = "2020-01-02 03:04:05". c(X) :- X = "true".'),
    ("two heads' constants, one a date and one no date", "DATE", 'e(1). c("2020-01-02") :- e(1). c("soon") :- e(1).'),
]
CASES = [pytest.param(*case[1:3], marks=case[3:], id=case[0]) for case in CASES]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind, program", CASES)
def test_a_rule_into_a_column_no_row_typed_stores_as_a_fresh_db(tmp_path, monkeypatch, kind, program, flags):
    monkeypatch.chdir(tmp_path)
    later = zelkordb.db(flags)
    typed_by_no_row(later, kind)
    later.run(program)
    fresh = zelkordb.db(flags)
    fresh.run(program + " c(X)?")
    assert state(later) == state(fresh)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_copied_ubigint_too_large_for_a_decimal_column_is_refused_as_not_fitting(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("one.parquet", [decimal_column("x", 18, 2, [150], width=8)])
    db = zelkordb.db(flags)
    db.run('c(X) :- &read_parquet("one.parquet"; ; X). c(X)?')
    before = state(db)
    with pytest.raises(RuntimeError) as raised:
        db.run("e(18446744073709551614). c(X) :- e(X).")
    assert "does not fit DECIMAL(18,2)" in str(raised.value)
    assert "In rule: c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,2); the rule derives X: UBIGINT " \
           "18446744073709551614" in str(raised.value)
    assert state(db) == before
    # load_df of the same value is refused too, and leaves the rows.
    with pytest.raises(ValueError):
        db.load_df(pd.DataFrame({"x": np.array([18446744073709551614], dtype=np.uint64)}), "c")
    assert state(db) == before


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_value_too_wide_beside_a_rule_that_gives_the_decimal_a_row_is_refused(tmp_path, monkeypatch, flags):
    """The column that no row typed takes the rules' own types, and a row of the request's DECIMAL file makes them
    DECIMAL again: the wide value is refused, as in a fresh db, and the column keeps its type and no row."""
    monkeypatch.chdir(tmp_path)
    write_parquet("one.parquet", [decimal_column("x", 18, 2, [150], width=8)])
    program = 'c(X) :- &read_parquet("one.parquet"; ; X). e(100000000000000000). c(X) :- e(X).'
    fresh = zelkordb.db(flags)
    with pytest.raises(RuntimeError) as fresh_refusal:
        fresh.run(program)
    later = zelkordb.db(flags)
    typed_by_no_row(later, "DECIMAL(18,2)")
    before = state(later)
    with pytest.raises(RuntimeError) as raised:
        later.run(program)
    assert str(raised.value) == str(fresh_refusal.value)
    assert "Column 1 of c/1 is DECIMAL(18,2); the rule derives X: UBIGINT 100000000000000000" in str(raised.value)
    assert state(later) == before
    later.run("c(7).")
    assert state(later) == (collections.Counter({(7.0,): 1}), ["float64"])


def test_a_request_whose_column_gives_way_warns_and_logs_as_once(tmp_path, monkeypatch, capfd):
    """The request runs again with the column typed by its rules: what it says on the way is said once, and no
    refusal is reported for the run taken back."""
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db({"-t": "8", "-l": "zelkor.log"})
    typed_by_no_row(db, "DECIMAL(18,2)")
    capfd.readouterr()
    db.run("e(100000000000000000). c(X) :- e(X). q(X) :- nothere(X).")
    said = capfd.readouterr().err
    assert "does not fit" not in said, said
    with open("zelkor.log") as log:
        logged = log.read()
    assert logged.count("Predicate nothere/1 is not defined") == 1, logged
    assert "ERROR" not in logged, logged
    assert state(db) == (collections.Counter({(100000000000000000,): 1}), ["uint64"])
