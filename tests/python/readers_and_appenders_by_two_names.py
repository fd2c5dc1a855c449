"""Readers and appenders of one CSV file by two names, for a while, to show that none of them ever waits for good:
several processes, each with several threads (each thread its own dbs, at -t 1, 2 or 8), read and append to a/f.csv,
also named other/f2.csv (a hard link), through a symbolic link to it, and through folder reads of `a` and of `other`
(one through a link to the folder). Each append adds a block of distinct integers, its number times 10000 plus 0 to
n - 1, its length n given by its number. Every request runs under a watchdog: one that takes longer than --timeout
seconds prints every thread's stack (Python's, and gdb's where there is one) and fails the run. At the end the file
must hold every block appended exactly once, each whole and in one piece, no line torn, no hidden file left beside
it and no attribute on it; every read must have been whole blocks: the file's first blocks, all of them appended
before or while it ran, among them every block whose append had ended before it started. Not collected by pytest
(it runs for minutes); run it as

    PYTHONPATH=build/release/python /usr/bin/python3 tests/python/readers_and_appenders_by_two_names.py --seconds 600

from the repository root. It prints a summary and exits 1 on a fault, naming it. With --split each process's first
thread only appends and the others only read; --append-within S makes an append that takes longer than S seconds a
fault (no reader keeps an append out); --blocks-before N starts the file with N blocks, so that reads last longer."""
import argparse
import faulthandler
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

NAMES = ["a/f.csv", "other/f2.csv", "lf.csv"]
READS = NAMES + ["a", "other", "lo"]
THREAD_COUNTS = [1, 2, 8]
MOST_ROWS = 2000
STRIDE = 10000
MASK = (1 << 64) - 1


def block_length(block):
    """The rows of a block, from its number alone, so a reader can tell a whole block from part of one."""
    return 1 + (np.asarray(block, dtype=np.uint64) * np.uint64(2654435761) % np.uint64(MOST_ROWS)).astype(np.int64)


def check_blocks(values):
    """The numbers of the blocks the values make, in the order they first stand; raises unless each is whole."""
    blocks = values // STRIDE
    rows = values % STRIDE
    if np.unique(values).size != values.size:
        raise AssertionError("a row twice")
    if not (rows < block_length(blocks)).all():
        raise AssertionError("a row outside its block")
    numbers, first, counts = np.unique(blocks, return_index=True, return_counts=True)
    short = counts != block_length(numbers)
    if short.any():
        raise AssertionError("block %d holds %d of its %d rows" % (numbers[short][0], counts[short][0],
                                                                   block_length(numbers[short][:1])[0]))
    return numbers[np.argsort(first)]


def checksum(numbers):
    numbers = np.asarray(numbers, dtype=np.uint64)
    return int(numbers.sum(dtype=np.uint64)), int(np.bitwise_xor.reduce(numbers)) if numbers.size else 0


def worker(index, threads, seconds, timeout, seed, split=False, append_within=0):
    """One process of the run: its threads read and append until the time is up (with `split`, its first thread
    only appends and the others only read). Each request's record goes onto the process's file of records as it
    ends, so a process stopped by its watchdog leaves the blocks it appended known. An append that takes longer than
    `append_within` seconds, where given, is a fault."""
    import pandas as pd
    import zelkordb
    running = {}
    faults = []
    written = threading.Lock()
    journal = open("records-%d.jsonl" % index, "w")

    class Records:
        @staticmethod
        def append(record):
            with written:
                journal.write(json.dumps(record) + "\n")
                journal.flush()

    records = Records()
    deadline = time.monotonic() + seconds

    def watchdog():
        while True:
            time.sleep(1)
            now = time.monotonic()
            for thread, (what, started) in list(running.items()):
                if now - started > timeout:
                    sys.stderr.write("process %d: %s has run for %.0f s; every thread's stack:\n"
                                     % (index, what, now - started))
                    faulthandler.dump_traceback(all_threads=True)
                    subprocess.run(["gdb", "-p", str(os.getpid()), "-batch", "-ex", "thread apply all bt"],
                                   stdout=sys.stderr, stderr=subprocess.STDOUT, timeout=120)
                    sys.stderr.flush()
                    os._exit(3)

    def loop(thread):
        rng = random.Random(seed * 1000 + index * 100 + thread)
        count = THREAD_COUNTS[(index + thread) % len(THREAD_COUNTS)]
        made = 0
        while time.monotonic() < deadline and not faults:
            db = zelkordb.db({"-t": str(count)})
            if (thread == 0) if split else rng.random() < 0.5:
                name = rng.choice(NAMES)
                made += 1
                block = (index * threads + thread) * 100000 + made
                n = int(block_length([block])[0])
                values = block * STRIDE + np.arange(n, dtype=np.int64)
                rng.shuffle(values)
                db.load_df(pd.DataFrame({"x": values}), "q")
                request = '&write_csv("%s";single_file=1,mode="append";X) :- q(X).' % name
                started = time.monotonic()
                running[thread] = ("the append of block %d to %s" % (block, name), started)
                try:
                    db.run(request)
                except RuntimeError as error:
                    faults.append("the append of block %d to %s failed: %s" % (block, name, error))
                    records.append({"fault": faults[-1]})
                ended = time.monotonic()
                del running[thread]
                if append_within and ended - started > append_within:
                    faults.append("the append of block %d to %s took %.2f s" % (block, name, ended - started))
                    records.append({"fault": faults[-1]})
                records.append({"append": block, "name": name, "start": started, "end": ended, "t": count})
            else:
                name = rng.choice(READS)
                started = time.monotonic()
                running[thread] = ("a read of %s" % name, started)
                try:
                    db.run('r(X) :- &read_csv("%s";;X). r(X)?' % name)
                    table = db.get_table("r", 1)
                    values = table.to_df()["COL_0"].to_numpy(dtype=np.int64) if len(table) else \
                        np.zeros(0, dtype=np.int64)
                except RuntimeError as error:
                    faults.append("a read of %s failed: %s" % (name, error))
                    records.append({"fault": faults[-1]})
                    values = np.zeros(0, dtype=np.int64)
                ended = time.monotonic()
                del running[thread]
                try:
                    numbers = check_blocks(values)
                except AssertionError as error:
                    faults.append("a read of %s: %s" % (name, error))
                    records.append({"fault": faults[-1]})
                    numbers = []
                total, xor = checksum(numbers)
                records.append({"read": name, "blocks": len(numbers), "sum": total, "xor": xor, "rows": len(values),
                                "start": started, "end": ended, "t": count})
            del db

    threading.Thread(target=watchdog, daemon=True).start()
    workers = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    journal.close()


