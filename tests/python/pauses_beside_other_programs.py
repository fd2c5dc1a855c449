"""The engine paused at each system call of an act on a file others share (a placing: an overwrite of a folder, of a
single CSV or Parquet file, partitions, an append onto a single CSV file; a take-back of a killed append by the next
read; a take-out of the rows a record of killed rows names; the undo of an append that failed; a single overwrite
killed a step or two after; a read of a Parquet file), while another program acts on the act's file: it appends a
line, rewrites bytes in place with as many of its own, renames a file of its own over it, makes a second name for it,
keeps it open and appends once the engine goes on, holds a lock of it for a moment, or (beside an append) cuts the
file it has open from before and writes its own lines; a Parquet file it restores from a copy of its length with its
times, or changes the status of alone. A model apart from the engine then checks every file's bytes: every byte the
other program wrote is at a name it gave them (or went with an earlier output that an overwrite, which succeeded,
replaces as it should), no killed row is read by any name, and the act either succeeded with a whole output or was
refused with one of the README's messages. Not collected by pytest (it runs for long; the suite runs a sample of it);
run it as

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/pauses_beside_other_programs.py --all

from the repository root (every step of every kind, every action, at -t 1 and -t 8), or with `--rounds N --seed S`
for a random sample. It prints one line per broken case and a table of cases per act and action; it exits 1 where a
case broke."""
import argparse
import collections
import concurrent.futures
import csv
import fcntl
import io
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zelkordb  # noqa: E402
from conftest import OWN_KILLED_ROWS, PausedChild  # noqa: E402

PRELOADS = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload")
PAUSING = os.path.join(PRELOADS, "libzelkor_pausing_steps.so")
KILLING = os.path.join(PRELOADS, "libzelkor_killing_steps.so")
FAILING = os.path.join(PRELOADS, "libzelkor_failing_new.so")
KIND_NAMES = ["placing step", "folder lock", "read", "write lease", "truncate", "positioned write", "write"]

# Runs the request with the pausing preload counting every kind of step (kind null) or holding the n-th step of a
# kind; a killing or failing preload armed where asked. Prints the outcome, the steps counted and the rows of r/1.
CHILD = r"""
import ctypes, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
if case["big"]:
    x = np.arange(case["first"], case["first"] + case["big"], dtype=np.int64)
    db.load_df(pd.DataFrame({"x": x}), "big")
    db.load_df(pd.DataFrame({"p": x % 4, "x": x}), "part")
pausing = ctypes.CDLL(case["pausing"])
pausing.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
pausing.pausing_steps_counted.argtypes = [ctypes.c_int]
pausing.pausing_steps_counted.restype = ctypes.c_int64
if case["kind"] is None:
    pausing.pausing_steps_count()
else:
    pausing.pausing_steps_arm(case["kind"], case["n"], case["reached"].encode(), case["release"].encode())
failing = None
if case["kill"]:
    killing = ctypes.CDLL(case["killing"])
    killing.killing_steps_arm.argtypes = [ctypes.c_int64]
    killing.killing_steps_arm(case["kill"])
if case["fail"]:
    failing = ctypes.CDLL(case["failing"])
    failing.failing_new_arm.argtypes = [ctypes.c_int64]
    failing.failing_new_disarm.restype = ctypes.c_int64
    failing.failing_new_arm(case["fail"])
print("started", flush=True)
rows = None
try:
    db.run(case["request"])
    outcome = "ok"
    if "r(X)?" in case["request"]:
        rows = sorted(r[0] for r in db.get_table("r", 1).tuples())
except MemoryError:
    outcome = "MemoryError"
except Exception as error:
    outcome = "error " + str(error)
calls = failing.failing_new_disarm() if failing else 0
print("@" + json.dumps({"outcome": outcome, "rows": rows, "calls": calls,
                        "counts": [pausing.pausing_steps_counted(k) for k in range(7)]}), flush=True)
"""

# The README's refusals an act may end in, beside another program.
DOCUMENTED = [
    "holds rows of a process killed while it appended them",
    "a take-out of them was cut short there",
    "a file was put at its name while the request placed its output",
    "a file was made at its name while the request placed its rows",
    "it was replaced while the request appended its rows",
    "it was written in place by another program while the request appended its rows",
    "Could not take back the output",
]

# The other program's bytes: values no request writes.
LINE, KEPT_LINE, RENAMED, REWRITTEN = -900001, -900002, -900003, -900004
# "rewrite anew": a program that has the file open (r+) from before the request cuts it and writes its own lines.
ACTIONS = ["outside append", "in-place rewrite", "rename over", "new name", "open kept", "lock taken", "rewrite anew"]
# Actions only some acts meet (Act.actions): a copy of the file restored over it in place, of its length, with its
# times (cp -p, rsync --inplace -t); a chmod, an attribute and a chown, which change no byte.
ALL_ACTIONS = ACTIONS + ["restore with times", "status change"]


