"""An overwrite killed while another program's file, renamed over a target it places, stands under a hidden name of
the request (swapped with the new file, or given a second name to keep the earlier file by): the next writer of the
folder leaves the other program's file at its name, and the folder reads and writes again."""
import ctypes
import os
import re
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import OWN_JOURNAL, module_env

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


def folder():
    """What out/ holds, the request's uuid in a hidden name shown as *, the journal aside."""
    held = {}
    for name in os.listdir("out"):
        if name != OWN_JOURNAL:
            with open(os.path.join("out", name), "rb") as handle:
                held[re.sub(r"\.[0-9a-f-]{36}\.", ".*.", name)] = handle.read()
    return held


def spawn(pause, kill, request):
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PAUSING, KILLING] if p)
    return subprocess.Popen([sys.executable, "-c", CHILD, PAUSING, KILLING, str(pause), str(kill), request], env=env)


REQUEST = ('q(1). q(2). &write_csv("out/a.csv";single_file=1;X) :- q(X). '
           '&write_csv("out/b.csv";single_file=1;X) :- q(X).')
AFTER = {"c.csv": b"X\n3\n"}


# (the target the other program renames its file over, the placing step it does so before, the step of the kill,
# what the folder holds afterwards but c.csv)
KILLS = [
    # Step 3 swaps the new a.csv with the target (the earlier file kept under a second name); the kill comes before
    # the swap back that the other program's file at the target calls for. The earlier file stays under its second
    # name, as the target is not free.
    ("a.csv", 3, 3, {"a.csv": OTHERS, ".a.*.old": EARLIER, "b.csv": b"b's earlier file\n"}),
    # Step 4 gives b.csv's file a second name to keep it by; the kill comes before that name, found to be the other
    # program's file, is taken away again. a.csv, placed already, gets its earlier file back.
    ("b.csv", 4, 5, {"a.csv": EARLIER, "b.csv": OTHERS}),
]


@pytest.mark.parametrize("target,pause,kill,left", KILLS, ids=[k[0] for k in KILLS])
def test_a_kill_while_another_programs_file_stands_under_a_hidden_name_leaves_it_at_its_name(
        tmp_path, monkeypatch, target, pause, kill, left):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    put("out/a.csv", EARLIER)
    put("out/b.csv", b"b's earlier file\n")
    child = spawn(pause, kill, REQUEST)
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
    assert folder() == dict(left, **AFTER)


def test_a_kill_inside_the_swap_back_of_an_undo_leaves_the_other_programs_file_at_its_name(tmp_path, monkeypatch):
    # Killed once a.csv's new file is in place, its earlier file kept under a second name; then the state an undo
    # leaves when killed between its swap and the swap back, another program's file having been renamed over a.csv
    # first: that file under the kept name, the earlier file at a.csv.
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    put("out/a.csv", EARLIER)
    put("out/b.csv", b"b's earlier file\n")
    assert spawn(1 << 20, 4, REQUEST).wait(timeout=60) == -9
    kept = [name for name in os.listdir("out") if name.startswith(".a.") and name.endswith(".old")]
    assert len(kept) == 1
    put("out/a.csv.saving", OTHERS)
    os.replace("out/a.csv.saving", "out/a.csv")
    libc = ctypes.CDLL(None, use_errno=True)
    exchange = 2
    assert libc.renameat2(-100, os.path.join("out", kept[0]).encode(), -100, b"out/a.csv", exchange) == 0
    zelkordb.db({"-t": "1"}).run('r(3). &write_csv("out/c.csv";single_file=1;X) :- r(X).')
    assert folder() == dict({"a.csv": OTHERS, ".a.*.old": EARLIER, "b.csv": b"b's earlier file\n"}, **AFTER)


def test_a_folder_restored_from_copies_after_a_kill_that_kept_the_earlier_file_by_a_second_name_is_left_whole(
        tmp_path, monkeypatch):
    # Killed once a.csv's earlier file has its second name, the new file waiting at its hidden name. The folder is
    # then restored from copies (cp -a keeps the two names one file): no file is the request's any more, the
    # journal is refused, and the second name stays as the refusal's way out says.
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    put("out/a.csv", EARLIER)
    put("out/b.csv", b"b's earlier file\n")
    assert spawn(1 << 20, 2, REQUEST).wait(timeout=60) == -9
    subprocess.run(["cp", "-a", "out", "backup"], check=True)
    for name in os.listdir("out"):
        os.remove(os.path.join("out", name))
    subprocess.run(["cp", "-a"] + [os.path.join("backup", n) for n in os.listdir("backup")] + ["out"], check=True)
    restored = folder()
    assert restored[".a.*.old"] == EARLIER and os.stat("out/a.csv").st_nlink == 2
    with pytest.raises(RuntimeError, match="is not acted on"):
        zelkordb.db({"-t": "1"}).run('r(3). &write_csv("out/c.csv";single_file=1;X) :- r(X).')
    assert folder() == restored


SINGLE = 'q(1). q(2). &write_csv("out/s.csv";single_file=1;X) :- q(X).'
# The next access after the kill: a read of the file (whichever file it is, as lines of text), or a write of another
# file of the folder (whose plan sweeps the folder's leftovers).
NEXT_ACCESSES = {
    "read": lambda: zelkordb.db({"-t": "1"}).run(
        'r(L) :- &read_csv("out/s.csv";header=0,all_varchar=1,columns_mapping="L:column0";L). r(L)?'),
    "write beside": lambda: zelkordb.db({"-t": "1"}).run('r(3). &write_csv("out/c.csv";single_file=1;X) :- r(X).'),
}


@pytest.mark.parametrize("later", range(1, 4))
@pytest.mark.parametrize("step", range(1, 5))
@pytest.mark.parametrize("access", sorted(NEXT_ACCESSES))
def test_an_overwrite_of_a_single_file_killed_after_a_step_that_another_programs_rename_preceded_leaves_their_file(
        tmp_path, monkeypatch, access, step, later):
    # Another program renames its file over s.csv before each placing step of the overwrite, which is killed a few
    # steps later: before or after the swap of the new file with what stands at s.csv, before its look at what that
    # swap took, or after. The next access leaves the other program's file at s.csv, and no hidden name holds it.
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    put("out/s.csv", EARLIER)
    child = spawn(step, step + later, SINGLE)
    deadline = time.time() + 60
    while not os.path.exists("reached") and child.poll() is None:
        assert time.time() < deadline
        time.sleep(0.005)
    if not os.path.exists("reached"):
        pytest.skip("the overwrite has fewer placing steps")
    put("out/s.csv.saving", OTHERS)
    os.replace("out/s.csv.saving", "out/s.csv")
    open("release", "w").close()
    child.wait(timeout=60)
    NEXT_ACCESSES[access]()
    with open("out/s.csv", "rb") as handle:
        assert handle.read() == OTHERS
    hidden = {name: data for name, data in folder().items() if name.startswith(".")}
    assert OTHERS not in hidden.values(), hidden
