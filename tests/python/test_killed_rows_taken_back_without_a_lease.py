"""A killed append's rows are taken back by the next access of a user who may write the file, whether or not the
system lets the engine hold the file alone: a write lease is given only to the file's owner, some file systems have
none (ramfs), and any other open file refuses one, a log viewer's that only reads included. Where the lease cannot be
had, for whatever reason, nothing is cut or moved and the file keeps its length: the rows' bytes become line feeds
in place, which no read takes for a row. Every byte another program wrote stays where it was, and nothing is
refused."""
import contextlib
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import zelkordb
from conftest import module_env
from folders_on_file_systems import folder_holding_f_csv

AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
OWNER, OTHER, MEMBER, GROUP = 64101, 64102, 64103, 64100
LISTED = list(range(100000, 100299))
BEFORE = ("X\n" + "".join("%d\n" % v for v in LISTED)).encode()
REFUSED = "holds rows of a process killed while it appended them"
PRELOAD = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload")

# Appends 400,000 rows onto case["name"], killed at the placing step case["at"] (torn: in the middle of that write).
APPEND = r"""
import ctypes, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"]), "-l": "/dev/null"})
db.load_df(pd.DataFrame({"x": np.arange(1000000, 1400000, dtype=np.int64)}), "big")
hook = ctypes.CDLL(case["killing"])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_arm_torn.argtypes = [ctypes.c_int64]
(hook.killing_steps_arm_torn if case["torn"] else hook.killing_steps_arm)(case["at"])
db.run('&write_csv("%s";single_file=1,mode="append";X) :- big(X).' % case["name"])
"""

# Reads f.csv: its rows, or the refusal.
READ = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": sys.argv[1], "-l": "/dev/null"})
try:
    db.run('r(X) :- &read_csv("f.csv";;X). r(X)?')
    print(json.dumps(sorted(x for (x,) in db.get_table("r", 1).tuples())))
except RuntimeError as error:
    print(json.dumps(str(error)))
"""

# (who appends and then reads, the folder's mode and group, the file's mode): the file is always OWNER's.
APPENDERS = [
    ("the owner", OWNER, 0o755, OWNER, 0o644),
    ("another user, in a sticky folder everyone writes", OTHER, 0o1777, OWNER, 0o666),
    ("a member of the file's group, in a setgid group folder", MEMBER, 0o2775, GROUP, 0o664),
]
FILE_SYSTEMS = ["the test folder's", "tmpfs", "ramfs"]
# (the kill's moment, the placing step it is killed at, torn, threads)
KILL_MOMENTS = [("after its first write", 2, False, 1), ("in its second write", 2, True, 8)]


def user_prefix(user):
    """What runs a command as `user` (with GROUP as a supplementary group for MEMBER); nothing where this user
    runs the test alone."""
    if user is None or not AS_ROOT:
        return []
    groups = ["--groups=%d" % GROUP] if user == MEMBER else ["--clear-groups"]
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user] + groups


@contextlib.contextmanager
def shared_folder(file_system, folder_mode, group, file_mode):
    """A folder on the file system named, holding f.csv of the listed rows, with the modes and owners given."""
    if not AS_ROOT:
        pytest.skip("runs children as other users and mounts file systems: needs root and setpriv")
    root = tempfile.mkdtemp(prefix="zelkor-lease-", dir="/tmp")
    os.chmod(root, 0o755)
    try:
        with folder_holding_f_csv(root, file_system, BEFORE, OWNER, folder_mode, group, file_mode) as folder:
            yield folder
    finally:
        shutil.rmtree(root)


def run_as(user, script, arguments, folder, env=None, check=True):
    done = subprocess.run(user_prefix(user) + [sys.executable, "-c", script] + arguments, cwd=folder,
                          env=env or module_env(), capture_output=True, text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def kill_an_append(user, folder, at, torn, threads, name="f.csv"):
    """An append of 400,000 rows by `user` onto `name`, killed: the bytes it left after the listed rows."""
    env = module_env()
    killing = os.path.join(PRELOAD, "libzelkor_killing_steps.so")
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), killing] if p)
    case = {"threads": threads, "at": at, "torn": torn, "killing": killing, "name": name}
    done = run_as(user, APPEND, [json.dumps(case)], folder, env, check=False)
    assert done.returncode < 0, done.stderr
    data = open(os.path.join(folder, name), "rb").read()
    assert data.startswith(BEFORE) and len(data) > len(BEFORE)
    return data[len(BEFORE):]


def read_as(user, folder, threads, env=None):
    return json.loads(run_as(user, READ, [str(threads)], folder, env).stdout.strip().splitlines()[-1])


def leftovers(folder):
    """The engine's hidden files in the folder, and the attributes left on f.csv."""
    hidden = sorted(n for n in os.listdir(folder) if n.startswith(".zelkordb"))
    try:
        attributes = os.listxattr(os.path.join(folder, "f.csv"))
    except OSError:
        attributes = []
    return hidden, attributes


