"""Kills at random moments and random placing steps of large writes at -t 8 (a folder, a partitioned folder, a
name=value folder, single files, an append through a link, an append through a hard link in another folder), each
followed by what a user does next (writes a file anew in place, with rows of their own or with the rows it should
hold, by Python or the shell's `>`; restores one in place from a backup by `cp -p`; renames a file of their own over
one, removes one, appends a line onto one, backs the folder up and restores it, points a link elsewhere; holds a lock
of a file while the read starts) and then an engine read. Every user change must be kept, and every engine read must
be one request's whole output (a file the user changed being the user's, whole), after any lock of its files was
let go, or an error that names the folder and what it found, leaving every file as it was. Not collected by pytest (it runs for minutes; the suite runs a
few rounds of it); run it as

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/kills_then_user_changes.py --rounds 200

from the repository root. It prints one line per round and a summary; it exits 1 on the first broken round."""
import argparse
import collections
import csv
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zelkordb  # noqa: E402
from conftest import OWN_JOURNAL, line_of  # noqa: E402
from test_killed_placing import BLOCK, start, steps_of  # noqa: E402

THREADS = 8
USER_LINE = b"-424242\n"
USER_FILE = b"X\n-1\n-2\n"
EARLIER = list(range(1, 6))
PARTITIONS = 512


def rows_of(read):
    db = zelkordb.db({"-t": "4"})
    db.run(read + " r(X)?")
    return sorted(x for (x,) in db.get_table("r", 1).tuples())


def content(path):
    with open(path, "rb") as handle:
        return handle.read()


def values_in(path, column):
    """The integers of a column of a CSV file the engine wrote, by Python's csv module, its header left out."""
    with open(path, newline="") as handle:
        return [int(row[column]) for row in list(csv.reader(handle))[1:] if row]


