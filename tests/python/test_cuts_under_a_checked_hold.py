"""The engine cuts or moves the bytes of a file another program may share (a killed append's rows taken back, rows a
record of killed rows names taken out) only under the file's write lease, and looks at what decides the cut (the
file's length, the bytes of each range) only once it holds it. Each test pauses the engine at a system call between
where it once looked and where it acts, lets another program act on the file there, and checks every byte of the
file against a model of what each program wrote: nothing another program wrote is ever cut, and no killed row is
read. Where the lease cannot be had or is broken, the rows left become line feeds in place."""
import os
import re
import threading
import time

import pytest

from conftest import OWN_JOURNAL, OWN_KILLED_ROWS
from file_system_features import require_leases
from test_killed_placing_then_user_changes import cut_out, killed_ranges
from test_reads_hold_their_files import LISTED, Child, csv_of, engine_rows, kill_an_append_by, killed_rows_record

READ = 'r(X) :- &read_csv("f.csv";;X). r(X)?'
BEFORE = csv_of(LISTED).encode()
REFUSED = "holds rows of a process killed while it appended them"
# Pause kinds of the pausing preload: a write lease taken, a truncate, a positioned write.
LEASE, TRUNCATE, MOVE_WRITE = 3, 4, 5


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def killed_append(threads):
    """f.csv of the listed rows and the first write of a killed append of 400,000 rows after them: its bytes."""
    with open("f.csv", "wb") as handle:
        handle.write(BEFORE)
    kill_an_append_by("f.csv", threads, at=2)
    data = open("f.csv", "rb").read()
    assert data.startswith(BEFORE) and len(data) > len(BEFORE)
    return data[len(BEFORE):]


def append_outside(text):
    with open("f.csv", "ab") as handle:
        handle.write(text)


def rewrite_in_place(start, end):
    """The bytes [start, end) written anew in place with rows of the user's own, of the same length."""
    with open("f.csv", "r+b") as handle:
        handle.seek(start)
        old = handle.read(end - start)
        handle.seek(start)
        handle.write(bytes(b if b == ord("\n") else ord("5") for b in old))


def values_of(data):
    return sorted(int(v) for v in data.decode().split("\n")[1:] if v)


def result_of(child):
    result, err, code = child.result()
    assert code == 0 and result is not None, err
    return result


def read_until_settled(expected):
    """The engine reads the file as the model says, once no other program has it open; the record is gone."""
    assert engine_rows("f.csv") == values_of(expected)
    assert open("f.csv", "rb").read() == expected
    assert not os.path.exists(OWN_KILLED_ROWS) and not os.path.exists(OWN_JOURNAL)


def the_read_rows_or_refusal(result, expected):
    """A read paused in a take-out returns the file's rows as the model has them, or refuses naming its ranges."""
    if result.startswith("error"):
        assert REFUSED in result, result
    else:
        assert sorted(int(v) for v in result.strip("[]").split(", ") if v) == values_of(expected)


# (name, what the user does while the take-out waits for the lease: (start, end) of the killed rows, the file's size
# -> the bytes the file then holds)
def user_rewrites_the_killed_rows(start, end, size):
    rewrite_in_place(start, end)
    return open("f.csv", "rb").read()


def user_cuts_the_killed_rows(start, end, size):
    cut_out("f.csv", [(start, end)])
    return open("f.csv", "rb").read()


def logger_appends_a_line(start, end, size):
    append_outside(b"-8\n")
    data = open("f.csv", "rb").read()
    return data[:start] + data[end:]


AT_THE_LEASE = [
    ("the user rewrites the killed rows in place, same length", user_rewrites_the_killed_rows),
    ("the user cuts the killed rows out", user_cuts_the_killed_rows),
    ("another program appends a line", logger_appends_a_line),
]


@pytest.mark.parametrize("name,change", AT_THE_LEASE, ids=[a[0] for a in AT_THE_LEASE])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_recorded_take_out_looks_at_the_ranges_under_the_lease(here, threads, name, change):
    if change is not user_rewrites_the_killed_rows:
        # Rewritten in place, the killed rows' bytes are looked at as they are; a cut or a line that comes between the
        # look and the take-out is kept off only by a lease.
        require_leases(".", "a look at the killed rows that no other program's write can come between is what")
    # Rows a record names (as a take-out that stopped half way leaves them), a logger's line after them.
    killed = b"".join(b"%d\n" % v for v in range(1000000, 1200000))
    with open("f.csv", "wb") as handle:
        handle.write(BEFORE + killed + b"-7\n")
    start, end = len(BEFORE), len(BEFORE) + len(killed)
    with open(OWN_KILLED_ROWS, "wb") as handle:
        handle.write(killed_rows_record(".", "f.csv", [(start, end)]))
    reader = Child(READ, threads, pause=True, pause_kind=LEASE)
    reader.wait_reached()
    expected = change(start, end, os.path.getsize("f.csv"))
    reader.release()
    result = result_of(reader)
    the_read_rows_or_refusal(result, expected)
    read_until_settled(expected)
    assert b"\0" not in expected


