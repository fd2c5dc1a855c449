"""What a process keeps after its db is gone: the heap's free pages go back to the system when a db is destroyed,
and no more than the idle huge pages the pools keep for reuse (512 MiB) stay mapped. A closure of strings leaves
hundreds of megabytes of freed blocks inside the heap, which kept them resident after the db was gone."""
import json

import pytest

from conftest import child_lines

CHILD = """
import gc, json, sys
import pandas as pd
import zelkordb


def rss():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmRSS:")) << 10


nodes, threads = int(sys.argv[1]), sys.argv[2]
# A tree: each node's parent is node // 2, so the closure holds every node with each of its ancestors. The frame
# lives on after the db, so that the interpreter's memory stays as it was measured.
names = ["node-%035d" % i for i in range(nodes)]
frame = pd.DataFrame({"a": names[1:], "b": [names[i // 2] for i in range(1, nodes)]})
gc.collect()
before = rss()
db = zelkordb.db({"-t": threads})
db.load_df(frame, "e")
db.run('t(X, Y) :- e(X, Y). t(X, Y) :- t(X, Z), e(Z, Y). t(X, Y)?')
rows = len(db.get_table("t", 2))
held = rss()
del db
gc.collect()
print(json.dumps({"rows": rows, "held": held - before, "kept": rss() - before}))
"""

NODES = 300000
# Every node but the root, once per ancestor: node i has floor(log2(i)) + 1 of them.
ROWS = sum(i.bit_length() for i in range(1, NODES))
# The idle huge pages the pools keep, and what the C library's per-thread heaps still hold after a trim (6 to 66
# MiB at -t 8 in repeated runs), with the interpreter's and the runtime's own few megabytes.
KEPT_AT_MOST = (512 + 128) << 20


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
def test_a_destroyed_db_leaves_at_most_the_idle_huge_pages(threads):
    result = json.loads(child_lines(CHILD, NODES, threads)[-1])
    assert result["rows"] == ROWS
    # The closure held well over the bound while the db lived: the test measures something.
    assert result["held"] > KEPT_AT_MOST + (512 << 20), result["held"] >> 20
    assert result["kept"] < KEPT_AT_MOST, result["kept"] >> 20


# Small dbs made and dropped one after another: the pages a dropped db freed in the heap are few, and the next db
# takes them again. Given back to the system at each drop, each came back as a page fault (two or three a db).
CHURN = """
import resource, sys
import zelkordb


def churn(dbs):
    for _ in range(dbs):
        db = zelkordb.db({"-t": sys.argv[1]})
        db.run("c(1). d(X) :- c(X).")
        del db


churn(50)
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
churn(500)
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 500)
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 2])
def test_small_dbs_made_and_dropped_fault_no_pages_in_again(threads):
    assert float(child_lines(CHURN, threads)[-1]) < 0.5


# The program's own memory, freed after one drop (behind a block it keeps, so that the heap cannot shrink from its
# top by itself), then a small db dropped: that drop gives it back, whatever the db touched in its life.
OWN_FREED = """
import ctypes, json, sys
import zelkordb

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]


def rss():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmRSS:")) << 10


def small():
    db = zelkordb.db({"-t": sys.argv[1]})
    db.run("c(1). d(X) :- c(X).")


blocks = [libc.malloc(64 << 10) for _ in range(4800)]
for block in blocks:
    ctypes.memset(block, 1, 64 << 10)
pin = libc.malloc(64 << 10)
small()
for block in blocks:
    libc.free(block)
freed = rss()
small()
print(json.dumps({"freed": freed, "after": rss()}))
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
def test_memory_the_program_freed_after_a_drop_goes_back_at_the_next_drop(threads):
    got = json.loads(child_lines(OWN_FREED, threads)[-1])
    # 300 MiB were freed in the heap; the second drop's trim gives back nearly all of it.
    assert got["freed"] - got["after"] > (250 << 20), {k: v >> 20 for k, v in got.items()}
