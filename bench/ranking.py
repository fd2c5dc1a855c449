"""Ranking rows within groups: an aggregate whose body reads the value its rule binds, beside the same answer
written as a join, each run in a fresh process and checked against pandas' groupby(...).rank.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/ranking.py [--threads 1,8] [--runs 3] [--case NAME ...]

Cases, over f(G, P, S) loaded from a frame (row P of group G, value S):
  count      rk(G, P, A) :- f(G, P, S), A = #count{P2 : f(G, P2, S2), S2 >= S}.   (rank "max", descending)
  difference rk(G, P, L) :- f(G, P, S), A = #count{...S2 >= S}, B = #count{P2 : f(G, P2, S)}, L = A - B.
             (rank "min", descending, less one)
  rank       the difference plus one: rank "min", descending
Each at the sizes the case names; the join form first derives the pairs of a group, then counts them per row.
Prints per case, size, form and thread count the best evaluation time and the least peak RSS of the process
during the evaluation (MiB), and the outer form's time over the join form's.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

GE = "f(G, P2, S2), S2 >= S"
OUTER = {
    "count": "rk(G, P, A) :- f(G, P, S), A = #count{P2 : %s}. rk(G, P, A)?" % GE,
    "difference": "rk(G, P, L) :- f(G, P, S), A = #count{P2 : %s}, B = #count{P2 : f(G, P2, S)}, L = A - B. "
                  "rk(G, P, L)?" % GE,
    "rank": "rk(G, P, R) :- f(G, P, S), A = #count{P2 : %s}, B = #count{P2 : f(G, P2, S)}, R = A - B + 1. "
            "rk(G, P, R)?" % GE,
}
PAIRS = "ge(G, P, P2) :- f(G, P, S), %s. eq(G, P, P2) :- f(G, P, S), f(G, P2, S). " \
        "a(G, P, A) :- A = #count{P2 ; G, P : ge(G, P, P2)}. b(G, P, B) :- B = #count{P2 ; G, P : eq(G, P, P2)}. " % GE
JOIN = {
    "count": "ge(G, P, P2) :- f(G, P, S), %s. rk(G, P, A) :- A = #count{P2 ; G, P : ge(G, P, P2)}. "
             "rk(G, P, A)?" % GE,
    "difference": PAIRS + "rk(G, P, L) :- a(G, P, A), b(G, P, B), L = A - B. rk(G, P, L)?",
    "rank": PAIRS + "rk(G, P, R) :- a(G, P, A), b(G, P, B), R = A - B + 1. rk(G, P, R)?",
}
# case -> [(rows, groups)]
SIZES = {
    "count": [(4000, 1), (4000, 100), (4000, 1000)],
    "difference": [(12000, 120), (12000, 1200), (12000, 12000)],
    "rank": [(100000, 10000)],
}


def frame(rows, groups):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(rows * 7 + groups)
    return pd.DataFrame({"g": np.arange(rows, dtype=np.int64) % groups, "p": np.arange(rows, dtype=np.int64),
                         "s": rng.integers(0, rows, rows, dtype=np.int64)})


def expected(df, case):
    """The rank of each row within its group, largest value first, as the case's program computes it."""
    ranks = df.groupby("g")["s"].rank(method="max" if case == "count" else "min", ascending=False).astype("int64")
    if case == "difference":
        ranks = ranks - 1
    return sorted(zip(df["g"].tolist(), df["p"].tolist(), ranks.tolist()))


def child(case, form, rows, groups, threads):
    sys.path.insert(0, HERE)
    from rss import measured_run
    import zelkordb
    df = frame(rows, groups)
    db = zelkordb.db({"-t": str(threads)})
    db.load_df(df, "f")
    run = measured_run(db, (OUTER if form == "outer" else JOIN)[case])
    got = sorted(db.get_table("rk", 3).tuples())
    run["right"] = got == expected(df, case)
    print(json.dumps(run))


def measure(case, form, rows, groups, threads, runs):
    best = None
    for _ in range(runs):
        done = subprocess.run([PYTHON, os.path.abspath(__file__), "--child", case, form, str(rows), str(groups),
                               str(threads)], stdout=subprocess.PIPE, text=True, timeout=900)
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if done.returncode != 0 or not lines:
            return {"eval": float("nan"), "peak_eval": 0, "right": False}
        run = json.loads(lines[-1])
        if best is None:
            best = run
        else:
            best = {"eval": min(best["eval"], run["eval"]), "peak_eval": min(best["peak_eval"], run["peak_eval"]),
                    "right": best["right"] and run["right"]}
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--case", nargs="*", default=list(SIZES))
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, form, rows, groups, threads = args.child
        child(case, form, int(rows), int(groups), int(threads))
        return 0
    status = 0
    print("%-10s %7s %6s %3s %10s %9s %10s %9s %7s" % ("case", "rows", "groups", "-t", "outer s", "outer MiB",
                                                     "join s", "join MiB", "o / j"))
    for case in args.case:
        for rows, groups in SIZES[case]:
            for threads in [int(t) for t in args.threads.split(",")]:
                outer = measure(case, "outer", rows, groups, threads, args.runs)
                join = measure(case, "join", rows, groups, threads, args.runs)
                right = outer["right"] and join["right"]
                status |= not right
                print("%-10s %7d %6d %3d %10.4f %9.1f %10.4f %9.1f %7.2f%s" % (
                    case, rows, groups, threads, outer["eval"], outer["peak_eval"] / 2 ** 20, join["eval"],
                    join["peak_eval"] / 2 ** 20, outer["eval"] / join["eval"] if join["eval"] else float("nan"),
                    "" if right else "  WRONG ANSWER"), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
