"""Rounds of a read of a folder of many one-row files and events.csv, which another program rotates meanwhile
(renames it out of the folder, then renames a new file in at its name), under a limit of open files the module may
or may not raise. Each round's outcome: every row of the other files and one version of events.csv whole, the
refusal naming events.csv, events.csv left out by a read that listed the folder while the name stood nowhere (the
folder as it stood then, told by the order in which the kernel reported the listings and renames), or a fault (a
file left out that every listing met, a version cut or mixed, another error). Prints the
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import rotating_logger  # noqa: E402

READER = r"""
import json, resource, sys, time
soft, hard = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
import zelkordb
db = zelkordb.db({"-t": sys.argv[3]})
start = time.monotonic()
try:
    db.run('r(X) :- &read_csv("big";;X). r(X)?')
    got = [r[0] for r in db.get_table("r", 1).tuples()]
except Exception as error:
    got = str(error).splitlines()[0]
print(json.dumps([got, [start, time.monotonic()]]))
"""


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
                        rotating_logger.make_folders(files)
                        rotator = subprocess.Popen([sys.executable, "-c", rotating_logger.ROTATOR, str(every)])
                        while not os.path.exists("gone/events.2.csv"):
                            time.sleep(0.001)
                        done = subprocess.run([sys.executable, "-c", READER, str(soft), str(top), args.threads],
                                              env=env, capture_output=True, text=True, timeout=600)
                        open("stop", "w").close()
                        rotator.wait(timeout=60)
                        try:
                            got, span = json.loads(done.stdout.strip().splitlines()[-1])
                            outcome = rotating_logger.judge(files, got, span, rotating_logger.gaps())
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