class Engine(PausedChild):
    def __init__(self, threads, request, kind=None, n=0, big=0, first=0, kill=0, fail=0):
        libraries = [PAUSING] + ([KILLING] if kill else []) + ([FAILING] if fail else [])
        self.start(CHILD, {"threads": threads, "request": request, "kind": kind, "n": n, "big": big, "first": first,
                           "kill": kill, "fail": fail, "pausing": PAUSING, "killing": KILLING, "failing": FAILING},
                   libraries)

    def outcome(self):
        result, err, code = self.result()
        if code < 0:
            return {"outcome": "killed", "rows": None, "counts": [0] * 7, "calls": 0}
        assert result is not None, err
        return json.loads(result)

    def reached_or_ended(self):
        deadline = time.monotonic() + 120
        while not os.path.exists(self.reached) and self.child.poll() is None:
            assert time.monotonic() < deadline, "neither paused nor ended"
            time.sleep(0.002)
        return os.path.exists(self.reached)


def content(path):
    with open(path, "rb") as handle:
        return handle.read()


def put(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def csv_of(values, header=b"X"):
    return header + b"\n" + b"".join(b"%d\n" % v for v in values)


def values_in(data, column=0):
    """The integers of a CSV file's column, by Python's csv module, its header left out."""
    rows = list(csv.reader(io.StringIO(data.decode(errors="replace"))))[1:]
    return [int(row[column]) for row in rows if row and row[column].lstrip("-").isdigit()]


def engine_read(read):
    """The rows of r/1 after `read`, or the first line of its refusal."""
    db = zelkordb.db({"-t": "4"})
    try:
        db.run(read + " r(X)?")
    except RuntimeError as error:
        return str(error)
    return sorted(r[0] for r in db.get_table("r", 1).tuples())


def documented(message):
    return any(text in message for text in DOCUMENTED)


def visible_files(folder):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(folder) for n in names if not n.startswith("."))


# An act: `setup(threads)` makes its files in the working folder and gives a context: the file the other program
# acts on ("target"), the engine's request and its options, the target's bytes as the act found it ("found"), the
# killed rows' bytes on it ("killed_bytes", of the rows "killed"), the whole contents the model allows it to end with
# ("whole", given the outcome), and how to read it by the engine.
class Act:
    overwrite = False
    folder = None
    column = 0
    expected_outcome = "ok"
    # The outcome of the act's run beside no other program, which counts its steps, where it is not the expected one.
    counted_outcome = None
    # The other programs' actions and the kinds of steps (None: all) the act is paused at.
    actions = ACTIONS
    kinds = None
    # Whether the act appends rows, which "rewrite anew" cuts off while they land.
    appends = False

    def __init__(self, name):
        self.name = name

    def header(self):
        return b"P,X" if self.column else b"X"

    def line(self, value):
        return (b"1,%d\n" if self.column else b"%d\n") % value

    def read_of(self, path):
        if path.endswith(".parquet"):
            return 'r(X) :- &read_parquet("%s";;X).' % path
        return ('r(X) :- &read_csv("%s";;P,X).' if self.column else 'r(X) :- &read_csv("%s";;X).') % path


def earlier_by_engine(request):
    zelkordb.db({"-t": "1"}).run(request)


class FolderOverwrite(Act):
    """An overwrite of a folder (CSV, or partitions) over an earlier output of one file there."""
    overwrite = True

    def __init__(self, name, partitions):
        super().__init__(name)
        self.partitions = partitions
        self.column = 1 if partitions else 0
        self.folder = "pp" if partitions else "out"

    def write(self, source):
        if self.partitions:
            return '&write_csv("pp";partitions="P";P,X) :- %s(P,X).' % source
        return '&write_csv("out";;X) :- %s(X).' % source

    def setup(self, threads):
        earlier_by_engine(("e(1, 1). e(1, 2). e(1, 3). " if self.partitions else "e(1). e(2). e(3). ") +
                          self.write("e"))
        target, = visible_files(self.folder)
        new = list(range(2000000, 2000040))
        return {"target": target, "request": self.write("part" if self.partitions else "big"), "big": len(new),
                "first": new[0], "found": content(target), "earlier": [1, 2, 3], "new": new, "killed": set(),
                "read": self.read_of(self.folder)}


class SingleOverwrite(Act):
    overwrite = True

    def __init__(self, name, parquet):
        super().__init__(name)
        self.parquet = parquet
        self.path = "sp.parquet" if parquet else "s.csv"

    def write(self, source):
        return '&write_%s("%s";single_file=1;X) :- %s(X).' % ("parquet" if self.parquet else "csv", self.path, source)

    def setup(self, threads):
        earlier_by_engine("e(1). e(2). e(3). " + self.write("e"))
        new = list(range(2000000, 2000040))
        read = ('r(X) :- &read_parquet("%s";;X).' if self.parquet else 'r(X) :- &read_csv("%s";;X).') % self.path
        return {"target": self.path, "request": self.write("big"), "big": len(new), "first": new[0],
                "found": content(self.path), "earlier": [1, 2, 3], "new": new, "killed": set(), "read": read}


