"""Files of other users in a folder this user shares with them: a record another user's engine left (or a file at
its name), or another user's file at an output's name. Each refusal names whose file is in the way and the way out
this user has: remove it where they may (write and search permission on the folder; in a folder with the sticky bit
only as the file's owner, the folder's owner or root), ask its owner, or write in a folder of their own."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import zelkordb

AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
pytestmark = pytest.mark.skipif(not AS_ROOT, reason="runs children as other users: needs root and setpriv")

# Two users without names, members of one group (the team's).
ANN, BOB, TEAM = 12346, 12345, 100
JOURNAL = ".zelkordb-placing.tmp"
KILLED = ".zelkordb-killed-rows.tmp"

# Run as a user: each request in turn, its rows or its refusal; a request "rm PATH" removes PATH.
REQUESTS = r"""
import json, os, sys, zelkordb
results = []
for request in json.loads(sys.argv[1]):
    if request.startswith("rm "):
        os.remove(request[3:])
        results.append(None)
        continue
    db = zelkordb.db({"-t": sys.argv[2], "-l": "/dev/null"})
    try:
        db.run(request)
        results.append(sorted(db.get_table("r", 2).tuples()) if request.endswith("r(A,B)?") else None)
    except RuntimeError as error:
        results.append(str(error))
print(json.dumps(results))
"""


@pytest.fixture
def place():
    """A folder every user reaches, below /tmp, with the module copied there for children of other users."""
    root = tempfile.mkdtemp(prefix="zelkor-in-the-way-", dir="/tmp")
    os.chmod(root, 0o755)
    module = os.path.join(root, "module")
    os.mkdir(module)
    source = os.path.dirname(os.path.abspath(zelkordb.__file__))
    for name in os.listdir(source):
        if name.startswith("zelkordb"):
            shutil.copy(os.path.join(source, name), module)
    old = os.getcwd()
    os.chdir(root)
    try:
        yield root
    finally:
        os.chdir(old)
        shutil.rmtree(root)


def run_as(user, requests, threads, group=None):
    """The results of `requests` run in turn by `user` (in `group`, else a group of its own id), umask 002."""
    done = subprocess.run(["setpriv", "--reuid=%d" % user, "--regid=%d" % (user if group is None else group),
                           "--clear-groups", "sh", "-c", 'umask 002; exec "$@"', "-", sys.executable, "-c",
                           REQUESTS, json.dumps(requests), str(threads)],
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
