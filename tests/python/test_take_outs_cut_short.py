"""A take-out of a killed append's rows moves another program's lines down over them. Killed in the middle of that
move, it leaves the first of those lines both moved and at their old place: the next access must refuse the file,
naming where, and not read those lines twice; every line of the other program is still in the file."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import OWN_KILLED_ROWS, module_env
from file_system_features import leases_here
from test_reads_hold_their_files import LISTED, csv_of, engine_rows, kill_an_append_by, preload

# The pausing preload's kind for a positioned write.
PWRITE = 5

# Arms the pausing preload at the n-th positioned write and reads f.csv, which takes its killed rows out.
CHILD = r"""
import ctypes, json, sys
import zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
pausing = ctypes.CDLL(case["pausing"])
pausing.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
pausing.pausing_steps_arm(case["kind"], case["n"], case["reached"].encode(), case["release"].encode())
db.run('r(X) :- &read_csv("f.csv";;X). r(X)?')
"""

# Another program's lines: over a megabyte, so the move takes several blocks.
OTHERS = [-v for v in range(7, 400000)]

CASES = [(threads, path, n) for threads in (1, 8) for path in ("journal", "record") for n in (1, 2)]


def killed_at_write(folder, threads, n):
    """Reads f.csv in a child killed at its n-th positioned write: whether it got there."""
    pausing = preload("libzelkor_pausing_steps.so")
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), pausing] if p)
    case = {"threads": threads, "pausing": pausing, "kind": PWRITE, "n": n,
            "reached": os.path.join(folder, "reached"), "release": os.path.join(folder, "release")}
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(case)], cwd=folder, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not os.path.exists(case["reached"]) and child.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    reached = os.path.exists(case["reached"])
    if reached:
        os.kill(child.pid, signal.SIGKILL)
    child.communicate(timeout=60)
    return reached


def keeps_every_line_without_leases(path, threads, before, others):
    """Where the file system grants no lease, no other program's open can be kept off while lines are moved, so none
    are, and the file keeps its length: the killed rows become line feeds in place, beside a logger that keeps the file
    open or lines that follow them, and no byte of the other program's moves."""
    killed = len(open("f.csv", "rb").read()) - len(before)
    if path == "record":
        with open("f.csv", "ab", buffering=0) as logger:
            assert engine_rows("f.csv", threads) == LISTED
            logger.write(others)
        assert not os.path.exists(OWN_KILLED_ROWS)
        assert open("f.csv", "rb").read() == before + b"\n" * killed + others
        return
    with open("f.csv", "ab") as handle:
        handle.write(others)
    for _ in range(2):
        assert engine_rows("f.csv", threads) == sorted(LISTED + OTHERS)
        assert open("f.csv", "rb").read() == before + b"\n" * killed + others


@pytest.mark.parametrize("threads,path,n", CASES)
def test_a_take_out_killed_mid_move_is_refused_and_keeps_every_line(tmp_path, monkeypatch, threads, path, n):
    monkeypatch.chdir(tmp_path)
    before = csv_of(LISTED).encode()
    with open("f.csv", "wb") as handle:
        handle.write(before)
    kill_an_append_by("f.csv", threads, at=2)
    others = "".join("%d\n" % v for v in OTHERS).encode()
    if not leases_here():
        keeps_every_line_without_leases(path, threads, before, others)
        return
    if path == "record":
        # A logger keeps the file open: no lease, so the take-back makes the killed rows line feeds in place, and
        # records nothing that a later take-out would move lines for.
        killed = len(open("f.csv", "rb").read()) - len(before)
        with open("f.csv", "ab", buffering=0) as logger:
            assert engine_rows("f.csv", threads) == LISTED
            logger.write(others)
        assert not os.path.exists(OWN_KILLED_ROWS)
        assert open("f.csv", "rb").read() == before + b"\n" * killed + others
        assert not killed_at_write(str(tmp_path), threads, n)
        return
    with open("f.csv", "ab") as handle:
        handle.write(others)
    size = os.path.getsize("f.csv")
    assert killed_at_write(str(tmp_path), threads, n)
    for _ in range(2):
        with pytest.raises(RuntimeError) as refused:
            engine_rows("f.csv", threads)
        message = str(refused.value)
        assert "a take-out of them was cut short there" in message, message
        assert "in the bytes from %d to %d" % (len(before), size) in message, message
        assert '"%s"' % OWN_KILLED_ROWS in message or '/%s"' % OWN_KILLED_ROWS in message, message
    data = open("f.csv", "rb").read()
    assert data.startswith(before)
    # Model: the other program's lines, each one somewhere in the file still.
    lines = set(data[len(before):].split(b"\n"))
    assert all(b"%d" % v in lines for v in OTHERS)
