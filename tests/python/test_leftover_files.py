"""What a writer killed before it places its output leaves: its hidden files. The next write in that folder removes
them, and nothing else; the hidden files of a writer that still runs, in another process or in this one, stay."""
import csv
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import zelkordb
from conftest import OWN_JOURNAL, module_copy_for_anyone
from test_killed_placing import start

# The hidden names a write gives its files before they are in place (and earlier files while it replaces them).
HIDDEN = re.compile(r"^\.([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_\d+|.+\.[0-9a-f]{8}-[0-9a-f]{4}-"
                    r"[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.(tmp|old)$")
UUID = "0123abcd-0000-4000-8000-00000000abcd"
NOBODY = 65534
# Older than any live writer's unlocked moment: an hour.
AGE = 7 * 3600


def hidden_below(folder):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(folder) for n in names if HIDDEN.match(n))


def age(paths):
    old = time.time() - AGE
    for path in paths:
        os.utime(path, (old, old), follow_symlinks=False)


def state_of(paths):
    """Each path's inode and bytes (a link's target text), as they are now."""
    state = {}
    for path in paths:
        status = os.lstat(path)
        body = os.readlink(path) if os.path.islink(path) else open(path, "rb").read()
        state[path] = (status.st_ino, status.st_uid, body)
    return state


def plant(folder):
    """Files in `folder` that the next write there must leave as they are: the user's own, and names of the hidden
    forms that are no leftover (changed a moment ago, a link, a second name, another user's, one in a folder that is
    no partition). All but the one changed a moment ago look an hour old."""
    os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
    kept = []

    def put(name, body=b"k"):
        path = os.path.join(folder, name)
        with open(path, "wb") as handle:
            handle.write(body)
        kept.append(path)
        return path

    put("notes.txt")
    put("sub/.%s_1.tmp" % UUID)
    target = put("target.txt", b"the link's")
    link = os.path.join(folder, ".%s_3.tmp" % UUID)
    os.symlink("target.txt", link)
    kept.append(link)
    second = os.path.join(folder, ".linked.%s.tmp" % UUID)
    os.link(target, second)
    kept.append(second)
    if os.geteuid() == 0:
        os.chown(put(".%s_4.tmp" % UUID, b"nobody's"), NOBODY, NOBODY)
    age(kept)
    # Made a moment ago and not locked: a writer between its file's creation and its lock.
    put(".%s_2.tmp" % UUID, b"fresh")
    return kept


def csv_rows(folder_or_file):
    files = [folder_or_file] if os.path.isfile(folder_or_file) else [
        os.path.join(d, n) for d, _, names in os.walk(folder_or_file) for n in names
        if n.endswith(".csv") and not n.startswith(".") and re.match(r"^[0-9a-f-]{36}_\d+\.csv$", n)]
    rows = []
    for path in files:
        with open(path, newline="") as handle:
            rows.extend(int(row[-1]) for row in list(csv.reader(handle))[1:])
    return sorted(rows)


def kill_while_writing(request, folder, rows, at_least):
    """Runs `request` in a child over `rows` rows and kills it once `at_least` hidden files are below `folder` and
    hold a MiB (or, as a Parquet writer may keep its rows until the end, a second on): before anything is placed."""
    for _ in range(3):
        child = start(4, request, 0, rows)
        seen = None
        while child.poll() is None:
            try:
                sizes = [os.path.getsize(path) for path in hidden_below(folder)]
            except FileNotFoundError:
                continue
            if len(sizes) >= at_least and seen is None:
                seen = time.monotonic()
            if seen is not None and (sum(sizes) >= 1 << 20 or time.monotonic() - seen > 1.0) and not os.path.exists(
                    os.path.join(folder, OWN_JOURNAL)):
                break
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=600)
        if child.returncode == -signal.SIGKILL and len(hidden_below(folder)) >= at_least:
            return hidden_below(folder)
    pytest.fail("the child finished before it was killed")


