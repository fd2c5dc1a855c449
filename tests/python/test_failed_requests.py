"""A request that fails leaves the stored facts and the files on disk as they were, and says what failed and where:
the output of a write pass that finished before a later failure, file-system failures, unreadable folders and
corrupt Parquet files."""
import json
import os
import re
import subprocess
import sys
import tempfile

import pytest

import zelkordb
from conftest import snapshot

LOG = "zkdb.log"


def tree(root="."):
    """Every directory and file below root with its bytes (the log aside): what a failed request must not change."""
    state = {}
    for directory, folders, files in os.walk(root):
        for name in folders:
            state[os.path.relpath(os.path.join(directory, name), root) + "/"] = None
        for name in files:
            path = os.path.join(directory, name)
            if name != LOG:
                with open(path, "rb") as handle:
                    state[os.path.relpath(path, root)] = handle.read()
    return state


def prepared_db(threads):
    db = zelkordb.db({"-t": str(threads)})
    db.run("kept(1). kept(2). kept(X)?")
    return db


def break_magic(path, magic):
    """Flips the first byte of the first occurrence of a codec's magic bytes: its page no longer decodes."""
    data = bytearray(open(path, "rb").read())
    at = data.find(magic)
    assert at >= 0
    data[at] ^= 0x55
    open(path, "wb").write(bytes(data))


def write_earlier(db, atom):
    """The output a request made before: what a failed request must leave in place."""
    db.run(f"old(-7). {atom} :- old(X).")


def make_file(path, text="x"):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    open(path, "w").write(text)


# A write pass finishes in an early stratum; a later stratum, which needs the facts of an earlier one, fails.
LATER_FAILURE = 'p(X) :- n(X). q(X, Y) :- p(X), &read_csv("missing.csv";;Y).'
LATER_MESSAGE = "^No files found in the folder: missing.csv"
WRITES = [
    ("csv folder", '&write_csv("out";;X)'),
    ("csv single file", '&write_csv("out.csv";single_file=1;X)'),
    ("parquet folder", '&write_parquet("out";;X)'),
    ("parquet single file", '&write_parquet("out.parquet";single_file=1;X)'),
]


def write_corrupt(db, codec, magic):
    db.run(f'v(-1). v(-2). &write_parquet("bad.parquet";single_file=1,codec="{codec}";X) :- v(X).')
    break_magic("bad.parquet", magic)


