"""A read of a folder of more files than the process may have open at once: it holds none of them and opens each
by its name when it reads it, so only about one file per worker is open at a time. Python's csv module (and the
rows the engine wrote) are the reference."""
import csv
import json
import os
import random
import subprocess
import sys

import zelkordb
from conftest import module_env

FILES = 2000
LIMIT = 1024

# Reads the folder at each worker count under the lowered limit; prints each read's rows, or its error, on a line
# marked "@" (the engine logs its errors to the output too).
CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))
import zelkordb
atom, variables = sys.argv[1], sys.argv[2]
for threads in json.loads(sys.argv[3]):
    db = zelkordb.db({"-t": str(threads)})
    try:
        db.run("r(%%s) :- %%s. r(%%s)?" %% (variables, atom, variables))
        rows = db.get_table("r", len(variables.split(","))).tuples()
        print("@" + json.dumps({"threads": threads, "rows": sorted(map(list, rows))}), flush=True)
    except RuntimeError as error:
        print("@" + json.dumps({"threads": threads, "error": str(error)}), flush=True)
""" % (LIMIT, LIMIT)


def read_under_limit(atom, variables, threads):
    done = subprocess.run([sys.executable, "-c", CHILD, atom, variables, json.dumps(threads)], env=module_env(),
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line[1:]) for line in done.stdout.splitlines() if line.startswith("@")]


def write_folder(folder, rng):
    """FILES files of a header and 1 to 3 rows each; an integer column and a text column."""
    os.mkdir(folder)
    for f in range(FILES):
        with open(os.path.join(folder, "part%04d.csv" % f), "w", newline="") as handle:
            writer = csv.writer(handle)
            writer.writerow(["A", "B"])
            for r in range(rng.randint(1, 3)):
                writer.writerow([f * 10 + r, "t%d_%d" % (f, rng.randint(0, 99))])


def python_rows(folder):
    rows = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), newline="") as handle:
            reader = csv.reader(handle)
            assert next(reader) == ["A", "B"]
            rows.extend([int(a), b] for a, b in reader)
    return sorted(rows)


def test_a_csv_folder_of_more_files_than_descriptors_reads_whole():
    write_folder("many", random.Random(7))
    expected = python_rows("many")
    # With the types detected (every file sampled) and with the columns given.
    for atom in ['&read_csv("many";;A,B)', '&read_csv("many";columns="A:BIGINT;B:STRING";A,B)']:
        outcomes = read_under_limit(atom, "A,B", [1, 2, 8])
        assert [o["threads"] for o in outcomes] == [1, 2, 8], outcomes
        for outcome in outcomes:
            assert outcome.get("error") is None, (atom, outcome)
            assert outcome["rows"] == expected, (atom, outcome["threads"])


def test_a_parquet_folder_of_more_files_than_descriptors_reads_whole():
    rng = random.Random(11)
    rows = sorted([f * 10 + r, "t%d" % rng.randint(0, 99)] for f in range(FILES) for r in range(rng.randint(1, 3)))
    # FILES files, each the single-file output of its own rule.
    facts = "".join('s(%d, %d, "%s"). ' % (a // 10, a, b) for a, b in rows)
    writes = "".join('&write_parquet("many/p%04d.parquet"; single_file=1; A, B) :- s(%d, A, B). ' % (f, f)
                     for f in range(FILES))
    os.mkdir("many")
    zelkordb.db({"-t": "4"}).run(facts + writes)
    written = [name for name in os.listdir("many") if name.endswith(".parquet")]
    assert len(written) == FILES
    outcomes = read_under_limit('&read_parquet("many";;A,B)', "A,B", [1, 2, 8])
    assert [o["threads"] for o in outcomes] == [1, 2, 8], outcomes
    for outcome in outcomes:
        assert outcome.get("error") is None, outcome
        assert outcome["rows"] == rows, outcome["threads"]
