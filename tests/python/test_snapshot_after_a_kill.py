"""A folder snapshotted by `cp -al` (as rsnapshot makes its snapshots) after a request was killed placing there: every
file and the placing journal get a second name in the snapshot. The live folder is read and written as it would be
without the snapshot: the next read takes the placing back and reads one request's whole output. The snapshot's names
all stay, and each reaches the bytes it reached, but for an appended file, which both names share: the take-back cuts
the killed rows off it, so the snapshot's name reads the file as the last finished request left it too."""
import os
import subprocess

import pytest

import zelkordb
from conftest import OWN_JOURNAL
from test_killed_placing import KILLED_WRITES, answer, engine_rows, facts, hidden_files, killed_after, killed_points
from test_killed_placing import steps_of

# The writes of test_killed_placing, killed at each step (a sample of a long placing); the partitioned one is left out
# for its hundreds of files at every step.
CASES = [case for case in KILLED_WRITES if case[0] != "partitions"]


def snapshot_tree(root):
    """Every name below the snapshot: its bytes and inode."""
    state = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if name.endswith(".log"):
                continue
            with open(path, "rb") as handle:
                state[os.path.relpath(path, root)] = (handle.read(), os.lstat(path).st_ino)
    return state


def live_bytes():
    """The bytes of every visible file below the working folder, by its name."""
    state = {}
    for directory, _, names in os.walk("."):
        for name in names:
            if not name.startswith(".") and not name.endswith(".log"):
                with open(os.path.join(directory, name), "rb") as handle:
                    state[os.path.relpath(os.path.join(directory, name), ".")] = handle.read()
    return state


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,write,earlier,killed,later,read,arity", CASES, ids=[c[0] for c in CASES])
def test_a_folder_snapshotted_by_hard_links_after_a_kill_is_read_as_without_it(
        tmp_path, name, write, earlier, killed, later, read, arity, threads):
    killed_request = facts("q", killed) + " " + write
    (tmp_path / "count").mkdir()
    os.chdir(tmp_path / "count")
    zelkordb.db({"-t": str(threads)}).run(facts("q", earlier) + " " + write)
    total = steps_of(threads, killed_request)
    journals = 0
    for point in killed_points(total, 12):
        killed_after(tmp_path, point, threads, facts("q", earlier) + " " + write, killed_request)
        snapshot = str(tmp_path / ("snapshot-%d" % point))
        subprocess.run(["cp", "-al", ".", snapshot], check=True)
        journals += os.path.exists(os.path.join(snapshot, OWN_JOURNAL)) or \
            any(os.path.exists(os.path.join(snapshot, d, OWN_JOURNAL)) for d in ("out", "pq"))
        taken = snapshot_tree(snapshot)
        before, after = answer(arity, [earlier]), answer(arity, [earlier, killed])
        got = engine_rows(read, arity)
        assert got in (before, after), (point, got)
        assert hidden_files() == [], point
        # Every name of the snapshot stays. Only a file both folders name can have changed, and then it reads in the
        # snapshot as it reads here: an appended file, cut back to what the last finished request left.
        now = snapshot_tree(snapshot)
        assert sorted(now) == sorted(taken), point
        live = live_bytes()
        for path, (data, inode) in now.items():
            assert inode == taken[path][1], (point, path)
            if data != taken[path][0]:
                assert not path.startswith(".") and os.stat(path).st_ino == inode and live.get(path) == data, (point, path)
        zelkordb.db({"-t": str(threads)}).run(facts("q", later) + " " + write)
        blocks = [earlier, killed, later] if got == after else [earlier, later]
        assert engine_rows(read, arity) == answer(arity, blocks), point
        assert hidden_files() == [], point
    # Some kills left a journal for the snapshot to copy: the case the snapshot's second names could refuse.
    assert journals > 0
