"""What another user can do to this user's requests through the engine's marks and journals. They can link a file of
this user's that they may write into a folder of theirs, set the attribute user.zelkordb.placing on it naming that
folder, and hold the folder's lock for good: a read or append of the file never waits for a folder whose mark leads
to no record of this user's engine, and a wait a mark does cause says which file, which mark, and how to take the mark
off. They can leave a placing journal in a folder with the sticky bit, which no one else may remove: it decides
nothing about files they could not have changed, and the refusal about files they could have says whom to ask."""
import json
import os
import select
import shutil
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import (REQUESTS_IN_TURN, copy_module_into, line_of, module_env,
                      working_folder_every_user_reaches)

NOBODY = 65534
AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
MARK = "user.zelkordb.placing"
JOURNAL = ".zelkordb-placing.tmp"

# Run as the other user: link the file into their folder, mark the link with their folder, put `planted` at the
# journal's name there (None: nothing), hold the folder's lock until told to stop.
OTHER = r"""
import fcntl, os, sys
mine, theirs, planted = sys.argv[1], sys.argv[2], sys.argv[3]
link = os.path.join(theirs, os.path.basename(mine))
os.link(mine, link)
status = os.stat(link)
os.setxattr(link, "user.zelkordb.placing", ("%d:%d:%s" % (status.st_dev, status.st_ino, link)).encode())
if planted != "-":
    with open(os.path.join(theirs, ".zelkordb-placing.tmp"), "wb") as handle:
        handle.write(planted.encode())
folder = os.open(theirs, os.O_RDONLY)
fcntl.flock(folder, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""

READ = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": sys.argv[2]})
try:
    db.run(sys.argv[1])
    print(json.dumps(sorted(db.get_table("r", 2).tuples())))
except RuntimeError as error:
    print(json.dumps(str(error)))
"""


@pytest.fixture
def place():
    """A folder every user reaches, below /tmp; the module copied there, for children of another user."""
    with working_folder_every_user_reaches("zelkor-others-") as root:
        yield root