# (name, whether a line of another program follows the killed rows)
TAKE_BACKS = [("the killed rows end the file", b""), ("another program's line follows them", b"-7\n")]


@pytest.mark.parametrize("name,line", TAKE_BACKS, ids=[t[0] for t in TAKE_BACKS])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_take_back_looks_at_the_file_under_the_lease(here, threads, name, line):
    killed = killed_append(threads)
    append_outside(line)
    reader = Child(READ, threads, pause=True, pause_kind=LEASE)
    reader.wait_reached()
    # The user writes rows of their own over the killed request's, in place, while the take-back waits for the lease.
    rewrite_in_place(len(BEFORE), len(BEFORE) + len(killed))
    expected = open("f.csv", "rb").read()
    reader.release()
    result = result_of(reader)
    the_read_rows_or_refusal(result, expected)
    read_until_settled(expected)


def wait_reached_or_ended(child):
    deadline = time.monotonic() + 60
    while not os.path.exists(child.reached) and child.child.poll() is None:
        assert time.monotonic() < deadline, "neither paused nor ended"
        time.sleep(0.002)
    return os.path.exists(child.reached)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_take_back_beside_a_logger_that_keeps_the_file_open_cuts_nothing(here, threads):
    killed = killed_append(threads)
    logger = open("f.csv", "ab", buffering=0)
    reader = Child(READ, threads, pause=True, pause_kind=MOVE_WRITE)
    # The logger appends between the engine's last look at the rows and its first write over them.
    paused = wait_reached_or_ended(reader)
    logger.write(b"-7\n")
    assert paused
    reader.release()
    result = result_of(reader)
    assert not result.startswith("error"), result
    the_read_rows_or_refusal(result, BEFORE + b"-7\n")
    # The rows are line feeds in place, the file's length and the logger's line as they were.
    assert open("f.csv", "rb").read() == BEFORE + b"\n" * len(killed) + b"-7\n"
    logger.close()
    read_until_settled(BEFORE + b"\n" * len(killed) + b"-7\n")


def open_and_append(text, done):
    # Waits while the engine has the file alone.
    with open("f.csv", "ab") as handle:
        handle.write(text)
    done.set()


def lease_break_time():
    with open("/proc/sys/fs/lease-break-time") as handle:
        return int(handle.read())


# (name, the other program's lines after the killed rows, how long the engine stays in its move's first write after
# another program began to open the file: "beyond" the system's lease-break time, or a moment)
MOVES = [
    ("an open waits past the lease-break time", b"-7\n", "beyond"),
    ("an open waits while many blocks are left to move", b"".join(b"%d\n" % -v for v in range(7, 300000)), "moment"),
]


@pytest.mark.parametrize("name,lines,stay", MOVES, ids=[m[0] for m in MOVES])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_move_of_another_programs_bytes_stops_before_its_hold_is_gone(here, threads, name, lines, stay):
    require_leases(".", "a move of another program's lines, made only under a hold that keeps opens off, is what")
    killed = killed_append(threads)
    append_outside(lines)
    reader = Child(READ, threads, pause=True, pause_kind=MOVE_WRITE)
    reader.wait_reached()
    done = threading.Event()
    opener = threading.Thread(target=open_and_append, args=(b"-1\n", done))
    opener.start()
    if stay == "beyond":
        # The system lets the open in once its time is up: the engine's hold is gone while it still moves.
        assert done.wait(lease_break_time() + 10)
    else:
        time.sleep(0.5)
        assert not done.is_set()
    reader.release()
    opener.join(60)
    assert done.is_set()
    result = result_of(reader)
    expected = BEFORE + lines + b"-1\n"
    assert not result.startswith("error"), result
    the_read_rows_or_refusal(result, expected)
    # Stopped before its next block: the lines moved stand at their new places, and the bytes left (the rows not
    # reached, and the bytes moved from) are line feeds, the file's length as it was, every other program's line
    # once and in order.
    data = open("f.csv", "rb").read()
    assert len(data) == len(BEFORE) + len(killed) + len(lines) + 3 and b"\0" not in data
    assert data.startswith(BEFORE)
    assert re.sub(rb"\n+", b"\n", data[len(BEFORE):]).lstrip(b"\n") == expected[len(BEFORE):]
    assert engine_rows("f.csv") == values_of(expected)
    assert not os.path.exists(OWN_KILLED_ROWS) and not os.path.exists(OWN_JOURNAL)


