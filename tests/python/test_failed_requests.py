"""A request that fails leaves the stored facts and the files on disk as they were, and says what failed and where:
the output of a write pass that finished before a later failure, file-system failures, unreadable folders and
corrupt Parquet files."""
import json
import os
import re
import subprocess
import sys
import tempfile

import pandas as pd
import pytest

import zelkordb
from conftest import module_env, snapshot, tree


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
    # Missing parents are made; one that is a file fails the write.
    ("output folder's parent is a file", lambda db: make_file("no"), 'n(1). &write_parquet("no/such/out";;X) :- n(X).',
     r'^Could not create directory "no":Not a directory$'),
    ("single csv file onto a folder", lambda db: make_file("out.csv/inside.txt"),
     'n(1). &write_csv("out.csv";single_file=1;X) :- n(X).',
     r'^Could not write file "out\.csv":Is a directory \(the request\'s output is not written\)$'),
    ("single parquet file onto a folder", lambda db: make_file("out.parquet/inside.txt"),
     'n(1). &write_parquet("out.parquet";single_file=1;X) :- n(X).',
     r'^Could not write file "out\.parquet":Is a directory \(the request\'s output is not written\)$'),
    ("string derived into a number column", lambda db: db.run("e(1,2). q(X,Y) :- e(X,Y). q(X,Y)?"),
     'f("s",2). q(X,Y) :- f(X,Y). q(X,Y)?', r"^Type mismatch: cannot combine rows containing both strings and numbers\.$"),
    ("corrupt ZSTD page", lambda db: write_corrupt(db, "ZSTD", b"\x28\xb5\x2f\xfd"), 'r(X) :- &read_parquet("bad.parquet";;X).',
     r'^ZSTD Decompression failure \(file "bad\.parquet", row group 0, column "X"\)$'),
    ("corrupt GZIP page", lambda db: write_corrupt(db, "GZIP", b"\x1f\x8b\x08"), 'r(X) :- &read_parquet("bad.parquet";;X).',
     r'^Input is invalid/unsupported GZIP stream \(file "bad\.parquet", row group 0, column "X"\)$'),
]

# Two write passes end in one request and the file of one cannot be placed: the other, placed before or after it,
# is taken back, a file it replaced or appended to included.
APPENDED = ("csv single file appended", '&write_csv("out.csv";single_file=1,mode="append";X)')
ONTO_A_FOLDER = '&write_csv("bad.csv";single_file=1;X) :- n(X).'
FAULTS += [
    (f"{label} and a single file onto a folder{', written first' if first else ''}",
     lambda db, atom=atom: (write_earlier(db, atom), make_file("bad.csv/inside.txt")),
     f"n(-1). n(-2). " + (f"{ONTO_A_FOLDER} {atom} :- n(X)." if first else f"{atom} :- n(X). {ONTO_A_FOLDER}"),
     r'^Could not write file "bad\.csv":Is a directory \(the request\'s output is not written\)$')
    for label, atom in WRITES + [APPENDED] for first in (False, True)
]

