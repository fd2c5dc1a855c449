"""Rows the engine could not take out beside a program that keeps the file open are recorded, to be cut once it can
have the file alone: the record must describe the request's own bytes. Where the user rewrites those bytes in place
(same length) before the record is made, the record must not make the user's bytes look like the request's, or the
later take-out cuts them."""
import concurrent.futures
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import module_env
from test_reads_hold_their_files import LISTED, csv_of, engine_rows, kill_an_append_by, preload

# The pausing preload's kinds: a write lease taken; a read of a visible file (counted for f.csv only).
LEASE, READ_OF_F = 3, 2

# Arms the pausing preload (and the failing allocator, where `point`) and runs `request`: prints its outcome.
CHILD = r"""
import ctypes, json, sys
import zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
pausing = ctypes.CDLL(case["pausing"])
pausing.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                            ctypes.c_char_p]
pausing.pausing_steps_arm_named(case["kind"], case["n"], b"f.csv" if case["kind"] == 2 else b"", case["reached"].encode(),
                                case["release"].encode())
failing = ctypes.CDLL(case["failing"])
failing.failing_new_arm.argtypes = [ctypes.c_int64]
failing.failing_new_disarm.restype = ctypes.c_int64
if case["point"]:
    failing.failing_new_arm(case["point"])
try:
    db.run(case["request"])
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
except RuntimeError as error:
    outcome = "error " + str(error).splitlines()[0]
calls = failing.failing_new_disarm() if case["point"] else 0
print("@" + json.dumps({"outcome": outcome, "calls": calls}), flush=True)
"""


def paused_run(folder, threads, request, kind, n, point, at_pause):
    """Runs `request` in a child from `folder`, paused at its n-th step of `kind`; `at_pause` acts there."""
    libraries = [preload("libzelkor_pausing_steps.so"), preload("libzelkor_failing_new.so")]
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", "")] + libraries if p)
    case = {"threads": threads, "pausing": libraries[0], "failing": libraries[1], "point": point, "kind": kind,
            "n": n, "request": request, "reached": os.path.join(folder, "reached"),
            "release": os.path.join(folder, "release")}
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(case)], cwd=folder, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(case["reached"]) and child.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.002)
    acted = os.path.exists(case["reached"]) and at_pause()
    open(case["release"], "w").close()
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    return json.loads([l for l in out.splitlines() if l.startswith("@")][-1][1:]), acted


def rewrite_after(path, start):
    """The user writes rows of their own over the bytes from `start` on, in place, same length: what they wrote."""
    with open(path, "r+b") as handle:
        handle.seek(start)
        old = handle.read()
        if not old:
            return False
        handle.seek(start)
        handle.write(bytes(b if b == ord("\n") else ord("5") for b in old))
    return True


def failed_append(folder, threads, point):
    os.makedirs(folder)
    path = os.path.join(folder, "f.csv")
    with open(path, "wb") as handle:
        handle.write(b"X\n1\n2\n")
    logger = open(path, "ab", buffering=0)
    # The undo's first try for the lease (the append's own was the first): the logger keeps it from having it.
    result, acted = paused_run(folder, threads, 'm(7). m(8). m(9). &write_csv("f.csv";single_file=1,'
                               'mode="append";X) :- m(X).', LEASE, 2, point, lambda: rewrite_after(path, 6))
    logger.close()
    return result, acted, path


@pytest.mark.parametrize("threads", [1, 8])
def test_a_failed_appends_undo_records_only_its_own_bytes(tmp_path, threads):
    whole = failed_append(str(tmp_path / "whole"), threads, 1 << 62)[0]
    if whole["calls"] == 0:
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    points = range(max(1, whole["calls"] - 120), whole["calls"] + 3)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda p: failed_append(str(tmp_path / str(p)), threads, p), points))
    rewritten = 0
    for (result, acted, path) in runs:
        if not acted or result["outcome"] == "ok":
            continue
        rewritten += 1
        # The user's rows stay, read and on the disk, once the logger closed the file.
        assert engine_rows(path, threads) == [1, 2, 5, 5, 5], result
        assert open(path, "rb").read() == b"X\n1\n2\n5\n5\n5\n", result
    assert rewritten > 0


def killed_take_back(folder, threads, n):
    os.makedirs(folder)
    path = os.path.join(folder, "f.csv")
    before = csv_of(LISTED).encode()
    with open(path, "wb") as handle:
        handle.write(before)
    kill_an_append_by(path, threads, at=2)
    logger = open(path, "ab", buffering=0)
    result, acted = paused_run(folder, threads, 'r(X) :- &read_csv("f.csv";;X). r(X)?', READ_OF_F, n, 0,
                               lambda: rewrite_after(path, len(before)))
    expected = open(path, "rb").read()
    logger.close()
    return acted, path, expected


@pytest.mark.parametrize("threads", [1, 8])
def test_a_take_back_beside_an_open_file_records_only_the_killed_requests_bytes(tmp_path, threads):
    # Each read of f.csv the take-back makes, the user rewrites the killed rows in place there.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda n: killed_take_back(str(tmp_path / str(n)), threads, n), range(1, 25)))
    assert any(acted for acted, _, _ in runs)
    for acted, path, expected in runs:
        if acted:
            engine_rows(path, threads)
            assert open(path, "rb").read() == expected
