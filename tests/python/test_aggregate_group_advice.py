"""A variable that only an aggregate's body binds, while the rule needs it bound (in its head), is refused as
unsafe; the refusal names the aggregate written with that variable as a group, and that form computes a value
per binding, as a plain evaluation over the facts does."""
from fractions import Fraction

import pytest

import zelkordb

REACH = [(1, 2), (1, 3), (2, 2), (4, 7), (4, 9)]
F = [(1, 1, 1), (1, 2, 3), (1, 2, 5), (2, 1, 4)]
FACTS = " ".join(["reach(%d,%d)." % r for r in REACH] + ["f(%d,%d,%d)." % r for r in F])


def groups(rows, key, value):
    out = {}
    for row in rows:
        out.setdefault(key(row), set()).add(value(row))
    return out


def per_a(function):
    return sorted((a,) + function(bs) for a, bs in groups(REACH, lambda r: r[0], lambda r: r[1]).items())


def per_ac(function):
    return sorted((a, c) + function(bs) for (a, c), bs in
                  groups(F, lambda r: (r[0], r[1]), lambda r: r[2]).items())


# (name, refused rule, its text and advice in the refusal, the advised rule, reference rows of the advised rule)
CASES = [
    ("count", "n(A,N) :- N = #count{B : reach(A,B)}.",
     "n(A,N) :- N == #count{B:reach(A,B)}. No positive atom binds A (to count per A, write the group: "
     "#count{B;A:reach(A,B)}, or bind A with an atom of the rule's body)",
     "n(A,N) :- N = #count{B;A:reach(A,B)}.", per_a(lambda bs: (len(bs),))),
    ("min", "n(A,N) :- N = #min{B : reach(A,B)}.",
     "n(A,N) :- N == #min{B:reach(A,B)}. No positive atom binds A (to take the minimum per A, write the group: "
     "#min{B;A:reach(A,B)}, or bind A with an atom of the rule's body)",
     "n(A,N) :- N = #min{B;A:reach(A,B)}.", per_a(lambda bs: (min(bs),))),
    ("max over two variables", "n(A,C,N) :- N = #max{B : f(A,C,B)}.",
     "n(A,C,N) :- N == #max{B:f(A,C,B)}. No positive atom binds A, C (to take the maximum per A, C, write the "
     "group: #max{B;A,C:f(A,C,B)}, or bind A, C with an atom of the rule's body)",
     "n(A,C,N) :- N = #max{B;A,C:f(A,C,B)}.", per_ac(lambda bs: (max(bs),))),
    ("sum beside an explicit group", "n(A,C,N) :- N = #sum{B ; C : f(A,C,B)}.",
     "n(A,C,N) :- N == #sum{B;C:f(A,C,B)}. No positive atom binds A (to sum per A, write the group: "
     "#sum{B;C,A:f(A,C,B)}, or bind A with an atom of the rule's body)",
     "n(A,C,N) :- N = #sum{B;C,A:f(A,C,B)}.", per_ac(lambda bs: (sum(bs),))),
    ("average under a guard", "n(A) :- 4 < #avg{B : reach(A,B)}.",
     "n(A) :- 4 < #avg{B:reach(A,B)}. No positive atom binds A (to average per A, write the group: "
     "#avg{B;A:reach(A,B)}, or bind A with an atom of the rule's body)",
     "n(A) :- 4 < #avg{B;A:reach(A,B)}.", [r[:1] for r in per_a(lambda bs: (Fraction(sum(bs), len(bs)),))
                                           if r[1] > 4]),
    ("several functions", "n(A,N,S) :- (N,S) = #[count,sum]{B : reach(A,B)}.",
     "n(A,N,S) :- N,S = #[count,sum]{B:reach(A,B)}. No positive atom binds A (to aggregate per A, write the "
     "group: (N,S) = #[count,sum]{B;A:reach(A,B)}, or bind A with an atom of the rule's body)",
     "n(A,N,S) :- (N,S) = #[count,sum]{B;A:reach(A,B)}.", per_a(lambda bs: (len(bs), sum(bs)))),
]


def refusal_of(program):
    with pytest.raises(RuntimeError) as raised:
        zelkordb.db({}).run(program)
    return str(raised.value)


def query(arity):
    return " n(%s)?" % ",".join("V%d" % i for i in range(arity))


@pytest.mark.parametrize("name,rule,refusal,advised,expected", CASES, ids=[c[0] for c in CASES])
def test_unbound_group_refusal_names_the_grouped_aggregate(name, rule, refusal, advised, expected):
    assert expected, "the data should give the advised rule some rows"
    message = refusal_of(FACTS + " " + rule + query(len(expected[0])))
    assert message.endswith("--> Safety Error: " + refusal), message
    db = zelkordb.db({})
    db.run(FACTS + " " + advised + query(len(expected[0])))
    assert sorted(db.get_table("n").tuples()) == sorted(expected)


# Forms where grouping would not bind the variable, or where the variable takes the aggregate's value.
NO_ADVICE = [
    ("only compared inside the aggregate", "n(A,N) :- N = #max{B : reach(X,B), B < A}.",
     "n(A,N) :- N == #max{B:reach(X,B),B < A}. No positive atom binds A"),
    ("the aggregate's own value", "n(A) :- A = #count{B : reach(A,B)}.",
     "n(A) :- A == #count{B:reach(A,B)}. No positive atom binds A (A takes the value of an aggregate and also "
     "stands inside it, where it groups the rows: give the value a variable of its own)"),
]


@pytest.mark.parametrize("name,rule,refusal", NO_ADVICE, ids=[c[0] for c in NO_ADVICE])
def test_no_group_advice_where_a_group_would_not_help(name, rule, refusal):
    message = refusal_of(FACTS + " " + rule)
    assert message.endswith("--> Safety Error: " + refusal), message
