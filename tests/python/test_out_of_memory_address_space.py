"""A first request that runs out of memory under a 2 GiB address-space limit gives its address space back: the rows,
chunks and selections of the failed evaluation lived in mappings that are returned when freed, not in the brk
heap, which shrinks only down to its highest live allocation. Later dbs then start their threads at every thread
count. Whether the heap could shrink depended on its layout, and so on whether the module was imported before or
after the limit was set."""
import json
import os
import subprocess
import sys

import pytest

from conftest import transitive_closure

CHILD = r"""
import json, resource, sys, threading, time

case = json.loads(sys.argv[1])


def heap_size():
    for line in open("/proc/self/maps"):
        if line.rstrip().endswith("[heap]"):
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            return end - start
    return 0


def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) << 10


limit = 2 << 30
if case["import_first"]:
    import zelkordb
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
if not case["import_first"]:
    import zelkordb
result = {"start": vm_size()}
db = zelkordb.db(case["flags"])
# The brk heap's size while the request runs (it releases the interpreter), sampled by a thread of our own.
peak = [0]
running = [True]


def sample():
    while running[0]:
        peak[0] = max(peak[0], heap_size())
        time.sleep(0.005)


sampler = threading.Thread(target=sample)
sampler.start()
try:
    db.run("e(0..199, 0..199). p(A,B,C,D) :- e(A,B), e(B,C), e(C,D). p(A,B,C,D)?")
    result["error"] = None
except MemoryError:
    result["error"] = "MemoryError"
running[0] = False
sampler.join()
result["peak_heap"] = peak[0]
result["failed"] = vm_size()
del db
result["dropped"] = vm_size()
later = []
for threads in (1, 4, 8):
    try:
        other = zelkordb.db({"-t": str(threads)})
        other.run("e(1,2). e(2,3). e(3,1). e(3,4). t(X,Y) :- e(X,Y). t(X,Y) :- t(X,Z), e(Z,Y). t(X,Y)?")
        later.append(sorted(map(tuple, other.get_table("t", 2).tuples())))
        del other
    except RuntimeError as error:
        later.append(str(error))
result["later"] = later
print(json.dumps(result))
"""

EDGES = [(1, 2), (2, 3), (3, 1), (3, 4)]


@pytest.mark.release_only
@pytest.mark.parametrize("import_first", [True, False], ids=["imported-before-limit", "imported-after-limit"])
@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}], ids=["t1", "t8", "t1-distinct"])
def test_a_failed_first_request_gives_its_address_space_back(flags, import_first):
    case = {"flags": flags, "import_first": import_first}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["error"] == "MemoryError"
    # The bulk of the evaluation never was on the brk heap, whatever its layout.
    assert result["peak_heap"] < (512 << 20), result["peak_heap"] >> 20
    # Half the limit: what stays is the workers' malloc arenas (reserved, 64 MiB each) and small objects, not the
    # failed request's rows (the whole limit before).
    grown = result["failed"] - result["start"]
    assert grown < (1 << 30), grown >> 20
    assert result["dropped"] - result["start"] < (1 << 30)
    want = sorted(transitive_closure(EDGES))
    assert [[tuple(row) for row in rows] if isinstance(rows, list) else rows for rows in result["later"]] == \
        [want] * 3


# A closure with a #count at eight threads under an address-space limit set above what the db holds before it:
# the request either succeeds or raises MemoryError, and a later request answers right. Worker threads started
# for a parallel phase as memory ran out aborted the process where they first used their thread-locals (the
# loader's block, or the record of a thread-local's destructor).
SWEEP_CHILD = r"""
import json, resource, sys

case = json.loads(sys.argv[1])
import zelkordb


def vm_size():
    return next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmSize:"))


n = case["nodes"]
db = zelkordb.db({"-t": "8"})
db.run("".join("e(%d,%d). e(%d,%d). " % (i, 7 * i % n, i, (13 * i + 5) % n) for i in range(n)) + "e(X,Y)?")
limit = vm_size() + case["extra"]
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    db.run("t(X,Y) :- e(X,Y). t(X,Y) :- t(X,Z), e(Z,Y). c(N) :- N = #count{X,Y : t(X,Y)}. c(N)?")
    result = db.get_table("c", 1).tuples()[0][0]
except MemoryError:
    result = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
db.run("f(1,2). f(2,3). g(X,Y) :- f(X,Y). g(X,Y) :- g(X,Z), f(Z,Y). g(X,Y)?")
print(json.dumps({"result": result, "later": sorted(map(tuple, db.get_table("g", 2).tuples()))}))
"""

# Limits from 80 MiB above the db's address space (below that the worker threads cannot start, a RuntimeError of
# its own) to past what the closure needs (about 1.5 GiB at 3,000 nodes).
# ZELKOR_FULL_ADDRESS_SPACE_SWEEP=1 tries 120 of them instead of 12.
SWEEP_NODES = 3000
# The pairs of the closure (the sum over nodes of the nodes each reaches).
SWEEP_PAIRS = 6120000


@pytest.mark.release_only
def test_a_sweep_of_address_space_limits_at_eight_threads_never_ends_the_process():
    import concurrent.futures
    count = 120 if os.environ.get("ZELKOR_FULL_ADDRESS_SPACE_SWEEP") else 12
    extras = [(80 + (1600 - 80) * k // (count - 1)) << 20 for k in range(count)]

    def run(extra):
        case = {"nodes": SWEEP_NODES, "extra": extra}
        return extra, subprocess.run([sys.executable, "-c", SWEEP_CHILD, json.dumps(case)], capture_output=True,
                                     text=True, timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(run, extras))
    outcomes = []
    for extra, done in runs:
        assert done.returncode == 0, (extra >> 20, done.returncode, done.stderr[-2000:])
        result = json.loads(done.stdout.strip().splitlines()[-1])
        assert result["later"] == [[1, 2], [1, 3], [2, 3]], extra >> 20
        assert result["result"] in ("MemoryError", SWEEP_PAIRS), (extra >> 20, result["result"])
        outcomes.append(result["result"])
    # The limits reach both ends: some requests run out of memory and the last ones have room.
    assert "MemoryError" in outcomes and outcomes[-1] == SWEEP_PAIRS
