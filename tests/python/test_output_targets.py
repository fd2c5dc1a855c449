"""Odd targets of "&write_csv" and "&write_parquet" (a partition folder that is a link, a FIFO or a device, names
as long as the file system takes, one file named through a link from another folder) and engine reads of a
folder while another process overwrites it: the files left on disk, read back with Python's csv module."""
import csv
import io
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import line_of, module_env


def run(program, threads=2):
    db = zelkordb.db({"-t": str(threads)})
    db.run(program)
    return db


def facts(name, values):
    return " ".join("%s(%s)." % (name, ",".join(repr(v) if isinstance(v, int) else '"%s"' % v for v in row))
                    for row in values)


def csv_rows(path):
    """The rows of a CSV file below its header, as the csv module reads them."""
    with open(path, newline="") as handle:
        lines = list(csv.reader(handle))
    return [tuple(row) for row in lines[1:]]


def csv_files_below(root):
    """Every visible CSV file below root, links to folders followed (as the engine's reads follow them)."""
    found = []
    for directory, folders, names in os.walk(root, followlinks=True):
        found += [os.path.join(directory, name) for name in names if name.endswith(".csv") and name[0] != "."]
    return sorted(found)


def hidden_files(root="."):
    return [os.path.join(d, n) for d, _, names in os.walk(root, followlinks=True) for n in names if n[0] == "."]