# A folder one pass made holds another pass's files when the first is taken back: it goes once both are.
TWO_IN_NEW = '&write_csv("g/x.csv";single_file=1;X) :- n(X). &write_csv("g/y.csv";single_file=1;X) :- n(X).'
PLAIN_FILE = (lambda db: make_file("plain"))
NO_FOLDER = r'^Could not create directory "plain":Not a directory$'
FAULTS += [
    ("a single file onto a folder a later pass made in a folder the first made", lambda db: None,
     'n(1). &write_csv("g/x.csv";single_file=1;X) :- n(X). &write_csv("g/x.csv";;X) :- n(X).',
     r'^Could not write file "g/x\.csv":Is a directory \(the request\'s output is not written\)$'),
    ("two passes in a folder one made, then a later stratum fails", lambda db: None,
     f"n(1). {TWO_IN_NEW} {LATER_FAILURE}", LATER_MESSAGE),
    ("two passes in a folder one made, then a pass cannot make its folder", PLAIN_FILE,
     f'n(1). {TWO_IN_NEW} &write_csv("plain";;X) :- n(X).', NO_FOLDER),
    ("a folder named two ways, its own folder filled by two passes, then a later stratum fails", lambda db: None,
     'n(1). &write_csv("./g/x.csv";single_file=1;X) :- n(X). &write_csv("g/h/y.csv";single_file=1;X) :- n(X). '
     f'&write_csv("g/h/z.csv";single_file=1;X) :- n(X). {LATER_FAILURE}', LATER_MESSAGE),
    ("a folder in a folder another pass made, then a pass cannot make its folder", PLAIN_FILE,
     'n(1). &write_csv("g/h/x.csv";;X) :- n(X). &write_csv("g/y.csv";single_file=1;X) :- n(X). '
     '&write_csv("plain";;X) :- n(X).', NO_FOLDER),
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


def test_writes_of_one_request_replace_and_append_together():
    db = prepared_db(4)
    for atom in ('&write_csv("a.csv";single_file=1;X)', '&write_parquet("b.parquet";single_file=1;X)',
                 '&write_csv("c";;X)', APPENDED[1]):
        write_earlier(db, atom)
    db.run('n(-1). n(-2). &write_csv("a.csv";single_file=1;X) :- n(X). &write_parquet("b.parquet";single_file=1;X) '
           f':- n(X). &write_csv("c";;X) :- n(X). {APPENDED[1]} :- n(X).')
    readings = [("&read_csv", "a.csv", [(-2,), (-1,)]), ("&read_parquet", "b.parquet", [(-2,), (-1,)]),
                ("&read_csv", "c", [(-2,), (-1,)]), ("&read_csv", "out.csv", [(-7,), (-2,), (-1,)])]
    for i, (reader, path, rows) in enumerate(readings):
        db.run(f'back{i}(X) :- {reader}("{path}";;X). back{i}(X)?')
        assert sorted(db.get_table(f"back{i}", 1).tuples()) == rows, path
    # Nothing stays beside the outputs: no temporary file, no replaced file kept aside.
    assert sorted(f for f in tree() if not f.startswith("c/")) == ["a.csv", "b.parquet", "out.csv"]
    assert len([f for f in tree() if f.startswith("c/") and f.endswith(".csv")]) == 1


# Two passes of one request overwrite the same folder: both are the request's output and both stay, the earlier
# output goes, and the request does not fail on the earlier file both passes were to remove.
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("writer, reader", [("&write_csv", "&read_csv"), ("&write_parquet", "&read_parquet")])
def test_two_passes_overwriting_one_folder_leave_both(threads, writer, reader):
    db = prepared_db(threads)
    write_earlier(db, f'{writer}("out";;X)')
    db.run(f'n(-1). n(-2). m(-11). m(-12). {writer}("out";;X) :- n(X). {writer}("out";;X) :- m(X). p(X) :- n(X). '
           'p(X)?')
    assert sorted(db.get_table("p", 1).tuples()) == [(-2,), (-1,)]
    db.run(f'back(X) :- {reader}("out";;X). back(X)?')
    assert sorted(db.get_table("back", 1).tuples()) == [(-12,), (-11,), (-2,), (-1,)]
    assert not [f for f in tree() if f.endswith(".tmp")]


# A link to nothing where a single file is written is replaced by the file; when another pass of the request cannot
# be placed, the link comes back, leading where it led.
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("atom", ['&write_csv("out.csv";single_file=1;X)', APPENDED[1]], ids=["replaced", "appended"])
def test_a_link_to_nothing_replaced_by_a_failed_request_comes_back(threads, atom):
    db = prepared_db(threads)
    os.symlink("nowhere.csv", "out.csv")
    make_file("bad.csv/inside.txt")
    facts = snapshot(db)
    with pytest.raises(RuntimeError, match="^Could not write file \"bad.csv\":Is a directory"):
        db.run(f"n(-1). {atom} :- n(X). {ONTO_A_FOLDER}")
    assert snapshot(db) == facts
    assert os.path.islink("out.csv") and os.readlink("out.csv") == "nowhere.csv"
    assert sorted(set(os.listdir(".")) - {"zkdb.log"}) == ["bad.csv", "out.csv"]
    assert os.listdir("bad.csv") == ["inside.txt"]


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
# must give back what it took, so that the db's facts stay and later dbs still start their worker threads. Each
# round makes a db over n (`rows` numbers, or strings too long to be inlined), fails the request in it, drops it
# and runs a small program in fresh dbs at each of the `later` thread counts. The limit is `room` MiB above the
# address space in use, or `limit` bytes.
OUT_OF_MEMORY_CHILD = r"""
import ctypes, json, os, resource, sys, tempfile
import numpy as np, pandas as pd
import zelkordb

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) << 10

def arenas():
    # malloc_stats prints a block per malloc arena on the standard error.
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as printed:
        os.dup2(printed.fileno(), 2)
        try:
            ctypes.CDLL(None).malloc_stats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        printed.seek(0)
        return sum(line.startswith(b"Arena ") for line in printed)

case = json.loads(sys.argv[1])
if case["strings"]:
    column = ["a string too long to be inlined %06d" % i for i in range(case["rows"])]
else:
    column = np.arange(case["rows"], dtype=np.int64)
results = []
for round in range(case["rounds"]):
    db = zelkordb.db(case["flags"])
    db.load_df(pd.DataFrame({"a": column}), "n")
    db.run("kept(1). kept(2). kept(X)?")
    if round == 0:
        limit = case["limit"] or status("VmSize") + (case["room"] << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    resident, size = status("VmRSS"), status("VmSize")
    result = {"arenas_before": arenas()}
    try:
        db.run(case["program"])
        result["error"] = None
    except MemoryError:
        result["error"] = "MemoryError"
    result["kept"] = db.get_table("kept", 1).tuples()
    result["predicates"] = db.get_output_predicates()
    result["grown"] = status("VmRSS") - resident
    result["before"], result["after"] = size, status("VmSize")
    result["arenas_after"] = arenas()
    del db
    result["dropped"] = status("VmSize")
    later = []
    for threads in case["later"]:
        other = zelkordb.db({"-t": str(threads)})
        other.run("a(1). a(2). b(X) :- a(X), a(Y), X != Y. b(X)?")
        later.append(sorted(other.get_table("b", 1).tuples()))
        del other
    result["later"] = later
    results.append(result)
print(json.dumps(results))
"""


def run_out_of_memory(flags, program, rows=20000, strings=False, room=None, limit=None, rounds=1,
                      later=(2, 8, 16)):
    """The results of each round of OUT_OF_MEMORY_CHILD, once the child has exited normally."""
    case = {"flags": flags, "program": program, "rows": rows, "strings": strings, "room": room, "limit": limit,
            "rounds": rounds, "later": list(later)}
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, json.dumps(case)],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    # A process that the loader ends (no memory for a thread's thread-local storage) exits with 127.
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_failed_and_kept(result, later):
    assert result["error"] == "MemoryError"
    assert result["kept"] == [[1], [2]]
    assert result["predicates"] == [["kept", 1], ["n", 1]]
    assert result["later"] == [[[1], [2]]] * len(later)


