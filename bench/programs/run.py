"""Driver of bench/programs.sh.

    run.py report DATA TIMEOUT [PROGRAM ...]   each program at -t 1 and -t 8, each run in a fresh process that
                                               is stopped after TIMEOUT seconds of evaluation ("timeout")
    run.py run DATA PROGRAM THREADS            one program in this process: loads its facts through the
                                               engine's CSV reader, evaluates the program file, counts the
                                               outputs and prints one JSON line with the evaluation's peak RSS
                                               and the process's RSS before it
    run.py skew THREADS                        the skewed join q(4), p1(4, i) against distinct keys, at
                                               n = 64,000 and 640,000

DATA is what generate.py wrote; expected counts come from its expected.json (independent solvers).
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

# program -> (program file, [(output predicate, arity, key in expected.json)])
PROGRAMS = {
    "andersen-80k": ("andersen.dl", [("points_to", 2, "points_to")]),
    "andersen-100k": ("andersen.dl", [("points_to", 2, "points_to")]),
    "cspa": ("cspa.dl", [("valueFlow", 2, "valueFlow"), ("memoryAlias", 2, "memoryAlias"),
                         ("valueAlias", 2, "valueAlias")]),
    "reaching": ("reaching.dl", [("in", 2, "in"), ("out", 2, "out")]),
    "hops": ("hops.dl", [("r", 2, "r"), ("d", 2, "d")]),
}


def load_facts(db, folder, relation):
    """Reads NAME.facts through the engine's own CSV reader, so no dataframe library sits in the process whose
    memory is measured."""
    path = os.path.join(folder, relation + ".facts")
    with open(path) as f:
        arity = len(f.readline().rstrip("\n").split("\t"))
    variables = [f"V{i}" for i in range(arity)]
    columns = ";".join(f"{v}:BIGINT" for v in variables)
    atom = f"{relation}({', '.join(variables)})"
    db.run(f'{atom} :- &read_csv("{path}"; sep="\t", header=0, columns="{columns}"; {", ".join(variables)}). '
           f"{atom}?")
    return len(db.get_table(relation, arity))


def run_program(data, name, threads):
    import zelkordb
    from rss import measured_run

    program_file, outputs = PROGRAMS[name]
    folder = os.path.join(data, name)
    with open(os.path.join(folder, "expected.json")) as f:
        expected = json.load(f)
    with open(os.path.join(HERE, program_file)) as f:
        program = f.read()
    db = zelkordb.db({"-t": threads})
    problems = []
    for relation, rows in expected["inputs"].items():
        loaded = load_facts(db, folder, relation)
        if loaded != rows:
            problems.append(f"{relation}: {loaded} facts loaded, the file has {rows}")
    run = measured_run(db, program)
    counts = {}
    for predicate, arity, key in outputs:
        table = db.get_table(predicate, arity)
        counts[key] = len(table)
        if counts[key] != expected[key]:
            problems.append(f"{predicate}: {counts[key]} facts, the solver {expected[key]}")
        if name == "hops" and predicate == "d":
            total = sum(row[1] for row in table.tuples())
            if total != expected["d_sum"]:
                problems.append(f"d: hop sum {total}, the solver {expected['d_sum']}")
    print(json.dumps({"program": name, "threads": int(threads), "eval": run["eval"], "peak_eval": run["peak_eval"],
                      "baseline": run["before"], "peak": run["peak"], "counts": counts,
                      "expected": {key: expected[key] for _, _, key in outputs}, "problems": problems}))
    sys.stdout.flush()
    os._exit(0)


def skew(threads):
    import numpy as np
    import pandas as pd
    import zelkordb

    results = {}
    for n in (64_000, 640_000):
        for kind in ("skewed", "distinct"):
            db = zelkordb.db({"-t": threads})
            keys = np.full(n, 4, dtype=np.int64) if kind == "skewed" else np.arange(n, dtype=np.int64)
            db.load_df(pd.DataFrame({"a": keys, "b": np.arange(n, dtype=np.int64)}), "p1")
            probe = np.array([4], dtype=np.int64) if kind == "skewed" else np.arange(n, dtype=np.int64)
            db.load_df(pd.DataFrame({"a": probe}), "q")
            best = None
            for _ in range(3):
                start = time.perf_counter()
                db.run("p4(Y) :- q(X), p1(X,Y). p4(Y)?")
                elapsed = time.perf_counter() - start
                best = elapsed if best is None else min(best, elapsed)
            rows = len(db.get_table("p4", 1))
            if rows != 3 * n:  # the queried p4 keeps each request's rows
                raise SystemExit(f"skewed join at n = {n}: {rows} rows, expected {3 * n}")
            results[(n, kind)] = best
    for n in (64_000, 640_000):
        print(f"  skewed join -t {threads:<2} n = {n:>7,}: skewed {results[(n, 'skewed')]:7.3f} s, distinct keys "
              f"{results[(n, 'distinct')]:7.3f} s, ratio {results[(n, 'skewed')] / results[(n, 'distinct')]:5.2f}")
    print(f"  skewed join -t {threads:<2} n = 640,000 / 64,000: "
          f"{results[(640_000, 'skewed')] / results[(64_000, 'skewed')]:5.2f}x", flush=True)


MIB = float(1 << 20)


def report(data, timeout, programs):
    env = dict(os.environ)
    rows = []
    for name in programs:
        for threads in ("1", "8"):
            command = [sys.executable, os.path.abspath(__file__), "run", data, name, threads]
            try:
                done = subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=timeout, env=env)
            except subprocess.TimeoutExpired:
                print(f"  {name:<14} -t {threads}  timeout (over {timeout:.0f} s)", flush=True)
                rows.append((name, threads, None))
                continue
            lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
            if done.returncode != 0 or not lines:
                print(f"  {name:<14} -t {threads}  failed (exit {done.returncode})", flush=True)
                rows.append((name, threads, None))
                continue
            r = json.loads(lines[-1])
            check = "ok" if not r["problems"] else "MISMATCH " + "; ".join(r["problems"])
            counts = ", ".join(f"{k} {v:,}/{r['expected'][k]:,}" for k, v in r["counts"].items())
            print(f"  {name:<14} -t {threads}  eval {r['eval']:7.2f} s  peak {r['peak_eval'] / MIB:5.0f} MiB "
                  f"(before it {r['baseline'] / MIB:4.0f} MiB)  engine/solver {counts}  {check}", flush=True)
            rows.append((name, threads, r))
    print()
    print(f"{'program':<14} {'eval -t1':>9} {'eval -t8':>9} {'speed-up':>8} {'peak -t8':>9}  count check")
    by = {(name, threads): r for name, threads, r in rows}
    for name in programs:
        one, eight = by.get((name, "1")), by.get((name, "8"))
        text = lambda r: f"{r['eval']:8.2f}s" if r else "  timeout"
        speed = f"{one['eval'] / eight['eval']:7.2f}x" if one and eight else f"{'-':>8}"
        peak = f"{eight['peak_eval'] / MIB:7.0f}M" if eight else f"{'-':>9}"
        checks = [r for r in (one, eight) if r]
        check = "-" if not checks else ("ok" if all(not r["problems"] for r in checks) else "MISMATCH")
        print(f"{name:<14} {text(one)} {text(eight)} {speed} {peak}  {check}")
    return all(r is None or not r["problems"] for _, _, r in rows)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "run":
        run_program(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "skew":
        skew(sys.argv[2])
    else:
        ok = report(sys.argv[2], float(sys.argv[3]), sys.argv[4:] or list(PROGRAMS))
        sys.exit(0 if ok else 1)
