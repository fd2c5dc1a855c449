"""Rounds of a read of a folder of many one-row files and events.csv, which another program rotates meanwhile
(renames it out of the folder, then renames a new file in at its name), under a limit of open files the module may
or may not raise. Each round's outcome: every row of the other files and one version of events.csv whole, the
refusal naming events.csv, or a fault (a listed file missing, a version cut or mixed, another error). Prints the
counts per case; exits 1 where any round was a fault.

    /usr/bin/python3 bench/reads_beside_a_rotation.py --rounds 20 --files 2000,20000 --every 0.02,0.1
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

# Versions of events.csv hold these rows: version v is FIRST + v * STEP + j for j < ROWS.
FIRST, STEP, ROWS = 10000000, 100, 5

ROTATOR = r"""
import os, sys, time
every = float(sys.argv[1])
v = 1
while not os.path.exists("stop"):
    with open("spare/next.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (FIRST + v * STEP + j) for j in range(ROWS)))
    os.rename("big/events.csv", "gone/events.%d.csv" % v)
    os.rename("spare/next.csv", "big/events.csv")
    v += 1
    time.sleep(every)
""".replace("FIRST", str(FIRST)).replace("STEP", str(STEP)).replace("ROWS", str(ROWS))

READER = r"""
import json, resource, sys
soft, hard = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
import zelkordb
db = zelkordb.db({"-t": sys.argv[3]})
try:
    db.run('r(X) :- &read_csv("big";;X). r(X)?')
    print(json.dumps([r[0] for r in db.get_table("r", 1).tuples()]))
except Exception as error:
    print(json.dumps(str(error).splitlines()[0]))
"""


def make_folder(files):
    os.mkdir("big")
    os.mkdir("gone")
    os.mkdir("spare")
    for i in range(files):
        with open("big/f%05d.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)
    with open("big/events.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (FIRST + j) for j in range(ROWS)))


def judge(files, got):
    if isinstance(got, str):
        if got.startswith('Could not read file "big/events.csv": it was'):
            return "refused (%s)" % got.split(": it was ")[1].split(" the read")[0].split(" (")[0].strip(",")
        return "fault: " + got[:160]
    others = sorted(v for v in got if v < FIRST)
    events = sorted(v for v in got if v >= FIRST)
    if others != list(range(files)):
        return "fault: %d of %d other rows" % (len(others), files)
    if not events:
        return "fault: events.csv missing"
    version = (events[0] - FIRST) // STEP
    if events != [FIRST + version * STEP + j for j in range(ROWS)]:
        return "fault: events.csv rows %s" % events[:10]
    return "read"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--files", default="2000,20000")
    parser.add_argument("--every", default="0.02,0.1")
    parser.add_argument("--threads", default="8")
    parser.add_argument("--on", default=tempfile.gettempdir())
    args = parser.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limits = [("ulimit -Sn 1024", 1024, hard), ("ulimit -n 1024", 1024, 1024)]
    env = dict(os.environ)
    faults = 0
    for files in [int(f) for f in args.files.split(",")]:
        for every in [float(e) for e in args.every.split(",")]:
            for name, soft, top in limits:
                counts = {}
                for _ in range(args.rounds):
                    place = tempfile.mkdtemp(dir=args.on)
                    try:
                        os.chdir(place)
                        make_folder(files)
                        rotator = subprocess.Popen([sys.executable, "-c", ROTATOR, str(every)])
                        while not os.path.exists("gone/events.2.csv"):
                            time.sleep(0.001)
                        done = subprocess.run([sys.executable, "-c", READER, str(soft), str(top), args.threads],
                                              env=env, capture_output=True, text=True, timeout=600)
                        open("stop", "w").close()
                        rotator.wait(timeout=60)
                        try:
                            outcome = judge(files, json.loads(done.stdout.strip().splitlines()[-1]))
                        except (ValueError, IndexError):
                            outcome = "fault: exit %d %s" % (done.returncode, done.stderr[-160:])
                    finally:
                        os.chdir("/")
                        shutil.rmtree(place)
                    counts[outcome] = counts.get(outcome, 0) + 1
                    faults += outcome.startswith("fault")
                print("%6d files, every %3d ms, %-16s %s" % (files, every * 1000, name,
                                                              ", ".join("%s: %d" % c for c in sorted(counts.items()))),
                      flush=True)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
