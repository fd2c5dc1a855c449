"""A host that forks (os.fork, a multiprocessing pool of the fork start method) while an engine append waits for its
turn at a file, or while a read holds the file, and is then killed: the child, which outlives it, keeps no lock or
turn of the engine's, so the next read or append of the file goes on at once."""
import fcntl
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import line_of, module_env

HOST = r"""
import multiprocessing, os, sys, threading, time, zelkordb
place, forker = sys.argv[1], sys.argv[2]

def append():
    zelkordb.db({"-t": "2"}).run('k(5). &write_csv("s.csv";single_file=1,mode="append";X,Y) :- k(X), Y = X.')

def reads():
    while True:
        zelkordb.db({"-t": "2"}).run('r(X,Y) :- &read_csv("s.csv";;X,Y).')

# The descriptors of this process open on s.csv, with the file position each has: the same open files where the
# same before and after a fork.
def held():
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/s.csv"):
                found.add((fd, open("/proc/self/fdinfo/" + fd).read().split("\n")[0]))
        except OSError:
            pass
    return found

def fork():
    if forker == "os.fork":
        child = os.fork()
        if child == 0:
            time.sleep(60)
            os._exit(0)
        return child, lambda: (os.kill(child, 9), os.waitpid(child, 0))
    # A worker at work outlives the pool's process; an idle one ends with it.
    pool = multiprocessing.get_context("fork").Pool(1)
    pool.apply_async(time.sleep, (60,))
    return pool._pool[0].pid, pool.terminate

if place == "append waiting for its turn":
    threading.Thread(target=append, daemon=True).start()
    # Told once the append has said it waits.
    sys.stdin.readline()
    child = fork()[0]
else:
    threading.Thread(target=reads, daemon=True).start()
    # Forked again until the read held the file before the fork and still does after it.
    while True:
        before = held()
        if not before:
            time.sleep(0.0002)
            continue
        child, end = fork()
        if before & held():
            break
        end()
print("child", child, flush=True)
time.sleep(600)
"""

NEXT = r"""
import sys, time, zelkordb
db = zelkordb.db({"-t": "2"})
start = time.monotonic()
if sys.argv[1] == "read":
    db.run('r(X,Y) :- &read_csv("s.csv";;X,Y). r(X,Y)?')
    assert len(db.get_table("r", 2).tuples()) > 0
else:
    db.run('m(-1). &write_csv("s.csv";single_file=1,mode="append";X,Y) :- m(X), Y = X.')
print(time.monotonic() - start, flush=True)
"""

# Where the host is when it forks, and the next access that would wait for what it held: a read holds the file shared,
# which another read shares.
PLACES = [("append waiting for its turn", "read"), ("read holding the file", "append")]
FORKERS = ["os.fork", "multiprocessing pool"]


def waited_line(stream, text, seconds):
    """Reads the stream's lines until one holds text; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    seen = b""
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        assert left > 0 and select.select([stream], [], [], left)[0], seen
        byte = os.read(stream.fileno(), 4096)
        assert byte, seen
        seen += byte
    return seen


@pytest.mark.parametrize("forker", FORKERS)
@pytest.mark.parametrize("place, access", PLACES, ids=["%s, then %s" % p for p in PLACES])
def test_the_next_access_after_a_killed_host_goes_on_though_its_forked_child_lives(place, access, forker):
    rows = 200000 if place == "read holding the file" else 10
    with open("s.csv", "w") as handle:
        handle.write("X,Y\n" + "".join("%d,%d\n" % (i, i) for i in range(rows)))
    # Another program's read lock of the file's bytes, as a read holds them: the host's append takes its turn and
    # waits for it.
    blocker = open("s.csv", "r+")
    if place == "append waiting for its turn":
        fcntl.lockf(blocker, fcntl.LOCK_SH, 1 << 62, 0)
    host = subprocess.Popen([sys.executable, "-c", HOST, place, forker], env=module_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child = None
    try:
        if place == "append waiting for its turn":
            waited_line(host.stderr, 'Waiting for the lock of the file "s.csv"', 60)
            host.stdin.write(b"go\n")
            host.stdin.flush()
        line = b""
        while not line.startswith(b"child "):
            line = line_of(host)
            assert line, host.stderr.read()
        child = int(line.split()[1])
        host.kill()
        host.wait()
        blocker.close()
        done = subprocess.run([sys.executable, "-c", NEXT, access], env=module_env(), capture_output=True,
                              text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        assert float(done.stdout.split()[-1]) < 1.0, done.stderr
        assert "Waiting for the lock" not in done.stderr, done.stderr
    except subprocess.TimeoutExpired:
        pytest.fail("the next %s waited for the host's forked child" % access)
    finally:
        host.kill()
        host.wait()
        blocker.close()
        if child is not None:
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass


CHILD_AT_WORK = r"""
import concurrent.futures, multiprocessing, os, sys, zelkordb

def work(name):
    db = zelkordb.db({"-t": "2"})
    db.run('k(1). &write_csv("%s";single_file=1,mode="append";X) :- k(X).' % name)
    db.run('r(X) :- &read_csv("%s";;X). r(X)?' % name)
    return len(db.get_table("r", 1).tuples())

def forked(call):
    child = os.fork()
    if child == 0:
        try:
            os._exit(0 if call() > 0 else 3)
        except BaseException:
            os._exit(4)
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])