# (label, setup(db), program, pattern of the message's first line)
FAULTS = [
    (f"later stratum fails after {label}", lambda db, atom=atom: write_earlier(db, atom),
     f"n(-1). n(-2). {atom} :- n(X). {LATER_FAILURE}", LATER_MESSAGE) for label, atom in WRITES
] + [
    ("output folder is a file", lambda db: make_file("out"), 'n(1). &write_csv("out";;X) :- n(X).',
     r'^Could not create directory "out":Not a directory$'),
    ("output folder's parent is missing", lambda db: None, 'n(1). &write_parquet("no/such";;X) :- n(X).',
     r'^Could not create directory "no/such":No such file or directory$'),
    ("single csv file onto a folder", lambda db: make_file("out.csv/inside.txt"),
     'n(1). &write_csv("out.csv";single_file=1;X) :- n(X).',
     r'^Could not move  "out\.[0-9a-f-]{36}\.tmp":Is a directory \(target "out\.csv"\)$'),
    ("single parquet file onto a folder", lambda db: make_file("out.parquet/inside.txt"),
     'n(1). &write_parquet("out.parquet";single_file=1;X) :- n(X).',
     r'^Could not move  "out\.[0-9a-f-]{36}\.tmp":Is a directory \(target "out\.parquet"\)$'),
    ("string derived into a number column", lambda db: db.run("e(1,2). q(X,Y) :- e(X,Y). q(X,Y)?"),
     'f("s",2). q(X,Y) :- f(X,Y). q(X,Y)?', r"^Type mismatch: cannot combine rows containing both strings and numbers\.$"),
    ("corrupt ZSTD page", lambda db: write_corrupt(db, "ZSTD", b"\x28\xb5\x2f\xfd"), 'r(X) :- &read_parquet("bad.parquet";;X).',
     r'^ZSTD Decompression failure \(file "bad\.parquet", row group 0, column "X"\)$'),
    ("corrupt GZIP page", lambda db: write_corrupt(db, "GZIP", b"\x1f\x8b\x08"), 'r(X) :- &read_parquet("bad.parquet";;X).',
     r'^Input is invalid/unsupported GZIP stream \(file "bad\.parquet", row group 0, column "X"\)$'),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("setup, program, message", [case[1:] for case in FAULTS], ids=[case[0] for case in FAULTS])
def test_failed_request_leaves_facts_and_files(threads, setup, program, message):
    db = prepared_db(threads)
    setup(db)
    facts = snapshot(db)
    files = tree()
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    assert re.match(message, str(raised.value).split("\n")[0]), str(raised.value)
    assert snapshot(db) == facts
    assert tree() == files
    # The db goes on working, and the same writes succeed once nothing fails after them.
    db.run("z(1). z(X)?")
    assert db.get_table("z", 1).tuples() == [(1,)]


# Rules planned in one pass with a join: the join's table is made for the pass, which then fails.
JOIN_PASS_FAILURES = [
    ("types no kernel compares", 'g(X) :- t(X), s(Y), X < Y. g(X)?'),
    ("corrupt page", 'g(X) :- &read_parquet("bad.parquet";;X). g(X)?'),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("failing", [case[1] for case in JOIN_PASS_FAILURES], ids=[case[0] for case in JOIN_PASS_FAILURES])
def test_a_failed_pass_leaves_no_join_table_behind(threads, failing):
    db = prepared_db(threads)
    write_corrupt(db, "ZSTD", b"\x28\xb5\x2f\xfd")
    db.run('e(1,2). f(2,3). s("x"). t(1). e(X,Y)? f(X,Y)? s(X)? t(X)?')
    facts = snapshot(db)
    with pytest.raises(RuntimeError):
        db.run(f"h(X,Z) :- e(X,Y), f(Y,Z). h(X,Z)? {failing}")
    assert snapshot(db) == facts
    # The same join in the next request reads the rows, not a table the failed pass never filled.
    db.run("k(X,Z) :- e(X,Y), f(Y,Z). k(X,Z)?")
    assert db.get_table("k", 2).tuples() == [(1, 3)]


@pytest.mark.parametrize("label, atom", WRITES, ids=[w[0] for w in WRITES])
def test_outputs_of_a_successful_request_are_in_place(label, atom):
    db = prepared_db(4)
    write_earlier(db, atom)
    db.run(f'n(-1). n(-2). {atom} :- n(X). p(X) :- n(X).')
    reader = "&read_csv" if "csv" in atom else "&read_parquet"
    path = re.search(r'"([^"]+)"', atom).group(1)
    db.run(f'back(X) :- {reader}("{path}";;X). back(X)?')
    assert sorted(db.get_table("back", 1).tuples()) == [(-2,), (-1,)]
    assert not [f for f in tree() if f.endswith(".tmp")]


# An unreadable folder is reported by name, directly or below "**"; the request fails and changes nothing. Root
# reads every folder whatever its mode bits say, so under root the reads run in a child process as "nobody".
UNREADABLE = [
    ("folder", "locked", 'r(X) :- &read_csv("locked";;X).', 'Cannot open directory "locked":Permission denied'),
    ("subfolder", "data/locked", 'r(X) :- &read_csv("data";;X).',
     'Cannot open directory "data/locked":Permission denied'),
    ("parquet subfolder", "pq/locked", 'r(X) :- &read_parquet("pq";;X).',
     'Cannot open directory "pq/locked":Permission denied'),
]

CHILD = r"""
import os, sys, json
import zelkordb
program, = sys.argv[1:]
db = zelkordb.db({"-t": "2"})
db.run("kept(1). kept(X)?")
try:
    db.run(program)
    result = {"error": None}
except RuntimeError as error:
    result = {"error": str(error).split("\n")[0]}
result["kept"] = sorted(db.get_table("kept", 1).tuples())
result["predicates"] = sorted(map(list, db.get_output_predicates()))
print(json.dumps(result))
"""


def run_unprivileged(folder, program):
    """Runs the program in a child process that cannot read past mode bits, in `folder`."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    user = None
    if os.geteuid() == 0:
        user = 65534
        os.chown(folder, user, user)
        for directory, folders, files in os.walk(folder):
            for name in folders + files:
                os.chown(os.path.join(directory, name), user, user)
    done = subprocess.run([sys.executable, "-c", CHILD, program], cwd=folder, env=environment, user=user,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("locked, program, message", [case[1:] for case in UNREADABLE],
                         ids=[case[0] for case in UNREADABLE])
def test_unreadable_folder_is_named_never_skipped(locked, program, message):
    folder = tempfile.mkdtemp(prefix="zelkor_unreadable_", dir="/tmp")
    try:
        db = zelkordb.db({"-t": "1"})
        db.run('v(-1). &write_parquet("' + folder + '/pq/ok.parquet";single_file=1;X) :- v(X).')
        make_file(os.path.join(folder, "data", "ok.csv"), "X\n1\n")
        os.makedirs(os.path.join(folder, locked))
        make_file(os.path.join(folder, locked, "hidden.csv"), "X\n2\n")
        before = tree(folder)
        os.chmod(os.path.join(folder, locked), 0o300)
        result = run_unprivileged(folder, program)
        os.chmod(os.path.join(folder, locked), 0o755)
        assert result["error"] == message
        assert result["kept"] == [[1]]
        assert result["predicates"] == [["kept", 1]]
        assert tree(folder) == before
    finally:
        os.chmod(folder, 0o755)
        for directory, folders, _ in os.walk(folder):
            for name in folders:
                os.chmod(os.path.join(directory, name), 0o755)
        subprocess.run(["rm", "-rf", folder], check=True)


# Runs in a child process under an address-space limit, as a container imposes: a request that runs out of memory
# must give back what it took, so that the db's facts stay and later dbs still start their worker threads.
OUT_OF_MEMORY_CHILD = r"""
import json, resource, sys
import numpy as np, pandas as pd
import zelkordb

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) << 10

flags, program = json.loads(sys.argv[1]), sys.argv[2]
db = zelkordb.db(flags)
db.load_df(pd.DataFrame({"a": np.arange(20000, dtype=np.int64)}), "n")
db.run("kept(1). kept(2). kept(X)?")
resident = status("VmRSS")
limit = status("VmSize") + (450 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
result = {}
try:
    db.run(program)
    result["error"] = None
except MemoryError:
    result["error"] = "MemoryError"
result["kept"] = db.get_table("kept", 1).tuples()
result["predicates"] = db.get_output_predicates()
result["grown"] = status("VmRSS") - resident
del db
later = []
for threads in ["2", "8", "16"]:
    other = zelkordb.db({"-t": threads})
    other.run("a(1). a(2). b(X) :- a(X), a(Y), X != Y. b(X)?")
    later.append(sorted(other.get_table("b", 1).tuples()))
    del other
result["later"] = later
print(json.dumps(result))
"""


@pytest.mark.release_only
@pytest.mark.parametrize("flags", [{"-t": "4"}, {"-t": "8"}, {"-t": "8", "-d": ""}],
                         ids=["rows-t4", "rows-t8", "distinct-t8"])
def test_a_request_out_of_memory_returns_its_memory(flags):
    # 240 million derived rows (about 2 GB) against 450 MB of address space left.
    program = "p(Z) :- n(X), n(Y), Z = X * 20000 + Y, X < 12000. p(Z)?"
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, json.dumps(flags), program],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["error"] == "MemoryError"
    assert result["kept"] == [[1], [2]]
    assert result["predicates"] == [["kept", 1], ["n", 1]]
    # What the failed request took is back with the system, not kept in pools for a later request.
    assert result["grown"] < (64 << 20), result["grown"] >> 20
    assert result["later"] == [[[1], [2]]] * 3
