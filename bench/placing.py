"""Times the writes whose output the engine places: a folder, a Parquet folder, a single file, 512 partitions, a small
append onto a large file, and many small requests each writing a file; and the costs a user meets around them: the
first read of a folder of many small CSV files in a fresh process (of 20,000 under a limit of 1,024 open files), 50
reads of a folder of 200 in one db, many small single-file writes and appends each its own request, writes and appends
into folders that already hold 2,000 and 20,000 files and into 64 partitions (one or all of them a request), a
process's later appends onto and reads of a file others may change in such a folder (sticky, or a team's setgid
one), and the creation and destruction of a db. Prints one line per workload (best of --repeat) so that
two trees can be put side by side:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/placing.py
    PYTHONPATH=build/release/python /usr/bin/python3 bench/placing.py --on /tmp,/dev/shm    # ext4, then tmpfs
    farm-bench --vs 'env PYTHONPATH=OLD/build/release/python /usr/bin/python3 bench/placing.py --only append' \\
        -- env PYTHONPATH=build/release/python /usr/bin/python3 bench/placing.py --only append
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import zelkordb

ROWS = 2_000_000
# Requests in each of the small-writes and small-appends workloads, and db lifetimes in each churn workload.
SMALL_REQUESTS = 300
# Sizes of the folders that already hold many files, and requests into them in each of those workloads.
CROWDED = (2000, 20000)
CROWDED_REQUESTS = 50
SPACED_REQUESTS = 5
CHURN_CYCLES = 300

# Run by a fresh interpreter: makes a db of argv[2] threads and prints the seconds of its first request only, the
# read of the folder argv[1].
FIRST_READ = """
import sys, time
import zelkordb
db = zelkordb.db({"-t": sys.argv[2]})
start = time.perf_counter()
db.run('r(A,B) :- &read_csv("%s";;A,B).' % sys.argv[1])
print(time.perf_counter() - start)
"""

# The soft limit of open files a read of a folder of more files than half of it runs under: Debian's default.
READ_DESCRIPTORS = 1024

# Run by a fresh interpreter: makes a db of argv[3] threads, runs the request argv[2] argv[1] times and prints the
# seconds of the first and of them all: a process's first write into a folder, as a cron job's is.
FIRST_WRITES = """
import sys, time
import numpy as np, pandas as pd
import zelkordb
db = zelkordb.db({"-t": sys.argv[3]})
db.load_df(pd.DataFrame({"x": np.array([1], dtype=np.int64), "y": np.array([2], dtype=np.int64)}), "one")
start = time.perf_counter()
db.run(sys.argv[2])
first = time.perf_counter() - start
for _ in range(int(sys.argv[1]) - 1):
    db.run(sys.argv[2])
