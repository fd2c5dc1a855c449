#!/usr/bin/python3
"""SQL GROUP BY against the hand-written rule it stands for, and SQLite beside them.

Loads t(k, v), 10M int64 rows over 1,000 keys, and d(k, g), 1,000 rows that put each key in one of 10 groups, then
times (median of 3, loading excluded, the default threads or those given):
  - SELECT t.k, SUM(t.v) FROM t GROUP BY t.k            vs  r(K,S) :- S = #sum{V,#ID;K : t(K,V)}.
  - the join of t with d grouped by d.g                  vs  r(G,S) :- S = #sum{V,#ID;G : t(K,V), d(K,G)}.
Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/sql_groupby.py [rows [threads]]
"""
import sqlite3
import statistics
import sys
import time

import numpy as np
import pandas as pd

import zelkordb

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
FLAGS = {"-t": sys.argv[2]} if len(sys.argv) > 2 else {}
KEYS = 1000

CASES = [
    ("group by key",
     "SELECT t.k, SUM(t.v) AS s FROM t(k, v) AS t GROUP BY t.k",
     "r(K,S) :- S = #sum{V,#ID;K : t(K,V)}.",
     "SELECT k, SUM(v) FROM t GROUP BY k"),
    ("join, group by dimension",
     "SELECT d.g, SUM(t.v) AS s FROM t(k, v) AS t, d(k, g) AS d WHERE t.k = d.k GROUP BY d.g",
     "r(G,S) :- S = #sum{V,#ID;G : t(K,V), d(K,G)}.",
     "SELECT d.g, SUM(t.v) FROM t, d WHERE t.k = d.k GROUP BY d.g"),
]


def timed(run, setup=lambda: None):
    setup()
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def main():
    rng = np.random.default_rng(7)
    facts = pd.DataFrame({"k": rng.integers(0, KEYS, ROWS, dtype=np.int64),
                          "v": rng.integers(0, 1000, ROWS, dtype=np.int64)})
    dimension = pd.DataFrame({"k": np.arange(KEYS, dtype=np.int64), "g": np.arange(KEYS, dtype=np.int64) % 10})
    db = zelkordb.db(FLAGS)
    db.load_df(facts, "t")
    db.load_df(dimension, "d")
    con = sqlite3.connect(":memory:")
    facts.to_sql("t", con, index=False)
    dimension.to_sql("d", con, index=False)

    threads = f", {FLAGS['-t']} threads" if FLAGS else ""
    print(f"{ROWS:,} rows, {KEYS:,} keys{threads}; median of 3 seconds")
    print(f"{'case':28} {'sql':>8} {'rule':>8} {'ratio':>6} {'sqlite':>8}")
    for name, sql, rule, reference in CASES:
        def run_sql():
            db.sql(sql)

        def run_rule():
            db.run(rule + " r(X, Y)?")

        def drop_rule_result():
            # A rule appends to what an earlier run derived.
            if ("r", 2) in db.get_output_predicates():
                db.remove_table("r", 2)

        # One untimed round warms the memory pools; then the two alternate, so neither pays for the other.
        timed(run_sql)
        timed(run_rule, drop_rule_result)
        sql_times, rule_times = [], []
        for _ in range(3):
            sql_times.append(timed(run_sql))
            rule_times.append(timed(run_rule, drop_rule_result))
        sql_seconds = statistics.median(sql_times)
        rule_seconds = statistics.median(rule_times)
        expected = sorted(con.execute(reference).fetchall())
        if sorted(db.get_table("query", 2).tuples()) != expected or sorted(db.get_table("r", 2).tuples()) != expected:
            sys.exit(f"{name}: results differ from SQLite")
        lite_seconds = statistics.median(timed(lambda: con.execute(reference).fetchall()) for _ in range(3))
        drop_rule_result()
        print(f"{name:28} {sql_seconds:8.3f} {rule_seconds:8.3f} {sql_seconds / rule_seconds:6.2f} {lite_seconds:8.3f}")


if __name__ == "__main__":
    main()
