"""A DECIMAL column that no row typed (a Parquet file of no rows) refuses no later row: a rule that derives an integer
the DECIMAL cannot hold gives the column the rule's type, as a fact of the same integer does and as a fresh db
types it, also beside facts of the same request that the DECIMAL holds, which then keep their own types too. Where a
row is stored, by the file or by an earlier request, the refusal stays."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

BIG = 10 ** 16


def stored(db):
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


def db_of_decimal(flags, precision, scale, rows):
    name = "d%d_%d_%d.parquet" % (precision, scale, len(rows))
    write_parquet(name, [decimal_column("x", precision, scale, rows, width=8 if precision > 9 else 4)])
    db = zelkordb.db(flags)
    db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % name)
    return db


def given(db, source, value):
    """`e` holding `value` before the request: stored by a request, or loaded from a uint64 frame."""
    if source == "stored":
        db.run("e(%d). e(X)?" % value)
    elif source == "frame":
        db.load_df(pd.DataFrame({"x": np.array([value], dtype=np.uint64)}), "e")


def fresh(flags, request, source=None, value=None):
    db = zelkordb.db(flags)
    given(db, source, value)
    db.run(request)
    return stored(db)


# How the value comes: (where `e` holds it before the request, or None, and the request). The facts beside the rule
# are ones every DECIMAL of the table holds: the whole request is typed as a fresh db types it.
HOW = {
    "a rule": (None, "e(%d). c(X) :- e(X)."),
    "a fact": (None, "c(%d)."),
    "a rule beside a fact": (None, "c(5). e(%d). c(X) :- e(X)."),
    "a rule beside a negative fact": (None, "c(-5). e(%d). c(X) :- e(X)."),
    "a rule before a fact": (None, "e(%d). c(X) :- e(X). c(5)."),
    "a rule beside a range fact": (None, "c(-2..3). e(%d). c(X) :- e(X)."),
    "a recursion beside a fact": (None, "c(5). e(%d). c(X) :- e(X). c(Y) :- c(X), Y = X + 1, Y < 8."),
    "a stored predicate beside a fact": ("stored", "c(5). c(X) :- e(X)."),
    "a frame beside a negative fact": ("frame", "c(-5). c(X) :- e(X)."),
}
# (how the value comes, the DECIMAL's precision and scale, the value)
GIVING_WAY = [(how, *decimal) for how in HOW
              for decimal in [(18, 2, BIG), (4, 2, BIG), (18, 17, 10)] if how != "a fact" or decimal[0] == 18]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("how,precision,scale,value", GIVING_WAY,
                         ids=["%s %d-%d" % case[:3] for case in GIVING_WAY])
def test_a_value_into_a_decimal_no_row_typed_gives_way(flags, how, precision, scale, value):
    source, request = HOW[how]
    request = (request if source else request % value) + " c(X)?"
    db = db_of_decimal(flags, precision, scale, [])
    given(db, source, value)
    db.run(request)
    assert stored(db) == fresh(flags, request, source, value)
    # The value and the facts keep their own integer types, not the DECIMAL's (shown as float64).
    assert stored(db)[1] != ["float64"]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_rule_refused_beside_a_fact_into_a_decimal_no_row_typed_is_refused_as_in_a_fresh_db(flags):
    # -5 beside a value above 2^63 - 1 meets in no integer type: refused as a fresh db refuses it, nothing kept.
    request = "c(-5). e(%d). c(X) :- e(X). c(X)?" % (2 ** 63 + 5)
    with pytest.raises(RuntimeError, match="cannot combine negative values and values above 9223372036854775807"):
        fresh(flags, request)
    db = db_of_decimal(flags, 18, 2, [])
    before = stored(db)
    with pytest.raises(RuntimeError, match="cannot combine negative values and values above 9223372036854775807"):
        db.run(request)
    assert stored(db) == before
    assert ("e", 1) not in db.get_output_predicates()


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("request_text, rows", [("c(5). e(3). c(X) :- e(X). c(X)?", [(3.0,), (5.0,)]),
                                                ("c(5). c(7). c(X)?", [(5.0,), (7.0,)])],
                         ids=["a rule beside a fact", "facts"])
def test_values_a_decimal_no_row_typed_holds_are_stored_as_it(flags, request_text, rows):
    # The DECIMAL (shown as float64) holds them: the column keeps it.
    db = db_of_decimal(flags, 18, 2, [])
    db.run(request_text)
    assert stored(db) == (rows, ["float64"])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("request_text", ["e(%d). e(1). c(X) :- e(X). c(X)?" % BIG, "c(%d). c(2). c(X)?" % BIG,
                                          "c(5). e(%d). c(X) :- e(X). c(X)?" % BIG])
@pytest.mark.parametrize("held", ["a row of the file", "a fact of an earlier request"])
def test_a_decimal_holding_a_row_still_refuses_and_keeps_its_rows(flags, request_text, held):
    db = db_of_decimal(flags, 18, 2, [150] if held == "a row of the file" else [])
    if held == "a fact of an earlier request":
        db.run("c(2). c(X)?")
    before = stored(db)
    with pytest.raises(RuntimeError, match="does not fit DECIMAL\\(18,2\\)"):
        db.run(request_text)
    assert stored(db) == before
