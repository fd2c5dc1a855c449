"""A sum or difference of three or more terms gives what Python's integers give when a subtracted term holds its
type's minimum: the term is subtracted as in a difference of two, never negated in its own width. Each case runs
as a Datalog rule and as SQL, at one and eight threads, over columns of the given numpy dtypes."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

THREADS = ["1", "8"]

I8, I16, I32 = -2**7, -2**15, -2**31

# (Datalog expression, SQL expression or None where it needs a negative literal, columns: name -> (dtype, values))
CASES = [
    ("0 - A + 0", "0 - x.a + 0", {"a": (np.int32, [I32, 7, -1])}),
    ("0 - 0 - A", "0 - 0 - x.a", {"a": (np.int16, [I16, 7, -1])}),
    ("1 - A - 1", "1 - x.a - 1", {"a": (np.int8, [I8, 7, -1])}),
    ("B - A + A", "x.b - x.a + x.a", {"b": (np.uint32, [2**32 - 2, 0, 5]), "a": (np.int32, [I32, I32, 3])}),
    ("A - B - C", "x.a - x.b - x.c",
     {"a": (np.uint16, [0, 2**16 - 2, 1]), "b": (np.int16, [I16, I16, 2]), "c": (np.int8, [I8, 3, I8])}),
    ("B - A * 1 - A", "x.b - x.a * 1 - x.a", {"b": (np.int64, [0, 2**62, -5]), "a": (np.int8, [I8, I8, 100])}),
    ("B - (-128) - A", None, {"b": (np.uint64, [0, 2**63 - 129, 3]), "a": (np.uint8, [254, 0, 1])}),
    ("A - (-32768) + 0", None, {"a": (np.int16, [0, I16, 2**15 - 2])}),
    ("A - (-2147483648) - A", None, {"a": (np.int32, [0, I32, 2**31 - 2])}),
]


def expected(expression, columns):
    rows = len(next(iter(columns.values()))[1])
    return sorted((k, eval(expression, {}, {name.upper(): int(values[k]) for name, (_, values) in columns.items()}))
                  for k in range(rows))


def loaded(threads, columns):
    db = zelkordb.db({"-t": threads})
    rows = len(next(iter(columns.values()))[1])
    frame = {"k": np.arange(rows, dtype=np.int64)}
    frame.update({name: np.array(values, dtype=dtype) for name, (dtype, values) in columns.items()})
    db.load_df(pd.DataFrame(frame), "t")
    return db


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("expression,sql,columns", CASES, ids=[case[0] for case in CASES])
def test_datalog_chain_subtracts_a_minimum_exactly(threads, expression, sql, columns):
    db = loaded(threads, columns)
    names = ", ".join(name.upper() for name in columns)
    db.run(f"r(K, V) :- t(K, {names}), V = {expression}. r(K, V)?")
    assert sorted(db.get_table("r", 2).tuples()) == expected(expression, columns)


SQL_CASES = [case for case in CASES if case[1] is not None]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("expression,sql,columns", SQL_CASES, ids=[case[0] for case in SQL_CASES])
def test_sql_chain_subtracts_a_minimum_exactly(threads, expression, sql, columns):
    db = loaded(threads, columns)
    db.sql(f"SELECT x.k, {sql} FROM t(k, {', '.join(columns)}) AS x", alias="q")
    assert sorted(db.get_table("q", 2).tuples()) == expected(expression, columns)