def the_file(folder):
    return open(os.path.join(folder, "f.csv"), "rb").read()


def blanked(killed):
    """The file once the killed rows `killed` are line feeds in place."""
    return BEFORE + b"\n" * len(killed)


def assert_taken_back(folder, user, threads, expected=BEFORE):
    got = read_as(user, folder, threads)
    assert got == sorted(int(v) for v in expected.decode().split("\n")[1:] if v), got
    assert the_file(folder) == expected
    assert leftovers(folder) == ([], [])


def lease_refusal(file_system, user):
    """Why the system refuses `user` a lease of OWNER's file there, in the words of the refusal; None: it does not."""
    # The system looks at the owner first.
    if user != OWNER:
        return "which the system lets only the file's owner make sure of, and this user does not own it"
    if file_system == "ramfs":
        return "which the file system it is on cannot make sure of (%s)" % os.strerror(errno.EINVAL)
    return None


# (who else has the file open from the kill until the next access: how it opens it, or None)
OPENERS = [("nobody", None), ("a viewer that only reads", os.O_RDONLY),
           ("a program that holds it open for writing", os.O_WRONLY | os.O_APPEND)]


@pytest.mark.parametrize("moment,at,torn,threads", KILL_MOMENTS, ids=[k[0] for k in KILL_MOMENTS])
@pytest.mark.parametrize("opener,flags", OPENERS, ids=[o[0] for o in OPENERS])
@pytest.mark.parametrize("file_system", FILE_SYSTEMS)
@pytest.mark.parametrize("appender,user,folder_mode,group,file_mode", APPENDERS, ids=[a[0] for a in APPENDERS])
def test_a_killed_append_is_taken_back_by_its_user_whoever_owns_the_file(appender, user, folder_mode, group,
                                                                         file_mode, file_system, opener, flags,
                                                                         moment, at, torn, threads):
    with shared_folder(file_system, folder_mode, group, file_mode) as folder:
        killed = kill_an_append(user, folder, at, torn, threads)
        held = os.open(os.path.join(folder, "f.csv"), flags) if flags is not None else None
        try:
            got = read_as(user, folder, threads)
            assert got == LISTED, got
            # Cut only under a lease: the owner's, on a file system with leases, where no other program has the
            # file open; else the rows are line feeds, the file's length as it was.
            leased = flags is None and lease_refusal(file_system, user) is None
            expected = BEFORE if leased else blanked(killed)
            assert the_file(folder) == expected
        finally:
            if held is not None:
                os.close(held)
        assert_taken_back(folder, user, threads, expected)
        # And the owner reads the file as it was.
        assert read_as(OWNER, folder, threads) == LISTED


@pytest.mark.parametrize("file_system", FILE_SYSTEMS)
@pytest.mark.parametrize("appender,user,folder_mode,group,file_mode", APPENDERS, ids=[a[0] for a in APPENDERS])
@pytest.mark.parametrize("threads", [1, 8])
def test_killed_rows_another_programs_line_follows_are_read_by_no_user(appender, user, folder_mode, group,
                                                                             file_mode, file_system, threads):
    with shared_folder(file_system, folder_mode, group, file_mode) as folder:
        killed = kill_an_append(user, folder, 2, False, threads)
        with open(os.path.join(folder, "f.csv"), "ab") as logger:
            logger.write(b"-7\n")
        got = read_as(user, folder, threads)
        assert got == sorted(LISTED + [-7]), got
        # Had alone, the engine moves the logger's line down over the rows; else they are line feeds before it.
        expected = BEFORE + b"-7\n" if lease_refusal(file_system, user) is None else blanked(killed) + b"-7\n"
        assert the_file(folder) == expected
        assert leftovers(folder) == ([], [])
        # Read again as they are, by the owner too.
        assert read_as(user, folder, threads) == got and read_as(OWNER, folder, threads) == got
        assert the_file(folder) == expected