def as_other(args, **kwargs):
    """A child run as the other user: nobody where this runs as root, else this very user."""
    prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] if AS_ROOT else []
    return subprocess.Popen(prefix + [sys.executable, "-c"] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def read_child(request, threads):
    return subprocess.Popen([sys.executable, "-c", READ, request, str(threads)], env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def files_bytes(*folders):
    state = {}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not name.endswith(".log") and not name.startswith(".zelkordb"):
                with open(path, "rb") as handle:
                    state[path] = handle.read()
    return state


def engine_journal(folder):
    """A journal in the engine's form for `folder`, as text: its header and folder line."""
    status = os.stat(folder)
    fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
    return "zelkordb placing 4\nD " + fields + "\n"


def mine_folder(mode):
    os.mkdir("mine")
    zelkordb.db({"-t": "1"}).run('q(1, 2). q(3, 4). &write_csv("mine/s.csv";single_file=1;A,B) :- q(A,B). '
                                 '&write_parquet("mine/p.parquet";single_file=1;A,B) :- q(A,B).')
    for name in ("s.csv", "p.parquet"):
        os.chmod(os.path.join("mine", name), mode)


# What stands at the journal's name in the other user's folder; in each, the read does not wait.
PASSED_OVER = [
    ("nothing", "-"),
    ("a journal of the other user", None),
    ("a file of theirs that is no journal", "my notes\n"),
]
FILES = [
    ("CSV", "s.csv", 'r(A,B) :- &read_csv("mine/s.csv";;A,B).'),
    ("Parquet", "p.parquet", 'r(A,B) :- &read_parquet("mine/p.parquet";;A,B).'),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind,name,read", FILES, ids=[f[0] for f in FILES])
@pytest.mark.parametrize("there,planted", PASSED_OVER, ids=[p[0] for p in PASSED_OVER])
def test_a_mark_that_leads_to_no_journal_of_this_user_is_passed_over(place, there, planted, kind, name, read,
                                                                     threads):
    if planted is None and not AS_ROOT:
        pytest.skip("the other user's journal is one of this user unless a child runs as another: needs root")
    mine_folder(0o666)
    os.mkdir("theirs")
    if AS_ROOT:
        os.chown("theirs", NOBODY, NOBODY)
    other = as_other([OTHER, os.path.abspath(os.path.join("mine", name)), os.path.abspath("theirs"),
                      engine_journal("theirs") if planted is None else planted])
    try:
        assert line_of(other) == "held\n", other.stderr.read()
        before = files_bytes("mine", "theirs")
        child = read_child(read + " r(A,B)?", threads)
        out, err = child.communicate(timeout=30)
        assert json.loads(out.strip().splitlines()[-1]) == [[1, 2], [3, 4]], (out, err)
        assert "Waiting" not in err, err
        assert files_bytes("mine", "theirs") == before
        if kind == "CSV":
            # An append to the file by this user's name lands at once too, and only its row is new.
            child = read_child('q(5, 6). &write_csv("mine/s.csv";single_file=1,mode="append";A,B) :- q(A,B). '
                               'r(A,B) :- &read_csv("mine/s.csv";;A,B). r(A,B)?', threads)
            out, err = child.communicate(timeout=30)
            assert "Waiting" not in err, err
            before["mine/s.csv"] += b"5,6\n"
            before["theirs/s.csv"] = before["mine/s.csv"]
            assert files_bytes("mine", "theirs") == before
    finally:
        other.stdin.close()
        other.wait(timeout=30)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_wait_a_mark_causes_names_the_file_the_mark_and_the_way_out(place, threads):
    mine_folder(0o666)
    os.mkdir("theirs")
    if AS_ROOT:
        os.chown("theirs", NOBODY, NOBODY)
        # A record of this user's engine there: the mark may lead to a killed append to take back.
        with open(os.path.join("theirs", JOURNAL), "w") as handle:
            handle.write(engine_journal("theirs"))
        planted = "-"
    else:
        planted = engine_journal("theirs")
    other = as_other([OTHER, os.path.abspath("mine/s.csv"), os.path.abspath("theirs"), planted])
    try:
        assert line_of(other) == "held\n", other.stderr.read()
        before = files_bytes("mine", "theirs")
        child = read_child('r(A,B) :- &read_csv("mine/s.csv";;A,B). r(A,B)?', threads)
        said = ""
        deadline = time.monotonic() + 20
        while "Waiting" not in said and time.monotonic() < deadline and child.poll() is None:
            if select.select([child.stderr], [], [], 0.5)[0]:
                said += child.stderr.readline()
        mark = os.path.abspath("theirs/s.csv")
        assert said.startswith('Warning: Waiting for the lock of the folder "%s"' % os.path.abspath("theirs")), said
        assert ('"mine/s.csv" carries the attribute user.zelkordb.placing of an append killed by the name "%s"' % mark
                in said), said
        assert "`setfattr -x user.zelkordb.placing mine/s.csv`" in said, said
    finally:
        other.stdin.close()
        other.wait(timeout=30)
    child.communicate(timeout=30)
    assert files_bytes("mine", "theirs") == before
    # The way out the notice names: the file reads as it is.
    os.removexattr("mine/s.csv", MARK)
    db = zelkordb.db({"-t": str(threads)})
    db.run('r(A,B) :- &read_csv("mine/s.csv";;A,B). r(A,B)?')
    assert sorted(db.get_table("r", 2).tuples()) == [(1, 2), (3, 4)]


def sticky_folder_with_their_journal(mode, record=JOURNAL):
    """A folder of mode 1777 (as /tmp) with this user's files and the other user's journal (or other record)."""
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    zelkordb.db({"-t": "1"}).run('q(1, 2). q(3, 4). &write_csv("shared/s.csv";single_file=1;A,B) :- q(A,B). '
                                 '&write_parquet("shared/p.parquet";single_file=1;A,B) :- q(A,B).')
    for name in ("s.csv", "p.parquet"):
        os.chmod(os.path.join("shared", name), mode)
    path = os.path.join("shared", record)
    with open(path, "w") as handle:
        text = engine_journal("shared")
        handle.write(text if record == JOURNAL else text.replace("zelkordb placing 4", "zelkordb killed rows 1"))
    os.chown(path, NOBODY, NOBODY)


STICKY_READS = [
    ("CSV file", 'r(A,B) :- &read_csv("shared/s.csv";;A,B).', "shared/s.csv"),
    ("Parquet file", 'r(A,B) :- &read_parquet("shared/p.parquet";;A,B).', "shared/p.parquet"),
    ("CSV pattern", 'r(A,B) :- &read_csv("shared/*.csv";;A,B).', "shared/s.csv"),
]


# The records another user's killed requests leave: a placing journal, and a record of killed appends' rows.
RECORDS = [JOURNAL, ".zelkordb-killed-rows.tmp"]


@pytest.mark.skipif(os.geteuid() != 0, reason="plants a journal of another user: needs root")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("record", RECORDS)
@pytest.mark.parametrize("name,read,file", STICKY_READS, ids=[r[0] for r in STICKY_READS])
def test_another_users_journal_in_a_sticky_folder_decides_only_about_files_they_could_change(place, name, read, file,
                                                                                              record, threads):
    sticky_folder_with_their_journal(0o644, record)
    before = files_bytes("shared")
    db = zelkordb.db({"-t": str(threads)})
    db.run(read + " r(A,B)?")
    assert sorted(db.get_table("r", 2).tuples()) == [(1, 2), (3, 4)]
    assert files_bytes("shared") == before
    # A file they may write is one their killed placing may have appended to: refused, naming whom to ask.
    os.chmod(file, 0o666)
    with pytest.raises(RuntimeError) as raised:
        zelkordb.db({"-t": str(threads)}).run(read + " r(A,B)?")
    if record != JOURNAL:
        assert str(raised.value).startswith(
            'The record of killed appends\' rows "shared/%s" is not acted on: it belongs to user %d' % (record, NOBODY))
        return
    assert str(raised.value) == (
        'The placing journal "shared/%s" is not acted on: it belongs to user %d, and the engine acts only on the '
        'journals of the user it runs as (0); nothing in "shared" is changed; "%s" is a file that user could have '
        'changed: ask user %d (nobody) to read "shared" (which takes their placing back), or read files of yours '
        'that they cannot write, or remove it (`rm \'shared/%s\'`) as you may, which leaves what their killed '
        'request left there as it is' % (JOURNAL, NOBODY, file, NOBODY, JOURNAL))
    assert files_bytes("shared") == before


# A user with no name, whose journal the other user cannot remove from the sticky folder.
STRANGER = 12345


@pytest.mark.skipif(not AS_ROOT, reason="runs a child as another user: needs root and setpriv")
@pytest.mark.parametrize("threads", [1, 8])
def test_in_a_sticky_folder_a_user_who_cannot_remove_the_journal_is_given_a_way_out(place, threads):
    module = os.path.join(place, "module")
    os.makedirs(module)
    copy_module_into(module)
    sticky_folder_with_their_journal(0o644)
    journal = os.path.join("shared", JOURNAL)
    os.chown(journal, STRANGER, STRANGER)
    for name in ("s.csv", "p.parquet"):
        os.chown(os.path.join("shared", name), NOBODY, NOBODY)
    with open("shared/w.csv", "w") as handle:
        handle.write("A,B\n7,8\n")
    # A file the stranger may write, which their killed placing may have appended to.
    os.chown("shared/w.csv", NOBODY, NOBODY)
    os.chmod("shared/w.csv", 0o666)
    before = files_bytes("shared")
    open("zkdb.log", "a").close()
    os.chown("zkdb.log", NOBODY, NOBODY)
    requests = ['r(A,B) :- &read_csv("shared/s.csv";;A,B). r(A,B)?',
                'r(A,B) :- &read_parquet("shared/p.parquet";;A,B). r(A,B)?',
                'r(A,B) :- &read_csv("shared/w.csv";;A,B). r(A,B)?',
                'q(5, 6). &write_csv("shared/s.csv";single_file=1,mode="append";A,B) :- q(A,B).']
    done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                           sys.executable, "-c", REQUESTS_IN_TURN, json.dumps(requests), str(threads)],
                          env=dict(os.environ, PYTHONPATH=module), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows, parquet, refused_read, refused_append = json.loads(done.stdout.strip().splitlines()[-1])
    assert rows == [[1, 2], [3, 4]] and parquet == [[1, 2], [3, 4]]
    refusal = ('The placing journal "shared/%s" is not acted on: it belongs to user %d, and the engine acts only on '
               'the journals of the user it runs as (%d); nothing in "shared" is changed' % (JOURNAL, STRANGER, NOBODY))
    assert refused_read == refusal + (
        '; "shared/w.csv" is a file that user could have changed: ask user %d to read "shared" (which takes their '
        'placing back), or read files of yours that they cannot write' % STRANGER)
    # An append of this user's own file, which the stranger could not have changed, goes on beside their journal:
    # this user's journal has a name of its own.
    assert refused_append is None
    before["shared/s.csv"] += b"5,6\n"
    assert files_bytes("shared") == before
    assert os.path.exists(journal)


@pytest.mark.skipif(os.geteuid() != 0, reason="plants a link of another user: needs root")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("record", RECORDS)
@pytest.mark.parametrize("name,read,file", STICKY_READS, ids=[r[0] for r in STICKY_READS])
def test_another_users_link_at_a_records_name_in_a_sticky_folder_is_passed_over_as_their_file_is(
        place, name, read, file, record, threads):
    sticky_folder_with_their_journal(0o644)
    os.unlink(os.path.join("shared", JOURNAL))
    shutil.copy("/etc/passwd", "passwd")
    link = os.path.join("shared", record)
    os.symlink(os.path.join(place, "passwd"), link)
    os.lchown(link, NOBODY, NOBODY)
    before = files_bytes("shared"), open("passwd", "rb").read()
    db = zelkordb.db({"-t": str(threads)})
    db.run(read + " r(A,B)?")
    assert sorted(db.get_table("r", 2).tuples()) == [(1, 2), (3, 4)]
    # A file they may write is refused as beside their record.
    os.chmod(file, 0o666)
    with pytest.raises(RuntimeError, match='"shared/%s" is not acted on' % record):
        zelkordb.db({"-t": str(threads)}).run(read + " r(A,B)?")
    assert (files_bytes("shared"), open("passwd", "rb").read()) == before
    assert os.readlink(link) == os.path.join(place, "passwd")
