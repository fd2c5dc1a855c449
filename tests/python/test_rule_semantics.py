"""Small programs whose answers were once wrong, each checked end to end at one and at eight threads."""
import pytest

import zelkordb
from conftest import stored_rows

THREADS = ["1", "8"]

# (program, queried predicate, expected rows as a sorted list)
CASES = [
    # A difference of constants inside a comparison is signed: 2-4 is -2, not a wrapped unsigned value.
    ("e(1,0). p(V) :- e(1,V), 2-4 > V. p(V)?", "p", []),
    ("e(1,0). e(1,-3). p(V) :- e(1,V), 0-2 > V. p(V)?", "p", [(-3,)]),
    ("e(1,5). e(1,1). p(X) :- e(1,X), 3-X > 0. p(X)?", "p", [(1,)]),
    # A minus sign binds to the first operand: -2 - V is (-2) - V; a parenthesised chain is negated whole.
    ("e(1). p(X) :- e(V), X = -2 - V. p(X)?", "p", [(-3,)]),
    ("e(1). p(X) :- e(V), X = -(2 - V). p(X)?", "p", [(-1,)]),
    ("e(1). p(X) :- e(V), X = -V + 4 * 2. p(X)?", "p", [(7,)]),
    # A repeated variable keeps filtering next to a negation, in a rule and in an aggregate's body.
    ("e(-2,1,-1). p(V1) :- e(V1,V1,-1), not e(2,V1,V1). p(X)?", "p", []),
    ("e(-2,-2,-1). e(3,4,-1). p(V1) :- e(V1,V1,-1), not e(2,V1,V1). p(X)?", "p", [(-2,)]),
    ("e0(2,3). p0(V4) :- V4 = #sum{V3 : not e1(V3,V3), e0(V3,V3)}. p0(X)?", "p0", []),
    ("e0(2,3). e0(5,5). p0(V4) :- V4 = #sum{V3 : not e1(V3,V3), e0(V3,V3)}. p0(X)?", "p0", [(5,)]),
    # An atom with constants is a condition, even when none of its variables is used elsewhere.
    ("e0. p0(-2,5). p1(7) :- e0, p0(1,V3). p1(X)?", "p1", []),
    ("e0. p0(1,5). p1(7) :- e0, p0(1,V3). p1(X)?", "p1", [(7,)]),
    # An aggregate whose result is not used elsewhere still fails over an empty set.
    ("e1(2,2). p1(V2) :- e1(V2,2), V7 = #min{V6 : e2(V6)}. p1(X)?", "p1", []),
    ("e1(2,2). e2(9). p1(V2) :- e1(V2,2), V7 = #min{V6 : e2(V6)}. p1(X)?", "p1", [(2,)]),
    ("e1(2,2). e2(9). p1(V2) :- e1(V2,2), (A,B) = #[min,max]{V6 : e2(V6)}. p1(X)?", "p1", [(2,)]),
    # A second equality on an assigned variable tests it.
    ("p2(V) :- V = 1, V == 0, not p0(V). p2(X)?", "p2", []),
    ("p2 :- V = 5, V == 1. p2?", "p2", []),
    ("p2(V) :- V = 5, V == 5. p2(X)?", "p2", [(5,)]),
    ("e(3). p(X) :- e(X), X = 3, X = 4. p(X)?", "p", []),
    # An explicit group keeps its own values when another rule of the head widens the head's columns.
    ("e0(-3). p0(V3,V2) :- V3 = #max{V2;V2 : e0(V2)}. p0(V1,V1) :- V1 = 1. p0(A,B)?", "p0", [(-3, -3), (1, 1)]),
    ("e0(-3). e0(70000). p0(V3,V2) :- V3 = #min{V2;V2 : e0(V2)}. p0(1,1). p0(A,B)?", "p0",
     [(-3, -3), (1, 1), (70000, 70000)]),
    # An inferred group finds its keys whatever integer type the outer variable has.
    ("e(-1,5). c(X,N) :- e(X,_), N = #count{Y : e(X,Y)}. c(X,N) :- e(X,N), N = X * X. c(X,N)?", "c", [(-1, 1)]),
    ("e(-1,5). e(300,2). f(-1). f(300). f(70000). c(X,N) :- f(X), N = #count{Y : e(X,Y)}. c(X,N)?", "c",
     [(-1, 1), (300, 1)]),
    # An aggregate's result compared by an equality is tested, not assigned before the aggregate.
    ("e(1,3). e(2,3). p(X) :- e(X,_), #avg{V : e(_,V)} = 3. p(X)?", "p", [(1,), (2,)]),
    ("e(1,3). p(X) :- e(X,_), #avg{V : e(_,V)} = 4. p(X)?", "p", []),
    ("e(\"c\",0). p(0,W) :- e(_,V), A = #sum{U : e(_,U)}, W = -2, A == 0. p(X,Y)?", "p", [(0, -2)]),
    # ... also when the aggregate's group is bound only by a later atom.
    ("e(1,3). f(1). p(X) :- e(X,_), f(Y), #avg{V : e(Y,V)} = 3. p(X)?", "p", [(1,)]),
    ("e(\"c\",0). p(0,W) :- e(_,V), W = -2, A = #sum{U : e(S,U)}, A == 0, e(S,V). p(X,Y)?", "p", [(0, -2)]),
    # One row per derivation, with or without columns in the head.
    ("e0(1). e0(2). e0(3). p2 :- e0(V4), e0(V5). p2?", "p2", [()] * 9),
    ("e0(1). e0(2). e0(3). f(1). f(2). p2 :- f(V4), e0(V5), e0(V6). p2?", "p2", [()] * 18),
    # An atom of nothing but "_" only tests that its predicate has rows, also when no other atom gives rows;
    # a named variable, even one used once, binds a row.
    ("e(1). e(1). e(2). a(1) :- e(_). a(X)?", "a", [(1,)]),
    ("e(1). e(1). e(2). q(7). d(0) :- e(_), not q(3). d(X)?", "d", [(0,)]),
    ("e(1). e(1). e(2). q(3). d(0) :- e(_), not q(3). d(X)?", "d", []),
    ("e(1). e(1). e(2). h(1) :- e(_), e(_,_). h(X)?", "h", []),
    ("e(1). e(1). e(2). f(4,4). h(1) :- e(_), f(_,_), e(_). h(X)?", "h", [(1,)]),
    ("e(1). e(1). e(2). h(X) :- e(_), X = 4. h(X)?", "h", [(4,)]),
    ("e0(1). e0(2). e0(3). p0 :- e0(V1), e0(_). p0?", "p0", [()] * 3),
    ("t0(1). t0(2). t1(5). t1(6). t1(7). q(A) :- t0(A), t1(B). q(X)?", "q", [(1,)] * 3 + [(2,)] * 3),
    ("t0(1). t0(2). t1(5). t1(6). t1(7). q(A) :- t0(A), t1(_). q(X)?", "q", [(1,), (2,)]),
    ("e(1). e(2). f(5). f(6). c(N) :- N = #count{X : e(X), f(_)}. c(N)?", "c", [(2,)]),
    # Two aggregates of one rule grouped by one variable join on it, in either order, explicit or inferred.
    ('e("a",1,10). e("a",2,20). e("b",3,5). t(D,T,C) :- T = #sum{S,N ; D : e(D,N,S)}, C = #count{N ; D : e(D,N,S)}. '
     "t(A,B,C)?", "t", [("a", 30, 2), ("b", 5, 1)]),
    ('e("a",1,10). e("a",2,20). e("b",3,5). t(D,T,M) :- T = #sum{S,N ; D : e(D,N,S)}, M = #min{S ; D : e(D,N,S)}. '
     "t(A,B,C)?", "t", [("a", 30, 10), ("b", 5, 5)]),
    ('e("a",1,10). e("a",2,20). e("b",3,5). t(D,T,M) :- M = #max{S : e(D,N,S)}, T = #sum{S,N ; D : e(D,N,S)}, '
     "T > 10. t(A,B,C)?", "t", [("a", 30, 20)]),
    ('e("a",1,10). e("a",2,20). e("b",3,5). f("a"). '
     "t(D,T,C) :- T = #sum{S,N ; D : e(D,N,S)}, C = #count{N ; D : e(D,N,S), f(D)}. t(A,B,C)?", "t", [("a", 30, 2)]),
    # ... and two different group variables give every pair of groups.
    ('e("a",1,10). e("a",2,20). e("b",3,5). t(D,E,T,C) :- T = #sum{S,N ; D : e(D,N,S)}, C = #count{N ; E : e(E,N,S)}. '
     "t(A,B,C,D)?", "t", [("a", "a", 30, 2), ("a", "b", 30, 1), ("b", "a", 5, 2), ("b", "b", 5, 1)]),
    # A predicate of no arguments is a bag: one row per derivation, each joined in a later body.
    ("e(1). e(2). e(3). q :- e(X). q?", "q", [()] * 3),
    ("e(1). e(2). e(3). q :- e(X). r(X) :- e(X), q. r(X)?", "r", [(1,)] * 3 + [(2,)] * 3 + [(3,)] * 3),
    ("e(1). e(2). e(3). q :- e(_). r(X) :- e(X), q. r(X)?", "r", [(1,), (2,), (3,)]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("program,predicate,expected", CASES)
def test_rule_gives_the_right_rows(program, predicate, expected, threads):
    db = zelkordb.db({"-t": threads})
    db.run(program)
    assert stored_rows(db, predicate) == expected


@pytest.mark.parametrize("threads", THREADS)
def test_aggregate_through_recursion_is_refused_and_changes_nothing(threads):
    db = zelkordb.db({"-t": threads})
    db.run("d(1,1). d(X,Y)?")
    with pytest.raises(RuntimeError, match="Unstratified predicates currently not supported :\\("):
        db.run("e(1,2). e(2,3). d(Y,M) :- e(X,Y), M = #min{V : d(X,V)}. d(X,D)?")
    assert db.get_table("d").tuples() == [(1, 1)]


# Rows compared by repr, so that 1 and 1.0 differ: an equality with a float compares by value and leaves the
# integer column integer; a float copied into an integer column widens it (types are fixed before a rule runs,
# so even when the rule derives nothing).
TYPED_CASES = [
    ("e1(1,5,5). e3(5.0,1). p0(V1,V4,V3) :- e3(V2,V1), e1(V1,V3,V4), V2 == V3. p0(A,B,C)?", "p0", [(1, 5, 5)]),
    ("e1(1,5,5). e3(5.0,1). p0(V1,V4,V3) :- e1(V1,V3,V4), e3(V2,V1), V2 == V3. p0(A,B,C)?", "p0", [(1, 5, 5)]),
    ("e1(1,5,5). e3(5.0,1). p0(V1,V4,V3) :- e3(V2,V1), V2 == V3, e1(V1,V3,V4). p0(A,B,C)?", "p0", [(1, 5, 5)]),
    ("a(1.0). a(2.5). b(1). b(2). p(X) :- a(X), b(Y), X == Y. p(X)?", "p", [(1,)]),
    ("a(1.0). a(2.5). b(1). b(2). p(Y) :- a(X), b(Y), X == Y. p(X)?", "p", [(1,)]),
    ("a(1.0,1). a(2.5,2). p(X) :- a(X,X). p(X)?", "p", [(1,)]),
    ("p0(100000,1,2.0). p0(V5,V1,V4) :- V3 = V5, V4 = V3+(V1-(-1)), p0(V1,V1,V3). p0(A,B,C)?", "p0",
     [(100000.0, 1, 2.0)]),
    ("p0(1,1,2.0). p0(V5,V1,V4) :- V3 = V5, V4 = V3+(V1-(-1)), p0(V1,V1,V3). p0(A,B,C)?", "p0",
     [(1.0, 1, 2.0), (2.0, 1, 4.0)]),
    ("e(1). f(2.5). p(Z) :- e(X), f(Y), Z = Y. p(Z)?", "p", [(2.5,)]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("program,predicate,expected", TYPED_CASES)
def test_equality_with_a_float_keeps_integer_columns(program, predicate, expected, threads):
    db = zelkordb.db({"-t": threads})
    db.run(program)
    assert repr(sorted(db.get_table(predicate).tuples())) == repr(expected)