def with_refused_leases(refused):
    """The environment of a child whose system refuses its leases with the error numbers given."""
    env = module_env()
    refusing = os.path.join(PRELOAD, "libzelkor_refused_leases.so")
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), refusing] if p)
    for kind, error in refused.items():
        env["ZELKOR_REFUSED_%s" % kind] = str(error)
    return env


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with open("f.csv", "wb") as handle:
        handle.write(BEFORE)
    return str(tmp_path)


# The error numbers a write lease is refused with: another user's file, a file system without leases, another open.
WRITE_LEASE_REFUSED = [errno.EACCES, errno.EPERM, errno.EINVAL, errno.ENOTSUP, errno.EAGAIN]


@pytest.mark.parametrize("line", [b"", b"-7\n"], ids=["the rows end the file", "another program's line follows"])
@pytest.mark.parametrize("error", WRITE_LEASE_REFUSED, ids=errno.errorcode.get)
@pytest.mark.parametrize("threads", [1, 8])
def test_a_refused_write_lease_makes_the_killed_rows_line_feeds_whatever_follows(here, threads, error, line):
    killed = kill_an_append(None, here, 2, False, threads)
    with open("f.csv", "ab") as logger:
        logger.write(line)
    got = read_as(None, here, threads, with_refused_leases({"WRITE_LEASE": error}))
    assert got == sorted(LISTED + ([-7] if line else [])), got
    assert the_file(here) == blanked(killed) + line and leftovers(here)[0] == []
    # Given the lease, the next access finds nothing left to take out.
    assert_taken_back(here, None, threads, blanked(killed) + line)


# The error numbers a read lease, which tells readers from writers, is refused with.
READ_LEASE_REFUSED = [errno.EACCES, errno.EPERM, errno.EINVAL, errno.ENOTSUP, errno.EAGAIN]


@pytest.mark.parametrize("error", READ_LEASE_REFUSED, ids=errno.errorcode.get)
@pytest.mark.parametrize("threads", [1, 8])
def test_a_write_lease_refused_for_other_opens_cuts_nothing_whoever_they_are(here, threads, error):
    killed = kill_an_append(None, here, 2, False, threads)
    # A reader or a writer: whichever the system says the other opens are, a cut could take what a writer writes at
    # its own offset meanwhile, so nothing is cut.
    got = read_as(None, here, threads, with_refused_leases({"WRITE_LEASE": errno.EAGAIN, "READ_LEASE": error}))
    assert got == LISTED, got
    assert the_file(here) == blanked(killed) and leftovers(here)[0] == []


# Takes back a killed append onto other/g.csv (its hold asked how long it lasts), then reads f.csv, whose take-back
# waits at its first read of f.csv, under its hold, until released.
BREAK_LOWERED = r"""
import ctypes, json, sys, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": "1", "-l": "/dev/null"})
db.run('g(X) :- &read_csv("other/g.csv";;X). g(X)?')
hook = ctypes.CDLL(case["pause"])
hook.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_char_p]
hook.pausing_steps_arm_named(2, 1, b"f.csv", case["reached"].encode(), case["release"].encode())
print("started", flush=True)
try:
    db.run('r(X) :- &read_csv("f.csv";;X). r(X)?')
    print("@" + json.dumps(sorted(x for (x,) in db.get_table("r", 1).tuples())), flush=True)
except RuntimeError as error:
    print("@" + json.dumps(str(error)), flush=True)
"""
BREAK_TIME = "/proc/sys/fs/lease-break-time"


