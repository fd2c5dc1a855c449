"""The body order the planner chooses never shows in the results: bodies written with a cross product give the
rows (and, without "-d", the multiplicities) of the same body written connected, recursive analyses give what an
independent solver gives, and the parts of a recursive rule that read only earlier strata, computed once before
the recursion, give what joining them every pass gives."""
import random
from collections import Counter

import pytest

import zelkordb

ANDERSEN_RULES = {
    "written": ("points_to(Y,W) :- load(Y,X), points_to(X,Z), points_to(Z,W).",
                "points_to(Z,W) :- store(Y,X), points_to(Y,Z), points_to(X,W)."),
    "reordered": ("points_to(Y,W) :- points_to(X,Z), load(Y,X), points_to(Z,W).",
                  "points_to(Z,W) :- points_to(Y,Z), store(Y,X), points_to(X,W)."),
}


def andersen_input(variables, statements, seed):
    rng = random.Random(seed)
    relations = {name: set() for name in ("address_of", "assign", "load", "store")}
    for _ in range(statements):
        name = rng.choice(list(relations))
        a = rng.randrange(variables)
        b = min(variables - 1, max(0, a + rng.randint(-6, 6))) if rng.random() < 0.9 else rng.randrange(variables)
        if name == "address_of":
            b -= b % 5
        if a != b:
            relations[name].add((a, b))
    return relations


def andersen_solver(relations):
    """A plain fixpoint over the four statement kinds, independent of any rule evaluation."""
    points = {(y, x) for y, x in relations["address_of"]}
    while True:
        by_var = {}
        for y, x in points:
            by_var.setdefault(y, set()).add(x)
        new = set(points)
        for y, z in relations["assign"]:
            new.update((y, x) for x in by_var.get(z, ()))
        for y, x in relations["load"]:
            for z in by_var.get(x, ()):
                new.update((y, w) for w in by_var.get(z, ()))
        for y, x in relations["store"]:
            for z in by_var.get(y, ()):
                new.update((z, w) for w in by_var.get(x, ()))
        if new == points:
            return points
        points = new


@pytest.mark.parametrize("threads", ["1", "8"])
def test_andersen_as_written_and_reordered_match_a_solver(threads):
    relations = andersen_input(400, 700, seed=11)
    expected = andersen_solver(relations)
    assert len(expected) > 1000
    facts = "".join(f"{name}({a},{b})." for name, rows in relations.items() for a, b in sorted(rows))
    for form, (load, store) in ANDERSEN_RULES.items():
        db = zelkordb.db({"-t": threads})
        db.run(facts + "points_to(Y,X) :- address_of(Y,X). points_to(Y,X) :- assign(Y,Z), points_to(Z,X). " +
               load + store + " points_to(A,B)?")
        assert set(db.get_table("points_to", 2).tuples()) == expected, form


# Facts with repeated rows, so that without "-d" a multiplicity that a plan got wrong shows.
BAG_FACTS = ("a(1). a(1). a(2). a(3). b(2). b(3). b(3). b(9). c(1,2). c(1,2). c(2,3). c(3,9). c(3,3). "
             "n(1,3). s(\"long string value x\",2).")
# Each pair: a body written with a cross product, and the same body written connected.
BODIES = [
    ("h(X,Z) :- a(X), b(Z), c(X,Z).", "h(X,Z) :- a(X), c(X,Z), b(Z)."),
    ("h(X,Z) :- a(X), b(Z), c(X,Z), Z > X.", "h(X,Z) :- a(X), c(X,Z), Z > X, b(Z)."),
    ("h(X,Z) :- a(X), b(Z), not n(X,Z), c(X,Z).", "h(X,Z) :- a(X), c(X,Z), not n(X,Z), b(Z)."),
    ("h(X,W) :- a(X), b(Z), c(W,Y), Y == X, W == Z.", "h(X,W) :- a(X), c(W,X), b(W)."),
    ("h(X,Z,T) :- a(X), b(Z), c(X,Z), T = X + Z.", "h(X,Z,T) :- a(X), c(X,Z), b(Z), T = X + Z."),
    ("h(S,Z) :- b(Z), a(X), s(S,X), c(X,Z).", "h(S,Z) :- b(Z), c(X,Z), a(X), s(S,X)."),
    ("h(X) :- a(X), b(Z), c(X,Y), n(X,Z).", "h(X) :- a(X), c(X,Y), n(X,Z), b(Z)."),
]