# (name, killed request over `big`/`part`, its folder, how many hidden files it has before the kill, the later
# request over m(7), m(8), where its rows are read back, a single file's write before it, which leaves the killed
# writer's files as they are)
KILLED = [
    ("a folder, then the folder", '&write_csv("out";;X) :- big(X).', "out", 1,
     '&write_csv("out";;X) :- m(X).', "out", None),
    ("partitions, then the partitions", '&write_csv("pp";partitions="P";P,X) :- part(P,X).', "pp", 64,
     '&write_csv("pp";partitions="P";P,X) :- m(X), P = X.', "pp", None),
    ("a folder, then a single file in it, then the folder", '&write_csv("out";;X) :- big(X).', "out", 1,
     '&write_csv("out";mode="append";X) :- m(X).', "out", '&write_csv("out/s.csv";single_file=1;X) :- m(X).'),
    ("a Parquet folder, then a single file in it, then the folder", '&write_parquet("pq";;X) :- big(X).', "pq", 1,
     '&write_csv("pq";mode="append";X) :- m(X).', "pq", '&write_csv("pq/s.csv";single_file=1;X) :- m(X).'),
]


@pytest.mark.parametrize("name,killed,folder,at_least,later,read,single", KILLED, ids=[c[0] for c in KILLED])
def test_the_next_write_in_a_folder_removes_what_a_killed_writer_left_and_nothing_else(
        name, killed, folder, at_least, later, read, single):
    left = kill_while_writing(killed, folder, 3000000 if at_least == 1 else 200000, at_least)
    assert len(left) >= at_least
    # Days later, as far as the files' times tell.
    age(left)
    kept = plant(folder)
    if name.startswith("partitions"):
        # A partition folder of the user's, below the output, keeps its own files too.
        kept += plant(os.path.join(folder, "P=user"))
    before = state_of(kept)
    if single:
        # A single file's write lists no folder: what it finds is only what its journal names.
        left_before = state_of(left)
        zelkordb.db({"-t": "4"}).run("m(7). m(8). " + single)
        assert state_of(left) == left_before
        assert csv_rows(os.path.join(folder, "s.csv")) == [7, 8]
    zelkordb.db({"-t": "4"}).run("m(7). m(8). " + later)
    assert [path for path in left if os.path.lexists(path)] == []
    assert state_of(kept) == before
    assert csv_rows(read) == [7, 8]
    # Nothing hidden but what was planted.
    assert sorted(set(hidden_below(folder)) - set(kept)) == []


def unnamed_files_of(pid, folder):
    """The sizes of the files without a name that process `pid` has open in `folder`."""
    sizes = []
    where = os.path.realpath(folder)
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if target.startswith(where + "/#") and target.endswith(" (deleted)"):
                sizes.append(os.stat("/proc/%d/fd/%s" % (pid, fd)).st_size)
        except OSError:
            pass
    return sizes


@pytest.mark.parametrize("mode", ["overwrite", "append"])
def test_a_single_files_writer_killed_before_its_placing_leaves_nothing_in_its_folder(mode):
    os.mkdir("d")
    with open("d/big.csv", "w") as handle:
        handle.write("X\n1\n")
    before = sorted(os.listdir("d"))
    request = '&write_csv("d/big.csv";single_file=1%s;X) :- big(X).' % (',mode="append"' if mode == "append" else "")
    for _ in range(3):
        child = start(4, request, 0, 3000000)
        killed = False
        while child.poll() is None:
            # Its rows, a MiB of them, in a file of the folder, with no name or a hidden one.
            try:
                written = sum(unnamed_files_of(child.pid, "d")) + sum(os.path.getsize(p) for p in hidden_below("d"))
            except FileNotFoundError:
                continue
            if written >= 1 << 20 and not os.path.exists("d/" + OWN_JOURNAL):
                child.send_signal(signal.SIGKILL)
                killed = True
                break
        child.communicate(timeout=600)
        if killed and child.returncode == -signal.SIGKILL:
            break
    else:
        pytest.fail("the child finished before it was killed")
    assert sorted(os.listdir("d")) == before
    assert open("d/big.csv").read() == "X\n1\n"


def test_what_a_killed_writer_left_in_a_partition_folder_behind_a_link_stays():
    left = kill_while_writing('&write_csv("elsewhere";partitions="P";P,X) :- part(P,X).', "elsewhere", 200000, 64)
    age(left)
    os.makedirs("pp")
    os.symlink("../elsewhere/P=3", "pp/P=3")
    before = state_of(left)
    zelkordb.db({"-t": "4"}).run('m(7). m(8). &write_csv("pp";partitions="P";P,X) :- m(X), P = X.')
    # The write neither writes nor removes anything through the link: the leftovers there are another folder's.
    assert state_of(left) == before
    assert csv_rows("pp/P=7") == [7]


