"""A rule with an aggregate over groups the rule joins (looked up per row) and one over explicit groups (each row
repeated once per group): whatever order they come in, and also when the lookup keeps no row, the rows are those
of a plain evaluation. Programs run in a child process, so that a crash fails the test with its program."""
import itertools
import json
import os
import subprocess
import sys
import textwrap

import pytest

# e1(G, K, W): G groups the explicit aggregate, K = 1 selects the rows of the joined one, whose groups are W.
DATA = {
    # No group of the joined aggregate is an e0 row: the lookup keeps nothing.
    "no match": {"e0": [(1, 2)], "e1": [(2, 1, -2)], "e2": [(2,)]},
    "one match": {"e0": [(-2, 2)], "e1": [(2, 1, -2)], "e2": [(2,)]},
    "some match": {"e0": [(1, 2), (-2, 5), (3, 3), (-2, 6)],
                   "e1": [(2, 1, -2), (2, 0, 3), (4, 1, 3), (4, 1, 7), (5, 0, 9)], "e2": [(2,), (8,)]},
}
JOINED = "B = #count{V : e1(_,1,X), e2(V)}"
OUTER = "e0(X,_)"
# (name, function of the explicit aggregate, body in its written order)
BODIES = [
    ("joined first", "#count", [JOINED, "A = #count{W;G : e1(G,_,W)}", OUTER]),
    ("explicit first", "#count", ["A = #count{W;G : e1(G,_,W)}", JOINED, OUTER]),
    ("outer first", "#count", [OUTER, JOINED, "A = #count{W;G : e1(G,_,W)}"]),
    ("joined first, max", "#max", [JOINED, "A = #max{W;G : e1(G,_,W)}", OUTER]),
    ("joined first, sum", "#sum", [JOINED, "A = #sum{W;G : e1(G,_,W)}", OUTER]),
]
THREADS = ["1", "2", "8"]

CHILD = """
import json, sys
import zelkordb
threads, distinct, programs = json.loads(sys.argv[1])
for index, program in enumerate(programs):
    print("> " + json.dumps({"start": index}), flush=True)
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(program)
    listed = {name for name, _ in db.get_output_predicates()}
    rows = sorted(db.get_table("s").tuples()) if "s" in listed else []
    print("> " + json.dumps({"done": index, "rows": rows}), flush=True)
"""


def program_of(facts, body):
    written = " ".join("%s(%s)." % (name, ",".join(map(str, row))) for name, rows in facts.items() for row in rows)
    return "%s s(A,B) :- %s. s(A,B)?" % (written, ", ".join(body))


def naive(facts, function):
    """The rows of s by the definition: per e0 row whose X has a joined set, one row per explicit group."""
    joined = {}
    for (_, k, x), (v,) in itertools.product(facts["e1"], facts["e2"]):
        if k == 1:
            joined.setdefault(x, set()).add(v)
    explicit = {}
    for g, _, w in facts["e1"]:
        explicit.setdefault(g, set()).add(w)
    apply = {"#count": len, "#max": max, "#sum": sum}[function]
    return sorted((apply(explicit[g]), len(joined[x])) for x, _ in facts["e0"] if x in joined for g in explicit)


def run_in_child(threads, distinct, programs):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), json.dumps([threads, distinct, programs])],
                            capture_output=True, text=True, timeout=300,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    records = [json.loads(line[2:]) for line in result.stdout.splitlines() if line.startswith("> ")]
    started = [r["start"] for r in records if "start" in r]
    if result.returncode != 0:
        last = programs[started[-1]] if started else "(none)"
        pytest.fail("the process ended with %d while running: %s\n%s" % (result.returncode, last,
                                                                          result.stderr[-2000:]))
    return {r["done"]: [tuple(row) for row in r["rows"]] for r in records if "done" in r}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
def test_explicit_groups_after_a_lookup_of_joined_groups(threads, distinct):
    cases = [(data, body) for data in DATA for body in BODIES]
    programs = [program_of(DATA[data], body[2]) for data, body in cases]
    got = run_in_child(threads, distinct, programs)
    for index, (data, (name, function, _)) in enumerate(cases):
        expected = naive(DATA[data], function)
        expected = sorted(set(expected)) if distinct else expected
        assert got[index] == expected, (data, name, programs[index])
