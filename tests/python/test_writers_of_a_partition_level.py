"""Two requests at once, in two processes: one overwrites a partitioned folder `d/x`, the other a partition level
below it (`d/x/K=1`, or `d/x/K=1/J=2`) written as a folder of its own. Both place files in the level, so they take
turns: the level ends with one request's whole output, neither write fails, and nothing else in the tree changes,
however each names its folder. Forced orders hold one process at a step of its placing while the other comes; a
short free-running form races them round after round, with a reader of the level and of the folder beside them."""
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import zelkordb
from conftest import PausedChild, module_env

OWN_NAME = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]+\.csv$")

# Arms the pause, runs the request over the facts and prints its outcome.
CHILD = r"""
import ctypes, json, sys, zelkordb
case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
db = zelkordb.db({"-t": "1"})
hook.pausing_steps_arm(case["kind"], case["at"], case["reached"].encode(), case["release"].encode())
try:
    db.run(case["request"])
    print("@ok", flush=True)
except Exception as error:
    print("@error " + str(error).splitlines()[0], flush=True)
"""

PLACING_STEP, FOLDER_LOCK = 0, 1


def library():
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                        "libzelkor_pausing_steps.so")


def facts(rows):
    return " ".join("r(%s)." % ",".join(json.dumps(v) for v in row) for row in rows)


class Paused(PausedChild):
    """A child process that runs `request` and waits at its `at`-th step of `kind` until released."""

    def __init__(self, name, request, kind, at=1):
        os.makedirs("ctl", exist_ok=True)
        self.reached = os.path.abspath(os.path.join("ctl", name + ".reached"))
        self.release_path = os.path.abspath(os.path.join("ctl", name + ".release"))
        env = module_env()
        env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library()] if p)
        case = {"library": library(), "request": request, "kind": kind, "at": at, "reached": self.reached,
                "release": self.release_path}
        self.child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(case)], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        PausedChild.started.append(self.child)

    def waits_or_ends(self):
        """Waits until the process waits for another's lock of a folder (True), or has ended (False)."""
        deadline = time.monotonic() + 60
        while not os.path.exists(self.reached + ".refused"):
            if self.child.poll() is not None:
                return False
            assert time.monotonic() < deadline, "neither waited nor ended"
            time.sleep(0.002)
        return True

    def outcome(self):
        out, err = self.child.communicate(timeout=120)
        lines = [line for line in out.splitlines() if line.startswith("@")]
        assert self.child.returncode == 0 and lines, err
        return lines[-1][1:]


def tree(root="."):
    """Every folder and file below root as it is on disk: a link as its target, the output files of a folder
    together as their headers and sorted lines under "<folder>/<uuid>_<n>.csv", any other file as its bytes; the
    log and the test's control files aside."""
    state = {}
    for directory, folders, names in os.walk(root):
        folders[:] = [f for f in folders if not (directory == root and f == "ctl")]
        for name in sorted(folders + names):
            path = os.path.join(directory, name)
            shown = os.path.relpath(path, root)
            if os.path.islink(path):
                state[shown] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[shown + "/"] = None
            elif OWN_NAME.match(name):
                with open(path, newline="") as handle:
                    header, *body = handle.read().split("\n")
                assert body and body[-1] == "", path
                entry = state.setdefault(os.path.relpath(directory, root) + "/<uuid>_<n>.csv", [set(), []])
                entry[0].add(header)
                entry[1] = sorted(entry[1] + body[:-1])
            elif name != "zkdb.log":
                with open(path, "rb") as handle:
                    state[shown] = handle.read()
    return state


def real(path):
    return os.path.relpath(os.path.realpath(path))


class Model:
    """The output folders as a writer that places alone would leave them: {real folder: lines}, computed from the
    rows and the folders on disk, not by the engine."""

    def __init__(self, columns, before):
        self.columns = columns
        self.header = ",".join(columns)
        self.folders = {name[:-len("/<uuid>_<n>.csv")]: value[1] for name, value in before.items()
                        if name.endswith("/<uuid>_<n>.csv")}
        self.made = set()

    def overwrite(self, folder, partitions, rows):
        """The earlier output files in the folder and its partition levels at any depth go, and those in a level
        that is a link where the new rows go through it; the rows go to their partition levels."""
        targets = {}
        for row in rows:
            path = folder
            for name in partitions:
                path = os.path.join(path, "%s=%s" % (name, row[self.columns.index(name)]))
            targets.setdefault(real(path), []).append(",".join(str(v) for v in row))
        top = real(folder)
        for known in list(self.folders):
            if known == top or known.startswith(top + "/") or known in targets:
                del self.folders[known]
        for path, lines in targets.items():
            self.folders[path] = sorted(lines)
            while path not in ("", "."):
                self.made.add(path + "/")
                path = os.path.dirname(path)

    def state(self, before):
        """`before` with the output files as the model has them and the folders the writers made."""
        expected = {name: value for name, value in before.items() if not name.endswith("/<uuid>_<n>.csv")}
        for path in self.made:
            expected.setdefault(path, None)
        for path, lines in self.folders.items():
            expected[path + "/<uuid>_<n>.csv"] = [{self.header}, lines]
        return expected


