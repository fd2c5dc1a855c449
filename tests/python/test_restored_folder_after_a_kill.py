"""An overwrite of a folder killed while it places its files, and then the user backs the folder up and restores it:
`cp -a` file by file into the folder made anew, `tar` out and back in, or copies put back into the folder itself. A
folder made anew on ext4 often gets the inode of the one removed, so the placing journal copied with it names the
folder's device and inode; but every file in it is a copy, and none is a file the killed request left. The engine
acts on none of them: every read (and write) fails, naming the folder and what does not match, and every file stays
as the restore left it. A folder merely moved away and back is still taken back."""
import os
import shutil
import signal
import subprocess
import time

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import OWN_JOURNAL
from test_killed_placing import start

ROWS = 40000
THREADS = 8
WRITE = '&write_csv("out";;X) :- big(X).'
JOURNAL = os.path.join("out", OWN_JOURNAL)
# The earlier output's rows; the killed request writes 10 .. 10 + ROWS.
EARLIER = list(range(100000, 100000 + ROWS))
EARLIER_FILES = 8


def write_earlier():
    """The earlier output in eight files, each appended by a request of one thread: how many files a request of
    THREADS threads writes hangs on how its threads share the rows on a busy machine, and with the earlier files go
    the placing steps that POINTS fall among."""
    db = zelkordb.db({"-t": "1"})
    for i, block in enumerate(np.array_split(np.array(EARLIER, dtype=np.int64), EARLIER_FILES)):
        db.load_df(pd.DataFrame({"x": block}), "part%d" % i)
        db.run('&write_csv("out";mode="append";X) :- part%d(X).' % i)
    assert len(os.listdir("out")) == EARLIER_FILES


def tree(folder):
    """Every entry below the folder: its bytes, inode, size, time and mode."""
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        status = os.lstat(path)
        with open(path, "rb") as handle:
            state[name] = (handle.read(), status.st_ino, status.st_size, status.st_mtime_ns, status.st_mode)
    return state


def back_up(how):
    if how == "tar out and back in":
        subprocess.run(["tar", "-cf", "backup.tar", "out"], check=True)
    else:
        subprocess.run(["cp", "-a", "out", "backup"], check=True)


def make_folder_anew(inode):
    """Makes "out" anew until it has the inode of the one removed, as ext4 often gives it at once."""
    for _ in range(100):
        os.mkdir("out")
        if os.stat("out").st_ino == inode:
            return
        os.rmdir("out")
        time.sleep(0.05)
    pytest.skip("the file system gave the folder made anew another inode each time")


def restore(how, inode):
    if how == "cp -a back into the folder itself":
        for name in os.listdir("out"):
            os.remove(os.path.join("out", name))
        subprocess.run(["cp", "-a"] + [os.path.join("backup", n) for n in os.listdir("backup")] + ["out"], check=True)
        return
    shutil.rmtree("out")
    make_folder_anew(inode)
    if how == "tar out and back in":
        subprocess.run(["tar", "-xf", "backup.tar"], check=True)
    else:
        for name in os.listdir("backup"):
            subprocess.run(["cp", "-a", os.path.join("backup", name), "out"], check=True)
    assert os.stat("out").st_ino == inode


def read_out():
    db = zelkordb.db({"-t": "4"})
    db.run('r(X) :- &read_csv("out";;X). r(X)?')
    return sorted(x for (x,) in db.get_table("r", 1).tuples())


HOWS = ["cp -a file by file", "tar out and back in", "cp -a back into the folder itself"]
# Placing steps (renames, links, removals) the killed request takes: before, among and after its moves.
POINTS = [2, 3, 4, 8, 12]


@pytest.mark.parametrize("point", POINTS)
@pytest.mark.parametrize("how", HOWS)
def test_a_folder_restored_from_a_backup_after_a_kill_is_not_acted_on(how, point):
    write_earlier()
    child = start(THREADS, WRITE, point, ROWS)
    child.communicate(timeout=600)
    assert child.returncode == -signal.SIGKILL
    assert os.path.exists(JOURNAL), "killed before the journal went"
    inode = os.stat("out").st_ino
    back_up(how)
    restore(how, inode)
    restored = tree("out")
    messages = set()
    for access in ("read", "write", "read again"):
        with pytest.raises(RuntimeError) as raised:
            if access == "write":
                zelkordb.db({"-t": "1"}).run('k(1). &write_csv("out";;X) :- k(X).')
            else:
                read_out()
        message = str(raised.value)
        assert message.startswith('The placing journal "%s" is not acted on: ' % JOURNAL), message
        assert 'nothing in "out" is changed' in message, message
        if how == "cp -a back into the folder itself":
            # The folder is the one the journal was written for; its files are copies.
            assert '"out/' in message and "is another file than" in message, message
        else:
            assert 'was made at' in message and "a folder made anew" in message, message
        messages.add(message)
        # Every file as the restore left it: bytes, inode, size, time; the journal too.
        assert tree("out") == restored, access
    assert len(messages) == 1


# A folder moved away and back keeps its identity, and its files theirs: the placing is taken back, and the read
# gives one request's whole output.
@pytest.mark.parametrize("point", POINTS)
def test_a_folder_moved_away_and_back_after_a_kill_is_taken_back(point):
    write_earlier()
    child = start(THREADS, WRITE, point, ROWS)
    child.communicate(timeout=600)
    assert child.returncode == -signal.SIGKILL
    assert os.path.exists(JOURNAL)
    os.rename("out", "moved")
    os.rename("moved", "out")
    assert read_out() in (EARLIER, list(range(10, 10 + ROWS)))
    assert not os.path.exists(JOURNAL)
    assert [n for n in os.listdir("out") if n.startswith(".")] == []