# (case, rows written first, rows of the overwrite, partition moved behind a link): the overwrite writes through
# the link, so the earlier files of its pattern there go as those in the folder itself do.
LINKED_PARTITIONS = [
    ("the overwrite writes the linked partition", [("a", 1), ("b", 2)], [("a", 3), ("b", 4)], "P=b"),
    ("only the linked partition", [("a", 1), ("b", 2), ("b", 5)], [("b", 4)], "P=b"),
    ("a level below the link", [("a", 1), ("b", 2)], [("b", 4)], "P=b/Q=1"),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case, first, second, linked", LINKED_PARTITIONS, ids=[c[0] for c in LINKED_PARTITIONS])
def test_an_overwrite_through_a_linked_partition_leaves_only_its_own_rows_there(case, first, second, linked, threads):
    partitions = "P" if linked == "P=b" else "P,Q"
    columns = "P,X" if linked == "P=b" else "P,Q,X"
    body = "q(P,X)" if linked == "P=b" else "q(P,X), Q = 1"
    write = '&write_csv("pp";partitions="%s";%s) :- %s.' % (partitions, columns, body)
    run(facts("q", first) + " " + write, threads)
    top = linked.split("/")[0]
    os.makedirs("elsewhere")
    os.rename(os.path.join("pp", top), os.path.join("elsewhere", top))
    os.symlink(os.path.abspath(os.path.join("elsewhere", top)), os.path.join("pp", top))
    with open(os.path.join("elsewhere", top, "notes.txt"), "w") as f:
        f.write("mine")
    run(facts("q", second) + " " + write, threads)
    got = sorted(row for path in csv_files_below("pp") for row in csv_rows(path))
    wanted = sorted((p, "1", str(x)) if linked != "P=b" else (p, str(x)) for p, x in second)
    assert got == wanted, "old and new rows mixed"
    with open(os.path.join("elsewhere", top, "notes.txt")) as f:
        assert f.read() == "mine"
    assert not hidden_files()
    back = run('r(%s) :- &read_csv("pp";;%s). r(%s)?' % (columns, columns, columns))
    assert len(back.get_table("r", len(columns.split(","))).tuples()) == len(second)


def special_node(kind, name):
    if kind == "fifo":
        os.mkfifo(name)
    else:
        try:
            os.mknod(name, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the null device, made here
        except PermissionError:
            pytest.skip("making a device needs root")


REQUEST = """
import sys, zelkordb
db = zelkordb.db({"-t": "2"})
try:
    db.run(sys.argv[1])
    print("ok")
except Exception as error:
    print(str(error).splitlines()[0])
"""


def run_in_child(program, timeout=20):
    """The first line of the request's error, or "ok"; "blocked" when it has not ended within the timeout."""
    child = subprocess.Popen([sys.executable, "-c", REQUEST, program], env=module_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        out, _ = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return "blocked"
    return out.strip().splitlines()[-1] if out.strip() else "no answer"


ODD_TARGETS = [
    ("fifo", "t.csv", '&write_csv("t.csv";single_file=1,mode="append";X) :- k(X).'),
    ("fifo", "t.csv", '&write_csv("t.csv";single_file=1;X) :- k(X).'),
    ("fifo", "t.parquet", '&write_parquet("t.parquet";single_file=1;X) :- k(X).'),
    ("device", "t.csv", '&write_csv("t.csv";single_file=1,mode="append";X) :- k(X).'),
    ("device", "t.csv", '&write_csv("t.csv";single_file=1;X) :- k(X).'),
    ("device", "t.parquet", '&write_parquet("t.parquet";single_file=1;X) :- k(X).'),
]


@pytest.mark.parametrize("kind, name, write", ODD_TARGETS)
def test_a_fifo_or_a_device_as_target_is_refused_at_once_as_an_input_of_that_kind_is(kind, name, write):
    special_node(kind, name)
    refusal = 'Cannot open file "%s": not a regular file' % name
    assert run_in_child('k(X) :- &read_csv("%s";;X).' % name) == refusal
    assert run_in_child("k(1). k(2). " + write) == refusal
    assert sorted(os.listdir(".")) == [name, "zkdb.log"]
    mode = os.lstat(name).st_mode
    assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISCHR(mode), "the node is left as it was"


# Names of 217 to 255 bytes: a hidden name of the full stem would not fit.
LONG_NAMES = [(".csv", 218, "M"), (".csv", 255, "M"), (".csv", 255, "\u00e9"), (".parquet", 222, "M"),
              (".parquet", 255, "M")]


def long_name(extension, length, letter):
    stem = letter * ((length - len(extension)) // len(letter.encode()))
    stem += "M" * (length - len(extension) - len(stem.encode()))
    name = stem + extension
    assert len(name.encode()) == length
    return name


def read_back(name):
    if name.endswith(".csv"):
        return sorted(int(row[0]) for row in csv_rows(name))
    db = run('r(X) :- &read_parquet("%s";;X). r(X)?' % name)
    return sorted(x for (x,) in db.get_table("r").tuples())


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("extension, length, letter", LONG_NAMES)
def test_a_single_file_named_as_long_as_the_file_system_takes_is_written(extension, length, letter, threads):
    name = long_name(extension, length, letter)
    atom = "&write_csv" if extension == ".csv" else "&write_parquet"
    run('k(1). k(2). %s("%s";single_file=1;X) :- k(X).' % (atom, name), threads)
    assert read_back(name) == [1, 2]
    # Replaced beside another output of the request: the earlier file waits under a hidden name of its own.
    run('k(3). %s("%s";single_file=1;X) :- k(X). &write_csv("side";;X) :- k(X).' % (atom, name), threads)
    assert read_back(name) == [3]
    if extension == ".csv":
        run('k(4). k(5). &write_csv("%s";single_file=1,mode="append";X) :- k(X).' % name, threads)
        assert read_back(name) == [3, 4, 5]
    assert not hidden_files()
    assert sorted(os.listdir(".")) == sorted([name, "side", "zkdb.log"])


APPEND_ROWS = 200000


@pytest.mark.parametrize("rounds", [6])
def test_two_dbs_appending_to_one_file_by_two_names_both_append_whole_blocks(rounds):
    os.makedirs("a")
    os.makedirs("b")
    os.symlink(os.path.abspath("a/s.csv"), "b/s.csv")
    bases = [10 ** 7, 2 * 10 ** 7]
    dbs = []
    for base, name in zip(bases, ["a/s.csv", "b/s.csv"]):
        db = zelkordb.db({"-t": "2"})
        db.load_df(pd.DataFrame({"x": np.arange(APPEND_ROWS, dtype=np.int64) + base}), "t")
        dbs.append((db, '&write_csv("%s";single_file=1,mode="append";X) :- t(X).' % name))
    failed = []
    for number in range(rounds):
        with open("a/s.csv", "w") as f:
            f.write("X\n0\n")
        results = [None, None]
        barrier = threading.Barrier(2)

        def append(i):
            barrier.wait()
            try:
                dbs[i][0].run(dbs[i][1])
                results[i] = "ok"
            except Exception as error:
                results[i] = str(error).splitlines()[0]

        threads = [threading.Thread(target=append, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        body = [int(row[0]) for row in csv_rows("a/s.csv")][1:]
        blocks = sorted([sorted(body[:APPEND_ROWS]), sorted(body[APPEND_ROWS:])])
        if results != ["ok", "ok"] or blocks != [list(range(b, b + APPEND_ROWS)) for b in bases]:
            failed.append((number, results))
    assert os.path.islink("b/s.csv")
    assert not failed, "%d of %d rounds refused an append or tore a block: %s" % (len(failed), rounds, failed[:2])


BESIDE = """
import collections, os, sys, threading, zelkordb


def write(rounds, program):
    for number in range(rounds):
        db = zelkordb.db({"-t": "8"})
        facts = " ".join("t(%d,%d,%d)." % (number, x % 5, x) for x in range(4000))
        db.run(facts + " " + program)
        if role == "write":
            print("wrote", number, flush=True)


def read(reads, kind, done):
    db = zelkordb.db({"-t": "4"})
    for number in range(reads):
        if done():
            break
        try:
            if kind == "sql":
                db.sql("SELECT W, COUNT(X) FROM 'out' GROUP BY W")
                found = sorted(db.get_table("query").tuples())
            else:
                db.run('r%d(W,X) :- &read_csv("out";;W,X). r%d(W,X)?' % (number, number))
                found = sorted(collections.Counter(w for w, _ in db.get_table("r%d" % number, 2).tuples()).items())
            print("@" + repr(found), flush=True)
        except Exception as error:
            print("@error " + str(error).splitlines()[0], flush=True)


role, program, kind = sys.argv[1:4]
if role == "write":
    write(200, program)
elif role == "read":
    read(150, kind, lambda: os.path.exists("stop"))
else:
    writer = threading.Thread(target=write, args=(200, program))
    writer.start()
    read(150, kind, lambda: not writer.is_alive())
    writer.join()
"""

# A read of the folder gives one overwrite's whole output: one W, every row of it; the writer and the reader in
# two processes, or on two threads of one.
FOLDER_READS = [
    ("folder", '&write_csv("out";;W,X) :- t(W,P,X).', "read_csv"),
    ("folder by SQL", '&write_csv("out";;W,X) :- t(W,P,X).', "sql"),
    ("partitioned folder", '&write_csv("out";partitions="P";W,P,X) :- t(W,P,X).', "read_csv"),
    ("partitioned folder by SQL", '&write_csv("out";partitions="P";W,P,X) :- t(W,P,X).', "sql"),
    ("parquet folder by SQL", '&write_parquet("out";;W,X) :- t(W,P,X).', "sql"),
]


@pytest.mark.parametrize("processes", [2, 1])
@pytest.mark.parametrize("case, write, reader", FOLDER_READS, ids=[c[0] for c in FOLDER_READS])
def test_engine_reads_of_a_folder_beside_its_overwrites_take_one_whole_output(case, write, reader, processes):
    run(" ".join("t(-1,%d,%d)." % (x % 5, x) for x in range(4000)) + " " + write)

    def start(role):
        return subprocess.Popen([sys.executable, "-c", BESIDE, role, write, reader], env=module_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    if processes == 2:
        writer = start("write")
        assert line_of(writer).startswith("wrote")
        reads = start("read")
        writer.communicate(timeout=300)
        open("stop", "w").close()
    else:
        reads = start("both")
    out, _ = reads.communicate(timeout=300)
    answers = [line.strip()[1:] for line in out.splitlines() if line.startswith("@")]
    assert len(answers) > 20, "too few reads beside the writes"
    wrong = [a for a in answers if a.startswith("error") or len(eval(a)) != 1 or eval(a)[0][1] != 4000]
    assert not wrong, "%d of %d reads failed or took parts of several outputs: %s" % (len(wrong), len(answers),
                                                                                      wrong[:3])


LIMITED_READ = """
import resource, sys, zelkordb
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
db = zelkordb.db({"-t": sys.argv[3]})
try:
    if sys.argv[1].startswith("SELECT"):
        db.sql(sys.argv[1])
        print(sorted(db.get_table("query").tuples()))
    else:
        db.run(sys.argv[1])
        print(len(db.get_table("r", 1).tuples()))
except Exception as error:
    print(str(error).splitlines()[0])
"""

# (case, files, descriptor limit, read, answer): as many files as the reader alone can keep open at that limit.
LIMITED_READS = [
    ("a folder", 300, 400, 'r(X) :- &read_csv("m";;X). r(X)?', "300"),
    ("a pattern", 300, 400, 'r(X) :- &read_csv("m/*.csv";;X). r(X)?', "300"),
    ("SQL", 300, 400, "SELECT COUNT(X) FROM 'm'", "[(300,)]"),
    ("a folder at a usual limit", 700, 1024, 'r(X) :- &read_csv("m";;X). r(X)?', "700"),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case, count, limit, request_text, answer", LIMITED_READS, ids=[c[0] for c in LIMITED_READS])
def test_a_read_of_many_files_near_the_descriptor_limit_reads_them_all(case, count, limit, request_text, answer,
                                                                       threads):
    os.makedirs("m")
    for i in range(count):
        with open(os.path.join("m", "%04d.csv" % i), "w") as f:
            f.write("X\n%d\n" % i)
    child = subprocess.run([sys.executable, "-c", LIMITED_READ, request_text, str(limit), str(threads)],
                           env=module_env(), capture_output=True, text=True, timeout=60)
    assert child.stdout.strip().splitlines()[-1] == answer
