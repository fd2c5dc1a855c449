"""Rows of a killed append (taken back at the next access) and of a failed one (undone inside its request) are cut
only under a write lease. Where none can be had (another user's file, ramfs, another program that has the file open),
nothing is cut or moved and the file keeps its length: exactly the rows' bytes become line feeds. Each case holds the
engine between its last look at the file and its act (a truncate, or the first write over the rows) while a logger
appends a line and, in one case, a writer opens the file; then checks every byte against a model of what each
program wrote: every other program's line whole and in order, no NUL byte, and no row of the request read again."""
import contextlib
import csv
import errno
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import zelkordb
from conftest import module_env
from folders_on_file_systems import folder_holding_f_csv

AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
OWNER, OTHER, MEMBER, GROUP = 64121, 64122, 64123, 64120
LISTED = list(range(100000, 100299))
BEFORE = ("X\n" + "".join("%d\n" % v for v in LISTED)).encode()
ROWS = range(1000000, 1400000)
PRELOAD = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload")
# The pausing preload's kinds: a truncate of a user's file, a positioned write onto one.
TRUNCATE, PWRITE = 4, 5

# Appends ROWS onto f.csv: killed at its second placing step (after its first write of rows), or with every write onto
# f.csv from its second on failing for a full disk; paused at its first truncate or positioned write of f.csv (the
# undo's act) until released.
APPEND = r"""
import ctypes, errno, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"]), "-l": "/dev/null"})
db.load_df(pd.DataFrame({"x": np.arange(1000000, 1400000, dtype=np.int64)}), "big")
if case["moment"] == "kill":
    hook = ctypes.CDLL(case["killing"])
    hook.killing_steps_arm.argtypes = [ctypes.c_int64]
    hook.killing_steps_arm(2)
else:
    pausing = ctypes.CDLL(case["pausing"])
    pausing.pausing_steps_arm_any.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
    pausing.pausing_steps_arm_any(case["kinds"], 1, case["reached"].encode(), case["release"].encode())
    failing = ctypes.CDLL(case["failing"])
    failing.failing_writes_arm.argtypes = [ctypes.c_int64, ctypes.c_int]
    failing.failing_writes_arm(2, errno.ENOSPC)
try:
    db.run('&write_csv("f.csv";single_file=1,mode="append";X) :- big(X).')
    print("@ok", flush=True)
except RuntimeError as error:
    print("@" + str(error), flush=True)
"""

# Reads f.csv (its take-back paused at the act as APPEND's undo is) at the threads given: its rows, or the error.
READ = r"""
import ctypes, json, sys, zelkordb
case = json.loads(sys.argv[1])
if case.get("pausing"):
    pausing = ctypes.CDLL(case["pausing"])
    pausing.pausing_steps_arm_any.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
    pausing.pausing_steps_arm_any(case["kinds"], 1, case["reached"].encode(), case["release"].encode())
db = zelkordb.db({"-t": str(case["threads"]), "-l": "/dev/null"})
try:
    db.run('r(X) :- &read_csv("f.csv";;X). r(X)?')
    print("@" + json.dumps(sorted(x for (x,) in db.get_table("r", 1).tuples())), flush=True)
except RuntimeError as error:
    print("@" + json.dumps(str(error)), flush=True)
"""

# (who appends and then reads, the folder's mode and group, the file's mode): the file is always OWNER's.
APPENDERS = [
    ("the owner", OWNER, 0o755, OWNER, 0o644),
    ("another user, in a sticky folder everyone writes", OTHER, 0o1777, OWNER, 0o666),
    ("a member of the file's group, in a setgid group folder", MEMBER, 0o2775, GROUP, 0o664),
]
FILE_SYSTEMS = ["the test folder's", "tmpfs", "ramfs"]
# Who else has the file open from before the act until after it.
OPENERS = ["nobody", "a reader", "an appender", "a writer at its own offset", "a writer that opens after the decision"]
# (the moment, how it ends the request, the threads)
MOMENTS = [("killed after its first write", "kill", 1), ("failing at its second write", "fail", 8)]


