"""The log a db appends to (./zkdb.log unless "-l" names another) follows a symbolic link as the kernel's
protected_symlinks does: in a sticky folder all may write, another user's link there would have every log line
appended to a file of their choosing that this process may write."""
import os
import socket
import subprocess
import sys

import pytest

import zelkordb

OTHER_USER = 12345


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's link needs root")
def test_another_users_link_at_the_logs_name_in_a_sticky_folder_is_not_followed(tmp_path):
    # The system refuses to follow another user's link there by itself (EACCES): the refusal must still say what
    # it is and the way out.
    os.chmod(tmp_path, 0o1777)
    victim = tmp_path / "victim.csv"
    victim.write_bytes(b"a,b\n")
    os.symlink(victim, "zkdb.log")
    os.lchown("zkdb.log", OTHER_USER, OTHER_USER)
    with pytest.raises(Exception) as refusal:
        db = zelkordb.db({})
        db.run("p(X) :- q(X).")
    assert 'Could not open log file "zkdb.log": it is a symbolic link another user made' in str(refusal.value)
    assert victim.read_bytes() == b"a,b\n"
    # Named apart with -l, the db works there.
    db = zelkordb.db({"-l": str(tmp_path / "mine.log")})
    db.run("r(1). r(X)?")
    assert db.get_table("r", 1).tuples() == [(1,)]


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's link needs root")
def test_another_users_link_at_the_logs_name_in_a_folder_all_may_write_is_not_followed(tmp_path):
    # Without the sticky bit the kernel follows any link, but anyone who may write the folder could have pointed
    # this one at a file of this user's: only this user's links and the folder owner's are followed there.
    os.chmod(tmp_path, 0o777)
    target = tmp_path / "theirs.log"
    os.symlink(target, "zkdb.log")
    os.lchown("zkdb.log", OTHER_USER, OTHER_USER)
    with pytest.raises(Exception) as refusal:
        db = zelkordb.db({})
        db.run("p(X) :- q(X).")
    assert str(refusal.value) == ('Could not open log file "zkdb.log": it is a symbolic link another user made in a '
                                  'folder other users may write; name another log file with -l')
    assert not target.exists()


def test_a_link_this_user_made_at_the_logs_name_is_followed(tmp_path):
    target = tmp_path / "logs.txt"
    os.symlink(target, "zkdb.log")
    db = zelkordb.db({})
    db.run("r(1). r(X)?")
    assert db.get_table("r", 1).tuples() == [(1,)]
    assert os.path.islink("zkdb.log") and target.exists()


def test_a_fifo_at_the_logs_name_is_refused_at_once_with_the_way_out(tmp_path):
    # Opened as a file, a FIFO would hold the db's start until something read it, and hand it every log line.
    os.mkfifo(tmp_path / "zkdb.log")
    child = subprocess.run([sys.executable, "-c", "import zelkordb\ntry:\n    zelkordb.db({})\nexcept Exception as e:\n"
                            "    print(e)"], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(zelkordb.__file__))))
    assert 'Could not open log file "zkdb.log": it is a FIFO' in child.stdout, child.stdout + child.stderr
    assert "name another log file with -l" in child.stdout


def _start_db_in(folder, options="{}"):
    # A db started in a process of its own, which logs a warning; what it printed.
    code = ("import zelkordb\ntry:\n    db = zelkordb.db(%s)\n    db.run('p(X) :- q(X).')\n    print('started')\n"
            "except Exception as e:\n    print(e)" % options)
    return subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(zelkordb.__file__))))


def _wait_until_open_in(reader, path):
    # Up to 5 s for the process `reader` to have `path` open: a FIFO's reader is there only once it has.
    def opened():
        # A descriptor the reader closes between the listing and the look at it (its loader's, as it starts) is
        # none of them.
        for fd in os.listdir(f"/proc/{reader.pid}/fd"):
            try:
                yield os.readlink(f"/proc/{reader.pid}/fd/{fd}")
            except FileNotFoundError:
                pass
    for _ in range(100):
        if str(path) in opened():
            return
        subprocess.run(["sleep", "0.05"])


def test_a_fifo_something_reads_takes_the_log(tmp_path):
    # A pipe at the log's name (a `tee`, /dev/stderr under a pipe) with its reader there is a log like any other. The
    # reader is this test, there before the db starts and until it is done (a reader's open that does not wait
    # returns at once), so nothing hangs on when another program gets to open it.
    os.mkfifo(tmp_path / "zkdb.log")
    reader = os.open(tmp_path / "zkdb.log", os.O_RDONLY | os.O_NONBLOCK)
    try:
        child = _start_db_in(tmp_path)
        assert child.stdout.strip().splitlines()[-1:] == ["started"], child.stdout + child.stderr
        # The db's lines wait in the pipe, far fewer than it holds.
        logged = b""
        while True:
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            logged += chunk
    finally:
        os.close(reader)
    assert "q/1 is not defined" in logged.decode()


