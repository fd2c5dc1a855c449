"""Driver of bench/iterations.sh: recursions bound by their number of passes rather than by their data.

    iterations.py report [TASK ...]     runs every task at -t 1 and -t 8, each in a fresh process, and prints
                                        evaluation time, microseconds per pass, VmSize and peak RSS
    iterations.py run TASK THREADS      one task in this process; prints one JSON line
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import zelkordb


def counter(passes):
    return f"n(0). n(Y) :- n(X), X < {passes}, Y = X + 1. n(X)?", None, ("n", 1), passes + 1


INDEPENDENT_BODY = ("a(X) :- b(X), c(Y), d(Y). b(0). b(Y) :- a(X), X < 1000000, Y = X + 1. "
                    "c(0). c(Y) :- c(X), X < 1000, Y = X + 2. d(0). d(Y) :- d(X), X < 1000, Y = X + 3. a(X)?")
CHAIN_NODES = 2000

# name: (program, edges to load or None, output predicate, expected facts, passes of its longest recursion)
TASKS = {
    "counter-16k": counter(16000) + (16000,),
    "counter-1m": counter(1000000) + (1000000,),
    "independent-body": (INDEPENDENT_BODY, None, ("a", 1), 1000001, 2000000),
    "chain-2000": ("tc(X, Y) :- e(X, Y). tc(X, Y) :- tc(X, Z), e(Z, Y). tc(X, Y)?", "chain", ("tc", 2),
                   CHAIN_NODES * (CHAIN_NODES - 1) // 2, CHAIN_NODES - 1),
}


def status_mib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_task(task, threads):
    program, edges, (name, arity), expected, passes = TASKS[task]
    db = zelkordb.db({"-t": threads})
    if edges == "chain":
        nodes = np.arange(CHAIN_NODES - 1, dtype=np.int64)
        db.load_df(pd.DataFrame({"a": nodes, "b": nodes + 1}), "e")
    start = time.perf_counter()
    db.run(program)
    evaluation = time.perf_counter() - start
    facts = len(db.get_table(name, arity))
    problems = [] if facts == expected else [f"{facts} facts, expected {expected}"]
    print(json.dumps({"task": task, "threads": int(threads), "eval": evaluation, "passes": passes,
                      "facts": facts, "vmsize": status_mib("VmSize"), "peak": status_mib("VmHWM"),
                      "problems": problems}))
    sys.stdout.flush()
    os._exit(1 if problems else 0)


def report(tasks):
    here = os.path.abspath(__file__)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"  {'task':<17} {'threads':>7} {'eval s':>9} {'us/pass':>9} {'VmSize MiB':>11} {'peak RSS MiB':>13}")
    for task in tasks:
        for threads in ("1", "8"):
            done = subprocess.run([sys.executable, here, "run", task, threads], stdout=subprocess.PIPE, text=True)
            lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
            if not lines:
                print(f"  {task:<17} {threads:>7}  no result (exit {done.returncode})")
                continue
            r = json.loads(lines[-1])
            note = "" if not r["problems"] else "  WRONG: " + "; ".join(r["problems"])
            print(f"  {task:<17} {threads:>7} {r['eval']:9.3f} {r['eval'] / r['passes'] * 1e6:9.2f} "
                  f"{r['vmsize']:11.1f} {r['peak']:13.1f}{note}")
            sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "run":
        run_task(sys.argv[2], sys.argv[3])
    else:
        report(sys.argv[2:] if len(sys.argv) > 2 else list(TASKS))