print(first, time.perf_counter() - start)
"""


LARGE = ("folder", "parquet", "single", "partitions", "append", "small")


def workloads(db):
    x = np.arange(ROWS, dtype=np.int64)
    db.load_df(pd.DataFrame({"x": x, "y": x * 7}), "big")
    db.load_df(pd.DataFrame({"p": x[:ROWS // 4] % 512, "x": x[:ROWS // 4]}), "part")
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
    yield "append", lambda: db.run('&write_csv("a.csv";single_file=1,mode="append";X,Y) :- few(X,Y).')

    def small_requests():
        for i in range(100):
            db.run('&write_csv("small%d.csv";single_file=1;X,Y) :- few(X,Y). &write_csv("sf";;X,Y) :- few(X,Y).'
                   % (i % 10))
    yield "small", small_requests


def make_crowded_folder(count, crowded=None):
    """crowd<count> (or `crowded`): `count` files named as the engine names its output files, an output folder of
    that many."""
    crowded = crowded or "crowd%d" % count
    if not os.path.isdir(crowded):
        os.mkdir(crowded)
        for i in range(count):
            with open(os.path.join(crowded, "00000000-0000-4000-8000-%012d_1.csv" % i), "w") as out:
                out.write("X,Y\n%d,1\n" % i)


def in_fresh_process(script, *args, descriptors=None):
    """The numbers `script` prints, run by a fresh interpreter with the module this process runs (under a soft limit
    of `descriptors` open files, where given)."""
    where = os.path.dirname(os.path.abspath(zelkordb.__file__))

    def limit():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, hard))
    done = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=where), preexec_fn=limit if descriptors else None)
    if done.returncode != 0:
        raise RuntimeError("the fresh process failed: " + done.stderr)
    return [float(x) for x in done.stdout.split()]


def small_file_workloads(db, threads):
    """The workloads whose every step is small: their figure is what the engine adds around a request's rows."""
    for count in (200, 2000, 5000, 20000):
        folder = os.path.abspath("many%d" % count)

        def make_folder(folder=folder, count=count):
            if not os.path.isdir(folder):
                os.mkdir(folder)
                for i in range(count):
                    with open(os.path.join(folder, "f%05d.csv" % i), "w") as out:
                        out.write("A,B\n%d,1\n%d,2\n%d,3\n" % (i, i, i))

        def first_read(folder=folder, count=count):
            # More files than half the descriptors: a read that cannot hold them all.
            return in_fresh_process(FIRST_READ, folder, threads,
                                    descriptors=READ_DESCRIPTORS if count > READ_DESCRIPTORS else None)[-1]
        yield "first_read_%d" % count, first_read, make_folder
        if count == 200:
            # The same read again and again in one db: a dashboard's refresh.
            def reads(folder=folder):
                for _ in range(50):
                    db.run('r(A,B) :- &read_csv("%s";;A,B).' % folder)
            yield "reads200_x50", reads, make_folder

    # A process's first writes into a folder of many files (a cron job's one row appended to a log there): the
    # first alone, and 50 in one process.
    for count in CROWDED:
        for kind, request in (("append", '&write_csv("crowd%d/single.csv";single_file=1,mode="append";X,Y) :- one(X,Y).'),
                              ("write", '&write_csv("crowd%d/w.csv";single_file=1;X,Y) :- one(X,Y).')):
            for times in (1, CROWDED_REQUESTS):
                def first_writes(request=request % count, times=times):
                    return in_fresh_process(FIRST_WRITES, times, request, threads)[-1]
                yield ("crowd%d_first_single_%s%s" % (count, kind, "" if times == 1 else "_x%d" % times), first_writes,
                       lambda count=count: make_crowded_folder(count))

    def small_writes():
        for i in range(SMALL_REQUESTS):
            db.run('&write_csv("sw/w%d.csv";single_file=1;X,Y) :- few(X,Y).' % i)

    def fresh_folder():
        shutil.rmtree("sw", ignore_errors=True)
        os.mkdir("sw")
    yield "small_writes", small_writes, fresh_folder

    def small_appends():
        for _ in range(SMALL_REQUESTS):
            db.run('&write_csv("ap.csv";single_file=1,mode="append";X,Y) :- few(X,Y).')

    def fresh_file():
        db.run('&write_csv("ap.csv";single_file=1;X,Y) :- few(X,Y).')
    yield "small_appends", small_appends, fresh_file

    # Requests into folders that already hold many files (a home or downloads folder, an output folder appended to
    # for long): what a request pays there beyond its rows is what it lists.
    for count in CROWDED:
        crowded = "crowd%d" % count
        make_crowded = lambda count=count: make_crowded_folder(count)
        requests = {
            "append": '&write_csv("%s";mode="append";X,Y) :- one(X,Y).' % crowded,
            "single_append": '&write_csv("%s/single.csv";single_file=1,mode="append";X,Y) :- one(X,Y).' % crowded,
            "single_write": '&write_csv("%s/w.csv";single_file=1;X,Y) :- one(X,Y).' % crowded,
            # Its own folder, of `count` files that are not output files, which an overwrite leaves.
            "overwrite": '&write_csv("%s/o";;X,Y) :- one(X,Y).' % crowded,
        }
        def make_overwritten(crowded=crowded, count=count):
            make_crowded()
            folder = os.path.join(crowded, "o")
            if not os.path.isdir(folder):
                os.mkdir(folder)
                for i in range(count):
                    with open(os.path.join(folder, "notes%05d.txt" % i), "w") as out:
                        out.write("%d\n" % i)
        for kind, program in requests.items():
            def crowded_requests(program=program):
                for _ in range(CROWDED_REQUESTS):
                    db.run(program)
            yield ("crowd%d_%s" % (count, kind), crowded_requests,
                   make_overwritten if kind == "overwrite" else make_crowded)

    # The same overwrite of one file, again and again, in a folder that holds nothing else: what an overwrite pays
    # beyond its rows where no listing costs anything.
    def empty_folder_writes():
        for _ in range(CROWDED_REQUESTS):
            db.run('&write_csv("alone/w.csv";single_file=1;X,Y) :- one(X,Y).')

    def empty_folder():
        shutil.rmtree("alone", ignore_errors=True)
        os.mkdir("alone")
    yield "empty_single_write", empty_folder_writes, empty_folder

    # A file another user could change, in a shared folder of many files (a log in /tmp, 0666 in a sticky folder; a
    # team's, 0664 in its setgid folder): a process's later one-row appends onto it and its later reads of it, each
    # after a first append the process has made there. What these pay beyond their row is the look for other users'
    # records in that folder.
    for count in CROWDED:
        for shared, folder_mode, file_mode in (("sticky", 0o1777, 0o666), ("setgid", 0o2775, 0o664)):
            folder = "crowd%d_%s" % (count, shared)
            path = folder + "/shared.csv"
            append = '&write_csv("%s";single_file=1,mode="append";X,Y) :- one(X,Y).' % path
            read = 'r(X,Y) :- &read_csv("%s";;X,Y).' % path

            def make_shared(folder=folder, count=count, path=path, folder_mode=folder_mode, file_mode=file_mode):
                make_crowded_folder(count, folder)
                os.chmod(folder, folder_mode)
                with open(path, "w") as out:
                    out.write("X,Y\n1,2\n")
                os.chmod(path, file_mode)
            # Also reads a second after the append, once what it kept of the folder is old, and a logger's appends,
            # each a second after the one before (SPACED_REQUESTS of them, the pauses not timed).
            for kind, program, pause, spaced in (("single_append", append, 0, False), ("single_read", read, 0, False),
                                                 ("single_read_a_second_later", read, 1.2, False),
                                                 ("single_append_a_second_apart", append, 1.2, True)):
                def later_requests(program=program, append=append, pause=pause, spaced=spaced):
                    db.run(append)
                    took = 0.0
                    for _ in range(SPACED_REQUESTS if spaced else 1):
                        time.sleep(pause)
                        start = time.perf_counter()
                        for _ in range(1 if spaced else CROWDED_REQUESTS):
                            db.run(program)
                        took += time.perf_counter() - start
                    return took
                yield "crowd%d_%s_%s" % (count, shared, kind), later_requests, make_shared

    # A folder of 300 small files, each appended to once (a drop folder where every file gets its own line), and
    # appends whose answer has no rows, which leave the file as it is.
    def appends_to_many_files():
        for i in range(SMALL_REQUESTS):
            db.run('&write_csv("mf/f%d.csv";single_file=1,mode="append";X,Y) :- one(X,Y).' % i)

    def fresh_files():
        shutil.rmtree("mf", ignore_errors=True)
        os.mkdir("mf")
        for i in range(SMALL_REQUESTS):
            with open("mf/f%d.csv" % i, "w") as out:
                out.write("X,Y\n%d,1\n" % i)
    yield "files300_append", appends_to_many_files, fresh_files

    def empty_appends():
        for _ in range(SMALL_REQUESTS):
            db.run('&write_csv("ap.csv";single_file=1,mode="append";X,Y) :- one(X,Y), X > 5.')
    yield "empty_appends", empty_appends, fresh_file

    def partition_appends():
        for i in range(SMALL_REQUESTS):
            db.run('&write_csv("p64";partitions="P",mode="append";P,X) :- parts(P,X), P = %d.' % (i % 64))

    def make_partitions():
        if not os.path.isdir("p64"):
            db.run('&write_csv("p64";partitions="P";P,X) :- parts(P,X).')
    yield "partitions64_append", partition_appends, make_partitions

    # One row into each of the 64 partitions in every request: an hourly job's rows by their source.
    def all_partitions_appends():
        for _ in range(SMALL_REQUESTS):
            db.run('&write_csv("p64all";partitions="P",mode="append";X,P) :- parts(P,X).')

    def fresh_partitions():
        shutil.rmtree("p64all", ignore_errors=True)
        db.run('&write_csv("p64all";partitions="P";X,P) :- parts(P,X).')
    yield "partitions64_append_all", all_partitions_appends, fresh_partitions

    for churn_threads in ("1", "8"):
        def churn(churn_threads=churn_threads):
            start = time.perf_counter()
            for _ in range(CHURN_CYCLES):
                churned = zelkordb.db({"-t": churn_threads})
                churned.run("c(1). d(X) :- c(X).")
                del churned
            return (time.perf_counter() - start) / CHURN_CYCLES
        yield "db_churn_t" + churn_threads, churn, None


