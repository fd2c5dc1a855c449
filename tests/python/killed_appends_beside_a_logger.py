"""Kills at random moments of an ordinary user's appends onto a file of their group (another user's, mode 0664 in a
setgid folder), beside a logger that opens the file, appends a line and closes it every 10 ms, a program that keeps
it open to append (a line before the append, one after the kill, one after the next read), with a `tail -f` of the
file beside in every other round, on tmpfs and on ramfs (mounted here). After each kill the same user reads the
file while the logger goes on; where the engine refuses the file (the killed rows stay), the logger is stopped and
the named bytes are cut out by hand, as the README shows, and the file is read again. Checked in every round: every
other program's line is in the file once and in order, no NUL byte, no engine read gives a killed row, the file
without the other programs' lines and blank lines is back to its bytes (or holds the append's rows whole where it
finished), and no hidden file of the engine or attribute is left. Not collected by pytest (it runs for minutes); run it as root as

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/killed_appends_beside_a_logger.py --rounds 200

from the repository root. It prints one line per round and a summary per file system; it exits 1 on a broken
round."""
import argparse
import collections
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import module_env  # noqa: E402
from test_killed_placing_then_user_changes import killed_ranges  # noqa: E402
from test_killed_rows_taken_back_without_a_lease import leftovers  # noqa: E402

OWNER, MEMBER, GROUP = 64201, 64203, 64200
LISTED = list(range(100000, 100299))
BEFORE = ("X\n" + "".join("%d\n" % v for v in LISTED)).encode()
ROWS = 400000
FIRST = 1000000
REFUSED = "holds rows of a process killed while it appended them"
# The lines of the program that keeps the file open to append.
KEPT = [b"7000001", b"7000002", b"7000003"]

# Appends the rows, killed at its n-th placing step (argv[2]; torn: in the middle of that write), or counting them.
APPEND = r"""
import ctypes, sys
import numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": sys.argv[1], "-l": "/dev/null"})
db.load_df(pd.DataFrame({"x": np.arange(%d, %d, dtype=np.int64)}), "big")
hook = ctypes.CDLL(sys.argv[4])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_arm_torn.argtypes = [ctypes.c_int64]
hook.killing_steps_disarm.restype = ctypes.c_int64
at = int(sys.argv[2])
(hook.killing_steps_arm_torn if sys.argv[3] == "torn" else hook.killing_steps_arm)(at if at > 0 else 1 << 40)
db.run('&write_csv("f.csv";single_file=1,mode="append";X) :- big(X).')
print("done %%d" %% hook.killing_steps_disarm(), flush=True)
""" % (FIRST, FIRST + ROWS)
KILLING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release", "preload",
                       "libzelkor_killing_steps.so")

READ = r"""
import json, zelkordb
db = zelkordb.db({"-t": "4", "-l": "/dev/null"})
try:
    db.run('r(X) :- &read_csv("f.csv";;X). r(X)?')
    print(json.dumps(sorted(x for (x,) in db.get_table("r", 1).tuples())))
except RuntimeError as error:
    print(json.dumps(str(error)))
"""

# Appends "-N\n" for N = 1, 2, ... every 10 ms, opening and closing the file each time, until `stop` exists; then
# prints the last N.
LOGGER = r"""
import os, sys, time
path, stop = sys.argv[1], sys.argv[2]
n = 0
while not os.path.exists(stop):
    n += 1
    with open(path, "ab") as handle:
        handle.write(b"-%d\n" % n)
    time.sleep(0.01)
print(n, flush=True)
"""


