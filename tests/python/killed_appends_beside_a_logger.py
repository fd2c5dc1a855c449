"""Kills at random moments of an ordinary user's appends onto a file of their group (another user's, mode 0664 in a
setgid folder), or (--mode fail) failures of them for a full disk at their k-th write, for k over every write an
append makes, with and without room set aside for the rows; beside a logger that opens the file, appends a line and
closes it every 10 ms, a program that keeps it open to append (a line before the append, one after it, one after the
next read), a writer that opens the file at its end without O_APPEND at a random moment of the append or the next read
and writes a line at that offset after the read, and a `tail -f` of the file in every other round; on tmpfs and on
ramfs (mounted here). After each append the same user reads the file while the logger goes on. Where the engine
refuses the file (the killed rows stay), every other program is stopped and the file read again; refused again where
a write the kill cut short is followed by other bytes, the named bytes are cut out by hand, as the README shows, and
the file is read once more. Checked in every round: every other program's line stands whole at the offset it was
written at (or under the writer's line, which lands at its own offset), once and in order; no NUL byte; no engine
read gives a killed or failed row; a failed request fails naming the file; the file without the other programs'
bytes and blank lines is back to its bytes (or holds the append's rows whole where it finished); nothing is refused
for good; and no hidden file of the engine or attribute is left. Not collected by pytest (it runs for minutes); run
it as root as

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/killed_appends_beside_a_logger.py --rounds 200
    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/killed_appends_beside_a_logger.py --mode fail

from the repository root. It prints one line per round and a summary per file system; it exits 1 on a broken
round. test_killed_appends_beside_a_logger.py runs a few rounds of each mode."""
import argparse
import collections
import errno
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import zelkordb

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
# The refusal that stays until the rows are cut by hand: where a write the kill cut short ends cannot be told.
CUT_SHORT = "while other bytes follow a write the kill cut short"
FAILED = 'Could not write file "f.csv":' + os.strerror(errno.ENOSPC)
# The lines of the program that keeps the file open to append, and of the writer at its own offset.
KEPT = [b"7000001\n", b"7000002\n", b"7000003\n"]
WRITTEN = b"8000001\n"

# Appends the rows: killed at its n-th placing step ("at"; "torn": after that many bytes of that write), or failing
# for a full disk from its n-th write onto f.csv on (without room set aside where "room" is false); with "at" 0,
# counting the steps or writes (and killed by the script at a random moment after "ready"). Prints "@" and the
# request's error or "ok", then "done", the steps or writes counted and the request's seconds.
APPEND = r"""
import ctypes, errno, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": case["threads"], "-l": "/dev/null"})
db.load_df(pd.DataFrame({"x": np.arange(%d, %d, dtype=np.int64)}), "big")
hook = ctypes.CDLL(case["library"])
at = case["at"] if case["at"] > 0 else 1 << 40
if case["mode"] == "kill":
    hook.killing_steps_arm.argtypes = [ctypes.c_int64]
    hook.killing_steps_arm_torn_at.argtypes = [ctypes.c_int64, ctypes.c_int64]
    if case["torn"]:
        hook.killing_steps_arm_torn_at(at, case["torn"])
    else:
        hook.killing_steps_arm(at)
    disarm = hook.killing_steps_disarm
else:
    hook.failing_writes_arm.argtypes = [ctypes.c_int64, ctypes.c_int]
    hook.failing_writes_no_room(0 if case["room"] else 1)
    hook.failing_writes_arm(at, errno.ENOSPC)
    disarm = hook.failing_writes_disarm
disarm.restype = ctypes.c_int64
import time
print("ready", flush=True)
began = time.monotonic()
try:
    db.run('&write_csv("f.csv";single_file=1,mode="append";X) :- big(X).')
    print("@ok", flush=True)
except RuntimeError as error:
    print("@" + str(error), flush=True)
print("done %%d %%f" %% (disarm(), time.monotonic() - began), flush=True)
""" % (FIRST, FIRST + ROWS)
PRELOAD = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload")
LIBRARIES = {"kill": "libzelkor_killing_steps.so", "fail": "libzelkor_failing_writes.so"}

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
# prints the offset each line landed at.
LOGGER = r"""
import json, os, sys, time
path, stop = sys.argv[1], sys.argv[2]
at = []
while not os.path.exists(stop):
    line = b"-%d\n" % (len(at) + 1)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    os.write(fd, line)
    at.append(os.lseek(fd, 0, os.SEEK_CUR) - len(line))
    os.close(fd)
    time.sleep(0.01)
print(json.dumps(at), flush=True)
"""


def preloading(library):
    """The environment of a child with the library preloaded (after any the tests run with)."""
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library] if p)
    return env


