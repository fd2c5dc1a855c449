"""How a request places the files it writes: an allocation failing at each point of a writing request leaves the
tree on disk as it was or as the request's whole answer; two writes of one request to one single file (an overwrite
and an append, two overwrites) are both its answer; an append is never seen, part or whole, by a reader when the
request fails, nor left in part by a killed process; a failing write names the user's target."""
import concurrent.futures
import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import zelkordb
from blanked_rows import blanked_from
from conftest import leases_here, module_env

# Rebuilds each point's tree from nothing, runs the request with the n-th allocation failing, and prints the
# outcome with the tree on disk: each output folder's visible rows, each other file's bytes, the hidden files.
SWEEP_CHILD = r"""
import ctypes, json, os, re, sys, tempfile
import zelkordb

case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.failing_new_arm.argtypes = [ctypes.c_int64]
hook.failing_new_disarm.restype = ctypes.c_int64
OWN = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]+\.(csv|parquet)$")

def rows_of(path):
    if path.endswith(".parquet"):
        reader = zelkordb.db({"-t": "1"})
        reader.run('r(X) :- &read_parquet("%s";;X). r(X)?' % path)
        return sorted(repr(t) for t in reader.get_table("r", 1).tuples())
    with open(path, newline="") as handle:
        return [repr(row) for row in csv.reader(handle)]

import csv
def tree():
    folders, files, hidden = {}, {}, []
    for directory, _, names in os.walk("."):
        for name in names:
            path = os.path.relpath(os.path.join(directory, name))
            if name == "zkdb.log":
                continue
            if name.startswith("."):
                hidden.append(path)
            elif OWN.match(name):
                # A folder's output: its rows, whichever thread's file holds them; each file once with its header.
                got = rows_of(path)
                entry = folders.setdefault(os.path.dirname(path), {"header": [], "rows": []})
                if not path.endswith(".parquet"):
                    entry["header"].append(got[0])
                    got = got[1:]
                entry["rows"].extend(got)
            else:
                with open(path, "rb") as handle:
                    files[path] = handle.read().decode("latin-1")
    for entry in folders.values():
        entry["rows"].sort()
        entry["header"] = sorted(set(entry["header"]))
    return {"folders": folders, "files": files, "hidden": sorted(hidden)}

for point in case["points"]:
    where = tempfile.mkdtemp(dir=case["root"])
    os.chdir(where)
    db = zelkordb.db({"-t": str(case["threads"])})
    db.run(case["setup"])
    before = tree()
    hook.failing_new_arm(point)
    try:
        db.run(case["request"])
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    calls = hook.failing_new_disarm()
    after = tree()
    del db
    print(json.dumps({"point": point, "outcome": outcome, "calls": calls, "before": before, "after": after}),
          flush=True)
"""

# (name, earlier output, request): each writes several targets, and overwrites or appends to each.
SWEPT_REQUESTS = [
    ("folder, Parquet folder, partitions",
     'k(1). k(2). p("a",1). p("b",2). p("c",3). &write_csv("out";;X) :- k(X). &write_parquet("pq";;X) :- k(X). '
     '&write_csv("pp";partitions="P";P,X) :- p(P,X).',
     'm(7). m(8). m(9). q("a",4). q("d",5). &write_csv("out";;X) :- m(X). &write_parquet("pq";;X) :- m(X). '
     '&write_csv("pp";partitions="P";P,X) :- q(P,X).'),
    ("single file, append, single Parquet file",
     'k(1). k(2). &write_csv("s.csv";single_file=1;X) :- k(X). &write_csv("a.csv";single_file=1;X) :- k(X). '
     '&write_parquet("sp.parquet";single_file=1;X) :- k(X).',
     'm(7). m(8). m(9). &write_csv("s.csv";single_file=1;X) :- m(X). '
     '&write_csv("a.csv";single_file=1,mode="append";X) :- m(X). &write_parquet("sp.parquet";single_file=1;X) :- m(X).'),
]
CHILDREN = 4
# The last points of a request, where its files are placed, each tried; of the earlier ones, every STRIDE-th.
LAST_POINTS = 400
STRIDE = 25


