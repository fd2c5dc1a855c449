"""An append onto a file another program emptied (a rotation's copytruncate) and keeps open, where that program writes
a line between the append's look at the size and its first write: the header is the file's first line or is not
written. One that landed after the program's line is made line feeds in place, of its length, so that no read takes
it for a row or that line for the column names; a warning says what the file holds. Whoever appends, the owner or
another user (who is given no write lease), on the file system of /tmp, tmpfs and ramfs, with or without a header; the
same where the emptied file holds blank lines, which a header may follow as the first line, and the program's line
lands after them or over them."""
import csv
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
from conftest import line_of, module_env

AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
OWNER, OTHER = 64111, 64112
PAUSING = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                       "libzelkor_pausing_steps.so")
LINE = b"7,70\n"
NO_HEADER = 'Warning: "s.csv" has no header'

# Appends onto s.csv, paused before its first write onto the file until the test lets it go on.
CHILD = r"""
import ctypes, json, sys, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
pausing = ctypes.CDLL(case["pausing"])
pausing.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                            ctypes.c_char_p]
pausing.pausing_steps_arm_named(6, 1, b"s.csv", case["reached"].encode(), case["release"].encode())
print("started", flush=True)
try:
    db.run(case["request"])
    print("@ok", flush=True)
except Exception as error:
    print("@error " + str(error), flush=True)
"""

# Who appends: the user the child runs as (None: the test's own), the folder's mode, the file's mode.
APPENDERS = [
    ("the owner", OWNER, 0o755, 0o644),
    ("another user, in a sticky folder everyone writes", OTHER, 0o1777, 0o666),
]
# The request's option, and the header an emptied file gets (None: none).
HEADERS = [("a header", "", b"K,V\n"), ("header=0", ",header=0", None)]
# What the emptied file holds when the append looks at it (blank lines, after which a header is still the first
# line), and how the program writes its line before the header lands: appended, or over those blank lines at the
# offset it keeps.
EMPTIED = [
    ("no byte", b"", "appends"),
    ("blank lines, a line appended", b"\n" * 8, "appends"),
    ("blank lines, a line written over them", b"\n" * 8, "writes over"),
]


def user_prefix(user):
    if user is None:
        return []
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]


FILE_SYSTEMS = ["the test folder's", "tmpfs", "ramfs"]


def folder_for(tmp_path, file_system, user, folder_mode, file_mode):
    """The folder of s.csv, a file of OWNER's of the given mode that held rows and was emptied, on the file system
    named, and a folder for the pause's files that the appender may write; the test's own folder where it runs
    unprivileged as the owner. Returns the folder, that for the pause, the user to run as, and what ends it."""
    if not AS_ROOT:
        if user != OWNER or file_system != "the test folder's":
            pytest.skip("runs the append as another user or mounts file systems: needs root and setpriv")
        os.mkdir(os.path.join(str(tmp_path), "ctl"))
        with open(os.path.join(str(tmp_path), "s.csv"), "wb") as handle:
            handle.write(b"K,V\n5,50\n6,60\n")
        return str(tmp_path), os.path.join(str(tmp_path), "ctl"), None, lambda: None
    root = tempfile.mkdtemp(prefix="zelkor-header-", dir="/tmp")
    os.chmod(root, 0o755)
    folder = os.path.join(root, "d")
    os.mkdir(folder)

    def end():
        if file_system != "the test folder's":
            subprocess.run(["umount", "-l", folder])
        shutil.rmtree(root)
    if file_system != "the test folder's":
        done = subprocess.run(["mount", "-t", file_system, file_system, folder], capture_output=True, text=True)
        if done.returncode != 0:
            shutil.rmtree(root)
            pytest.skip("cannot mount %s here: %s" % (file_system, done.stderr.strip()))
    os.chown(folder, OWNER if folder_mode != 0o1777 else 0, OWNER)
    os.chmod(folder, folder_mode)
    control = os.path.join(root, "ctl")
    os.mkdir(control)
    os.chmod(control, 0o777)
    path = os.path.join(folder, "s.csv")
    with open(path, "wb") as handle:
        handle.write(b"K,V\n5,50\n6,60\n")
    os.chown(path, OWNER, OWNER)
    os.chmod(path, file_mode)
    return folder, control, user, end


