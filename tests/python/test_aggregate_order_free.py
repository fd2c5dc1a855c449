"""MIN/MAX over NaN and integer sums give one answer whatever the order of the rows and the thread count."""
import math

import numpy as np
import pandas as pd
import pytest

import zelkordb

NAN = float("nan")


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


def nan_ranked_above(values, function):
    """MIN and MAX with NaN above every number, computed apart from the engine."""
    numbers = [v for v in values if not math.isnan(v)]
    if function == "max":
        return NAN if len(numbers) < len(values) else max(numbers)
    return min(numbers) if numbers else NAN


GROUPS = {
    1: [NAN, 2.0],
    2: [2.0, NAN],
    3: [NAN, NAN],
    4: [3.0, NAN, 1.0, NAN],
    5: [0.5, -1.5],
}


def grouped_frame():
    rows = [(g, i, v) for g, values in GROUPS.items() for i, v in enumerate(values)]
    return pd.DataFrame(rows, columns=["g", "i", "v"])


@pytest.mark.parametrize("threads", ["1", "8"])
def test_grouped_min_and_max_rank_nan_above_every_number(threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(grouped_frame(), "e")
    db.run("mn(G, M) :- M = #min{V, I ; G : e(G, I, V)}. mx(G, M) :- M = #max{V, I ; G : e(G, I, V)}. "
           "mn(G, M)? mx(G, M)?")
    db.sql("SELECT e.g, MIN(e.v) AS lo, MAX(e.v) AS hi FROM e(g, i, v) AS e GROUP BY e.g", alias="q")
    datalog = {"min": dict(db.get_table("mn", 2).tuples()), "max": dict(db.get_table("mx", 2).tuples())}
    sql = {g: (lo, hi) for g, lo, hi in db.get_table("q", 3).tuples()}
    assert sorted(sql) == sorted(GROUPS)
    for g, values in GROUPS.items():
        for k, function in enumerate(("min", "max")):
            expected = nan_ranked_above(values, function)
            assert same(datalog[function][g], expected), (function, g, datalog[function][g])
            assert same(sql[g][k], expected), ("SQL", function, g, sql[g][k])


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_large_group_keeps_its_smallest_number_when_partial_states_began_with_nan(threads):
    rows = 65_536
    values = np.full(rows, 0.5)
    # A NaN at the head of many chunks, so that several partial states start with one.
    values[np.arange(64) * 1024] = np.nan
    values[40_000] = 0.125
    frame = pd.DataFrame({"g": np.zeros(rows, dtype=np.int64), "i": np.arange(rows), "v": values})
    for _ in range(4):
        db = zelkordb.db({"-t": threads})
        db.load_df(frame, "e")
        db.run("mn(G, M) :- M = #min{V, I ; G : e(G, I, V)}. mx(G, M) :- M = #max{V, I ; G : e(G, I, V)}. "
               "mn(G, M)? mx(G, M)?")
        db.sql("SELECT e.g, MIN(e.v) AS lo, MAX(e.v) AS hi FROM e(g, i, v) AS e GROUP BY e.g", alias="q")
        assert db.get_table("mn", 2).tuples() == [(0, float(np.nanmin(values)))]
        [(group, highest)] = db.get_table("mx", 2).tuples()
        assert group == 0 and math.isnan(highest)
        [(group, lo, hi)] = db.get_table("q", 3).tuples()
        assert (group, lo) == (0, 0.125) and math.isnan(hi)


OVERFLOWING_SUMS = [
    ("int64", [2**63 - 2, 2**63 - 3], "BIGINT"),
    ("int64", [-(2**63), -1], "BIGINT"),
    ("uint64", [2**64 - 2, 2], "UBIGINT"),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("dtype,values,result_type", OVERFLOWING_SUMS)
def test_a_sum_that_does_not_fit_its_result_type_is_refused_not_wrapped(threads, dtype, values, result_type):
    message = f"^Overflow in #sum: a group's total does not fit {result_type}\nIn rule: "
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"i": range(len(values)), "v": np.array(values, dtype=dtype)}), "s")
    with pytest.raises(RuntimeError, match=message + r"r\(S\) :- S == #sum\{V,I:s\(I,V\)\}\."):
        db.run("r(S) :- S = #sum{V, I : s(I, V)}. r(S)?")
    with pytest.raises(RuntimeError, match=message + r"q\(w\) :- w = #sum"):
        db.sql("SELECT SUM(s.v) AS w FROM s(i, v) AS s", alias="q")
    # The db goes on, and a sum that fits is given exactly.
    db.run("h(S) :- S = #sum{V, I : s(I, V), I = 0}. h(S)?")
    assert db.get_table("h", 1).tuples() == [(values[0],)]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_sums_whose_partial_totals_leave_the_type_give_the_exact_total(threads):
    rng = np.random.default_rng(11)
    big = 2**62 + 12345
    # Each group: as many +big as -big rows and a few small values, shuffled over all groups. A thread's share
    # of a group then has a partial total far outside BIGINT; the group's total is small.
    parts = []
    for g in range(3):
        values = [big] * 8000 + [-big] * 8000 + [int(x) for x in rng.integers(-9, 9, 50)]
        parts.append(pd.DataFrame({"g": g, "v": np.array(values, dtype=np.int64)}))
    frame = pd.concat(parts).sample(frac=1, random_state=3).reset_index(drop=True)
    frame["i"] = np.arange(len(frame))
    expected = {g: sum(int(v) for v in frame.loc[frame["g"] == g, "v"]) for g in range(3)}
    db = zelkordb.db({"-t": threads})
    db.load_df(frame[["g", "i", "v"]], "s")
    db.run("r(G, S) :- S = #sum{V, I ; G : s(G, I, V)}. r(G, S)?")
    db.sql("SELECT s.g, SUM(s.v) AS w FROM s(g, i, v) AS s GROUP BY s.g", alias="q")
    assert dict(db.get_table("r", 2).tuples()) == expected
    assert dict(db.get_table("q", 2).tuples()) == expected
