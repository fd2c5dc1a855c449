"""A recursion makes its heads sets for its own request, a head of no columns as a head of columns: its stored rows
are the set's first rows, each once, whether the recursion fires or cannot (its other atom is empty), and whatever
reads the head afterwards in the request. Every stored predicate's rows, with their counts, after every request."""
import collections

import pytest

import zelkordb

THREADS = ["1", "4", "8"]

START = "f0. e(1). e(2). h. f0? e(X)? h?"
AFTER_START = {"f0/0": [()], "e/1": [(1,), (2,)], "h/0": [()]}
# A later request that reads f0 again, first beside another atom: the row is still there.
LATER = ("t(X) :- f0, e(X). t(X)?", {"t/1": [(1,), (2,)]})


def after_start(**more):
    state = dict(AFTER_START)
    state.update(more)
    return state


# (label, requests with every stored predicate's rows after each; "q" and "q0" are never stated).
CANNOT_FIRE = [
    ("alone", ["f0 :- f0, q."], {}),
    ("the empty atom first", ["f0 :- q, f0."], {}),
    ("read by a later rule", ["f0 :- f0, q. s(0) :- f0. s(X)?"], {"s/1": [(0,)]}),
    ("read first beside another atom", ["f0 :- f0, q. s(X) :- f0, e(X). s(X)?"], {"s/1": [(1,), (2,)]}),
    ("read second beside another atom", ["f0 :- f0, q. s(X) :- e(X), f0. s(X)?"], {"s/1": [(1,), (2,)]}),
    ("negated", ["f0 :- f0, q. s(X) :- e(X), not f0. s(X)?"], {"s/1": []}),
    ("in an aggregate's body", ["f0 :- f0, q. s(N) :- N = #count{X : f0, e(X)}. s(N)?"], {"s/1": [(2,)]}),
    ("second in a recursive rule", ["f0 :- f0, q. s(X) :- e(X). s(X) :- s(X), f0. s(X)?"], {"s/1": [(1,), (2,)]}),
    ("a second 0-ary recursion reads it", ["f0 :- f0, q. h :- h, f0."], {}),
    ("a 0-ary recursion reads it alone", ["h :- h, f0. s(0) :- h. s(X)?"], {"s/1": [(0,)]}),
    ("a 1-ary head beside it", ["f0 :- f0, q. e(X) :- e(X), f0. s(X) :- e(X), f0. s(X)?"],
     {"s/1": [(1,), (2,)]}),
]


def state(db):
    """Every stored predicate: its rows with their counts."""
    return {"%s/%d" % key: collections.Counter(db.get_table(*key).tuples()) for key in db.get_output_predicates()}


def expected(rows, distinct):
    return {key: collections.Counter(set(r) if distinct else r) for key, r in rows.items()}


def run_all(flags, steps):
    db = zelkordb.db(flags)
    for number, (request, want) in enumerate(steps, 1):
        db.run(request)
        assert state(db) == expected(want, "-d" in flags), "after request %d: %s" % (number, request)


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("label, requests, rows", CANNOT_FIRE, ids=[case[0] for case in CANNOT_FIRE])
def test_a_0_ary_head_keeps_its_row_through_a_recursion_that_cannot_fire(label, requests, rows, threads, distinct):
    flags = {"-t": threads, "-d": ""} if distinct else {"-t": threads}
    steps = [(START, AFTER_START)]
    for request in requests:
        steps.append((request, after_start(**rows)))
    later_request, later_rows = LATER
    steps.append((later_request, dict(after_start(**rows), **later_rows)))
    run_all(flags, steps)


# Repeated facts of a recursion's head: afterwards the head holds the set's rows, each once, and is a bag again.
REPEATS = [
    ("0-ary, the head first", [("f0. f0. f0?", {"f0/0": [(), ()]}), ("f0 :- f0, q0.", {"f0/0": [()]})]),
    ("0-ary, the empty atom first", [("f0. f0. f0?", {"f0/0": [(), ()]}), ("f0 :- q0, f0.", {"f0/0": [()]})]),
    ("0-ary, two rules", [("f0. f0. f0?", {"f0/0": [(), ()]}), ("f0 :- f0, q0. f0 :- r0, f0.", {"f0/0": [()]})]),
    ("0-ary, facts in the request", [("f0 :- f0, q0. f0. f0. f0?", {"f0/0": [()]})]),
    ("0-ary, a bag again later", [("f0. f0. f0?", {"f0/0": [(), ()]}), ("f0 :- f0, q0.", {"f0/0": [()]}),
                                  ("f0.", {"f0/0": [(), ()]})]),
    ("0-ary, read after the set", [("f0. f0. e(1). f0? e(X)?", {"f0/0": [(), ()], "e/1": [(1,)]}),
                                   ("f0 :- f0, q0. s(X) :- e(X), f0. s(X)?",
                                    {"f0/0": [()], "e/1": [(1,)], "s/1": [(1,)]})]),
    ("0-ary, a recursion that fires", [("f0. f0. e(1). f0? e(X)?", {"f0/0": [(), ()], "e/1": [(1,)]}),
                                       ("f0 :- e(X). f0 :- f0, e(2).", {"f0/0": [()], "e/1": [(1,)]})]),
    ("1-ary", [("b(1). b(1). b(X)?", {"b/1": [(1,), (1,)]}), ("b(X) :- b(X), q0.", {"b/1": [(1,)]})]),
    ("2-ary", [("c(1,2). c(1,2). c(X,Y)?", {"c/2": [(1, 2), (1, 2)]}),
               ("c(X,Y) :- q0, c(X,Y).", {"c/2": [(1, 2)]})]),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("label, steps", REPEATS, ids=[case[0] for case in REPEATS])
def test_a_recursion_over_repeated_facts_leaves_each_row_once(label, steps, threads, distinct):
    run_all({"-t": threads, "-d": ""} if distinct else {"-t": threads}, steps)