def tree(folder):
    """Every entry below the folder: its kind, bytes, inode, size and time."""
    state = {}
    for directory, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            if os.path.islink(path):
                state[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[path] = ("folder", status.st_ino)
            else:
                state[path] = ("file", content(path), status.st_ino, status.st_size, status.st_mtime_ns)
    return state


def visible(state):
    return {path: entry for path, entry in state.items() if not os.path.basename(path).startswith(".")}


def output_files(folder):
    """The visible CSV files the engine wrote below the folder."""
    return sorted(os.path.join(d, n) for d, _, names in os.walk(folder) for n in names
                  if not n.startswith(".") and n.endswith(".csv"))


class Workload:
    """`reads`, where given: (read, the folder it reads, the rows it gives before the kill), one chosen a round, of
    an append whose file `appended` (by one of its names) holds `earlier` bytes; `kept` the files a user backs up
    by `cp -p` before the kill."""
    def __init__(self, name, setup, request, read, folder, column, changes, killed_rows, reads=None, appended=None,
                 earlier=None, kept=(), also=()):
        self.name, self.setup, self.request, self.read = name, setup, request, read
        self.folder, self.column, self.changes, self.killed_rows = folder, column, changes, killed_rows
        self.reads, self.appended, self.earlier, self.kept = reads, appended, earlier, list(kept)
        # Folders besides the read's that the request wrote in: a refusal changes nothing there either.
        self.also = list(also)


def write_earlier(request):
    zelkordb.db({"-t": "1"}).run(" ".join("q(%d, %d)." % (x % PARTITIONS, x) for x in EARLIER) + " " + request)


def setup_append():
    os.makedirs("a")
    os.makedirs("b2")
    os.makedirs("c")
    with open("b2/s.csv", "w") as handle:
        handle.write("X\n1\n")
    # The folder read holds a file of the user's beside the one appended to.
    with open("b2/mine.csv", "w") as handle:
        handle.write("X\n3\n")
    with open("c/ledger.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (i * 7) for i in range(50)))
    os.symlink("../b2/s.csv", "a/s.csv")


APPENDED = b"X\n1\n"


def setup_hard_link():
    """b2/s.csv, named a/s2.csv too; each folder holds a file of the user's beside it."""
    os.makedirs("a")
    os.makedirs("b2")
    with open("b2/s.csv", "wb") as handle:
        handle.write(APPENDED)
    with open("b2/mine.csv", "w") as handle:
        handle.write("X\n3\n")
    with open("a/mine.csv", "w") as handle:
        handle.write("X\n5\n")
    os.link("b2/s.csv", "a/s2.csv")


PER_FILE = ["write a file anew in place", "rename a file over one", "remove a file", "append a line onto a file"]
RESTORES = ["back up and restore by cp -a", "back up and restore by tar", "restore copies into the folder itself"]
# The file made anew in the same inode with what it should hold: the earlier rows and the killed request's of an
# append, the killed request's of a single file, a folder's file as it stands (each is one output's, whole).
INTENDED = ["write its intended rows in place", "write its intended rows in place by the shell's >"]
RESTORE_ONE = ["restore a file in place by cp -p"]
LOCKED = ["hold a lock of a file while the read starts"]
IN_PLACE = INTENDED + RESTORE_ONE
# How long another process holds its lock of a file after the read starts.
HOLD = 1.2


def hard_linked(name, killed_by, reads, killed):
    other = [f for f, _, _ in reads][0]
    return Workload(name, setup_hard_link, '&write_csv("%s";single_file=1,mode="append";X) :- big(X).' % killed_by,
                    None, other, 0, ["append a line onto a file", "write a file anew in place", "remove a file"] +
                    IN_PLACE + LOCKED + RESTORES, killed,
                    reads=reads, appended=killed_by, earlier=APPENDED, kept=[killed_by],
                    also=[os.path.dirname(killed_by)])


def workloads(rows):
    killed = list(range(10, 10 + rows))
    return [
        Workload("folder", lambda: write_earlier('&write_csv("data/f";;X) :- q(_, X).'),
                 '&write_csv("data/f";;X) :- big(X).', 'r(X) :- &read_csv("data/f";;X).', "data/f", 0,
                 PER_FILE + RESTORES + ["read the parent folder"] + INTENDED + LOCKED, killed),
        Workload("partitions", lambda: write_earlier('&write_csv("pp";partitions="P";P,X) :- q(P,X).'),
                 '&write_csv("pp";partitions="P";P,X) :- part(P,X).', 'r(X) :- &read_csv("pp";;P,X).', "pp", 1,
                 PER_FILE + RESTORES + INTENDED + LOCKED, killed),
        Workload("name=value folder", lambda: write_earlier('&write_csv("b/DAY=1";;X) :- q(_, X).'),
                 '&write_csv("b/DAY=1";;X) :- big(X).', 'r(X) :- &read_csv("b/DAY=1";;X).', "b/DAY=1", 0,
                 PER_FILE + RESTORES + INTENDED + LOCKED, killed),
        Workload("single files",
                 lambda: write_earlier('&write_csv("sf/s.csv";single_file=1;X) :- q(_, X). '
                                       '&write_csv("sf/t.csv";single_file=1;X) :- q(_, X).'),
                 '&write_csv("sf/s.csv";single_file=1;X) :- big(X). &write_csv("sf/t.csv";single_file=1;X) :- big(X).',
                 'r(X) :- &read_csv("sf/*.csv";;X).', "sf", 0, PER_FILE + RESTORES + IN_PLACE + LOCKED, killed,
                 kept=["sf/s.csv", "sf/t.csv"]),
        Workload("append through a link", setup_append, '&write_csv("a/s.csv";single_file=1,mode="append";X) :- big(X).',
                 'r(X) :- &read_csv("b2";;X).', "b2", 0,
                 ["append a line onto a file", "write a file anew in place", "remove a file",
                  "point the link elsewhere"] + RESTORES + IN_PLACE + LOCKED, killed,
                 reads=[("b2", 'r(X) :- &read_csv("b2";;X).', [1, 3])], appended="b2/s.csv", earlier=APPENDED,
                 kept=["b2/s.csv"]),
        # The killed append goes through one name, the read through the other (its folder, or the file).
        hard_linked("append by a hard link, read by the first name", "a/s2.csv",
                    [("b2", 'r(X) :- &read_csv("b2";;X).', [1, 3]),
                     ("b2", 'r(X) :- &read_csv("b2/s.csv";;X).', [1])], killed),
        hard_linked("append by the first name, read by a hard link", "b2/s.csv",
                    [("a", 'r(X) :- &read_csv("a";;X).', [1, 5]),
                     ("a", 'r(X) :- &read_csv("a/s2.csv";;X).', [1])], killed),
    ]


def make_folder_anew(folder, inode):
    """Makes the folder anew, trying for the inode of the one removed (ext4 often gives it at once)."""
    for _ in range(40):
        os.mkdir(folder)
        if os.stat(folder).st_ino == inode:
            return True
        os.rmdir(folder)
        time.sleep(0.02)
    os.mkdir(folder)
    return False


def back_up_and_restore(folder, how):
    """The user's backup of the folder, then the restore; whether the folder got its old inode."""
    inode = os.stat(folder).st_ino
    if how == "back up and restore by tar":
        subprocess.run(["tar", "-cf", "backup.tar", folder], check=True)
    else:
        subprocess.run(["cp", "-a", folder, "backup"], check=True)
    shutil.rmtree(folder)
    same = make_folder_anew(folder, inode)
    if how == "back up and restore by tar":
        subprocess.run(["tar", "-xf", "backup.tar"], check=True)
    else:
        for name in os.listdir("backup"):
            subprocess.run(["cp", "-a", os.path.join("backup", name), folder], check=True)
    return same


def restore_copies_in_place(folder):
    """Every entry of the folder replaced by a copy of itself, the folder kept."""
    subprocess.run(["cp", "-a", folder, "backup"], check=True)
    for entry in os.listdir(folder):
        path = os.path.join(folder, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    subprocess.run(["cp", "-a"] + [os.path.join("backup", n) for n in os.listdir("backup")] + [folder], check=True)


LOCKER = r"""
import fcntl, sys, time
handle = open(sys.argv[1], "r+b")
fcntl.lockf(handle, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
print(time.monotonic(), flush=True)
fcntl.lockf(handle, fcntl.LOCK_UN)
"""


def intended(workload, target):
    """What the file should hold had the killed request placed its rows: the bytes the user writes anew."""
    rows = b"".join(b"%d\n" % x for x in workload.killed_rows)
    if workload.earlier is not None:
        return workload.earlier + rows
    if workload.name == "single files":
        return b"X\n" + rows
    return content(target)


def write_in_place(target, data, shell):
    """Writes the file anew in its own inode; its time is moved (a later one than the kill left), as a user's is."""
    status = os.stat(target)
    time.sleep(0.01)
    if shell:
        with open("intended.user", "wb") as handle:
            handle.write(data)
        subprocess.run("cat intended.user > '%s'" % target, shell=True, check=True)
    else:
        with open(target, "r+b") as handle:
            handle.write(data)
            handle.truncate()
    after = os.stat(target)
    assert (after.st_ino, content(target)) == (status.st_ino, data) and after.st_mtime_ns != status.st_mtime_ns


def restore_by_cp_p(target):
    """The backup taken before the kill copied back over the file: its inode kept, its earlier time given back."""
    status = os.stat(target)
    subprocess.run(["cp", "-p", os.path.join("kept", target), target], check=True)
    after = os.stat(target)
    assert after.st_ino == status.st_ino and content(target) == content(os.path.join("kept", target))
    assert after.st_mtime_ns == os.stat(os.path.join("kept", target)).st_mtime_ns


def run_round(rng, workload, change):
    """Kills the request, makes the user's change, reads; (good, what happened)."""
    folder = workload.folder
    read = workload.read
    base = None
    if workload.reads:
        folder, read, base = workload.reads[0] if len(workload.reads) == 1 else rng.choice(workload.reads)
    user = {}
    removed = None
    removed_rows = []
    note = ""
    locker = None
    if change in PER_FILE + IN_PLACE + LOCKED:
        files = output_files(folder)
        if workload.appended is not None:
            # The file appended to, by the name the read knows it by.
            files = [n for n in (os.path.join(folder, os.path.basename(p)) for p in ("s.csv", "s2.csv"))
                     if os.path.isfile(n)]
        if change in RESTORE_ONE:
            files = workload.kept
        if not files:
            return True, "no file to change"
        target = rng.choice(files)
        removed_rows = values_in(target, workload.column)
        # The user's rows, of the file's columns (a partition's files hold the partition's value first).
        mine, line = (USER_FILE, USER_LINE) if workload.column == 0 else (b"P,X\n0,-1\n0,-2\n", b"0,-424242\n")
        if change == "write a file anew in place":
            with open(target, "r+b") as handle:
                handle.write(mine)
                handle.truncate()
        elif change in INTENDED:
            write_in_place(target, intended(workload, target), change.endswith(">"))
        elif change in RESTORE_ONE:
            restore_by_cp_p(target)
        elif change in LOCKED:
            locker = subprocess.Popen([sys.executable, "-c", LOCKER, target, str(HOLD)], stdout=subprocess.PIPE,
                                      text=True)
            assert line_of(locker) == "locked\n"
            locked = (target, os.stat(target).st_ino)
        elif change == "rename a file over one":
            with open(target + ".user", "wb") as handle:
                handle.write(mine)
            os.rename(target + ".user", target)
        elif change == "remove a file":
            os.remove(target)
            removed = target
        else:
            with open(target, "ab") as handle:
                handle.write(line)
        if os.path.exists(target) and locker is None:
            user[target] = ([content(target)], os.stat(target).st_ino)
            if change == "append a line onto a file" and workload.earlier is not None:
                # The line follows the rows the killed append left, which may go, the line moved down onto the
                # file's earlier bytes.
                user[target][0].append(workload.earlier + line)
        note = os.path.basename(os.path.dirname(target)) + "/" + os.path.basename(target)[:8]
    elif change == "point the link elsewhere":
        os.remove("a/s.csv")
        os.symlink("../c/ledger.csv", "a/s.csv")
    elif change in RESTORES:
        named = [os.path.join(folder, n) for n in ("s.csv", "s2.csv")] if workload.also else []
        named = [n for n in named if os.path.isfile(n)]
        if change == "restore copies into the folder itself":
            restore_copies_in_place(folder)
            note = "same folder"
        else:
            same = back_up_and_restore(folder, change)
            note = "old inode" if same else "other inode"
        # The folder of the other name holds no journal: its copy of the file, as the kill left it, is the user's.
        for name in named:
            removed_rows = values_in(name, workload.column)
            user[name] = ([content(name)], os.stat(name).st_ino)
    ledger = content("c/ledger.csv") if os.path.exists("c/ledger.csv") else None
    before = {f: tree(f) for f in [folder] + workload.also}
    if change == "read the parent folder":
        read = 'r(X) :- &read_csv("data";;X).'
    try:
        try:
            rows = rows_of(read)
        finally:
            ended = time.monotonic()
            released = float(locker.communicate(timeout=60)[0]) if locker else None
    except RuntimeError as error:
        message = str(error)
        if "No files found" in message:
            rows = []
        else:
            return refused(message, workload, change, before, note)
    good, what = read_rows(rows, workload, base, user, removed, removed_rows, ledger, note)
    if locker is not None:
        # A read of the locked file waits for the lock to go: the file still there, its rows read, the read ended
        # after it was let go.
        target, inode = locked
        read_it = os.path.exists(target) and os.stat(target).st_ino == inode and not (
            collections.Counter(values_in(target, workload.column)) - collections.Counter(rows))
        if read_it and ended < released:
            print("    the read of %s ended %.3f s before the lock of it was let go" % (target, released - ended))
            good = False
        what += " after the lock" if read_it else " (the locked file not read)"
    return good, what


def refused(message, workload, change, before, note):
    # Said, naming a folder of the request's and what the take-back found there, and nothing changed. A file
    # appended to that the user made anew in place where the kill cut a write short, its bytes following that
    # write's, is refused for the rows the killed append left in it.
    said = "placing journal" in message or "Could not take back the output" in message or (
        (workload.also or change in IN_PLACE) and workload.appended is not None
        and "holds rows of a process killed" in message)
    # A file of several names is named by the path its mark keeps, which is whole.
    named = any(('"%s' % f) in message or ('"%s/' % os.path.abspath(f)) in message for f in before)
    # Rows refused on a file of an append: that file alone is refused, the rest of its folder's placing taken back
    # and the rows' record kept beside it, every visible file as it was.
    rows_refused = "holds rows of a process killed" in message
    good = said and named and all(visible(tree(f)) == visible(state) if rows_refused else tree(f) == state
                                  for f, state in before.items())
    if not good:
        print("   ", message[:400])
        for f, state in before.items():
            now = tree(f)
            for path in sorted(set(now) | set(state)):
                if now.get(path) != state.get(path):
                    print("    changed: %s: %s -> %s" % (path, str(state.get(path))[:80], str(now.get(path))[:80]))
    return good, note + " refused: " + message[:60]


def read_rows(rows, workload, base, user, removed, removed_rows, ledger, note):
    kept = all(os.path.exists(p) and content(p) in made and os.stat(p).st_ino == inode
               for p, (made, inode) in user.items())
    if removed is not None:
        kept = kept and not os.path.exists(removed)
    if ledger is not None:
        kept = kept and content("c/ledger.csv") == ledger
    # The rows of the user's files are theirs; the rest must be one request's whole output, less the rows of the
    # file the user changed where that file was one of its.
    got = collections.Counter(rows)
    for path in user:
        mine = collections.Counter(values_in(path, workload.column))
        # Read whole, as the user left it.
        kept = kept and all(got[k] >= v for k, v in mine.items())
        got -= mine
    if base is not None:
        outputs = [base, base + workload.killed_rows]
    elif workload.name == "single files":
        outputs = [EARLIER * 2, workload.killed_rows * 2]
    else:
        outputs = [EARLIER, workload.killed_rows]
    # The rows of the file the user changed, or (a single file, named alike in both outputs) of either output's
    # file at its name, where the user's file took its place.
    changed = [collections.Counter(removed_rows)]
    if workload.name == "single files":
        changed += [collections.Counter(EARLIER), collections.Counter(workload.killed_rows)]
    if workload.earlier is not None:
        # The file appended to, as either output has it (the user's change made on what a kill left of it).
        earlier = [int(v) for v in workload.earlier.split()[1:]]
        changed += [collections.Counter(earlier), collections.Counter(earlier + workload.killed_rows)]
    good = False
    for output in outputs:
        whole = collections.Counter(output)
        good = good or got == whole or any(
            user_rows and all(whole[k] >= v for k, v in user_rows.items()) and got == whole - user_rows
            for user_rows in changed)
    if not (good and kept):
        print("    %d rows, first %s, last %s; user files kept: %s" % (len(rows), rows[:3], rows[-3:], kept))
    return good and kept, note + " read %d rows" % len(rows)


def run(rounds, seed, rows, log=print, at_steps=0.5, changes=None, names=None):
    """`at_steps`: the share of kills at a placing step (the others at a random moment); `changes`, when given, the
    user's changes chosen from, in turn; `names`, when given, the workloads taken in turn."""
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix="zelkor-kills-")
    steps = {}
    counts = collections.Counter()
    failures = 0
    done = 0
    try:
        chosen = [w for w in workloads(rows) if names is None or w.name in names]
        for round in range(rounds):
            workload = chosen[round % len(chosen)]
            change = rng.choice(workload.changes if changes is None else
                                [c for c in workload.changes if c in changes[round % len(changes)]])
            big = rows if workload.name != "partitions" else max(rows // 8, 1)
            if workload.name not in steps:
                # Counted on a copy of the setup: the unkilled run writes its output.
                counted = os.path.join(root, "count-%d" % round)
                os.makedirs(counted)
                os.chdir(counted)
                workload.setup()
                steps[workload.name] = steps_of(THREADS, workload.request, big)
            where = os.path.join(root, "round-%d" % round)
            os.makedirs(where)
            os.chdir(where)
            workload.setup()
            for name in workload.kept:
                os.makedirs(os.path.dirname(os.path.join("kept", name)), exist_ok=True)
                subprocess.run(["cp", "-p", name, os.path.join("kept", name)], check=True)
            if workload.name == "partitions":
                workload.killed_rows = list(range(10, 10 + big))
            if rng.random() < at_steps:
                point = rng.randint(1, steps[workload.name])
                how = "step %d of %d" % (point, steps[workload.name])
                child = start(THREADS, workload.request, point, big)
            else:
                delay = rng.uniform(0.0, 2.0)
                how = "at %.2f s" % delay
                child = start(THREADS, workload.request, 0, big)
                time.sleep(delay)
                child.send_signal(signal.SIGKILL)
            child.communicate(timeout=600)
            journal = any(n == OWN_JOURNAL for _, _, names in os.walk(".") for n in names)
            try:
                good, what = run_round(rng, workload, change)
            except RuntimeError as error:
                good, what = False, "(%s)" % error
            counts[(workload.name, change, "refused" if "refused" in what else "read")] += 1
            log("%3d %-46s %-48s %-16s %-7s %-6s %s" % (round, workload.name, change, how,
                                                        "journal" if journal else "-", "ok" if good else "BROKEN",
                                                        what))
            failures += not good
            done += 1
            os.chdir(root)
            shutil.rmtree(where)
            if not good:
                break
    finally:
        os.chdir("/")
        shutil.rmtree(root, ignore_errors=True)
    return done, failures, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rows", type=int, default=BLOCK)
    args = parser.parse_args()
    done, failures, counts = run(args.rounds, args.seed, args.rows, lambda line: print(line, flush=True))
    for (name, change, outcome), count in sorted(counts.items()):
        print("%-46s %-48s %-8s %d" % (name, change, outcome, count))
    print("%d rounds, %d broken" % (done, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
