"""What a recursion keeps from pass to pass (its plans, its join tables) never changes its answer: a rule that
cannot fire, an atom of constants that matches nothing yet, or a table filled in an earlier request leaves every
other rule's answer as a naive fixpoint computed here gives it."""

import random

import pytest
import zelkordb

from conftest import transitive_closure

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1-d", "t8-d"]


def rows(db, predicate):
    return sorted(db.get_table(predicate).tuples())


# ---- a small naive evaluator: positive rules over facts, negation of complete predicates only ----------------


def is_var(term):
    return isinstance(term, str)


def match(atom_terms, row, binding):
    binding = dict(binding)
    for term, value in zip(atom_terms, row):
        if is_var(term):
            if term == "_":
                continue
            if binding.setdefault(term, value) != value:
                return None
        elif term != value:
            return None
    return binding


def naive_fixpoint(facts, rules):
    """facts: {predicate: set of tuples}; rules: (head, body), an atom being (predicate, terms, negated)."""
    db = {p: set(r) for p, r in facts.items()}
    while True:
        added = False
        for (head, head_terms), body in rules:
            bindings = [{}]
            for predicate, terms, negated in body:
                stored = db.get(predicate, set())
                if negated:
                    bindings = [b for b in bindings if not any(match(terms, r, b) is not None for r in stored)]
                    continue
                bindings = [m for b in bindings for r in stored if (m := match(terms, r, b)) is not None]
            for b in bindings:
                row = tuple(b[t] if is_var(t) else t for t in head_terms)
                if row not in db.setdefault(head, set()):
                    db[head].add(row)
                    added = True
        if not added:
            return db


def atom_text(predicate, terms, negated=False):
    arguments = f"({','.join(str(t) for t in terms)})" if terms else ""
    return ("not " if negated else "") + predicate + arguments


def program_text(facts, rules):
    text = [atom_text(p, r) + "." for p, rs in facts.items() for r in sorted(rs)]
    for (head, head_terms), body in rules:
        text.append(atom_text(head, head_terms) + " :- " + ", ".join(atom_text(*a) for a in body) + ".")
    return " ".join(text)


# ---- the plan a recursion keeps is its own rules' plan -------------------------------------------------------

CHAIN = [(1, 2), (2, 3), (3, 4), (4, 5)]
CLOSURE = "f(1,2). f(2,3). f(3,4). f(4,5). tc(X,Y) :- f(X,Y). tc(X,Y) :- tc(X,Z), f(Z,Y). "