def _opens_of(path, during):
    """How many times `path` was opened while `during()` ran (inotify's IN_OPEN events; its closes are watched too,
    as inotify merges an event into the same one just before it)."""
    import ctypes
    import struct
    libc = ctypes.CDLL(None, use_errno=True)
    in_open, in_close_write, in_nonblock = 0x20, 0x8, 0o4000
    watcher = libc.inotify_init1(in_nonblock)
    assert watcher >= 0, os.strerror(ctypes.get_errno())
    try:
        assert libc.inotify_add_watch(watcher, str(path).encode(), in_open | in_close_write) >= 0, os.strerror(ctypes.get_errno())
        during()
        events = b""
        while True:
            try:
                events += os.read(watcher, 65536)
            except BlockingIOError:
                break
        opens, at = 0, 0
        while at < len(events):
            _, mask, _, length = struct.unpack_from("iIII", events, at)
            opens += 1 if mask & in_open else 0
            at += 16 + length
        return opens
    finally:
        os.close(watcher)


@pytest.mark.parametrize("log", ["zkdb.log", "a FIFO something reads"])
def test_a_db_opens_its_log_once(tmp_path, log):
    # Opened a second time, a FIFO's reader that reads to the end (cat, tee) met the end of the first open and went
    # before the second: the db started without a log.
    reader = None
    if log == "zkdb.log":
        (tmp_path / "zkdb.log").touch()
    else:
        os.mkfifo(tmp_path / "zkdb.log")
        reader = os.open(tmp_path / "zkdb.log", os.O_RDONLY | os.O_NONBLOCK)
    try:
        started = []
        opens = _opens_of(tmp_path / "zkdb.log", lambda: started.append(_start_db_in(tmp_path)))
    finally:
        if reader is not None:
            os.close(reader)
    assert started[0].stdout.strip().splitlines()[-1:] == ["started"], started[0].stdout + started[0].stderr
    # This test's own open of the FIFO came before the watch.
    assert opens == 1


def test_a_fifo_log_whose_reader_went_away_ends_no_host(tmp_path):
    # A host that keeps SIGPIPE's default, as a C++ program does: the log's reader (`head`) leaves after its first
    # bytes, and the db's later log lines must not end the host.
    os.mkfifo(tmp_path / "zkdb.log")
    reader = subprocess.Popen(["head", "-c", "10", str(tmp_path / "zkdb.log")], stdout=subprocess.DEVNULL)
    try:
        _wait_until_open_in(reader, tmp_path / "zkdb.log")
        host = subprocess.run([sys.executable, "-c",
                               "import signal, zelkordb\n"
                               "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                               "db = zelkordb.db({})\n"
                               "for _ in range(50):\n"
                               "    db.run('p(X) :- q(X).')\n"
                               "print('lived')\n"], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(zelkordb.__file__))))
    finally:
        reader.wait(timeout=60)
    assert host.returncode == 0 and host.stdout.strip().splitlines()[-1:] == ["lived"], (host.returncode, host.stderr)


def test_a_log_another_program_holds_a_lease_of_is_opened_once_it_lets_go(tmp_path):
    # A file server's oplock, or an engine append writing its rows: the open waits the moment the lease's break takes.
    holder = subprocess.Popen([sys.executable, "-c",
                               "import fcntl, os, signal, sys, time\n"
                               "fd = os.open('zkdb.log', os.O_RDWR | os.O_CREAT, 0o644)\n"
                               "signal.signal(signal.SIGIO, lambda *a: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK))\n"
                               "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                               "print('held', flush=True)\n"
                               "time.sleep(30)\n"], cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        child = _start_db_in(tmp_path)
    finally:
        holder.kill()
        holder.wait()
    assert child.stdout.strip().splitlines()[-1:] == ["started"], child.stdout + child.stderr
    assert "q/1 is not defined" in (tmp_path / "zkdb.log").read_text()


def test_a_socket_at_the_logs_name_is_refused_as_the_system_says(tmp_path):
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "zkdb.log"))
    try:
        child = _start_db_in(tmp_path)
    finally:
        listening.close()
    assert 'Could not open log file "zkdb.log": No such device or address' in child.stdout, child.stdout + child.stderr
