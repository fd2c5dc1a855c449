"""Files named relative to a working folder whose absolute path is longer than PATH_MAX (4,096 bytes): no absolute
path of theirs can be given to the system, so the engine names them relative to the working folder, as the user did.
An append lands and a read reads it, as anywhere else."""
import json
import subprocess
import sys

import pytest

from conftest import module_env

# Goes 25 folders of 200-byte names down (5,025 bytes below where it starts), one step at a time as no longer path
# can be given to the system, writes f.csv there, runs each request and prints what f.csv holds and the rows of
# r/1 (or the request's error) on lines marked "@".
CHILD = r"""
import json, os, sys
import zelkordb
for level in range(25):
    name = "%02d" % level + "d" * 198
    os.mkdir(name)
    os.chdir(name)
assert len(os.getcwd()) > 4096
with open("f.csv", "w") as handle:
    handle.write("X\n1\n2\n")
db = zelkordb.db({"-t": sys.argv[1]})
for request in json.loads(sys.argv[2]):
    try:
        db.run("m(3). m(4). " + request)
        rows = sorted(r[0] for r in db.get_table("r", 1).tuples()) if "r(X)?" in request else None
        print("@" + json.dumps({"file": open("f.csv").read(), "rows": rows}), flush=True)
    except RuntimeError as error:
        print("@" + json.dumps({"error": str(error)}), flush=True)
"""

APPEND = '&write_csv("f.csv";single_file=1,mode="append";X) :- m(X).'
READ = 'r(X) :- &read_csv("f.csv";;X). r(X)?'

# (name, the requests run one after another, what each leaves: f.csv and the rows of r/1)
CASES = [
    ("an append and a read", [APPEND, READ],
     [{"file": "X\n1\n2\n3\n4\n", "rows": None}, {"file": "X\n1\n2\n3\n4\n", "rows": [1, 2, 3, 4]}]),
    ("a read and then an append", [READ, APPEND],
     [{"file": "X\n1\n2\n", "rows": [1, 2]}, {"file": "X\n1\n2\n3\n4\n", "rows": None}]),
    ("two appends in one request", ['&write_csv("f.csv";single_file=1,mode="append";X) :- m(X). '
                                    '&write_csv("./f.csv";single_file=1,mode="append";X) :- m(X).'],
     [{"file": "X\n1\n2\n3\n4\n3\n4\n", "rows": None}]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name,requests,outcomes", CASES, ids=[c[0] for c in CASES])
def test_files_named_from_a_folder_deeper_than_path_max(threads, name, requests, outcomes):
    done = subprocess.run([sys.executable, "-c", CHILD, threads, json.dumps(requests)], capture_output=True,
                          text=True, timeout=120, env=module_env())
    assert done.returncode == 0, done.stderr[-3000:]
    got = [json.loads(line[1:]) for line in done.stdout.splitlines() if line.startswith("@")]
    # The header first; the rows of an append in any order.
    lines = lambda text: (text.split("\n", 1)[0], sorted(text.split("\n", 1)[1].splitlines()))
    assert [dict(g, file=lines(g["file"])) if "file" in g else g for g in got] == \
        [dict(o, file=lines(o["file"])) for o in outcomes], got