@pytest.mark.parametrize("written,connected", BODIES)
@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}])
def test_a_body_written_with_a_cross_product_gives_the_connected_bodys_rows(written, connected, flags):
    results = []
    for rule in (written, connected):
        db = zelkordb.db(flags)
        db.run(BAG_FACTS + rule + query_of(rule))
        results.append(Counter(db.get_table("h").tuples()))
    assert results[0] == results[1]
    assert results[0]


def query_of(rule):
    head = rule.split(":-")[0].strip()
    return f" {head}?"


def test_a_variable_keeps_the_column_type_of_its_written_binder():
    # Z is first bound by b's small integers; joining c first would make the head's column a BIGINT.
    db = zelkordb.db({"-t": "1"})
    db.run("a(1). b(2). c(1,2). c(1,5000000000). h(X,Z) :- a(X), b(Z), c(X,Z). h(X,Z)?")
    assert db.get_table("h").tuples() == [(1, 2)]
    assert str(db.get_table("h").to_df()["COL_1"].dtype) == "uint8"


# Recursive rules with a part that reads only earlier strata: (program, predicate, expected rows).
CHAIN = "b(0). b(Y) :- a(X), X < 5, Y = X + 1. "
INVARIANT_CASES = [
    # The part joins: every pass may go on.
    (CHAIN + "c(0). c(2). d(2). d(3). a(X) :- b(X), c(Y), d(Y).", "a", [(i,) for i in range(6)]),
    # The part is empty: nothing is derived past the facts.
    (CHAIN + "c(0). c(2). d(3). a(X) :- b(X), c(Y), d(Y).", "a", []),
    # The part itself recursive in an earlier stratum, as in the counter example.
    (CHAIN + "c(0). c(Y) :- c(X), X < 10, Y = X + 2. d(0). d(Y) :- d(X), X < 10, Y = X + 3. "
     "a(X) :- b(X), c(Y), d(Y), Y > 0.", "a", [(i,) for i in range(6)]),
    # Negation inside the part, empty and not.
    (CHAIN + "c(1). c(2). d(1). d(2). a(X) :- b(X), c(Y), not d(Y).", "a", []),
    (CHAIN + "c(1). c(2). d(1). a(X) :- b(X), c(Y), not d(Y).", "a", [(i,) for i in range(6)]),
    # The head reads the part's variable: every pass joins the part's rows.
    ("b(0). b(Y) :- a(X,_), X < 2, Y = X + 1. c(5). c(6). c(7). d(5). d(7). d(7). a(X,Y) :- b(X), c(Y), d(Y).",
     "a", [(x, y) for x in range(3) for y in (5, 7)]),
    # Two parts, one a test and one read by the head, and a comparison inside each.
    ("b(0). b(Y) :- a(X,_), X < 2, Y = X + 1. c(5). c(6). d(5). d(6). e(1,4). e(2,8). "
     "a(X,Y) :- b(X), c(Y), d(Y), Y > 5, e(U,V), V > U.", "a", [(x, 6) for x in range(3)]),
    # An aggregate over the recursion, in a later stratum.
    ("b(0). b(Y) :- a(X,_), X < 2, Y = X + 1. c(5). c(6). d(5). d(6). d(6). a(X,Y) :- b(X), c(Y), d(Y). "
     "n(N) :- N = #count{X,Y : a(X,Y)}.", "n", [(6,)]),
    # A rule of a later stratum counts the recursion's rows as a bag.
    ("b(0). b(Y) :- a(X,_), X < 2, Y = X + 1. c(5). d(5). d(5). a(X,Y) :- b(X), c(Y), d(Y). f(X) :- a(X,Y).",
     "f", [(0,), (1,), (2,)]),
]