# The numbers of the blocks a run may start the file with, above those of any append.
FIRST_BLOCK = 9000000


def setup(root, blocks_before=0):
    """The files of a run, the file holding `blocks_before` blocks already (so that each read of it lasts longer);
    their records, as appends made before the run."""
    os.chdir(root)
    os.makedirs("a")
    os.makedirs("other")
    numbers = FIRST_BLOCK + np.arange(blocks_before)
    with open("a/f.csv", "w") as handle:
        handle.write("X\n")
        for block, n in zip(numbers, block_length(numbers)):
            handle.write("".join("%d\n" % v for v in block * STRIDE + np.arange(n)))
    os.link("a/f.csv", "other/f2.csv")
    os.symlink("a/f.csv", "lf.csv")
    os.symlink("other", "lo")
    return [{"append": int(block), "name": "a/f.csv", "start": 0, "end": 0, "t": 0} for block in numbers]


def final_blocks(path):
    """The blocks of the file in the order they stand; raises unless each is whole, in one piece, no line torn."""
    with open(path, "rb") as handle:
        data = handle.read()
    assert data.startswith(b"X\n"), data[:20]
    lines = data[2:].split(b"\n")
    assert lines[-1] == b"", "the file ends inside a line: %r" % lines[-1][-40:]
    lines = lines[:-1]
    assert all(line.isdigit() for line in lines), "a torn line: %r" % next(l for l in lines if not l.isdigit())
    values = np.array(lines, dtype=np.int64) if lines else np.zeros(0, dtype=np.int64)
    numbers = check_blocks(values)
    # In one piece: the file changes block as often as it holds blocks, less one.
    blocks = values // STRIDE
    assert int((blocks[1:] != blocks[:-1]).sum()) == max(numbers.size - 1, 0), "a block in more than one piece"
    return numbers, values.size


