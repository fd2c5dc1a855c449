"""Kills at the last steps of a placing or a take-back, as they remove what they left: an append killed before its
first write with another program's lines after it, then the next append killed inside its take-back of it, reads
whole afterwards, the other program's lines among its rows (the journal goes before the request's hidden files, which
tell its bytes from others'). A journal left at its last step beside a file the user saved at the name since leaves
that file read as it is."""
import json
import os
import subprocess
import sys

import pytest

import zelkordb
from conftest import module_env

PRELOAD = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                       "libzelkor_killing_steps.so")
CHILD = r"""
import ctypes, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
db.load_df(pd.DataFrame({"x": np.arange(case["first"], case["first"] + case["rows"], dtype=np.int64)}), "big")
hook = ctypes.CDLL(case["killing"])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_arm(case["kill"])
db.run('&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).')
"""
OTHERS = b"-1000014\n-1000015\n-1000016\n"


def killed_append(threads, first, rows, kill):
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PRELOAD] if p)
    case = {"threads": threads, "first": first, "rows": rows, "kill": kill, "killing": PRELOAD}
    assert subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], env=env,
                          capture_output=True).returncode < 0


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("rows", [3, 20000])
def test_a_take_back_killed_as_it_ends_leaves_another_programs_lines_read(tmp_path, monkeypatch, threads, rows):
    monkeypatch.chdir(tmp_path)
    with open("s.csv", "wb") as handle:
        handle.write(b"X\n-1\n")
    killed_append(threads, 500000, rows, 1)
    with open("s.csv", "ab") as handle:
        handle.write(OTHERS)
    killed_append(threads, 600000, 3, 2)
    assert open("s.csv", "rb").read() == b"X\n-1\n" + OTHERS
    db = zelkordb.db({"-t": str(threads)})
    db.run('r(X) :- &read_csv("s.csv";;X). r(X)?')
    assert sorted(r[0] for r in db.get_table("r", 1).tuples()) == [-1000016, -1000015, -1000014, -1]
    assert open("s.csv", "rb").read() == b"X\n-1\n" + OTHERS


def rename_over():
    with open("s.csv.new", "wb") as handle:
        handle.write(b"X\n-3\n")
    os.rename("s.csv.new", "s.csv")


def remove_and_write():
    os.unlink("s.csv")
    with open("s.csv", "wb") as handle:
        handle.write(b"X\n-3\n")


# What leaves the journal: (first row, kill step) of each killed append; the user replaces the file after the first.
LAST_STEPS = [
    # Killed at the journal's removal: the rows written, the journal committed, the hidden file gone.
    ("an append killed once it committed", [(100000, 3)]),
    # A first append killed before its rows; the next one's take-back of it killed as it ends.
    ("a take-back killed as it ends", [(100000, 1), (200000, 2)]),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("replace", [rename_over, remove_and_write], ids=["renamed over", "removed and written anew"])
@pytest.mark.parametrize("name,kills", LAST_STEPS, ids=[k[0] for k in LAST_STEPS])
def test_a_journal_left_at_its_last_step_leaves_a_file_saved_at_the_name_read(tmp_path, monkeypatch, threads,
                                                                                replace, name, kills):
    monkeypatch.chdir(tmp_path)
    with open("s.csv", "wb") as handle:
        handle.write(b"X\n-1\n")
    for i, (first, kill) in enumerate(kills):
        killed_append(threads, first, 50, kill)
        if i == 0:
            replace()
    db = zelkordb.db({"-t": str(threads)})
    db.run('r(X) :- &read_csv("s.csv";;X). r(X)?')
    assert sorted(r[0] for r in db.get_table("r", 1).tuples()) == [-3]
    assert open("s.csv", "rb").read() == b"X\n-3\n"
