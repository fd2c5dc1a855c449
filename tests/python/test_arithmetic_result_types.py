"""The type a frame user receives for computed and appended integers: arithmetic is BIGINT unless an operand is
UBIGINT, whatever the width of its operands (a literal 1 is UTINYINT), so a recursion's counter does not widen
pass by pass; and a stored signed column stays signed when the values a later request adds fit it (a count, a
constant, a copy of UBIGINT rows below 2^63). Each case checks the dtype, arithmetic on the column as pandas does
it, and the type of a Parquet file written from the predicate, read back."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

THREADS = ["1", "2", "8"]


def stored_signed(db):
    db.load_df(pd.DataFrame({"c0": np.array([3, 1], dtype=np.int64)}), "t")


def stored_signed_and_fitting_unsigned(db):
    stored_signed(db)
    db.load_df(pd.DataFrame({"x": np.array([5, 6], dtype=np.uint64)}), "p")


def appended_sql(statement):
    def run(db):
        stored_signed(db)
        db.load_df(pd.DataFrame({"x": np.array([3, 1], dtype=np.int8)}), "e")
        db.sql(statement, alias="t", overwrite=False)
    return run


# (name, setup, program, predicate, arity, column, dtype, the column's values)
CASES = [
    ("count appended to a stored int64 column", stored_signed,
     "e(1). e(2). t(S) :- S = #count{X : e(X)}.", "t", 1, 0, "int64", [1, 2, 3]),
    ("a recursion's counter copied into a stored int64 column", stored_signed,
     "n(0). n(Y) :- n(X), X < 3, Y = X + 1. t(X) :- n(X).", "t", 1, 0, "int64", [0, 1, 1, 2, 3, 3]),
    ("uint64 rows below 2^63 copied into a stored int64 column", stored_signed_and_fitting_unsigned,
     "t(X) :- p(X).", "t", 1, 0, "int64", [1, 3, 5, 6]),
    ("an SQL constant appended to a stored int64 column", appended_sql("SELECT 7 FROM e AS q"),
     "", "t", 1, 0, "int64", [1, 3, 7, 7]),
    ("an SQL count appended to a stored int64 column", appended_sql("SELECT COUNT(*) FROM e AS q"),
     "", "t", 1, 0, "int64", [1, 2, 3]),
    ("a counter of small literals", None,
     "n(0). n(Y) :- n(X), X < 3, Y = X + 1.", "n", 1, 0, "int64", [0, 1, 2, 3]),
    ("a hop count", None,
     "e(1,2). e(2,3). e(3,1). d(1,0). d(Y,D2) :- d(X,D), e(X,Y), D2 = D + 1, D < 4.", "d", 2, 1, "int64",
     [0, 1, 2, 3, 4]),
    ("a product of small literals", None,
     "e(1). e(2). t(Y) :- e(X), Y = X * 2.", "t", 1, 0, "int64", [2, 4]),
    ("a path length beside a count", None,
     "e(1,2). e(2,3). p(X,Y,1) :- e(X,Y). p(X,Z,L) :- p(X,Y,K), e(Y,Z), L = K + 1. "
     "w(L,C) :- p(_,_,L), C = #count{X,Y : e(X,Y)}.", "w", 2, 0, "int64", [1, 1, 2]),
]

# A product of unsigned operands whose types allow a value above 2^63 - 1 stays unsigned instead of wrapping.
LARGE_PRODUCTS = [
    ("square of a literal above 2^31", None, "e(4000000000). t(Y) :- e(X), Y = X * X.", 16000000000000000000),
    ("product of two uint32 frame columns", {"a": np.uint32, "b": np.uint32},
     "t(Y) :- f(A,B), Y = A * B.", 16000000000000000000),
    ("uint32 column times a literal above 2^31", {"a": np.uint32}, "t(Y) :- f(A), Y = A * 4000000000.",
     16000000000000000000),
    ("fourth power of a uint16 column", {"a": np.uint16}, "t(Y) :- f(A), Y = A * A * A * A.", 65535 ** 4),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,columns,program,value", LARGE_PRODUCTS, ids=[c[0] for c in LARGE_PRODUCTS])
def test_products_above_the_bigint_range_keep_their_value(threads, name, columns, program, value):
    db = zelkordb.db({"-t": threads})
    if columns:
        db.load_df(pd.DataFrame({c: np.array([4000000000 if t == np.uint32 else 65535], dtype=t)
                                 for c, t in columns.items()}), "f")
    db.run(program + " t(Y)?")
    got = frame_of(db, "t", 1).iloc[:, 0]
    assert str(got.dtype) == "uint64"
    assert got.tolist() == [value]


def frame_of(db, predicate, arity):
    return db.get_table(predicate, arity).to_df()


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,setup,program,predicate,arity,column,dtype,values", CASES, ids=[c[0] for c in CASES])
def test_computed_and_appended_integers_have_the_type_their_values_need(threads, name, setup, program, predicate,
                                                                      arity, column, dtype, values):
    db = zelkordb.db({"-t": threads, "-d": ""} if predicate == "d" else {"-t": threads})
    if setup:
        setup(db)
    names = ", ".join("V%d" % i for i in range(arity))
    if program:
        db.run("%s %s(%s)?" % (program, predicate, names))
    frame = frame_of(db, predicate, arity)
    got = frame.iloc[:, column]
    assert str(got.dtype) == dtype
    assert sorted(set(got.tolist()) if predicate == "d" else got.tolist()) == values
    # What a pandas user computes with the column: no value wraps around 2^64.
    assert sorted(set((got - 5).tolist()) if predicate == "d" else (got - 5).tolist()) == [v - 5 for v in values]

    db.run('&write_parquet("out.parquet"; single_file=1; %s) :- %s(%s).' % (names, predicate, names))
    reader = zelkordb.db({"-t": threads})
    reader.run('back(%s) :- &read_parquet("out.parquet";;%s). back(%s)?' % (names, names, names))
    assert str(frame_of(reader, "back", arity).dtypes.iloc[column]) == dtype