def as_user(user, groups=()):
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user] + (
        ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"])


def start_read(folder):
    return subprocess.Popen(as_user(MEMBER, [GROUP]) + [sys.executable, "-c", READ], cwd=folder, env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_result(reader):
    out, err = reader.communicate(timeout=300)
    if reader.returncode != 0:
        raise AssertionError("the read failed: %s" % err)
    return json.loads(out.strip().splitlines()[-1])


def read_as_member(folder):
    return read_result(start_read(folder))


def cut_by_hand(path, message, others):
    """The named bytes cut out, as the README shows: the "at most" ones only up to the first line another program
    wrote after the kill (`others`: the offsets of their lines)."""
    sure, maybe = killed_ranges(message)
    data = open(path, "rb").read()
    ranges = list(sure)
    for start, end in maybe:
        ranges.append((start, min([end] + [at for at in others if start <= at < end])))
    kept, at = b"", 0
    for start, end in sorted(ranges):
        kept, at = kept + data[at:start], end
    with open(path, "wb") as handle:
        handle.write(kept + data[at:])


class Writer:
    """Opens the file for writing (no O_APPEND) at its end, `delay` seconds into the phase `target` of the round (or
    as the next phase begins, or once told to open); `write` then writes its line at that offset."""

    PHASES = ["during the append", "between the append and the read", "during the read"]

    def __init__(self, path, target, delay):
        self.path, self.target, self.fd, self.at, self.phase, self.opened_in = path, target, None, None, None, None
        self.begun, self.now = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._open, args=(delay,))
        self.thread.start()

    def _open(self, delay):
        self.begun.wait()
        self.now.wait(delay)
        self.fd = os.open(self.path, os.O_WRONLY)
        self.at = os.lseek(self.fd, 0, os.SEEK_END)
        self.opened_in = self.phase

    def enter(self, phase):
        """The round is in `phase` from now."""
        self.phase = phase
        if phase == self.target:
            self.begun.set()
        elif self.begun.is_set():
            self.now.set()

    def opened(self):
        self.begun.set()
        self.now.set()
        self.thread.join()

    def write(self):
        os.write(self.fd, WRITTEN)

    def close(self):
        self.opened()
        os.close(self.fd)


def appended_at(fd, line):
    """Appends the line through fd; gives its offset."""
    os.write(fd, line)
    return os.lseek(fd, 0, os.SEEK_CUR) - len(line)


def check_bytes(data, others, written, refused, broken, counts):
    """Every other program's line whole at its offset and at a line's start (unless the rows stay, refused, where
    a line may follow a row the kill cut short), but those the writer's line lies over; gives the file without those
    programs' bytes."""
    mask = bytearray(len(data))
    for line, at in others + ([(WRITTEN, written)] if written is not None else []):
        mask[at:at + len(line)] = b"\1" * len(line)
    for line, at in others:
        if written is not None and at < written + len(WRITTEN) and written < at + len(line):
            counts["lines under the writer's"] += 1
            continue
        if data[at:at + len(line)] != line or (not refused and at > 0 and data[at - 1:at] != b"\n"):
            broken.append("%r is not whole at %d: %r" % (line, at, data[max(at - 8, 0):at + len(line) + 8]))
    if written is not None and (data[written:written + len(WRITTEN)] != WRITTEN or
                                (written > 0 and data[written - 1:written] != b"\n")):
        broken.append("the writer's line is not whole at its offset %d: %r" % (
            written, data[max(written - 8, 0):written + len(WRITTEN) + 8]))
    return bytes(b for b, m in zip(data, mask) if not m)


def check_rest(rest, finished, broken):
    lines = [line for line in rest.split(b"\n") if line]
    before = BEFORE.split(b"\n")[:-1]
    if finished:
        if lines[:len(before)] != before or sorted(int(v) for v in lines[len(before):]) != list(
                range(FIRST, FIRST + ROWS)):
            broken.append("the finished append's rows are not whole")
    elif lines != before:
        broken.append("the file without the other programs' lines is not back to its bytes (%d lines more)" %
                      (len(lines) - len(before)))


def one_round(folder, number, setup, counts):
    mode = setup["mode"]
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
    if mode == "kill":
        threads = random.choice(["1", "8"])
        # At a step (past the last: the append finishes), after some bytes of that step's write, or at a random
        # moment of the request.
        kind = random.choice(["step", "torn", "moment"])
        case = {"at": random.randint(1, setup["steps"][threads] + 1) if kind != "moment" else 0,
                "torn": random.randint(1, 1 << 20) if kind == "torn" else 0}
        moment = random.uniform(0, setup["took"][threads])
        how = ("killed %.0f ms into the request" % (moment * 1000) if kind == "moment" else "killed at step %d%s" % (
            case["at"], " after %d bytes of its write" % case["torn"] if case["torn"] else ""))
    else:
        threads, at, room = setup["cases"][number % len(setup["cases"])]
        case = {"at": at, "room": room}
        how = "failing from write %d, %s room set aside" % (at, "with" if room else "without")
    case.update(mode=mode, threads=threads, library=os.path.join(PRELOAD, LIBRARIES[mode]))
    keeper = os.open(path, os.O_WRONLY | os.O_APPEND)
    others = [(KEPT[0], appended_at(keeper, KEPT[0]))]
    time.sleep(0.03)
    env = preloading(case["library"])
    appender = subprocess.Popen(as_user(MEMBER, [GROUP]) + [sys.executable, "-c", APPEND, json.dumps(case)],
                                cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    target = random.choice(Writer.PHASES)
    writer = Writer(path, target, random.uniform(0, setup["took"][threads] if target == Writer.PHASES[0] else 0.03
                                                 if target == Writer.PHASES[1] else setup["read"]))
    broken = []
    got, lines, written, finished = None, [], None, False
    try:
        ready = appender.stdout.readline()
        writer.enter("during the append")
        if mode == "kill" and case["at"] == 0 and ready == "ready\n":
            time.sleep(moment)
            appender.send_signal(signal.SIGKILL)
        out, err = appender.communicate(timeout=300)
        finished = appender.returncode == 0 and "@ok\n" in out
        if mode == "kill" and not finished and appender.returncode != -signal.SIGKILL:
            broken.append("the append failed: " + err[-300:])
        if mode == "fail" and not finished and FAILED + "\n" not in out:
            broken.append("the failed append did not fail naming the file: " + (out + err)[-300:])
        writer.enter("between the append and the read")
        others.append((KEPT[1], appended_at(keeper, KEPT[1])))
        time.sleep(0.03)
        reader = start_read(folder)
        writer.enter("during the read")
        got = read_result(reader)
        writer.enter("after the read")
        writer.opened()
        outcome = "finished" if finished else "taken back" if mode == "kill" else "failed"
        # Killed after its rows were placed, the append is done all the same (a failed one never is).
        if mode == "kill" and isinstance(got, list) and sorted(v for v in got if FIRST <= v < FIRST + ROWS) == list(
                range(FIRST, FIRST + ROWS)):
            finished, outcome = True, "placed before the kill" if not finished else outcome
        if isinstance(got, str):
            if REFUSED not in got:
                broken.append("refused for another reason: " + got)
            outcome = "refused"
        else:
            killed = [v for v in got if FIRST <= v < FIRST + ROWS]
            if killed and not finished:
                broken.append("a read gave %d killed or failed rows" % len(killed))
        # After the take-back, where there was one: a writer's line over rows that stand would be its own fault.
        if not finished and not isinstance(got, str):
            writer.write()
            written = writer.at
            counts["writer wrote"] += 1
        others.append((KEPT[2], appended_at(keeper, KEPT[2])))
    finally:
        os.close(keeper)
        writer.close()
        open(stop, "w").close()
        lines = json.loads(logger.communicate(timeout=60)[0].strip() or "[]")
        if viewer is not None:
            viewer.kill()
            viewer.wait()
    counts["writer opened " + writer.opened_in] += 1
    others += [(b"-%d\n" % (n + 1), at) for n, at in enumerate(lines)]
    data = open(path, "rb").read()
    if b"\0" in data:
        broken.append("a NUL byte at %d" % data.index(b"\0"))
    rest = check_bytes(data, others, written, isinstance(got, str), broken, counts)
    counts["blank lines left"] += data.count(b"\n\n") > 0
    if isinstance(got, str) and REFUSED in got:
        # Every other program stopped, the next read takes the rows back; only a write cut short stays refused.
        again = read_as_member(folder)
        if isinstance(again, str):
            if CUT_SHORT not in again:
                broken.append("refused for good: " + again)
            outcome = "refused, cut short"
            cut_by_hand(path, again, [at for _, at in others])
            again = read_as_member(folder)
            if isinstance(again, str):
                broken.append("refused after the cut: " + again)
        else:
            outcome = "refused, then read"
        if isinstance(again, list) and [v for v in again if FIRST <= v < FIRST + ROWS]:
            broken.append("a read after the refusal gave killed rows")
        data = open(path, "rb").read()
        rest = b"".join(line + b"\n" for line in data.split(b"\n")[:-1]
                        if line and not line.startswith(b"-") and line + b"\n" not in KEPT)
    check_rest(rest, finished, broken)
    surviving = [line + b"\n" for line in data.split(b"\n") if line.startswith(b"-") or line + b"\n" in KEPT]
    under = written is not None and [line for line, at in others if at < written + len(WRITTEN) and written < at +
                                     len(line)]
    if surviving != [line for line, _ in sorted(others, key=lambda o: o[1]) if not under or line not in under]:
        broken.append("the other programs' lines are not each once and in order")
    hidden, attributes = leftovers(folder)
    if hidden or attributes:
        broken.append("left: %s" % (hidden + attributes))
    if broken and setup.get("keep"):
        # What the round left, and where each other program's line landed, for a look afterwards.
        kept = os.path.join(setup["keep"], "%s-%s-%d" % (setup["file_system"], mode, number))
        shutil.copyfile(path, kept + ".csv")
        with open(kept + ".json", "w") as handle:
            json.dump({"others": [(line.decode(), at) for line, at in others], "written": written,
                       "read": got, "case": case}, handle)
    counts[outcome] += 1
    print("round %d: -t %s, %s, %s, tail -f %s, writer opened %s%s, %d logger lines%s" % (
        number, threads, how, outcome, "beside" if viewer else "not beside", writer.opened_in,
        "" if written is not None else " (did not write)", len(lines),
        "; BROKEN: " + "; ".join(broken) if broken else ""), flush=True)
    return not broken


def counted(folder, mode, threads):
    """The steps (kill) or writes (fail) of an unkilled, unfailed append there, and the seconds its request took."""
    path = os.path.join(folder, "f.csv")
    with open(path, "wb") as handle:
        handle.write(BEFORE)
    os.chown(path, OWNER, GROUP)
    os.chmod(path, 0o664)
    case = {"mode": mode, "threads": threads, "at": 0, "torn": 0, "room": True,
            "library": os.path.join(PRELOAD, LIBRARIES[mode])}
    env = preloading(case["library"])
    done = subprocess.run(as_user(MEMBER, [GROUP]) + [sys.executable, "-c", APPEND, json.dumps(case)], cwd=folder,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and "@ok\n" in done.stdout, done.stdout + done.stderr
    os.remove(path)
    steps, took = done.stdout.split("done ")[1].split()
    return int(steps), float(took)


def run(file_system, mode, rounds, keep=None):
    """Mounts the file system, runs the rounds there, unmounts it; gives the broken rounds and the counts."""
    root = tempfile.mkdtemp(prefix="zelkor-logger-", dir="/tmp")
    os.chmod(root, 0o755)
    folder = os.path.join(root, "d")
    os.mkdir(folder)
    subprocess.run(["mount", "-t", file_system, file_system, folder], check=True)
    try:
        os.chown(folder, OWNER, GROUP)
        os.chmod(folder, 0o2775)
        setup = {"mode": mode, "file_system": file_system, "steps": {}, "took": {}, "keep": keep}
        for threads in ["1", "8"]:
            setup["steps"][threads], setup["took"][threads] = counted(folder, mode, threads)
        with open(os.path.join(folder, "f.csv"), "wb") as handle:
            handle.write(BEFORE)
        began = time.monotonic()
        read_as_member(folder)
        os.remove(os.path.join(folder, "f.csv"))
        setup["read"] = time.monotonic() - began
        # Every write of the append, with and without room set aside, at each number of threads, in a random order.
        setup["cases"] = [(t, at, room) for t in ["1", "8"] for at in range(1, setup["steps"][t] + 1)
                          for room in [True, False]]
        random.shuffle(setup["cases"])
        print("%s: an append takes %s %s; a read %.0f ms" % (file_system, " and ".join(
            "%d at -t %s (%.0f ms)" % (setup["steps"][t], t, setup["took"][t] * 1000) for t in ["1", "8"]),
            "placing steps" if mode == "kill" else "writes", setup["read"] * 1000), flush=True)
        counts = collections.Counter()
        broken = 0
        for number in range(rounds):
            if not one_round(folder, number, setup, counts):
                broken += 1
        print("%s: %d rounds, %d broken; %s" % (file_system, rounds, broken,
                                                ", ".join("%s %d" % kv for kv in sorted(counts.items()))),
              flush=True)
        return broken, counts
    finally:
        subprocess.run(["umount", "-l", folder])
        shutil.rmtree(root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200, help="rounds on each file system")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--file-systems", default="tmpfs,ramfs")
    parser.add_argument("--keep", default=None, help="a folder to copy the file of each broken round to")
    parser.add_argument("--mode", choices=["kill", "fail"], default="kill",
                        help="kill the appends, or fail them for a full disk")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("runs children as other users and mounts file systems: run it as root")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    print("seed %d, mode %s" % (seed, args.mode), flush=True)
    failed = False
    for file_system in args.file_systems.split(","):
        began = time.monotonic()
        broken, _ = run(file_system, args.mode, args.rounds, args.keep)
        print("%s: %.0f s" % (file_system, time.monotonic() - began), flush=True)
        failed = failed or broken > 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