def check(records, numbers):
    """The faults of the reads and appends against the blocks the file holds, in their order."""
    faults = []
    appends = [r for r in records if "append" in r]
    reads = [r for r in records if "read" in r]
    appended = sorted(r["append"] for r in appends)
    if appended != sorted(numbers.tolist()):
        missing = set(appended) - set(numbers.tolist())
        extra = set(numbers.tolist()) - set(appended)
        faults.append("the file's blocks are not those appended: %d missing (%s), %d not appended (%s)"
                      % (len(missing), sorted(missing)[:5], len(extra), sorted(extra)[:5]))
        return faults
    place = {int(b): i for i, b in enumerate(numbers)}
    ordered = np.asarray(numbers, dtype=np.uint64)
    sums = np.cumsum(ordered, dtype=np.uint64)
    xors = np.bitwise_xor.accumulate(ordered) if ordered.size else ordered
    begun = {r["append"]: r["start"] for r in appends}
    latest_start = np.maximum.accumulate(np.array([begun[int(b)] for b in numbers])) if numbers.size else []
    by_end = sorted(appends, key=lambda r: r["end"])
    ends = np.array([r["end"] for r in by_end])
    furthest = np.maximum.accumulate(np.array([place[r["append"]] for r in by_end])) if by_end else []
    for read in reads:
        k = read["blocks"]
        if k > len(numbers) or (k and (int(sums[k - 1]), int(xors[k - 1])) != (read["sum"], read["xor"])) or (
                not k and (read["sum"], read["xor"]) != (0, 0)):
            faults.append("a read of %s saw %d blocks that are not the file's first %d" % (read["read"], k, k))
            continue
        if k and latest_start[k - 1] > read["end"]:
            faults.append("a read of %s saw a block appended after it ended" % read["read"])
        done = int(np.searchsorted(ends, read["start"]))
        if done and furthest[done - 1] >= k:
            faults.append("a read of %s missed a block appended before it started" % read["read"])
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--blocks-before", type=int, default=0, help="the blocks the file starts with")
    parser.add_argument("--split", action="store_true",
                        help="each process's first thread only appends, its others only read")
    parser.add_argument("--append-within", type=float, default=0,
                        help="an append that takes longer than this many seconds is a fault")
    parser.add_argument("--worker", type=int, default=-1)
    parser.add_argument("--root", default="")
    args = parser.parse_args()
    if args.worker >= 0:
        os.chdir(args.root)
        worker(args.worker, args.threads, args.seconds, args.timeout, args.seed, args.split, args.append_within)
        return
    faulthandler.dump_traceback_later(args.seconds + 4 * args.timeout, exit=True)
    root = tempfile.mkdtemp(prefix="zelkor-two-names-")
    try:
        made = setup(root, args.blocks_before)
        started = time.monotonic()
        # Their output goes to files: a pipe not read while another process is waited for would fill and stop the
        # engine's warnings, and its request with them.
        children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", str(i),
                                      "--threads", str(args.threads), "--seconds", str(args.seconds),
                                      "--timeout", str(args.timeout), "--seed", str(args.seed), "--root", root,
                                      "--append-within", str(args.append_within)] + (["--split"] if args.split else []),
                                     stdout=open("out-%d.txt" % i, "wb"), stderr=open("err-%d.txt" % i, "wb"))
                    for i in range(args.processes)]
        records, faults = list(made), []
        for i, child in enumerate(children):
            child.wait()
            if child.returncode != 0:
                with open("err-%d.txt" % i, "rb") as handle:
                    said = handle.read().decode(errors="replace")
                faults.append("process %d ended with %d:\n%s" % (i, child.returncode, said[-30000:]))
            with open("records-%d.jsonl" % i) as handle:
                for line in handle:
                    record = json.loads(line)
                    if "fault" in record:
                        faults.append(record["fault"])
                    else:
                        records.append(record)
        elapsed = time.monotonic() - started
        numbers, rows = final_blocks("a/f.csv")
        faults += check(records, numbers)
        hidden = [os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n.startswith(".")]
        if hidden:
            faults.append("hidden files left: %s" % hidden[:5])
        if os.listxattr("a/f.csv"):
            faults.append("attributes left on the file: %s" % os.listxattr("a/f.csv"))
        if os.stat("a/f.csv").st_nlink != 2 or os.stat("a/f.csv").st_ino != os.stat("other/f2.csv").st_ino:
            faults.append("the file no longer has its two names")
        reads = [r for r in records if "read" in r]
        appends = [r for r in records if "append" in r]
        longest = max(records, key=lambda r: r["end"] - r["start"]) if records else None
        print("%d processes of %d threads for %.0f s: %d requests, %d reads (%d rows read), %d appends (%d rows); "
              "the file holds %d blocks, %d rows, %d bytes" % (
                  args.processes, args.threads, elapsed, len(records), len(reads), sum(r["rows"] for r in reads),
                  len(appends), int(block_length([r["append"] for r in appends]).sum()) if appends else 0,
                  len(numbers), rows, os.stat("a/f.csv").st_size))
        # The blocks the file started with are no request's.
        for kind, key, chosen in (("read", "read", reads), ("append", "name", [r for r in appends if r["t"]])):
            for name in sorted({r[key] for r in chosen}):
                taken = [r["end"] - r["start"] for r in chosen if r[key] == name]
                print("  %-6s %-13s %6d, longest %.2f s, mean %.3f s" % (kind, name, len(taken), max(taken),
                                                                         sum(taken) / len(taken)))
        if longest:
            print("longest request: %.2f s (%s of %s at -t %d)" % (
                longest["end"] - longest["start"], "a read" if "read" in longest else "an append",
                longest.get("read", longest.get("name")), longest["t"]))
        for fault in faults[:20]:
            print("FAULT:", fault)
        print("%d faults" % len(faults))
        sys.exit(1 if faults else 0)
    finally:
        os.chdir("/")
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
