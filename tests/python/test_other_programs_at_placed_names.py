"""Another program acts on the names a request places its output at, while it places: a file made at a name the
request is placing, or renamed over a file the request replaces, then the request finishes, fails or is killed; an
editor saves a file by renaming a new one over it while an append writes its rows. Every byte the other program
wrote is at its name afterwards, whatever the request did."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import zelkordb
from blanked_rows import blanked_from
from conftest import module_env

CHILD = r"""
import ctypes, sys
import zelkordb
hook = ctypes.CDLL(sys.argv[1])
hook.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
db = zelkordb.db({"-t": sys.argv[2]})
hook.pausing_steps_arm(0, int(sys.argv[3]), b"reached", b"release")
try:
    db.run(sys.argv[4])
    print("placed")
except RuntimeError as error:
    print(str(error).splitlines()[0])
"""

PAUSING = os.path.join(os.path.dirname(zelkordb.__file__), "..", "preload", "libzelkor_pausing_steps.so")
EARLIER = b"the earlier file\n"
# b's earlier file, which the request replaces after the target.
B_EARLIER = b"b's earlier file\n"
OTHERS = b"Y\nthe other program's file\n"


def put(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def bytes_of(path):
    with open(path, "rb") as handle:
        return handle.read()


def rename_over(path, data):
    # As an editor saves: a new file, renamed over the name.
    put(path + ".saving", data)
    os.replace(path + ".saving", path)


def paused(threads, request, point):
    """The child running `request`, held before its `point`-th placing step (a rename or a link)."""
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PAUSING] if p)
    child = subprocess.Popen([sys.executable, "-c", CHILD, PAUSING, str(threads), str(point), request], env=env,
                             stdout=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    while not os.path.exists("reached"):
        assert child.poll() is None, "the request ended before step %d" % point
        assert time.time() < deadline
        time.sleep(0.005)
    return child


def files_in(folder):
    """Every file below `folder` by its name there, with its bytes (a folder as None)."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        found[name] = None if os.path.isdir(path) else bytes_of(path)
    return found


# (name, the earlier file at the target, the pause: the placing step before which the other program renames its
# file over the target; the request replaces b after the target)
FORMATS = [("CSV", "csv"), ("Parquet", "parquet")]
PLACINGS = [
    # Nothing at the target at the plan: step 1 names the journal, 2 places the target, 3 and 4 replace b.
    ("made at a new name before it is placed", None, 2),
    ("renamed over the new file once placed", None, 3),
    # The earlier file at the target: 2 gives it a second name, 3 moves the new file over it, 4 and 5 replace b.
    ("renamed over the earlier file before it is kept", EARLIER, 2),
    ("renamed over the earlier file once it is kept", EARLIER, 3),
    ("renamed over the new file that replaced the earlier", EARLIER, 4),
]
ENDS = ["finishes", "fails", "is killed"]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("kind,writer", FORMATS, ids=[f[0] for f in FORMATS])
@pytest.mark.parametrize("name,earlier,point", PLACINGS, ids=[p[0] for p in PLACINGS])
def test_a_file_another_program_puts_at_an_overwritten_name_is_there_on_every_path(
        tmp_path, monkeypatch, threads, end, kind, writer, name, earlier, point):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    target, other = "out/a." + writer, "out/b." + writer
    if earlier is not None:
        put(target, earlier)
    put(other, B_EARLIER)
    request = ('q(1). q(2). &write_%s("%s";single_file=1;X) :- q(X). &write_%s("%s";single_file=1;X) :- q(X).'
               % (writer, target, writer, other))
    child = paused(threads, request, point)
    rename_over(target, OTHERS)
    if end == "fails":
        # The request's next placing fails: a folder stands at its name.
        os.remove(other)
        os.mkdir(other)
    if end == "is killed":
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        open("release", "w").close()
        # The next writer of the folder takes the killed placing back.
        zelkordb.db({"-t": str(threads)}).run('r(3). &write_csv("out/c.csv";single_file=1;X) :- r(X).')
        outcome = None
    else:
        open("release", "w").close()
        out, _ = child.communicate(timeout=60)
        outcome = out.strip().splitlines()[-1]
    files = files_in("out")
    # The other program's file is at its name, whole, on every path.
    assert files.pop("a." + writer) == OTHERS, outcome
    if end == "fails":
        assert files.pop("b." + writer) is None
        assert outcome.startswith("Could not write file"), outcome
    elif end == "finishes" and outcome == "placed":
        assert files.pop("b." + writer) not in (None, B_EARLIER)
    elif end == "finishes":
        assert outcome.startswith('Could not write file "%s": a file was put at its name' % target), outcome
        assert files.pop("b." + writer) == B_EARLIER
    else:
        assert files.pop("b." + writer) == B_EARLIER
        assert files.pop("c.csv") == b"X\n3\n"
    # What is left is only the earlier file the other program's replaced, kept under a hidden name.
    assert all(name.startswith(".a.") and data == EARLIER for name, data in files.items()), (outcome, files)


# (how the editor saves logs/s.csv while the append is paused before its journal is named, the file open and locked)
SAVES = [
    ("renames a new file over it", lambda path: rename_over(path, b"X\n1\nsaved by the editor\n")),
    ("renames it aside and saves a new one", lambda path: (os.replace(path, path + "~"),
                                                           put(path, b"X\n1\nsaved by the editor\n"))),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,save", SAVES, ids=[s[0] for s in SAVES])
def test_an_append_onto_a_file_an_editor_replaces_meanwhile_is_refused_and_leaves_the_editors_file(
        tmp_path, monkeypatch, threads, name, save):
    monkeypatch.chdir(tmp_path)
    os.mkdir("logs")
    put("logs/s.csv", b"X\n1\n")
    child = paused(threads, 'q(2). q(3). &write_csv("logs/s.csv";single_file=1,mode="append";X) :- q(X).', 1)
    save("logs/s.csv")
    open("release", "w").close()
    out, _ = child.communicate(timeout=60)
    assert out.strip().splitlines()[-1] == (
        'Could not write file "logs/s.csv": it was replaced while the request appended its rows, which are not in '
        "it: run the request again (the request's output is not written)"), out
    files = files_in("logs")
    assert files.pop("s.csv") == b"X\n1\nsaved by the editor\n"
    # The file the editor set aside is as it was: the rows the request put on it are taken off.
    # (Where the engine holds no lease on it, the rows are made line feeds in place instead.)
    assert files == {} or (list(files) == ["s.csv~"] and blanked_from(files["s.csv~"], b"X\n1\n")), files
    # Run again, the rows land on the file the name holds.
    zelkordb.db({"-t": str(threads)}).run('q(2). q(3). &write_csv("logs/s.csv";single_file=1,mode="append";X) :- q(X).')
    assert bytes_of("logs/s.csv") == b"X\n1\nsaved by the editor\n2\n3\n"
