"""Faults found by an adversarial review of the typing of facts, range facts and rules of one request, each shown
by its smallest program and kept failing (strict xfail) until it is mended."""
import os

import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet


def stored(flags, frames, request):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    for name, dtype in frames:
        db.load_df(pd.DataFrame({"a": pd.Series([], dtype=dtype)}), name)
    db.run(request + " c(X)?")
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


# (frames of no rows loaded before the request, its fact, the two rules that give c no row)
CASES = [
    ([("u", "uint64"), ("b", "bool")], "c(0).", "c(X) :- u(X).", "c(X) :- b(X)."),
    ([("c", "int16"), ("f", "float64"), ("b", "bool")], "c(-1).", "c(X) :- f(X).", "c(X) :- b(X)."),
]


@pytest.mark.xfail(strict=True, reason="two rules that derive no row type their head as the first of them "
                                       "written does: the stored type of the request's fact depends on the "
                                       "order of the rules (also in the tree before the change)")
@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}], ids=["t1", "t8", "t8-d"])
@pytest.mark.parametrize("frames, fact, first, second", CASES, ids=["ubigint-bool", "double-bool"])
def test_rules_of_no_row_type_the_head_in_either_order(flags, frames, fact, first, second):
    one_way = stored(flags, frames, " ".join([fact, first, second]))
    other_way = stored(flags, frames, " ".join([fact, second, first]))
    assert one_way == other_way


def stored_over_decimal_of_no_row(flags, tmp_path, request):
    """`c` typed DECIMAL(18,2) by a Parquet file of no rows, `b` (bool) and `g` (float64) frames of no rows."""
    path = tmp_path / "decimal_of_no_row.parquet"
    write_parquet(str(path), [decimal_column("x", 18, 2, [], width=8)])
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % path)
    db.load_df(pd.DataFrame({"a": pd.Series([], dtype="bool")}), "b")
    db.load_df(pd.DataFrame({"a": pd.Series([], dtype="float64")}), "g")
    db.run(request + " c(X)?")
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


@pytest.mark.xfail(strict=True, reason="over a DECIMAL column no row typed, an integer fact the DECIMAL cannot hold "
                                       "is stored as DOUBLE (100000000000000001 becomes 1e17) by a rule of a float "
                                       "that derives no row there (also in the tree before the change)")
@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}], ids=["t1", "t8", "t8-d"])
@pytest.mark.parametrize("rule", ["c(Y) :- b(X), Y = 2.5.", "c(X) :- g(X)."], ids=["constant", "copied"])
def test_a_rule_of_no_row_gives_no_float_to_a_fact_past_a_decimal_of_no_row(flags, rule, tmp_path):
    # Without the rule, or with a rule of no float, the fact keeps its own type, as in a fresh db.
    assert stored_over_decimal_of_no_row(flags, tmp_path, "c(100000000000000001). c(X) :- b(X).") == (
        [(100000000000000001,)], ["uint64"])
    assert stored_over_decimal_of_no_row(flags, tmp_path, "c(100000000000000001). " + rule) == (
        [(100000000000000001,)], ["uint64"])