def locks_seen(key, wanted, tries=50):
    """Those of `wanted` that `key` gives for a line of /proc/locks, which is read again until all are seen or after
    `tries` reads. The system lists locks by position, a part at each read, so while other processes (other tests)
    take and let go of locks a read passes over some lines; a lock held throughout shows in one read or another."""
    seen = set()
    for _ in range(tries):
        with open("/proc/locks") as handle:
            seen.update(key(line) for line in handle)
        seen &= wanted
        if seen == wanted:
            break
    return seen


# A /proc/locks line's file: "1: OFDLCK ADVISORY WRITE -1 fd:01:12345 0 EOF" (a waiter's with "->" after the
# number; a lease breaker's file is "<none>:0").
LOCKED_FILE = re.compile(r" [0-9a-f]+:[0-9a-f]+:(\d+) ")


def lock_inode(line):
    """The inode of the file a /proc/locks line's lock is of, or None."""
    found = LOCKED_FILE.search(line)
    return int(found.group(1)) if found else None


def locked_inodes(inodes):
    """Those of `inodes` that an open file description holds a lock on now."""
    return locks_seen(lambda line: lock_inode(line) if " OFDLCK " in line and "->" not in line else None, set(inodes))


def placing_lock_free(folder):
    """Whether no writer places output in `folder` now (the lock writers hold while they place)."""
    fd = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


# A child stopped while it writes two outputs (the one written first waits, prepared, for the end of the request),
# for as long as the test likes. The later writes come in each folder.
LIVE = [
    ("a folder overwrite", '&write_csv("out";;X) :- m(X).', "out"),
    ("a single file beside", '&write_csv("out/s.csv";single_file=1;X) :- m(X).', "out/s.csv"),
]
ROWS = 1000000


def stop_while_writing(request):
    """The child running `request`, stopped once both its folders hold hidden files and before it places."""
    for _ in range(3):
        child = start(4, request, 0, ROWS)
        while child.poll() is None and not (hidden_below("out") and len(hidden_below("pp")) >= 64):
            pass
        assert child.poll() is None, child.communicate()[1]
        child.send_signal(signal.SIGSTOP)
        if placing_lock_free("out") and placing_lock_free("pp"):
            return child
        # Stopped while it places: the later writes would wait for it.
        child.send_signal(signal.SIGCONT)
        child.communicate(timeout=600)
    pytest.fail("the child placed its output before it was stopped")


@pytest.mark.parametrize("name,later,read", LIVE, ids=[c[0] for c in LIVE])
def test_a_stopped_writers_hidden_files_are_never_removed(name, later, read):
    child = stop_while_writing('&write_csv("out";;X) :- big(X). &write_csv("pp";partitions="P";P,X) :- part(P,X).')
    try:
        live = hidden_below("out") + hidden_below("pp")
        # Only their locks tell that it still runs: its locked files look as old as a killed writer's. A file it was
        # stopped between creating and locking keeps its new time, which keeps it.
        locked = locked_inodes(os.lstat(path).st_ino for path in live)
        held = [path for path in live if os.lstat(path).st_ino in locked]
        assert len(live) - len(held) <= 4
        age(held)
        before = state_of(live)
        zelkordb.db({"-t": "4"}).run("m(7). m(8). " + later)
        zelkordb.db({"-t": "4"}).run('m(7). &write_csv("pp";partitions="P";P,X) :- m(X), P = X.')
        assert state_of(live) == before
        assert csv_rows(read) == [7, 8]
    finally:
        child.send_signal(signal.SIGCONT)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    # The child went on and placed its outputs whole, over the later writes'.
    assert csv_rows("out") == list(range(10, 10 + ROWS))
    assert len(csv_rows("pp")) == ROWS
    assert hidden_below(".") == []


def gate_before(*folders):
    """A folder "gate" that writers lock before each of `folders` (they lock folders by inode), made with them."""
    made = ["made-%d" % i for i in range(len(folders) + 1)]
    for name in made:
        os.makedirs(name)
    made.sort(key=lambda name: os.stat(name).st_ino)
    os.rename(made[0], "gate")
    for name, folder in zip(made[1:], folders):
        os.rename(name, folder)
    return os.stat("gate").st_ino