class KilledOverwrite(SingleOverwrite):
    """A single CSV overwrite killed `later` steps after the placing step before which another program renamed its
    file over the target: before its swap of the new file with the target, between that swap and its look at what it
    took, or after. The next access (the model's reads) leaves the other program's file at the target."""
    overwrite = False
    expected_outcome = "killed"
    counted_outcome = "ok"
    actions = ["rename over"]
    kinds = [0]

    def __init__(self, name, later):
        super().__init__(name, False)
        self.later = later

    def setup(self, threads):
        ctx = super().setup(threads)
        ctx.update(new=[], kill_after=self.later)
        return ctx


class ParquetRead(Act):
    """A read of a Parquet file of several row groups, paused at each of its reads: the file reads whole as one of the
    two files (the one it was, or the copy restored over it with its times), or the read fails saying it was written
    while read; one whose status alone changed reads exactly."""
    actions = ["restore with times", "status change"]
    kinds = [2]
    ROWS = 1000000

    def setup(self, threads):
        import numpy as np
        import pandas as pd
        os.makedirs("copies")
        for path, first in (("p.parquet", 0), ("copies/p.parquet", 5000000)):
            db = zelkordb.db({"-t": "1"})
            db.load_df(pd.DataFrame({"x": np.arange(first, first + self.ROWS, dtype=np.int64)}), "v")
            db.run('&write_parquet("%s";single_file=1;X) :- v(X).' % path)
        assert os.path.getsize("p.parquet") == os.path.getsize("copies/p.parquet")
        return {"target": "p.parquet", "request": 'r(X) :- &read_parquet("p.parquet";;X). r(X)?', "big": 0,
                "first": 0, "found": content("p.parquet"), "earlier": [], "new": [], "killed": set(),
                "versions": [list(range(0, self.ROWS)), list(range(5000000, 5000000 + self.ROWS))],
                "read": self.read_of("p.parquet")}

    def judge(self, ctx, other, outcome):
        message = outcome["outcome"]
        restored = other.action == "restore with times"
        if message != "ok":
            refused = restored and "it was written while it was read" in message
            return ([] if refused else ["the read refused: " + message[:300]]), True
        if outcome["rows"] not in (ctx["versions"] if restored else ctx["versions"][:1]):
            rows = outcome["rows"]
            return ["the read gives %d rows, not one file's (%s ... %s)" % (len(rows), rows[:2], rows[-2:])], True
        return [], True


class InPlaceAppend(Act):
    appends = True

    def __init__(self, name, rows=40):
        super().__init__(name)
        self.rows = rows

    def setup(self, threads):
        put("a.csv", csv_of([1, 2, 3]))
        new = list(range(2000000, 2000000 + self.rows))
        return {"target": "a.csv", "request": '&write_csv("a.csv";single_file=1,mode="append";X) :- big(X).',
                "big": len(new), "first": new[0], "found": content("a.csv"), "earlier": [1, 2, 3], "new": new,
                "killed": set(), "read": 'r(X) :- &read_csv("a.csv";;X).'}


KILLED_ROWS = 200000


def killed_append(threads):
    """a.csv of three rows and the first write of an append of many rows onto it, killed at its second placing
    step: the killed bytes and rows."""
    put("a.csv", csv_of([1, 2, 3]))
    child = Engine(threads, '&write_csv("a.csv";single_file=1,mode="append";X) :- big(X).', big=KILLED_ROWS,
                   first=1000000, kill=2)
    assert child.outcome()["outcome"] == "killed"
    data = content("a.csv")
    assert data.startswith(csv_of([1, 2, 3])) and len(data) > len(csv_of([1, 2, 3]))
    return data[len(csv_of([1, 2, 3])):], set(range(1000000, 1000000 + KILLED_ROWS))


class TakeBack(Act):
    """The next engine access after a killed append takes its rows back: a read, or an append."""

    def __init__(self, name, by_append):
        super().__init__(name)
        self.by_append = by_append

    def setup(self, threads):
        killed_bytes, killed = killed_append(threads)
        request = ('q(3000000). &write_csv("a.csv";single_file=1,mode="append";X) :- q(X).' if self.by_append
                   else 'r(X) :- &read_csv("a.csv";;X). r(X)?')
        return {"target": "a.csv", "request": request, "big": 0, "first": 0, "found": content("a.csv"),
                "earlier": [1, 2, 3], "new": [3000000] if self.by_append else [], "killed": killed,
                "killed_bytes": killed_bytes, "read": 'r(X) :- &read_csv("a.csv";;X).'}


