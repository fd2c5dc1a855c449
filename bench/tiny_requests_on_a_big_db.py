"""Tiny requests on a db that stores many predicates, two builds side by side: a db is given PREDICATES queried
predicates of one fact each, then runs `k(1). k(X)?` REQUESTS times; each round runs both builds in fresh processes,
taking turns (OLD NEW, then NEW OLD, ...). Prints per predicate count the median milliseconds per request of each
build and NEW / OLD:

    /usr/bin/python3 bench/tiny_requests_on_a_big_db.py OLD_BUILD/python NEW_BUILD/python [--rounds 9] [--counts 5000,10000]

A request's own work is a few microseconds: what grows with the stored predicates is what it does per predicate.
"""
import argparse
import statistics
import subprocess

PYTHON = "/usr/bin/python3"
REQUESTS = 300

# Run by a fresh interpreter: prints the milliseconds per request.
WORKER = """
import sys, time
import zelkordb
db = zelkordb.db({"-t": "1"})
count = int(sys.argv[1])
db.run(" ".join("p%%d(%%d). p%%d(X)?" %% (i, i, i) for i in range(count)))
begin = time.perf_counter()
for _ in range(%d):
    db.run("k(1). k(X)?")
elapsed = time.perf_counter() - begin
if set(db.get_table("k", 1).tuples()) != {(1,)}:
    raise SystemExit("k holds other rows")
print(elapsed * 1000 / %d)
""" % (REQUESTS, REQUESTS)


def run(build, count):
    out = subprocess.run([PYTHON, "-c", WORKER, str(count)], env={"PYTHONPATH": build}, capture_output=True,
                         text=True, check=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--counts", default="5000,10000")
    args = parser.parse_args()
    for count in (int(c) for c in args.counts.split(",")):
        times = {"old": [], "new": []}
        for round_ in range(args.rounds):
            order = ("old", "new") if round_ % 2 == 0 else ("new", "old")
            for which in order:
                times[which].append(run(getattr(args, which), count))
        old = statistics.median(times["old"])
        new = statistics.median(times["new"])
        print("%6d predicates: old %.3f ms  new %.3f ms  new/old %.2f" % (count, old, new, new / old))


if __name__ == "__main__":
    main()
