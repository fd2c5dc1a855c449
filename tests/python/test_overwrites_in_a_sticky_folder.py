"""Single-file overwrites in a folder every user writes to, with the sticky bit (as /tmp is), by a user who does not
own the folder: killed at each placing step, the file holds the earlier bytes or the new ones, whole, and the next
read leaves no hidden file; refused over another user's file that the sticky bit keeps, with no second name of that
file left behind. Run as root, which makes the folder and runs the writer as another user."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import zelkordb
from conftest import module_copy_for_anyone

OTHER_USER = 65534
KILLING = os.path.join(os.path.dirname(zelkordb.__file__), "..", "preload", "libzelkor_killing_steps.so")

# Run as argv[1]'s user: arms the kill at step argv[3] (0: none) of the request argv[4] in a db of argv[2] threads;
# prints the steps counted, or the refusal, as JSON.
CHILD = r"""
import ctypes, json, sys
import zelkordb
hook = ctypes.CDLL(sys.argv[1])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_disarm.restype = ctypes.c_int64
db = zelkordb.db({"-t": sys.argv[2], "-l": "/dev/null"})
hook.killing_steps_arm(int(sys.argv[3]))
try:
    db.run(sys.argv[4])
    print(json.dumps({"steps": hook.killing_steps_disarm()}))
except RuntimeError as error:
    print(json.dumps({"refused": str(error)}))
"""

# Run as another user: the lines of the file argv[1] as the engine reads them.
READ = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": "1", "-l": "/dev/null"})
db.run('r(L) :- &read_csv("%s";header=0,all_varchar=1,columns_mapping="L:column0";L). r(L)?' % sys.argv[1])
print(json.dumps(sorted(t[0] for t in db.get_table("r", 1).tuples())))
"""

EARLIER = b"X\n1\n2\n"
NEW = b"X\n3\n4\n5\n"
OVERWRITE = 'q(3). q(4). q(5). &write_csv("shared/s.csv";single_file=1;X) :- q(X).'

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="making another user's files and running as them needs root")


@contextlib.contextmanager
def folder_every_user_reaches(place):
    """A new folder below `place` that every user may search, made the working folder for the block, then removed."""
    root = tempfile.mkdtemp(prefix="zelkor-sticky-", dir=place)
    old = os.getcwd()
    try:
        os.chmod(root, 0o755)
        os.chdir(root)
        yield root
    finally:
        os.chdir(old)
        shutil.rmtree(root)


# ext4 (or whatever /tmp is here) and tmpfs.
PLACES = [place for place in ("/tmp", "/dev/shm") if os.path.isdir(place)]


@pytest.fixture(params=PLACES)
def shared(request):
    """A working folder every user reaches, on each file system, holding `shared` (mode 1777, root's) and a copy of
    the module with the killing preload beside it; gives the command that runs a Python script as the other user."""
    with folder_every_user_reaches(request.param), module_copy_for_anyone() as module:
        shutil.copy(KILLING, module)
        os.mkdir("shared")
        os.chmod("shared", 0o1777)
        env = dict(os.environ, PYTHONPATH=module, PYTHONDONTWRITEBYTECODE="1")
        killing = os.path.join(module, os.path.basename(KILLING))

        def run_as_other(script, *args, preload=False):
            child_env = env
            if preload:
                # After whatever this run preloads (a sanitizer's runtime).
                child_env = dict(env, LD_PRELOAD=" ".join(p for p in [env.get("LD_PRELOAD", ""), killing] if p))
            return subprocess.run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                                   sys.executable, "-c", script] + [str(a) for a in args],
                                  env=child_env, capture_output=True, timeout=300)
        yield module, run_as_other


def put(path, data, owner, mode):
    with open(path, "wb") as handle:
        handle.write(data)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


def content(path):
    with open(path, "rb") as handle:
        return handle.read()


def hidden():
    return sorted(name for name in os.listdir("shared") if name.startswith("."))


@pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv (util-linux) is not installed")
@pytest.mark.parametrize("threads", [1, 8])
def test_an_overwrite_of_ones_own_file_killed_at_each_step_leaves_the_earlier_or_the_new_file_whole(shared, threads):
    module, run_as_other = shared
    put("shared/s.csv", EARLIER, OTHER_USER, 0o644)
    done = run_as_other(CHILD, os.path.join(module, os.path.basename(KILLING)), threads, 0, OVERWRITE, preload=True)
    assert done.returncode == 0, done.stderr
    steps = json.loads(done.stdout.splitlines()[-1])["steps"]
    assert steps >= 2 and content("shared/s.csv") == NEW
    seen = set()
    for point in range(1, steps + 1):
        put("shared/s.csv", EARLIER, OTHER_USER, 0o644)
        killed = run_as_other(CHILD, os.path.join(module, os.path.basename(KILLING)), threads, point, OVERWRITE,
                              preload=True)
        assert killed.returncode == -9, (point, killed.stderr)
        assert content("shared/s.csv") in (EARLIER, NEW), point
        seen.add(content("shared/s.csv"))
        read = run_as_other(READ, "shared/s.csv")
        assert read.returncode == 0, (point, read.stderr)
        rows = json.loads(read.stdout.splitlines()[-1])
        # The read finishes or takes back what the kill left: the file it reads is the one on disk after it.
        assert rows in (["1", "2", "X"], ["3", "4", "5", "X"]), point
        assert content("shared/s.csv") == (EARLIER if rows[0] == "1" else NEW), point
        assert hidden() == [], point
    # Killed before the swap, and after it.
    assert seen == {EARLIER, NEW}


@pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv (util-linux) is not installed")
@pytest.mark.parametrize("threads", [1, 8])
def test_an_overwrite_of_another_users_file_the_sticky_bit_keeps_is_refused_leaving_no_second_name(shared, threads):
    module, run_as_other = shared
    # Root's file, which the other user may write but not replace: the overwrite is refused as it is.
    put("shared/s.csv", EARLIER, 0, 0o666)
    done = run_as_other(CHILD, os.path.join(module, os.path.basename(KILLING)), threads, 0, OVERWRITE, preload=True)
    assert done.returncode == 0, done.stderr
    refusal = json.loads(done.stdout.splitlines()[-1])["refused"]
    assert ('"shared/s.csv" belongs to user 0 (root), and the sticky bit of "shared" lets only that user, the '
            "folder's owner or root replace or remove it") in refusal
    assert content("shared/s.csv") == EARLIER and os.stat("shared/s.csv").st_nlink == 1
    assert hidden() == []
