"""A second name made for a file an engine append places rows onto (`ln` into another folder or the same one, a
`cp -al` snapshot of the folder), while the rows land or after the append was killed: a read by that name gives the
file as the last finished request left it, whatever name reaches it and whenever the name was made. Each file's bytes
are checked against Python's csv over what was there before, apart from the engine."""
import csv
import io
import os
import signal
import subprocess

import pytest

import zelkordb

from test_reads_hold_their_files import engine_rows, no_marks, preload
from conftest import OWN_JOURNAL, PausedChild, leases_here, user_attributes_here

BEFORE = list(range(1, 51))
KILLED_FIRST = 1000000
# Kinds of the pausing preload: a write onto a visible file (an append's rows landing), the removal of a file's mark.
ROWS_WRITE, UNMARK = 6, 7

CHILD = r"""
import ctypes, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
db.load_df(pd.DataFrame({"x": np.arange(case["first"], case["first"] + case["rows"], dtype=np.int64)}), "big")
hook = ctypes.CDLL(case["pausing"])
hook.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_char_p]
hook.pausing_steps_arm_named(case["kind"], case["n"], b"f.csv", case["reached"].encode(), case["release"].encode())
print("started", flush=True)
db.run('&write_csv("a/f.csv";single_file=1,mode="append";X) :- big(X).')
print("@placed", flush=True)
"""


class Appender(PausedChild):
    """An append of 400,000 rows onto a/f.csv, paused at its n-th step of `kind` (by default before its second write
    of rows: the first has landed)."""

    def __init__(self, threads, kind=ROWS_WRITE, n=2):
        self.start(CHILD, {"threads": threads, "rows": 400000, "first": KILLED_FIRST, "kind": kind, "n": n,
                           "pausing": preload("libzelkor_pausing_steps.so")}, [preload("libzelkor_pausing_steps.so")])

    def kill(self):
        """Kills the child where it still runs (never left paused, whatever failed): its status."""
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGKILL)
        self.child.communicate(timeout=60)
        return self.child.returncode


def csv_bytes(values):
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(["X"])
    writer.writerows([v] for v in values)
    return text.getvalue().encode()


def values_in(data, blanks=False):
    """The rows of a CSV file as Python's csv reads them, apart from the engine; with `blanks`, the blank lines killed
    rows became are skipped."""
    rows = list(csv.reader(io.StringIO(data.decode())))
    assert rows[0] == ["X"], rows[:1]
    return [int(row[0]) for row in rows[1:] if row or not blanks]


def link_elsewhere():
    os.makedirs("other")
    os.link("a/f.csv", "other/f.csv")
    return "other/f.csv"


def link_beside():
    os.link("a/f.csv", "a/g.csv")
    return "a/g.csv"


def snapshot_folder():
    subprocess.run(["cp", "-al", "a", "snap"], check=True)
    return "snap/f.csv"


def take_the_way_out_of_the_snapshot(path, threads):
    """The snapshot's copy of the journal, written for the live folder, is refused there with a way out: removed,
    the snapshot's name reads the file."""
    with pytest.raises(RuntimeError, match="it was written for another folder.*remove the journal to read it"):
        engine_rows(path, threads)
    os.remove(os.path.join("snap", OWN_JOURNAL))


# (name, how the second name is made (the path it gives), what the user does before reading by it)
NAMES = [("ln into another folder", link_elsewhere, None), ("ln in the same folder", link_beside, None),
         ("cp -al of the folder", snapshot_folder, take_the_way_out_of_the_snapshot)]
WHEN = ["while its rows land", "after the kill"]


def append_by(path, threads):
    zelkordb.db({"-t": str(threads)}).run('q(-7). &write_csv("%s";single_file=1,mode="append";X) :- q(X).' % path)


def holds(paths, values, left=None):
    """Every name reaches the bytes of the header and `values`, and no attribute is left on the file. Given `left`
    (the file as the kill left it, where no lease lets the engine cut it), the killed rows after BEFORE's bytes are
    line feeds in place instead, every row after them as written."""
    for path in paths:
        data = open(path, "rb").read()
        if left is None:
            assert data == csv_bytes(values) and values_in(data) == values, path
        else:
            before, after = csv_bytes(BEFORE), csv_bytes(values)[len(csv_bytes(BEFORE)):]
            assert len(left) > len(before) and data == before + b"\n" * (len(left) - len(before)) + after, path
            assert values_in(data, blanks=True) == values, path
        assert no_marks(path), (path, os.listxattr(path))