def file_system_of(folder):
    """The kind of file system a folder is on, as /proc/mounts names it (the longest mount point above it)."""
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            point, fs = line.split()[1:3]
            if (folder == point or folder.startswith(point.rstrip("/") + "/")) and len(point) > len(best):
                best, kind = point, fs
    return kind


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated workload names")
    parser.add_argument("--on", default=tempfile.gettempdir(),
                        help="comma-separated folders to run in, each in turn (e.g. /tmp,/dev/shm: ext4 and tmpfs); "
                             "with more than one, each line names the file system it ran on")
    args = parser.parse_args()
    places = [p for p in args.on.split(",") if p]
    for place in places:
        run_in(os.path.abspath(place), args, "" if len(places) == 1 else " [%s]" % file_system_of(place))


def run_in(place, args, label):
    only = set(filter(None, args.only.split(",")))
    where = tempfile.mkdtemp(dir=place)
    os.chdir(where)
    try:
        db = zelkordb.db({"-t": args.threads})
        db.load_df(pd.DataFrame({"x": np.arange(1, 20, 2, dtype=np.int64), "y": np.arange(2, 21, 2, dtype=np.int64)}),
                   "few")
        db.load_df(pd.DataFrame({"x": np.array([1], dtype=np.int64), "y": np.array([2], dtype=np.int64)}), "one")
        db.load_df(pd.DataFrame({"p": np.arange(64, dtype=np.int64), "x": np.arange(64, dtype=np.int64)}), "parts")
        # The large rows are made only for a workload that reads them.
        for name, run in workloads(db) if not only or only & set(LARGE) else ():
            if only and name not in only:
                continue
            best = float("inf")
            for _ in range(args.repeat):
                start = time.perf_counter()
                run()
                best = min(best, time.perf_counter() - start)
            print("%-10s %8.2f ms%s" % (name, best * 1000, label), flush=True)
        # These time themselves where the whole call is not what they measure: a first read times the request in
        # its fresh process, not the interpreter's start, and a churn gives the time of one db's life.
        for name, run, prepare in small_file_workloads(db, args.threads):
            if only and name not in only:
                continue
            best = float("inf")
            for _ in range(args.repeat):
                if prepare:
                    prepare()
                start = time.perf_counter()
                took = run()
                best = min(best, time.perf_counter() - start if took is None else took)
            if name.startswith("db_churn"):
                print("%-14s %8.1f us per db%s" % (name, best * 1e6, label), flush=True)
            else:
                print("%-28s %8.2f ms%s" % (name, best * 1000, label), flush=True)
    finally:
        os.chdir(place)
        shutil.rmtree(where, ignore_errors=True)


if __name__ == "__main__":
    main()
