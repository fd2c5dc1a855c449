"""The programs of the differential generator (tests/python/differential.py) under two builds' modules, side by
side: per mode and thread count, each build's engine time over a fixed range of seeds, and NEW / OLD.

    generator_side_by_side.py OLD_MODULE NEW_MODULE [--modes sets,bag,...] [--seeds 0:300] [--threads 1,8]
                              [--rounds 5] [--cpus 6,7] [--slow 0.5] [--records FILE]

A module folder is one holding zelkordb (build/release/python). Each program is checked as `differential.check`
checks it, at one thread count, through a stand-in for the module that times every call into it (the db, its
loads, runs, sql, the tables and their reads) and keeps a digest of what each read gave (a row multiset, a
frame's columns and types, an error's text): the references' work is not timed. Every round runs one fresh
process per build, mode and thread count, the builds taking turns first. Printed: per mode and thread count each
build's total (the median over rounds) and NEW / OLD, the same of each seed's least time over rounds (what
a loaded machine leaves least changed) and the load average when the mode was done; a seed whose
median time on either build passes --slow seconds (a bag's cross product, say) is left out of the totals and
listed apart; a seed where the two builds' reads differ is printed and left out of the times. Where NEW is more
than 5% slower, the three seeds that lost the most are named.
"""
import argparse
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
# What differs from run to run in a message: the random end of a temporary folder's name, a written file's uuid.
TEMPORARY = re.compile(r"((?:zelkor[-_][a-z_-]*?|files-))[a-z0-9_]{8}(?=[/\"'\s]|$)")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


class Timed:
    """Stands in for the module, a db or a table: each call is timed into `clock`, and what it returned (or
    raised) is digested into `reads`."""

    def __init__(self, target, clock, reads):
        self._target, self._clock, self._reads = target, clock, reads

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            started = time.perf_counter()
            try:
                result = value(*args, **kwargs)
            except Exception as error:
                self._clock[0] += time.perf_counter() - started
                self._reads.append(steady("%s raised %s: %s" % (name, type(error).__name__,
                                                                 str(error).split("\n")[0])))
                raise
            self._clock[0] += time.perf_counter() - started
            if name in ("db", "get_table"):
                return Timed(result, self._clock, self._reads)
            self._reads.append(read_digest(name, result))
            return result
        return call


def steady(text):
    return UUID.sub("<uuid>", TEMPORARY.sub(r"\1<tmp>", text))


def read_digest(name, result):
    """What a call gave, short: a row multiset as its count and hash, a frame as its columns, types and rows."""
    if name == "tuples":
        text = "\n".join(sorted(map(repr, result)))
        return "tuples %d rows %s" % (len(result), hashlib.sha1(text.encode()).hexdigest()[:12])
    if name == "to_df":
        rows = sorted(map(repr, result.itertuples(index=False, name=None)))
        return "to_df %s %s %d rows %s" % (list(result.columns), [str(t) for t in result.dtypes], len(result),
                                           hashlib.sha1("\n".join(rows).encode()).hexdigest()[:12])
    if name == "get_output_predicates":
        return "outputs %s" % sorted(result)
    return name


def child(mode, first, last, threads, cpus):
    """One JSON line per seed: its engine time and the digests of its reads."""
    if cpus:
        os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
    import differential
    import zelkordb
    os.chdir(os.environ.get("TMPDIR", "/tmp"))
    records = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the engine logs to standard output
    faults = differential.FIXED_FAULTS
    for seed in range(first, last):
        program = differential.generate(seed, mode=mode, known_faults=faults)
        clock, reads = [0.0], []
        if program is not None:
            reads.append(steady("check: %s" % differential.check(Timed(zelkordb, clock, reads), program, (threads,))))
        records.write(json.dumps({"seed": seed, "time": clock[0], "reads": reads}) + "\n")
        records.flush()


