#!/usr/bin/python3
"""Runs random programs against the reference evaluator for a while and writes every failing program, minimized,
to a folder.

    PYTHONPATH=build/release/python /usr/bin/python3 scripts/differential.py --seconds 3600 --out diff-failures

Programs run in child processes, so a crash is recorded with its seed instead of ending the run. Each failure is
written as <out>/seed-<n>.dl: the mismatch and the original program as comments, then the minimized program.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import differential  # noqa: E402


def child(first, count, threads):
    """Checks seeds first.. first+count-1, one JSON line per seed, flushed before the next starts."""
    import zelkordb
    os.chdir(os.environ.get("TMPDIR", "/tmp"))
    # The engine logs to standard output: the records go through a copy of it, the log to /dev/null.
    records = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)

    def emit(record):
        records.write(json.dumps(record) + "\n")
        records.flush()

    for seed in range(first, first + count):
        emit({"start": seed})
        program = differential.generate(seed)
        mismatch = None if program is None else differential.check(zelkordb, program, threads)
        record = {"seed": seed, "mismatch": mismatch}
        if mismatch is not None:
            small = differential.minimize(zelkordb, program, threads)
            record["minimized"] = differential.program_text(small)
            record["minimized_mismatch"] = differential.check(zelkordb, small, threads)
            record["program"] = differential.program_text(program)
        emit(record)


def write_failure(out, record):
    os.makedirs(out, exist_ok=True)
    lines = ["%% seed %d: %s" % (record["seed"], record.get("mismatch"))]
    if record.get("minimized_mismatch"):
        lines.append("% minimized: " + record["minimized_mismatch"])
    lines.append("% original program:")
    lines += ["% " + line for line in record.get("program", "").splitlines()]
    lines.append(record.get("minimized", ""))
    with open(os.path.join(out, "seed-%d.dl" % record["seed"]), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60, help="how long to run (default 60)")
    parser.add_argument("--first-seed", type=int, default=None, help="first seed (default: from the clock)")
    parser.add_argument("--batch", type=int, default=200, help="seeds per child process")
    parser.add_argument("--threads", default="1,4", help="thread counts to compare, e.g. 1,8")
    parser.add_argument("--out", default="differential-failures", help="folder for failing programs")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads = tuple(int(t) for t in args.threads.split(","))
    if args.child:
        child(args.child[0], args.child[1], threads)
        return 0
    seed = args.first_seed if args.first_seed is not None else int(time.time()) * 1000
    deadline = time.time() + args.seconds
    ran = failed = 0
    while time.time() < deadline:
        command = [sys.executable, os.path.abspath(__file__), "--threads", args.threads, "--child", str(seed),
                   str(args.batch)]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started = None
        for line in process.stdout:
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
                continue
            started = None
            ran += 1
            if record["mismatch"] is not None:
                failed += 1
                write_failure(args.out, record)
                print("seed %d: %s" % (record["seed"], record["mismatch"]), flush=True)
            if time.time() >= deadline:
                process.kill()
                break
        code = process.wait()
        if started is not None and code != 0 and time.time() < deadline:
            ran += 1
            failed += 1
            program = differential.generate(started)
            write_failure(args.out, {"seed": started, "mismatch": "child process ended with %d" % code,
                                     "program": "", "minimized": differential.program_text(program)})
            print("seed %d: crash (%d)" % (started, code), flush=True)
            seed = started + 1
        else:
            seed += args.batch
        print("%d programs, %d mismatches so far" % (ran, failed), flush=True)
    print("%d programs, %d mismatches" % (ran, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
