"""Reads and writes beside each other under a common descriptor limit: a read of a folder of many subfolders, and a
live writer whose hidden files outnumber what it keeps open while another write sweeps a folder it writes in."""
import csv
import fcntl
import os
import subprocess
import sys
import time

import zelkordb
from conftest import module_env

# The soft limit many systems give a process; the hard one too, which the module does not raise the soft one past.
LIMIT = 1024

LIMITED = r"""
import resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))
import zelkordb
""" % (LIMIT, LIMIT)


def run_limited(code, *args):
    return subprocess.Popen([sys.executable, "-c", LIMITED + code] + [str(a) for a in args], env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_read_of_a_folder_of_more_subfolders_than_the_descriptor_limit():
    count = LIMIT + 500
    for i in range(count):
        os.makedirs("data/part%d" % i)
        with open("data/part%d/f.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)
    child = run_limited(r"""
db = zelkordb.db({"-t": "4"})
db.run('r(X) :- &read_csv("data";;X). r(X)?')
print(sorted(x for (x,) in db.get_table("r", 1).tuples()) == list(range(int(sys.argv[1]))))
""", count)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out.strip() == "True"


def test_live_partition_writer_keeps_its_hidden_files_when_another_write_sweeps_a_partition_folder():
    partitions = 600
    os.makedirs("pp")
    held = os.open("pp", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        # Its 600 hidden files are more than it keeps open under the limit; it waits for pp's lock after writing them.
        writer = run_limited(r"""
n = int(sys.argv[1])
db = zelkordb.db({"-t": "2"})
db.run(" ".join("q(%d,%d)." % (i, 10 * i) for i in range(1, n + 1)) + ' &write_csv("pp";partitions="P";P,X) :- q(P,X).')
""", partitions)
        assert "Waiting for the lock" in writer.stderr.readline()
        hidden = [os.path.join("pp/P=1", n) for n in os.listdir("pp/P=1") if n.startswith(".")]
        assert len(hidden) == 1
        # Unchanged for an hour, as a file of a writer waiting that long is.
        old = time.time() - 3600
        os.utime(hidden[0], (old, old))
        # A write of a partition level takes turns with the writers of the folder above: it waits too, and the
        # waiting writer's file stays.
        other = run_limited('zelkordb.db({"-t": "1"}).run(\'q(5). &write_csv("pp/P=1/mine.csv";single_file=1;X) '
                            ':- q(X).\')')
        time.sleep(2)
        assert other.poll() is None
        assert os.path.exists(hidden[0])
    finally:
        fcntl.flock(held, fcntl.LOCK_UN)
        os.close(held)
    _, other_err = other.communicate(timeout=120)
    assert other.returncode == 0, other_err
    out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err
    placed = sorted(n for n in os.listdir("pp/P=1") if not n.startswith("."))
    assert len(placed) == 2 and "mine.csv" in placed
    theirs = [n for n in placed if n != "mine.csv"][0]
    with open(os.path.join("pp/P=1", theirs)) as handle:
        assert [row["X"] for row in csv.DictReader(handle)] == ["10"]
    assert len([d for d in os.listdir("pp") if d.startswith("P=")]) == partitions


def test_write_in_a_partition_folder_after_a_killed_overwrite_of_the_folder_above_keeps_what_it_set_aside():
    from test_killed_placing import start, steps_of
    write = '&write_csv("pp";partitions="P";P,X) :- q(P,X).'
    earlier, killed, mine = [(1, 1), (2, 2)], [(1, 7), (2, 8), (3, 9)], (1, 999)

    def facts(rows):
        return " ".join("q(%d,%d)." % row for row in rows)

    def setup(where):
        os.makedirs(where)
        os.chdir(where)
        zelkordb.db({"-t": "1"}).run(facts(earlier) + " " + write)
        # Written an hour ago, as earlier output often was.
        old = time.time() - 3600
        for directory, _, names in os.walk("pp"):
            for name in names:
                os.utime(os.path.join(directory, name), (old, old))

    root = os.getcwd()
    setup("count")
    request = facts(killed) + " " + write
    steps = steps_of(1, request)
    broken = []
    for point in range(1, steps + 1):
        os.chdir(root)
        setup("at%d" % point)
        child = start(1, request, point)
        child.communicate(timeout=120)
        zelkordb.db({"-t": "1"}).run('m(1,999). &write_csv("pp/P=1/mine.csv";single_file=1;P,X) :- m(P,X).')
        db = zelkordb.db({"-t": "1"})
        db.run('r(P,X) :- &read_csv("pp";;P,X). r(P,X)?')
        rows = sorted(db.get_table("r", 2).tuples())
        if rows not in (sorted(earlier + [mine]), sorted(killed + [mine])):
            broken.append((point, rows))
    assert broken == []


def test_write_of_one_subfolder_does_not_wait_for_a_lock_of_another_held_while_a_read_of_the_folder_above_waits():
    for name in ("R/a", "R/b"):
        os.makedirs(name)
        with open(name + "/f.csv", "w") as handle:
            handle.write("X\n1\n")
    held = os.open("R/b", os.O_RDONLY)
    # Another writer placing in R/b, for long.
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        reader = subprocess.Popen([sys.executable, "-c", 'import zelkordb; zelkordb.db({"-t": "1"}).run('
                                   '\'r(X) :- &read_csv("R";;X). r(X)?\')'], env=module_env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert "Waiting for the lock" in reader.stderr.readline()
        writer = subprocess.Popen([sys.executable, "-c", 'import zelkordb; zelkordb.db({"-t": "1"}).run('
                                   '\'q(2). &write_csv("R/a";;X) :- q(X).\')'], env=module_env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # R/a is locked by no writer: its write waits for no one but readers listing it.
            writer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        finished = writer.returncode
    finally:
        fcntl.flock(held, fcntl.LOCK_UN)
        os.close(held)
    writer.communicate(timeout=60)
    reader.communicate(timeout=60)
    assert finished == 0
