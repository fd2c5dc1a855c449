"""CSV read and write timings of zelkordb beside @duckdb/node-api (driven by bench/csv.sh).

Usage: csv_bench.py <work directory> <node_modules directory>"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import zelkordb

ROWS = 10_000_000
RUNS = 5


def cpu_ticks():
    """(busy, stolen) clock ticks of all CPUs so far; stolen is time the host ran something else on them."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, idle, iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return user + nice + system + irq + softirq, steal


def stolen_share(before, after):
    busy, steal = after[0] - before[0], after[1] - before[1]
    return steal / (busy + steal) if busy + steal else 0.0


def median_seconds(action, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def duckdb_seconds(modules, sql_setup, sql_timed, runs=RUNS):
    """Medians of the timed statement in one Node process (in-process database, 8 threads)."""
    script = f"""
const {{ DuckDBInstance }} = require({json.dumps(os.path.join(modules, "@duckdb/node-api"))});
(async () => {{
  const db = await DuckDBInstance.create(":memory:", {{ threads: "8" }});
  const c = await db.connect();
  const times = [];
  for (let i = 0; i < {runs}; i++) {{
    for (const s of {json.dumps(sql_setup)}) await c.run(s);
    const t = process.hrtime.bigint();
    await c.run({json.dumps(sql_timed)});
    times.push(Number(process.hrtime.bigint() - t) / 1e9);
  }}
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)]);
}})();
"""
    out = subprocess.run(["node", "-e", script], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    work, modules = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.chdir(work)
    if not os.path.exists("ints.csv"):
        with open("ints.csv", "w") as f:
            f.write("a,b\n")
            step = 1_000_000
            for lo in range(0, ROWS, step):
                f.write("".join(f"{i},{ROWS - i}\n" for i in range(lo, lo + step)))
    size_mb = os.path.getsize("ints.csv") / 1e6
    # The relation is kept, as DuckDB's CREATE TABLE keeps its table; making and dropping the db is not timed.
    read_program = 'r(A,B) :- &read_csv("ints.csv";;A,B). r(A,B)?'

    def read_seconds(threads):
        times = []
        for _ in range(RUNS):
            db = zelkordb.db({"-t": str(threads)})
            start = time.perf_counter()
            db.run(read_program)
            times.append(time.perf_counter() - start)
            assert len(db.get_table("r", 2)) == ROWS
            del db
        return statistics.median(times)

    read_seconds(8)  # warm the page cache
    before = cpu_ticks()
    t1 = read_seconds(1)
    t8 = read_seconds(8)
    stolen = stolen_share(before, cpu_ticks())
    peer = duckdb_seconds(modules, ["DROP TABLE IF EXISTS r"], "CREATE TABLE r AS SELECT * FROM read_csv('ints.csv')")
    print(f"read  ints.csv ({size_mb:.0f} MB, {ROWS:,} rows): -t 1 {t1:.3f} s, -t 8 {t8:.3f} s "
          f"(speed-up {t1 / t8:.1f}x), duckdb {peer:.3f} s (ratio -t 8 / duckdb {t8 / peer:.2f}); "
          f"the host took {stolen:.0%} of the CPU time meanwhile")

    # Write: 10M stored rows of BIGINT, a 12-byte STRING (every 10th quoted) and a DOUBLE.
    ids = np.arange(ROWS, dtype=np.int64)
    texts = np.where(ids % 10 == 0, "name, quoted", "plain_name12")
    frame = pd.DataFrame({"k": ids, "s": texts, "v": ids * 0.5 + 0.25})
    for threads in (8, 1):
        db = zelkordb.db({"-t": str(threads)})
        db.load_df(frame, "t")
        seconds = median_seconds(lambda: db.run('&write_csv("out";;K,S,V) :- t(K,S,V).'), runs=3)
        written = sum(os.path.getsize(os.path.join("out", f)) for f in os.listdir("out"))
        print(f"write {ROWS:,} rows ({written / 1e6:.0f} MB): -t {threads} {seconds:.3f} s, "
              f"{written / 1e6 / seconds:.0f} MB/s")
    peer = duckdb_seconds(modules, ["DROP TABLE IF EXISTS r",
                                    "CREATE TABLE r AS SELECT i AS k, CASE WHEN i % 10 = 0 THEN 'name, quoted' "
                                    "ELSE 'plain_name12' END AS s, i * 0.5 + 0.25 AS v FROM range(10000000) t(i)"],
                          "COPY r TO 'peer.csv' (HEADER)", runs=3)
    print(f"write duckdb COPY r TO: {peer:.3f} s, {os.path.getsize('peer.csv') / 1e6 / peer:.0f} MB/s")


if __name__ == "__main__":
    main()