def write_request(folder, partitions, columns):
    heads = ",".join(columns)
    return '&write_csv("%s";partitions="%s";%s) :- r(%s).' % (folder, ",".join(partitions), heads, heads)


def level_request(level, columns):
    heads = ",".join(columns)
    return '&write_csv("%s";;%s) :- r(%s).' % (level, heads, heads)


K = {"columns": ["K", "V"], "partitions": ["K"],
     "earlier": [(1, "a1"), (2, "a2"), (3, "a3")],
     "folder": [(1, "b1"), (1, "b2"), (2, "b3")],
     "level": [(1, "c1"), (1, "c2")]}
KJ = {"columns": ["K", "J", "V"], "partitions": ["K", "J"],
      "earlier": [(1, 1, "a1"), (1, 2, "a2"), (2, 1, "a3")],
      "folder": [(1, 1, "b1"), (1, 2, "b2"), (1, 2, "b3"), (2, 2, "b4")],
      "level": [(1, 2, "c1"), (1, 2, "c2")]}


def make_tree(kind, elsewhere):
    """The earlier partitioned output of d/x, the user's files beside it, links to the folder and to K=1; with
    `elsewhere`, K=1 is itself a link to the folder e/K1."""
    db = zelkordb.db({"-t": "1"})
    db.run(facts(kind["earlier"]) + " " + write_request("d/x", kind["partitions"], kind["columns"]))
    with open("d/x/notes.txt", "w") as handle:
        handle.write("mine")
    with open("d/x/K=1/user.txt", "w") as handle:
        handle.write("K,V\n9,user\n")
    with open("d/y.csv", "w") as handle:
        handle.write("K,V\n8,y\n")
    if elsewhere:
        os.makedirs("e")
        os.rename("d/x/K=1", "e/K1")
        os.symlink("../../e/K1", "d/x/K=1")
    os.symlink("d/x", "lx")
    os.symlink("d/x/K=1", "lk")


# (case, columns and rows, the folder writer's name for d/x, the level writer's name for its level, whether K=1 is
# a link to a folder elsewhere)
NAMES = [
    ("relative", K, "d/x", "d/x/K=1", False),
    ("absolute and spelled with slashes", K, "{cwd}/d/x", "./d//x/K=1/", False),
    ("folder through a link, level with ..", K, "lx", "d/x/K=3/../K=1", False),
    ("level through a link", K, "d/x", "lk", False),
    ("level ending in a dot", K, "./lx/", "d/x/K=1/.", False),
    ("level a link to a folder elsewhere, named there", K, "d/x", "e/K1", True),
    ("level at depth", KJ, "d/x", "d/x/K=1/J=2", False),
    ("level above a level", KJ, "d/x", "lk", False),
]


@pytest.mark.parametrize("at", ["its first step", "its first new file"])
@pytest.mark.parametrize("first", ["folder", "level"])
@pytest.mark.parametrize("case, kind, folder, level, elsewhere", NAMES, ids=[n[0] for n in NAMES])
def test_a_level_and_its_folder_written_at_once_take_turns(temp_cwd, at, first, case, kind, folder, level,
                                                          elsewhere):
    make_tree(kind, elsewhere)
    before = tree()
    folder, level = folder.format(cwd=str(temp_cwd)), level.format(cwd=str(temp_cwd))
    writers = {"folder": (folder, kind["partitions"], kind["folder"]), "level": (level, [], kind["level"])}
    second = "level" if first == "folder" else "folder"
    model = Model(kind["columns"], before)
    # A placing's steps: its journal, each earlier file set aside, then each new file moved in.
    target, _, _ = writers[first]
    # (the folder writer's earlier files include those behind the link it writes through).
    earlier = sum(1 for path in model.folders if path == real(target) or path.startswith(real(target) + "/") or
                  (first == "folder" and elsewhere and path == real("d/x/K=1")))
    steps = {"its first step": 1, "its first new file": 2 + earlier}
    for name in (first, second):
        model.overwrite(*writers[name])
    requests = {name: facts(rows) + " " + write_request(path, partitions, kind["columns"]) if partitions else
                facts(rows) + " " + level_request(path, kind["columns"])
                for name, (path, partitions, rows) in writers.items()}
    # The second writer is held before it locks anything, the first at a step of its placing, under its locks;
    # then the second comes, and must wait for the first.
    late = Paused(second, requests[second], FOLDER_LOCK)
    late.wait_reached()
    early = Paused(first, requests[first], PLACING_STEP, steps[at])
    early.wait_reached()
    late.release()
    waited = late.waits_or_ends()
    early.release()
    outcomes = (early.outcome(), late.outcome())
    assert (outcomes, tree()) == (("ok", "ok"), model.state(before))
    assert waited, "the second writer placed while the first was placing"


# A read of the level, however it names it, beside the folder's writer held at its first new file.
READS = ["lk", "lk/*.csv", "./lk/", "d/x/K=1/."]


