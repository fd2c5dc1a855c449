"""A lock of a folder taken outside the engine (fcntl.flock, the shell's flock): engine reads and writes of that
folder wait for it, say once after a second which folder they wait for, and go on with the right rows once it is
released; a lock nobody else holds is taken without a word."""
import csv
import fcntl
import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

from conftest import module_env

WAITING = 'Waiting for the lock of the folder "data": another process'

# Holds the lock of the folder until its stdin closes; with "none" the lock is the flock command's.
HOLDER = r"""
import fcntl, os, sys
if sys.argv[2] != "none":
    fd = os.open(sys.argv[1], os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == "exclusive" else fcntl.LOCK_SH)
print("held", flush=True)
sys.stdin.read()
"""

# Runs the request; prints the rows of r/1, when the request has them.
ENGINE = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": "2"})
db.run(sys.argv[1])
listed = [name for name, _ in db.get_output_predicates()]
print(json.dumps(sorted(db.get_table("r", 1).tuples()) if "r" in listed else None), flush=True)
"""

INPUT_ROWS = [3, 1, 2]
EARLIER_ROWS = [7]
NEW_ROWS = [5, 4]


def csv_rows(path):
    with open(path, newline="") as handle:
        return list(csv.reader(handle))


# Each request, and whether it left what it should: the rows it read, or the single file it wrote.
REQUESTS = [
    ("read", 'r(X) :- &read_csv("data/x.csv";;X). r(X)?',
     lambda rows: rows == [[v] for v in sorted(INPUT_ROWS)]),
    ("overwrite", "".join("k(%d). " % v for v in NEW_ROWS) + '&write_csv("data/s.csv";single_file=1;X) :- k(X).',
     lambda rows: sorted(csv_rows("data/s.csv")[1:]) == sorted([str(v)] for v in NEW_ROWS)),
    ("append", "".join("k(%d). " % v for v in NEW_ROWS) +
     '&write_csv("data/s.csv";single_file=1,mode="append";X) :- k(X).',
     lambda rows: csv_rows("data/s.csv")[1:2] == [[str(v)] for v in EARLIER_ROWS] and
     sorted(csv_rows("data/s.csv")[2:]) == sorted([str(v)] for v in NEW_ROWS)),
]

HOLDERS = ["fcntl", "flock command"]


def make_data():
    os.mkdir("data")
    with open("data/x.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % v for v in INPUT_ROWS))
    with open("data/s.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % v for v in EARLIER_ROWS))


def hold(holder, mode):
    if holder == "flock command":
        if shutil.which("flock") is None:
            pytest.skip("no flock command")
        command = ["flock", "-x" if mode == "exclusive" else "-s", "data", sys.executable, "-c", HOLDER, "data",
                   "none"]
    else:
        command = [sys.executable, "-c", HOLDER, "data", mode]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "held\n"
    return process


def release(process):
    process.stdin.close()
    assert process.wait(timeout=60) == 0


class Engine:
    """The request in a child process, its stderr collected as it comes."""

    def __init__(self, request):
        self.process = subprocess.Popen([sys.executable, "-c", ENGINE, request], env=module_env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.waiting = threading.Event()
        self.collector = threading.Thread(target=self.collect)
        self.collector.start()

    def collect(self):
        for line in self.process.stderr:
            self.lines.append(line)
            if WAITING in line:
                self.waiting.set()

    def finish(self):
        out = self.process.stdout.read()
        assert self.process.wait(timeout=120) == 0, "".join(self.lines)
        self.collector.join()
        return json.loads(out.splitlines()[-1]), "".join(self.lines)


def logged_waits():
    with open("zkdb.log") as log:
        return [line for line in log if "Waiting for the lock" in line]


# An exclusive lock keeps out every request; a shared one, as an outside reader takes it, keeps out the writers only.
@pytest.mark.parametrize("mode", ["exclusive", "shared"])
@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("name, request_text, left", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_an_outside_lock_that_keeps_the_request_out_is_waited_for_and_said_once(mode, holder, name, request_text,
                                                                                  left):
    make_data()
    waits = mode == "exclusive" or name != "read"
    held = hold(holder, mode)
    try:
        engine = Engine(request_text)
        if waits:
            assert engine.waiting.wait(timeout=120), "".join(engine.lines)
            # Said, and still waiting: the lock is not taken from its holder.
            assert engine.process.poll() is None
        else:
            rows, err = engine.finish()
            assert held.poll() is None
    finally:
        release(held)
    if waits:
        rows, err = engine.finish()
        assert err.count("Waiting for the lock") == 1, err
        assert ('Warning: %s, or another request of this one, holds it (an engine write placing output there, or a '
                'lock taken outside the engine, such as flock)\n' % WAITING) in err
        assert len(logged_waits()) == 1
    else:
        assert "Waiting for the lock" not in err, err
        assert logged_waits() == []
    assert left(rows)


@pytest.mark.parametrize("name, request_text, left", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_a_lock_nobody_holds_is_taken_without_a_word(name, request_text, left):
    make_data()
    rows, err = Engine(request_text).finish()
    assert "Waiting for the lock" not in err, err
    assert logged_waits() == []
    assert left(rows)
