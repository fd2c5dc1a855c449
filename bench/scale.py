"""Driver of bench/scale.sh.

    scale.py report DATA NODE_DIR REPEAT [TASK ...]   runs every task at -t 1 and -t 8 (and DuckDB), REPEAT times
                                                      each in a fresh process, and prints medians and ratios
    scale.py run DATA TASK THREADS                    one task in this process: loads the generated facts with
                                                      load_df, evaluates, checks the output against the
                                                      generator's expected counts, prints one JSON line
"""
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import time

START = time.perf_counter()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import zelkordb  # noqa: E402
from rss import measured_run, rss_bytes  # noqa: E402

CLOSURE_LEFT = "tc(X, Y) :- e(X, Y). tc(X, Y) :- tc(X, Z), e(Z, Y). tc(X, Y)?"
CLOSURE_RIGHT = "tc(X, Y) :- e(X, Y). tc(X, Y) :- e(X, Z), tc(Z, Y). tc(X, Y)?"
# (program, input relation, input file, output predicate, key of the expected size in the generator's json)
TASKS = {
    "closure-left": (CLOSURE_LEFT, "e", "rand/e.facts", ("tc", 2), ("rand", "tc")),
    "closure-right": (CLOSURE_RIGHT, "e", "rand/e.facts", ("tc", 2), ("rand", "tc")),
    "same-generation": ("sg(X, Y) :- par(X, P), par(Y, P), X != Y. sg(X, Y) :- par(X, A), sg(A, B), par(Y, B). sg(X, Y)?",
                        "par", "tree/par.facts", ("sg", 2), ("tree", "sg")),
    "chain": (CLOSURE_LEFT, "e", "chain/e.facts", ("tc", 2), ("chain", "tc")),
    "aggregation": ("a(K, C, S) :- (C, S) = #[count, sum]{V ; K : r(K, V)}. a(K, C, S)?", "r", "agg/r.facts", ("a", 3),
                    ("agg", "groups")),
}


def run_task(data, task, threads):
    program, relation, path, (out_name, out_arity), (section, key) = TASKS[task]
    with open(os.path.join(data, "expected.json")) as f:
        expected = json.load(f)[section]
    frame = pd.read_csv(os.path.join(data, path), sep="\t", header=None, names=["a", "b"], dtype=np.int64)
    db = zelkordb.db({"-t": threads})
    load_start = time.perf_counter()
    db.load_df(frame, relation)
    load = time.perf_counter() - load_start
    input_rows = len(frame)
    del frame
    gc.collect()
    run = measured_run(db, program)
    rss_before, evaluation, peak_eval, peak = run["before"], run["eval"], run["peak_eval"], run["peak"]
    rss_after = rss_bytes()
    table = db.get_table(out_name, out_arity)
    facts = len(table)
    problems = []
    if facts != expected[key]:
        problems.append(f"{facts} facts, expected {expected[key]}")
    to_df = None
    if task == "aggregation":
        frame = table.to_df(["k", "c", "s"])
        if int(frame["c"].sum()) != expected["sum_of_counts"] or int(frame["s"].sum()) != expected["sum_of_sums"] \
                or int((frame["k"] * frame["c"]).sum()) != expected["sum_k_times_count"]:
            problems.append("counts or sums differ from the expected totals")
    elif task == "closure-left" and threads != "1":
        to_df_start = time.perf_counter()
        frame = table.to_df()
        to_df = time.perf_counter() - to_df_start
        if len(frame) != facts:
            problems.append("to_df lost rows")
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"task": task, "threads": int(threads), "facts": facts, "load": load, "eval": evaluation,
                      "to_df": to_df, "process": time.perf_counter() - START, "peak": peak, "peak_eval": peak_eval,
                      "rss_before": rss_before, "rss_after_eval": rss_after, "user": usage.ru_utime,
                      "sys": usage.ru_stime, "input_rows": input_rows, "problems": problems,
                      "load_average": os.getloadavg()[0]}))
    sys.stdout.flush()
    # Teardown of tens of millions of rows is not part of any figure.
    os._exit(1 if problems else 0)


