"""Kills at random moments and random placing steps of large writes at -t 8, each followed by what a user does next
and then an engine read. Every user change must be kept, and every engine read must be one request's whole output or
an error that names what it found. Not collected by pytest (it runs for minutes); run it as

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/kills_then_user_changes.py --rounds 200

from the repository root. It prints one line per round and a summary; it exits 1 on the first broken round."""
import argparse
import os
import random
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zelkordb  # noqa: E402
from test_killed_placing import BLOCK, start, steps_of  # noqa: E402

THREADS = 8
USER_LINE = b"-424242\n"


def rows_of(read):
    db = zelkordb.db({"-t": "4"})
    db.run(read + " r(X)?")
    return sorted(x for (x,) in db.get_table("r", 1).tuples())


def content(path):
    with open(path, "rb") as handle:
        return handle.read()


def whole(rows, *outputs):
    return any(rows == sorted(output) for output in outputs)


EARLIER = list(range(1, 6))
KILLED = list(range(10, 10 + BLOCK))


def setup_folder():
    zelkordb.db({"-t": "1"}).run(" ".join("q(%d)." % x for x in EARLIER) + ' &write_csv("data/f";;X) :- q(X).')


def setup_named():
    zelkordb.db({"-t": "1"}).run(" ".join("q(%d)." % x for x in EARLIER) + ' &write_csv("b/DAY=1";;X) :- q(X).')


def setup_single():
    zelkordb.db({"-t": "1"}).run(" ".join("q(%d)." % x for x in EARLIER) +
                                  ' &write_csv("s.csv";single_file=1;X) :- q(X).'
                                  ' &write_csv("t.csv";single_file=1;X) :- q(X).')


def setup_append():
    os.makedirs("a")
    os.makedirs("b2")
    os.makedirs("c")
    with open("b2/s.csv", "w") as handle:
        handle.write("X\n1\n")
    with open("c/ledger.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (i * 7) for i in range(50)))
    os.symlink("../b2/s.csv", "a/s.csv")


def check_folder(change):
    """The parent folder's read (or the folder's own), one request's output of data/f."""
    read = 'r(X) :- &read_csv("data";;X).' if change == "read the parent folder" else 'r(X) :- &read_csv("data/f";;X).'
    return whole(rows_of(read), EARLIER, KILLED)


def check_named(change):
    return whole(rows_of('r(X) :- &read_csv("b/DAY=1";;X).'), EARLIER, KILLED)


def check_single(change):
    mine = b"X\n777\n"
    if change == "write s.csv anew in place":
        with open("s.csv", "wb") as handle:
            handle.write(mine)
    else:
        with open("s.user", "wb") as handle:
            handle.write(mine)
        os.rename("s.user", "s.csv")
    inode = os.stat("s.csv").st_ino
    t = rows_of('r(X) :- &read_csv("t.csv";;X).')
    return content("s.csv") == mine and os.stat("s.csv").st_ino == inode and whole(t, EARLIER, KILLED)


def check_append(change):
    ledger = content("c/ledger.csv")
    if change == "append a line outside the engine":
        with open("b2/s.csv", "ab") as handle:
            handle.write(USER_LINE)
        before = content("b2/s.csv")
        try:
            rows = rows_of('r(X) :- &read_csv("b2";;X).')
        except RuntimeError as error:
            # The file holds the killed rows and the user's line: left as it is, and said so.
            if not ("b2/s.csv" in str(error) and content("b2/s.csv") == before):
                print("   ", error)
                return False
            return True
        good = rows in ([-424242, 1], sorted([1] + KILLED + [-424242])) and content("c/ledger.csv") == ledger
        if not good:
            print("    %d rows, first %s, last %s" % (len(rows), rows[:3], rows[-3:]))
        return good
    os.remove("a/s.csv")
    os.symlink("../c/ledger.csv", "a/s.csv")
    rows = rows_of('r(X) :- &read_csv("b2";;X).')
    return whole(rows, [1], [1] + KILLED) and content("c/ledger.csv") == ledger


WORKLOADS = [
    ("folder", setup_folder, '&write_csv("data/f";;X) :- big(X).', check_folder,
     ["read the parent folder", "read the folder"]),
    ("name=value folder", setup_named, '&write_csv("b/DAY=1";;X) :- big(X).', check_named,
     ["read the name=value folder"]),
    ("single files", setup_single,
     '&write_csv("s.csv";single_file=1;X) :- big(X). &write_csv("t.csv";single_file=1;X) :- big(X).', check_single,
     ["write s.csv anew in place", "write s.csv anew by a rename"]),
    ("append through a link", setup_append, '&write_csv("a/s.csv";single_file=1,mode="append";X) :- big(X).',
     check_append, ["append a line outside the engine", "point the link elsewhere"]),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    root = tempfile.mkdtemp(prefix="zelkor-kills-")
    steps = {}
    failures = 0
    try:
        for round in range(args.rounds):
            name, setup, request, check, changes = WORKLOADS[round % len(WORKLOADS)]
            change = rng.choice(changes)
            if name not in steps:
                # Counted on a copy of the setup: the unkilled run writes its output.
                counted = os.path.join(root, "count-%d" % round)
                os.makedirs(counted)
                os.chdir(counted)
                setup()
                steps[name] = steps_of(THREADS, request, BLOCK)
            where = os.path.join(root, "round-%d" % round)
            os.makedirs(where)
            os.chdir(where)
            setup()
            if rng.random() < 0.5:
                point = rng.randint(1, steps[name])
                how = "step %d of %d" % (point, steps[name])
                child = start(THREADS, request, point, BLOCK)
            else:
                delay = rng.uniform(0.0, 2.0)
                how = "at %.2f s" % delay
                child = start(THREADS, request, 0, BLOCK)
                time.sleep(delay)
                child.send_signal(signal.SIGKILL)
            child.communicate(timeout=600)
            try:
                good = check(change)
            except RuntimeError as error:
                good = False
                how += " (%s)" % error
            print("%3d %-22s %-34s %-28s %s" % (round, name, change, how, "ok" if good else "BROKEN"), flush=True)
            failures += not good
            os.chdir(root)
            shutil.rmtree(where)
            if not good:
                break
    finally:
        os.chdir("/")
        shutil.rmtree(root, ignore_errors=True)
    print("%d rounds, %d broken" % (round + 1, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
