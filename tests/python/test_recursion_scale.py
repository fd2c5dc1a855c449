"""Recursive programs large enough that every task of an iteration stores its rows in partition batches, checked
against a reference computed here, at one, two and eight threads: nothing lost, nothing stored twice, and the
recursion stops at the fixpoint."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

CLOSURE_LEFT = "tc(X, Y) :- e(X, Y). tc(X, Y) :- tc(X, Z), e(Z, Y). tc(X, Y)?"
CLOSURE_RIGHT = "tc(X, Y) :- e(X, Y). tc(X, Y) :- e(X, Z), tc(Z, Y). tc(X, Y)?"
SAME_GENERATION = ("sg(X, Y) :- par(X, P), par(Y, P), X != Y. "
                   "sg(X, Y) :- par(X, A), sg(A, B), par(Y, B). sg(X, Y)?")


def random_graph(nodes, edges, seed):
    rng = np.random.default_rng(seed)
    pairs = {(int(a), int(b)) for a, b in rng.integers(0, nodes, size=(edges, 2))}
    return sorted(pairs)


def closure(edges):
    successors = {}
    for a, b in edges:
        successors.setdefault(a, []).append(b)
    result = set()
    for start in successors:
        seen = set()
        frontier = [start]
        while frontier:
            node = frontier.pop()
            for nxt in successors.get(node, ()):
                if nxt not in seen:
                    seen.add(nxt)
                    frontier.append(nxt)
        result.update((start, reached) for reached in seen)
    return result


def same_generation(parents):
    children = {}
    for child, parent in parents:
        children.setdefault(parent, []).append(child)
    result = {(x, y) for kids in children.values() for x in kids for y in kids if x != y}
    frontier = set(result)
    while frontier:
        derived = set()
        for a, b in frontier:
            for x in children.get(a, ()):
                for y in children.get(b, ()):
                    if (x, y) not in result:
                        derived.add((x, y))
        result |= derived
        frontier = derived
    return result


def evaluate(program, relation, rows, output, threads, flags=None):
    db = zelkordb.db({"-t": str(threads), **(flags or {})})
    db.load_df(pd.DataFrame(rows, columns=["a", "b"], dtype=np.int64), relation)
    db.run(program)
    frame = db.get_table(output, 2).to_df(["a", "b"])
    return list(zip(frame["a"].tolist(), frame["b"].tolist()))


GRAPH = random_graph(700, 1000, 7)
TREE = [(child, (child - 1) // 3) for child in range(1, 700)]
CASES = [
    ("closure, left-linear", CLOSURE_LEFT, "e", GRAPH, "tc", closure(GRAPH)),
    ("closure, right-linear", CLOSURE_RIGHT, "e", GRAPH, "tc", closure(GRAPH)),
    ("same generation", SAME_GENERATION, "par", TREE, "sg", same_generation(TREE)),
]


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("name, program, relation, rows, output, expected", CASES, ids=[c[0] for c in CASES])
def test_large_recursion_matches_the_reference(name, program, relation, rows, output, expected, threads):
    assert len(expected) > 50000, "too small to fill partition batches"
    derived = evaluate(program, relation, rows, output, threads)
    assert len(derived) == len(set(derived)), "a fact was stored twice"
    assert set(derived) == expected


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_distinct_flag_keeps_a_large_join_duplicate_free(threads):
    # Two hops over a graph whose nodes have many in- and out-edges: most pairs are derived many times.
    dense = random_graph(400, 8000, 11)
    successors = {}
    for a, b in dense:
        successors.setdefault(a, set()).add(b)
    expected = {(a, c) for a, bs in successors.items() for b in bs for c in successors.get(b, ())}
    assert len(expected) > 50000
    derived = evaluate("p(X, Z) :- e(X, Y), e(Y, Z). p(X, Z)?", "e", dense, "p", threads, {"-d": ""})
    assert len(derived) == len(set(derived))
    assert set(derived) == expected
