"""#min and #max (and SQL MIN and MAX) rank -0.0 below 0.0, which compare equal: over rows holding both zeros the
answer is -0.0 for #min and 0.0 for #max in every order of the rows, at every thread count, bag or set, also where
the aggregate's distinct elements drop one zero as a repeat of the other."""
import math
import random

import numpy as np
import pandas as pd
import pytest


import zelkordb


def signed(value):
    """A float told apart from its opposite zero."""
    return (value, math.copysign(1.0, value)) if isinstance(value, float) else value


def extremes(values):
    """MIN and MAX with -0.0 below 0.0 (and NaN above every number, MIN skipping it unless all are NaN)."""
    numbers = [v for v in values if not math.isnan(v)]
    if not numbers:
        return math.nan, math.nan
    key = lambda v: (v, math.copysign(1.0, v))  # noqa: E731
    high = math.nan if len(numbers) < len(values) else max(numbers, key=key)
    return min(numbers, key=key), high


def db_of(threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    return zelkordb.db(flags)


ORDERS = [[0.0, -0.0], [-0.0, 0.0], [0.0, 0.0, -0.0, 0.0], [-0.0, -0.0, 0.0], [0.0, -0.0, 2.5], [-0.0, -1.5, 0.0, -0.0],
          [0.0, -0.0, math.nan]]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("values", ORDERS, ids=[repr(v) for v in ORDERS])
def test_min_and_max_of_both_zeros_do_not_depend_on_the_order(threads, distinct, dtype, values):
    db = db_of(threads, distinct)
    # One row per value with a key of its own, so that a set keeps both zeros; the aggregates' elements are
    # the values alone, where -0.0 repeats 0.0.
    db.load_df(pd.DataFrame({"i": range(len(values)), "v": np.array(values, dtype=dtype)}), "e")
    db.run("lo(M) :- M = #min{V : e(_, V)}. hi(M) :- M = #max{V : e(_, V)}. "
           "glo(M) :- M = #min{V, I : e(I, V)}. ghi(G, M) :- e(G, _), G < 2, M = #max{V : e(_, V)}. "
           "lo(M)? hi(M)? glo(M)? ghi(G, M)?")
    db.sql("SELECT MIN(e.v), MAX(e.v) FROM e(i, v) AS e", alias="q")
    low, high = extremes([float(np.array(v, dtype=dtype)) for v in values])
    assert [signed(m) for (m,) in db.get_table("lo", 1).tuples()] == [signed(low)]
    assert [signed(m) for (m,) in db.get_table("glo", 1).tuples()] == [signed(low)]
    assert [signed(m) for (m,) in db.get_table("hi", 1).tuples()] == [signed(high)] or \
        (math.isnan(high) and math.isnan(db.get_table("hi", 1).tuples()[0][0]))
    for g, m in db.get_table("ghi", 2).tuples():
        assert signed(m) == signed(high) or (math.isnan(high) and math.isnan(m))
    [(sql_low, sql_high)] = db.get_table("q", 2).tuples()
    assert signed(sql_low) == signed(low)
    assert signed(sql_high) == signed(high) or (math.isnan(high) and math.isnan(sql_high))


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_grouped_min_and_max_over_many_zeros_of_both_signs(threads, distinct):
    # Groups whose zeros come in a shuffled order over many chunks and threads: some groups hold one zero of
    # each sign among other values, some only one sign.
    rng = random.Random(7)
    rows = []
    for g in range(300):
        kind = g % 3
        pool = [0.0, -0.0] if kind == 0 else [0.0] if kind == 1 else [-0.0]
        values = [rng.choice(pool) for _ in range(20)] + [rng.choice([0.5, 3.0]) for _ in range(g % 2)]
        if kind == 0:
            values += [0.0, -0.0]
        rows += [(g, v) for v in values]
    rng.shuffle(rows)
    db = db_of(threads, distinct)
    db.load_df(pd.DataFrame({"g": [g for g, _ in rows], "i": range(len(rows)), "v": [v for _, v in rows]}), "e")
    db.run("lo(G, M) :- M = #min{V ; G : e(G, _, V)}. hi(G, M) :- e(G, _, _), M = #max{V : e(G, _, V)}. "
           "lo(G, M)? hi(G, M)?")
    by_group = {}
    for g, v in rows:
        by_group.setdefault(g, []).append(v)
    expected = {g: extremes(values) for g, values in by_group.items()}
    assert sorted((g, signed(m)) for g, m in set(db.get_table("lo", 2).tuples())) == \
        sorted((g, signed(low)) for g, (low, _) in expected.items())
    assert sorted((g, signed(m)) for g, m in set(db.get_table("hi", 2).tuples())) == \
        sorted((g, signed(high)) for g, (_, high) in expected.items())
