"""A process killed while it places its output, and then the user changes the files before the engine comes back:
appends onto the file outside the engine, points a link elsewhere, writes a placed file anew. The engine's take-back
acts on the files the killed request left, by their identity, and never removes or changes what it did not write."""
import os
import signal

import pytest

import zelkordb
from blanked_rows import assert_blanked_from
from conftest import OWN_JOURNAL, OWN_KILLED_ROWS, leases_here
from test_killed_placing import BLOCK, engine_rows, facts, hidden_files, start, steps_of


def kill_while_appending(target, threads, grown):
    """Starts a large append onto `target` and kills it once the file `grown` holds at least 1 MiB more."""
    size = os.path.getsize(grown)
    journal = os.path.join(os.path.dirname(grown), OWN_JOURNAL)
    for _ in range(5):
        child = start(threads, '&write_csv("%s";single_file=1,mode="append";X) :- big(X).' % target, 0, BLOCK)
        while child.poll() is None and os.path.getsize(grown) < size + (1 << 20):
            pass
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate(timeout=600)
        # An append killed before it finished leaves its journal uncommitted; one killed once it committed (its
        # journal cleared or its last line "committed", its steps maybe printed) is done, its rows rightly kept.
        killed = (child.returncode == -signal.SIGKILL and "@steps " not in out and os.path.exists(journal) and
                  not content(journal).endswith(b"\ncommitted\n"))
        if killed:
            break
        # On a loaded machine the append can finish before the kill lands: the file as it was, and again.
        os.truncate(grown, size)
    assert killed, "the append finished before every kill"
    assert size + (1 << 20) <= os.path.getsize(grown) < size + 8 * BLOCK, "killed while the rows went onto the file"


def content(path):
    with open(path, "rb") as handle:
        return handle.read()


@pytest.mark.parametrize("threads", [1, 8])
def test_a_line_appended_outside_the_engine_after_an_append_killed_before_its_rows_stays(threads):
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n")
    # Killed at its first copy onto the file: none of its rows are there.
    child = start(threads, '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).', 1, BLOCK)
    child.communicate(timeout=600)
    assert child.returncode == -signal.SIGKILL
    assert os.path.exists(OWN_JOURNAL)
    # A line none of the killed rows starts like: were its first bytes those of the request's first row, the engine
    # could not tell whose they are, and would leave the file as it is and say so.
    with open("s.csv", "a") as handle:
        handle.write("-424242\n")
    assert engine_rows('r(X) :- &read_csv("s.csv";;X).', 1) == [(-424242,), (1,)]
    assert content("s.csv") == b"X\n1\n-424242\n"
    assert hidden_files() == []


def killed_ranges(message):
    """The byte ranges a refusal of a file that holds a killed append's rows names: those it is sure of, then those
    the killed process may have written, each (start, end)."""
    def ranges(text):
        return [tuple(int(n) for n in part.split(" to ")) for part in text.split(", ")]
    if "they are at most the bytes from " in message:
        named = message.split("they are at most the bytes from ", 1)[1].split(", where the bytes it wrote", 1)[0]
        return [], ranges(named)
    named = message.split("they are the bytes from ", 1)[1].split(" (from each first byte", 1)[0]
    sure, _, maybe = named.partition("; it was writing more when it was killed, at most the bytes from ")
    return ranges(sure), ranges(maybe) if maybe else []


def cut_out(path, ranges):
    """What the README shows a user: the named bytes cut out of the file, the rest kept in order."""
    with open(path, "rb") as handle:
        data = handle.read()
    kept, at = b"", 0
    for start, end in sorted(ranges):
        kept, at = kept + data[at:start], end
    with open(path, "wb") as handle:
        handle.write(kept + data[at:])


