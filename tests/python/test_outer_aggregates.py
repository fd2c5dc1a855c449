"""Aggregates whose body reads variables that only the rule around them binds: each group is computed for each
binding of those variables, with the elements distinct per group and no row for an empty set."""
import random
import re

import pytest

import zelkordb

from conftest import PEAK_ADDED, child_lines, snapshot, stored_rows

THREADS = ["1", "8"]

# (program, queried predicate, expected rows as a sorted list)
CASES = [
    # The outer variable in a comparison, an inequality, a negation and an assignment.
    ("x(1). x(2). w(C,N) :- x(N), C = #count{M : x(M), M < N}. w(C,N)?", "w", [(1, 2)]),
    ("x(1). x(2). x(3). w(C,N) :- x(N), C = #count{M : x(M), M != N}. w(C,N)?", "w", [(2, 1), (2, 2), (2, 3)]),
    ("x(1). x(2). y(1,2). w(C,N) :- x(N), C = #count{M : x(M), not y(M,N)}. w(C,N)?", "w", [(1, 2), (2, 1)]),
    ("x(1). x(2). x(3). w(C,N) :- x(N), C = #count{M : x(M), T = M + N, T > 3}. w(C,N)?", "w",
     [(1, 1), (2, 2), (3, 3)]),
    # Other functions; an outer binding whose set is empty gives no row.
    ("x(1). x(2). x(3). s(S,N) :- x(N), S = #sum{M : x(M), M != N}. s(S,N)?", "s", [(3, 3), (4, 2), (5, 1)]),
    ("x(1). x(2). x(3). m(L,N) :- x(N), L = #min{M : x(M), M > N}. m(L,N)?", "m", [(2, 1), (3, 2)]),
    ("x(1). x(3). m(L,H,N) :- x(N), (L,H) = #[min,max]{M : x(M), M >= N}. m(L,H,N)?", "m", [(1, 3, 1), (3, 3, 3)]),
    # Elements are distinct per group: 5 is added once for N = 2.
    ("x(1). x(2). v(5,1). v(5,2). v(7,2). s(S,N) :- x(N), S = #sum{V : v(V,W), W <= N}. s(S,N)?", "s",
     [(5, 1), (12, 2)]),
    # Repeated outer rows repeat the rule's row (bag semantics) but do not count twice inside the aggregate.
    ("x(1). x(2). x(2). w(C,N) :- x(N), C = #count{M : x(M), M < N}. w(C,N)?", "w", [(1, 2), (1, 2)]),
    # A group the aggregate's body binds itself next to one only the rule binds.
    ("e(1,3). e(1,5). e(2,7). f(1,4). f(2,8). w(X,C) :- f(X,L), C = #count{Y : e(X,Y), Y > L}. w(X,C)?", "w",
     [(1, 1)]),
    # The outer variable assigned outside from a bound one.
    ("x(1). x(2). w(C,K) :- x(N), K = N + 1, C = #count{M : x(M), M < K}. w(C,K)?", "w", [(1, 2), (2, 3)]),
    # Two aggregates of one rule, each over its own outer comparison.
    ("x(1). x(2). x(3). w(L,H,N) :- x(N), L = #count{M : x(M), M < N}, H = #count{M : x(M), M > N}. w(L,H,N)?",
     "w", [(1, 1, 2)]),
    # The same aggregate in rules with different outer relations: each gets the groups of its own rule.
    ("x(1). x(2). x(3). y(3). a(C,N) :- y(N), C = #count{M : x(M), M < N}. "
     "b(C,N) :- x(N), C = #count{M : x(M), M < N}. b(C,N)?", "b", [(1, 2), (2, 3)]),
    # Outer comparisons on the outer variable narrow the groups, not the answer.
    ("x(1). x(2). x(3). w(C,N) :- x(N), N > 1, C = #count{M : x(M), M < N}. w(C,N)?", "w", [(1, 2), (2, 3)]),
    # Strings compare by their text.
    ('n("a"). n("b"). n("c"). w(C,N) :- n(N), C = #count{M : n(M), M < N}. w(C,N)?', "w", [(1, "b"), (2, "c")]),
]