@pytest.mark.parametrize("path", READS)
def test_a_read_of_a_level_named_otherwise_takes_turns_with_the_folders_writer(path):
    make_tree(K, False)
    request = facts(K["folder"]) + " " + write_request("d/x", K["partitions"], K["columns"])
    # Past its journal and the three earlier files set aside.
    writer = Paused("folder", request, PLACING_STEP, 2 + 3)
    writer.wait_reached()
    result = []

    def read():
        db = zelkordb.db({"-t": "1"})
        try:
            db.run('q(K,V) :- &read_csv("%s";;K,V). q(K,V)?' % path)
            result.append(sorted(db.get_table("q", 2).tuples()))
        except Exception as error:
            result.append(str(error).splitlines()[0])

    reader = threading.Thread(target=read)
    reader.start()
    # Taking turns, the read waits for the writer; else it reads what the writer has placed so far.
    reader.join(0.5)
    writer.release()
    reader.join()
    assert (writer.outcome(), result) == ("ok", [sorted(row for row in K["folder"] if row[0] == 1)])


# Runs the request once per line read, printing each outcome.
LOOPING = r"""
import sys, zelkordb
db = zelkordb.db({"-t": "2"})
for line in sys.stdin:
    try:
        db.run(sys.argv[1])
        print("@ok", flush=True)
    except Exception as error:
        print("@error " + str(error).splitlines()[0], flush=True)
"""

# Reads the level and the folder, again and again, until the file ctl/stop is there; prints each read's rows.
READING = r"""
import json, os, zelkordb
db = zelkordb.db({"-t": "2"})
number = 0
while not os.path.exists("ctl/stop"):
    for name, path in [("level", "d/x/K=1"), ("folder", "d/x")]:
        number += 1
        try:
            db.run('q%d(K,V) :- &read_csv("%s";;K,V). q%d(K,V)?' % (number, path, number))
            print(json.dumps([name, sorted(map(list, db.get_table("q%d" % number, 2).tuples()))]), flush=True)
        except Exception as error:
            print(json.dumps([name, "error " + str(error).splitlines()[0]]), flush=True)
"""


def outcome_of(child):
    line = child.stdout.readline()
    while line and not line.startswith("@"):
        line = child.stdout.readline()
    return line.strip()[1:]


# ZELKOR_STRESS_ROUNDS multiplies the rounds (default 1: a few seconds); scripts/partition_level_writers.py runs
# the writers and the reader free for as long as asked.
ROUNDS = int(200 * float(os.environ.get("ZELKOR_STRESS_ROUNDS", "1")))


def whole_reads(kind):
    """What a read of the level and one of the folder may give beside the two writers: one request's whole output in
    the level (the earlier, the folder writer's or the level writer's), and in the folder's other levels the earlier
    output or the folder writer's, with in the level that one's or the level writer's."""
    def part(rows, level):
        return sorted([list(row) for row in rows if (row[0] == 1) == level])
    earlier, folder, level = kind["earlier"], kind["folder"], kind["level"]
    return {"level": [part(earlier, True), part(folder, True), part(level, True)],
            "folder": [sorted(part(rest, False) + part(top, True)) for rest, top in
                       [(earlier, earlier), (earlier, level), (folder, folder), (folder, level)]]}


def test_a_level_and_its_folder_written_round_after_round_beside_a_reader(temp_cwd):
    make_tree(K, False)
    before = tree()
    requests = [facts(K["folder"]) + " " + write_request("d/x", K["partitions"], K["columns"]),
                facts(K["level"]) + " " + level_request("d/x/K=1", K["columns"])]
    # The tree after both, in either order.
    turns = []
    for order in ([0, 1], [1, 0]):
        model = Model(K["columns"], before)
        for index in order:
            model.overwrite(*[("d/x", K["partitions"], K["folder"]), ("d/x/K=1", [], K["level"])][index])
        turns.append(model.state(before))
    os.makedirs("ctl")
    writers = [subprocess.Popen([sys.executable, "-c", LOOPING, request], env=module_env(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for request in requests]
    reader = subprocess.Popen([sys.executable, "-c", READING], env=module_env(), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    faults = []
    try:
        for number in range(ROUNDS):
            for writer in writers:
                writer.stdin.write("go\n")
                writer.stdin.flush()
            outcomes = [outcome_of(writer) for writer in writers]
            state = tree()
            if outcomes != ["ok", "ok"] or state not in turns:
                faults.append((number, outcomes, {k: v for k, v in state.items() if "<uuid>" in k}))
    finally:
        open("ctl/stop", "w").close()
        for writer in writers:
            writer.stdin.close()
            writer.wait()
        reads = [json.loads(line) for line in reader.communicate(timeout=120)[0].splitlines()]
    mixed = [read for read in reads if read[1] not in whole_reads(K)[read[0]]]
    assert (faults, mixed) == ([], []), "%d of %d rounds and %d of %d reads wrong" % (len(faults), ROUNDS, len(mixed),
                                                                                   len(reads))
    assert reads