work("host.csv")
how = sys.argv[1]
if how == "child":
    print(forked(lambda: work("child.csv")))
elif how == "grandchild":
    print(forked(lambda: work("child.csv") + (forked(lambda: work("grandchild.csv")) == 0) - 1))
else:
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")) as pool:
        print(0 if all(n > 0 for n in pool.map(work, ["a.csv", "b.csv", "c.csv", "d.csv"])) else 3)
"""


@pytest.mark.parametrize("how", ["child", "grandchild", "fork pool"])
def test_a_forked_child_reads_appends_and_forks_as_its_host_does(how):
    # What the host locked and let go before the fork, the child takes again as its own. A group of its own, so that
    # a child that hangs goes with the host.
    host = subprocess.Popen([sys.executable, "-c", CHILD_AT_WORK, how], env=module_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = host.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(host.pid, signal.SIGKILL)
        host.communicate()
        pytest.fail("a forked child hung in the engine")
    assert host.returncode == 0, err
    assert out.split()[-1] == "0", err


# Run in a forked child: how many of its descriptors of s.csv hold a lock (at most 255).
LOCKED_COPIES = r"""
def locked_descriptors():
    locked = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/s.csv"):
                locked += "lock:" in open("/proc/self/fdinfo/" + fd).read()
        except OSError:
            pass
    return min(locked, 255)
"""

# Forks many times while reads hold the file on other threads: in each child, a descriptor of the file that is not let
# go is one a fork caught between its open and its watch, or between its watch ending and its close, and its open
# file's lock (the child's fdinfo lists it) would outlive a killed host.
FORKS_BESIDE_READS = r"""
import os, sys, threading, time, zelkordb
""" + LOCKED_COPIES + r"""

def reads():
    db = zelkordb.db({"-t": "2"})
    while True:
        db.run('r(X,Y) :- &read_csv("s.csv";;X,Y).')

for _ in range(8):
    threading.Thread(target=reads, daemon=True).start()
time.sleep(0.3)
caught = 0
# As many forks as the given number, or as fit in the given seconds (a sanitizer's process forks slowly).
deadline = time.monotonic() + float(sys.argv[2])
for _ in range(int(sys.argv[1])):
    if time.monotonic() > deadline:
        break
    readable, writable = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(writable, bytes([locked_descriptors()]))
        os._exit(0)
    os.close(writable)
    caught += os.read(readable, 1)[0] > 0
    os.close(readable)
    os.waitpid(child, 0)
print(caught, flush=True)
os._exit(0)
"""


# Against the Release module only: a child that the sanitizer's runtime forks from a process of many threads can
# wait for good on that runtime's own allocator when it allocates.
@pytest.mark.release_only
def test_no_fork_beside_reads_leaves_its_child_a_locked_copy_of_the_file():
    with open("s.csv", "w") as handle:
        handle.write("X,Y\n" + "".join("%d,%d\n" % (i, i) for i in range(2000)))
    done = subprocess.run([sys.executable, "-c", FORKS_BESIDE_READS, "4000", "30"], env=module_env(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stdout


# Each fork is held open (a preload) from once its handlers have run until a read on another thread has opened the
# file it holds, and that read then until the system has copied the process: the read counted the fork before its
# open, and watched the descriptor after the copy, which is the child's unwatched. The child looks at its copies while
# the read holds the file's lock.
FORK_AT_AN_OPEN = r"""
import ctypes, os, sys, threading, time, zelkordb
""" + LOCKED_COPIES + r"""
held = ctypes.CDLL(None)

def reads():
    db = zelkordb.db({"-t": "1"})
    while True:
        db.run('r(X,Y) :- &read_csv("s.csv";;X,Y).')

def waited(step):
    deadline = time.monotonic() + 30
    while not step():
        assert time.monotonic() < deadline, step
        time.sleep(0.001)

threading.Thread(target=reads, daemon=True).start()
locked_copies = 0
for _ in range(int(sys.argv[1])):
    waited(held.forks_at_an_open_parked)
    answer, answered = os.pipe()
    look, looking = os.pipe()
    child = os.fork()
    if child == 0:
        os.read(look, 1)
        os.write(answered, bytes([locked_descriptors()]))
        os._exit(0)
    waited(held.forks_at_an_open_reached)
    os.write(looking, b"x")
    locked_copies += os.read(answer, 1)[0] > 0
    held.forks_at_an_open_release()
    for fd in (answer, answered, look, looking):
        os.close(fd)
    os.waitpid(child, 0)
print(held.forks_at_an_open_caught(), locked_copies, flush=True)
os._exit(0)
"""


@pytest.mark.release_only
def test_a_fork_between_an_open_and_its_watch_leaves_its_child_no_locked_copy():
    import zelkordb
    with open("s.csv", "w") as handle:
        handle.write("X,Y\n" + "".join("%d,%d\n" % (i, i) for i in range(2000)))
    env = module_env()
    preload = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                           "libzelkor_forks_at_an_open.so")
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), preload] if p)
    env["ZELKOR_FORK_AT_OPEN_NAME"] = "s.csv"
    done = subprocess.run([sys.executable, "-c", FORK_AT_AN_OPEN, "10"], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    # Every fork met such an open, and no child kept a lock of it.
    assert done.stdout.split() == ["10", "0"], done.stdout