def run_child(module, mode, seeds, threads, cpus):
    command = [sys.executable, os.path.abspath(__file__), module, module, "--child", mode, "--seeds", seeds,
               "--threads", str(threads), "--cpus", cpus]
    done = subprocess.run(command, env=dict(os.environ, PYTHONPATH=os.path.abspath(module)), capture_output=True,
                          text=True, timeout=7200)
    if done.returncode != 0:
        sys.exit("the %s child under %s failed:\n%s" % (mode, module, done.stderr[-3000:]))
    records = {r["seed"]: r for r in map(json.loads, done.stdout.splitlines())}
    first, last = (int(s) for s in seeds.split(":"))
    if len(records) != last - first:
        sys.exit("the %s child under %s gave %d of %d seeds" % (mode, module, len(records), last - first))
    return records


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "read %d: %s | %s" % (i + 1, x, y)
    return "%d reads | %d reads" % (len(a), len(b)) if len(a) != len(b) else "same in the first rounds, not later"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", help="the old build's module folder")
    parser.add_argument("new", help="the new build's module folder (judged)")
    parser.add_argument("--modes", default="all", help="modes, comma-separated, or all (default)")
    parser.add_argument("--seeds", default="0:300", help="FIRST:LAST, LAST not included (default 0:300)")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="", help="cores every timed process is pinned to, e.g. 6,7")
    parser.add_argument("--slow", type=float, default=0.5,
                        help="a seed taking longer (median, either build) is listed apart (default 0.5 s)")
    parser.add_argument("--records", help="a file the per-seed times of every round are written to (JSON lines)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    first, last = (int(s) for s in args.seeds.split(":"))
    if args.child:
        return child(args.child, first, last, int(args.threads), args.cpus)
    import differential
    modes = differential.MODES if args.modes == "all" else args.modes.split(",")
    for mode in modes:
        if mode not in differential.MODES:
            parser.error("unknown mode %s (modes: %s)" % (mode, ", ".join(differential.MODES)))
    builds = [args.old, args.new]
    print("seeds %d..%d, %d rounds, cpus %s; old %s, new %s" % (first, last - 1, args.rounds, args.cpus or "all",
                                                                 args.old, args.new))
    print("%-10s %3s %10s %10s %7s  %10s %10s %7s  %-6s %-6s %s" % (
        "mode", "-t", "old s", "new s", "new/old", "least old", "least new", "new/old", "seeds", "slow",
        "load average"))
    for mode in modes:
        for threads in [int(t) for t in args.threads.split(",")]:
            runs = {b: [] for b in builds}
            for r in range(args.rounds):
                for build in (builds if r % 2 == 0 else builds[::-1]):
                    runs[build].append(run_child(build, mode, args.seeds, threads, args.cpus))
            differ, slow, totals = [], [], {b: 0.0 for b in builds}
            for seed in range(first, last):
                reads = [runs[b][0][seed]["reads"] for b in builds]
                if reads[0] != reads[1] or any(run[seed]["reads"] != reads[i] for i, b in enumerate(builds)
                                               for run in runs[b]):
                    differ.append(seed)
                    print("  %s -t %d seed %d: the builds' reads differ: %s" % (
                        mode, threads, seed, first_difference(*reads)))
                    continue
                medians = [statistics.median(run[seed]["time"] for run in runs[b]) for b in builds]
                if max(medians) > args.slow:
                    slow.append((seed, medians))
                    continue
            kept = [s for s in range(first, last) if s not in differ and s not in {s for s, _ in slow}]
            for b in builds:
                totals[b] = statistics.median(sum(run[s]["time"] for s in kept) for run in runs[b])
            least = [sum(min(run[s]["time"] for run in runs[b]) for s in kept) for b in builds]
            print("%-10s %3d %10.3f %10.3f %7.3f  %10.3f %10.3f %7.3f  %-6d %-6d %s" % (
                mode, threads, totals[args.old], totals[args.new],
                totals[args.new] / totals[args.old] if totals[args.old] else float("nan"), least[0], least[1],
                least[1] / least[0] if least[0] else float("nan"), len(kept), len(slow),
                " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
            if totals[args.old] and totals[args.new] / totals[args.old] > 1.05:
                gained = sorted(kept, key=lambda s: -(statistics.median(run[s]["time"] for run in runs[args.new]) -
                                                      statistics.median(run[s]["time"] for run in runs[args.old])))
                print("  most slower: %s" % ", ".join("seed %d %.3f s %.3f s" % (s, *(statistics.median(
                    run[s]["time"] for run in runs[b]) for b in builds)) for s in gained[:3]))
            if args.records:
                with open(args.records, "a") as f:
                    for seed in range(first, last):
                        f.write(json.dumps({"mode": mode, "threads": threads, "seed": seed, "times": [
                            [run[seed]["time"] for run in runs[b]] for b in builds]}) + "\n")
            for seed, medians in slow:
                print("  %s -t %d seed %d (slow): %.3f s %.3f s  %.3fx" % (mode, threads, seed, medians[0],
                                                                            medians[1], medians[1] / medians[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