@pytest.mark.release_only
@pytest.mark.parametrize("flags", [{"-t": "4"}, {"-t": "8"}, {"-t": "8", "-d": ""}],
                         ids=["rows-t4", "rows-t8", "distinct-t8"])
def test_a_request_out_of_memory_returns_its_memory(flags):
    # 240 million derived rows (about 2 GB) against 450 MB of address space left.
    program = "p(Z) :- n(X), n(Y), Z = X * 20000 + Y, X < 12000. p(Z)?"
    result, = run_out_of_memory(flags, program, room=450)
    assert_failed_and_kept(result, (2, 8, 16))
    # What the failed request took is back with the system, not kept in pools for a later request.
    assert result["grown"] < (64 << 20), result["grown"] >> 20
    assert result["later"] == [[[1], [2]]] * 3


# A frame whose column cannot share the stored predicate's column: (program, frame, column, frame type, stored type).
MISMATCHED_LOADS = [
    ('t(1, "a"). t(2, "b"). t(X, Y)?', {"x": ["c"], "y": [3]}, "x (0)", "STRING", "UTINYINT"),
    ('n(1). n(2). t(X, "s") :- n(X). t(X, Y)?', {"x": [1], "y": [2]}, "y (1)", "BIGINT", "STRING"),
    ('t(1, "a"). t(X, Y)?', {"x": pd.to_datetime(["2024-01-02"]), "y": ["b"]}, "x (0)", "TIMESTAMP", "UTINYINT"),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("read_first", [False, True])
@pytest.mark.parametrize("program, frame, column, frame_type, stored_type", MISMATCHED_LOADS)
def test_refused_load_leaves_every_table_readable(threads, distinct, read_first, program, frame, column, frame_type,
                                                  stored_type):
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(program)
    db.run("other(7). other(X)?")
    if read_first:
        db.get_table("t").tuples()
    # The facts may still wait to be stored: the snapshot below reads them, so it comes from a twin db.
    twin = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    twin.run(program)
    twin.run("other(7). other(X)?")
    before = snapshot(twin)
    with pytest.raises(ValueError) as refused:
        db.load_df(pd.DataFrame(frame), "t")
    message = str(refused.value)
    assert f"Column {column}" in message and frame_type in message and stored_type in message and "t/2" in message
    assert snapshot(db) == before
    db.run("u(X, Y) :- t(X, Y). u(X, Y)?")
    assert sorted(map(repr, db.get_table("u").tuples())) == before[("t", 2)]
    # The alias is free: a frame of types the stored ones take loads under it.
    db.load_df(pd.DataFrame({"x": [9], "y": ["z"]}), "t")
    assert sorted(db.get_table("t", 2).tuples())[-1] == (9, "z")


# Frames with a column the engine cannot take: (frame, the parts the ValueError must hold).
REFUSED_FRAMES = [
    (lambda: pd.DataFrame({"k": [1, 2], "when": pd.date_range("2020", periods=2, tz="UTC")}),
     ["Column when", "datetime64[ns, UTC]", "time-zone-aware"]),
    (lambda: pd.DataFrame({"k": [1, 2], "when": pd.Series([pd.Timestamp("2020-01-01", tz="Europe/Rome")] * 2,
                                                          dtype=object)}),
     ["Column when", "object", "time-zone-aware"]),
    (lambda: pd.DataFrame({"k": [1, 2], "tags": [["a", "b"], ["c"]]}), ["Column tags", "object", "list"]),
    (lambda: pd.DataFrame({"k": [1, 2], "tags": [{"a": 1}, {"b": 2}]}), ["Column tags", "object", "dict"]),
    (lambda: pd.DataFrame({"k": [1, 2], "v": ["x", (1, 2)]}), ["Column v", "object", "tuple"]),
    # The odd value comes last, far beyond the first chunks.
    (lambda: pd.DataFrame({"k": range(100001), "v": ["x"] * 100000 + [{1}]}), ["Column v", "object", "set"]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("frame, parts", REFUSED_FRAMES)
def test_frame_with_a_column_the_engine_cannot_take_is_refused(threads, frame, parts):
    db = zelkordb.db({"-t": threads})
    db.run("kept(1). kept(X)?")
    before = snapshot(db)
    with pytest.raises(ValueError) as refused:
        db.load_df(frame(), "t")
    for part in parts:
        assert part in str(refused.value)
    assert snapshot(db) == before
    db.load_df(pd.DataFrame({"k": [1], "v": ["y"]}), "t")
    assert db.get_table("t", 2).tuples() == [(1, "y")]


MIB = 1 << 20
# A malloc arena, which a worker takes at its first allocation and keeps for the threads after it, holds 64 MiB
# of address space.
ARENA = 64 * MIB


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 4, 8])
def test_a_failed_request_gives_its_address_space_back(threads):
    # The head's rows of strings that do not fit: their bytes fill the address space left under 2 GiB.
    program = "p(A, B, C) :- n(A), n(B), n(C)."
    later = (2, 4, 8)
    results = run_out_of_memory({"-t": str(threads)}, program, rows=3000, strings=True, limit=2 << 30, rounds=3,
                                later=later)
    sizes = [(r["before"] // MIB, r["after"] // MIB, r["dropped"] // MIB, r["arenas_before"], r["arenas_after"])
             for r in results]
    for result in results:
        assert_failed_and_kept(result, later)
        assert result["dropped"] <= result["after"] + 16 * MIB, sizes
    # The first request's workers take their arenas; after that, a failed request ends with the address space
    # it started with, give or take less than an arena. How many workers allocate before the request fails
    # depends on how they are scheduled, so a later request may still make an arena the first one did not.
    assert results[0]["after"] - results[0]["before"] < (threads + 1) * ARENA, sizes
    for result in results[1:]:
        made = result["arenas_after"] - result["arenas_before"]
        assert abs(result["after"] - result["before"] - made * ARENA) < ARENA, sizes


@pytest.mark.release_only
def test_workers_out_of_memory_at_their_first_allocation_raise():
    # Too little address space for eight workers' arenas: each worker's first allocation fails, and throwing it
    # is the first use of the runtime's thread-local exception state.
    program = "e(1..200000). t(X, Y) :- e(X), e(Y), Y < X."
    for result in run_out_of_memory({"-t": "8"}, program, room=300, rounds=3, later=(2, 4, 8)):
        assert_failed_and_kept(result, (2, 4, 8))


# A request that writes a file and ends a recursion's set mark, run under an address-space limit: each limit makes
# it fail at another point, the last ones while the set's rows are copied at its end. Prints whether it failed, and
# whether the stored rows and the output folder are as before.
LIMITED_CHILD = r"""
import json, os, resource, sys
import pandas as pd
import zelkordb
limit, out = int(sys.argv[1]), sys.argv[2]
text = "a text too long to be stored inline, number %d"
n = 100000
db = zelkordb.db({"-t": "1"})
db.load_df(pd.DataFrame({"a": [text % 0, text % 0, text % 5]}), "p")
db.load_df(pd.DataFrame({"a": [text % i for i in range(n)], "b": [text % ((i + 1) % n) for i in range(n)]}), "e")
before = sorted(db.get_table("p", 1).tuples())
vm = next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + limit, resource.RLIM_INFINITY))
try:
    db.run('p(Y) :- p(X), e(X,Y). p(X)? s(1). &write_csv("%s";single_file=1;X) :- s(X).' % out)
    failed = False
except MemoryError:
    failed = True
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
after = sorted(db.get_table("p", 1).tuples())
print(json.dumps({"failed": failed, "rows": after == before if failed else len(after) == n,
                  "files": sorted(os.listdir(os.path.dirname(out)))}))
"""


@pytest.mark.release_only
def test_a_request_that_runs_out_of_memory_at_its_end_writes_no_file(tmp_path):
    def run(limit):
        folder = tempfile.mkdtemp(dir=tmp_path)
        done = subprocess.run([sys.executable, "-c", LIMITED_CHILD, str(limit), os.path.join(folder, "out.csv")],
                              capture_output=True, text=True, timeout=300, env=module_env())
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])

    # The smallest limit (to a quarter MiB) at which the request succeeds; the limits just below it fail late.
    step = 1 << 18
    low, high = 16 << 20, 512 << 20
    assert run(high) == {"failed": False, "rows": True, "files": ["out.csv"]}
    while high - low > step:
        middle = (low + high) // 2 // step * step
        if run(middle)["failed"]:
            low = middle
        else:
            high = middle
    for limit in range(high - 12 * step, high, step):
        result = run(limit)
        assert result["rows"], (limit, result)
        if result["failed"]:
            assert result["files"] == [], (limit, high, result)