# Appends three rows onto `path` with the point-th allocation failing, paused at its n-th step of a kind (if any) until
# `release` exists; prints the outcome and the allocations made.
UNDO_CHILD = r"""
import ctypes, json, sys
import zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
pausing = ctypes.CDLL(case["pausing"])
pausing.pausing_steps_arm_any.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
pausing.pausing_steps_arm_any(case["kinds"], case["n"], case["reached"].encode(), case["release"].encode())
failing = ctypes.CDLL(case["failing"])
failing.failing_new_arm.argtypes = [ctypes.c_int64]
failing.failing_new_disarm.restype = ctypes.c_int64
failing.failing_new_arm(case["point"])
try:
    db.run('m(7). m(8). m(9). &write_csv("%s";single_file=1,mode="append";X) :- m(X).' % case["path"])
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
calls = failing.failing_new_disarm()
print("@" + json.dumps({"outcome": outcome, "calls": calls}), flush=True)
"""


def failed_append_beside_a_logger(folder, threads, point):
    """f.csv in `folder`, kept open by a logger, and an append onto it with the point-th allocation failing; the
    logger appends its line where the engine would truncate the file or write over the rows (or once it is done):
    the outcome, the allocations, the file's bytes when the append is done, and what it must hold then: the rows
    line feeds where they landed."""
    import json
    import subprocess
    import sys
    from conftest import module_env
    from test_reads_hold_their_files import preload
    os.makedirs(folder)
    path = os.path.join(folder, "f.csv")
    with open(path, "wb") as handle:
        handle.write(b"X\n1\n2\n")
    logger = open(path, "ab", buffering=0)
    env = module_env()
    libraries = [preload("libzelkor_pausing_steps.so"), preload("libzelkor_failing_new.so")]
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", "")] + libraries if p)
    case = {"threads": threads, "pausing": libraries[0], "failing": libraries[1], "point": point, "path": path,
            "kinds": (1 << TRUNCATE) | (1 << MOVE_WRITE), "n": 1, "reached": os.path.join(folder, "reached"),
            "release": os.path.join(folder, "release")}
    child = subprocess.Popen([sys.executable, "-c", UNDO_CHILD, json.dumps(case)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(case["reached"]) and child.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.002)
    line = b"-%d\n" % point
    logger.write(line)
    open(case["release"], "w").close()
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    result = json.loads([l for l in out.splitlines() if l.startswith("@")][-1][1:])
    left = open(path, "rb").read()
    logger.close()
    if result["outcome"] == "ok":
        rows = b"7\n8\n9\n"
    else:
        # Line feeds where rows of the failed request landed, and only there.
        rows = b"\n" * (len(left) - len(b"X\n1\n2\n") - len(line))
    return result, left, b"X\n1\n2\n" + rows + line, path


@pytest.mark.parametrize("threads", [1, 8])
def test_a_failed_appends_undo_beside_a_logger_that_keeps_the_file_open_cuts_nothing(here, threads):
    import concurrent.futures
    whole = failed_append_beside_a_logger(str(here / "whole"), threads, 1 << 62)[0]
    if whole["calls"] == 0:
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    assert whole["outcome"] == "ok"
    # The last allocations of the request: among them those after its rows landed, whose failure undoes them.
    points = range(max(1, whole["calls"] - 120), whole["calls"] + 3)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda p: (p, failed_append_beside_a_logger(str(here / str(p)), threads, p)), points))
    undone = 0
    for point, (result, left, expected, path) in runs:
        # The logger's line is in the file, after every byte before it; no row of the failed request is read.
        assert left.startswith(b"X\n1\n2\n") and left.endswith(b"-%d\n" % point), (point, result, left)
        assert left == expected, (point, result, left)
        undone += result["outcome"] != "ok" and len(left) > len(b"X\n1\n2\n-%d\n" % point)
        assert engine_rows(path) == values_of(expected), (point, result, left)
        assert open(path, "rb").read() == expected, (point, result, left)
    assert undone > 0