class TakeOut(Act):
    """A killed append's rows a record names (as a take-out that stopped half way leaves them), where asked with a
    line another program appended after them, taken out by a read."""

    def __init__(self, name, logged):
        super().__init__(name)
        self.logged = logged

    def setup(self, threads):
        from test_reads_hold_their_files import killed_rows_record
        killed = set(range(1000000, 1000000 + KILLED_ROWS))
        killed_bytes = b"".join(b"%d\n" % v for v in sorted(killed))
        put("a.csv", csv_of([1, 2, 3]) + killed_bytes + self.logged)
        start = len(csv_of([1, 2, 3]))
        put(OWN_KILLED_ROWS, killed_rows_record(".", "a.csv", [(start, start + len(killed_bytes))]))
        return {"target": "a.csv", "request": 'r(X) :- &read_csv("a.csv";;X). r(X)?', "big": 0, "first": 0,
                "found": content("a.csv"), "earlier": [1, 2, 3] + values_in(csv_of([]) + self.logged), "new": [],
                "killed": killed, "killed_bytes": killed_bytes, "after_killed": self.logged,
                "read": 'r(X) :- &read_csv("a.csv";;X).'}


class FailedAppendUndo(Act):
    """An append of three rows whose allocation `point` fails after its rows landed: they are taken off again."""
    expected_outcome = "MemoryError"
    appends = True
    points = {}

    def request(self):
        return 'm(7). m(8). m(9). &write_csv("a.csv";single_file=1,mode="append";X) :- m(X).'

    def available(self):
        """Whether the preloaded operator new is the one called: a sanitizer runtime's comes first."""
        put("a.csv", csv_of([1, 2, 3]))
        return Engine(1, self.request(), fail=1 << 62).outcome()["calls"] > 0

    def point(self, threads):
        """The last allocation whose failure undoes rows already on the file (found once per thread count)."""
        if threads not in self.points:
            put("a.csv", csv_of([1, 2, 3]))
            calls = Engine(threads, self.request(), fail=1 << 62).outcome()["calls"]
            found = None
            for point in range(calls, max(0, calls - 400), -1):
                put("a.csv", csv_of([1, 2, 3]))
                done = Engine(threads, self.request(), fail=point).outcome()
                # Undone by a truncate, or, where the file is not had alone, by writes of line feeds over them.
                if done["outcome"] == "MemoryError" and (done["counts"][4] > 0 or done["counts"][5] > 0):
                    found = point
                    break
            self.points[threads] = found
        return self.points[threads]

    def setup(self, threads):
        point = self.point(threads)
        assert point is not None, "no allocation's failure undoes the rows"
        put("a.csv", csv_of([1, 2, 3]))
        return {"target": "a.csv", "request": self.request(), "big": 0, "first": 0, "fail": point,
                "found": content("a.csv"), "earlier": [1, 2, 3], "new": [], "killed": {7, 8, 9},
                "read": 'r(X) :- &read_csv("a.csv";;X).'}


ACTS = [
    FolderOverwrite("folder overwrite", False),
    SingleOverwrite("single CSV overwrite", False),
    SingleOverwrite("single Parquet overwrite", True),
    FolderOverwrite("partitions overwrite", True),
    InPlaceAppend("in-place append"),
    # Rows that go onto the file in several writes, so that another program can act between two of them.
    InPlaceAppend("in-place append of 300k", 300000),
    TakeBack("take-back by a read", False),
    TakeBack("take-back by an append", True),
    TakeOut("take-out by truncate", b""),
    TakeOut("take-out moving a line", b"-7\n"),
    FailedAppendUndo("failed append's undo"),
    KilledOverwrite("single CSV overwrite killed a step after", 1),
    KilledOverwrite("single CSV overwrite killed two steps after", 2),
    ParquetRead("Parquet read"),
]
ACT_NAMES = [a.name for a in ACTS]


def act_named(name):
    return ACTS[ACT_NAMES.index(name)]


def actions_of(act_name, actions=ACTIONS):
    """The actions of `actions` another program takes beside the act: those the act meets, a rewrite anew only beside
    an append."""
    act = act_named(act_name)
    return [a for a in actions if a in act.actions and (a != "rewrite anew" or act.appends)]


def run_engine(act, ctx, threads, kind=None, n=0):
    kill = n + ctx["kill_after"] if kind is not None and ctx.get("kill_after") else 0
    return Engine(threads, ctx["request"], kind, n, ctx["big"], ctx["first"], kill=kill, fail=ctx.get("fail", 0))


