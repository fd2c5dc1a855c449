"""Times the writes whose output the engine places: a folder, a Parquet folder, a single file, 512 partitions, a small
append onto a large file, and many small requests each writing a file. Prints one line per workload (best of
--repeat) so that two trees can be put side by side:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/placing.py
    farm-bench --vs 'env PYTHONPATH=OLD/build/release/python /usr/bin/python3 bench/placing.py --only append' \\
        -- env PYTHONPATH=build/release/python /usr/bin/python3 bench/placing.py --only append
"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np
import pandas as pd

import zelkordb

ROWS = 2_000_000


def workloads(db):
    write = {
        "folder": '&write_csv("out";;X,Y) :- big(X,Y).',
        "parquet": '&write_parquet("pq";;X,Y) :- big(X,Y).',
        "single": '&write_csv("s.csv";single_file=1;X,Y) :- big(X,Y).',
        "partitions": '&write_csv("pp";partitions="P";P,X) :- part(P,X).',
    }
    for name, program in write.items():
        yield name, lambda program=program: db.run(program)
    # 10 rows onto the 2M-row file each time.
    db.run('&write_csv("a.csv";single_file=1;X,Y) :- big(X,Y).')
    db.load_df(pd.DataFrame({"x": np.arange(1, 20, 2, dtype=np.int64), "y": np.arange(2, 21, 2, dtype=np.int64)}),
               "few")
    yield "append", lambda: db.run('&write_csv("a.csv";single_file=1,mode="append";X,Y) :- few(X,Y).')

    def small_requests():
        for i in range(100):
            db.run('&write_csv("small%d.csv";single_file=1;X,Y) :- few(X,Y). &write_csv("sf";;X,Y) :- few(X,Y).'
                   % (i % 10))
    yield "small", small_requests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated workload names")
    args = parser.parse_args()
    only = set(filter(None, args.only.split(",")))
    where = tempfile.mkdtemp()
    os.chdir(where)
    try:
        db = zelkordb.db({"-t": args.threads})
        x = np.arange(ROWS, dtype=np.int64)
        db.load_df(pd.DataFrame({"x": x, "y": x * 7}), "big")
        db.load_df(pd.DataFrame({"p": x[:ROWS // 4] % 512, "x": x[:ROWS // 4]}), "part")
        for name, run in workloads(db):
            if only and name not in only:
                continue
            best = float("inf")
            for _ in range(args.repeat):
                start = time.perf_counter()
                run()
                best = min(best, time.perf_counter() - start)
            print("%-10s %8.1f ms" % (name, best * 1000), flush=True)
    finally:
        shutil.rmtree(where, ignore_errors=True)


if __name__ == "__main__":
    main()
