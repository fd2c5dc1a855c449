"""Every descriptor the engine holds is close-on-exec: a child process the caller starts while a read or a write is
under way (subprocess, os.system) inherits none of the engine's files or folders. The request is paused midway at one
of its system calls and the flags of the descriptors it holds are read from /proc/<pid>/fdinfo."""
import json
import os
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import PausedChild, module_env

O_CLOEXEC = 0o2000000

# Runs `request`, paused at its `at`-th step of `kind` (see tests/preload/pausing_steps.cpp) until `release` exists;
# with `limit`, under that many descriptors (the hard limit too, which the module raises the soft one to), so that a
# read of a folder of more files opens each by its name.
CHILD = r"""
import ctypes, json, resource, sys
case = json.loads(sys.argv[1])
if case["limit"]:
    resource.setrlimit(resource.RLIMIT_NOFILE, (case["limit"], case["limit"]))
import numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": "2"})
db.load_df(pd.DataFrame({"x": np.arange(1000, 1000 + case["rows"], dtype=np.int64)}), "big")
hook = ctypes.CDLL(case["pause"])
hook.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
hook.pausing_steps_arm(case["kind"], case["at"], case["reached"].encode(), case["release"].encode())
print("started", flush=True)
db.run(case["request"])
print("@done", flush=True)
"""


def preload(name):
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload", name)


class Child(PausedChild):
    def __init__(self, request, kind, at, rows, limit):
        pause = preload("libzelkor_pausing_steps.so")
        self.start(CHILD, {"request": request, "kind": kind, "at": at, "rows": rows, "limit": limit, "pause": pause},
                   [pause])


def held_below(pid, folder):
    """{path relative to folder: close-on-exec} of each descriptor of process pid that leads into folder."""
    held = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        except FileNotFoundError:
            continue  # closed meanwhile
        if target == folder or target.startswith(folder + "/"):
            held[os.path.relpath(target, folder)] = bool(flags & O_CLOEXEC)
    return held


def one_file():
    os.mkdir("a")
    with open("a/f.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % v for v in range(300)))


def many_files():
    os.mkdir("many")
    for f in range(1500):
        with open("many/part%04d.csv" % f, "w") as handle:
            handle.write("X\n%d\n" % f)


# (name, make the files, request, pause kind, at which step, rows of big/1, descriptor limit, a file it must hold)
CASES = [
    ("a read of a file it holds", one_file, 'r(X) :- &read_csv("a/f.csv";;X). r(X)?', 2, 1, 0, 0, "a/f.csv"),
    ("a read of more files than descriptors", many_files, 'r(X) :- &read_csv("many";;X). r(X)?', 2, 700, 0, 256,
     "many/"),
    ("an append by its own name", one_file, '&write_csv("a/f.csv";single_file=1,mode="append";X) :- big(X).', 2, 1,
     100000, 0, "a/f.csv"),
    ("an append of a folder of files", many_files, '&write_csv("many";mode="append";X) :- big(X).', 1, 1, 100000,
     256, "many"),
    ("a write of a Parquet file", one_file, '&write_parquet("a/p.parquet";single_file=1;X) :- big(X).', 0, 1, 100000,
     0, "a"),
]


@pytest.mark.parametrize("name,make,request_text,kind,at,rows,limit,held", CASES, ids=[c[0] for c in CASES])
def test_every_descriptor_the_engine_holds_midway_is_close_on_exec(tmp_path, monkeypatch, name, make, request_text,
                                                                     kind, at, rows, limit, held):
    monkeypatch.chdir(tmp_path)
    make()
    child = Child(request_text, kind, at, rows, limit)
    try:
        child.wait_reached()
        folder = os.path.realpath(tmp_path)
        descriptors = held_below(child.child.pid, folder)
    finally:
        child.release()
        out, err = child.child.communicate(timeout=300)
    assert "@done" in out, err
    assert any(path.startswith(held) for path in descriptors), descriptors
    assert [path for path, cloexec in descriptors.items() if not cloexec] == [], descriptors