@pytest.mark.parametrize("access", ["read", "append"])
@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("name,make,way_out", NAMES, ids=[n[0] for n in NAMES])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_access_by_a_name_made_around_a_killed_append_finds_the_file_as_the_last_finished_request_left_it(
        tmp_path, monkeypatch, threads, name, make, way_out, when, access):
    monkeypatch.chdir(tmp_path)
    marked = user_attributes_here()
    # Without a lease a take-back makes the killed rows line feeds in place instead of cutting them off.
    cut = leases_here()
    os.makedirs("a")
    with open("a/f.csv", "wb") as handle:
        handle.write(csv_bytes(BEFORE))
    appender = Appender(threads)
    try:
        appender.wait_reached()
        # The first write of the killed request's rows is on the file (looked at without an open, which would wait
        # for the write lease the paused append holds).
        assert os.stat("a/f.csv").st_size > len(csv_bytes(BEFORE))
        second = make() if when == "while its rows land" else None
    finally:
        status = appender.kill()
    assert status == -signal.SIGKILL
    second = second or make()
    killed = None if cut else open("a/f.csv", "rb").read()
    if way_out:
        way_out(second, threads)
    if not marked and make is not link_beside:
        # No mark leads the name in another folder to the journal: by it the file is read, or appended to, as the
        # kill left it. The next access by the killed append's own folder takes the rows back where nothing follows
        # them; a row appended after them keeps them in, refused by name.
        left = open(second, "rb").read()
        added = [-7] if access == "append" else []
        if added:
            append_by(second, threads)
        assert engine_rows(second, threads) == sorted(values_in(left) + added)
        assert open("a/f.csv", "rb").read() == left + b"-7\n" * len(added)
        if added and cut:
            with pytest.raises(RuntimeError, match='"a/f.csv" holds rows of a process killed while it appended'):
                engine_rows("a/f.csv", threads)
            assert open("a/f.csv", "rb").read() == left + b"-7\n"
            return
        if added:
            # Blanked in place, the killed rows leave the row appended after them where it is.
            assert engine_rows("a/f.csv", threads) == sorted(BEFORE + added)
            holds(("a/f.csv", second), BEFORE + added, killed)
            return
        assert engine_rows("a/f.csv", threads) == BEFORE
        holds(("a/f.csv", second), BEFORE, killed)
    elif access == "read":
        assert engine_rows(second, threads) == BEFORE
        holds(("a/f.csv", second), BEFORE, killed)
    # A finished append by the new name puts its rows after those, and leaves no attribute on the file.
    append_by(second, threads)
    holds(("a/f.csv", second), BEFORE + [-7], killed)
    assert engine_rows(second, threads) == sorted(BEFORE + [-7])


@pytest.mark.parametrize("access", ["read", "append"])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_killed_once_placed_before_it_took_its_mark_off_leaves_no_mark_after_the_next_access(
        tmp_path, monkeypatch, threads, access):
    monkeypatch.chdir(tmp_path)
    if not user_attributes_here():
        pytest.skip("the file's mark is a user attribute, which this file system does not keep: no mark is set or "
                    "taken off")
    os.makedirs("a")
    with open("a/f.csv", "wb") as handle:
        handle.write(csv_bytes(BEFORE))
    appender = Appender(threads, kind=UNMARK, n=1)
    try:
        appender.wait_reached()
    finally:
        status = appender.kill()
    assert status == -signal.SIGKILL
    placed = list(range(KILLED_FIRST, KILLED_FIRST + 400000))
    added = [-7] if access == "append" else []
    if access == "append":
        append_by("a/f.csv", threads)
    assert engine_rows("a/f.csv", threads) == sorted(BEFORE + placed + added)
    # The placed rows stay, whole, after those before them; the file carries no attribute.
    values = values_in(open("a/f.csv", "rb").read())
    assert values[:len(BEFORE)] == BEFORE and sorted(values[len(BEFORE):]) == sorted(placed + added)
    assert values[len(values) - len(added):] == added
    assert no_marks("a/f.csv"), os.listxattr("a/f.csv")
