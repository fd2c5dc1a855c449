"""An append onto a file that holds blank lines only (what a killed or failed append's rows become where the engine
cannot cut them out, or line breaks another program left) writes the header a new file gets, after those blank
lines: every reader skips blank lines before a header as after it, so the header is still the file's first line and
no row is taken for the column names. Read back by the engine (header found, given, typed, at 1 and 8 threads),
pandas and Python's csv module."""
import contextlib
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pandas as pd
import pytest

import zelkordb
from conftest import module_env
from folders_on_file_systems import folder_holding_f_csv

AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
OWNER, OTHER = 64131, 64132
KILLING = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                       "libzelkor_killing_steps.so")
ROWS = [(1, 10), (2, 20)]
APPEND = 'r(1, 10). r(2, 20). &write_csv("s.csv";single_file=1,mode="append"%s;K,V) :- r(K, V).'

# What the file holds before the append: blank lines only, of line feeds or of carriage returns and line feeds; the
# longest run crosses the blocks the append looks at them in and a parallel read's first split.
BLANK = [
    ("one line feed", b"\n"),
    ("three line feeds", b"\n\n\n"),
    ("carriage returns and line feeds", b"\r\n\r\n\r\n"),
    ("a run longer than a block", b"\n" * 200001),
]
# The request's option, whether it writes a header onto an emptied file, and the reads' options that must give the
# rows back (COLUMNS and TYPED stand for the columns' names and their types).
HEADERS = [
    ("a header", "", True, [";", ";header=1", ';columns="TYPED"', ';header=1,columns="TYPED"']),
    ("header=0", ",header=0", False, [';header=0,columns_mapping="COLUMNS"', ';header=0,columns="TYPED"']),
]
# The columns appended: one column's blank lines are no rows either.
WIDTHS = [("two columns", ["K", "V"]), ("one column", ["K"])]


def body_lines(data):
    return sorted(line for line in data.split(b"\n") if line)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("width,names", WIDTHS, ids=[w[0] for w in WIDTHS])
@pytest.mark.parametrize("headed,option,header,reads", HEADERS, ids=[h[0] for h in HEADERS])
@pytest.mark.parametrize("blank_name,blank", BLANK, ids=[b[0] for b in BLANK])
def test_an_append_onto_blank_lines_only_writes_the_header_after_them(tmp_path, blank_name, blank, headed, option,
                                                                     header, reads, width, names, threads):
    path = tmp_path / "s.csv"
    path.write_bytes(blank)
    variables = ",".join(names)
    rows = [r[:len(names)] for r in ROWS]
    db = zelkordb.db({"-t": str(threads), "-l": "/dev/null"})
    db.run('r(1, 10). r(2, 20). &write_csv("s.csv";single_file=1,mode="append"%s;%s) :- r(K, V).' % (option, variables))
    data = path.read_bytes()
    # The blank lines stay as they were; the header follows them, then the rows.
    assert data[:len(blank)] == blank
    after = data[len(blank):]
    if header:
        assert after[:len(variables) + 1] == (variables + "\n").encode(), data[-64:]
        after = after[len(variables) + 1:]
    assert body_lines(after) == [",".join(map(str, r)).encode() for r in rows] and after.endswith(b"\n"), data[-64:]
    for options in reads:
        options = options.replace("TYPED", ";".join(n + ":BIGINT" for n in names)).replace(
            "COLUMNS", ";".join("%s:column%d" % (n, i) for i, n in enumerate(names)))
        reader = zelkordb.db({"-t": str(threads), "-l": "/dev/null"})
        reader.run('back(%s) :- &read_csv("%s"%s;%s). back(%s)?' % (variables, path, options, variables, variables))
        assert sorted(reader.get_table("back", len(names)).tuples()) == rows, options
    frame = pd.read_csv(path, header=0 if header else None)
    assert sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False)) == rows
    records = [r for r in csv.reader(io.StringIO(data.decode(), newline="")) if r]
    assert records[:1 if header else 0] == ([names] if header else [])
    assert sorted(tuple(int(v) for v in r) for r in records[1 if header else 0:]) == rows


@pytest.mark.parametrize("threads", [1, 8])
def test_a_file_whose_blank_lines_lead_to_rows_gets_no_header(tmp_path, threads):
    # Its first line that is not blank is its header already.
    path = tmp_path / "s.csv"
    path.write_bytes(b"\n\nK,V\n5,50\n")
    db = zelkordb.db({"-t": str(threads), "-l": "/dev/null"})
    db.run(APPEND % "")
    data = path.read_bytes()
    assert data[:11] == b"\n\nK,V\n5,50\n" and body_lines(data[11:]) == [b"1,10", b"2,20"]
    db.run('back(K, V) :- &read_csv("%s";;K,V). back(K, V)?' % path)
    assert sorted(db.get_table("back", 2).tuples()) == [(1, 10), (2, 20), (5, 50)]


