"""Variables of an aggregate that nothing gives a value (read only by a comparison, an assignment or a negation of
its body, or named as a group that no atom binds) are refused on the rule as it is written, naming the variable;
where the refusal advises a form, that form, pasted in place of the aggregate, runs and gives the rows a plain
evaluation over the facts gives. Variables that the rule around the aggregate binds are not refused."""
import re

import pytest

import zelkordb

E = [1, 2, 5]
R = [(1, 2), (1, 3), (4, 10)]
FACTS = " ".join(["e(%d)." % x for x in E] + ["r(%d,%d)." % r for r in R] + ["w(3)."])


def refusal_of(program):
    with pytest.raises(RuntimeError) as raised:
        zelkordb.db({}).run(program)
    return str(raised.value)


def rows_of(program, arity):
    db = zelkordb.db({})
    db.run(FACTS + " " + program + " s(%s)?" % ",".join("V%d" % i for i in range(arity)))
    return sorted(db.get_table("s", arity).tuples())


# (name, rule with {} for the aggregate, the aggregate, the refusal after "Safety Error: ", the reference rows of
# the advised form, or None where the refusal advises no form)
REFUSED = [
    ("a comparison reads a variable nothing binds", "s(C) :- C = {}.", "#count{X : e(X), Y > 1}",
     "s(C) :- C == #count{X:e(X),Y > 1}. No positive atom binds Y", None),
    ("a comparison reads a bound of nothing", "s(C) :- C = {}.", "#min{X : e(X), X < W}",
     "s(C) :- C == #min{X:e(X),X < W}. No positive atom binds W", None),
    ("an assignment reads a variable nothing binds", "s(C) :- C = {}.", "#sum{Z : e(X), Z = X + Q}",
     "s(C) :- C == #sum{Z:e(X),Z == X+Q}. No positive atom binds Z, Q", None),
    ("a negation reads a variable nothing binds", "s(C) :- C = {}.", "#count{X : e(X), not r(Q,X)}",
     "s(C) :- C == #count{X:e(X),not r(Q,X)}. No positive atom binds Q", None),
    ("a group nothing binds", "s(S) :- S = {}.", "#sum{X;K : e(X)}",
     "s(S) :- S == #sum{X;K:e(X)}. No positive atom binds K (nothing binds the group K of the aggregate: bind K "
     "with an atom of the aggregate's body, or leave the group out: #sum{X:e(X)})", [(sum(E),)]),
    ("a group beside an anonymous column", "s(S) :- S = {}.", "#sum{AMOUNT; A : r(_, AMOUNT)}",
     "s(S) :- S == #sum{AMOUNT;A:r(_,AMOUNT)}. No positive atom binds A (nothing binds the group A of the "
     "aggregate: bind A with an atom of the aggregate's body, or leave the group out: #sum{AMOUNT:r(_,AMOUNT)})",
     [(sum(b for _, b in R),)]),
    ("one of two groups nothing binds", "s(A,S) :- S = {}.", "#sum{B;A,J : r(A,B)}",
     "s(A,S) :- S == #sum{B;A,J:r(A,B)}. No positive atom binds J (nothing binds the group J of the aggregate: "
     "bind J with an atom of the aggregate's body, or leave the group out: #sum{B;A:r(A,B)})",
     [(1, 5), (4, 10)]),
    ("a group nothing binds, several functions", "s(N,S) :- {}.", "(N,S) = #[count,sum]{X;K : e(X)}",
     "s(N,S) :- N,S = #[count,sum]{X;K:e(X)}. No positive atom binds K (nothing binds the group K of the "
     "aggregate: bind K with an atom of the aggregate's body, or leave the group out: "
     "(N,S) = #[count,sum]{X:e(X)})", [(len(E), sum(E))]),
    # Grouping by K would leave Y unbound still: no group is advised.
    ("an element nothing binds beside a variable only the body binds", "s(K,S) :- S = {}.", "#sum{Y : e(K)}",
     "s(K,S) :- S == #sum{Y:e(K)}. No positive atom binds K, Y", None),
]


@pytest.mark.parametrize("name,rule,aggregate,refusal,advised_rows", REFUSED, ids=[c[0] for c in REFUSED])
def test_unbound_variable_of_an_aggregate_is_refused_on_the_rule_as_written(name, rule, aggregate, refusal,
                                                                             advised_rows):
    message = refusal_of(FACTS + " " + rule.format(aggregate) + " s(V)?")
    assert message.endswith("--> Safety Error: " + refusal), message
    assert "#AGG" not in message and "Optimizer" not in message
    advice = re.search(r"leave the group out: (.*)\)$", message)
    assert (advice is not None) == (advised_rows is not None), message
    if advice:
        assert rows_of(rule.format(advice.group(1)), len(advised_rows[0])) == advised_rows


# (name, rule, reference rows): the variables an aggregate's body reads are bound by the rule around it.
BOUND_OUTSIDE = [
    ("a bound from an atom before the aggregate", "s(C) :- w(W), C = #min{X : e(X), X > W}.", [(5,)]),
    ("a bound from an atom after the aggregate", "s(C) :- C = #max{X : e(X), X < W}, w(W).", [(2,)]),
    ("an assignment inside from an outer variable", "s(C) :- w(W), C = #sum{Z : e(X), Z = X + W}.",
     [(sum(x + 3 for x in E),)]),
    ("a group bound by an outer atom", "s(K,S) :- w(K), S = #sum{X;K : e(X)}.", [(3, sum(E))]),
]


@pytest.mark.parametrize("name,rule,expected", BOUND_OUTSIDE, ids=[c[0] for c in BOUND_OUTSIDE])
def test_variables_the_rule_binds_are_not_refused(name, rule, expected):
    assert rows_of(rule, len(expected[0])) == expected


E2 = "e2(7,7). e2(8,1). e2(8,4)."

# (name, rule, reference rows): a group that an equality meets only through the aggregate's value (compared with
# a constant) is still the aggregate's own group: the comparisons filter the value per group.
GROUP_MEETS_THE_VALUE = [
    ("two functions, the value compared with a constant and with the group",
     "p2(V6,V8) :- (V8,V9) = #[min,min]{V6,V7;V6 : e2(V6,V7)}, 7 == V8, V8 = V6.", [(7, 7)]),
    ("one function, the value compared with a constant and with the group",
     "p2(V6,V8) :- V8 = #min{V7;V6 : e2(V6,V7)}, 7 == V8, V8 = V6.", [(7, 7)]),
    ("the value compared with a constant no group's value equals the group",
     "p2(V6,V8) :- V8 = #min{V7;V6 : e2(V6,V7)}, 1 == V8, V8 = V6.", []),
    ("the value compared with a constant only", "p2(V6,V8) :- V8 = #min{V7;V6 : e2(V6,V7)}, 1 == V8.", [(8, 1)]),
]


@pytest.mark.parametrize("args", [{"-t": "1"}, {"-t": "8"}, {"-d": ""}], ids=["t1", "t8", "d"])
@pytest.mark.parametrize("name,rule,expected", GROUP_MEETS_THE_VALUE, ids=[c[0] for c in GROUP_MEETS_THE_VALUE])
def test_a_group_equal_to_the_compared_value_stays_a_group(name, rule, expected, args):
    db = zelkordb.db(args)
    db.run(E2 + " " + rule + " p2(A,B)?")
    assert sorted(db.get_table("p2", 2).tuples()) == expected
