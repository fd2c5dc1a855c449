"""SIGINT at random moments of requests that recurse, aggregate, read files and append to files, in fresh processes:
after each, every stored predicate and file must be as before the request, the same db must answer its next request,
and the KeyboardInterrupt must come within a second.

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/ctrl_c_moments.py [--moments 20] [--threads 1,8]
                                                                                      [--seed 1] [--folder DIR]
                                                                                      [--requests NAME,...]

Each request is run once whole first, for its length; the moments fall in its first 80%. Prints one line per
moment and the worst time from the signal to the KeyboardInterrupt; exits 1 where any moment failed.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, signal, sys, time, zelkordb
import numpy as np, pandas as pd
signal.signal(signal.SIGINT, signal.default_int_handler)
threads, request = sys.argv[1], sys.argv[2]
db = zelkordb.db({"-t": threads})
db.load_df(pd.DataFrame({"a": np.arange(8000), "b": np.arange(1, 8001)}), "e")
rows = 20_000_000
db.load_df(pd.DataFrame({"k": np.arange(rows) % 100003, "v": np.arange(rows)}), "big")
db.load_df(pd.DataFrame({"x": [1, 2]}), "s")
print("started", flush=True)
started = time.monotonic()
try:
    db.run(request)
    print("completed %.6f" % (time.monotonic() - started), flush=True)
except KeyboardInterrupt:
    print("interrupted %.6f" % time.monotonic(), flush=True)
print(json.dumps(sorted("%s/%d" % predicate for predicate in db.get_output_predicates())), flush=True)
db.run("z(X) :- s(X). z(X)?")
print(json.dumps(db.get_table("z", 1).tuples()), flush=True)
"""

REQUESTS = {
    "closure then append": 'tc(X,Y) :- e(X,Y). tc(X,Z) :- tc(X,Y), e(Y,Z). tc(X,Y)? '
                           '&write_csv("o.csv";single_file=1,mode="append";X,Y) :- tc(X,Y).',
    "counting recursion": 'c(0). c(X) :- c(Y), X = Y + 1, X < 3000000. c(X)?',
    "sum of groups": 'g(K, S) :- big(K, _), S = #sum{V ; K : big(K, V)}. g(K, S)?',
    "count of groups": 'g(K, C) :- big(K, _), C = #count{V ; K : big(K, V)}. g(K, C)?',
    "csv read": 'r(X, Y) :- &read_csv("big.csv";;X,Y). r(X, Y)?',
    "parquet read": 'r(X, Y) :- &read_parquet("big.parquet";;X,Y). r(X, Y)?',
    "csv read joined": 'r(X) :- &read_csv("big.csv";;X,Y), e(Y,_), X > 7990. r(X)?',
    "parquet write": '&write_parquet("o.parquet";single_file=1;K,V) :- big(K,V).',
    "csv append": '&write_csv("o.csv";single_file=1,mode="append";K,V) :- big(K,V).',
}
STORED = ["big/2", "e/2", "s/1"]


def digest(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def listing():
    return sorted((name, digest(name)) for name in os.listdir(".") if name not in ("zkdb.log",))


def start(threads, request):
    child = subprocess.Popen([sys.executable, "-c", CHILD, threads, request], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    if child.stdout.readline().strip() != "started":
        raise SystemExit("the child did not start")
    return child


def answers(child):
    lines = [line for line in child.stdout.read().splitlines() if not line.startswith("[20")]
    child.wait()
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--moments", type=int, default=20)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--folder")
    parser.add_argument("--requests", default=",".join(REQUESTS), help="of: " + ", ".join(REQUESTS))
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="ctrl_c_moments.")
    os.chdir(folder)
    try:
        return moments(args)
    finally:
        if not args.folder:
            os.chdir("/")
            shutil.rmtree(folder)


def moments(args):
    import zelkordb
    maker = zelkordb.db({"-t": "8"})
    import numpy as np
    import pandas as pd
    maker.load_df(pd.DataFrame({"a": np.arange(8000), "b": np.arange(1, 8001)}), "c")
    maker.run('tc(X,Y) :- c(X,Y). tc(X,Z) :- tc(X,Y), c(Y,Z). &write_csv("big.csv";single_file=1;X,Y) :- tc(X,Y). '
              '&write_parquet("big.parquet";single_file=1;X,Y) :- tc(X,Y).')
    with open("o.csv", "w") as handle:
        handle.write("X,Y\n5,6\n")
    rng = random.Random(args.seed)
    failures = 0
    worst = 0.0
    for threads in args.threads.split(","):
        lengths = {}
        names = args.requests.split(",")
        for name in names:
            child = start(threads, REQUESTS[name])
            words = child.stdout.readline().split()
            answers(child)
            # A whole run appends: the moments start from what it left.
            lengths[name] = float(words[1])
        for moment in range(args.moments):
            name = names[moment % len(names)]
            before = listing()
            child = start(threads, REQUESTS[name])
            delay = rng.uniform(0.02, 0.8 * lengths[name])
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            words = child.stdout.readline().split()
            lines = answers(child)
            if words[:1] != ["interrupted"]:
                print("%-20s -t %s at %.2f s of %.2f s: %s" % (name, threads, delay, lengths[name], " ".join(words)))
                failures += 1
                continue
            latency = float(words[1]) - sent
            worst = max(worst, latency)
            problems = []
            after = listing()
            if after != before:
                problems.append("files changed: %s" % " ".join(sorted(
                    {name for name, _ in set(after) ^ set(before)})))
            if json.loads(lines[0]) != STORED:
                problems.append("stored %s" % lines[0])
            if json.loads(lines[1]) != [[1], [2]]:
                problems.append("next request %s" % lines[1])
            if latency >= 1.0:
                problems.append("late")
            failures += bool(problems)
            print("%-20s -t %s at %.2f s of %.2f s: KeyboardInterrupt after %.3f s, %s" %
                  (name, threads, delay, lengths[name], latency, "; ".join(problems) or "all as before"), flush=True)
    print("worst %.3f s; %d failed" % (worst, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
