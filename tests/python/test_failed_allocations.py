"""One allocation of a request failing, at each point of the request in turn: the request raises MemoryError (or,
where the engine can do without what it asked for, succeeds), later requests answer right, and the process ends
normally, also when the db is destroyed. A selection whose shared owner could not be allocated was freed twice
into the array pool, which later handed the same array out twice and crashed the process when the db was
destroyed. The allocations are made to fail by a replacement operator new preloaded into the child; under the
sanitizers their own operator new comes first, and the test is skipped."""
import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from conftest import module_env

CHILD = r"""
import ctypes, json, sys
import zelkordb

case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.failing_new_arm.argtypes = [ctypes.c_int64]
hook.failing_new_disarm.restype = ctypes.c_int64
facts = "".join("e(%d,%d). " % (i, 7 * i % 3000) for i in range(3000)) + "e(X,Y)?"
for point in case["points"]:
    db = zelkordb.db({"-t": str(case["threads"])})
    db.run(facts)
    if case["warm"]:
        # The facts become chunks at the first request that reads them, before the failing one.
        db.run("w(X) :- e(X, 0). w(X)?")
    hook.failing_new_arm(point)
    try:
        db.run("j(X,Z) :- e(X,Y), e(Y,Z), X != Z. j(X,Z)?")
        outcome = len(db.get_table("j", 2))
    except MemoryError:
        outcome = "MemoryError"
    calls = hook.failing_new_disarm()
    # A failed request leaves the stored rows as they were, also the facts it was turning into chunks.
    stored = len(db.get_table("e", 2))
    db.run("k(X,Z) :- e(X,Y), e(Y,Z), X != Z. k(X,Z)?")
    later = len(db.get_table("k", 2))
    del db
    print(json.dumps({"point": point, "outcome": outcome, "calls": calls, "stored": stored,
                      "later": later}), flush=True)
"""

# j(X, Z) holds Z = 49 X mod 3000 where that differs from X.
ROWS = sum(1 for x in range(3000) if 49 * x % 3000 != x)
# Points of the request tried in CI; ZELKOR_FULL_ALLOCATION_SWEEP=1 tries every one.
POINTS = 160
CHILDREN = 4


def library():
    import zelkordb
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                        "libzelkor_failing_new.so")


def run_child(threads, points, warm):
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library()] if p)
    case = {"library": library(), "threads": threads, "points": points, "warm": warm}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                          timeout=600, env=env)
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, done.stderr, results


# The failing request is the first to read the facts (warm False), which it turns into chunks first, or a later one.
@pytest.mark.parametrize("threads,warm", [(1, True), (8, True), (1, False), (8, False)])
def test_each_failed_allocation_of_a_request_raises_memory_error_and_nothing_crashes(threads, warm):
    code, err, counted = run_child(threads, [1 << 62], warm)
    assert code == 0, err[-3000:]
    calls = counted[0]["calls"]
    if calls == 0:
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    assert counted[0]["outcome"] == ROWS
    stride = 1 if os.environ.get("ZELKOR_FULL_ALLOCATION_SWEEP") else max(1, calls // POINTS)
    # The last points too: a request on eight threads makes a few more or fewer calls from run to run.
    points = list(range(1, calls + 1, stride)) + [calls - 1, calls]
    shares = [points[i::CHILDREN] for i in range(CHILDREN)]
    with concurrent.futures.ThreadPoolExecutor(CHILDREN) as pool:
        runs = list(pool.map(lambda share: run_child(threads, share, warm), shares))
    outcomes = {}
    for share, (code, err, results) in zip(shares, runs):
        done = [r["point"] for r in results]
        assert code == 0, "after points %s, point %s: exit %d\n%s" % (done[-3:], share[len(done):][:1], code,
                                                                      err[-3000:])
        for r in results:
            assert r["stored"] == 3000 and r["later"] == ROWS, r
            assert r["outcome"] in ("MemoryError", ROWS), r
            outcomes[r["point"]] = r["outcome"]
    assert len(outcomes) == len(set(points))
    # The request's own allocations fail it: most points raise.
    assert sum(1 for o in outcomes.values() if o == "MemoryError") > len(outcomes) // 2
