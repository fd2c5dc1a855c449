"""Recursions of many passes with a few rows each: the memory they hold grows with their facts, not with their
passes, and passes that run the previous pass's pipelines again derive what planning every pass would."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import module_env

# Prints the peak RSS and VmSize (KiB) after a counter of the given number of passes, in a fresh process.
COUNTER_CHILD = """
import sys
import zelkordb
passes, threads = sys.argv[1], sys.argv[2]
db = zelkordb.db({"-t": threads})
db.run(f"n(0). n(Y) :- n(X), X < {passes}, Y = X + 1. n(X)?")
assert len(db.get_table("n", 1)) == int(passes) + 1
status = dict(line.split(":", 1) for line in open("/proc/self/status"))
print(int(status["VmHWM"].split()[0]), int(status["VmSize"].split()[0]))
"""

MIB = 1024


def counter_memory(passes, threads):
    done = subprocess.run([sys.executable, "-c", COUNTER_CHILD, str(passes), str(threads)], capture_output=True,
                          text=True, timeout=300, env=module_env())
    assert done.returncode == 0, done.stderr
    # The last line: the engine may print warnings before it.
    peak, size = done.stdout.splitlines()[-1].split()
    return int(peak), int(size)


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
def test_memory_of_a_counter_does_not_grow_with_its_passes(threads):
    # 18,000 more passes add 18,000 one-integer facts (well under a MiB): anything a pass kept would show as
    # hundreds of MiB of address space and tens of MiB of resident memory.
    few_peak, few_size = counter_memory(2000, threads)
    many_peak, many_size = counter_memory(20000, threads)
    assert many_peak - few_peak < 8 * MIB, (few_peak, many_peak)
    if threads == 1:
        # With more workers the address space also holds the heaps the workers happen to make.
        assert many_size - few_size < 64 * MIB, (few_size, many_size)


# The facts 0..N derived STEP at a time (N / STEP passes); prints the peak RSS (KiB) after them.
STEPPED_CHILD = """
import sys
import zelkordb
last, step, threads = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
db = zelkordb.db({"-t": threads})
seeds = " ".join(f"n({i})." for i in range(step))
db.run(f"{seeds} n(Y) :- n(X), X <= {last - step}, Y = X + {step}. n(X)?")
assert sorted(db.get_table("n", 1).tuples()) == [(i,) for i in range(last + 1)]
status = dict(line.split(":", 1) for line in open("/proc/self/status"))
print(int(status["VmHWM"].split()[0]))
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
def test_the_same_facts_take_the_same_memory_in_many_passes_as_in_few(threads):
    def peak(step):
        done = subprocess.run([sys.executable, "-c", STEPPED_CHILD, "200000", str(step), str(threads)],
                              capture_output=True, text=True, timeout=300, env=module_env())
        assert done.returncode == 0, done.stderr
        return int(done.stdout.splitlines()[-1])

    few = peak(1000)  # 200 passes
    many = peak(1)  # 200,000 passes
    assert many < few * 1.1 + 4 * MIB, (few, many)


def bfs(edges, start, allowed=lambda node: True):
    successors = {}
    for a, b in edges:
        successors.setdefault(a, []).append(b)
    seen = {start}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in successors.get(node, ()):
                if nxt not in seen and allowed(nxt):
                    seen.add(nxt)
                    following.append(nxt)
        frontier = following
    return seen


def random_edges(nodes, edges, seed):
    rng = np.random.default_rng(seed)
    return sorted({(int(a), int(b)) for a, b in rng.integers(0, nodes, size=(edges, 2))})


STEPS = [(i, i + 1) for i in range(1500)] + [(i, i + 7) for i in range(0, 1500, 50)]
BLOCKED = [(b,) for b in range(300, 1500, 97)]
# A sparse graph: the frontier from node 0 grows over some passes and shrinks over others.
SPARSE = random_edges(3000, 3600, 20261219)

# (name, program, relations to load, output predicate, expected rows)
CASES = [
    ("counter", "n(0). n(Y) :- n(X), X < 3000, Y = X + 1. n(X)?", {}, "n",
     {(i,) for i in range(3001)}),
    ("two heads taking turns", "e(0). o(Y) :- e(X), X < 2001, Y = X + 1. e(Y) :- o(X), X < 2001, Y = X + 1. o(X)?",
     {}, "o", {(i,) for i in range(1, 2002, 2)}),
    ("join and negation over complete predicates",
     "reach(0). reach(Y) :- reach(X), step(X, Y), not blocked(Y). reach(X)?",
     {"step": STEPS, "blocked": BLOCKED}, "reach",
     {(n,) for n in bfs(STEPS, 0, lambda node: (node,) not in BLOCKED)}),
    ("delta growing and shrinking", "r(0). r(Y) :- r(X), g(X, Y). r(X)?", {"g": SPARSE}, "r",
     {(n,) for n in bfs(SPARSE, 0)}),
    ("head widened by a second rule", "h(0). h(Y) :- h(X), X < 50, Y = X + 1. h(Y) :- h(X), X = 40, Y = X * 1.5. h(X)?",
     {}, "h", {(float(i),) for i in list(range(51)) + [60]}),
    ("two heads taking turns with deltas wider than a few rows",
     "e(0..39). o(Y) :- e(X), X < 2000, Y = X + 40. e(Y) :- o(X), X < 2000, Y = X + 40. o(X)?", {}, "o",
     {(i,) for i in range(40, 2040) if (i // 40) % 2 == 1}),
    ("two rules deriving overlapping rows each pass",
     "r(0). r(Y) :- r(X), X < 500, Y = X + 1. r(Y) :- r(X), X < 500, Y = X + 2. r(X)?", {}, "r",
     {(i,) for i in range(502)}),
    ("aggregate over a finished recursion",
     "n(0). n(Y) :- n(X), X < 2500, Y = X + 1. c(N) :- N = #count{X : n(X)}. c(N)?", {}, "c", {(2501,)}),
]


def load(db, relations):
    for name, rows in relations.items():
        columns = [f"c{i}" for i in range(len(rows[0]))]
        db.load_df(pd.DataFrame(rows, columns=columns, dtype=np.int64), name)


@pytest.mark.parametrize("distinct", [False, True], ids=["plain", "distinct"])
@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("name, program, relations, output, expected", CASES, ids=[c[0] for c in CASES])
def test_small_passes_derive_every_fact_once(name, program, relations, output, expected, threads, distinct):
    db = zelkordb.db({"-t": str(threads), **({"-d": ""} if distinct else {})})
    load(db, relations)
    db.run(program)
    rows = db.get_table(output).tuples()
    assert len(rows) == len(expected)
    assert set(rows) == expected
