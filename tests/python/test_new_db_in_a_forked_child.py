"""A host forks (os.fork from a thread, a multiprocessing process of the fork start method) while its other threads
run requests: allocating, logging, reading files, making and dropping dbs. A child that makes a db of its own and
reads a file always finishes: no lock another thread of the host held at the fork is held for good in the child."""
import json
import subprocess
import sys

import pytest

from conftest import module_env

# argv: what the host's threads do, how it forks, how many children. Prints how many children hung or failed.
HOST = r"""
import json, multiprocessing, os, signal, sys, threading, time
import zelkordb
place, forker, children = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open("s.csv", "w") as data:
    data.write("X,Y\n" + "".join("%d,%d\n" % (i, i + 1) for i in range(2000)))
stop = threading.Event()

def busy():
    db = zelkordb.db({"-t": "4"})
    while not stop.is_set():
        if place == "allocating":
            db.run('e(X,Y) :- &read_csv("s.csv";;X,Y). t(X,Y) :- e(X,Y), X < 60. t(X,Z) :- t(X,Y), e(Y,Z). t(X,Y)?')
        elif place == "logging":
            db.run("p(X) :- q(X). p(X)?")
        elif place == "reading files":
            db.run('r(X,Y) :- &read_csv("s.csv";;X,Y). r(X,Y)?')
        else:
            db = zelkordb.db({"-t": "2"})
            db.run("n(1). n(2). n(X)?")

def child():
    # Ends a child that hangs; one that finishes is far quicker.
    signal.alarm(60)
    db = zelkordb.db({"-t": "2"})
    db.run('r(X,Y) :- &read_csv("s.csv";;X,Y). r(X,Y)?')
    assert len(db.get_table("r", 2).tuples()) == 2000
    del db

def forked():
    pid = os.fork()
    if pid == 0:
        try:
            child()
            os._exit(0)
        except BaseException:
            os._exit(3)
    return os.waitpid(pid, 0)[1]

def mp_child():
    child()

threads = [threading.Thread(target=busy, daemon=True) for _ in range(3)]
for thread in threads:
    thread.start()
time.sleep(0.3)
outcomes = {"hung": 0, "failed": 0}
context = multiprocessing.get_context("fork")
for _ in range(children):
    if forker == "os.fork from a thread":
        status = []
        forking = threading.Thread(target=lambda: status.append(forked()))
        forking.start()
        forking.join()
        hung = os.WIFSIGNALED(status[0]) and os.WTERMSIG(status[0]) == signal.SIGALRM
        failed = status[0] != 0
    else:
        process = context.Process(target=mp_child)
        process.start()
        process.join()
        hung, failed = process.exitcode == -signal.SIGALRM, process.exitcode != 0
    outcomes["hung" if hung else "failed" if failed else "done"] = outcomes.get(
        "hung" if hung else "failed" if failed else "done", 0) + 1
stop.set()
# Their last requests end first: a warning one of them logs would land inside the outcome's line.
for thread in threads:
    thread.join()
print(json.dumps(outcomes), flush=True)
os._exit(0)
"""

PLACES = ["allocating", "logging", "reading files", "making and dropping dbs"]
FORKERS = ["os.fork from a thread", "multiprocessing fork"]


@pytest.mark.release_only
@pytest.mark.parametrize("forker", FORKERS)
@pytest.mark.parametrize("place", PLACES)
def test_a_child_forked_beside_running_requests_makes_and_uses_a_db(tmp_path, place, forker):
    children = 25 if place != "allocating" else 500
    host = subprocess.run([sys.executable, "-c", HOST, place, forker, str(children)], cwd=tmp_path, env=module_env(),
                          capture_output=True, text=True, timeout=1200)
    outcomes = json.loads(host.stdout.strip().splitlines()[-1])
    assert outcomes == {"hung": 0, "failed": 0, "done": children}, host.stderr[-2000:]
