"""An explicit group variable that the rule also binds outside the aggregate means what an inferred group means:
the group's rows for each outer binding. Every shape is checked against a plain evaluation over the facts, for
each aggregate function, at several thread counts and with and without "-d"."""
import time
from fractions import Fraction

import pytest

import zelkordb

O2 = [1, 2, 4, 6]
X = [0, 1, 3, 5]
E = [(1, 2), (1, 3), (2, 1), (3, 5), (4, 7), (4, -1), (5, 4), (7, 2)]
F = [(1, 1, 5), (1, 2, 6), (1, 2, 4), (2, 1, 9), (3, 3, 3), (4, 5, -2), (4, 5, 8)]
FACTS = " ".join(
    ["o2(%d)." % a for a in O2] + ["x(%d)." % v for v in X] + ["e(%d,%d)." % r for r in E] +
    ["f(%d,%d,%d)." % r for r in F])
FUNCTIONS = ["#min", "#max", "#sum", "#count", "#avg"]
FLAGS = [{"-t": t, **d} for t in ("1", "2", "8") for d in ({}, {"-d": ""})]


def aggregate(function, values):
    """The value of `function` over the set `values`; aggregates see each value once."""
    values = set(values)
    if function == "#min":
        return min(values)
    if function == "#max":
        return max(values)
    if function == "#sum":
        return sum(values)
    if function == "#count":
        return len(values)
    return Fraction(sum(values), len(values))


def per_group(rows, key):
    groups = {}
    for row in rows:
        groups.setdefault(key(row), []).append(row)
    return groups


def e_of(a):
    return [b for (x, b) in E if x == a]


def bound_by_atom(fn):
    return [(a, aggregate(fn, e_of(a))) for a in O2 if e_of(a)]


def bound_by_arith(fn):
    return [(v + 1, aggregate(fn, e_of(v + 1))) for v in X if e_of(v + 1)]


def bound_by_aggregate(fn):
    a = len(set(X))
    return [(a, aggregate(fn, e_of(a)))] if e_of(a) else []


def bound_by_equality(fn):
    return [(3, aggregate(fn, e_of(3)))] if e_of(3) else []


def some_groups_bound(fn):
    # The count counts B (the first term); C is a column of the set, so (B, C) pairs are distinct.
    groups = per_group([(a, c, b) for (a, c, b) in F if a in O2], lambda r: (r[0], r[1]))
    return [(a, c, aggregate(fn, [b for (_, _, b) in rows])) for (a, c), rows in groups.items()]


def all_groups_bound(fn):
    groups = per_group([(a, c, b) for (a, c, b) in F if a in O2 and c in X], lambda r: (r[0], r[1]))
    return [(a, c, aggregate(fn, [b for (_, _, b) in rows])) for (a, c), rows in groups.items()]


def shares_more(fn):
    rows = []
    for a in O2:
        for k in X:
            values = [b for b in e_of(a) if b > k]
            if values:
                rows.append((a, k, aggregate(fn, values)))
    return rows


def f_of(a):
    return {v for (x, _, v) in F if x == a}


def partly_grouped_before(fn):
    groups = per_group([(a, c, b) for (a, c, b) in F if e_of(a)], lambda r: (r[0], r[1]))
    return [(a, c, aggregate(fn, [b for (_, _, b) in rows]), min(e_of(a))) for (a, c), rows in groups.items()]


def two_aggregates(fn):
    return [(a, aggregate(fn, e_of(a)), len(f_of(a))) for a in O2 if e_of(a) and f_of(a)]


def guarded(fn):
    return [(a, 0) for a in O2 if e_of(a) and aggregate(fn, e_of(a)) > 1]


def per_e_group(fn):
    return [(a, aggregate(fn, e_of(a))) for a in {a for (a, _) in E}]


def over_all_of_e(fn):
    return [(aggregate(fn, [b for (_, b) in E]),)]


def reach():
    reached = {1}
    while True:
        more = reached | {y for (x, y) in E if x in reached}
        if more == reached:
            return reached
        reached = more


def bound_by_recursion(fn):
    return [(a, aggregate(fn, e_of(a))) for a in reach() if e_of(a)]