def evaluated(program, predicate, threads, distinct):
    """The sorted rows of the predicate after the program ran at that many threads, as a bag or (with "-d") a set."""
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(program)
    return stored_rows(db, predicate)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("program,predicate,expected", CASES)
def test_aggregate_over_outer_variables(program, predicate, expected, threads, distinct):
    assert evaluated(program, predicate, threads, distinct) == (sorted(set(expected)) if distinct else expected)


@pytest.mark.parametrize("threads", THREADS)
def test_groups_of_an_earlier_request_do_not_reach_a_later_one(threads):
    db = zelkordb.db({"-t": threads})
    db.run("x(1). x(2). x(3). w(C,N) :- x(N), C = #count{M : x(M), M < N}. w(C,N)? x(X)?")
    db.run("y(2). v(C,N) :- y(N), C = #count{M : x(M), M < N}. v(C,N)?")
    assert db.get_table("v").tuples() == [(1, 2)]
    assert sorted(db.get_table("w").tuples()) == [(1, 2), (2, 3)]


REFUSED = [
    # Nothing binds N, inside the aggregate or out.
    ("w(C) :- C = #count{M : x(M), M < N}. w(C)?", "Safety Error"),
    # Only another aggregate's result binds K.
    ("w(C) :- K = #max{M : x(M)}, C = #count{M : x(M), M < K}. w(C)?", "Safety Error"),
    # Explicit groups take no variable from the rule around them.
    ("y(1,1). w(C,G) :- x(N), C = #count{M ; G : y(G,M), M < N}. w(C,G)?",
     "Cannot use explicit group terms when there are shared variables"),
    # The aggregate's own body reads the rule's head: a cycle through the aggregate.
    ("e(1,2). d(Y,C) :- e(X,Y), d(_,X), C = #count{M : d(M,_), M < X}. d(X,C)?",
     "Unstratified predicates currently not supported :\\("),
    ("o(0,0). o(S,C) :- o(R,_), R < 2, C = #count{M : o(M,_), M <= R + 1}, S = R + 1. o(S,C)?",
     "Unstratified predicates currently not supported :\\("),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("program,message", REFUSED)
def test_unsafe_or_cyclic_outer_aggregates_are_refused_and_change_nothing(program, message, threads):
    db = zelkordb.db({"-t": threads})
    db.run("x(1). x(2). d(1,1). x(X)? d(X,Y)?")
    before = snapshot(db)
    with pytest.raises(RuntimeError, match=message):
        db.run(program)
    assert snapshot(db) == before


# Outer variables taken from the rule's own recursion, by an aggregate whose body reads complete predicates only.
RECURSIVE = [
    ("x(1). x(2). o(0,0). o(S,C) :- o(R,_), R < 2, C = #count{M : x(M), M <= R + 1}, S = R + 1. o(S,C)?", "o",
     [(0, 0), (1, 1), (2, 2)]),
    # The aggregate reads a derived predicate, complete before the recursion starts.
    ("x(1). x(2). y(X) :- x(X). o(0,0). o(S,C) :- o(R,_), R < 2, C = #count{M : y(M), M <= R + 1}, S = R + 1. "
     "o(S,C)?", "o", [(0, 0), (1, 1), (2, 2)]),
    # An empty set for a binding gives no value, and so no step from it.
    ("x(5). x(6). o(0,0). o(S,C) :- o(R,_), R < 9, C = #max{M : x(M), M <= R + 5}, S = R + 1. o(S,C)?", "o",
     [(0, 0), (1, 5), (2, 6), (3, 6), (4, 6), (5, 6), (6, 6), (7, 6), (8, 6), (9, 6)]),
    ("e(1,2). e(2,3). e(3,4). d(1,0). d(Y,C) :- e(X,Y), d(X,_), C = #count{M : e(M,_), M <= X}. d(X,C)?", "d",
     [(1, 0), (2, 1), (3, 2), (4, 3)]),
    # A group the aggregate's body binds too (X) beside one only the recursion binds (L).
    ("x(1,3). x(1,5). x(2,7). w(1,0). w(2,0). w(X,C) :- w(X,L), L < 3, C = #count{Y : x(X,Y), Y > L + 2}. "
     "w(X,C)?", "w", [(1, 0), (1, 1), (1, 2), (2, 0), (2, 1)]),
    # Two recursive atoms bind the outer variables.
    ("x(1). x(2). x(3). p(1). p(2). q(A,B,C) :- p(A), p(B), C = #count{M : x(M), M <= A + B}. "
     "p(C) :- q(_,_,C). q(A,B,C)?", "q",
     [(1, 1, 2), (1, 2, 3), (1, 3, 3), (2, 1, 3), (2, 2, 3), (2, 3, 3), (3, 1, 3), (3, 2, 3), (3, 3, 3)]),
]


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("program,predicate,expected", RECURSIVE)
def test_aggregate_over_outer_variables_of_the_recursion(program, predicate, expected, threads, distinct):
    assert evaluated(program, predicate, threads, distinct) == expected


POINTS = sorted({(random.Random(7 * i).randint(-34, 34), random.Random(11 * i + 1).randint(-34, 34))
                 for i in range(1, 60)} | {(0, 0), (1, -1)})


def square_steps(function):
    """out(r+1, f over the distinct points in the square of half-side r+1) for r = 0, 1, ... while r < 30 and
    the square holds a point; f reads the first element, X, of each point."""
    rows = [(0, 0)]
    for r in range(30):
        inside = [(x, y) for x, y in POINTS if -r - 1 <= x <= r + 1 and -r - 1 <= y <= r + 1]
        if not inside:
            break
        xs = [x for x, _ in inside]
        value = {"count": len(inside), "sum": sum(xs), "min": min(xs), "max": max(xs),
                 "avg": round(sum(xs) / len(xs), 9)}[function]
        rows.append((r + 1, value))
    return rows


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("function", ["count", "sum", "min", "max", "avg"])
def test_each_step_of_a_recursion_aggregates_over_its_own_square(function, threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    facts = " ".join("point(%d,%d)." % point for point in POINTS)
    db.run(facts + " out(0,0). out(S,Z) :- out(R,_), R < 30, Z = #%s{X,Y : point(X,Y), X <= R + 1, "
           "X >= -R - 1, Y <= R + 1, Y >= -R - 1}, S = R + 1. out(S,Z)?" % function)
    rows = [(s, round(z, 9) if isinstance(z, float) else z) for s, z in stored_rows(db, "out")]
    assert rows == square_steps(function)


# Values of a group ranked against each other: `f(G, P, S)` holds row P of group G with value S; the aggregate's
# body shares G with the rule, which also binds S, the value it compares against. Each shape: the program, the
# head it queries, and a naive evaluation over the rows of f, ex (pairs the negation excludes) and lim (a bound
# per group).
def _in_group(f, g):
    return [(p, s) for g2, p, s in f if g2 == g]


def _walk(f, ex, lim):
    steps = {(g, s, 0) for g, _, s in f}
    while True:
        more = set(steps)
        for g, s, k in steps:
            higher = [s2 for _, s2 in _in_group(f, g) if s2 > s]
            if k < 3 and higher:
                more.add((g, min(higher), k + 1))
        if more == steps:
            return sorted(steps)
        steps = more


RANKED = {
    "comparison": (
        "rk(G, P, A) :- f(G, P, S), A = #count{P2 : f(G, P2, S2), S2 >= S}.", "rk(G, P, A)",
        lambda f, ex, lim: sorted((g, p, sum(s2 >= s for _, s2 in _in_group(f, g))) for g, p, s in f)),
    "empty sets give no row": (
        "rk(G, P, A) :- f(G, P, S), A = #count{P2 : f(G, P2, S2), S2 > S}.", "rk(G, P, A)",
        lambda f, ex, lim: sorted((g, p, a) for g, p, s in f
                                  for a in [sum(s2 > s for _, s2 in _in_group(f, g))] if a)),
    "two aggregates": (
        "rk(G, P, L) :- f(G, P, S), A = #count{P2 : f(G, P2, S2), S2 >= S}, B = #count{P2 : f(G, P2, S)}, "
        "L = A - B.", "rk(G, P, L)",
        lambda f, ex, lim: sorted((g, p, sum(s2 > s for _, s2 in _in_group(f, g))) for g, p, s in f)),
    "negation": (
        "rk(G, P, C) :- f(G, P, S), C = #count{P2 : f(G, P2, S2), not ex(S2, S)}.", "rk(G, P, C)",
        lambda f, ex, lim: sorted((g, p, c) for g, p, s in f
                                  for c in [sum((s2, s) not in ex for _, s2 in _in_group(f, g))] if c)),
    "arithmetic": (
        "rk(G, P, T) :- f(G, P, S), lim(G, L), T = #sum{S2, P2 : f(G, P2, S2), D = S - S2, D < L}.", "rk(G, P, T)",
        lambda f, ex, lim: sorted((g, p, sum(d)) for g, p, s in f for g2, l in lim if g2 == g
                                  for d in [[s2 for _, s2 in _in_group(f, g) if s - s2 < l]] if d)),
    "two functions": (
        "rk(G, P, L, H) :- f(G, P, S), (L, H) = #[min,max]{S2 : f(G, P2, S2), S2 > S}.", "rk(G, P, L, H)",
        lambda f, ex, lim: sorted((g, p, min(h), max(h)) for g, p, s in f
                                  for h in [[s2 for _, s2 in _in_group(f, g) if s2 > s]] if h)),
    # Each step goes to the next larger value of the group: the bindings come from the recursion.
    "recursion": (
        "walk(G, S, K) :- f(G, _, S), K = 0. "
        "walk(G, T, K) :- walk(G, S, K0), K0 < 3, T = #min{S2 : f(G, P2, S2), S2 > S}, K = K0 + 1.", "walk(G, S, K)",
        _walk),
}


def ranked_frames(n, groups, values, seed):
    """f: n rows (a group each, by turns; a distinct P; a value below `values`), ex: (S + 1, S) for every value,
    lim: a bound per group but the last."""
    rng = random.Random(seed)
    f = [(i % groups, i, rng.randrange(values)) for i in range(n)]
    ex = [(s + 1, s) for s in range(values)]
    lim = [(g, g % 3 + 1) for g in range(max(groups - 1, 1))]
    return f, ex, lim


def load_ranked(db, f, ex, lim):
    import pandas as pd
    for name, rows, columns in [("f", f, ["g", "p", "s"]), ("ex", ex, ["a", "b"]), ("lim", lim, ["g", "l"])]:
        db.load_df(pd.DataFrame(rows, columns=columns), name)


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("groups", [1, 6])
@pytest.mark.parametrize("shape", list(RANKED))
def test_ranks_within_groups_match_a_naive_evaluation(shape, groups, distinct, threads):
    program, query, naive = RANKED[shape]
    f, ex, lim = ranked_frames(37, groups, 7, 3)
    # A group of one row, and a group no lim row bounds.
    f.append((groups, 100, 4))
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    load_ranked(db, f, ex, lim)
    db.run(program + " " + query + "?")
    assert stored_rows(db, query.split("(")[0]) == naive(f, set(ex), lim)


# Runs one shape over n rows in 1 group, then in `groups` groups, and prints the peak RSS each run added (KiB).
RANKED_COST = PEAK_ADDED + """
import sys
import zelkordb
sys.path.insert(0, sys.argv[5])
from test_outer_aggregates import RANKED, load_ranked, ranked_frames
program = RANKED[sys.argv[1]][0]
n, groups, threads = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
for count in (1, groups):
    db = zelkordb.db({"-t": threads})
    load_ranked(db, *ranked_frames(n, count, 1000, 5))
    added = peak_added(lambda: db.run(program))
    print(count, added)
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("shape", ["comparison", "two aggregates", "negation", "arithmetic", "recursion"])
def test_ranks_within_groups_cost_the_pairs_within_groups(shape, threads):
    import os
    lines = child_lines(RANKED_COST, shape, 6000, 600, threads, os.path.dirname(os.path.abspath(__file__)))
    (_, whole), (_, grouped) = [map(int, line.split()) for line in lines if re.fullmatch(r"\d+ \d+", line)]
    # 600 groups of 10 rows hold 60,000 pairs against 36 million in one group: joined on G, the aggregate's input
    # shrinks with them (what stays is the rows and the recursion's own tables); bound from every value of S alone,
    # it would be as large as in one group.
    assert grouped * 5 < whole, (whole, grouped)
