"""An overwrite killed while another program's file, renamed over a target it places, stands under a hidden name of
the request (swapped with the new file, or given a second name to keep the earlier file by): the next writer of the
folder leaves the other program's file at its name, and the folder reads and writes again."""
import os
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import module_env

PRELOADS = os.path.join(os.path.dirname(zelkordb.__file__), "..", "preload")
PAUSING = os.path.join(PRELOADS, "libzelkor_pausing_steps.so")
KILLING = os.path.join(PRELOADS, "libzelkor_killing_steps.so")

# Paused before the argv[3]-th placing step, killed at the argv[4]-th step counted from the same moment.
CHILD = r"""
import ctypes, sys
import zelkordb
pausing = ctypes.CDLL(sys.argv[1])
killing = ctypes.CDLL(sys.argv[2])
pausing.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
db = zelkordb.db({"-t": "1"})
pausing.pausing_steps_arm(0, int(sys.argv[3]), b"reached", b"release")
killing.killing_steps_arm(int(sys.argv[4]))
db.run(sys.argv[5])
"""

EARLIER = b"the earlier file\n"
OTHERS = b"Y\nthe other program's file\n"


def put(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


# (the target the other program renames its file over, the placing step it does so before, the step of the kill)
KILLS = [
    # Step 3 swaps the new a.csv with the target (the earlier file kept under a second name); the kill comes before
    # the swap back that the other program's file at the target calls for.
    ("a.csv", 3, 3),
    # Step 4 gives b.csv's file a second name to keep it by; the kill comes before that name, found to be the other
    # program's file, is taken away again.
    ("b.csv", 4, 5),
]


@pytest.mark.xfail(strict=True, reason="the take-back meets the other program's file under a hidden name of the "
                                       "request and refuses the folder")
@pytest.mark.parametrize("target,pause,kill", KILLS, ids=[k[0] for k in KILLS])
def test_a_kill_while_another_programs_file_stands_under_a_hidden_name_leaves_it_at_its_name(
        tmp_path, monkeypatch, target, pause, kill):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    put("out/a.csv", EARLIER)
    put("out/b.csv", b"b's earlier file\n")
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PAUSING, KILLING] if p)
    request = ('q(1). q(2). &write_csv("out/a.csv";single_file=1;X) :- q(X). '
               '&write_csv("out/b.csv";single_file=1;X) :- q(X).')
    child = subprocess.Popen([sys.executable, "-c", CHILD, PAUSING, KILLING, str(pause), str(kill), request], env=env)
    deadline = time.time() + 60
    while not os.path.exists("reached"):
        assert child.poll() is None and time.time() < deadline
        time.sleep(0.005)
    put("out/%s.saving" % target, OTHERS)
    os.replace("out/%s.saving" % target, "out/" + target)
    open("release", "w").close()
    assert child.wait(timeout=60) == -9
    zelkordb.db({"-t": "1"}).run('r(3). &write_csv("out/c.csv";single_file=1;X) :- r(X).')
    with open("out/" + target, "rb") as handle:
        assert handle.read() == OTHERS
    with open("out/c.csv", "rb") as handle:
        assert handle.read() == b"X\n3\n"