def library():
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                        "libzelkor_failing_new.so")


def appended_to(program):
    """The single files a request appends to."""
    return set(re.findall(r'&write_csv\("([^"]+)";[^;]*mode="append"', program))


def left_as_found(after, before, appended, cut):
    """Whether a request that raised left the tree as it found it: exactly, or, where no lease lets the engine cut a
    file back, with the rows it appended to a file it appends to (which ended the file) line feeds in place."""
    if after == before or cut:
        return after == before
    if {k: v for k, v in after.items() if k != "files"} != {k: v for k, v in before.items() if k != "files"}:
        return False
    if after["files"].keys() != before["files"].keys():
        return False
    return all(after["files"][path] == old or
               (path in appended and blanked_from(after["files"][path].encode("latin-1"), old.encode("latin-1")))
               for path, old in before["files"].items())


def sweep_child(root, threads, setup, request, points):
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library()] if p)
    case = {"library": library(), "root": root, "threads": threads, "setup": setup, "request": request,
            "points": points}
    done = subprocess.run([sys.executable, "-c", SWEEP_CHILD, json.dumps(case)], capture_output=True, text=True,
                          timeout=900, env=env)
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, done.stderr, results


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,setup,program", SWEPT_REQUESTS, ids=[r[0] for r in SWEPT_REQUESTS])
def test_an_allocation_failing_anywhere_in_a_writing_request_leaves_the_tree_before_or_after(
        tmp_path, name, setup, program, threads):
    code, err, whole = sweep_child(str(tmp_path), threads, setup, program, [1 << 62])
    assert code == 0, err[-3000:]
    calls = whole[0]["calls"]
    if calls == 0:
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    answer = whole[0]["after"]
    assert whole[0]["outcome"] == "ok" and answer != whole[0]["before"] and not answer["hidden"], whole[0]
    if os.environ.get("ZELKOR_FULL_ALLOCATION_SWEEP"):
        points = list(range(1, calls + 3))
    else:
        # A request on eight threads makes a few more or fewer calls from run to run.
        points = sorted(set(range(1, calls, STRIDE)) | set(range(max(1, calls - LAST_POINTS), calls + 3)))
    shares = [points[i::CHILDREN] for i in range(CHILDREN)]
    cut, appended = leases_here(str(tmp_path)), appended_to(program)
    with concurrent.futures.ThreadPoolExecutor(CHILDREN) as pool:
        runs = list(pool.map(lambda share: sweep_child(str(tmp_path), threads, setup, program, share), shares))
    wrong = []
    for share, (code, err, results) in zip(shares, runs):
        assert code == 0, "after point %s: exit %d\n%s" % ([r["point"] for r in results][-1:], code, err[-3000:])
        assert len(results) == len(share)
        for r in results:
            # Never a mix of the two, nor a hidden file left: a request that succeeded left its whole answer, one
            # that raised left the tree as it found it (nothing after the commit allocates).
            if not (r["after"] == answer if r["outcome"] == "ok" else
                    left_as_found(r["after"], r["before"], appended, cut)):
                wrong.append((r["point"], r["outcome"], r["after"]))
    assert not wrong, "%d of %d points leave another tree, e.g. %s" % (len(wrong), len(points), wrong[:2])


def csv_rows(path):
    with open(path, newline="") as handle:
        return list(csv.reader(handle))


def blocks_of(rows, sizes):
    """The rows cut into blocks of the given sizes, each as a sorted list: the rows of one write, whichever thread
    wrote which."""
    cut, at = [], 0
    for size in sizes:
        cut.append(sorted(rows[at:at + size]))
        at += size
    return cut + ([rows[at:]] if at < len(rows) else [])


