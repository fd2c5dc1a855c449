"""Sequences of requests over stored predicates that the answers of earlier requests must not leak into: a ground
atom over a stored or recursive predicate answered before its rows changed (new rows, wider types, rows from a
rule), and a failed request that widened a recursive head before failing, which leaves every stored predicate
with its old values and types, and later requests as on a db that never ran it."""
import pytest

import zelkordb

THREADS = ["1", "8"]
DISTINCT = [False, True]

GATED = "e(1,2). e(2,3). p(Y) :- p(X), e(X,Y), z({c}). p(X)? e(X,Y)? z(X)?"
SELF_GATED = "e(1,2). p(Y) :- p(X), e(X,Y), p(3). p(X)? e(X,Y)?"
START = "z(1). p(1). z(X)? p(X)?"

# (label, requests in order, the set of p's values after the last); a request may fail.
GROUND_ATOMS = [
    ("the atom's row comes later", [START, GATED.format(c=5), "z(5). z(X)?", GATED.format(c=5)], {1, 2, 3}),
    ("a wider type but no equal row", [START, GATED.format(c=5), "z(5.5). z(X)?", GATED.format(c=5)], {1}),
    ("a wider type and the row", [START, GATED.format(c=5), "z(4.5). z(5). z(X)?", GATED.format(c=5)], {1, 2, 3}),
    ("a failed request adds nothing", [START, GATED.format(c=5), 'z(5). z("a"). z(X)?', GATED.format(c=5)], {1}),
    ("range facts past a chunk", [START, GATED.format(c=5), "z(2..1030). z(X)?", GATED.format(c=5)], {1, 2, 3}),
    ("rows from a rule", [START, GATED.format(c=5), "y(5). z(X) :- y(X). z(X)?", GATED.format(c=5)], {1, 2, 3}),
    ("another constant first", [START, GATED.format(c=1), "z(5). z(X)?", GATED.format(c=5)], {1, 2, 3}),
    ("the recursive head's own row later", ["p(1). p(X)?", SELF_GATED, "p(3). p(X)?", SELF_GATED], {1, 2, 3}),
    ("the head's own row as a double", ["p(1). p(X)?", SELF_GATED, "p(3.0). p(X)?", SELF_GATED], {1, 2, 3}),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", DISTINCT)
@pytest.mark.parametrize("label,requests,want", GROUND_ATOMS, ids=[case[0] for case in GROUND_ATOMS])
def test_a_ground_atom_sees_the_rows_of_its_own_request(label, requests, want, threads, distinct):
    db = zelkordb.db({"-t": threads, "-d": ""} if distinct else {"-t": threads})
    for request in requests:
        try:
            db.run(request)
        except RuntimeError:
            assert '"a"' in request, request
    assert {v for (v,) in db.get_table("p").tuples()} == want


def typed(db, predicate):
    listed = {name for name, _ in db.get_output_predicates()}
    if predicate not in listed:
        return []
    return sorted(tuple((type(v).__name__, v) for v in row) for row in db.get_table(predicate).tuples())


STORED = [
    "p(1). p(1). p(2). e(0,1). q(0). p(X)? e(X,Y)? q(X)?",
    "p(1). p(1). p(2). e(0,1). q(0). p(Y) :- p(X), e(X,Y). p(X)? e(X,Y)? q(X)?",
    "p(1). p(1). p(2). e(0,1). q(0). p(X)? e(X,Y)? q(X)? p(3.5). p(X)?",
]

# Each widens a recursive head (or the edges it reads) and then fails.
WIDEN_THEN_FAIL = [
    'e(2,3.5). p(Y) :- p(X), e(X,Y). q(X) :- p(X). q("zz"). q(X)?',
    'p(2.5). p(Y) :- p(X), e(X,Y). e(1,2). s("a"). p(X) :- p(Y), e(Y,X), s(Z), Y = Z. p(X)?',
    'p(1..3000). p(7.5). p(Y) :- p(X), e(X,Y). e(1,2). t(X) :- p(X). t("x"). t(X)?',
    'e(1,2.5). p(Y) :- p(X), e(X,Y). p(X)? q(Y) :- q(X), e(X,Y). q(1). q("s"). q(X)?',
]

LATER = "g(X) :- p(X). g(X)? e(5,6). p(Y) :- p(X), e(X,Y). p(X)? e(X,Y)?"


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", DISTINCT)
@pytest.mark.parametrize("stored", STORED)
@pytest.mark.parametrize("failing", WIDEN_THEN_FAIL)
def test_a_request_that_widens_a_recursion_and_fails_leaves_no_trace(stored, failing, threads, distinct):
    flags = {"-t": threads, "-d": ""} if distinct else {"-t": threads}
    db = zelkordb.db(flags)
    db.run(stored)
    before = {p: typed(db, p) for p in "peqt"}
    with pytest.raises(RuntimeError):
        db.run(failing)
    assert {p: typed(db, p) for p in "peqt"} == before
    db.run(LATER)
    fresh = zelkordb.db(flags)
    fresh.run(stored)
    fresh.run(LATER)
    assert {p: typed(db, p) for p in "pge"} == {p: typed(fresh, p) for p in "pge"}