def recursive_rule(fn):
    # s(A, 0) for each o2 row; then s(B, A) for each s(A, _) and each e(A, B) with B at most the group's value.
    derived = {(a, 0) for a in O2}
    while True:
        more = derived | {(b, a) for (a, _) in derived for b in e_of(a) if b <= aggregate(fn, e_of(a))}
        if more == derived:
            return list(derived)
        derived = more


def from_the_recursion(fn):
    # s(0, 0); then s(R + 1, value) for each s(R, _) with R < 2, over the x values up to R + 1.
    derived = {(0, 0)}
    while True:
        more = derived | {(r + 1, aggregate(fn, [v for v in X if v <= r + 1])) for (r, _) in derived if r < 2}
        if more == derived:
            return list(derived)
        derived = more


# (name, rules with F for the function, reference)
SHAPES = [
    ("bound by an atom before", "s(A,M) :- o2(A), M = F{B ; A : e(A,B)}.", bound_by_atom),
    ("bound by an atom after", "s(A,M) :- M = F{B ; A : e(A,B)}, o2(A).", bound_by_atom),
    ("bound by arithmetic", "s(A,M) :- x(X), A = X + 1, M = F{B ; A : e(A,B)}.", bound_by_arith),
    ("bound by another aggregate", "s(A,M) :- A = #count{V : x(V)}, M = F{B ; A : e(A,B)}.", bound_by_aggregate),
    ("bound by an equality", "s(A,M) :- M = F{B ; A : e(A,B)}, A = 3.", bound_by_equality),
    ("one of two groups bound", "s(A,C,M) :- o2(A), M = F{B,C ; A,C : f(A,C,B)}.", some_groups_bound),
    ("one of two groups bound, listed last", "s(A,C,M) :- M = F{B,C ; C,A : f(A,C,B)}, o2(A).", some_groups_bound),
    ("both groups bound", "s(A,C,M) :- o2(A), x(C), M = F{B ; A,C : f(A,C,B)}.", all_groups_bound),
    ("bound group beside a shared variable", "s(A,K,M) :- o2(A), x(K), M = F{B ; A : e(A,B), B > K}.", shares_more),
    ("partly grouped by an earlier aggregate", "s(A,C,M,N) :- N = #min{V ; A : e(A,V)}, M = F{B ; A,C : f(A,C,B)}.",
     partly_grouped_before),
    ("two aggregates grouped by it", "s(A,M,N) :- o2(A), M = F{B ; A : e(A,B)}, N = #count{V ; A : f(A,_,V)}.",
     two_aggregates),
    ("under a guard", "s(A,M) :- o2(A), F{B ; A : e(A,B)} > 1, M = 0.", guarded),
    # A constant among the groups is not a group.
    ("a constant beside a bound group", "s(A,M) :- o2(A), M = F{B ; A,3 : e(A,B)}.", bound_by_atom),
    ("a constant beside a group", 's(A,M) :- M = F{B ; "x",A : e(A,B)}.', per_e_group),
    ("a constant as the only group", "s(M) :- M = F{B ; 7 : e(_,B)}.", over_all_of_e),
    # A variable listed twice among the groups is one group.
    ("a group listed twice", "s(A,M) :- M = F{B ; A,A : e(A,B)}.", per_e_group),
    ("a bound group listed twice", "s(A,C,M) :- o2(A), M = F{B,C ; A,C,A : f(A,C,B)}.", some_groups_bound),
    ("bound by a recursion", "r(1). r(Y) :- r(X), e(X,Y). s(A,M) :- r(A), M = F{B ; A : e(A,B)}.",
     bound_by_recursion),
    ("taken from the rule's recursion", "s(0,0). s(S,C) :- s(R,_), R < 2, C = F{V ; R : x(V), V <= R + 1}, S = R + 1.",
     from_the_recursion),
    ("in a recursive rule", "s(A,0) :- o2(A). s(B,A) :- s(A,_), e(A,B), M = F{V ; A : e(A,V)}, B <= M.",
     recursive_rule),
]


def query(arity):
    return " s(%s)?" % ",".join("V%d" % i for i in range(arity))


def rows_of(flags, program, arity):
    db = zelkordb.db(flags)
    db.run(program + query(arity))
    return sorted(db.get_table("s").tuples())