def as_user(user, groups=()):
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user] + (
        ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"])


def read_as_member(folder):
    done = subprocess.run(as_user(MEMBER, [GROUP]) + [sys.executable, "-c", READ], cwd=folder, env=module_env(),
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("the read failed: %s" % done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def cut_by_hand(path, message):
    """The named bytes cut out, as the README shows: the "at most" ones only up to the first line the logger
    appended after the kill (its lines start with "-")."""
    sure, maybe = killed_ranges(message)
    data = open(path, "rb").read()
    ranges = list(sure)
    for start, end in maybe:
        logger = data.find(b"-", start, end)
        ranges.append((start, end if logger < 0 else logger))
    kept, at = b"", 0
    for start, end in sorted(ranges):
        kept, at = kept + data[at:start], end
    with open(path, "wb") as handle:
        handle.write(kept + data[at:])


def one_round(folder, number, steps, counts):
    path = os.path.join(folder, "f.csv")
    with open(path, "wb") as handle:
        handle.write(BEFORE)
    os.chown(path, OWNER, GROUP)
    os.chmod(path, 0o664)
    stop = os.path.join(os.path.dirname(folder), "stop")
    if os.path.exists(stop):
        os.remove(stop)
    logger = subprocess.Popen(as_user(OWNER) + [sys.executable, "-c", LOGGER, path, stop], stdout=subprocess.PIPE,
                              text=True)
    viewer = None
    if number % 2 == 1:
        viewer = subprocess.Popen(as_user(OWNER) + ["tail", "-f", path], stdout=subprocess.DEVNULL)
    threads = random.choice(["1", "8"])
    keeper = os.open(path, os.O_WRONLY | os.O_APPEND)
    os.write(keeper, b"7000001\n")
    # Started beside the logger, killed at one of its steps (past the last: it finishes).
    time.sleep(0.03)
    at, torn = random.randint(1, steps + 1), random.choice(["torn", "whole"])
    appender = subprocess.Popen(as_user(MEMBER, [GROUP]) + [sys.executable, "-c", APPEND, threads, str(at), torn,
                                                            KILLING],
                                cwd=folder, env=killing_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    broken = []
    got = None
    try:
        _, err = appender.communicate(timeout=300)
        finished = appender.returncode == 0
        if not finished and appender.returncode != -signal.SIGKILL:
            broken.append("the append failed: " + err[-300:])
        os.write(keeper, b"7000002\n")
        time.sleep(0.03)
        got = read_as_member(folder)
        os.write(keeper, b"7000003\n")
        outcome = "finished" if finished else "taken back"
        # Killed after its rows were placed, the append is done all the same.
        if isinstance(got, list) and sorted(v for v in got if FIRST <= v < FIRST + ROWS) == list(
                range(FIRST, FIRST + ROWS)):
            finished, outcome = True, "placed before the kill" if not finished else outcome
        if isinstance(got, str):
            if REFUSED not in got:
                broken.append("refused for another reason: " + got)
            outcome = "kept: " + got.split("which the engine does not take out ", 1)[-1].split(": they are")[0]
        else:
            killed = [v for v in got if FIRST <= v < FIRST + ROWS]
            if killed and not (finished and sorted(killed) == list(range(FIRST, FIRST + ROWS))):
                broken.append("a read gave %d killed rows" % len(killed))
    finally:
        os.close(keeper)
        open(stop, "w").close()
        lines = int(logger.communicate(timeout=60)[0].strip() or 0)
        if viewer is not None:
            viewer.kill()
            viewer.wait()
    if isinstance(got, str) and REFUSED in got:
        cut_by_hand(path, got)
        again = read_as_member(folder)
        if isinstance(again, str):
            broken.append("refused after the cut: " + again)
    data = open(path, "rb").read()
    if b"\0" in data:
        broken.append("a NUL byte at %d" % data.index(b"\0"))
    logged = [line for line in data.split(b"\n") if line.startswith(b"-")]
    if logged != [b"-%d" % n for n in range(1, lines + 1)]:
        broken.append("the logger's lines are not each once and in order (%d of %d)" % (len(logged), lines))
    kept_lines = KEPT[:3 if got is not None else 2]
    if [line for line in data.split(b"\n") if line in KEPT] != kept_lines:
        broken.append("the keeper's lines are not each once and in order")
    counts["blank lines left"] += data.count(b"\n\n") > 0
    rest = b"".join(line + b"\n" for line in data.split(b"\n")[:-1]
                    if line and not line.startswith(b"-") and line not in KEPT)
    if finished:
        appended = sorted(int(v) for v in rest[len(BEFORE):].split(b"\n") if v)
        if not rest.startswith(BEFORE) or appended != list(range(FIRST, FIRST + ROWS)):
            broken.append("the finished append's rows are not whole")
    elif rest != BEFORE:
        broken.append("the file without the logger's lines is not back to its bytes (%d bytes more)" %
                      (len(rest) - len(BEFORE)))
    hidden, attributes = leftovers(folder)
    if hidden or attributes:
        broken.append("left: %s" % (hidden + attributes))
    counts[outcome.split(":")[0]] += 1
    if outcome.startswith("kept"):
        counts[outcome] += 1
    print("round %d: -t %s, %s, tail -f %s, %d logger lines%s" % (
        number, threads, outcome[:90], "beside" if viewer else "not beside", lines,
        "; BROKEN: " + "; ".join(broken) if broken else ""), flush=True)
    return not broken


def killing_env():
    env = module_env()
    env["LD_PRELOAD"] = KILLING
    return env


def append_steps(folder):
    """The placing steps of an unkilled append there."""
    path = os.path.join(folder, "f.csv")
    with open(path, "wb") as handle:
        handle.write(BEFORE)
    os.chown(path, OWNER, GROUP)
    os.chmod(path, 0o664)
    done = subprocess.run(as_user(MEMBER, [GROUP]) + [sys.executable, "-c", APPEND, "1", "0", "whole", KILLING],
                          cwd=folder, env=killing_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split("done ")[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200, help="rounds on each file system")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--file-systems", default="tmpfs,ramfs")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("runs children as other users and mounts file systems: run it as root")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    print("seed %d" % seed, flush=True)
    failed = False
    for file_system in args.file_systems.split(","):
        root = tempfile.mkdtemp(prefix="zelkor-logger-", dir="/tmp")
        os.chmod(root, 0o755)
        folder = os.path.join(root, "d")
        os.mkdir(folder)
        subprocess.run(["mount", "-t", file_system, file_system, folder], check=True)
        try:
            os.chown(folder, OWNER, GROUP)
            os.chmod(folder, 0o2775)
            steps = append_steps(folder)
            os.remove(os.path.join(folder, "f.csv"))
            print("%s: an append takes %d placing steps" % (file_system, steps), flush=True)
            counts = collections.Counter()
            broken = 0
            for number in range(args.rounds):
                if not one_round(folder, number, steps, counts):
                    broken += 1
            print("%s: %d rounds, %d broken; %s" % (file_system, args.rounds, broken,
                                                    ", ".join("%s %d" % kv for kv in sorted(counts.items()))),
                  flush=True)
            failed = failed or broken > 0
        finally:
            subprocess.run(["umount", "-l", folder])
            shutil.rmtree(root)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
