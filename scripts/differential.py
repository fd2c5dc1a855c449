#!/usr/bin/python3
"""Runs random programs (or SQL statements) against the references for a while and writes every failing one,
minimized, to a folder, and at the end the programs and mismatches per mode and per shape of the mode (the
names `differential.features` gives); a seed that runs longer than --seed-seconds is stopped and written,
unminimized, as <out>/<mode>-slow-seed-<n>.dl.

    PYTHONPATH=build/release/python /usr/bin/python3 scripts/differential.py --seconds 3600 --out diff-failures
    ... scripts/differential.py --mode sql,bag --threads 1,2,8 --known-faults sql_unused_source --seconds 600

--mode names one or more of the modes of tests/python/differential.py ("all": every mode, taking turns batch
by batch); --known-faults switches on features the engine is known to get wrong (differential.KNOWN_FAULTS, or
"all"). Programs run in child processes, so a crash is recorded with its seed instead of ending the run. Each
failure is written as <out>/<mode>-seed-<n>.dl: the mismatch and the original program as comments, then the
minimized program (for SQL: the tables as comments, then the statement).
"""
import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import differential  # noqa: E402


def child(first, count, threads, mode, known_faults, memory_gb):
    """Checks seeds first.. first+count-1, one JSON line per seed, flushed before the next starts."""
    # A program whose bag grows without bound fails with an allocation error instead of taking the machine.
    resource.setrlimit(resource.RLIMIT_AS, (int(memory_gb * 2 ** 30), resource.RLIM_INFINITY))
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
        program = differential.generate(seed, mode=mode, known_faults=known_faults)
        mismatch = None if program is None else differential.check(zelkordb, program, threads)
        record = {"seed": seed, "mismatch": mismatch,
                  "shapes": sorted(differential.features(program)) if program is not None else []}
        if mismatch is not None:
            small = differential.minimize(zelkordb, program, threads)
            record["minimized"] = differential.program_text(small)
            record["minimized_mismatch"] = differential.check(zelkordb, small, threads)
            record["program"] = differential.program_text(program)
        emit(record)


def how_ended(code):
    """A child's exit code as words: "signal SIGSEGV" for a process a signal ended, else its status."""
    if code >= 0:
        return "status %d" % code
    try:
        return "signal " + signal.Signals(-code).name
    except ValueError:
        return "signal %d" % -code


