"""A read holds each file it lists under a lock of the file itself, from before it lets its folders' locks go until it
has read it: an engine append onto the file, by whatever name either knows it, waits until then, and the read takes
the file whole as it is when read: never a row of an append that had not finished, and a file another program changed
since the listing whole as that program left it. Nothing of the read or the append stays on the user's file, and a
take-back after a killed append cuts only a file that is as the killed request left it."""
import fcntl
import re
import json
import os
import shutil
import subprocess
import sys
import time
import zlib

import pandas as pd
import pytest

import zelkordb
from conftest import OWN_JOURNAL, OWN_KILLED_ROWS, PausedChild, module_env, user_attributes_here, leases_here

# Runs `request` and prints its rows of r/1 as JSON. With `pause`, the first read of a visible file waits until the
# file `release` exists (having made `reached`), or with `pause_kind` 1 its first exclusive lock of a folder (after the
# rows are written, before they are placed); with `kill`, the kill-th placing step kills the process.
CHILD = r"""
import ctypes, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
if case["rows"]:
    db.load_df(pd.DataFrame({"x": np.arange(case["first"], case["first"] + case["rows"], dtype=np.int64)}), "big")
if case["pause"]:
    hook = ctypes.CDLL(case["pause"])
    hook.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
    hook.pausing_steps_arm(case["pause_kind"], 1, case["reached"].encode(), case["release"].encode())
if case["kill"]:
    hook = ctypes.CDLL(case["killing"])
    hook.killing_steps_arm.argtypes = [ctypes.c_int64]
    hook.killing_steps_arm_torn.argtypes = [ctypes.c_int64]
    (hook.killing_steps_arm_torn if case["torn"] else hook.killing_steps_arm)(case["kill"])
print("started", flush=True)
try:
    db.run(case["request"])
    rows = db.get_table("r", 1).tuples() if "r(X)?" in case["request"] else []
    print("@" + json.dumps(sorted(r[0] for r in rows)), flush=True)
except Exception as error:
    print("@error " + str(error).splitlines()[0], flush=True)
"""


def preload(name):
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload", name)


class Child(PausedChild):
    def __init__(self, request, threads=1, rows=0, first=0, pause=False, kill=0, torn=False, pause_kind=2):
        libraries = []
        if pause:
            libraries.append(preload("libzelkor_pausing_steps.so"))
        if kill:
            libraries.append(preload("libzelkor_killing_steps.so"))
        self.start(CHILD, {"request": request, "threads": threads, "rows": rows, "first": first,
                           "pause": preload("libzelkor_pausing_steps.so") if pause else "", "pause_kind": pause_kind,
                           "kill": kill, "torn": torn, "killing": preload("libzelkor_killing_steps.so")}, libraries)


def taken_back(path):
    """The file's text once a take-back is done with it: where its file system grants no lease (ramfs), nothing is
    cut and the killed rows are line feeds where they stood, which this drops."""
    text = open(path).read()
    return text if leases_here(os.path.dirname(path) or ".") else re.sub(r"\n\n+", "\n", text)


def csv_of(values, header="X"):
    return header + "\n" + "".join("%d\n" % v for v in values)


def engine_rows(path, threads=4):
    db = zelkordb.db({"-t": str(threads)})
    db.run('r(X) :- &read_csv("%s";;X). r(X)?' % path)
    return sorted(r[0] for r in db.get_table("r", 1).tuples())


def no_marks(path):
    try:
        return os.listxattr(path) == []
    except OSError:
        return True


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


LISTED = list(range(100000, 100299))

# (name, the name the read knows the file by, the one the append knows it by)
NAMES = [
    ("its own name", "a/f.csv", "a/f.csv"),
    ("a hard link in another folder", "other/f2.csv", "a/f.csv"),
    ("a symbolic link", "other/soft.csv", "a/f.csv"),
    ("its folder through a link", "linked/f.csv", "a/f.csv"),
]


def file_of_many_names():
    """a/f.csv of the listed rows, also named other/f2.csv and a/g.csv (hard links) and other/soft.csv (a symbolic
    link); the links linked and linked_other lead to the folders a and other."""
    os.makedirs("a")
    os.makedirs("other")
    with open("a/f.csv", "w") as handle:
        handle.write(csv_of(LISTED))
    os.link("a/f.csv", "other/f2.csv")
    os.link("a/f.csv", "a/g.csv")
    os.symlink("../a/f.csv", "other/soft.csv")
    os.symlink("a", "linked")
    os.symlink("other", "linked_other")


def skip_without_marks():
    """Skips a case that reaches a killed append through a name in another folder: only the file's mark, a user
    attribute, leads there, and without them the file is read as it stands (as before marks existed)."""
    if not user_attributes_here():
        pytest.skip("a name in another folder leads to the killed append only through the file's mark, a user "
                    "attribute, which this file system does not keep")


@pytest.mark.parametrize("killed", [False, True], ids=["append placed", "append killed after its first write"])
@pytest.mark.parametrize("name,read,appended", NAMES, ids=[n[0] for n in NAMES])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_waits_for_a_read_that_holds_its_file(here, threads, name, read, appended, killed):
    file_of_many_names()
    reader = Child('r(X) :- &read_csv("%s";;X). r(X)?' % read, threads, pause=True)
    reader.wait_reached()
    # 3 MiB of rows: several writes, the first of them cut off by the kill where asked.
    rows = 400000
    appender = Child('&write_csv("%s";single_file=1,mode="append";X) :- big(X).' % appended, threads, rows=rows,
                     first=1000000, kill=2 if killed else 0)
    time.sleep(0.5)
    # Waiting: not a byte of it on the file while the read holds it.
    assert open("a/f.csv").read() == csv_of(LISTED)
    reader.release()
    got, err, code = reader.result()
    assert code == 0 and got == json.dumps(LISTED), err
    _, err, code = appender.result()
    appended_rows = list(range(1000000, 1000000 + rows))
    if killed:
        assert code < 0, err
        if read == "other/f2.csv" and not user_attributes_here():
            # No mark leads the name in another folder to the journal: by it the file is read as the kill left it.
            left = open("a/f.csv").read()
            assert engine_rows(read) == sorted(int(v) for v in left.split("\n")[1:] if v)
            assert open("a/f.csv").read() == left
        else:
            # Taken back by the next read, by whatever name: the mark of a file of several names leads to the
            # journal.
            assert engine_rows(read) == LISTED
        assert engine_rows(appended) == LISTED
        assert taken_back("a/f.csv") == csv_of(LISTED)
    else:
        assert code == 0, err
        assert engine_rows(read) == sorted(LISTED + appended_rows)
    assert no_marks("a/f.csv")
    assert not os.path.exists("a/" + OWN_JOURNAL) and not os.path.exists("a/" + OWN_KILLED_ROWS)