def steps_of(act_name, threads):
    """The act's steps of each kind, from a run that is not paused, in a folder of its own."""
    act = act_named(act_name)
    where = tempfile.mkdtemp(prefix="zelkor-count-")
    os.chdir(where)
    try:
        ctx = act.setup(threads)
        done = run_engine(act, ctx, threads).outcome()
        assert done["outcome"] == (act.counted_outcome or act.expected_outcome) or documented(done["outcome"]), (act_name, done["outcome"])
        return done["counts"]
    finally:
        os.chdir("/")
        shutil.rmtree(where, ignore_errors=True)


class Other:
    """Another program's action on the act's file while the engine is paused; `after_release` runs once the engine
    goes on, `end` once the engine's request has ended. What it wrote is kept for the model."""

    def __init__(self, action, act, ctx):
        self.action, self.act, self.ctx = action, act, ctx
        self.target = ctx["target"]
        self.handle = None
        self.alias = None
        self.lock_thread = None
        self.wrote = None
        self.changed_under_lock = False

    def before(self):
        """Before the engine starts: the rewriter opens the file it rewrites later."""
        if self.action == "rewrite anew" and os.path.exists(self.target):
            self.handle = open(self.target, "r+b", buffering=0)

    def at_pause(self):
        target, act = self.target, self.act
        if self.action in ("outside append", "open kept") and not os.path.exists(target):
            # A file made new at the name, with its header.
            put(target, act.header() + b"\n")
        if self.action == "outside append":
            with open(target, "ab") as handle:
                handle.write(act.line(LINE))
            self.wrote = act.line(LINE)
        elif self.action == "in-place rewrite":
            data = content(target)
            start, end = self.rewritten_range(data)
            new = bytes(b if b in b"\n,-" else ord("5") for b in data[start:end])
            with open(target, "r+b") as handle:
                handle.seek(start)
                handle.write(new)
            self.wrote = new
        elif self.action == "rename over":
            self.wrote = act.header() + b"\n" + act.line(RENAMED)
            put(target + ".saving", self.wrote)
            os.replace(target + ".saving", target)
        elif self.action == "new name":
            os.makedirs("others", exist_ok=True)
            self.alias = os.path.join("others", os.path.basename(target))
            os.link(target, self.alias)
        elif self.action == "open kept":
            self.handle = open(target, "ab", buffering=0)
        elif self.action == "lock taken":
            self.handle = open(target, "r+b")
            fcntl.lockf(self.handle, fcntl.LOCK_EX)
            self.locked = self.locked_bytes()
        elif self.action == "restore with times":
            before = os.stat(target)
            self.wrote = content(os.path.join("copies", os.path.basename(target)))
            with open(target, "r+b") as handle:
                handle.write(self.wrote)
            os.utime(target, ns=(before.st_atime_ns, before.st_mtime_ns))
        elif self.action == "status change":
            os.chmod(target, 0o600)
            os.setxattr(target, "user.note", b"1")
            os.chown(target, os.getuid(), os.getgid())
        elif self.action == "rewrite anew":
            if self.handle is None or os.fstat(self.handle.fileno()).st_ino != os.stat(target).st_ino:
                self.handle = open(target, "r+b", buffering=0)
            self.wrote = act.header() + b"\n" + act.line(REWRITTEN)
            self.handle.truncate(0)
            os.pwrite(self.handle.fileno(), self.wrote, 0)

    def locked_bytes(self):
        """The bytes of the file locked, whatever name it has now."""
        size = os.fstat(self.handle.fileno()).st_size
        return os.pread(self.handle.fileno(), size, 0) if size else b""

    def rewritten_range(self, data):
        """The killed rows where the file holds them; else the rows after the header (a Parquet file's pages)."""
        if self.ctx.get("killed_bytes") and data.startswith(self.ctx["found"][:len(csv_of([1, 2, 3]))]):
            start = len(csv_of([1, 2, 3]))
            killed = self.ctx["killed_bytes"]
            if data[start:start + len(killed)] == killed:
                return start, start + len(killed)
        if data.startswith(b"PAR1"):
            return 4, max(4, len(data) - 8)
        return data.index(b"\n") + 1, len(data)

    def after_release(self):
        if self.action == "open kept":
            self.wrote = self.act.line(KEPT_LINE)
            self.handle.write(self.wrote)
        elif self.action == "lock taken":
            def let_go():
                time.sleep(0.3)
                # The engine waits for the lock, or refuses: it changes nothing of the file while it is held.
                now = self.locked_bytes()
                self.changed_under_lock = now != self.locked and (len(self.locked), len(now))
                fcntl.lockf(self.handle, fcntl.LOCK_UN)
                self.handle.close()
            self.lock_thread = threading.Thread(target=let_go)
            self.lock_thread.start()

    def end(self):
        if self.lock_thread is not None:
            self.lock_thread.join()
        elif self.handle is not None:
            self.handle.close()


