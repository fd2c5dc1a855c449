"""Stored relations own their strings: later requests, which reuse the engine's memory, never change them."""
import csv

import numpy as np
import pandas as pd
import pytest

import zelkordb


def key_of(i, length):
    text = f"k{i:05d}-"
    return (text * (length // len(text) + 1))[:length]


# How each form builds a(K, ...) grouped by K over r(K, V).
FORMS = {
    "count": ("a(K, C) :- C = #count{V ; K : r(K, V)}.", 2),
    "min": ("a(K, M) :- M = #min{V ; K : r(K, V)}.", 2),
    "max": ("a(K, M) :- M = #max{V ; K : r(K, V)}.", 2),
    "sum": ("a(K, S) :- S = #sum{V ; K : r(K, V)}.", 2),
    "multi": ("a(K, C, S) :- (C, S) = #[count, sum]{V ; K : r(K, V)}.", 3),
    # Grouped by the number, the stored strings are the minimum keys.
    "string_min": ("a(V, M) :- M = #min{K ; V : r(K, V)}.", 2),
}


def clobber(db, round):
    """Requests that allocate and free much memory of their own, with long strings of another shape."""
    n = 30_000
    o = f"o{round}"
    db.load_df(pd.DataFrame({"s": [f"zzzz overwrite zzzz zzzz {i}" for i in range(n)], "x": np.arange(n)}), o)
    db.run(f"b{round}(S, C) :- C = #count{{X ; S : {o}(S, X)}}. b{round}(S, C)?")
    db.run(f"j{round}(S, T) :- {o}(S, X), {o}(T, X). j{round}(S, T)?")


def stored_views(db, name, arity, path):
    table = db.get_table(name, arity)
    db.run(f'&write_csv("{path}";single_file=1;' + ",".join(f"X{i}" for i in range(arity)) +
           f") :- {name}(" + ",".join(f"X{i}" for i in range(arity)) + ").")
    with open(path, newline="") as f:
        written = sorted(tuple(row) for row in csv.reader(f))
    frame = table.to_df([f"c{i}" for i in range(arity)])
    return sorted(table.tuples()), sorted(map(tuple, frame.itertuples(index=False))), written


CASES = [(form, groups, length, threads)
         for form in FORMS
         for groups, length in [(2000, 12), (1100, 200)]
         for threads in ("1", "8")]
# Around one chunk of groups, and keys that fit inline.
CASES += [("count", groups, 24, "1") for groups in (1023, 1024, 1025)] + [("count", 2000, 11, "8")]


@pytest.mark.parametrize("form,groups,length,threads", CASES)
def test_grouped_aggregate_keys_survive_later_requests(form, groups, length, threads, tmp_path):
    db = zelkordb.db({"-t": threads})
    keys = [key_of(i, length) for i in range(groups)]
    db.load_df(pd.DataFrame({"k": keys * 2, "v": list(range(groups)) + [7] * groups}), "r")
    rule, arity = FORMS[form]
    db.run(f"{rule} a({','.join('X' + str(i) for i in range(arity))})?")
    first = stored_views(db, "a", arity, tmp_path / "first.csv")
    if form == "string_min":
        # Group 7 also holds every key with its second row.
        assert sorted(row[1] for row in first[0]) == sorted(min(keys) if i == 7 else k for i, k in enumerate(keys))
    else:
        assert sorted(row[0] for row in first[0]) == sorted(keys)
    clobber(db, 1)
    assert stored_views(db, "a", arity, tmp_path / "after.csv") == first
    clobber(db, 2)
    assert stored_views(db, "a", arity, tmp_path / "again.csv") == first


@pytest.mark.parametrize("threads", ["1", "8"])
def test_sql_group_by_result_survives_later_requests(threads, tmp_path):
    db = zelkordb.db({"-t": threads})
    keys = [key_of(i, 30) for i in range(3000)]
    db.load_df(pd.DataFrame({"k": keys + keys[:100], "v": np.arange(3100)}), "r")
    db.sql("SELECT t.k, COUNT(*) AS n FROM r(k, v) AS t GROUP BY t.k", alias="a")
    first = stored_views(db, "a", 2, tmp_path / "first.csv")
    assert len(first[0]) == 3000
    assert sorted(row for row in first[0] if row[1] == 2) == sorted((k, 2) for k in keys[:100])
    clobber(db, 1)
    assert stored_views(db, "a", 2, tmp_path / "after.csv") == first


@pytest.mark.parametrize("body", [
    "c(K, V) :- r(K, V).",                  # rows read from a stored relation, handed on whole
    "c(K, V) :- r(K, V), s(K).",            # join output whose strings come from a join table
    "c(K, W) :- r(K, V), W = V + 1.",
])
def test_copied_rows_keep_their_strings_when_sources_change(body, tmp_path):
    db = zelkordb.db({"-t": "4"})
    keys = [key_of(i, 40) for i in range(5000)]
    db.load_df(pd.DataFrame({"k": keys, "v": np.arange(5000)}), "r")
    db.load_df(pd.DataFrame({"k": keys[::2]}), "s")
    db.run(body + " c(K, V)?")
    first = stored_views(db, "c", 2, tmp_path / "first.csv")
    assert len(first[0]) > 0
    # New facts widen r's and s's stored rows; their tables are rebuilt.
    db.run('r("x", 1.5). s("x").')
    clobber(db, 1)
    assert stored_views(db, "c", 2, tmp_path / "after.csv") == first