def write_failure(out, mode, record):
    os.makedirs(out, exist_ok=True)
    lines = ["%% %s seed %d: %s" % (mode, record["seed"], record.get("mismatch"))]
    if record.get("minimized_mismatch"):
        lines.append("% minimized: " + record["minimized_mismatch"])
    lines.append("% original program:")
    lines += ["% " + line for line in record.get("program", "").splitlines()]
    lines.append(record.get("minimized", ""))
    with open(os.path.join(out, "%s-seed-%d.dl" % (mode, record["seed"])), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60, help="how long to run (default 60)")
    parser.add_argument("--first-seed", type=int, default=None, help="first seed (default: from the clock)")
    parser.add_argument("--batch", type=int, default=200, help="seeds per child process")
    parser.add_argument("--threads", default="1,4", help="thread counts to compare, e.g. 1,8")
    parser.add_argument("--out", default="differential-failures", help="folder for failing programs")
    parser.add_argument("--mode", default="sets", help="modes, comma-separated, or all (default sets)")
    parser.add_argument("--known-faults", default=None, help="known-fault features to switch on, or all (default: the fixed ones)")
    parser.add_argument("--memory-gb", type=float, default=6, help="address space of a child (default 6 GiB)")
    parser.add_argument("--seed-seconds", type=float, default=120,
                        help="a seed still running after this long is stopped and listed as slow (default 120)")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads = tuple(int(t) for t in args.threads.split(","))
    modes = differential.MODES if args.mode == "all" else args.mode.split(",")
    if args.known_faults is None:
        args.known_faults = ",".join(differential.FIXED_FAULTS)
    faults = sorted(differential.KNOWN_FAULTS) if args.known_faults == "all" else \
        [f for f in args.known_faults.split(",") if f]
    for name in modes:
        if name not in differential.MODES:
            parser.error("unknown mode %s (modes: %s)" % (name, ", ".join(differential.MODES)))
    for name in faults:
        if name not in differential.KNOWN_FAULTS:
            parser.error("unknown fault %s (faults: %s)" % (name, ", ".join(differential.KNOWN_FAULTS)))
    if args.child:
        child(args.child[0], args.child[1], threads, modes[0], faults, args.memory_gb)
        return 0
    seed = args.first_seed if args.first_seed is not None else int(time.time()) * 1000
    deadline = time.time() + args.seconds
    ran = failed = slow = 0
    per_mode = {m: [0, 0] for m in modes}
    # mode -> shape -> [programs, mismatches]: the share of each shape in its mode is printed at the end.
    per_shape = {m: {} for m in modes}
    turn = 0
    while time.time() < deadline:
        mode = modes[turn % len(modes)]
        turn += 1
        command = [sys.executable, os.path.abspath(__file__), "--threads", args.threads, "--mode", mode,
                   "--known-faults", ",".join(faults), "--memory-gb", str(args.memory_gb), "--child", str(seed),
                   str(args.batch)]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started = None
        # A program can be right but take hours (a cross product of bags a negation empties only at its end):
        # such a seed would stop the whole run, so it is ended, written out and counted apart from mismatches.
        watch = {"since": None, "stopped": False, "ended": False}
        done = threading.Event()

        def watchdog():
            while not done.wait(1):
                since = watch["since"]
                if since is not None and time.time() - since > args.seed_seconds:
                    watch["stopped"] = True
                    process.kill()
                    return
        threading.Thread(target=watchdog, daemon=True).start()
        for line in process.stdout:
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
                watch["since"] = time.time()
                continue
            started = None
            watch["since"] = None
            ran += 1
            per_mode[mode][0] += 1
            for shape in record.get("shapes", []):
                tally = per_shape[mode].setdefault(shape, [0, 0])
                tally[0] += 1
                tally[1] += record["mismatch"] is not None
            if record["mismatch"] is not None:
                failed += 1
                per_mode[mode][1] += 1
                write_failure(args.out, mode, record)
                print("%s seed %d: %s" % (mode, record["seed"], record["mismatch"]), flush=True)
            if time.time() >= deadline:
                watch["ended"] = True
                process.kill()
                break
        code = process.wait()
        done.set()
        if started is not None and watch["stopped"]:
            slow += 1
            program = differential.generate(started, mode=mode, known_faults=faults)
            write_failure(args.out, mode + "-slow", {"seed": started, "program": "",
                                                     "mismatch": "stopped after %g s" % args.seed_seconds,
                                                     "minimized": differential.program_text(program)})
            print("%s seed %d: slow, stopped after %g s" % (mode, started, args.seed_seconds), flush=True)
            seed = started + 1
        elif started is not None and code != 0 and not watch["ended"]:
            # The seed being checked ended the process (a signal, or an exit): a mismatch of its own.
            ran += 1
            failed += 1
            per_mode[mode][0] += 1
            per_mode[mode][1] += 1
            program = differential.generate(started, mode=mode, known_faults=faults)
            for shape in differential.features(program) if program is not None else []:
                tally = per_shape[mode].setdefault(shape, [0, 0])
                tally[0] += 1
                tally[1] += 1
            ended = how_ended(code)
            write_failure(args.out, mode, {"seed": started, "mismatch": "child process ended by " + ended,
                                           "program": "", "minimized": differential.program_text(program)})
            print("%s seed %d: crash (%s)" % (mode, started, ended), flush=True)
            seed = started + 1
        else:
            seed += args.batch
        print("%d programs, %d mismatches so far" % (ran, failed), flush=True)
    for mode, (count, bad) in per_mode.items():
        print("%s: %d programs, %d mismatches" % (mode, count, bad))
        for shape, (seen, wrong) in sorted(per_shape[mode].items()):
            print("    %-32s %7d programs (%5.1f%%), %d mismatches" % (shape, seen, 100.0 * seen / max(count, 1),
                                                                     wrong))
    print("%d programs, %d mismatches" % (ran, failed))
    if slow:
        print("%d seeds stopped as slow (not compared)" % slow)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