def rows_are(got, first, then):
    """Whether `got` is the rows `first`, in order, then those of `then` in any order (at -t 8 a request's rows go
    onto a file in the order its workers end)."""
    return got[:len(first)] == first and sorted(got[len(first):]) == sorted(then)


def remove_once(data, part):
    at = data.find(part)
    return data if at < 0 else data[:at] + data[at + len(part):]


def judge(act, ctx, other, outcome, kind):
    """The faults the model finds once the engine and the other program are done: a list of texts."""
    if hasattr(act, "judge"):
        return act.judge(ctx, other, outcome)
    faults = []
    target = ctx["target"]
    message = outcome["outcome"]
    # A kill that comes after the act's last step leaves it done.
    ok = message == act.expected_outcome or act.expected_outcome == "killed" and message == "ok"
    if not ok and not documented(message):
        faults.append("outcome not documented: " + message[:300])
    # Reads of the killed rows, by the act itself and by every name afterwards (twice: a refusal may settle).
    reads = [outcome["rows"]] if outcome["rows"] is not None else []
    names = [act.folder or target] + ([other.alias] if other.alias else [])
    settled = {}
    for name in names:
        for _ in range(2):
            got = engine_read(act.read_of(name) if act.folder is None or name != act.folder else ctx["read"])
            if isinstance(got, list):
                reads.append(got)
                break
            if not documented(got) and "No files found" not in got and not (
                    name.endswith(".parquet") and other.action in ("outside append", "in-place rewrite",
                                                                     "open kept", "rename over")):
                faults.append("a read by %s refused, not as documented: %s" % (name, got[:300]))
        settled[name] = got
    if other.changed_under_lock:
        faults.append("the file changed while the other program held its lock (%d bytes, then %d)"
                      % other.changed_under_lock)
    # A failed append's rows that another program's open keeps from being taken out stay whole, named in the log's
    # warning.
    kept_and_named = isinstance(act, FailedAppendUndo) and os.path.exists("zkdb.log") and (
        'Warning: the rows appended to "%s" stay' % target in content("zkdb.log").decode(errors="replace")) and all(
        sorted(v for v in rows if v in ctx["killed"]) in ([], sorted(ctx["killed"])) for rows in reads)
    if any(set(rows) & ctx["killed"] for rows in reads) and not kept_and_named:
        faults.append("a killed row was read")
    exists = os.path.exists(target)
    data = content(target) if exists else None
    # Whether the other program's bytes went with an earlier output the overwrite replaced, as it should: where the
    # overwrite succeeded and the file it acted on is no longer at the name (or the name holds the new output).
    superseded = act.overwrite and ok and other.action != "rename over" and not ctx.get("of_new_output")
    # A file renamed over a folder's earlier output is one the overwrite replaces; so is one renamed over any target
    # before the request's folder lock, which comes before its plan looks at the target (as a rename before the
    # request).
    superseded_by_rename = (act.overwrite and ok and other.action == "rename over" and not ctx.get("of_new_output")
                            and (act.folder is not None or kind == 1))
    kept = True
    if other.action in ("outside append", "open kept"):
        kept = exists and data.count(other.wrote) == 1 and (data.startswith(other.wrote) or
                                                          data[data.find(other.wrote) - 1:][:1] == b"\n")
    elif other.action == "in-place rewrite":
        kept = exists and other.wrote in data
    elif other.action == "rewrite anew":
        kept = exists and data.startswith(other.wrote)
        # An append's rows stand after the other program's lines, each whole, where it succeeded; refused, the rows
        # that stood whole are taken off (the others are its bytes now, named in a warning).
        if kept and isinstance(act, InPlaceAppend):
            rows = values_in(data)
            if ok and not rows_are(rows, [REWRITTEN], ctx["new"]):
                faults.append("the append succeeded, and the file holds %d of its %d rows" % (
                    len(set(rows) & set(ctx["new"])), len(ctx["new"])))
            elif not ok and data != other.wrote:
                faults.append("the append was refused, and %d of its rows stay after the other program's lines" % (
                    len(set(rows) & set(ctx["new"]))))
    elif other.action == "rename over":
        # An append may place its rows on the file the name holds when it returns, after the other program's.
        appended = exists and data.startswith(other.wrote) and rows_are(values_in(data), [RENAMED], ctx["new"])
        kept = exists and data == other.wrote or ok and bool(ctx["new"]) and not act.overwrite and appended
        if exists and data == other.wrote and ok and ctx["new"] and not act.overwrite:
            faults.append("the append succeeded, its rows on no name (the file was renamed over)")
    lost = not kept
    if lost and (superseded or superseded_by_rename):
        lost = False
        kept = "superseded"
    if lost:
        faults.append("the other program's bytes (%s) are not at the name: %r" % (
            other.action, None if data is None else data[:120] + b"..." + data[-60:]))
    # The file's bytes, the other program's taken out again, must be a whole state the act may leave.
    if exists and other.action not in ("rename over", "in-place rewrite", "rewrite anew"):
        bare = remove_once(data, other.wrote) if other.wrote and kept is True else data
        if not whole(act, ctx, bare, ok):
            faults.append("the file is no whole state: %r ... %r (%d bytes)" % (bare[:80], bare[-60:], len(bare)))
    if other.alias is not None:
        named = content(other.alias)
        if not whole(act, ctx, named, ok, alias=True) and named != ctx["found"]:
            faults.append("the new name holds no whole state: %r ... (%d bytes)" % (named[:80], len(named)))
    if act.folder is not None and not isinstance(settled[act.folder], str):
        faults.extend(folder_faults(act, ctx, settled[act.folder], ok, other))
    return faults, kept