@pytest.mark.skipif(os.geteuid() != 0 or not os.access(BREAK_TIME, os.W_OK),
                    reason="lowers the system's lease-break time: needs root")
def test_a_take_back_cuts_nothing_once_a_lowered_lease_break_time_let_a_logger_in(here):
    import threading
    from conftest import PausedChild
    os.mkdir("other")
    shutil.copy("f.csv", "other/g.csv")
    kill_an_append(None, os.path.join(here, "other"), 2, False, 1, "g.csv")
    killed = kill_an_append(None, here, 2, False, 1)
    child = PausedChild()
    child.start(BREAK_LOWERED, {"pause": os.path.join(PRELOAD, "libzelkor_pausing_steps.so")},
                [os.path.join(PRELOAD, "libzelkor_pausing_steps.so")])
    child.wait_reached()
    was = open(BREAK_TIME).read().strip()
    try:
        # An administrator lowers the break time while the take-back holds its lease; a logger's open waits that
        # long, then the system breaks the lease and lets it append.
        with open(BREAK_TIME, "w") as handle:
            handle.write("1")

        def log():
            with open("f.csv", "ab") as logger:
                logger.write(b"-8\n")
        logger = threading.Thread(target=log)
        logger.start()
        logger.join(30)
        assert not logger.is_alive()
    finally:
        with open(BREAK_TIME, "w") as handle:
            handle.write(was)
    assert the_file(here) == BEFORE + killed + b"-8\n"
    child.release()
    result, err, code = child.result()
    assert code == 0 and result is not None, err
    got = json.loads(result)
    # The logger's line stays, whether the rows were then moved out under a lease of the read's own or made line
    # feeds once it was broken.
    assert got == sorted(LISTED + [-8]), got
    assert the_file(here) in (BEFORE + b"-8\n", blanked(killed) + b"-8\n")
    assert_taken_back(here, None, 1, the_file(here))


@pytest.mark.parametrize("appender,user,folder_mode,group,file_mode", APPENDERS, ids=[a[0] for a in APPENDERS])
def test_killed_rows_whose_cut_short_write_another_programs_line_follows_stay_naming_that(appender, user,
                                                                                         folder_mode, group,
                                                                                         file_mode):
    with shared_folder("the test folder's", folder_mode, group, file_mode) as folder:
        killed = kill_an_append(user, folder, 2, True, 1)
        with open(os.path.join(folder, "f.csv"), "ab") as logger:
            logger.write(b"-7\n")
        got = read_as(user, folder, 1)
        assert isinstance(got, str) and REFUSED in got and "follow a write the kill cut short" in got, got
        assert the_file(folder) == BEFORE + killed + b"-7\n"


# A lease the system will not say is still held (F_GETLEASE refused) is trusted as it was before such looks: for half
# of the system's lease-break time from when it was taken.
@pytest.mark.parametrize("line", [b"", b"-7\n"], ids=["the rows end the file", "another program's line follows"])
@pytest.mark.parametrize("error", [errno.EINVAL, errno.EPERM, errno.EACCES], ids=errno.errorcode.get)
@pytest.mark.parametrize("threads", [1, 8])
def test_a_lease_whose_look_is_refused_is_trusted_for_half_the_break_time(here, threads, error, line):
    kill_an_append(None, here, 2, False, threads)
    with open("f.csv", "ab") as logger:
        logger.write(line)
    got = read_as(None, here, threads, with_refused_leases({"LEASE_LOOK": error}))
    assert got == sorted(LISTED + ([-7] if line else [])), got
    assert the_file(here) == BEFORE + line and leftovers(here)[0] == []


# (how the read names the file: the path it reads, and the link made for it, from where to what, or None)
NAMED_BY = [("its own name", "f.csv", None), ("a link beside it", "l.csv", ("l.csv", "f.csv")),
            ("a link in another folder", "elsewhere/l.csv", ("elsewhere/l.csv", "../f.csv"))]


