#!/usr/bin/python3
"""Two writers and a reader, free-running for a while, each in a process of its own: one overwrites the partitioned
folder d/x (partitions="K"), the other writes its level d/x/K=1 (as a folder of its own, overwritten or appended
to, or a single file s.csv in it), and the reader reads the level again and again. Counts the writes that fail and
the reads that are not one request's whole output, and checks the tree at the end; exits 1 when any is wrong.

    PYTHONPATH=build/release/python /usr/bin/python3 scripts/partition_level_writers.py --seconds 30 --level folder

The short form of this runs in tests/python/test_writers_of_a_partition_level.py."""
import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile

WRITER = r"""
import json, sys, time, zelkordb
db = zelkordb.db({"-t": "2"})
failed, runs, first = 0, 0, None
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    runs += 1
    try:
        db.run(sys.argv[1])
    except Exception as error:
        failed += 1
        first = first or str(error).splitlines()[0]
print("@" + json.dumps({"runs": runs, "failed": failed, "first": first}))
"""

READER = r"""
import json, sys, time, zelkordb
db = zelkordb.db({"-t": "2"})
deadline = time.monotonic() + float(sys.argv[1])
number = 0
while time.monotonic() < deadline:
    number += 1
    try:
        db.run('q%d(K,V) :- &read_csv("d/x/K=1";;K,V). q%d(K,V)?' % (number, number))
        print("@" + json.dumps(sorted(map(list, db.get_table("q%d" % number, 2).tuples()))), flush=True)
    except Exception as error:
        print("@" + json.dumps("error " + str(error).splitlines()[0]), flush=True)
"""

EARLIER = [(1, "a1"), (2, "a2"), (3, "a3")]
FOLDER = [(1, "b1"), (1, "b2"), (2, "b3")]
LEVEL = [(1, "c1"), (1, "c2")]

LEVEL_WRITES = {
    "folder": '&write_csv("d/x/K=1";;K,V) :- r(K,V).',
    "append": '&write_csv("d/x/K=1";mode="append";K,V) :- r(K,V).',
    "single": '&write_csv("d/x/K=1/s.csv";single_file=1;K,V) :- r(K,V).',
}


def facts(rows):
    return " ".join("r(%d,%s)." % (k, json.dumps(v)) for k, v in rows)


def level_part(rows):
    return collections.Counter(tuple(row) for row in rows if row[0] == 1)


def whole(read, mode):
    """Whether a read of the level is one request's whole output in it: the level writer's rows alone (a folder of
    its own replaces what was there), or the earlier or the folder writer's rows beside the level writer's once (a
    single file s.csv) or any number of times (appends)."""
    if not isinstance(read, list):
        return False
    rows = collections.Counter(tuple(row) for row in read)
    copies = min(rows[row] for row in LEVEL)
    rest = rows - collections.Counter({row: copies for row in LEVEL})
    placed = rest in (level_part(EARLIER), level_part(FOLDER))
    if mode == "folder":
        return (copies == 1 and not rest) or (copies == 0 and placed)
    return placed and (mode == "append" or copies <= 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--level", choices=sorted(LEVEL_WRITES), default="folder")
    arguments = parser.parse_args()
    # The children run in the new folder: the module's folder named from anywhere.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    folder = tempfile.mkdtemp(prefix="level_writers_")
    os.chdir(folder)
    subprocess.run([sys.executable, "-c", "import zelkordb; zelkordb.db({}).run(%r)" %
                    (facts(EARLIER) + ' &write_csv("d/x";partitions="K";K,V) :- r(K,V).')], env=env, check=True)
    requests = [facts(FOLDER) + ' &write_csv("d/x";partitions="K";K,V) :- r(K,V).',
                facts(LEVEL) + " " + LEVEL_WRITES[arguments.level]]
    seconds = str(arguments.seconds)
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, request, seconds], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True) for request in requests]
    reader = subprocess.Popen([sys.executable, "-c", READER, seconds], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    # Past the lines the engine prints of its own.
    def lines(child):
        return [json.loads(line[1:]) for line in child.communicate()[0].splitlines() if line.startswith("@")]
    reads = lines(reader)
    results = [lines(writer)[-1] for writer in writers]
    mixed = [read for read in reads if not whole(read, arguments.level)]
    # At the end: the level holds one request's whole output, and nothing hidden stays behind.
    hidden = [os.path.join(d, n) for d, _, names in os.walk("d") for n in names if n.startswith(".")]
    print("level %s, %.0f s: folder writes %d (%d failed), level writes %d (%d failed), reads %d (%d not whole)%s"
          % (arguments.level, arguments.seconds, results[0]["runs"], results[0]["failed"], results[1]["runs"],
             results[1]["failed"], len(reads), len(mixed), ", hidden files left: %s" % hidden if hidden else ""))
    for result in results:
        if result["first"]:
            print("  first failure:", result["first"])
    if mixed:
        print("  first read not whole:", mixed[0])
    wrong = mixed or hidden or any(result["failed"] for result in results)
    os.chdir("/")
    if wrong:
        print("  the tree is left in", folder)
        sys.exit(1)
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()