# Appends 400,000 rows onto s.csv, killed after its header and first write of rows onto the file.
KILLED = r"""
import ctypes, sys
import numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": sys.argv[1], "-l": "/dev/null"})
db.load_df(pd.DataFrame({"k": np.arange(1000000, 1400000, dtype=np.int64)}), "big")
hook = ctypes.CDLL(sys.argv[2])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_arm(3)
db.run('&write_csv("s.csv";single_file=1,mode="append";K,V) :- big(K), V = K + 1.')
"""

# Appends ROWS onto s.csv (taking the killed rows back first), then reads them back: the rows, or the error.
AGAIN = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": sys.argv[1], "-l": "/dev/null"})
try:
    if sys.argv[2] == "append":
        db.run(%r)
    db.run('back(K, V) :- &read_csv("s.csv";;K,V). back(K, V)?')
    print(json.dumps(sorted(db.get_table("back", 2).tuples())))
except RuntimeError as error:
    print(json.dumps(str(error)))
""" % (APPEND % "")

# Where the take-back gets no write lease, so the killed rows become line feeds: another program has the file open
# (a log viewer, which refuses the lease to its owner too), ramfs (no leases at all), another user's file.
# (name, the file system, who appends, the folder's mode, the file's mode, whether a reader holds the file open)
PLACES = [
    ("the owner beside a reader", "the test folder's", OWNER, 0o755, 0o644, True),
    ("the owner on ramfs", "ramfs", OWNER, 0o755, 0o644, False),
    ("another user in a sticky folder", "tmpfs", OTHER, 0o1777, 0o666, False),
]


def user_prefix(user):
    if not AS_ROOT:
        return []
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]


@contextlib.contextmanager
def folder_of(tmp_path, file_system, user, folder_mode, file_mode, content):
    """A folder on the file system named holding s.csv of `content`, OWNER's, of the modes given; without root, only
    this user's own file in the test's folder."""
    if not AS_ROOT and (user != OWNER or file_system != "the test folder's"):
        pytest.skip("runs children as other users and mounts file systems: needs root and setpriv")
    root = tempfile.mkdtemp(prefix="zelkor-blankhead-", dir="/tmp") if AS_ROOT else str(tmp_path)
    os.chmod(root, 0o755)
    try:
        with folder_holding_f_csv(root, file_system, content, OWNER, folder_mode, OWNER, file_mode,
                                  give=AS_ROOT) as folder:
            os.rename(os.path.join(folder, "f.csv"), os.path.join(folder, "s.csv"))
            yield folder
    finally:
        if AS_ROOT:
            shutil.rmtree(root)


def run_as(user, folder, script, *arguments, preload=None):
    """Runs `script` as `user` (this process's user without root) in `folder`, with `preload` loaded first."""
    env = module_env()
    if preload:
        env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), preload] if p)
    return subprocess.run(user_prefix(user) + [sys.executable, "-c", script] + list(arguments), cwd=folder, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("before", [b"", b"\n\n"], ids=["an emptied file", "a file of blank lines"])
@pytest.mark.parametrize("place,file_system,user,folder_mode,file_mode,viewed", PLACES, ids=[p[0] for p in PLACES])
def test_an_append_after_a_take_back_that_left_line_feeds_only_writes_the_header(
        tmp_path, place, file_system, user, folder_mode, file_mode, viewed, before, threads):
    with folder_of(tmp_path, file_system, user, folder_mode, file_mode, before) as folder:
        path = os.path.join(folder, "s.csv")
        viewer = os.open(path, os.O_RDONLY) if viewed else None
        try:
            killed = run_as(user, folder, KILLED, str(threads), KILLING, preload=KILLING)
            assert killed.returncode < 0, killed.stderr
            left = open(path, "rb").read()
            # The killed request's header and some of its rows, after what the file held.
            assert left.startswith(before + b"K,V\n") and len(left) > len(before) + 4, left[:64]
            done = run_as(user, folder, AGAIN, str(threads), "append")
            assert done.returncode == 0, done.stderr
            assert json.loads(done.stdout.strip().splitlines()[-1]) == [list(r) for r in ROWS], done.stdout[-300:]
        finally:
            if viewer is not None:
                os.close(viewer)
        data = open(path, "rb").read()
        # The killed bytes are line feeds in place, the file's length kept; the new header follows them as the file's
        # first line, then the rows.
        assert data[:len(left)] == before + b"\n" * (len(left) - len(before))
        assert data[len(left):len(left) + 4] == b"K,V\n" and body_lines(data[len(left) + 4:]) == [b"1,10", b"2,20"]
        for reader, t in [(user, 1), (user, 8), (OWNER, 8)]:
            read = run_as(reader, folder, AGAIN, str(t), "read")
            assert json.loads(read.stdout.strip().splitlines()[-1]) == [list(r) for r in ROWS], read.stderr
        frame = pd.read_csv(path)
        assert sorted(zip(frame["K"], frame["V"])) == ROWS
