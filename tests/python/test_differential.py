"""Random stratified programs evaluated by the engine and by the reference evaluator in differential.py.

ZELKOR_DIFF_SEEDS (default 300), ZELKOR_DIFF_FIRST_SEED (default 0) and ZELKOR_DIFF_THREADS (default "1,4")
choose the programs and the thread counts; scripts/differential.py runs fresh seeds and minimizes failures.
"""
import os

import pytest

import differential
import zelkordb

SEEDS = int(os.environ.get("ZELKOR_DIFF_SEEDS", "300"))
FIRST_SEED = int(os.environ.get("ZELKOR_DIFF_FIRST_SEED", "0"))
THREADS = tuple(int(t) for t in os.environ.get("ZELKOR_DIFF_THREADS", "1,4").split(","))
CHUNK = 50


@pytest.mark.parametrize("start", range(FIRST_SEED, FIRST_SEED + SEEDS, CHUNK))
def test_random_programs_agree_with_the_reference(start):
    failures = []
    for seed in range(start, min(start + CHUNK, FIRST_SEED + SEEDS)):
        program = differential.generate(seed)
        if program is None:
            continue
        mismatch = differential.check(zelkordb, program, THREADS)
        if mismatch is not None:
            failures.append("seed %d: %s\n%s" % (seed, mismatch, differential.program_text(program)))
    assert not failures, "%d of %d programs differ:\n\n%s" % (len(failures), CHUNK, "\n".join(failures[:3]))


def test_generator_covers_the_shapes_it_promises():
    """The fixed seeds reach every feature, so a change to the generator cannot quietly narrow the test."""
    seen = set()
    for seed in range(FIRST_SEED, FIRST_SEED + max(SEEDS, 100)):
        program = differential.generate(seed)
        if program is not None:
            seen |= differential.features(program)
    expected = {"negation", "comparison", "arithmetic", "assignment", "aggregate", "explicit groups",
                "multi-aggregate", "guard", "recursion", "zero arity", "string", "anonymous", "constant in atom",
                "repeated variable", "distinct", "aggregate negation"}
    assert expected <= seen, "never generated: %s" % sorted(expected - seen)


def test_reference_follows_the_engine_semantics():
    """The reference evaluator itself, on hand-checked programs."""
    V = differential.Var
    C = differential.Const
    A = differential.Atom
    facts = {"e": [(1, 2), (1, 3), (2, 3), (4, 4)], "f": [(3,)]}
    arities = {"e": 2, "f": 1, "s1p0": 2, "s2p1": 1, "s2p2": 2}
    rules = [
        # Transitive closure.
        differential.Rule(A("s1p0", [V("X"), V("Y")]), [A("e", [V("X"), V("Y")])]),
        differential.Rule(A("s1p0", [V("X"), V("Z")]), [A("s1p0", [V("X"), V("Y")]), A("e", [V("Y"), V("Z")])]),
        # Repeated variable, negation of a lower stratum.
        differential.Rule(A("s2p1", [V("X")]), [A("s1p0", [V("X"), V("X")]), A("f", [V("X")], negative=True)]),
        # Inferred group: one row per X with a non-empty set; the sum reads distinct values.
        differential.Rule(A("s2p2", [V("X"), V("S")]),
                          [A("e", [V("X"), differential.Anon()]),
                           differential.Agg(["sum"], [V("S")], [V("Y")], [], [A("s1p0", [V("X"), V("Y")]),
                                                                             differential.Cmp(V("Y"), "<", C(4))])]),
    ]
    result = differential.reference_result(differential.Program(arities, facts, rules))
    assert result["s1p0"] == {(1, 2), (1, 3), (2, 3), (4, 4)}
    assert result["s2p1"] == {(4,)}
    assert result["s2p2"] == {(1, 5), (2, 3)}