@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_onto_a_file_appended_to_since_the_kill_loses_only_the_killed_rows(threads):
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n")
    kill_while_appending("s.csv", threads, "s.csv")
    # A line no row of the request holds ("-"): where the kill cut a write short, it is glued onto that write's last
    # row.
    with open("s.csv", "a") as handle:
        handle.write("-424242\n")
    left = content("s.csv")
    try:
        rows = engine_rows('r(X) :- &read_csv("s.csv";;X).', 1)
    except RuntimeError as raised:
        # A write the kill cut short, another program's line after it: the rows stay, and the refusal names them.
        # Where the file system grants no lease, no line of another program is moved, cut short or not.
        message = str(raised)
        assert message.startswith('The file "./s.csv" holds rows of a process killed while it appended them'), message
        assert content("s.csv") == left
        assert os.path.exists(OWN_KILLED_ROWS) and not os.path.exists(OWN_JOURNAL)
        sure, maybe = killed_ranges(message)
        ranges = sure + maybe
        assert (maybe or not leases_here()) and ranges[0][0] == 4, message
        assert ranges[-1][1] == len(left) - len(b"-424242\n"), message
        # Every other file of the folder reads and is written as ever.
        with open("other.csv", "w") as handle:
            handle.write("Y\n5\n")
        assert engine_rows('r(Y) :- &read_csv("other.csv";;Y).', 1) == [(5,)]
        zelkordb.db({"-t": "1"}).run('o(6). &write_csv("other.csv";single_file=1,mode="append";Y) :- o(Y).')
        assert content("other.csv") == b"Y\n5\n6\n"
        with pytest.raises(RuntimeError):
            zelkordb.db({"-t": "1"}).run('o(7). &write_csv("s.csv";single_file=1,mode="append";X) :- o(X).')
        assert content("s.csv") == left
        # The user cuts them out as the message says: the file reads as the other program left it.
        cut_out("s.csv", sure + maybe)
        rows = engine_rows('r(X) :- &read_csv("s.csv";;X).', 1)
        assert not os.path.exists(OWN_KILLED_ROWS)
    # Taken out by the engine, or by hand: only the killed request's bytes went; or, where the engine holds no lease
    # on the file (ramfs), they are line feeds in place, before the other program's line.
    assert rows == [(-424242,), (1,)]
    data = content("s.csv")
    if leases_here() or data == b"X\n1\n-424242\n":
        assert data == b"X\n1\n-424242\n"
    else:
        assert data.startswith(b"X\n1\n") and data.endswith(b"\n-424242\n"), data
        assert set(data[len(b"X\n1\n"):-len(b"-424242\n")]) <= {0x0A}, data
    assert not os.path.exists(OWN_JOURNAL)


@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_killed_through_a_link_pointed_elsewhere_since_takes_back_only_its_own_file(threads):
    for folder in ("a", "b", "c"):
        os.makedirs(folder)
    with open("b/s.csv", "w") as handle:
        handle.write("X\n1\n")
    ledger = "X\n" + "".join("%d\n" % (i * 7) for i in range(72))
    with open("c/ledger.csv", "w") as handle:
        handle.write(ledger)
    os.symlink("../b/s.csv", "a/s.csv")
    kill_while_appending("a/s.csv", threads, "b/s.csv")
    os.remove("a/s.csv")
    os.symlink("../c/ledger.csv", "a/s.csv")
    ledger_inode = os.stat("c/ledger.csv").st_ino
    # Through the link now: the ledger, untouched.
    assert engine_rows('r(X) :- &read_csv("a/s.csv";;X).', 1) == sorted((i * 7,) for i in range(72))
    assert engine_rows('r(X) :- &read_csv("b";;X).', 1) == [(1,)]
    # Cut back, or (where the engine holds no lease on the file) its killed rows made line feeds in place.
    assert_blanked_from(content("b/s.csv"), b"X\n1\n")
    assert content("c/ledger.csv") == ledger.encode() and os.stat("c/ledger.csv").st_ino == ledger_inode
    assert hidden_files() == []


# (what the user does to s.csv after the kill, whether s.csv was there before the killed request)
REWRITES = [("in place", True), ("in place", False), ("renamed over", True), ("renamed over", False)]


