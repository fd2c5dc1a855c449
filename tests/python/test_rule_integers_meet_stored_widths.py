"""A rule that copies integers into a stored integer column of another width widens it to the narrowest type that
holds both, as facts and frames meet (UTINYINT with TINYINT as SMALLINT): signed or unsigned, never further."""
import collections

import numpy as np
import pandas as pd
import pytest

import zelkordb

THREADS = ["1", "4", "8"]
WIDTHS = ["int8", "int16", "int32", "uint8", "uint16", "uint32"]
PAIRS = [(stored, fed) for stored in WIDTHS for fed in WIDTHS if stored != fed]


def state(db):
    out = {}
    for name, arity in db.get_output_predicates():
        table = db.get_table(name, arity)
        out["%s/%d" % (name, arity)] = (collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes])
    return out


def values(dtype, offset):
    # The type's extremes but its largest value, which is the missing marker.
    info = np.iinfo(dtype)
    return [int(info.min) + offset, int(info.max) - 1 - offset]


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("stored, fed", PAIRS, ids=["%s fed %s" % pair for pair in PAIRS])
def test_a_copied_integer_widens_a_stored_column_to_the_narrowest_common_type(stored, fed, threads, distinct):
    db = zelkordb.db({"-t": threads, "-d": ""} if distinct else {"-t": threads})
    db.load_df(pd.DataFrame({"x": np.array(values(stored, 0), dtype=stored)}), "t")
    db.load_df(pd.DataFrame({"x": np.array(values(fed, 1), dtype=fed)}), "u")
    db.run("t(X) :- u(X). t(X)?")
    want = str(np.result_type(np.dtype(stored), np.dtype(fed)))
    rows = collections.Counter((v,) for v in values(stored, 0) + values(fed, 1))
    assert state(db)["t/1"] == (rows, [want])
    assert state(db)["u/1"] == (collections.Counter((v,) for v in values(fed, 1)), [fed])


# Facts and rules: (the request that stores t, the rule's request, t's rows and dtype after).
FACT_PAIRS = [
    ("UTINYINT into TINYINT", "t(-1). t(X)? u(200). u(X)?", "t(X) :- u(X).", [(-1,), (200,)], "int16"),
    ("TINYINT into UTINYINT", "t(200). t(X)? u(-1). u(X)?", "t(X) :- u(X).", [(-1,), (200,)], "int16"),
    ("SMALLINT into TINYINT", "t(-1). t(X)? u(-300). u(X)?", "t(X) :- u(X).", [(-1,), (-300,)], "int16"),
    ("USMALLINT into TINYINT", "t(-1). t(X)? u(60000). u(X)?", "t(X) :- u(X).", [(-1,), (60000,)], "int32"),
    ("a computed value stays BIGINT", "t(-1). t(X)? u(2). u(X)?", "t(Y) :- u(X), Y = X + 1.", [(-1,), (3,)],
     "int64"),
    ("a float makes DOUBLE", "t(-1). t(X)? u(2.5). u(X)?", "t(X) :- u(X).", [(-1.0,), (2.5,)], "float64"),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("label, stored, rule, rows, dtype", FACT_PAIRS, ids=[case[0] for case in FACT_PAIRS])
def test_a_rule_meets_stored_facts_as_another_fact_would(label, stored, rule, rows, dtype, threads, distinct):
    db = zelkordb.db({"-t": threads, "-d": ""} if distinct else {"-t": threads})
    db.run(stored)
    db.run(rule)
    assert state(db)["t/1"] == (collections.Counter(rows), [dtype])
