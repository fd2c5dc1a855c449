"""Throughput of load_df and to_df, in millions of values per second (median of 3 runs).

Run with Debian's interpreter and the module on PYTHONPATH:
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_io.py [rows]
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import zelkordb

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
STRING_ROWS = ROWS // 2


def median_seconds(action, prepare=None, repeats=3):
    times = []
    for _ in range(repeats):
        state = prepare() if prepare else None
        start = time.perf_counter()
        action(state)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure(label, frame):
    values = frame.shape[0] * frame.shape[1]

    def fresh_db():
        return zelkordb.db()

    load = median_seconds(lambda db: db.load_df(frame, "t"), fresh_db)
    db = zelkordb.db()
    db.load_df(frame, "t")
    table = db.get_table("t", frame.shape[1])
    read = median_seconds(lambda _: table.to_df())
    print(f"{label:<34} load_df {values / load / 1e6:8.1f} M values/s   to_df {values / read / 1e6:8.1f} M values/s")


def main():
    os.chdir(tempfile.mkdtemp())
    rng = np.random.default_rng(7)
    measure(f"{ROWS:,} rows x 4 int64", pd.DataFrame({f"c{i}": rng.integers(0, 1 << 40, ROWS) for i in range(4)}))
    measure(f"{ROWS:,} rows x 4 float64", pd.DataFrame({f"c{i}": rng.random(ROWS) for i in range(4)}))
    short = np.array([f"s{i % 100000:09d}" for i in range(STRING_ROWS)], dtype=object)
    measure(f"{STRING_ROWS:,} short ASCII strings (10 B)", pd.DataFrame({"s": short}))
    long = np.array([f"{i:032d}" for i in range(STRING_ROWS)], dtype=object)
    measure(f"{STRING_ROWS:,} ASCII strings (32 B)", pd.DataFrame({"s": long}))


if __name__ == "__main__":
    main()