@pytest.mark.parametrize("program,predicate,expected", INVARIANT_CASES)
@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "2"}, {"-t": "8"}, {"-t": "1", "-d": ""}])
def test_a_part_that_reads_only_earlier_strata_gives_the_joined_rows(program, predicate, expected, flags):
    db = zelkordb.db(flags)
    arity = len(expected[0]) if expected else 1
    head = f"{predicate}({','.join('V' + str(i) for i in range(arity))})?"
    db.run(program + " " + head)
    listed = {name for name, _ in db.get_output_predicates()}
    rows = sorted(db.get_table(predicate, arity).tuples()) if predicate in listed else []
    assert rows == sorted(expected)
    # The generated predicates do not outlive the request.
    assert not [name for name, _ in db.get_output_predicates() if name.startswith("#INV")]


@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "2", "-d": ""}])
def test_a_variant_that_starts_from_a_small_relation_and_probes_its_delta(flags):
    # Few "hop" rows and a large, fast-growing closure: the second variant of the hop rule scans "hop" and
    # probes a table of the closure's delta.
    edges = {(i, i + 1) for i in range(60)} | {(i, (i * 7) % 60) for i in range(0, 60, 5)}
    hops = {(3, 10), (40, 41), (55, 7)}
    reach = set(edges)
    while True:
        successors = {}
        for a, b in reach:
            successors.setdefault(a, set()).add(b)
        new = set(reach)
        new.update((a, c) for a, b in reach for c in successors.get(b, ()) if (a, b) in edges)
        new.update((y, w) for y, x in hops for z in successors.get(x, ()) for w in successors.get(z, ()))
        if new == reach:
            break
        reach = new
    facts = "".join(f"e({a},{b})." for a, b in sorted(edges)) + "".join(f"hop({a},{b})." for a, b in sorted(hops))
    db = zelkordb.db(flags)
    db.run(facts + "r(X,Y) :- e(X,Y). r(X,Z) :- e(X,Y), r(Y,Z). r(Y,W) :- hop(Y,X), r(X,Z), r(Z,W). r(A,B)?")
    assert Counter(db.get_table("r", 2).tuples()) == Counter(reach)


# Variants whose delta atom the rewriters prune ("_" only, a test for rows): (program, predicate, expected rows).
PRUNED_DELTA_CASES = [
    # In the variant over s0p2's delta, "s0p2(V6)" is pruned: the variant's first atom, s0p0, is then not a
    # delta and must be read whole.
    ('e0(3). s0p0(V4) :- s0p1(V3), e0(V4). s0p0(3) :- e0(_). s0p1("b") :- s0p0(V5), e0(V5), s0p2(V6). '
     's0p2(V7) :- s0p0(V7).', "s0p1", [("b",)]),
    # With e0 taken out as a part of earlier strata, the variant over the pruned s0p0(V11) starts from that
    # part's test and reads s0p0(V10) after it, whole.
    ('e0(0). s0p0("twelve_bytes"). s0p0(V10) :- e0(V9), s0p0(V10), s0p0(V11).', "s0p0", [("twelve_bytes",)]),
]


@pytest.mark.parametrize("program,predicate,expected", PRUNED_DELTA_CASES)
@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_a_variant_whose_delta_atom_only_tests_for_rows_reads_the_other_atoms_whole(program, predicate, expected,
                                                                                     threads):
    db = zelkordb.db({"-t": threads})
    db.run(program + f" {predicate}(Q)?")
    assert sorted(db.get_table(predicate).tuples()) == expected
