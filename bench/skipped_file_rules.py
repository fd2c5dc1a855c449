"""Rules that cannot fire over a folder of many files, two builds side by side: each workload runs 20 requests of
one rule whose other input is empty, over a folder of 2,000 three-row files (CSV, or Parquet), in a fresh process per
run, the builds taking turns (OLD NEW, then NEW OLD, ...). Prints per workload and thread count the median time of
the 20 requests and of the whole process (start, import, requests) of each build, and NEW / OLD:

    /usr/bin/python3 bench/skipped_file_rules.py OLD_BUILD/python NEW_BUILD/python [--rounds 7] [--threads 1,8]

"queried" asks for the head, which keeps it, typed, for the next request; "unqueried" does not, so every request
types it again; "empty folder" reads a folder of no file. Every request's answer is checked: no row.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
FILES = 2000
REQUESTS = 20
NONE = "z(1). none(X) :- z(X), X > 5. "
WORKLOADS = {
    "csv queried": 'c(A, B) :- none(_), &read_csv("many"; ; A, B). c(A, B)?',
    "csv unqueried": 'c(A, B) :- none(_), &read_csv("many"; ; A, B). d(X) :- z(X). d(X)?',
    "parquet queried": 'c(A, B) :- none(_), &read_parquet("manypq"; ; A, B). c(A, B)?',
    "parquet unqueried": 'c(A, B) :- none(_), &read_parquet("manypq"; ; A, B). d(X) :- z(X). d(X)?',
    "empty folder": 'c(A, B) :- none(_), &read_csv("empty"; ; A, B). d(X) :- z(X). d(X)?',
}

# Run by a fresh interpreter in the data folder: prints the seconds of the requests.
WORKER = """
import sys, time
start = time.perf_counter()
import zelkordb
db = zelkordb.db({"-t": sys.argv[1]})
program = sys.argv[2]
begin = time.perf_counter()
for _ in range(%d):
    db.run(program)
    if ("c", 2) in db.get_output_predicates() and db.get_table("c", 2).tuples():
        raise SystemExit("c derived rows")
print(time.perf_counter() - begin)
""" % REQUESTS


def make_data(folder, build):
    """many/: FILES CSV files "A,B" of three rows; manypq/: the same rows as FILES Parquet files, written by the
    build; empty/: no file."""
    os.makedirs(os.path.join(folder, "many"))
    os.makedirs(os.path.join(folder, "manypq"))
    os.makedirs(os.path.join(folder, "empty"))
    rules = []
    for i in range(FILES):
        rows = [(3 * i + j, "v%d" % j) for j in range(3)]
        with open(os.path.join(folder, "many", "part-%04d.csv" % i), "w") as f:
            f.write("A,B\n" + "".join("%d,%s\n" % row for row in rows))
        facts = " ".join('p%d(%d, "%s").' % (i, a, b) for a, b in rows)
        rules.append('%s &write_parquet("manypq/part-%04d.parquet"; single_file=1; A, B) :- p%d(A, B).' % (
            facts, i, i))
    env = dict(os.environ, PYTHONPATH=build)
    for start in range(0, FILES, 200):
        program = " ".join(rules[start:start + 200])
        subprocess.run([PYTHON, "-c", "import sys, zelkordb; zelkordb.db({}).run(sys.argv[1])", program],
                       cwd=folder, env=env, check=True, stdout=subprocess.DEVNULL)


def run(build, folder, threads, program):
    env = dict(os.environ, PYTHONPATH=build)
    start = time.perf_counter()
    done = subprocess.run([PYTHON, "-c", WORKER, threads, NONE + program], cwd=folder, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    whole = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (build, done.stderr.strip().splitlines()[-1:]))
    return float(done.stdout.strip().splitlines()[-1]), whole


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--only", default="", help="workloads, by name, separated by commas")
    args = parser.parse_args()
    chosen = [w for w in WORKLOADS if not args.only or w in args.only.split(",")]
    folder = tempfile.mkdtemp(prefix="skipped-file-rules-")
    try:
        make_data(folder, args.new)
        builds = [args.old, args.new]
        for name in chosen:
            for threads in args.threads.split(","):
                times = {build: ([], []) for build in builds}
                for round_ in range(args.rounds):
                    for build in builds if round_ % 2 == 0 else builds[::-1]:
                        requests, whole = run(build, folder, threads, WORKLOADS[name])
                        times[build][0].append(requests)
                        times[build][1].append(whole)
                medians = [[statistics.median(times[b][k]) for b in builds] for k in (0, 1)]
                print("%-18s -t %-2s  %d requests %8.2f ms %8.2f ms %6.2fx   process %8.1f ms %8.1f ms %6.2fx"
                      "   (%d rounds)" % (name, threads, REQUESTS, medians[0][0] * 1e3, medians[0][1] * 1e3,
                                         medians[0][1] / medians[0][0], medians[1][0] * 1e3, medians[1][1] * 1e3,
                                         medians[1][1] / medians[1][0], args.rounds), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
