"""Two builds side by side, interleaved in fresh processes: the analyses of bench/programs and the closure of the
random graph of bench/scale.sh, each run checked against its expected counts.

    side_by_side.py OLD_BUILD NEW_BUILD [--pairs N] [--threads 1,4] [--programs reaching,cspa,...]
                    [--closure-threads 8] [--closure-pairs N]

Each pair runs OLD then NEW, the next pair NEW then OLD, so that a drift of the machine's speed weighs on both.
Prints per program and thread count the best evaluation time and the least peak RSS of the evaluation above the
process's RSS before it (the closure: the whole evaluation's peak), both builds' and NEW / OLD; for the programs
also the least peak RSS of the process during the evaluation, which also weighs what the loading left resident. Inputs are made
by generate.py and gen_inputs.py into NEW_BUILD (bench-programs, bench-data), as programs.sh and scale.sh do.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
MIB = float(1 << 20)


def run_json(command, build):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, env=env, timeout=600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit("no result from %s (exit %d)" % (" ".join(command), done.returncode))
    return json.loads(lines[-1])


def program_data(build, name):
    data = os.path.join(build, "bench-programs")
    if not os.path.exists(os.path.join(data, name, "expected.json")):
        subprocess.run([PYTHON, os.path.join(HERE, "programs", "generate.py"), data, name], check=True,
                       stdout=subprocess.DEVNULL)
    return data


def closure_data(build):
    data = os.path.join(build, "bench-data")
    if not os.path.exists(os.path.join(data, "expected.json")):
        generator = os.path.join(HERE, "..", "..", "shared", "bench", "gen_inputs.py")
        if not os.path.exists(generator):
            generator = "/work/shared/bench/gen_inputs.py"
        subprocess.run([PYTHON, generator, data, "rand"], check=True, stdout=subprocess.DEVNULL)
        os.replace(os.path.join(data, "expected-rand.json"), os.path.join(data, "expected.json"))
    return data


def measure(label, command, builds, pairs, above_baseline):
    runs = {build: [] for build in builds}
    for pair in range(pairs):
        for build in (builds if pair % 2 == 0 else builds[::-1]):
            r = run_json(command, build)
            if r["problems"]:
                raise SystemExit("%s with %s: %s" % (label, build, "; ".join(r["problems"])))
            peak = r["peak_eval"] - (r["baseline"] if above_baseline else 0)
            runs[build].append((r["eval"], peak, r["peak_eval"]))
    old, new = (runs[b] for b in builds)
    best = [min(run[0] for run in side) for side in (old, new)]
    peak = [min(run[1] for run in side) for side in (old, new)]
    line = "%-22s eval %6.3f s %6.3f s  %5.2fx   peak %6.0f MiB %6.0f MiB  %5.3fx" % (
        label, best[0], best[1], best[1] / best[0], peak[0] / MIB, peak[1] / MIB, peak[1] / peak[0])
    if above_baseline:
        whole = [min(run[2] for run in side) for side in (old, new)]
        line += "   process %6.0f MiB %6.0f MiB  %5.3fx" % (whole[0] / MIB, whole[1] / MIB, whole[1] / whole[0])
    print(line + "   (%d pairs)" % pairs, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--programs", default="reaching,cspa,hops,andersen-100k")
    parser.add_argument("--closure-threads", default="8")
    parser.add_argument("--closure-pairs", type=int, default=3)
    args = parser.parse_args()
    builds = [os.path.abspath(args.old), os.path.abspath(args.new)]
    print("load average: %s" % open("/proc/loadavg").read().split()[:3])
    print("%-22s %-22s %-8s %-29s %-9s %s" % ("", "best eval old / new", "", "least peak old / new", "",
                                             "least process peak old / new"))
    for name in [p for p in args.programs.split(",") if p]:
        data = program_data(builds[1], name)
        for threads in args.threads.split(","):
            command = [PYTHON, os.path.join(HERE, "programs", "run.py"), "run", data, name, threads]
            measure("%s -t %s" % (name, threads), command, builds, args.pairs, True)
    for threads in [t for t in args.closure_threads.split(",") if t]:
        data = closure_data(builds[1])
        command = [PYTHON, os.path.join(HERE, "scale.py"), "run", data, "closure-left", threads]
        measure("closure -t %s" % threads, command, builds, args.closure_pairs, False)
    print("load average: %s" % open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    sys.exit(main())