def append_paused(folder, control, user, threads, request, during):
    """Runs the append as `user`, paused before its first write onto s.csv while `during` runs: its outcome and
    everything it printed, its log included."""
    tag = str(time.monotonic_ns())
    reached, release = os.path.join(control, tag + ".reached"), os.path.join(control, tag + ".release")
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PAUSING] if p)
    case = {"threads": threads, "request": request, "pausing": PAUSING, "reached": reached, "release": release}
    child = subprocess.Popen(user_prefix(user) + [sys.executable, "-c", CHILD, json.dumps(case)], cwd=folder,
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert line_of(child) == "started\n", child.stderr.read()
        deadline = time.monotonic() + 120
        while not os.path.exists(reached):
            assert child.poll() is None, "ended before its first write: %s" % child.stderr.read()
            assert time.monotonic() < deadline, "the pause was not reached"
            time.sleep(0.002)
        during()
        open(release, "w").close()
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    outcome = [line for line in out.splitlines() if line.startswith("@")]
    log = os.path.join(folder, "zkdb.log")
    said = out + err + (open(log, errors="replace").read() if os.path.exists(log) else "")
    return (outcome[-1] if outcome else "@none: " + err), said


def read_back(folder, user, threads):
    script = ('import sys, zelkordb\ndb = zelkordb.db({"-t": sys.argv[1]})\n'
              'db.run(\'r(K, V) :- &read_csv("s.csv";header=0,columns_mapping="K:column0;V:column1";K, V). r(K, V)?\')\n'
              'print(sorted(db.get_table("r", 2).tuples()))')
    done = subprocess.run(user_prefix(user) + [sys.executable, "-c", script, str(threads)], cwd=folder,
                          env=module_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("emptied,blank,writes", EMPTIED, ids=[e[0] for e in EMPTIED])
@pytest.mark.parametrize("headed,option,header", HEADERS, ids=[h[0] for h in HEADERS])
@pytest.mark.parametrize("file_system", FILE_SYSTEMS)
@pytest.mark.parametrize("appender,user,folder_mode,file_mode", APPENDERS, ids=[a[0] for a in APPENDERS])
def test_a_line_written_before_the_header_lands_keeps_the_header_from_the_middle(
        tmp_path, appender, user, folder_mode, file_mode, file_system, headed, option, header, emptied, blank, writes,
        threads):
    folder, control, user, end = folder_for(tmp_path, file_system, user, folder_mode, file_mode)
    try:
        path = os.path.join(folder, "s.csv")
        # A logger that keeps the file open, as a rotation by copytruncate leaves it: the file is emptied under it.
        logger = os.open(path, os.O_WRONLY | (os.O_APPEND if writes == "appends" else 0))
        os.truncate(path, 0)
        with open(path, "ab") as handle:
            handle.write(blank)
        try:
            outcome, said = append_paused(
                folder, control, user, threads,
                'r(1, 10). r(2, 20). &write_csv("s.csv";single_file=1,mode="append"%s;K,V) :- r(K, V).' % option,
                lambda: os.write(logger, LINE))
        finally:
            os.close(logger)
        assert outcome == "@ok", said
        data = open(path, "rb").read()
        # The logger's line first, whole (after the blank lines, or over their first bytes); the header's bytes,
        # where it has one, line feeds of its length; the rows.
        first = blank + LINE if writes == "appends" else LINE + blank[len(LINE):]
        blanked = b"\n" * len(header) if header else b""
        assert data[:len(first) + len(blanked)] == first + blanked, data
        assert sorted(data[len(first) + len(blanked):].split(b"\n")) == [b"", b"1,10", b"2,20"], data
        assert (NO_HEADER in said) == (header is not None), said
        if header is not None:
            assert ("which held blank lines only" if blank else "which was empty") in said, said
        # No reader takes the header for a row or the logger's line for the column names.
        assert [row for row in csv.reader(io.StringIO(data.decode())) if row] in (
            [["7", "70"], ["1", "10"], ["2", "20"]], [["7", "70"], ["2", "20"], ["1", "10"]])
        assert read_back(folder, user, threads) == "[(1, 10), (2, 20), (7, 70)]"
    finally:
        end()

