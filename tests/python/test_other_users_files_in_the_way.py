"""Files of other users in a folder this user shares with them: a record another user's engine left (or a file at
its name), or another user's file at an output's name. Each refusal names whose file is in the way and the way out
this user has: remove it where they may (write and search permission on the folder; in a folder with the sticky bit
only as the file's owner, the folder's owner or root), ask its owner, or write in a folder of their own."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import zelkordb
from conftest import REQUESTS_IN_TURN, working_folder_every_user_reaches

AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
pytestmark = pytest.mark.skipif(not AS_ROOT, reason="runs children as other users: needs root and setpriv")

# Two users without names, members of one group (the team's).
ANN, BOB, TEAM = 12346, 12345, 100
JOURNAL = ".zelkordb-placing.tmp"
KILLED = ".zelkordb-killed-rows.tmp"


@pytest.fixture
def place():
    """A folder every user reaches, below /tmp, with the module copied there for children of other users."""
    with working_folder_every_user_reaches("zelkor-in-the-way-", module_copy=True) as root:
        yield root


def run_as(user, requests, threads, group=None):
    """The results of `requests` run in turn by `user`: in a team's `group` with umask 002, as teams write, else in
    a group of its own id with umask 022."""
    done = subprocess.run(["setpriv", "--reuid=%d" % user, "--regid=%d" % (user if group is None else group),
                           "--clear-groups", "sh", "-c", 'umask %s; exec "$@"' % ("022" if group is None else "002"),
                           "-", sys.executable, "-c",
                           REQUESTS_IN_TURN, json.dumps(requests), str(threads), "/dev/null"],
                          env=dict(os.environ, PYTHONPATH=os.path.join(os.getcwd(), "module")), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def planted(path, user, group):
    """A record in the engine's form for the folder of `path`, made there as `user`'s."""
    status = os.stat(os.path.dirname(path))
    fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
    kind = "zelkordb placing 4" if path.endswith(JOURNAL) else "zelkordb killed rows 1"
    with open(path, "w") as handle:
        handle.write(kind + "\nD " + fields + "\n")
    os.chown(path, user, group)


def files_bytes(folder):
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as handle:
                state[name] = handle.read()
    return state


WRITE_MINE = ('q(1, 2). q(3, 4). &write_csv("shared/s.csv";single_file=1;A,B) :- q(A,B). '
              '&write_parquet("shared/p.parquet";single_file=1;A,B) :- q(A,B).')
READ = 'r(A,B) :- &read_csv("shared/s.csv";;A,B). r(A,B)?'
APPEND = 'q(5, 6). &write_csv("shared/s.csv";single_file=1,mode="append";A,B) :- q(A,B).'
OVERWRITE = 'q(7, 8). &write_csv("shared/s.csv";single_file=1;A,B) :- q(A,B).'
# What each record refuses this user, and what its owner's read of the folder does with it.
GROUP_FOLDER_CASES = [
    (JOURNAL, "read", READ, "placing journal", "takes their placing back"),
    (JOURNAL, "append", APPEND, "placing journal", "takes their placing back"),
    (JOURNAL, "overwrite", OVERWRITE, "placing journal", "takes their placing back"),
    (KILLED, "read", READ, "record of killed appends' rows", "takes out the rows their killed appends left"),
    (KILLED, "append", APPEND, "record of killed appends' rows", "takes out the rows their killed appends left"),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("record,what,request_text,kind,settles", GROUP_FOLDER_CASES,
                         ids=["%s-%s" % (c[0].split("-")[1].split(".")[0], c[1]) for c in GROUP_FOLDER_CASES])
def test_another_members_record_in_a_group_folder_is_refused_with_the_way_to_remove_it(place, record, what,
                                                                                       request_text, kind, settles,
                                                                                       threads):
    os.mkdir("shared")
    os.chown("shared", 0, TEAM)
    os.chmod("shared", 0o2775)
    assert run_as(ANN, [WRITE_MINE], threads, TEAM) == [None]
    path = os.path.join("shared", record)
    planted(path, BOB, TEAM)
    before = files_bytes("shared")
    refused, = run_as(ANN, [request_text], threads, TEAM)
    assert refused == (
        'The %s "%s" is not acted on: it belongs to user %d, and the engine acts only on the %ss of the user it runs '
        'as (%d); nothing in "shared" is changed; you may remove it, as you may change the folder: ask user %d to '
        'read "shared" (which %s), or remove it (`rm \'%s\'`), which leaves what their killed request left there as '
        'it is, or write in a folder of your own'
        % (kind, path, BOB, "journal" if record == JOURNAL else "record", ANN, BOB, settles, path))
    assert files_bytes("shared") == before
    # The way out it names is one this user has: removed, the request goes on.
    removed, done = run_as(ANN, ["rm " + path, request_text], threads, TEAM)
    assert removed is None and done == ([[1, 2], [3, 4]] if what == "read" else None)
    assert not os.path.exists(path)


OVERWRITES = [
    ("CSV", "s.csv", 'q(7, 8). &write_csv("shared/s.csv";single_file=1;A,B) :- q(A,B).'),
    ("Parquet", "p.parquet", 'q(7, 8). &write_parquet("shared/p.parquet";single_file=1;A,B) :- q(A,B).'),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind,name,request_text", OVERWRITES, ids=[o[0] for o in OVERWRITES])
def test_an_overwrite_of_another_users_file_in_a_sticky_folder_says_whose_it_is(place, kind, name, request_text,
                                                                                threads):
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    assert run_as(BOB, [WRITE_MINE], threads) == [None]
    before = files_bytes("shared")
    refused, = run_as(ANN, [request_text], threads)
    path = os.path.join("shared", name)
    assert refused == (
        'Could not write file "%s":Operation not permitted: "%s" belongs to user %d, and the sticky bit of "shared" '
        'lets only that user, the folder\'s owner or root replace or remove it; ask user %d to remove it, or write '
        'in a folder of your own (the request\'s output is not written)' % (path, path, BOB, BOB))
    assert files_bytes("shared") == before
    # The folder's owner (root here) may replace it: the same overwrite goes on.
    zelkordb.db({"-t": str(threads), "-l": "/dev/null"}).run(request_text)
    assert files_bytes("shared")[name] != before[name]


# Run as a user, with the killing library preloaded: the request with its n-th placing step killing the process (0:
# none), then the count of its steps.
KILLED_CHILD = r"""
import ctypes, json, sys, zelkordb
case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_disarm.restype = ctypes.c_int64
db = zelkordb.db({"-t": case["threads"], "-l": "/dev/null"})
hook.killing_steps_arm(case["point"])
db.run(case["request"])
print("@steps %d" % hook.killing_steps_disarm(), flush=True)
"""


def killed_as(user, request, point, threads, group=None):
    """Runs `request` as `user`, killed at its placing step `point`: its return code and output."""
    library = os.path.join(os.getcwd(), "module", "libzelkor_killing_steps.so")
    if not os.path.exists(library):
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                                 "libzelkor_killing_steps.so"), library)
    case = {"library": library, "threads": str(threads), "request": request, "point": point}
    done = subprocess.run(["setpriv", "--reuid=%d" % user, "--regid=%d" % (user if group is None else group),
                           "--clear-groups", sys.executable, "-c", KILLED_CHILD, json.dumps(case)],
                          env=dict(os.environ, PYTHONPATH=os.path.join(os.getcwd(), "module"),
                                   LD_PRELOAD=" ".join(p for p in [os.environ.get("LD_PRELOAD", ""), library] if p)),
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


BOBS = 'q(1, 2). q(3, 4). &write_csv("shared/b.csv";single_file=1;A,B) :- q(A,B).'
BOBS_APPEND = 'q(5, 6). q(7, 8). &write_csv("shared/b.csv";single_file=1,mode="append";A,B) :- q(A,B).'


def leave_killed_append(user, threads, group=None):
    """`user`'s append onto their b.csv killed at the first step that leaves its journal, under their own name."""
    assert run_as(user, [BOBS], threads, group) == [None]
    code, out = killed_as(user, BOBS_APPEND, 0, threads, group)
    assert code == 0 and "@steps " in out, out
    journal = os.path.join("shared", ".zelkordb-placing.%d.tmp" % user)
    for point in range(1, int(out.split("@steps ")[1]) + 1):
        assert run_as(user, [BOBS], threads, group) == [None]
        code, _ = killed_as(user, BOBS_APPEND, point, threads, group)
        assert code == -9, point
        if os.path.exists(journal):
            with open(journal) as handle:
                if not handle.read().endswith("committed\n"):
                    return journal
            os.remove(journal)
    pytest.fail("no step of the append left its journal")