def whole(act, ctx, data, ok, alias=False):
    """Whether `data` is a state the act's file may be left in, the other program aside."""
    earlier = ctx["found"]
    if act.folder is not None:
        return data == earlier or bool(ctx.get("of_new_output")) and ok
    if isinstance(act, SingleOverwrite):
        # A second name keeps the earlier file, or reaches the new one where it was made after the swap.
        return data in (earlier, ctx["placed"]) if alias else data == (ctx["placed"] if ok else earlier)
    if isinstance(act, InPlaceAppend):
        rows = values_in(data)
        return data.startswith(earlier) and rows_are(rows, ctx["earlier"], ctx["new"] if ok else [])
    # A take-back, take-out or undo: the file as the last finished request left it, its rows refused and kept, or
    # (an append that took back) with the new rows after. Where the file was not had alone, or the lease was broken
    # during a move, the killed rows are line feeds where they stood (before the other lines, or after them once
    # those were moved down).
    base = csv_of([1, 2, 3])
    after = ctx.get("after_killed", b"")
    killed_bytes = ctx.get("killed_bytes", b"")
    feeds = b"\n" * len(killed_bytes)
    states = [base + after, base + killed_bytes + after, earlier, base + feeds + after, base + after + feeds]
    if ok and ctx["new"]:
        new = b"".join(b"%d\n" % v for v in ctx["new"])
        states += [base + after + new, base + feeds + after + new, base + after + feeds + new]
    if isinstance(act, FailedAppendUndo):
        states += [base + b"7\n8\n9\n", base + b"\n" * len(b"7\n8\n9\n")]
    return data in states


def folder_faults(act, ctx, rows, ok, other):
    """The folder reads as one request's whole output, with the file the other program acted on as it left it (in
    place of that file's rows where the output held it)."""
    target = ctx["target"]
    of_output = ctx.get("of_new_output") if ok else not ctx.get("of_new_output")
    expected = collections.Counter(ctx["new"] if ok else ctx["earlier"])
    if of_output:
        expected -= collections.Counter(values_in(ctx["found"], act.column))
    if os.path.exists(target):
        expected += collections.Counter(values_in(content(target), act.column))
    if ok and os.path.exists(target) and not ctx.get("of_new_output") and other.action in ("lock taken", "new name"):
        return ["the overwrite succeeded and left the earlier file as it was"]
    if expected != collections.Counter(rows):
        return ["the folder reads %d rows (%s...), not a whole output (%d expected)" % (
            len(rows), rows[:4], sum(expected.values()))]
    return []


def run_case(case):
    """One case in a folder of its own: (case, faults, kept, the engine's outcome)."""
    act_name, threads, kind, n, action = case
    act = act_named(act_name)
    where = tempfile.mkdtemp(prefix="zelkor-pause-")
    os.chdir(where)
    try:
        ctx = act.setup(threads)
        if isinstance(act, SingleOverwrite):
            ctx["placed"] = placed_of(act, threads)
        other = Other(action, act, ctx)
        other.before()
        engine = run_engine(act, ctx, threads, kind, n)
        paused = engine.reached_or_ended()
        if paused:
            if act.folder is not None and not os.path.exists(ctx["target"]):
                # The earlier file is gone already: the other program acts on a file of the new output, or, with
                # none at a name yet, makes a file at the earlier file's name (a file new to the request).
                files = visible_files(act.folder)
                if not files and action not in ("outside append", "open kept", "rename over"):
                    engine.release()
                    outcome = engine.outcome()
                    return case, [], "not reached", outcome["outcome"]
                ctx["target"] = files[0] if files else ctx["target"]
                ctx["found"] = content(ctx["target"]) if files else b""
                ctx["of_new_output"] = True
                other.target = ctx["target"]
            # An open of a file the engine holds under its write lease waits until the engine lets it go: the
            # engine goes on after a moment, as it would once the system's lease-break time ran out.
            acting = threading.Thread(target=other.at_pause)
            acting.start()
            acting.join(1.0)
            engine.release()
            acting.join(300)
            other.after_release()
        outcome = engine.outcome()
        other.end()
        if not paused:
            return case, [], "not reached", outcome["outcome"]
        faults, kept = judge(act, ctx, other, outcome, kind)
        return case, faults, kept, outcome["outcome"]
    except Exception as error:  # a case that cannot be run is a fault of the case, said as such
        return case, ["the case failed: %r" % (error,)], False, "-"
    finally:
        os.chdir("/")
        shutil.rmtree(where, ignore_errors=True)


