"""Interleaved rounds of bench/placing.py under the modules of two or more trees: per workload, each tree's median,
its ratio to the last tree's, and the rounds where the last tree was more than 5% slower. The order of the trees
turns each round, so that none always runs first.

    /usr/bin/python3 bench/placing_side_by_side.py --rounds 9 --on /tmp,/dev/shm \\
        --only crowd20000_first_single_append OLD/build/release/python build/release/python
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("modules", nargs="+", help="folders holding each tree's zelkordb module; the last is judged")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", default="")
    parser.add_argument("--on", default="/tmp")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", default="8")
    args = parser.parse_args()
    if len(args.modules) < 2:
        parser.error("give at least two trees' modules")
    times = collections.defaultdict(lambda: collections.defaultdict(list))
    for r in range(args.rounds):
        order = args.modules[r % len(args.modules):] + args.modules[:r % len(args.modules)]
        for module in order:
            done = subprocess.run([sys.executable, os.path.join(HERE, "placing.py"), "--on", args.on, "--repeat",
                                   str(args.repeat), "--only", args.only, "--threads", args.threads],
                                  env=dict(os.environ, PYTHONPATH=os.path.abspath(module)), capture_output=True,
                                  text=True, timeout=3600)
            if done.returncode != 0:
                sys.exit("placing.py failed under %s:\n%s" % (module, done.stderr))
            for line in done.stdout.splitlines():
                parts = line.split()
                if len(parts) >= 3:
                    key = parts[0] + (" " + parts[-1] if parts[-1].startswith("[") else "")
                    times[key][module].append(float(parts[1]))
        sys.stderr.write("round %d of %d done\n" % (r + 1, args.rounds))
    judged = args.modules[-1]
    print("%-44s %s  rounds last/other > 1.05" % ("workload", "  ".join("%12s" % ("tree %d" % i)
                                                                        for i in range(len(args.modules)))))
    for key in sorted(times):
        medians = [statistics.median(times[key][m]) for m in args.modules]
        cells = ["%9.2f" % medians[i] + ("   " if i == len(args.modules) - 1 else " %.2fx" % (medians[-1] / medians[i])
                                            if medians[i] else "") for i in range(len(args.modules))]
        above = ["%d/%d" % (sum(1 for a, b in zip(times[key][m], times[key][judged]) if b / a > 1.05),
                            len(times[key][m])) for m in args.modules[:-1]]
        print("%-44s %s  %s" % (key, "  ".join("%12s" % c for c in cells), " ".join(above)))
    for i, module in enumerate(args.modules):
        print("tree %d: %s" % (i, module))


if __name__ == "__main__":
    main()