def waits_for_lock(inode):
    """Whether a lock request on the inode waits now (a waiter's line in /proc/locks has "->")."""
    return bool(locks_seen(lambda line: lock_inode(line) if "->" in line else None, {inode}))


# A request of another db in this process whose sets are all written and wait to be placed (its placing waits for a
# folder that the test keeps locked): the writes in those folders meanwhile leave its hidden files alone.
def test_an_unplaced_set_of_another_db_in_this_process_keeps_its_files():
    import numpy as np
    import pandas as pd
    gate = gate_before("out", "out/pp")
    slow = zelkordb.db({"-t": "4"})
    x = np.arange(0, 100000, dtype=np.int64)
    slow.load_df(pd.DataFrame({"p": x % 512, "x": x}), "part")
    request = ('m(1). m(2). &write_csv("out";;X) :- m(X). &write_csv("out/pp";partitions="P";P,X) :- part(P,X). '
               '&write_csv("gate/g.csv";single_file=1;X) :- m(X).')
    errors = []

    def run():
        try:
            slow.run(request)
        except Exception as error:  # the main thread reports it
            errors.append(error)

    held = os.open("gate", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    writer = threading.Thread(target=run)
    writer.start()
    try:
        deadline = time.monotonic() + 120
        while not waits_for_lock(gate) and writer.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert waits_for_lock(gate), errors
        pending = hidden_below("out")
        assert len([p for p in pending if "/pp/" in p]) >= 512
        assert [p for p in pending if os.path.dirname(p) == "out"]
        age(pending)
        before = state_of(pending)
        other = zelkordb.db({"-t": "2"})
        other.run('k(9). &write_csv("out/s.csv";single_file=1;X) :- k(X).')
        other.run('k(9). &write_csv("out/pp";partitions="P";P,X) :- k(X), P = X.')
        assert state_of(pending) == before
        assert csv_rows("out/s.csv") == [9]
    finally:
        fcntl.flock(held, fcntl.LOCK_UN)
        os.close(held)
        writer.join()
    assert errors == []
    # Placed whole once the gate opened, over the other db's partitions.
    assert csv_rows("out/pp") == list(range(100000))
    assert csv_rows("gate/g.csv") == [1, 2]
    assert hidden_below(".") == []


APPEND_AS = r"""
import sys, zelkordb
zelkordb.db({"-t": "2"}).run('k(%s). &write_csv("out";mode="append";X) :- k(X).' % sys.argv[1])
"""


def append_as(user, value, folder, module):
    """Appends k(value) to the folder output "out" in `folder` from a fresh process run as `user`."""
    command = [sys.executable, "-c", APPEND_AS, str(value)]
    if user != 0:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    done = subprocess.run(command, cwd=folder, env=dict(os.environ, PYTHONPATH=module), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Each child's log is its user's: the other could not open it.
    os.remove(os.path.join(folder, "zkdb.log"))


# (the user whose append looks first, the user whose append comes next): a look removes only its user's leftovers,
# so another user's look within the hour spares no look of the next user's.
USERS = [("root, then nobody", 0, NOBODY), ("nobody, then root", NOBODY, 0)]


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                    reason="runs a child as another user: needs root and setpriv")
@pytest.mark.parametrize("name,first,then", USERS, ids=[c[0] for c in USERS])
def test_a_killed_writers_files_go_at_their_users_next_append_though_another_user_looked_within_the_hour(
        name, first, then):
    base = tempfile.mkdtemp(prefix="zelkor-looks-", dir="/tmp")
    try:
        os.chmod(base, 0o777)
        out = os.path.join(base, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        left = {}
        for number, user in enumerate([first, then]):
            left[user] = os.path.join(out, ".%s_%d.tmp" % (UUID, number + 1))
            with open(left[user], "w") as handle:
                handle.write("killed")
            os.chown(left[user], user, user)
        age(left.values())
        with module_copy_for_anyone() as module:
            append_as(first, 1, base, module)
            assert [os.path.exists(left[first]), os.path.exists(left[then])] == [False, True]
            append_as(then, 2, base, module)
        assert [os.path.exists(left[first]), os.path.exists(left[then])] == [False, False]
        assert csv_rows(out) == [1, 2]
    finally:
        shutil.rmtree(base)