K = "k(1). k(2). k(3)."
M = "m(7). m(8)."
J = "j(20). j(21). j(22). j(23)."
OVERWRITE_K = '&write_csv("s.csv";single_file=1;X) :- k(X).'
OVERWRITE_J = '&write_csv("s.csv";single_file=1;X) :- j(X).'
APPEND_M = '&write_csv("s.csv";single_file=1,mode="append";X) :- m(X).'
APPEND_J = '&write_csv("s.csv";single_file=1,mode="append";X) :- j(X).'
DERIVED_M = "dm(X) :- m(X), X > 0. "
APPEND_DM = '&write_csv("s.csv";single_file=1,mode="append";X) :- dm(X).'
OVERWRITE_DM = '&write_csv("s.csv";single_file=1;X) :- dm(X).'
KS, MS, JS = [["1"], ["2"], ["3"]], [["7"], ["8"]], [["20"], ["21"], ["22"], ["23"]]

# (name, earlier s.csv or None, program, the blocks of rows after the header, each a write's rows in any order).
ONE_FILE_TWICE = [
    ("overwrite, then append", None, f"{K} {M} {OVERWRITE_K} {APPEND_M}", [KS, MS]),
    ("append, then overwrite", None, f"{K} {M} {APPEND_M} {OVERWRITE_K}", [KS, MS]),
    ("append of a later stratum, then overwrite", None, f"{K} {M} {DERIVED_M} {APPEND_DM} {OVERWRITE_K}", [KS, MS]),
    ("onto an earlier file: append, then overwrite", "X\n5\n", f"{K} {M} {APPEND_M} {OVERWRITE_K}", [KS, MS]),
    ("two appends and an overwrite", "X\n5\n", f"{K} {M} {J} {APPEND_J} {OVERWRITE_K} {APPEND_M}", [KS, JS, MS]),
    ("two appends onto an earlier file", "X\n5\n", f"{M} {J} {APPEND_J} {APPEND_M}", [[["5"]], JS, MS]),
    ("two appends, no earlier file", None, f"{M} {J} {APPEND_M} {APPEND_J}", [MS, JS]),
    ("two overwrites: the later in the text decides", None, f"{K} {J} {OVERWRITE_K} {OVERWRITE_J}", [JS]),
    ("two overwrites, the other order", None, f"{K} {J} {OVERWRITE_J} {OVERWRITE_K}", [KS]),
    ("two overwrites, the earlier of a later stratum", None, f"{K} {M} {DERIVED_M} {OVERWRITE_DM} {OVERWRITE_K}",
     [KS]),
    ("two overwrites, the later of a later stratum", None, f"{K} {M} {DERIVED_M} {OVERWRITE_K} {OVERWRITE_DM}",
     [MS]),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,earlier,program,blocks", ONE_FILE_TWICE, ids=[c[0] for c in ONE_FILE_TWICE])
def test_writes_of_one_request_to_one_single_file_are_all_its_answer(name, earlier, program, blocks, threads):
    for run in range(6):
        if earlier is None:
            if os.path.exists("s.csv"):
                os.remove("s.csv")
        else:
            with open("s.csv", "w") as handle:
                handle.write(earlier)
        zelkordb.db({"-t": str(threads)}).run(program)
        rows = csv_rows("s.csv")
        assert rows[0] == ["X"], (run, rows)
        assert blocks_of(rows[1:], [len(b) for b in blocks]) == [sorted(b) for b in blocks], (run, rows)
        assert sorted(os.listdir(".")) == ["s.csv", "zkdb.log"]


# Two overwrites of one single Parquet file: the later in the text decides, read back by the engine.
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("first,second,kept", [("k", "j", JS), ("j", "k", KS)])
def test_two_overwrites_of_one_parquet_file_keep_the_later(first, second, kept, threads):
    for run in range(6):
        zelkordb.db({"-t": str(threads)}).run(
            f'{K} {J} &write_parquet("s.parquet";single_file=1;X) :- {first}(X). '
            f'&write_parquet("s.parquet";single_file=1;X) :- {second}(X).')
        db = zelkordb.db({"-t": "1"})
        db.run('r(X) :- &read_parquet("s.parquet";;X). r(X)?')
        assert sorted(db.get_table("r", 1).tuples()) == sorted((int(v[0]),) for v in kept), run
        assert sorted(os.listdir(".")) == ["s.parquet", "zkdb.log"]


BIG_APPEND_CHILD = r"""
import sys, numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": sys.argv[1]})
db.load_df(pd.DataFrame({"x": np.arange(10, 10 + int(sys.argv[2]), dtype=np.int64)}), "big")
print("loaded", flush=True)
try:
    db.run(sys.argv[3])
    print("@ok", flush=True)
except Exception as error:
    print("@error " + str(error).splitlines()[0], flush=True)
"""


def start_big_append(threads, rows, program):
    child = subprocess.Popen([sys.executable, "-c", BIG_APPEND_CHILD, str(threads), str(rows), program],
                             env=module_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert child.stdout.readline() == "loaded\n"
    return child


def outcome_of(child):
    line = child.stdout.readline()
    while line and not line.startswith("@"):
        line = child.stdout.readline()
    child.wait()
    return line.strip()


# A large append, then an output of the same request that cannot be placed (its single file's name is a folder's):
# a reader of the file, polling it all along, sees the earlier rows only.
@pytest.mark.parametrize("threads", [1, 8])
def test_a_reader_never_sees_the_rows_of_an_append_whose_request_fails(threads):
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n")
    os.makedirs("d.csv/inside")
    child = start_big_append(threads, 3000000, 'k(1). &write_csv("s.csv";single_file=1,mode="append";X) :- big(X). '
                                              'n(X) :- big(X), X < 12. &write_csv("d.csv";single_file=1;X) :- n(X).')
    seen = set()
    while child.poll() is None:
        with open("s.csv", "rb") as handle:
            seen.add(len(handle.read()))
    outcome = outcome_of(child)
    with open("s.csv", "rb") as handle:
        seen.add(len(handle.read()))
    assert seen == {4}
    assert outcome.startswith('@error Could not write file "d.csv":Is a directory'), outcome
    assert sorted(os.listdir(".")) == ["d.csv", "s.csv", "zkdb.log"]


# A process killed while it appends a large block to a file (in the copy, or at a random moment), then an append of
# a few rows: the file holds the earlier rows, the killed block whole or not at all, then the new rows, each whole.
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_killed_part_way_is_never_built_on(threads):
    import random
    # Without a lease the killed block is not cut off but its bytes become line feeds in place, skipped by reads.
    cut = leases_here()
    block = 1500000
    expected_block = [[str(v)] for v in range(10, 10 + block)]
    rounds = 6
    whole = 0
    for round in range(rounds):
        with open("s.csv", "w") as handle:
            handle.write("X\n1\n")
        child = start_big_append(threads, block, '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).')
        if round % 3 != 2:
            # While the rows are copied onto the file or, past the pass's own hidden file, onto a second one.
            deadline = time.monotonic() + 60
            while child.poll() is None and time.monotonic() < deadline:
                try:
                    hidden = [os.path.getsize(name) for name in os.listdir(".") if name.startswith(".s.")]
                    if os.path.getsize("s.csv") > 1 << 20 or (len(hidden) > 1 and min(hidden) > 1 << 20):
                        break
                except FileNotFoundError:
                    pass
        else:
            time.sleep(random.uniform(0.0, 1.5))
        child.send_signal(signal.SIGKILL)
        child.wait()
        zelkordb.db({"-t": str(threads)}).run('m(7). m(8). &write_csv("s.csv";single_file=1,mode="append";X) :- m(X).')
        rows = csv_rows("s.csv")
        assert rows[:2] == [["X"], ["1"]], round
        if not cut and len(rows) != 2 + block + 2:
            with open("s.csv", "rb") as handle:
                data = handle.read()
            assert set(data[len(b"X\n1\n"):-len(b"7\n8\n")]) <= {0x0A}, (round, len(data))
            rows = [row for row in rows if row]
        if len(rows) == 2 + block + 2:
            whole += 1
            assert sorted(rows[2:2 + block], key=lambda r: int(r[0])) == expected_block, round
        assert len(rows) in (4, 2 + block + 2), (round, len(rows), rows[-3:])
        assert sorted(rows[-2:]) == [["7"], ["8"]], (round, rows[-3:])
    assert whole < rounds, "every writer finished before it was killed"


# A write that fails for want of room names the file the user asked for, not the hidden one it is written under.
FULL_DISK_CHILD = r"""
import resource, signal, sys, zelkordb
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
db = zelkordb.db({"-t": "2"})
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, resource.RLIM_INFINITY))
try:
    db.run(sys.argv[1])
except Exception as error:
    print("@" + str(error).splitlines()[0], flush=True)
"""


@pytest.mark.parametrize("program,message", [
    ('big(X) :- &read_csv("rows.csv";;X). &write_csv("s.csv";single_file=1;X) :- big(X).',
     'Could not write file "s.csv":File too large'),
    ('big(X) :- &read_csv("rows.csv";;X). &write_parquet("p.parquet";single_file=1;X) :- big(X).',
     'Could not write file "p.parquet":File too large'),
])
def test_a_write_that_fails_names_the_target(program, message):
    with open("rows.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (1000000 + i) for i in range(50000)))
    done = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, program],
                          env=module_env(), capture_output=True, text=True, timeout=120)
    lines = [line for line in done.stdout.splitlines() if line.startswith("@")]
    assert lines == ["@" + message], done.stdout[-2000:] + done.stderr[-2000:]
    assert sorted(os.listdir(".")) == ["rows.csv", "zkdb.log"]


# An append that would take the file past the process's limit of file size fails before anything of the request is
# placed: the earlier output is never moved aside and back (which changes its files' status times), the file keeps
# its bytes, and the message names it.
def test_an_append_past_the_file_size_limit_fails_before_anything_is_placed():
    with open("rows.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (1000000 + i) for i in range(2000)))
    with open("s.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (2000000 + i) for i in range(7000)))
    zelkordb.db({"-t": "2"}).run('k(1). k(2). &write_csv("out";;X) :- k(X). &write_csv("t.csv";single_file=1;X) :- k(X).')
    with open("s.csv", "rb") as handle:
        earlier = handle.read()
    assert len(earlier) < 1 << 16 < len(earlier) + 16000

    def status():
        names = ["t.csv", "s.csv"] + [os.path.join("out", n) for n in sorted(os.listdir("out"))]
        return {name: os.lstat(name).st_ctime_ns for name in names}

    kept = status()
    time.sleep(0.05)
    done = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD,
                           'big(X) :- &read_csv("rows.csv";;X). m(X) :- big(X), X < 1000003. '
                           '&write_csv("out";;X) :- m(X). &write_csv("t.csv";single_file=1;X) :- m(X). '
                           '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).'],
                          env=module_env(), capture_output=True, text=True, timeout=120)
    assert {name: time for name, time in status().items() if name != "s.csv"} == \
        {name: time for name, time in kept.items() if name != "s.csv"}
    lines = [line for line in done.stdout.splitlines() if line.startswith("@")]
    assert lines == ['@Could not write file "s.csv":File too large (the request\'s output is not written)'], \
        done.stdout[-2000:] + done.stderr[-2000:]
    with open("s.csv", "rb") as handle:
        assert handle.read() == earlier
    assert sorted(os.listdir(".")) == ["out", "rows.csv", "s.csv", "t.csv", "zkdb.log"]