def restore_older_copy(path):
    # As `cp -p backup.csv f.csv` does: the same file written anew, an earlier time.
    with open("backup.csv", "w") as handle:
        handle.write(csv_of(range(500, 519)))
    os.utime("backup.csv", ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
    shutil.copy2("backup.csv", path)


def rewrite_in_place(path):
    # As the shell's `>` does.
    with open(path, "w") as handle:
        handle.write(csv_of(range(1000018, 1000098)))


def rewrite_beside_a_shared_lock(path):
    # An unrelated reader holds lockf(LOCK_SH) while the shell's `>` rewrites the file.
    holder = open(path, "rb")
    fcntl.lockf(holder, fcntl.LOCK_SH)
    rewrite_in_place(path)
    fcntl.lockf(holder, fcntl.LOCK_UN)
    holder.close()


def append_outside(path):
    with open(path, "a") as handle:
        handle.write("7\n")


CHANGES = [
    ("an older copy restored", restore_older_copy, range(500, 519)),
    ("rewritten in place", rewrite_in_place, range(1000018, 1000098)),
    ("rewritten beside another reader's shared lock", rewrite_beside_a_shared_lock, range(1000018, 1000098)),
    ("appended to by another program", append_outside, LISTED + [7]),
]


@pytest.mark.parametrize("name,change,expected", CHANGES, ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_file_changed_by_another_program_while_held_reads_whole_as_it_left_it(here, threads, name, change,
                                                                                 expected):
    file_of_many_names()
    reader = Child('r(X) :- &read_csv("a/f.csv";;X). r(X)?', threads, pause=True)
    reader.wait_reached()
    change("a/f.csv")
    # An engine append of 400 rows now waits for the read.
    appender = Child('&write_csv("a/f.csv";single_file=1,mode="append";X) :- big(X).', threads, rows=400,
                     first=2000000)
    time.sleep(0.3)
    reader.release()
    got, err, code = reader.result()
    assert code == 0 and got == json.dumps(sorted(expected)), err
    _, err, code = appender.result()
    assert code == 0, err
    assert engine_rows("a/f.csv") == sorted(list(expected) + list(range(2000000, 2000400)))


def parquet_of(values, path):
    db = zelkordb.db({"-t": "1"})
    db.load_df(pd.DataFrame({"x": pd.Series(list(values), dtype="int64")}), "v")
    db.run('&write_parquet("%s";single_file=1;X) :- v(X).' % path)


def copy_into(path, shared_lock):
    """The bytes of new.parquet written into the file at `path` itself, as `cp -p` or the shell's `>` write them,
    beside an unrelated reader's lockf(LOCK_SH) where asked."""
    holder = open(path, "rb")
    if shared_lock:
        fcntl.lockf(holder, fcntl.LOCK_SH)
    shutil.copy2("new.parquet", path)
    holder.close()


@pytest.mark.parametrize("shared_lock", [False, True], ids=["alone", "beside another reader's shared lock"])
@pytest.mark.parametrize("values", [range(500, 519), range(1000018, 1100098)], ids=["an older copy", "a larger file"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_parquet_file_written_anew_in_place_while_held_reads_whole_as_it_left_it(here, threads, values, shared_lock):
    os.mkdir("pq")
    parquet_of(LISTED, "pq/f.parquet")
    parquet_of(values, "new.parquet")
    inode = os.stat("pq/f.parquet").st_ino
    reader = Child('r(X) :- &read_parquet("pq";;X). r(X)?', threads, pause=True)
    reader.wait_reached()
    copy_into("pq/f.parquet", shared_lock)
    assert os.stat("pq/f.parquet").st_ino == inode
    reader.release()
    got, err, code = reader.result()
    assert code == 0 and got == json.dumps(list(values)), err
    assert "Error" not in err, err


def test_a_read_waits_for_another_programs_exclusive_lock_of_the_file(here):
    file_of_many_names()
    holder = open("a/f.csv", "r+")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    reader = Child('r(X) :- &read_csv("a/f.csv";;X). r(X)?', 1)
    time.sleep(1.5)
    holder.seek(0)
    holder.truncate()
    holder.write(csv_of(range(10, 18)))
    holder.flush()
    fcntl.lockf(holder, fcntl.LOCK_UN)
    holder.close()
    got, err, code = reader.result()
    assert code == 0 and got == json.dumps(list(range(10, 18))), err
    assert 'Waiting for the lock of the file "a/f.csv"' in err, err


@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_of_no_rows_leaves_the_file_as_it_is(here, threads):
    with open("f.csv", "w") as handle:
        handle.write(csv_of(LISTED))
    before = os.stat("f.csv")
    db = zelkordb.db({"-t": str(threads)})
    db.run("q(0).")  # the log, if any, is made before the folder's time is taken
    folder = os.stat(".").st_mtime_ns
    time.sleep(0.01)
    db.run('q(1). &write_csv("f.csv";single_file=1,mode="append";X) :- q(X), X > 5.')
    after = os.stat("f.csv")
    assert (after.st_ino, after.st_size, after.st_mtime_ns, after.st_ctime_ns) == (
        before.st_ino, before.st_size, before.st_mtime_ns, before.st_ctime_ns)
    # Nothing made beside it either, not for a moment: the folder's time stays.
    assert os.stat(".").st_mtime_ns == folder
    assert open("f.csv").read() == csv_of(LISTED)
    db.run('q(7). &write_csv("f.csv";single_file=1,mode="append";X) :- q(X).')
    assert open("f.csv").read() == csv_of(LISTED + [7])
    assert no_marks("f.csv")
    assert sorted(os.listdir(".")) == ["f.csv"] + (["zkdb.log"] if os.path.exists("zkdb.log") else [])


EMPTY_APPEND = 'q(1). &write_csv("f.csv";single_file=1,mode="append";X) :- q(X), X > 5.'


def taken_back_by_the_placing(threads):
    # A killed request placed a new f.csv (none was there) and not g.csv: the append's placing takes it back first.
    killed = Child('&write_csv("f.csv";single_file=1;X) :- big(X). &write_csv("g.csv";single_file=1;X) :- big(X).',
                   1, rows=1000, first=1, kill=2)
    _, err, code = killed.result()
    assert code < 0 and os.path.exists("f.csv") and not os.path.exists("g.csv"), err
    zelkordb.db({"-t": str(threads)}).run(EMPTY_APPEND)


def removed_while_the_placing_waits(threads):
    with open("f.csv", "w") as handle:
        handle.write(csv_of([1]))
    appender = Child(EMPTY_APPEND, threads, pause=True, pause_kind=1)
    appender.wait_reached()
    os.remove("f.csv")
    appender.release()
    _, err, code = appender.result()
    assert code == 0, err


# (name, how f.csv is gone by the time an append of no rows onto it is placed)
GONE_AT_THE_PLACING = [
    ("a killed overwrite's new file, taken back by the placing", taken_back_by_the_placing),
    ("removed while the placing waits for the folder's lock", removed_while_the_placing_waits),
]


@pytest.mark.parametrize("name,gone", GONE_AT_THE_PLACING, ids=[g[0] for g in GONE_AT_THE_PLACING])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_of_no_rows_onto_a_file_gone_when_it_is_placed_leaves_the_header_alone(here, threads, name, gone):
    gone(threads)
    assert os.path.isfile("f.csv") and open("f.csv").read() == "X\n", os.listdir(".")
    assert [n for n in os.listdir(".") if n.startswith(".")] == []


def remake_with_intended(path):
    # pandas' to_csv into the same file: what it would hold had the append been placed.
    pd.DataFrame({"X": LISTED + list(range(1000000, 1400000))}).to_csv(path, index=False)


def touch(path):
    os.utime(path)


def restore_by_cp_p(path):
    # The backup taken before the append, copied back over it as `cp -p` does: the same file, the older time.
    shutil.copy2("backup.csv", path)


def rename_over(path):
    with open(path + ".user", "w") as handle:
        handle.write(csv_of([-1, -2]))
    os.rename(path + ".user", path)


def append_outside(path):
    with open(path, "a") as handle:
        handle.write("-7\n")


# (name, the user's change after the kill, what the file then holds: "before" (the killed rows taken out), "user"
# (as the user left it), "outside" (the killed rows taken out, the other program's line kept), "gone")
AFTER_THE_KILL = [
    ("nothing", None, "before"),
    ("made anew in place with what it should hold", remake_with_intended, "user"),
    ("rewritten in place by the shell", rewrite_in_place, "user"),
    ("its time moved", touch, "user"),
    ("an older copy restored in place", restore_by_cp_p, "user"),
    ("a file of the user's renamed over it", rename_over, "user"),
    ("removed", os.remove, "gone"),
    ("a line appended by another program", append_outside, "outside"),
]
# (name, placing step the kill comes at, whether that write is cut short by the kill)
KILL_POINTS = [("as its first write starts", 1, False), ("after its first write", 2, False),
               ("in its second write", 2, True), ("in its third write", 3, True)]


@pytest.mark.parametrize("point,at,torn", KILL_POINTS, ids=[k[0] for k in KILL_POINTS])
@pytest.mark.parametrize("name,change,holds", AFTER_THE_KILL, ids=[a[0] for a in AFTER_THE_KILL])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_take_back_cuts_only_a_file_as_the_killed_request_left_it(here, threads, name, change, holds, point, at,
                                                                    torn):
    with open("f.csv", "w") as handle:
        handle.write(csv_of(LISTED))
    shutil.copy2("f.csv", "backup.csv")
    time.sleep(0.01)
    appender = Child('&write_csv("f.csv";single_file=1,mode="append";X) :- big(X).', threads, rows=400000,
                     first=1000000, kill=at, torn=torn)
    _, err, code = appender.result()
    assert code < 0, err
    if change:
        change("f.csv")
    left = open("f.csv", "rb").read() if os.path.exists("f.csv") else None
    try:
        rows = engine_rows("f.csv")
    except RuntimeError as raised:
        rows = str(raised)
    if change is touch and at >= 2:
        # A write under way when the kill came (cut short, or ended before its first byte, which moves the time all the
        # same) left the file with a time no record holds: a later one tells nothing.
        holds = "before"
    if change is remake_with_intended and isinstance(rows, str):
        # The file now holds at the request's places the very bytes it wrote, with others after them: they may be
        # its writes, the last cut short. Killed as its first write started, or where the file's times cannot tell
        # the user's rewrite from the kill's own write (a clock of coarse ticks), it is refused, changing nothing.
        assert "holds rows of a process killed while it appended them" in rows and open("f.csv", "rb").read() == left
        return
    if holds == "gone":
        assert not os.path.exists("f.csv") and "No files found" in rows
    elif holds == "user":
        assert open("f.csv", "rb").read() == left
        assert rows == sorted(int(v) for v in left.decode().split("\n")[1:] if v)
    elif holds == "before":
        assert taken_back("f.csv") == csv_of(LISTED) and rows == LISTED
    elif isinstance(rows, str):
        # A write the kill cut short, the other program's line after it: refused, naming the bytes; cut out as
        # the message says, the file holds the earlier rows and the line. Where the file system grants no leases
        # the line is never moved (no one can make sure no program writes it meanwhile), so whole rows stay too.
        assert torn or not leases_here(), rows
        assert "holds rows of a process killed while it appended them" in rows, rows
        from test_killed_placing_then_user_changes import cut_out, killed_ranges
        assert open("f.csv", "rb").read() == left
        sure, maybe = killed_ranges(rows)
        cut_out("f.csv", sure + maybe)
        assert open("f.csv").read() == csv_of(LISTED) + "-7\n"
        assert engine_rows("f.csv") == sorted(LISTED + [-7])
    else:
        assert taken_back("f.csv") == csv_of(LISTED) + "-7\n" and rows == sorted(LISTED + [-7])
    assert not os.path.exists(OWN_JOURNAL) and not os.path.exists(OWN_KILLED_ROWS)
    assert [n for n in os.listdir(".") if n.startswith(".")] == []
    if os.path.exists("f.csv"):
        assert no_marks("f.csv")


def kill_an_append_onto_f(threads=1, at=2, torn=False):
    """f.csv of the listed rows, and an append of 400,000 rows onto it killed at its at-th placing step."""
    with open("f.csv", "w") as handle:
        handle.write(csv_of(LISTED))
    kill_an_append_by("f.csv", threads, at, torn)


def rename_in_folder():
    os.rename("f.csv", "g.csv")


def move_aside_and_write_anew():
    os.rename("f.csv", "f.csv.old")
    with open("f.csv", "w") as handle:
        handle.write(csv_of([-1, -2]))


def move_aside_and_link():
    os.rename("f.csv", "kept.csv")
    os.symlink("kept.csv", "f.csv")


# (name, the user's renaming after the kill, the name the killed request's file has then, the user's new file at
# "f.csv" if any)
RENAMED = [
    ("renamed in its folder", rename_in_folder, "g.csv", None),
    ("moved aside, a new file at its name", move_aside_and_write_anew, "f.csv.old", csv_of([-1, -2])),
    ("moved aside, a link at its name", move_aside_and_link, "kept.csv", None),
]


@pytest.mark.parametrize("point,at,torn", KILL_POINTS, ids=[k[0] for k in KILL_POINTS])
@pytest.mark.parametrize("name,rename,now,user", RENAMED, ids=[r[0] for r in RENAMED])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_take_back_finds_the_killed_requests_file_by_what_it_is_after_a_rename(here, threads, name, rename, now,
                                                                                 user, point, at, torn):
    kill_an_append_onto_f(threads, at, torn)
    rename()
    # The first access reads the name the user gave the file: the journal's take-back finds the file there.
    assert engine_rows(now) == LISTED
    assert taken_back(now) == csv_of(LISTED)
    if user is not None:
        assert open("f.csv").read() == user and engine_rows("f.csv") == [-2, -1]
    assert not os.path.exists(OWN_JOURNAL), os.listdir(".")


# The cp options of a restore over the folder from a backup taken after the kill: the copy of the killed request's
# file stands at its name, the file itself kept under a backup name or not at all.
RESTORES = [
    ("no backup names", ["--remove-destination"]),
    ("backup names f.csv~", ["--backup=simple"]),
    ("backup names f.csv.~1~", ["--backup=numbered"]),
]


@pytest.mark.parametrize("name,options", RESTORES, ids=[r[0] for r in RESTORES])
def test_a_folder_restored_over_itself_after_a_kill_is_refused_whatever_names_the_replaced_files_keep(here, name,
                                                                                                       options):
    os.mkdir("dir")
    os.chdir("dir")
    kill_an_append_onto_f()
    for name in os.listdir("."):
        if name.startswith(".f."):
            os.remove(name)
    subprocess.check_call(["cp", "-a", ".", "../bak"])
    subprocess.check_call(["cp", "-a"] + options + ["../bak/.", "."])
    left = open("f.csv", "rb").read()
    with pytest.raises(RuntimeError, match="is not acted on"):
        engine_rows("f.csv")
    assert os.path.exists(OWN_JOURNAL) and open("f.csv", "rb").read() == left


def test_a_killed_appends_file_renamed_to_a_hidden_name_is_taken_back_there(here, capfd):
    kill_an_append_onto_f()
    hidden = ".f.csv.0123abcd-0123-4567-89ab-0123456789ab.tmp"
    os.rename("f.csv", hidden)
    with open("other.csv", "w") as handle:
        handle.write(csv_of([5]))
    assert engine_rows("other.csv") == [5]
    assert "is no longer in" not in capfd.readouterr().out
    assert taken_back(hidden) == csv_of(LISTED) and not os.path.exists(OWN_JOURNAL)


def test_a_take_back_warns_of_a_killed_requests_file_moved_out_of_its_folder(here, capfd):
    kill_an_append_onto_f()
    os.mkdir("elsewhere")
    os.rename("f.csv", "elsewhere/f.csv")
    with open("other.csv", "w") as handle:
        handle.write(csv_of([5]))
    db = zelkordb.db({"-t": "1"})
    db.run('r(X) :- &read_csv("other.csv";;X). r(X)?')
    assert db.get_table("r", 1).tuples() == [(5,)]
    log = capfd.readouterr().out
    assert '"./f.csv", which a process was killed appending rows to, is no longer in' in log, log
    assert "moved, it keeps the rows that process appended" in log, log
    assert not os.path.exists(OWN_JOURNAL)


def test_a_take_back_waits_for_another_programs_lock_of_the_file(here):
    with open("f.csv", "w") as handle:
        handle.write(csv_of(LISTED))
    _, err, code = Child('&write_csv("f.csv";single_file=1,mode="append";X) :- big(X).', 1, rows=400000,
                         first=1000000, kill=2).result()
    assert code < 0, err
    killed = os.path.getsize("f.csv") - len(csv_of(LISTED))
    holder = open("f.csv", "r+")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    reader = Child('r(X) :- &read_csv("f.csv";;X). r(X)?', 1)
    time.sleep(1.5)
    fcntl.lockf(holder, fcntl.LOCK_UN)
    holder.close()
    got, err, code = reader.result()
    assert code == 0 and got == json.dumps(LISTED), err
    # The read keeps its turn of the file open while the take-back starts again, so the file is not had alone: the
    # rows are line feeds where they stood.
    assert open("f.csv").read() == csv_of(LISTED) + "\n" * killed


@pytest.mark.parametrize("threads", [1, 8])
def test_one_request_appending_to_one_file_by_several_names_places_each_row_once_in_order(here, threads):
    with open("f.csv", "w") as handle:
        handle.write("X\n1\n")
    os.symlink("f.csv", "l.csv")
    db = zelkordb.db({"-t": str(threads)})
    db.run('a(2). b(3). c(4). &write_csv("f.csv";single_file=1,mode="append";X) :- a(X). '
           '&write_csv("./f.csv";single_file=1,mode="append";X) :- b(X). '
           '&write_csv("l.csv";single_file=1,mode="append";X) :- c(X).')
    assert open("f.csv").read() == "X\n1\n2\n3\n4\n"
    assert os.path.islink("l.csv")


APPENDS_BY_HARD_LINKS = r"""
import sys, zelkordb
path, first = sys.argv[1], int(sys.argv[2])
for i in range(20):
    db = zelkordb.db({"-t": "2"})
    db.run('q(%d). &write_csv("%s";single_file=1,mode="append";X) :- q(X).' % (first + i, path))
print("done", flush=True)
"""


def test_appends_to_one_file_through_hard_links_in_two_folders_wait_their_turn(here):
    os.makedirs("a")
    os.makedirs("b")
    with open("a/f.csv", "w") as handle:
        handle.write("X\n")
    os.link("a/f.csv", "b/g.csv")
    children = [subprocess.Popen([sys.executable, "-c", APPENDS_BY_HARD_LINKS, path, str(first)], env=module_env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for path, first in (("a/f.csv", 100), ("b/g.csv", 200), ("a/f.csv", 300))]
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0 and out == "done\n", err
    lines = open("a/f.csv").read().split("\n")
    assert lines[0] == "X" and lines[-1] == ""
    assert sorted(int(v) for v in lines[1:-1]) == sorted(list(range(100, 120)) + list(range(200, 220)) +
                                                          list(range(300, 320)))


def kill_an_append_by(name, threads=1, at=2, torn=False):
    """An append of 400,000 rows onto the file by `name`, killed at its at-th placing step."""
    appender = Child('&write_csv("%s";single_file=1,mode="append";X) :- big(X).' % name, threads, rows=400000,
                     first=1000000, kill=at, torn=torn)
    _, err, code = appender.result()
    assert code < 0, err


# (name, the name the killed append knew the file by, the name the next access knows it by)
HARD_LINKED = [
    ("killed by its first name, then a name in another folder", "a/f.csv", "other/f2.csv"),
    ("killed by a name in another folder, then its first name", "other/f2.csv", "a/f.csv"),
    ("killed by its first name, then a second name in its folder", "a/f.csv", "a/g.csv"),
]
NEXT_ACCESS = ["read", "append", "read through a link to its folder"]


def next_access(access, name, threads):
    """The rows the engine reads by `name` after `access`."""
    if access == "append":
        db = zelkordb.db({"-t": str(threads)})
        db.run('q(-7). &write_csv("%s";single_file=1,mode="append";X) :- q(X).' % name)
        return engine_rows(name, threads)
    if access == "read through a link to its folder":
        name = "linked_" + name if name.startswith("other/") else "linked/" + name[len("a/"):]
    return engine_rows(name, threads)


@pytest.mark.parametrize("point,at,torn", KILL_POINTS, ids=[k[0] for k in KILL_POINTS])
@pytest.mark.parametrize("access", NEXT_ACCESS)
@pytest.mark.parametrize("name,killed,then", HARD_LINKED, ids=[h[0] for h in HARD_LINKED])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_killed_append_is_taken_back_whatever_name_the_next_access_knows_the_file_by(here, threads, name, killed,
                                                                                       then, access, point, at, torn):
    if os.path.dirname(killed) != os.path.dirname(then) and not user_attributes_here():
        # No mark leads a name in another folder to the journal: by it the file is read, or appended to, as the kill
        # left it. The next access by the killed append's own folder takes the rows back, a row appended after them
        # kept as another program's line is (moved down under a lease, else after the rows made line feeds); after
        # a write the kill cut short, that row keeps them in, refused by name.
        file_of_many_names()
        kill_an_append_by(killed, threads, at=at, torn=torn)
        left = open("a/f.csv").read()
        added = "-7\n" if access == "append" else ""
        assert next_access(access, then, threads) == sorted(int(v) for v in (left + added).split("\n")[1:] if v)
        assert open("a/f.csv").read() == left + added
        if left != csv_of(LISTED) and added and torn:
            # Where the write the kill cut short ends cannot be told beside the row after it: refused by name.
            with pytest.raises(RuntimeError, match="holds rows of a process killed while it appended them"):
                engine_rows(killed, threads)
            assert open("a/f.csv").read() == left + added
            return
        assert engine_rows(killed, threads) == sorted(LISTED + ([-7] if added else []))
        assert taken_back("a/f.csv") == csv_of(LISTED) + added
        for folder in ("a", "other"):
            assert [n for n in os.listdir(folder) if n.startswith(".")] == []
        return
    file_of_many_names()
    kill_an_append_by(killed, threads, at=at, torn=torn)
    added = [-7] if access == "append" else []
    assert next_access(access, then, threads) == sorted(LISTED + added)
    assert taken_back("a/f.csv") == csv_of(LISTED + added)
    assert os.stat("a/f.csv").st_nlink == 3 and no_marks("a/f.csv")
    for folder in ("a", "other"):
        assert [n for n in os.listdir(folder) if n.startswith(".")] == []


def test_rows_a_killed_append_left_beside_another_programs_line_are_refused_by_every_name(here):
    skip_without_marks()
    file_of_many_names()
    kill_an_append_by("a/f.csv", torn=True)
    with open("other/f2.csv", "a") as handle:
        handle.write("-7\n")
    left = open("a/f.csv", "rb").read()
    for name in ("other/f2.csv", "a/f.csv"):
        with pytest.raises(RuntimeError) as refused:
            engine_rows(name)
        assert 'a/f.csv" holds rows of a process killed' in str(refused.value)
        assert open("a/f.csv", "rb").read() == left
    with pytest.raises(RuntimeError) as appended:
        zelkordb.db({"-t": "2"}).run('q(-8). &write_csv("other/f2.csv";single_file=1,mode="append";X) :- q(X).')
    assert 'a/f.csv" holds rows of a process killed' in str(appended.value)
    assert open("a/f.csv", "rb").read() == left
    assert [n for n in os.listdir("other") if n.startswith(".")] == []
    from test_killed_placing_then_user_changes import cut_out, killed_ranges
    sure, maybe = killed_ranges(str(refused.value))
    cut_out("a/f.csv", sure + maybe)
    assert engine_rows("other/f2.csv") == sorted(LISTED + [-7])
    assert open("a/f.csv").read() == csv_of(LISTED) + "-7\n" and no_marks("a/f.csv")


# (name, the killed append's name of the file, what the user does after the kill, the name the file is read by then)
RECORD_GONE = [
    ("its journal removed by hand", "a/f.csv", "rm a/" + OWN_JOURNAL, "other/f2.csv"),
    ("the other folder removed", "other/f2.csv", "rm -r other", "a/f.csv"),
    ("the other folder moved away", "other/f2.csv", "mv other moved", "a/f.csv"),
]


@pytest.mark.parametrize("name,killed,change,then", RECORD_GONE, ids=[r[0] for r in RECORD_GONE])
def test_a_mark_whose_journal_is_gone_is_taken_off_and_the_file_read_as_it_is(here, name, killed, change, then):
    file_of_many_names()
    kill_an_append_by(killed)
    subprocess.run(change, shell=True, check=True)
    left = open("a/f.csv").read()
    # Where files keep no user attributes there is no mark, and the file is read as it is all the same.
    assert not no_marks("a/f.csv") or not user_attributes_here()
    assert engine_rows(then) == sorted(int(v) for v in left.split("\n")[1:] if v)
    assert open("a/f.csv").read() == left and no_marks("a/f.csv")


@pytest.mark.parametrize("folder", ["a[1]", "a?", "a*"])
def test_a_killed_append_by_a_name_with_pattern_characters_is_taken_back_by_another_name(here, folder):
    skip_without_marks()
    os.makedirs(folder)
    os.makedirs("other")
    with open(folder + "/f.csv", "w") as handle:
        handle.write(csv_of(LISTED))
    os.link(folder + "/f.csv", "other/f2.csv")
    kill_an_append_by(folder + "/f.csv")
    # Renamed, the killed request's file is found by its journal, not by the name the mark holds.
    os.rename(folder + "/f.csv", folder + "/h.csv")
    assert engine_rows("other/f2.csv") == LISTED
    assert open("other/f2.csv").read() == csv_of(LISTED) and no_marks("other/f2.csv")
    assert [n for n in os.listdir(folder) if n.startswith(".")] == []


def test_a_read_of_more_files_than_it_can_hold_takes_a_killed_append_by_another_name_back(here):
    skip_without_marks()
    file_of_many_names()
    # Only the hard link leads to a/: a symbolic link would have the read look there anyway.
    os.remove("other/soft.csv")
    for i in range(200):
        with open("other/z%03d.csv" % i, "w") as handle:
            handle.write(csv_of([i]))
    kill_an_append_by("a/f.csv")
    # Too few descriptors to hold 202 files: each is locked, and looked at, as it is opened by its name.
    read = ("import json, resource, zelkordb\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (300, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            "db = zelkordb.db({'-t': '2'})\n"
            "db.run('r(X) :- &read_csv(\"other\";;X). r(X)?')\n"
            "print(json.dumps(sorted(r[0] for r in db.get_table('r', 1).tuples())))\n")
    done = subprocess.run([sys.executable, "-c", read], env=module_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == sorted(list(range(200)) + LISTED)
    assert open("a/f.csv").read() == csv_of(LISTED) and no_marks("a/f.csv")
    assert [n for n in os.listdir("a") if n.startswith(".")] == []


@pytest.mark.parametrize("access", ["read", "append"])
def test_a_mark_that_cannot_be_looked_at_for_want_of_descriptors_is_passed_over(here, access):
    file_of_many_names()
    kill_an_append_by("a/f.csv")
    os.remove("a/" + OWN_JOURNAL)
    left = open("a/f.csv").read()
    # Past half its descriptors, the process holds no file: the mark cannot be looked at again, nor taken off.
    request = ('q(-7). &write_csv("other/f2.csv";single_file=1,mode="append";X) :- q(X).' if access == "append"
               else 'r(X) :- &read_csv("other/f2.csv";;X). r(X)?')
    run = ("import json, os, resource, zelkordb\n"
           "resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
           "kept = [os.open('/dev/null', os.O_RDONLY) for _ in range(140)]\n"
           "db = zelkordb.db({'-t': '1'})\n"
           "db.run(%r)\n"
           "print(json.dumps(sorted(r[0] for r in db.get_table('r', 1).tuples()) if 'r(X)?' in %r else []))\n"
           % (request, request))
    done = subprocess.run([sys.executable, "-c", run], env=module_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = sorted(int(v) for v in left.split("\n")[1:] if v)
    if access == "read":
        assert json.loads(done.stdout) == rows and open("a/f.csv").read() == left
    else:
        assert open("a/f.csv").read() == left + "-7\n"


def test_a_mark_leading_to_a_journal_the_engine_refuses_says_how_to_read_the_file_as_it_is(here):
    skip_without_marks()
    file_of_many_names()
    os.mkdir("far")
    with open("far/.zelkordb-placing.tmp", "w") as handle:
        handle.write("zelkordb placing 4\ngarbage\n")
    status = os.stat("a/f.csv")
    os.setxattr("a/f.csv", "user.zelkordb.placing",
                ("%d:%d:%s" % (status.st_dev, status.st_ino, os.path.abspath("far/h.csv"))).encode())
    with pytest.raises(RuntimeError) as refused:
        engine_rows("other/f2.csv")
    message = str(refused.value)
    assert "far/.zelkordb-placing.tmp" in message and 'met through "other/f2.csv"' in message, message
    assert "setfattr -x user.zelkordb.placing" in message, message
    assert open("a/f.csv").read() == csv_of(LISTED) and open("far/.zelkordb-placing.tmp").read() == "zelkordb placing 4\ngarbage\n"
    os.removexattr("other/f2.csv", "user.zelkordb.placing")
    assert engine_rows("other/f2.csv") == LISTED


def overwrite_first_name():
    zelkordb.db({"-t": "2"}).run('q(-8). &write_csv("a/f.csv";single_file=1;X) :- q(X).')


# (name, what the user does after an append by a/f.csv was killed, the name then read, the rows it gives)
ONE_NAME_LEFT = [
    ("its other names removed", "rm other/f2.csv a/g.csv", "a/f.csv", LISTED),
    ("the other folder removed", "rm -r other", "a/f.csv", LISTED),
    ("its first name overwritten", overwrite_first_name, "other/f2.csv", LISTED),
]


@pytest.mark.parametrize("name,change,then,rows", ONE_NAME_LEFT, ids=[o[0] for o in ONE_NAME_LEFT])
def test_a_take_back_leaves_no_mark_on_a_file_of_fewer_names(here, name, change, then, rows):
    file_of_many_names()
    kill_an_append_by("a/f.csv")
    subprocess.run(change, shell=True, check=True) if isinstance(change, str) else change()
    assert engine_rows(then) == rows
    assert taken_back(then) == csv_of(rows) and no_marks(then)


def test_a_copy_made_with_its_attributes_is_read_as_it_is(here):
    file_of_many_names()
    kill_an_append_by("a/f.csv", torn=True)
    with open("a/f.csv", "a") as handle:
        handle.write("-7\n")
    os.makedirs("backup")
    os.makedirs("backup2")
    subprocess.run(["cp", "-a", "a/f.csv", "backup/f.csv"], check=True)
    os.link("backup/f.csv", "backup2/f.csv")
    copied = open("backup/f.csv").read()
    # The copy is no file a killed request appended to: its rows are the user's, whole or cut as they were copied.
    assert engine_rows("backup/f.csv") == sorted(int(v) for v in copied.split("\n")[1:-1] if v)
    assert open("backup/f.csv").read() == copied
    skip_without_marks()
    with pytest.raises(RuntimeError) as refused:
        engine_rows("other/f2.csv")
    assert 'a/f.csv" holds rows of a process killed' in str(refused.value)


def field(value):
    value = value if isinstance(value, bytes) else str(value).encode()
    return b"%d:%s " % (len(value), value)


def killed_rows_record(folder, name, ranges, folder_identity=None):
    """A record of killed appends' rows as the engine writes it, naming `name` in `folder` and its byte ranges."""
    here = os.stat(folder)
    device, inode = folder_identity or (here.st_dev, here.st_ino)
    text = b"zelkordb killed rows 1\nD " + field(device) + field(inode) + field(0) + b"\n"
    status = os.stat(os.path.join(folder, name))
    text += b"K " + field(name) + field(status.st_dev) + field(status.st_ino) + field(0) + field(4) + b"\n"
    with open(os.path.join(folder, name), "rb") as handle:
        data = handle.read()
    import zlib
    for start, end in ranges:
        text += b"R " + field(start) + field(end) + field(zlib.crc32(data[start:end])) + field(1) + b"\n"
    return text


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="plants a record of another user: needs root")
def test_a_record_of_killed_rows_the_engine_could_not_have_written_changes_nothing(here):
    os.mkdir("d")
    with open("d/s.csv", "w") as handle:
        handle.write("X\n1\n2\n3\n")
    os.mkdir("elsewhere")
    record = os.path.join("d", ".zelkordb-killed-rows.tmp")
    cases = [
        ("another user's", lambda: (open(record, "wb").write(killed_rows_record("d", "s.csv", [(4, 6)])),
                                    os.chown(record, NOBODY, NOBODY)), "belongs to user %d" % NOBODY),
        ("a link", lambda: os.symlink("../elsewhere/x", record), "it is a symbolic link"),
        ("written for another folder",
         lambda: open(record, "wb").write(killed_rows_record("d", "s.csv", [(4, 6)], (1, 2))),
         "it was written for another folder"),
        ("not of the engine's form", lambda: open(record, "wb").write(b"zelkordb killed rows 1\nnonsense\n"),
         "it is not in the form of this engine's records"),
    ]
    for name, plant, reason in cases:
        plant()
        before = {p: open(os.path.join("d", p), "rb").read() for p in os.listdir("d") if not os.path.islink(
            os.path.join("d", p))}
        with pytest.raises(RuntimeError) as raised:
            engine_rows("d/s.csv")
        assert "is not acted on: " in str(raised.value) and reason in str(raised.value), (name, str(raised.value))
        after = {p: open(os.path.join("d", p), "rb").read() for p in os.listdir("d") if not os.path.islink(
            os.path.join("d", p))}
        assert after == before, name
        os.remove(record)
    # An engine record naming rows still there, the file open elsewhere: every other read goes on, no read of the
    # folder, whatever its pattern, takes the record itself, and the rows become line feeds where they stand.
    with open(record, "wb") as handle:
        handle.write(killed_rows_record("d", "s.csv", [(4, 6)]))
    with open("d/t.csv", "w") as handle:
        handle.write("X\n9\n")
    with open("d/.zelkordb-killed-rows.csv", "w") as handle:
        handle.write("X\n8\n")
    holder = open("d/s.csv", "rb")
    assert engine_rows("d/t.csv") == [9]
    db = zelkordb.db({"-t": "2"})
    db.run('r(X) :- &read_csv("d/t*";;X). r(X)?')
    assert db.get_table("r", 1).tuples() == [(9,)]
    assert engine_rows("d/s.csv") == [1, 3]
    assert open("d/s.csv").read() == "X\n1\n\n\n3\n" and not os.path.exists(record)
    holder.close()
    assert engine_rows("d/s.csv") == [1, 3]
    assert open("d/s.csv").read() == "X\n1\n\n\n3\n"


def test_appends_crossing_two_files_by_their_other_names_never_wait_for_each_other(here):
    # Two requests, each appending to two files, by names the other reaches through hard links in other folders, the
    # first held in its placing (at its first read of the file it appends to) while the second starts: neither waits
    # for the other beyond its own turn at each file (a file held alone is never held while its holder opens another).
    for folder in "xyzw":
        os.mkdir(folder)
    for name in ("x/a.csv", "y/b.csv"):
        with open(name, "w") as handle:
            handle.write("X\n1\n")
    os.link("y/b.csv", "z/b.csv")
    os.link("x/a.csv", "w/a.csv")
    appends = 'k(%d). &write_csv("%s";single_file=1,mode="append";X) :- k(X). ' \
              '&write_csv("%s";single_file=1,mode="append";X) :- k(X).'
    first = Child(appends % (7, "x/a.csv", "y/b.csv"), pause=True)
    first.wait_reached()
    started = time.monotonic()
    second = Child(appends % (8, "z/b.csv", "w/a.csv"))
    time.sleep(0.5)
    first.release()
    for child in (first, second):
        _, err, code = child.result()
        assert code == 0, err
    assert time.monotonic() - started < 10
    for name in ("x/a.csv", "y/b.csv"):
        assert sorted(open(name).read().split()) == ["1", "7", "8", "X"]


class Holder:
    """Another program that keeps `path` open for appending: it appends a line when told, and closes the file when
    told again."""

    def __init__(self, path):
        self.process = subprocess.Popen(
            [sys.executable, "-c", "import sys\nf = open(sys.argv[1], 'a')\nsys.stdin.readline()\n"
             "f.write('777\\n'); f.flush()\nsys.stdin.readline()\n", path], stdin=subprocess.PIPE, text=True)

    def step(self):
        if self.process.poll() is None:
            self.process.stdin.write("\n")
            self.process.stdin.flush()

    def close(self):
        self.step()
        self.process.wait(timeout=60)


KEPT_ROWS = "".join("%d\n" % v for v in range(10, 3010))


def killed_rows_kept(holder):
    """d/f.csv of two rows, rows of a killed append after them, a line of the holder's after those, and the record
    that names the killed rows, as a take-out that stopped half way leaves it."""
    with open("d/f.csv", "a") as handle:
        handle.write(KEPT_ROWS)
    holder.step()
    time.sleep(0.2)
    assert open("d/f.csv").read() == "X\n1\n2\n" + KEPT_ROWS + "777\n"
    with open("d/" + OWN_KILLED_ROWS, "wb") as handle:
        handle.write(killed_rows_record("d", "f.csv", [(6, 6 + len(KEPT_ROWS))]))


# (name, the user's renaming after the refused read, whether the other program still holds the file open)
RENAMED_AFTER_A_REFUSAL = [
    ("renamed", "mv d/f.csv d/g.csv", True),
    ("renamed, the other program done", "mv d/f.csv d/g.csv", False),
    ("moved aside, a new file at its name", "mv d/f.csv d/g.csv && printf 'X\\n5\\n' > d/f.csv", True),
    ("moved aside, a new file at its name, the other program done",
     "mv d/f.csv d/f_old.csv && printf 'X\\n5\\n' > d/f.csv", False),
]


def held_file_with_killed_rows_kept():
    """d/f.csv, held open by another program, with rows of a killed append a record names."""
    os.mkdir("d")
    with open("d/f.csv", "w") as handle:
        handle.write("X\n1\n2\n")
    holder = Holder("d/f.csv")
    try:
        killed_rows_kept(holder)
    except BaseException:
        holder.close()
        raise
    return holder


@pytest.mark.parametrize("name,change,kept_open", RENAMED_AFTER_A_REFUSAL, ids=[r[0] for r in RENAMED_AFTER_A_REFUSAL])
def test_rows_a_killed_append_left_are_cut_or_line_feeds_whatever_name_the_file_gets(here, name, change, kept_open):
    holder = held_file_with_killed_rows_kept()
    try:
        if not kept_open:
            holder.close()
        subprocess.run(change, shell=True, check=True)
        renamed = [n for n in os.listdir("d") if n.endswith(".csv") and n != "f.csv"][0]
        rows = engine_rows("d")
        assert rows == sorted([1, 2, 777] + ([5] if os.path.exists("d/f.csv") else []))
        # Moved under a lease, which another open or a file system without leases refuses; else line feeds.
        if not kept_open and leases_here():
            assert open("d/" + renamed).read() == "X\n1\n2\n777\n"
        else:
            assert open("d/" + renamed).read() == "X\n1\n2\n" + "\n" * len(KEPT_ROWS) + "777\n"
        assert not os.path.exists("d/" + OWN_KILLED_ROWS)
    finally:
        holder.close()


def crc_line(data, start, end):
    def field(text):
        return b"%d:%s " % (len(text), text)
    return b"R " + field(b"%d" % start) + field(b"%d" % end) + field(b"%d" % zlib.crc32(data[start:end])) + field(b"1")


# (name, the R lines put in place of the record's, given the file's bytes and the genuine range)
FORGED_RANGES = [
    ("inside the bytes before the append", lambda data, start, end: [crc_line(data, 2, 6)]),
    ("from the bytes before to the genuine end", lambda data, start, end: [crc_line(data, 2, end)]),
    ("one inside the bytes before, then the genuine one",
     lambda data, start, end: [crc_line(data, 2, 6), crc_line(data, start, end)]),
]


@pytest.mark.parametrize("name,lines", FORGED_RANGES, ids=[f[0] for f in FORGED_RANGES])
def test_a_record_of_killed_rows_reaching_into_the_bytes_before_the_append_is_refused(here, name, lines):
    held_file_with_killed_rows_kept().close()
    record = open("d/" + OWN_KILLED_ROWS, "rb").read()
    data = open("d/f.csv", "rb").read()
    start, end = [int(x) for x in re.findall(rb"\nR \d+:(\d+) \d+:(\d+) ", record)[0]]
    record = re.sub(rb"\nR [^\n]*", b"\n" + b"\n".join(lines(data, start, end)), record)
    with open("d/" + OWN_KILLED_ROWS, "wb") as handle:
        handle.write(record)
    with pytest.raises(RuntimeError, match="it is not in the form of this engine's records"):
        engine_rows("d")
    assert open("d/f.csv", "rb").read() == data
