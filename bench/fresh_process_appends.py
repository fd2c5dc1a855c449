"""Fresh processes, each making N folder appends (a cron job's, N = 1) into a folder of 20,000 files that stays from
one process to the next, as a log folder does: per tree, the median time of each process's first request and of
all N, interleaved round by round. Unlike bench/placing.py, which makes its folders anew in each run, the folder
here is made once (under PLACE, kept for later runs), so what a process pays is what it pays in a folder written
to before:

    /usr/bin/python3 bench/fresh_process_appends.py /dev/shm 9 1 OLD/build/release/python build/release/python
    /usr/bin/python3 bench/fresh_process_appends.py /dev/shm 9 50 OLD/build/release/python build/release/python
"""
import os
import statistics
import subprocess
import sys

# Run by a fresh interpreter: argv[2] folder appends into argv[1]; prints the seconds of the first and of them all.
APPENDS = r"""
import sys, time
import numpy as np, pandas as pd
import zelkordb
db = zelkordb.db({"-t": "8"})
db.load_df(pd.DataFrame({"x": np.array([1], dtype=np.int64), "y": np.array([2], dtype=np.int64)}), "one")
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    db.run('&write_csv("%s";mode="append";X,Y) :- one(X,Y).' % sys.argv[1])
    times.append(time.perf_counter() - start)
print(times[0], sum(times))
"""

FILES = 20000


def main():
    if len(sys.argv) < 6:
        sys.exit("usage: fresh_process_appends.py PLACE ROUNDS APPENDS_PER_PROCESS MODULE_FOLDER MODULE_FOLDER...")
    place, rounds, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    trees = sys.argv[4:]
    folder = os.path.join(place, "zelkordb-bench-crowd%d" % FILES)
    if not os.path.isdir(folder):
        os.mkdir(folder)
        for i in range(FILES):
            with open(os.path.join(folder, "00000000-0000-4000-8000-%012d_1.csv" % i), "w") as out:
                out.write("X,Y\n%d,1\n" % i)
    first = {tree: [] for tree in trees}
    total = {tree: [] for tree in trees}
    for r in range(rounds):
        # The order of the trees turns each round, so that none always runs first.
        for tree in trees[r % len(trees):] + trees[:r % len(trees)]:
            done = subprocess.run([sys.executable, "-c", APPENDS, folder, str(per)], capture_output=True, text=True,
                                  env=dict(os.environ, PYTHONPATH=os.path.abspath(tree)), check=True)
            seconds = [float(x) for x in done.stdout.split()]
            first[tree].append(seconds[0] * 1000)
            total[tree].append(seconds[1] * 1000)
    for tree in trees:
        print("%-44s first request %8.2f ms   all %d %9.2f ms" % (tree, statistics.median(first[tree]), per,
                                                                  statistics.median(total[tree])))


if __name__ == "__main__":
    main()
