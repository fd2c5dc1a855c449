"""Grouped and global aggregates over more rows than one thread builds, checked against pandas."""
import numpy as np
import pandas as pd
import pytest

import zelkordb


@pytest.mark.parametrize("threads", ["1", "8"])
def test_distinct_aggregates_over_many_rows_agree_with_pandas(threads):
    rng = np.random.default_rng(5)
    rows = 120_000
    # Long keys live in the pending rows' string heap; values repeat, so many (key, value) rows are duplicates.
    keys = np.array([f"group key longer than an inlined string {k}" for k in rng.integers(0, 3000, rows)],
                    dtype=object)
    frame = pd.DataFrame({"k": keys, "v": rng.integers(-50, 50, rows)})
    db = zelkordb.db({"-t": threads})
    db.load_df(frame, "r")
    db.run("a(K, C, S, L, H) :- (C, S, L, H) = #[count, sum, min, max]{V ; K : r(K, V)}. "
           "g(N) :- N = #count{V : r(K, V)}. a(K, C, S, L, H)? g(N)?")
    pairs = frame.drop_duplicates()
    expected = pairs.groupby("k")["v"].agg(["count", "sum", "min", "max"])
    got = db.get_table("a", 5).to_df(["k", "count", "sum", "min", "max"]).set_index("k").sort_index()
    assert len(got) == len(expected)
    for column in ("count", "sum", "min", "max"):
        np.testing.assert_array_equal(got[column].to_numpy(), expected[column].sort_index().to_numpy())
    assert db.get_table("g", 1).tuples() == [(frame["v"].nunique(),)]
