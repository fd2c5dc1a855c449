"""An append killed before its first write, another program's lines appended after it, then the next append killed
inside its take-back of the first, as it removes what it left: the file is read whole afterwards, the other program's
lines among its rows. The journal goes before the request's hidden files, which tell its bytes from others'."""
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