ANNS = ['q(1, 2). &write_csv("shared/a.csv";single_file=1;A,B) :- q(A,B).',
        'q(3, 4). &write_csv("shared/a.csv";single_file=1,mode="append";A,B) :- q(A,B).',
        'q(5, 6). &write_csv("shared/c.csv";single_file=1;A,B) :- q(A,B). '
        '&write_csv("shared/d.csv";single_file=1;A,B) :- q(A,B).',
        'r(A,B) :- &read_csv("shared/a.csv";;A,B). r(A,B)?',
        'q(9, 9). &write_csv("shared/a.csv";single_file=1;A,B) :- q(A,B).']
ANNS_DONE = [None, None, None, [[1, 2], [3, 4]], None]


def bob_leaves(what):
    """What the other user leaves in the sticky folder: the path it stands at."""
    if what == "a killed append":
        return leave_killed_append(BOB, 1)
    path = os.path.join("shared", what)
    with open(path, "w") as handle:
        handle.write("left here\n")
    os.chown(path, BOB, BOB)
    return path


LEFT = ["a killed append", JOURNAL, KILLED]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("what", LEFT)
def test_another_users_journal_in_a_sticky_folder_is_never_in_this_users_way(place, what, threads):
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    left = bob_leaves(what)
    with open(left, "rb") as handle:
        kept = handle.read()
    # This user's appends and writes of their own files go on beside it, as an ordinary user and as root.
    assert run_as(ANN, ANNS, threads) == ANNS_DONE
    db = zelkordb.db({"-t": str(threads), "-l": "/dev/null"})
    db.run('q(1, 2). &write_csv("shared/e.csv";single_file=1;A,B) :- q(A,B). '
           'p(3, 4). &write_csv("shared/a.csv";single_file=1,mode="append";A,B) :- p(A,B).')
    with open("shared/a.csv") as handle:
        assert handle.read() == "A,B\n9,9\n3,4\n"
    with open(left, "rb") as handle:
        assert handle.read() == kept
    if what != "a killed append":
        return
    # A file its owner's killed placing may have left half is read by others as the last finished request left it,
    # the journal they may read left for its owner.
    assert run_as(ANN, ['r(A,B) :- &read_csv("shared/b.csv";;A,B). r(A,B)?'], threads) == [[[1, 2], [3, 4]]]
    with open(left, "rb") as handle:
        assert handle.read() == kept
    # A journal they may not read (as its owner's umask 077 makes it) still refuses them, naming its owner.
    os.chmod(left, 0o600)
    refused, = run_as(ANN, ['r(A,B) :- &read_csv("shared/b.csv";;A,B). r(A,B)?'], threads)
    assert refused.startswith('The placing journal "%s" is not acted on: it belongs to user %d' % (left, BOB)), refused
    assert "its mode (0600) does not let you read it" in refused, refused
    assert 'ask user %d to read "shared" (which takes their placing back)' % BOB in refused, refused
    # Its owner's next access takes it back.
    assert run_as(BOB, ['r(A,B) :- &read_csv("shared/b.csv";;A,B). r(A,B)?'], threads) == [[[1, 2], [3, 4]]]
    assert not os.path.exists(left)
    assert run_as(ANN, ['r(A,B) :- &read_csv("shared/b.csv";;A,B). r(A,B)?'], threads) == [[[1, 2], [3, 4]]]


