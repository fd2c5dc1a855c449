"""A request that waits for another program (its lockf of a file, its flock of a folder, a reader that holds a file an
append waits for) ends on Ctrl-C as Python's own blocking calls do: SIGINT raises KeyboardInterrupt at once, whether
it comes in the first second, while the wait tries again, or after, while it waits its turn; the request leaves
every file as it was and holds nothing, and the same db's next request works."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import zelkordb

from child_lines import said_by, said_within
from conftest import module_env, tree

# Runs argv[1] with argv[2] threads until SIGINT ends it, then again once told to on stdin; prints when it was
# interrupted (CLOCK_MONOTONIC, which every process shares) and the rows of r/1 the second run left. SIGINT raises
# KeyboardInterrupt there however the tests were started: a shell's background job starts with it ignored, and
# Python then leaves it ignored.
CHILD = r"""
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import json, sys, time, zelkordb
import pandas as pd
request, threads = sys.argv[1], sys.argv[2]
db = zelkordb.db({"-t": threads})
db.load_df(pd.DataFrame({"x": [-1]}), "q")
print("started", flush=True)
try:
    db.run(request)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted %.6f" % time.monotonic(), flush=True)
sys.stdin.readline()
db.run(request)
listed = [name for name, _ in db.get_output_predicates()]
print(json.dumps(sorted(db.get_table("r", 1).tuples()) if "r" in listed else None), flush=True)
"""

ROWS = [3, 1, 2]


def lockf_whole(path, kind):
    handle = os.open(path, os.O_RDWR)
    fcntl.lockf(handle, kind)
    return handle


def lockf_first_byte(path):
    # As another program's reader holds a file: an append waits for it.
    handle = os.open(path, os.O_RDONLY)
    fcntl.lockf(handle, fcntl.LOCK_SH, 1, 0)
    return handle


def flock_folder(path):
    handle = os.open(path, os.O_RDONLY)
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def csv_values(path):
    with open(path) as handle:
        return [int(line) for line in handle.read().split()[1:]]


def parquet_values(path):
    db = zelkordb.db({"-t": "1"})
    db.run('v(X) :- &read_parquet("%s";;X). v(X)?' % path)
    return [row[0] for row in db.get_table("v", 1).tuples()]


# (case, what another program holds, the request, what the request's second run leaves: the rows of r/1, or the
# values of the file it wrote)
WAITS = [
    ("csv read beside an exclusive lockf", lambda: lockf_whole("data/s.csv", fcntl.LOCK_EX),
     'r(X) :- &read_csv("data/s.csv";;X). r(X)?', lambda rows: rows == [[v] for v in sorted(ROWS)]),
    ("parquet read beside an exclusive lockf", lambda: lockf_whole("data/s.parquet", fcntl.LOCK_EX),
     'r(X) :- &read_parquet("data/s.parquet";;X). r(X)?', lambda rows: rows == [[v] for v in sorted(ROWS)]),
    ("csv append beside a reader's lockf", lambda: lockf_first_byte("data/s.csv"),
     '&write_csv("data/s.csv";single_file=1,mode="append";X) :- q(X).',
     lambda rows: csv_values("data/s.csv") == ROWS + [-1]),
    ("csv write into a folder another program locks", lambda: flock_folder("data"),
     '&write_csv("data/s.csv";single_file=1;X) :- q(X).', lambda rows: csv_values("data/s.csv") == [-1]),
    ("parquet write into a folder another program locks", lambda: flock_folder("data"),
     '&write_parquet("data/s.parquet";single_file=1;X) :- q(X).',
     lambda rows: parquet_values("data/s.parquet") == [-1]),
]


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
@pytest.mark.parametrize("after", [0.3, 2.0], ids=["while it tries again", "while it waits its turn"])
@pytest.mark.parametrize("hold, request_text, second_run_left", [case[1:] for case in WAITS],
                         ids=[case[0] for case in WAITS])
def test_ctrl_c_ends_a_wait_for_another_program_leaving_everything_as_it_was(hold, request_text, second_run_left,
                                                                             after, threads):
    os.mkdir("data")
    with open("data/s.csv", "w") as handle:
        handle.write("x\n" + "".join("%d\n" % v for v in ROWS))
    zelkordb.db({"-t": "1"}).run("".join("s(%d). " % v for v in ROWS) +
                                 '&write_parquet("data/s.parquet";single_file=1;X) :- s(X).')
    before = tree("data")
    held = hold()
    child = subprocess.Popen([sys.executable, "-c", CHILD, request_text, threads], env=module_env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert said_by(child) == "started\n"
        time.sleep(after)
        assert child.poll() is None
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        said = said_within(child, 10)
        assert said[:1] == ["interrupted"], said
        assert float(said[1]) - sent < 1.0, float(said[1]) - sent
        # Nothing placed and nothing left beside: every file of the folder is as it was, and no hidden one stands.
        assert tree("data") == before
        assert sorted(os.listdir("data")) == ["s.csv", "s.parquet"]
    except AssertionError as failed:
        child.kill()
        raise AssertionError("%s\n%s" % (failed, child.communicate()[1])) from None
    finally:
        os.close(held)
    # Nothing held: with the other program's lock gone, the same db's next request goes on at once.
    started = time.monotonic()
    out, err = child.communicate("go\n", timeout=60)
    assert child.returncode == 0, err
    assert time.monotonic() - started < 10, err
    rows = json.loads(out.splitlines()[-1])
    assert second_run_left(rows), (rows, err)


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
def test_ctrl_c_while_the_request_still_evaluates_ends_the_wait_it_then_meets(threads):
    # The signal comes before the wait, which it cuts nothing of short: the wait asks all the same, before it blocks.
    os.mkdir("data")
    held = flock_folder("data")
    request = ('n(0). n(X+1) :- n(X), X < 3000000. c(C) :- C = #count{X : n(X)}. '
               '&write_csv("data/s.csv";single_file=1;X) :- q(X).')
    child = subprocess.Popen([sys.executable, "-c", CHILD, request, threads], env=module_env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert said_by(child) == "started\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        said = said_within(child, 30)
        assert said[:1] == ["interrupted"], (said, child.stderr.read() if child.poll() is not None else "")
        assert os.listdir("data") == []
    finally:
        child.kill()
        child.communicate()
        os.close(held)
