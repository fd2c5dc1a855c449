#!/usr/bin/env python3
"""Deterministic inputs of the analysis benchmark, with the output counts of independent solvers.

usage: generate.py OUTDIR [PROGRAM ...]

Writes OUTDIR/PROGRAM/NAME.facts (tab-separated integer rows) for each program (all by default) and
OUTDIR/PROGRAM/expected.json, the counts that solvers.py computes without any Datalog engine. Every input is a
function of its fixed seed alone, so a second run writes the same files.

  andersen-80k, andersen-100k  Andersen's points-to analysis over 100,000 variables and 80,000 or 100,000
                               statements: 25% address-of, 45% assign, 15% load, 15% store; the second variable
                               of a statement lies within +-64 of the first except for 1% uniform ones, and
                               only every 10th variable is address-taken.
  cspa                         value flow, memory alias and value alias over assign and dereference edges of
                               generated functions that call each other.
  reaching                     reaching definitions over the control-flow graphs of generated functions
                               (straight runs, if/else diamonds and loops), each node defining one local
                               variable or none.
  hops                         hop counts up to 20 from 10 sources of a random graph, and the least per node.
"""
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import solvers  # noqa: E402


def write_facts(folder, name, rows):
    with open(os.path.join(folder, name + ".facts"), "w") as f:
        f.write("".join("\t".join(str(v) for v in row) + "\n" for row in rows))


def andersen(statements, variables=100_000, seed=4, window=64, global_share=0.01, object_every=10):
    """Statements of each kind, distinct and never of a variable with itself."""
    rng = random.Random(seed)

    def pair():
        a = rng.randrange(variables)
        if rng.random() < global_share:
            b = rng.randrange(variables)
        else:
            b = min(variables - 1, max(0, a + rng.randint(-window, window)))
        return a, b

    relations = {}
    for name, share in (("address_of", 0.25), ("assign", 0.45), ("load", 0.15), ("store", 0.15)):
        want = int(statements * share)
        seen = set()
        rows = []
        while len(rows) < want:
            a, b = pair()
            if name == "address_of":
                b -= b % object_every
            if a == b or (a, b) in seen:
                continue
            seen.add((a, b))
            rows.append((a, b))
        relations[name] = rows
    return relations


def cspa(functions=2000, locals_per_function=16, seed=11):
    """assign(X, Y): X = Y; dereference(X, Y): Y is *X. Within a function values flow from lower-numbered locals
    to higher ones; a few calls pass a value into another function and its result back, and a share of the
    dereferences read heap cells that several functions share."""
    rng = random.Random(seed)
    assign, deref = set(), set()
    heap = functions * locals_per_function
    cells = functions // 4
    for f in range(functions):
        base = f * locals_per_function
        for _ in range(locals_per_function):
            a, b = sorted(rng.sample(range(locals_per_function), 2))
            assign.add((base + b, base + a))
        if rng.random() < 0.3:
            callee = rng.randrange(functions) * locals_per_function
            assign.add((callee, base + rng.randrange(locals_per_function // 2)))
            assign.add((base + locals_per_function - 1 - rng.randrange(2), callee + locals_per_function - 1))
        for _ in range(locals_per_function // 4):
            pointer = base + rng.randrange(locals_per_function)
            if rng.random() < 0.8:
                deref.add((pointer, base + rng.randrange(locals_per_function)))
            else:
                deref.add((pointer, heap + rng.randrange(cells)))
    return {"assign": sorted(assign), "dereference": sorted(deref)}


def reaching(functions=300, blocks=40, variables=12, seed=5):
    """edge(N, M): control may pass from node N to node M; def(N, V): node N assigns variable V. Node numbers
    are global, variables are numbered per function so that no definition reaches another function."""
    rng = random.Random(seed)
    edges, defs = [], []
    node = 0
    for f in range(functions):
        first = node
        previous = None

        def new_node():
            nonlocal node
            n = node
            node += 1
            if rng.random() < 0.7:
                defs.append((n, f * variables + rng.randrange(variables)))
            return n

        loop_heads = []
        for _ in range(blocks):
            shape = rng.random()
            if shape < 0.5:
                # a straight run of three nodes
                run = [new_node() for _ in range(3)]
                entry, exit_ = run[0], run[-1]
                edges.extend(zip(run, run[1:]))
            elif shape < 0.8:
                # if/else: head, two arms of two nodes, join
                head = new_node()
                arms = [[new_node(), new_node()] for _ in range(2)]
                join = new_node()
                for arm in arms:
                    edges.extend([(head, arm[0]), (arm[0], arm[1]), (arm[1], join)])
                entry, exit_ = head, join
            else:
                # a loop: head, body of two nodes back to the head, then the exit
                head = new_node()
                body = [new_node(), new_node()]
                out = new_node()
                edges.extend([(head, body[0]), (body[0], body[1]), (body[1], head), (head, out)])
                entry, exit_ = head, out
                loop_heads.append(head)
            if previous is not None:
                edges.append((previous, entry))
            previous = exit_
        # an outer loop from the last node back to some earlier loop head (or the first node)
        edges.append((previous, loop_heads[0] if loop_heads else first))
    return {"edge": edges, "def": defs}


def hops(nodes=200_000, out_degree=3, sources=10, seed=21):
    rng = random.Random(seed)
    edges = set()
    for x in range(nodes):
        for _ in range(out_degree):
            y = rng.randrange(nodes)
            if y != x:
                edges.add((x, y))
    return {"e": sorted(edges), "src": [(s,) for s in rng.sample(range(nodes), sources)]}


PROGRAMS = {
    "andersen-80k": (lambda: andersen(80_000), solvers.andersen),
    "andersen-100k": (lambda: andersen(100_000), solvers.andersen),
    "cspa": (cspa, solvers.cspa),
    "reaching": (reaching, solvers.reaching),
    "hops": (hops, solvers.hops),
}


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    for name in sys.argv[2:] or list(PROGRAMS):
        make, solve = PROGRAMS[name]
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        relations = make()
        for relation, rows in relations.items():
            write_facts(folder, relation, rows)
        expected = solve(relations)
        expected["inputs"] = {relation: len(rows) for relation, rows in relations.items()}
        with open(os.path.join(folder, "expected.json"), "w") as f:
            json.dump(expected, f, indent=1)
        print(name, json.dumps(expected), file=sys.stderr)


if __name__ == "__main__":
    main()
