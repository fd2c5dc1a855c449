"""A positive atom that matches nothing empties its rule before any join, whatever else the rule holds."""

import pytest
import zelkordb

from conftest import stored_rows

# The atoms before the one that matches nothing would multiply to 40^4 or 81^7 rows if they were joined first.
BAG = "e(1..40). p(2) :- e(X). e0(2,5). "
KEYED = 'e(1..40). r(1,"b") :- e(X). '
FUZZED = " ".join(['p0(1,"a").'] * 81) + " "

SHAPES = [
    ("aggregate", BAG + "q(A,B,M) :- p(A), p(B), p(C), p(D), p(1), M = #max{V : e0(2,V)}. q(A,B,M)?", "q", []),
    ("plain", BAG + "q(A,B) :- p(A), p(B), p(C), p(D), p(1). q(A,B)?", "q", []),
    ("limit", BAG + "#limit 3\nq(A,B) :- p(A), p(B), p(C), p(D), p(1). q(A,B)?", "q", []),
    ("external", BAG + 's("x"). q(A,B) :- p(A), p(B), p(C), s(N), &like("x";;N), p(1). q(A,B)?', "q", []),
    (
        "empty relation",
        BAG + "q(A,B,M) :- p(A), p(B), p(C), p(D), none(A), M = #max{V : e0(2,V)}. q(A,B,M)?",
        "q",
        [],
    ),
    ("heavy keys", KEYED + 'q(A) :- r(A,K), r(B,K), r(C,K), r(D,K), r(-2,"d"). q(A)?', "q", []),
    ("heavy keys, one column off", KEYED + 'q(A) :- r(A,K), r(B,K), r(C,K), r(D,K), r(1,"d"). q(A)?', "q", []),
    (
        "fuzzed",
        FUZZED + 'p1(V5,V4,V7) :- p0(V1,V2), p0(V8,V2), p0(V5,V2), V7 < V2, p0(V3,V2), p0(-2,"d"), p0(V6,V7), '
        "p0(V1,V4). p1(A,B,C)?",
        "p1",
        [],
    ),
    # c(5) is derived in the fifth pass: only from then on does the third rule hold, for the c(X) of every pass.
    (
        "recursion",
        "c(1). c(Y) :- c(X), X < 6, Y = X + 1. c(Y) :- c(X), X < 3, c(5), Y = X + 100. c(X)?",
        "c",
        [(1,), (2,), (3,), (4,), (5,), (6,), (101,), (102,)],
    ),
    ("matched", BAG + "q(A) :- p(A), p(2), p(B). q(A)?", "q", [(2,)]),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name,program,predicate,expected", SHAPES, ids=[s[0] for s in SHAPES])
def test_an_unmatched_positive_atom_empties_its_rule(name, program, predicate, expected, threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    db.run(program)
    assert sorted(set(stored_rows(db, predicate))) == expected