def user_prefix(user):
    if not AS_ROOT:
        return []
    groups = ["--groups=%d" % GROUP] if user == MEMBER else ["--clear-groups"]
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user] + groups


@contextlib.contextmanager
def shared_folder(tmp_path, user, file_system, folder_mode, group, file_mode):
    """A folder on the file system named, holding f.csv of the listed rows, with the modes and owners given. Without
    root, only this user's own file in the test's folder."""
    if not AS_ROOT and (user != OWNER or file_system != "the test folder's"):
        pytest.skip("runs children as other users and mounts file systems: needs root and setpriv")
    root = tempfile.mkdtemp(prefix="zelkor-blank-", dir="/tmp") if AS_ROOT else str(tmp_path)
    os.chmod(root, 0o755)
    # Where the children say they reached their pause, whoever they run as.
    os.mkdir(os.path.join(root, "ctl"))
    os.chmod(os.path.join(root, "ctl"), 0o777)
    try:
        with folder_holding_f_csv(root, file_system, BEFORE, OWNER, folder_mode, group, file_mode,
                                  give=AS_ROOT) as folder:
            yield folder
    finally:
        if AS_ROOT:
            shutil.rmtree(root)


def start(user, script, case, folder, libraries):
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", "")] + libraries if p)
    return subprocess.Popen(user_prefix(user) + [sys.executable, "-c", script, json.dumps(case)], cwd=folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outcome(child):
    out, err = child.communicate(timeout=300)
    lines = [line[1:] for line in out.splitlines() if line.startswith("@")]
    assert lines, err
    return lines[-1]


def open_now(path, flags):
    """Opens `path` without waiting for a lease the engine holds: None where it holds one (the open must wait)."""
    try:
        return os.open(path, flags | os.O_NONBLOCK)
    except BlockingIOError:
        return None


def engine_rows(user, folder, threads):
    got = json.loads(outcome(start(user, READ, {"threads": threads}, folder, [])))
    assert not isinstance(got, str), got
    return got


@pytest.mark.parametrize("moment,ends,threads", MOMENTS, ids=[m[0] for m in MOMENTS])
@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("file_system", FILE_SYSTEMS)
@pytest.mark.parametrize("appender,user,folder_mode,group,file_mode", APPENDERS, ids=[a[0] for a in APPENDERS])
def test_rows_undone_without_a_lease_are_line_feeds_and_every_other_line_stays(tmp_path, appender, user, folder_mode,
                                                                               group, file_mode, file_system, opener,
                                                                               moment, ends, threads):
    with shared_folder(tmp_path, user, file_system, folder_mode, group, file_mode) as folder:
        path = os.path.join(folder, "f.csv")
        reached, release = os.path.join(folder, "..", "ctl", "reached"), os.path.join(folder, "..", "ctl", "release")
        pausing = os.path.join(PRELOAD, "libzelkor_pausing_steps.so")
        case = {"threads": threads, "moment": ends, "pausing": pausing, "kinds": (1 << TRUNCATE) | (1 << PWRITE),
                "reached": reached, "release": release,
                "killing": os.path.join(PRELOAD, "libzelkor_killing_steps.so"),
                "failing": os.path.join(PRELOAD, "libzelkor_failing_writes.so")}
        held = None
        # The other programs' lines, in the order they land; a writer's, at its offset.
        theirs = []
        if opener in ("a reader", "an appender", "a writer at its own offset"):
            held = os.open(path, {"a reader": os.O_RDONLY, "an appender": os.O_WRONLY | os.O_APPEND,
                                  "a writer at its own offset": os.O_WRONLY}[opener])
        if ends == "kill":
            killed = start(user, APPEND, case, folder, [case["killing"]])
            killed.communicate(timeout=300)
            assert killed.returncode < 0
            if held is not None and opener == "a writer at its own offset":
                os.lseek(held, 0, os.SEEK_END)
            if opener == "an appender":
                os.write(held, b"-7\n")
                theirs.append(b"-7")
            acting = start(user, READ, case, folder, [pausing])
        else:
            if held is not None and opener == "a writer at its own offset":
                os.lseek(held, 0, os.SEEK_END)
            acting = start(user, APPEND, case, folder, [pausing, case["failing"]])
        deadline = time.monotonic() + 120
        while not os.path.exists(reached) and acting.poll() is None:
            assert time.monotonic() < deadline, "neither paused nor ended"
            time.sleep(0.002)
        assert os.path.exists(reached), acting.communicate()[1]
        # Between the engine's last look and its act: what the file holds, the rows of the request from its length
        # before on; a logger's line (open, append, close), and a writer that opens the file at its end.
        at_act = open(path, "rb").read()
        rows_start, rows_end = len(BEFORE), len(at_act) - (3 if theirs else 0)
        # (Beside a writer that opened at the file's end after the kill, a line appended would be written over.)
        logs = not (opener == "a writer at its own offset" and ends == "kill")
        logger = open_now(path, os.O_WRONLY | os.O_APPEND) if logs else None
        if logger is not None:
            os.write(logger, b"7\n")
            os.close(logger)
        late = None
        if opener == "a writer that opens after the decision":
            late = open_now(path, os.O_WRONLY)
            if late is not None:
                os.lseek(late, 0, os.SEEK_END)
        open(release, "w").close()
        result = outcome(acting)
        # A lease kept the logger and the late writer off until the engine was done: they come in now.
        leased = logs and logger is None
        if leased:
            logger = os.open(path, os.O_WRONLY | os.O_APPEND)
            os.write(logger, b"7\n")
            os.close(logger)
            if opener == "a writer that opens after the decision":
                late = os.open(path, os.O_WRONLY)
                os.lseek(late, 0, os.SEEK_END)
        read_then = LISTED + [int(line) for line in theirs] + ([7] if logs and not leased else [])
        if logs:
            theirs.append(b"7")
        writer = held if opener == "a writer at its own offset" else late
        if writer is not None:
            offset = os.lseek(writer, 0, os.SEEK_CUR)
            os.write(writer, b"99\n")
        if opener == "an appender":
            os.write(held, b"-8\n")
            theirs.append(b"-8")
        for fd in {held, late} - {None}:
            os.close(fd)
        # A lease only for the owner of a file on a file system with leases, where nobody else has it open.
        can_lease = user == OWNER and file_system != "ramfs" and opener in ("nobody",
                                                                             "a writer that opens after the decision")
        assert leased == (can_lease and logs), (leased, result)
        if ends == "kill":
            assert json.loads(result) == sorted(read_then), result[:300]
        else:
            assert result == 'Could not write file "f.csv":%s' % os.strerror(errno.ENOSPC), result[:300]
        # The model: the request's bytes cut out under the lease, else line feeds where they stood; the others'
        # lines after them as they landed, the writer's at its offset.
        rows = at_act[rows_start:rows_end]
        assert rows and all(int(line) in ROWS for line in rows.split(b"\n")[:-1] if line)
        model = bytearray(at_act[:rows_start] + (b"" if leased else b"\n" * len(rows)) + at_act[rows_end:])
        model += b"7\n" if logs else b""
        if writer is not None:
            if leased:
                offset = len(model)
            model[offset:offset + 3] = b"99\n"
        if opener == "an appender":
            model += b"-8\n"
        data = open(path, "rb").read()
        # Without the lease, the model keeps the file's length where the rows stood.
        assert b"\0" not in data
        assert data == bytes(model)
        # No later read takes a row of the request: the engine's (as this user and the owner, at 1 and 8 threads),
        # pandas', and the csv module's; every other line once, in order.
        others = [int(line) for line in theirs] + ([99] if writer is not None else [])
        expected = sorted(LISTED + others)
        for reader, t in [(user, 1), (user, 8), (OWNER, 8)]:
            assert engine_rows(reader, folder, t) == expected
        import pandas as pd
        assert sorted(pd.read_csv(path)["X"].tolist()) == expected
        records = [r for r in csv.reader(io.StringIO(data.decode(), newline="")) if r]
        assert records[0] == ["X"] and sorted(int(r[0]) for r in records[1:]) == expected
        in_order = [line for line in data.split(b"\n") if line in theirs]
        assert in_order == theirs
        assert [n for n in os.listdir(folder) if n.startswith(".")] == []