@pytest.mark.parametrize("opener,flags", OPENERS, ids=[o[0] for o in OPENERS])
@pytest.mark.parametrize("named,read,link", NAMED_BY, ids=[n[0] for n in NAMED_BY])
def test_killed_rows_beside_another_open_are_line_feeds_however_the_read_names_the_file(here, named, read, link,
                                                                                         opener, flags):
    killed = kill_an_append(None, here, 2, False, 1)
    if link is not None:
        os.makedirs(os.path.dirname(link[0]) or ".", exist_ok=True)
        os.symlink(link[1], link[0])
    held = os.open("f.csv", flags) if flags is not None else None
    try:
        got = json.loads(run_as(None, READ.replace("f.csv", read), ["1"], here).stdout.strip().splitlines()[-1])
        assert got == LISTED, got
        expected = BEFORE if flags is None else blanked(killed)
        assert the_file(here) == expected
    finally:
        if held is not None:
            os.close(held)
    assert_taken_back(here, None, 1, expected)


# Appends the row -5 onto f.csv: "appended", or the refusal.
APPEND_ONE = r"""
import zelkordb
db = zelkordb.db({"-t": "1", "-l": "/dev/null"})
try:
    db.run('n(X) :- X = -5. &write_csv("f.csv";single_file=1,mode="append";X) :- n(X).')
    print("appended")
except RuntimeError as error:
    print(error)
"""
# (the next access, its script, what it gives once the rows are taken back, the file then)
NEXT_ACCESSES = [("a read", READ, LISTED, BEFORE), ("an append", APPEND_ONE, "appended", BEFORE + b"-5\n")]


@pytest.mark.parametrize("access,script,result,after", NEXT_ACCESSES, ids=[n[0] for n in NEXT_ACCESSES])
def test_killed_rows_are_taken_back_after_waiting_for_a_readers_lock(here, access, script, result, after):
    import fcntl
    import time
    killed = kill_an_append(None, here, 2, False, 1)
    # A program that only reads the file holds a lock of it (lockf) for a while: the access waits for its turn,
    # which it holds itself while it starts again, and that reader is gone then.
    reader = os.open("f.csv", os.O_RDONLY)
    fcntl.lockf(reader, fcntl.LOCK_SH)
    child = subprocess.Popen([sys.executable, "-c", script, "1"], cwd=here, env=module_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2)
    finally:
        os.close(reader)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = out.strip().splitlines()[-1]
    assert (json.loads(got) if access == "a read" else got) == result, got[:400]
    # Taken out under the lease once the reader let the file go, or, where it still had it open when the take-back
    # asked for one, line feeds where the rows stood.
    assert the_file(here) in (after, after.replace(BEFORE, blanked(killed), 1)) and leftovers(here)[0] == []


# How often another file stands at the name when the lease that tells readers from writers is asked for.
DECOYS = ["once", "at every look"]


@pytest.mark.parametrize("often", DECOYS)
@pytest.mark.parametrize("access,script,result,after", NEXT_ACCESSES, ids=[n[0] for n in NEXT_ACCESSES])
def test_a_look_at_who_writes_another_file_at_the_name_cuts_no_rows(here, access, script, result, after, often):
    killed = kill_an_append(None, here, 2, False, 1)
    # Another file stood at the name when the take-back looked at who writes it: no one does. Then the file itself
    # is back there, which a program holds open for writing.
    with open("decoy.csv", "wb") as decoy:
        decoy.write(BEFORE)
    env = with_refused_leases({})
    env["ZELKOR_LEASE_DECOY"] = os.path.join(here, "decoy.csv")
    if often != "once":
        env["ZELKOR_LEASE_DECOY_EVERY"] = "1"
    held = os.open("f.csv", os.O_WRONLY | os.O_APPEND)
    try:
        got = run_as(None, script, ["1"], here, env).stdout.strip().splitlines()[-1]
        assert (json.loads(got) if access == "a read" else got) == result, got[:400]
        assert the_file(here) == after.replace(BEFORE, blanked(killed), 1)
    finally:
        os.close(held)
    got = run_as(None, script, ["1"], here).stdout.strip().splitlines()[-1]
    assert (json.loads(got) if access == "a read" else got) == result, got[:400]
    again = after[len(BEFORE):]
    assert the_file(here) == after.replace(BEFORE, blanked(killed), 1) + again and leftovers(here)[0] == []
