"""A single file's rows have no name until the request places them: what a kill at each step leaves, a placing that
runs short of descriptors or starts again after a wait, and a file the user makes at the name meanwhile."""
import os
import signal
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import line_of, module_env
from test_killed_placing import hidden_files, start, steps_of


def write(path, text):
    with open(path, "w") as handle:
        handle.write(text)


def read(path):
    with open(path) as handle:
        return handle.read()


# (name, the killed request, the files before it, each file's content as the killed request would leave it,
# whether it is placed by one rename over an earlier file, without a journal)
KILLED = [
    ("an overwrite of an existing file", 'q(5). q(6). &write_csv("d/f.csv";single_file=1;X) :- q(X).',
     {"d/f.csv": "X\n1\n"}, {"d/f.csv": "X\n5\n6\n"}, True),
    ("a new file", 'q(5). q(6). &write_csv("d/f.csv";single_file=1;X) :- q(X).', {}, {"d/f.csv": "X\n5\n6\n"},
     False),
    ("an append onto a missing file", 'q(5). &write_csv("d/f.csv";single_file=1,mode="append";X) :- q(X).', {},
     {"d/f.csv": "X\n5\n"}, False),
    ("an overwrite and an append of one file", 'q(5). r(7). &write_csv("d/f.csv";single_file=1;X) :- q(X). '
     '&write_csv("d/f.csv";single_file=1,mode="append";X) :- r(X).', {"d/f.csv": "X\n1\n"}, {"d/f.csv": "X\n5\n7\n"},
     True),
    ("two files of one folder", 'q(5). &write_csv("d/f.csv";single_file=1;X) :- q(X). '
     '&write_csv("d/g.csv";single_file=1;X) :- q(X).', {"d/f.csv": "X\n1\n"},
     {"d/f.csv": "X\n5\n", "d/g.csv": "X\n5\n"}, False),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,request_,before,after,replaces", KILLED, ids=[k[0] for k in KILLED])
def test_a_single_file_killed_at_any_step_leaves_nothing_hidden_once_its_folder_is_next_written(
        tmp_path, monkeypatch, threads, name, request_, before, after, replaces):
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    for path, text in before.items():
        write(path, text)
    total = steps_of(threads, request_)
    assert total > 0
    for point in range(1, total + 1):
        for path in after:
            if os.path.exists(path):
                os.remove(path)
        for path, text in before.items():
            write(path, text)
        child = start(threads, request_, point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL, point
        # Another file's write in the folder takes back what the kill left there, or finishes it. A kill about the
        # rename of a replacing file over the earlier one, which has no journal, may leave the earlier file's second
        # name and the new file's hidden one, as the README says.
        zelkordb.db({"-t": str(threads)}).run('k(1). &write_csv("d/other.csv";single_file=1;X) :- k(X).')
        left = hidden_files()
        if left and replaces:
            kinds = sorted(p[-4:] for p in left)
            assert kinds in ([".old"], [".old", ".tmp"]), (point, left)
            for path in left:
                os.remove(path)
        assert hidden_files() == [], point
        got = {path: read(path) for path in after if os.path.exists(path)}
        assert got in ({p: t for p, t in before.items() if p in after}, after), (point, got)
        os.remove("d/other.csv")


DESCRIPTORS_SHORT = r"""
import resource, sys
import zelkordb
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
request = "n(0). n(X+1) :- n(X), X < 300. " + '&write_csv("out";partitions="P";P,X) :- n(X), P = X. ' + " ".join(
    '&write_csv("f%d/s.csv";single_file=1;X) :- n(X), X < 3.' % i for i in range(int(sys.argv[1])))
zelkordb.db({"-t": "1"}).run(request)
"""


def test_single_files_beside_a_folder_output_short_of_descriptors_are_placed(tmp_path, monkeypatch):
    # The folder output closes files between writes; the single files let their descriptors go before the placing
    # too, named first.
    monkeypatch.chdir(tmp_path)
    for i in range(20):
        os.makedirs("f%d" % i)
        write("f%d/s.csv" % i, "X\n9\n")
    done = subprocess.run([sys.executable, "-c", DESCRIPTORS_SHORT, "20"], env=module_env(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-400:]
    assert all(read("f%d/s.csv" % i) == "X\n0\n1\n2\n" for i in range(20))
    assert len(os.listdir("out")) == 301
    assert hidden_files() == []


def test_a_placing_started_again_after_a_wait_for_a_lock_appends_the_rows_once(tmp_path, monkeypatch):
    # Another program holds g.csv locked: the placing lets everything go, waits, and starts again, copying the
    # append's rows onto the overwrite's file anew.
    monkeypatch.chdir(tmp_path)
    write("g.csv", "X\n1\n")
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, time; f = open('g.csv', 'r+'); "
                               "fcntl.lockf(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(1.5)"],
                              stdout=subprocess.PIPE, text=True)
    assert line_of(holder) == "held\n"
    zelkordb.db({"-t": "1"}).run(
        'a(10). b(20). c(30). &write_csv("f.csv";single_file=1;X) :- a(X). '
        '&write_csv("f.csv";single_file=1,mode="append";X) :- b(X). '
        '&write_csv("g.csv";single_file=1,mode="append";X) :- c(X).')
    holder.wait()
    assert read("f.csv") == "X\n10\n20\n"
    assert read("g.csv") == "X\n1\n30\n"


PAUSED = r"""
import ctypes, sys
import zelkordb
hook = ctypes.CDLL(sys.argv[1])
hook.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
db = zelkordb.db({"-t": "1"})
hook.pausing_steps_arm(0, 1, b"reached", b"release")
try:
    db.run('q(1). q(2). &write_csv("f.csv";single_file=1,mode="append";X) :- q(X).')
    print("placed")
except RuntimeError as error:
    print(str(error).splitlines()[0])
"""


def test_an_append_leaves_a_file_the_user_made_at_its_name_while_it_placed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pausing = os.path.join(os.path.dirname(zelkordb.__file__), "..", "preload", "libzelkor_pausing_steps.so")
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), pausing] if p)
    child = subprocess.Popen([sys.executable, "-c", PAUSED, pausing], env=env, stdout=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    while not os.path.exists("reached"):
        assert child.poll() is None and time.time() < deadline
        time.sleep(0.005)
    # The append found no file; one is made at the name before its rows are placed there.
    write("f.csv", "user line\n")
    open("release", "w").close()
    out, _ = child.communicate(timeout=60)
    assert read("f.csv") == "user line\n"
    assert out.strip().splitlines()[-1].startswith('Could not write file "f.csv": a file was made at its name'), out
    assert hidden_files() == []