PLACED = {}
PLACED_LOCK = threading.Lock()


def placed_of(act, threads):
    """The bytes an overwrite of a single file places, from a run beside no other program."""
    key = (act.name, threads)
    if key not in PLACED:
        here = os.getcwd()
        where = tempfile.mkdtemp(prefix="zelkor-placed-")
        os.chdir(where)
        try:
            ctx = act.setup(threads)
            assert run_engine(act, ctx, threads).outcome()["outcome"] == "ok"
            PLACED[key] = content(ctx["target"])
        finally:
            os.chdir(here)
            shutil.rmtree(where, ignore_errors=True)
    return PLACED[key]


def sampled(count, cap, rng):
    """Every step of a short act; of a long one, the first and last few and a sample between."""
    if count <= cap:
        return list(range(1, count + 1))
    return sorted({1, 2, count - 1, count} | set(rng.sample(range(3, count - 1), cap - 4)))


def step_counts(jobs, workers=4):
    """The steps of each kind of every (act, threads) of `jobs`."""
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=quiet) as pool:
        return dict(zip(jobs, pool.map(steps_of, *zip(*jobs))))


def cases_of(acts, threads_list, actions, cap, kinds=range(7), rng=None, workers=4):
    rng = rng or random.Random(1)
    cases = []
    counts = step_counts([(a, t) for a in acts for t in threads_list], workers)
    for (act, threads), count in counts.items():
        for kind in kinds:
            if act_named(act).kinds is not None and kind not in act_named(act).kinds:
                continue
            for n in sampled(count[kind], cap, rng):
                for action in actions_of(act, actions):
                    cases.append((act, threads, kind, n, action))
    return cases, counts


def quiet():
    # The engine's log lines of the reads a worker makes itself go nowhere: the sweep prints its own.
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)


def run_cases(cases, log=print, workers=4):
    table = collections.Counter()
    broken = []
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=quiet) as pool:
        for case, faults, kept, outcome in pool.map(run_case, cases):
            act, threads, kind, n, action = case
            if kept == "not reached":
                table[(act, action, "not reached")] += 1
                continue
            table[(act, action, "cases")] += 1
            table[(act, action, "refused" if outcome != act_named(act).expected_outcome else "done")] += 1
            if kept == "superseded":
                table[(act, action, "superseded")] += 1
            if faults:
                table[(act, action, "broken")] += 1
                broken.append((case, faults, outcome))
                log("BROKEN %s -t %d, %s %d of its kind, %s: %s | outcome: %s" % (
                    act, threads, KIND_NAMES[kind], n, action, "; ".join(faults), outcome[:200]))
    return table, broken


def print_table(table, log=print):
    log("%-26s %-17s %6s %5s %8s %11s %7s %12s" % ("act", "action", "cases", "done", "refused", "superseded",
                                                   "broken", "not reached"))
    for act in ACT_NAMES:
        for action in ALL_ACTIONS:
            t = {k: table[(act, action, k)] for k in ("cases", "done", "refused", "superseded", "broken",
                                                      "not reached")}
            if any(t.values()):
                log("%-26s %-17s %6d %5d %8d %11d %7d %12d" % (act, action, t["cases"], t["done"], t["refused"],
                                                              t["superseded"], t["broken"], t["not reached"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--all", action="store_true", help="every act, kind, step and action")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--cap", type=int, default=12, help="steps of a kind sampled, at most (without --all)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--acts", default=",".join(ACT_NAMES))
    parser.add_argument("--actions", default=",".join(ALL_ACTIONS))
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    rng = random.Random(args.seed)
    cases, counts = cases_of(args.acts.split(","), threads, args.actions.split(","), 1 << 40 if args.all else args.cap, rng=rng,
                             workers=args.workers)
    for (act, t), count in sorted(counts.items()):
        print("steps of %s at -t %d: %s" % (act, t, ", ".join("%s %d" % (KIND_NAMES[k], c)
                                                              for k, c in enumerate(count) if c)), flush=True)
    if not args.all:
        cases = rng.sample(cases, min(args.rounds, len(cases)))
    print("%d cases" % len(cases), flush=True)
    started = time.monotonic()
    table, broken = run_cases(cases, lambda line: print(line, flush=True), args.workers)
    print_table(table)
    print("%d cases, %d broken, %.0f s" % (len(cases), len(broken), time.monotonic() - started))
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