def normal(rows):
    return sorted(tuple(float(v) if isinstance(v, Fraction) else v for v in row) for row in rows)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("name,rules,reference", SHAPES, ids=[s[0] for s in SHAPES])
def test_explicit_group_bound_outside_gives_the_rows_of_each_binding(name, rules, reference, function):
    expected = normal(reference(function))
    assert expected, "the data should give the shape some rows"
    program = FACTS + " " + rules.replace("F{", function + "{")
    for flags in FLAGS:
        got = rows_of(flags, program, len(expected[0]))
        assert got == expected, flags


def test_explicit_group_bound_outside_equals_the_inferred_form():
    for function in FUNCTIONS:
        explicit = rows_of({}, FACTS + " s(A,M) :- o2(A), M = %s{B ; A : e(A,B)}." % function, 2)
        inferred = rows_of({}, FACTS + " s(A,M) :- o2(A), M = %s{B : e(A,B)}." % function, 2)
        assert explicit == inferred == normal(bound_by_atom(function))


CHAIN = 1500
# A closure over a chain: its stratum takes a noticeable time, and comes before the aggregate's.
CLOSURE = " ".join("edge(%d,%d)." % (i, i + 1) for i in range(CHAIN)) + \
    " path(X,Y) :- edge(X,Y). path(X,Z) :- path(X,Y), edge(Y,Z). o3(A) :- path(_,A), A < 5."


def run_timed(program):
    db = zelkordb.db({"-t": "2", "-d": ""})
    start = time.monotonic()
    try:
        db.run(program)
        return db, None, time.monotonic() - start
    except Exception as error:  # the refusal is checked by the caller
        return db, error, time.monotonic() - start


def test_after_a_long_stratum_the_rule_gives_its_rows_not_a_late_refusal():
    db, error, _ = run_timed(FACTS + " " + CLOSURE + " s(A,M) :- o3(A), M = #min{B ; A : e(A,B)}." + query(2))
    assert error is None, str(error)
    expected = sorted((a, min(e_of(a))) for a in range(1, 5) if e_of(a))
    assert sorted(db.get_table("s").tuples()) == expected


# Explicit groups beside a variable the aggregate shares with the rule, which is not one of its groups.
REFUSED = "s(A,C,M) :- o3(A), x(K), M = #min{B ; A,C : f(A,C,B), B > K}."


def test_a_refused_explicit_group_is_refused_before_any_stratum_runs():
    _, none, closure_seconds = run_timed(FACTS + " " + CLOSURE + " o3(A)?")
    assert none is None
    _, error, refused_seconds = run_timed(FACTS + " " + CLOSURE + " " + REFUSED + query(3))
    assert error is not None and "Cannot use explicit group terms" in str(error)
    assert "Optimizer" not in str(error) and "#ARITH" not in str(error) and "#AGG" not in str(error)
    assert refused_seconds < closure_seconds / 4, (refused_seconds, closure_seconds)


# A group bound outside meeting values of another type: the refusal names the rule as written and the variable.
MISMATCHED = [
    ("every group bound", "s(A,M) :- o2(A), M = #count{B ; A : e(A,B)}.", "s(A,M) :- o2(A), M == #count{B;A:e(A,B)}."),
    ("one of two groups bound", "s(A,C,M) :- o2(A), M = #count{B ; A,C : f(A,C,B)}.",
     "s(A,C,M) :- o2(A), M == #count{B;A,C:f(A,C,B)}."),
]


@pytest.mark.parametrize("name,rule,written", MISMATCHED, ids=[m[0] for m in MISMATCHED])
def test_a_bound_group_of_another_type_is_refused_naming_the_written_rule(name, rule, written):
    db = zelkordb.db({})
    with pytest.raises(RuntimeError) as raised:
        db.run('o2("a"). e(1,2). f(1,1,5). ' + rule)
    message = str(raised.value)
    assert message.startswith("Unimplemented type for select operation!\nIn rule: " + written + "\n"), message
    assert message.split("\n")[2].startswith("A: STRING in o2/1, "), message
    assert not any(generated in message for generated in ("#GROUP", "#ARITH", "#AGG")), message
