"""Joins whose keys repeat many times, on the build side, the probe side or both: every row pair of equal keys
appears exactly as often as bag semantics says, across output chunks of 1024 rows, at 1 and 8 threads."""
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import transitive_closure

HUB = 4


def frame(rows, columns):
    return pd.DataFrame(np.array(rows, dtype=np.int64).reshape(-1, len(columns)), columns=columns)


def hub_rows(n, extra):
    """(HUB, i) for i < n, then (k, k) for the other keys: one key holds most rows."""
    return [(HUB, i) for i in range(n)] + [(k, k) for k in range(10, 10 + extra)]


def expected_join(left, right, key_left, key_right, output):
    index = {}
    for row in right:
        index.setdefault(row[key_right], []).append(row)
    return Counter(output(l, r) for l in left for r in index.get(l[key_left], ()))


CASES = {
    # A lone probe row meets 5,000 rows of its key: five output chunks from one probe row.
    "build side": (
        {"q": [(HUB,), (11,), (99,)], "p1": hub_rows(5000, 50)},
        "p4(Y) :- q(X), p1(X,Y). p4(Y)?",
        lambda rel: expected_join(rel["q"], rel["p1"], 0, 0, lambda l, r: (r[1],)),
        ("p4", 1),
    ),
    # Repeated probe rows (a bag) against a group of 2,500 rows that ends just past a chunk boundary.
    "both sides": (
        {"q": [(HUB,)] * 3 + [(12,)] * 2, "p1": hub_rows(2049, 20)},
        "p4(X,Y) :- q(X), p1(X,Y). p4(X,Y)?",
        lambda rel: expected_join(rel["q"], rel["p1"], 0, 0, lambda l, r: (r[0], r[1])),
        ("p4", 2),
    ),
    # Equal rows, not only equal keys: a bag of one row repeated.
    "equal rows": (
        {"q": [(HUB,)], "p1": [(HUB, 7)] * 3000 + [(5, 8)]},
        "p4(Y) :- q(X), p1(X,Y). p4(Y)?",
        lambda rel: expected_join(rel["q"], rel["p1"], 0, 0, lambda l, r: (r[1],)),
        ("p4", 1),
    ),
    # Two key columns, one of them constant over the hub rows.
    "two keys": (
        {"a": [(HUB, j % 3) for j in range(30)], "b": [(HUB, i % 3, i) for i in range(3000)]},
        "p(X,Y,Z) :- a(X,Y), b(X,Y,Z). p(X,Y,Z)?",
        lambda rel: Counter((l[0], l[1], r[2]) for l in rel["a"] for r in rel["b"] if l[:2] == r[:2]),
        ("p", 3),
    ),
}


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_skewed_join_keeps_every_pair_once_per_row_pair(case, threads):
    relations, program, expected, (name, arity) = CASES[case]
    db = zelkordb.db({"-t": threads})
    for relation, rows in relations.items():
        db.load_df(frame(rows, [f"c{i}" for i in range(len(rows[0]))]), relation)
    db.run(program)
    got = Counter(db.get_table(name, arity).tuples())
    assert got == expected(relations)


@pytest.mark.parametrize("threads", ["1", "8"])
def test_missing_key_values_join_as_their_marker_value(threads):
    # A missing Int64 value is stored as the type's largest value, so missing keys on both sides meet, many times.
    marker = np.iinfo(np.int64).max
    q = pd.DataFrame({"x": pd.array([pd.NA, 1, pd.NA], dtype="Int64")})
    p1 = pd.DataFrame({"x": pd.array([pd.NA] * 1500 + [1, 2], dtype="Int64"),
                       "y": np.arange(1502, dtype=np.int64)})
    db = zelkordb.db({"-t": threads})
    db.load_df(q, "q")
    db.load_df(p1, "p1")
    db.run("p4(X,Y) :- q(X), p1(X,Y). p4(X,Y)?")
    got = Counter(db.get_table("p4", 2).tuples())
    expected = Counter({(marker, y): 2 for y in range(1500)})
    expected[(1, 1500)] = 1
    assert got == expected


@pytest.mark.parametrize("threads", ["1", "8"])
def test_negation_over_a_skewed_relation_keeps_exactly_the_rows_without_a_partner(threads):
    rows = [(HUB, i) for i in range(4000)] + [(k, k) for k in range(100, 140)]
    db = zelkordb.db({"-t": threads})
    db.load_df(frame(rows, ["k", "v"]), "b")
    db.load_df(frame([(k,) for k in range(0, 150)], ["k"]), "a")
    db.run("bk(X) :- b(X,Y). p(X) :- a(X), not bk(X). p(X)?")
    keys = {HUB} | set(range(100, 140))
    assert sorted(db.get_table("p", 1).tuples()) == [(k,) for k in range(150) if k not in keys]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_recursion_through_a_hub_whose_group_grows_every_pass(threads):
    # Every node points to the hub and the hub to every node: the rows of one key grow pass by pass, and each
    # pass adds them to the join table built in the passes before.
    n = 600
    edges = [(i, 0) for i in range(1, n)] + [(0, i) for i in range(1, n)] + [(i, i + 1) for i in range(n, n + 40)]
    db = zelkordb.db({"-t": threads, "-d": ""})
    db.load_df(frame(edges, ["a", "b"]), "e")
    db.run("tc(X,Y) :- e(X,Y). tc(X,Z) :- tc(X,Y), e(Y,Z). tc(X,Y)?")
    expected = transitive_closure(edges)
    got = db.get_table("tc", 2).tuples()
    assert len(got) == len(expected)
    assert set(got) == expected