@pytest.mark.parametrize("how,existed", REWRITES, ids=["%s, %s" % (h, "existed" if e else "new") for h, e in REWRITES])
def test_a_placed_file_written_anew_since_the_kill_stays_as_the_user_wrote_it(tmp_path, how, existed):
    killed = facts("q", [(7,), (8,), (9,)]) + (' &write_csv("s.csv";single_file=1;X) :- q(X).'
                                                ' &write_csv("t.csv";single_file=1;X) :- q(X).')
    earlier = facts("q", [(1,), (2,)]) + ' &write_csv("t.csv";single_file=1;X) :- q(X).'
    if existed:
        earlier += ' &write_csv("s.csv";single_file=1;X) :- q(X).'
    os.makedirs("count")
    os.chdir("count")
    zelkordb.db({"-t": "1"}).run(earlier)
    total = steps_of(1, killed)
    users = []
    for point in range(1, total + 1):
        where = tmp_path / ("point-%d" % point)
        where.mkdir()
        os.chdir(where)
        zelkordb.db({"-t": "1"}).run(earlier)
        child = start(1, killed, point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL, point
        mine = b"X\n%d\n" % (100 + point)
        if how == "in place":
            with open("s.csv", "wb") as handle:
                handle.write(mine)
        else:
            with open("s.user", "wb") as handle:
                handle.write(mine)
            os.rename("s.user", "s.csv")
        inode = os.stat("s.csv").st_ino
        t = engine_rows('r(X) :- &read_csv("t.csv";;X).', 1)
        assert content("s.csv") == mine and os.stat("s.csv").st_ino == inode, point
        assert t in ([(1,), (2,)], [(7,), (8,), (9,)]), (point, t)
        assert not os.path.exists(OWN_JOURNAL), point
        # What the engine may leave is the earlier s.csv under its hidden name, where the user's file took its
        # place; never a file of the killed request.
        assert all(name.startswith("./.s.") and name.endswith(".old") for name in hidden_files()), (point,
                                                                                                  hidden_files())
        users.append(t)
    assert [(1,), (2,)] in users


def test_a_file_the_user_removed_since_the_kill_is_not_put_back(tmp_path):
    """Killed where t.csv still is the earlier file (it has its second name, the new file is not moved over it): the
    user removes t.csv, and the take-back leaves it removed."""
    killed = facts("q", [(7,), (8,)]) + (' &write_csv("s.csv";single_file=1;X) :- q(X).'
                                         ' &write_csv("t.csv";single_file=1;X) :- q(X).')
    earlier = facts("q", [(1,), (2,)]) + (' &write_csv("s.csv";single_file=1;X) :- q(X).'
                                          ' &write_csv("t.csv";single_file=1;X) :- q(X).')
    os.makedirs("count")
    os.chdir("count")
    zelkordb.db({"-t": "1"}).run(earlier)
    removed = 0
    for point in range(1, steps_of(1, killed) + 1):
        where = tmp_path / ("point-%d" % point)
        where.mkdir()
        os.chdir(where)
        zelkordb.db({"-t": "1"}).run(earlier)
        inode = os.stat("t.csv").st_ino
        child = start(1, killed, point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL, point
        if os.stat("t.csv").st_ino != inode or content("t.csv") != b"X\n1\n2\n":
            continue
        os.remove("t.csv")
        removed += 1
        assert engine_rows('r(X) :- &read_csv("s.csv";;X).', 1) in ([(1,), (2,)], [(7,), (8,)]), point
        assert not os.path.exists("t.csv"), point
        assert not os.path.exists(OWN_JOURNAL), point
    assert removed > 0


@pytest.mark.skipif(os.geteuid() != 0, reason="mounts a folder: needs root")
def test_a_placing_killed_in_a_folder_read_through_a_bind_mount_is_taken_back(tmp_path):
    """The folder is known by its identity, not by the path it was placed under."""
    import subprocess
    os.makedirs("d")
    os.makedirs("m")
    both = ' &write_csv("d/s.csv";single_file=1;X) :- q(X). &write_csv("d/t.csv";single_file=1;X) :- q(X).'
    zelkordb.db({"-t": "1"}).run(facts("q", [(1,), (2,)]) + both)
    child = start(1, facts("q", [(3,), (4,), (5,)]) + both, 2)
    child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL
    assert os.path.exists(os.path.join("d", OWN_JOURNAL))
    if subprocess.run(["mount", "--bind", "d", "m"], capture_output=True).returncode != 0:
        pytest.skip("bind mounts are not allowed here")
    try:
        rows = engine_rows('r(X) :- &read_csv("m/s.csv";;X).', 1)
    finally:
        subprocess.run(["umount", "m"], check=True)
    assert rows in ([(1,), (2,)], [(3,), (4,), (5,)])
    assert sorted(os.listdir("d")) == ["s.csv", "t.csv"]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_single_file_overwrite_killed_at_any_step_is_whole(threads):
    """One swap places it: killed before or after, the file is the earlier or the new one, whole, and the record of
    the swap a kill leaves is gone after the next read."""
    write = ' &write_csv("s.csv";single_file=1;X) :- q(X).'
    zelkordb.db({"-t": "1"}).run(facts("q", [(1,), (2,)]) + write)
    total = steps_of(threads, facts("q", [(3,), (4,), (5,)]) + write)
    for point in range(1, total + 1):
        zelkordb.db({"-t": "1"}).run(facts("q", [(1,), (2,)]) + write)
        child = start(threads, facts("q", [(3,), (4,), (5,)]) + write, point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL, point
        assert content("s.csv") in (b"X\n1\n2\n", b"X\n3\n4\n5\n"), point
        assert engine_rows('r(X) :- &read_csv("s.csv";;X).', 1) in ([(1,), (2,)], [(3,), (4,), (5,)]), point
        assert not os.path.exists(OWN_JOURNAL), point


def test_single_files_of_one_request_in_two_folders_are_taken_back_together():
    """A placing of one rename in each of two folders keeps a journal in each: killed at any step, both folders
    hold the same request's output."""
    write = ' &write_csv("d1/s.csv";single_file=1;X) :- q(X). &write_csv("d2/s.csv";single_file=1;X) :- q(X).'
    os.makedirs("count")
    os.chdir("count")
    zelkordb.db({"-t": "1"}).run(facts("q", [(1,), (2,)]) + write)
    total = steps_of(1, facts("q", [(3,), (4,), (5,)]) + write)
    os.chdir("..")
    for point in range(1, total + 1):
        os.makedirs("point-%d" % point)
        os.chdir("point-%d" % point)
        zelkordb.db({"-t": "1"}).run(facts("q", [(1,), (2,)]) + write)
        child = start(1, facts("q", [(3,), (4,), (5,)]) + write, point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL, point
        first = engine_rows('r(X) :- &read_csv("d1/s.csv";;X).', 1)
        second = engine_rows('r(X) :- &read_csv("d2/s.csv";;X).', 1)
        assert first == second and first in ([(1,), (2,)], [(3,), (4,), (5,)]), (point, first, second)
        os.chdir("..")


# (the killed write, the write after it, the rows a read of the folder gives then): a write of a partition level as a
# folder of its own and a partitioned write of the folder above replace each other's files, so the later one takes
# back what the killed one left first.
ACROSS_LEVELS = [
    ('k(100). &write_csv("f/P=1";;X) :- k(X).', 'e(7,1). &write_csv("f";partitions="P";X,P) :- e(X,P).', [(7,)]),
    ('e(5,1). e(6,2). &write_csv("f";partitions="P";X,P) :- e(X,P).', 'k(100). k(101). &write_csv("f/P=1";;X) :- k(X).',
     None),
]


@pytest.mark.parametrize("killed,later,rows", ACROSS_LEVELS, ids=["level, then the folder", "folder, then a level"])
def test_a_write_takes_back_a_placing_killed_in_a_folder_it_shares_files_with(tmp_path, killed, later, rows):
    earlier = 'e(1,1). e(2,1). e(3,2). e(4,2). &write_csv("f";partitions="P";X,P) :- e(X,P).'
    os.makedirs("count")
    os.chdir("count")
    zelkordb.db({"-t": "1"}).run(earlier)
    total = steps_of(1, killed)
    os.chdir("..")
    for point in range(1, total + 1):
        os.makedirs("point-%d" % point)
        os.chdir("point-%d" % point)
        zelkordb.db({"-t": "1"}).run(earlier)
        child = start(1, killed, point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL, point
        zelkordb.db({"-t": "1"}).run(later)
        if rows is not None:
            assert engine_rows('r(X) :- &read_csv("f";;X,P).', 1) == rows, point
        else:
            # The level written last holds that write's rows only, nothing the killed write set aside there.
            assert engine_rows('r(X) :- &read_csv("f/P=1";;X).', 1) == [(100,), (101,)], point
        os.chdir("..")