DUCKDB_TASKS = {"closure-left": "closure", "closure-right": "closure", "aggregation": "aggregation"}
GIB = float(1 << 30)


def child(command, env=None):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, env=env, text=True)
    wall = time.perf_counter() - start
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(f"no result from {' '.join(command)} (exit {done.returncode})")
    result = json.loads(lines[-1])
    result["wall"] = wall
    if done.returncode != 0 or result.get("problems"):
        raise SystemExit(f"{' '.join(command)}: wrong result {result.get('problems')}")
    return result


def median_of(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def report(data, node_dir, repeat, tasks):
    here = os.path.dirname(os.path.abspath(__file__))
    results = {}
    for task in tasks:
        for threads in ("1", "8"):
            runs = []
            for _ in range(repeat):
                r = child([sys.executable, os.path.join(here, "scale.py"), "run", data, task, threads])
                print(f"  {task:<16} -t {threads}  eval {r['eval']:7.2f} s  process {r['wall']:7.2f} s  peak "
                      f"{r['peak'] / GIB:5.2f} GiB  (evaluation {r['peak_eval'] / GIB:5.2f} GiB)  user {r['user']:6.1f} s"
                      f"  sys {r['sys']:5.1f} s  load {r['load_average']:.1f}", flush=True)
                runs.append(r)
            results[(task, threads)] = runs
        duck = DUCKDB_TASKS.get(task)
        if duck and node_dir and ("duckdb", duck) not in results:
            runs = []
            for _ in range(repeat):
                r = child(["node", os.path.join(node_dir, "scale_duckdb.mjs"), data, duck, "8"])
                print(f"  duckdb {duck:<11} -t 8  query {r['eval']:6.2f} s  process {r['wall']:7.2f} s  peak "
                      f"{r['peak'] / GIB:5.2f} GiB  load {r['load_average']:.1f}", flush=True)
                runs.append(r)
            results[("duckdb", duck)] = runs
    print()
    print(f"{'task':<16} {'facts':>11} {'eval -t1':>9} {'eval -t8':>9} {'speed-up':>8} {'proc -t8':>9} "
          f"{'peak -t8':>9} {'B/fact':>7} {'DuckDB':>8} {'t8/Duck':>8} {'Duck peak':>9}")
    for task in tasks:
        one, eight = results[(task, "1")], results[(task, "8")]
        facts = eight[0]["facts"]
        e1, e8 = median_of(one, "eval"), median_of(eight, "eval")
        peak = max(median_of(one, "peak"), median_of(eight, "peak"))
        line = (f"{task:<16} {facts:>11,} {e1:8.2f}s {e8:8.2f}s {e1 / e8:7.2f}x {median_of(eight, 'wall'):8.2f}s "
                f"{peak / GIB:7.2f}G {peak / facts:7.1f}")
        duck = DUCKDB_TASKS.get(task)
        if duck and ("duckdb", duck) in results:
            d = results[("duckdb", duck)]
            line += (f" {median_of(d, 'eval'):7.2f}s {e8 / median_of(d, 'eval'):7.2f}x "
                     f"{median_of(d, 'peak') / GIB:8.2f}G")
        print(line)
        to_df = median_of(eight, "to_df")
        if to_df:
            print(f"{'':<16} to_df of {facts:,} facts: {2 * facts / to_df / 1e6:.0f} M values/s")
        if task == "aggregation":
            rows = results[(task, "8")][0]["input_rows"]
            print(f"{'':<16} load_df of {rows:,} rows x 2: {2 * rows / median_of(eight, 'load') / 1e6:.0f} M values/s")
    print(f"(medians of {repeat}; peak is the larger of the -t 1 and -t 8 whole-process peaks; "
          f"load average now {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    if sys.argv[1] == "run":
        run_task(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        report(sys.argv[2], sys.argv[3], int(sys.argv[4]),
               sys.argv[5:] or ["chain", "closure-left", "closure-right", "same-generation", "aggregation"])