# A rule beside the closure, in its layer, that cannot fire or fires late, while another rule builds a join table.
PLANS = [
    (
        "atom of constants that holds from a later pass on",
        "edge(1,2). edge(2,3). edge(3,4). edge(10,11). reach(1). reach(Y) :- reach(X), edge(X,Y). "
        "reach(10) :- reach(3). reach(X)?",
        "reach",
        [(1,), (2,), (3,), (4,), (10,), (11,)],
    ),
    (
        "rule over an empty complete part",
        CLOSURE + "e(7,8). p(X,Y) :- e(X,Y). p(X,Y) :- p(X,_), f(Y,Y), f(_,Y). tc(X,Y)?",
        "tc",
        sorted(transitive_closure(CHAIN)),
    ),
    (
        "rule negating a fact that holds",
        CLOSURE + "n. e(7,8). p(X,Y) :- e(X,Y). p(X,Y) :- p(X,Z), f(Z,Y), not n. tc(X,Y)?",
        "tc",
        sorted(transitive_closure(CHAIN)),
    ),
    (
        "rule over an undefined predicate",
        CLOSURE + "e(7,8). p(X,Y) :- e(X,Y). p(X,Y) :- p(X,Z), f(Z,Y), nowhere(Y). tc(X,Y)?",
        "tc",
        sorted(transitive_closure(CHAIN)),
    ),
    (
        "rule over an empty complete predicate",
        "e(0,1). e(1,2). e(2,3). e(3,4). p(0). zd(X) :- e(X,Y), Y > 50. p(Y) :- p(X), e(X,Y). "
        "p(X) :- p(X), zd(X). p(X)?",
        "p",
        [(0,), (1,), (2,), (3,), (4,)],
    ),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("name,program,predicate,expected", PLANS, ids=[c[0] for c in PLANS])
def test_a_kept_plan_is_the_plan_of_its_own_rules(name, program, predicate, expected, flags):
    db = zelkordb.db(flags)
    db.run(program)
    assert sorted(set(rows(db, predicate))) == expected


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_join_table_built_during_a_recursion_holds_each_row_once_in_later_requests(flags):
    edges = [(i, i + 1) for i in range(10)]
    db = zelkordb.db(flags)
    db.run(" ".join(f"e({a},{b})." for a, b in edges) + " p(0). zd(X) :- e(X,Y), Y > 50. "
           "p(Y) :- p(X), e(X,Y). p(X) :- p(X), zd(X). p(X)? e(X,Y)?")
    assert rows(db, "p") == [(i,) for i in range(11)]
    db.run("g(1). g(3). s(X,Y) :- g(X), e(X,Y). s(X,Y)?")
    assert rows(db, "s") == [(1, 2), (3, 4)]
    db.run("k(1). k(3). h(X,Y) :- e(X,Y), k(Y). h(X,Y)?")
    assert rows(db, "h") == [(0, 1), (2, 3)]


# ---- a join table of a recursive head is extended only by what it lacks --------------------------------------


def path_with_two_counts():
    """r(6,0,0) and its steps: forward over e with two counts of x around X, backward over e with a count of 0."""
    x, e = {2}, {(6, 0), (2, 0), (0, 5), (2, 4)}
    r = {(6, 0, 0)}
    while True:
        new = set(r)
        for (X, _, L0) in r:
            if L0 < 4:
                c = sum(1 for m in x if m <= X + 2) + sum(1 for m in x if m < X + 3)
                new |= {(Y, c, L0 + 1) for (a, Y) in e if a == X}
            if L0 < 3:
                new |= {(Y, 0, L0 + 2) for (Y, b) in e if b == X}
        if new == r:
            return sorted(r)
        r = new


@pytest.mark.parametrize("flags", FLAGS + [{"-t": "4", "-d": ""}], ids=FLAG_IDS + ["t4-d"])
def test_values_of_a_pass_aggregate_join_the_pass_that_computed_them(flags):
    db = zelkordb.db(flags)
    db.run("x(2). e(6,0). e(2,0). e(0,5). e(2,4). r(6,0,0). "
           "r(Y,CC,L) :- r(X,_,L0), L0 < 4, e(X,Y), C0 = #count{M0 : x(M0), M0 <= X + 2}, "
           "C1 = #count{M1 : x(M1), M1 < X + 3}, L = L0 + 1, CC = C0 + C1. "
           "r(Y,0,L) :- r(X,_,L0), L0 < 3, e(Y,X), L = L0 + 2. r(A,B,C)?")
    expected = path_with_two_counts()
    assert (4, 2, 4) in expected
    assert sorted(set(rows(db, "r"))) == expected


# ---- random recursions of two predicates in one layer --------------------------------------------------------


def random_layer(rng):
    """Two recursions sharing a layer: p a closure-like recursion over e, q one over f that a rule of atoms of
    constants, of an empty or undefined predicate, or of a negated fact that holds may feed or block."""
    nodes = range(6)
    facts = {
        "e": {(rng.choice(nodes), rng.choice(nodes)) for _ in range(rng.randint(3, 8))},
        "f": {(rng.choice(nodes), rng.choice(nodes)) for _ in range(rng.randint(2, 6))},
        "n": {()},
        "s": {(rng.choice(nodes),)},
    }
    c = lambda: rng.choice(nodes)  # noqa: E731
    rules = [
        (("p", ("X", "Y")), [("e", ("X", "Y"), False)]),
        (("p", ("X", "Y")), [("p", ("X", "Z"), False), ("e", ("Z", "Y"), False)]),
        (("q", ("X",)), [("s", ("X",), False)]),
        (("q", ("Y",)), [("q", ("X",), False), ("f", ("X", "Y"), False)]),
    ]
    extras = [
        (("q", (c(),)), [("p", (c(), c()), False)]),
        (("p", (c(), c())), [("q", (c(),), False)]),
        (("q", ("X",)), [("q", ("X",), False), ("p", (c(), c()), False), ("f", ("X", "_"), False)]),
        (("p", ("X", "Y")), [("p", ("X", "Y"), False), ("f", ("Y", "Y"), False), ("f", ("_", "Y"), False)]),
        (("q", ("X",)), [("q", ("Y",), False), ("e", ("Y", "X"), False), ("n", (), True)]),
        (("p", ("X", "Y")), [("p", ("X", "Z"), False), ("f", ("Z", "Y"), False), ("nowhere", ("Y",), False)]),
        (("q", ("X",)), [("q", ("X",), False), ("p", ("X", c()), False)]),
    ]
    rules += rng.sample(extras, rng.randint(1, 4))
    rng.shuffle(rules)
    return facts, rules


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_random_layers_of_two_recursions_match_a_naive_fixpoint(flags):
    rng = random.Random(4711)
    for _ in range(350):
        facts, rules = random_layer(rng)
        text = program_text(facts, rules)
        expected = naive_fixpoint(facts, rules)
        db = zelkordb.db(flags)
        db.run(text + " p(X,Y)? q(X)?")
        listed = {name for name, _ in db.get_output_predicates()}
        for predicate in ("p", "q"):
            got = set(db.get_table(predicate).tuples()) if predicate in listed else set()
            assert got == expected.get(predicate, set()), text


# ---- the answer kept for an atom of constants follows the rows it was found in -------------------------------

# Requests over stored a and b; each request's expected rows of its query, from the rows stored so far (None:
# not checked; "fails": the request raises).
ATOM_SEQUENCES = [
    (
        "a row stored by a later request",
        [("q(X) :- a(X), b(2). q(X)?", []), ("b(2). b(X)?", None), ("q(X) :- a(X), b(2). q(X)?", [(5,), (6,)])],
    ),
    (
        "a failed request takes its row back",
        [
            ("q(X) :- a(X), b(2). q(X)?", []),
            ("b(2). w(X) :- a(X), s(Y), X < Y. w(X)? b(X)?", "fails"),
            ("q(X) :- a(X), b(2). q(X)?", []),
        ],
    ),
    (
        "a recursion over the stored rows",
        [
            ("r(5). r(Y) :- r(X), X < 9, Y = X + 1, b(2). r(X)?", [(5,)]),
            ("b(2). b(X)?", None),
            ("r(5). r(Y) :- r(X), X < 9, Y = X + 1, b(2). r(X)?", [(5,), (6,), (7,), (8,), (9,)]),
        ],
    ),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("name,steps", ATOM_SEQUENCES, ids=[c[0] for c in ATOM_SEQUENCES])
def test_an_atom_of_constants_is_tested_against_the_rows_stored_now(name, steps, flags):
    db = zelkordb.db(flags)
    db.run('a(5). a(6). b(1). s("x"). a(X)? b(X)? s(X)?')
    for program, expected in steps:
        if expected == "fails":
            with pytest.raises(RuntimeError):
                db.run(program)
            continue
        db.run(program)
        if expected is not None:
            predicate = program.rsplit(" ", 1)[-1].split("(")[0]  # the request's last query
            listed = {n for n, _ in db.get_output_predicates()}
            got = sorted(set(db.get_table(predicate).tuples())) if predicate in listed else []
            assert got == expected, program


# Atoms of constants over the recursion's own heads, found in a late pass or never, read in full or as a delta.
RECURSIVE_ATOMS = [
    ("found in the sixth pass", "c(1). c(Y) :- c(X), X < 9, Y = X + 1. c(Y) :- c(X), X < 4, c(6), Y = X + 100.",
     list(range(1, 10)) + [101, 102, 103]),
    ("never found", "c(1). c(Y) :- c(X), X < 9, Y = X + 1. c(Y) :- c(X), c(60), Y = X + 100.", list(range(1, 10))),
    ("of another head", "c(1). c(Y) :- c(X), X < 9, Y = X + 1. d(7) :- c(7). d(Y) :- d(X), X < 9, c(8), Y = X + 1.",
     list(range(1, 10))),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("name,program,expected", RECURSIVE_ATOMS, ids=[c[0] for c in RECURSIVE_ATOMS])
def test_an_atom_of_constants_over_a_head_follows_its_passes(name, program, expected, flags):
    db = zelkordb.db(flags)
    db.run(program + " c(X)? d(X)?")
    assert sorted({x for (x,) in db.get_table("c").tuples()}) == expected
    if "d(" in program:
        assert sorted({x for (x,) in db.get_table("d").tuples()}) == [7, 8, 9]