@pytest.mark.parametrize("threads", [1, 8])
def test_another_members_killed_placing_in_a_group_folder_is_refused_until_they_take_it_back(place, threads):
    os.mkdir("shared")
    os.chown("shared", 0, TEAM)
    os.chmod("shared", 0o2775)
    assert run_as(ANN, ANNS[:1], threads, TEAM) == [None]
    journal = leave_killed_append(BOB, threads, TEAM)
    # They could have renamed any file of the folder: this user's reads there are refused, with the way out.
    refused, = run_as(ANN, [ANNS[3]], threads, TEAM)
    assert refused.startswith('The placing journal "%s" is not acted on: it belongs to user %d' % (journal, BOB))
    assert refused.endswith("you may remove it, as you may change the folder: ask user %d to read \"shared\" (which "
                            "takes their placing back), or remove it (`rm '%s'`), which leaves what their killed "
                            "request left there as it is, or write in a folder of your own" % (BOB, journal))
    assert run_as(BOB, ['r(A,B) :- &read_csv("shared/b.csv";;A,B). r(A,B)?'], threads, TEAM) == [[[1, 2], [3, 4]]]
    assert not os.path.exists(journal)
    assert run_as(ANN, [ANNS[3]], threads, TEAM) == [[[1, 2]]]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_users_journal_at_the_older_name_is_still_taken_back_for_them(place, threads):
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    journal = leave_killed_append(ANN, threads)
    # As an older engine named it.
    os.rename(journal, os.path.join("shared", JOURNAL))
    assert run_as(BOB, ['q(1, 2). &write_csv("shared/x.csv";single_file=1;A,B) :- q(A,B).'], threads) == [None]
    assert run_as(ANN, ['r(A,B) :- &read_csv("shared/b.csv";;A,B). r(A,B)?'], threads) == [[[1, 2], [3, 4]]]
    assert not os.path.exists(os.path.join("shared", JOURNAL))


@pytest.mark.parametrize("threads", [1, 8])
def test_another_users_file_at_this_users_journal_name_stands_in_no_write_of_theirs(place, threads):
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    assert run_as(ANN, ANNS[:1], threads) == [None]
    path = os.path.join("shared", ".zelkordb-placing.%d.tmp" % ANN)
    planted(path, BOB, BOB)
    before = files_bytes("shared")
    # It is no journal of this user's: reads go on, and so do appends, whose journal takes a name of its own.
    assert run_as(ANN, [ANNS[3], ANNS[1], ANNS[3]], threads) == [[[1, 2]], None, [[1, 2], [3, 4]]]
    assert files_bytes("shared") == dict(before, **{"a.csv": before["a.csv"] + b"3,4\n"})


@pytest.mark.parametrize("threads", [1, 8])
def test_a_folder_this_user_may_write_in_but_not_list_is_written_as_ever(place, threads):
    # A drop folder: the listing that finds other users' journals is refused there, and is not needed to write.
    os.mkdir("shared")
    os.chmod("shared", 0o1733)
    planted(os.path.join("shared", JOURNAL), BOB, BOB)
    assert run_as(ANN, ANNS, threads) == ANNS_DONE
    with open("shared/a.csv") as handle:
        assert handle.read() == "A,B\n9,9\n"
