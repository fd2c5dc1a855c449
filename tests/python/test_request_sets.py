"""A recursion makes its heads sets for its own request only: later requests keep bag rules and bag facts, as on
a db that never had the recursion. Every fact reaches a set's table, also one that tops up a partly filled chunk.
A failed request leaves every stored predicate as it was, bag or set."""
import random

import pytest

import zelkordb

THREADS = ["1", "8"]
DISTINCT = [False, True]

CLOSURE = "p(Y) :- p(X), e(X,Y)."


def make_db(threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    return zelkordb.db(flags)


def rows(db, predicate):
    listed = {name for name, _ in db.get_output_predicates()}
    return sorted(db.get_table(predicate).tuples()) if predicate in listed else []


def expected_rows(bag, distinct):
    """Under "-d" every predicate is a set: the bag's rows, each once."""
    return sorted(set(bag)) if distinct else sorted(bag)


def closure(start, edges):
    """The set of values reachable from `start` over `edges`, the start included."""
    reached = set(start)
    frontier = list(reached)
    while frontier:
        x = frontier.pop()
        for a, b in edges:
            if a == x and b not in reached:
                reached.add(b)
                frontier.append(b)
    return reached


# Requests in order, and the rows of p after each (as bags; under "-d" their sets).
SEQUENCES = [
    ("bag facts after a recursion", [
        ("p(1). p(1). p(X)?", [1, 1]),
        (f"e(1,2). {CLOSURE} p(X)?", [1, 2]),
        ("p(7). p(7). p(X)?", [1, 2, 7, 7]),
    ]),
    ("bag rule after a recursion", [
        ("p(1). p(1). p(X)?", [1, 1]),
        (f"e(1,2). {CLOSURE} p(X)?", [1, 2]),
        ("r(1). r(1). p(X) :- r(X). p(X)?", [1, 1, 1, 2]),
    ]),
    ("a second recursion is a set again", [
        ("p(1). p(1). p(X)?", [1, 1]),
        (f"e(1,2). {CLOSURE} p(X)?", [1, 2]),
        ("p(3). p(3). p(X)?", [1, 2, 3, 3]),
        (f"e(3,4). {CLOSURE} p(X)?", [1, 2, 3, 4]),
        ("p(4). p(X)?", [1, 2, 3, 4, 4]),
    ]),
    # The request's own facts are facts of the set.
    ("facts of the recursive request", [
        (f"p(5). p(5). e(5,6). {CLOSURE} p(X)?", [5, 6]),
        ("p(5). p(X)?", [5, 5, 6]),
    ]),
    # Reading the recursion's head in a later stratum of the same request still reads the set.
    ("a later stratum of the recursive request", [
        ("p(1). p(1). p(X)?", [1, 1]),
        (f"e(1,2). {CLOSURE} q(X) :- p(X). q(X)?", [1, 2]),
        ("q(X) :- p(X). p(X)?", [1, 2]),
    ]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", DISTINCT)
@pytest.mark.parametrize("label,requests", SEQUENCES, ids=[label for label, _ in SEQUENCES])
def test_a_recursion_makes_a_set_for_its_request_only(label, requests, threads, distinct):
    db = make_db(threads, distinct)
    for request, bag in requests:
        db.run(request)
        assert rows(db, "p") == [(v,) for v in expected_rows(bag, distinct)], request


def test_the_head_of_an_earlier_recursion_is_a_bag_for_a_later_stratum_too():
    db = make_db("1", False)
    db.run("p(1). p(1). p(X)?")
    db.run(f"e(1,2). {CLOSURE} p(X)?")
    # q copies p in the same request as new bag facts of p: both are bags there.
    db.run("p(2). q(X) :- p(X). q(X)?")
    assert rows(db, "q") == [(1,), (2,), (2,)]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", DISTINCT)
@pytest.mark.parametrize("seed", range(12))
def test_random_sequences_of_bag_and_recursive_requests(seed, threads, distinct):
    rng = random.Random(seed)
    db = make_db(threads, distinct)
    p, e, r = [], [], []
    for _ in range(6):
        kind = rng.choice(["facts", "copy", "recursion"])
        values = [rng.randrange(6) for _ in range(rng.randrange(1, 4))]
        if kind == "facts":
            db.run(" ".join(f"p({v})." for v in values) + " p(X)?")
            p += values
        elif kind == "copy":
            db.run(" ".join(f"r({v})." for v in values) + " p(X) :- r(X). p(X)? r(X)?")
            r += values
            p += r
        else:
            edges = [(v, rng.randrange(6)) for v in values]
            db.run(" ".join(f"e({a},{b})." for a, b in edges) + f" {CLOSURE} p(X)? e(X,Y)?")
            e += edges
            p = sorted(closure(p, e))
        assert rows(db, "p") == [(v,) for v in expected_rows(p, distinct)], (seed, kind)


# (first request, second request, rows of p after both): the second request's facts reach the stored rows'
# partly filled last chunk.
TOP_UPS = [
    ("p(1).", "p(5..7).", [1, 5, 6, 7]),
    ("p(1..3).", "p(4..2000).", list(range(1, 2001))),
    ("p(1).", "p(2). p(3..1500).", list(range(1, 1501))),
    ("p(1..1024).", "p(2000..2002).", list(range(1, 1025)) + [2000, 2001, 2002]),
    ("p(1). p(2).", "p(1..5).", [1, 1, 2, 2, 3, 4, 5]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", DISTINCT)
@pytest.mark.parametrize("first,second,bag", TOP_UPS)
def test_every_fact_reaches_the_stored_rows(first, second, bag, threads, distinct):
    db = make_db(threads, distinct)
    db.run(first + " p(X)?")
    db.run(second + " p(X)?")
    want = [(v,) for v in expected_rows(bag, distinct)]
    assert rows(db, "p") == want
    # Rules read what the table holds.
    db.run("g(X) :- p(X). g(X)?")
    assert rows(db, "g") == want


# Requests that fail after p became a recursive head; p stored as [1, 1, 2] (a bag) before.
FAILING = [
    'e(1,2). s("a"). p(X) :- p(Y), e(Y,X), s(Z), Y = Z. p(X)?',
    # An exit rule has stored rows into the set before the recursion fails.
    'q(5). q(5). p(X) :- q(X). e(1,2). s("a"). p(X) :- p(Y), e(Y,X), s(Z), Y = Z. p(X)?',
    # A second recursion in a later stratum fails after the first has finished.
    'e(2,3). p(Y) :- p(X), e(X,Y). s("a"). t(X) :- p(X). t(X) :- t(Y), e(Y,X), s(Z), Y = Z. t(X)?',
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", DISTINCT)
@pytest.mark.parametrize("failing", FAILING)
def test_a_failed_request_leaves_the_stored_rows_and_their_semantics(failing, threads, distinct):
    db = make_db(threads, distinct)
    db.run("p(1). p(1). p(2). p(X)?")
    before = [(v,) for v in expected_rows([1, 1, 2], distinct)]
    with pytest.raises(RuntimeError):
        db.run(failing)
    assert rows(db, "p") == before
    db.run("g(X) :- p(X). g(X)?")
    assert rows(db, "g") == before
    assert rows(db, "p") == before
    # Still a bag (a set under "-d") for facts, and a set again for a recursion.
    db.run("p(2). p(X)?")
    assert rows(db, "p") == [(v,) for v in expected_rows([1, 1, 2, 2], distinct)]
    db.run(f"e(2,9). {CLOSURE} p(X)?")
    assert rows(db, "p") == [(1,), (2,), (9,)]


@pytest.mark.parametrize("threads", THREADS)
def test_strings_of_a_set_stay_with_the_bag_it_becomes(threads):
    long = "a text too long to be stored inline, number %d"
    db = make_db(threads, False)
    db.run(f'w("{long % 0}"). w("{long % 0}"). w(X)?')
    edges = " ".join(f'n("{long % i}", "{long % (i + 1)}").' for i in range(3000))
    db.run(f"{edges} w(Y) :- w(X), n(X,Y). w(X)?")
    db.run(f'w("{long % 0}"). w(X)? g(X) :- w(X). g(X)?')
    want = sorted([(long % i,) for i in range(3001)] + [(long % 0,)])
    assert rows(db, "w") == want
    assert rows(db, "g") == want
