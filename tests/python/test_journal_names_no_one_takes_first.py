"""The names a user's engine keeps its placing journal under cannot be taken by another user first: where another
user (or anything) stands at `.zelkordb-placing.<uid>.tmp`, the journal takes a name no one could have foreseen
beside it, which its owner's next access finds and takes back after a kill. And a process's later appends and reads
of a file another user could change, in a shared folder, find other users' journals without listing the folder
each time: the listing kept stays good across the process's own changes there, and still finds a journal another
user makes between two of its requests."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from shared_folder_users import AS_ROOT, FOLDERS, TEAM, place_with_killing_preload, shared_folder, user_env

STRACE = shutil.which("strace")
OWNER, PLANTER = 12346, 12347

# Run as the user: each request read from stdin in turn (a line of JSON: [request, kill]); a request with `kill` is
# killed (SIGKILL) half way through the first write of its rows onto the file it appends to. Prints each answer, after
# "@" (the log's lines of a failed request go to the terminal as well).
CHILD = r"""
import ctypes, json, os, sys
os.umask(0o002)
import zelkordb
for line in sys.stdin:
    request, kill = json.loads(line)
    db = zelkordb.db({"-t": sys.argv[1], "-l": "/dev/null"})
    if kill:
        hook = ctypes.CDLL(sys.argv[2])
        hook.killing_steps_arm_torn(1)
    try:
        db.run(request)
        answer = sorted(db.get_table("r", 2).tuples()) if request.endswith("r(A,B)?") else None
    except RuntimeError as error:
        answer = str(error)
    print("@" + json.dumps(answer), flush=True)
"""

EARLIER = 'q(1, 2). &write_csv("%s/a.csv";single_file=1;A,B) :- q(A,B).'
APPEND = 'q(%d, %d). &write_csv("%s/a.csv";single_file=1,mode="append";A,B) :- q(A,B).'
READ = 'r(A,B) :- &read_csv("%s/a.csv";;A,B). r(A,B)?'


@pytest.fixture
def place():
    with place_with_killing_preload("zelkor-unforeseen-") as root:
        yield root


def as_user(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--groups=%d" % TEAM]


def run_as(root, uid, requests, threads=1, preload=False, trace=None):
    """The answers of `requests` ([request, kill] each) run in turn by `uid` in one process."""
    library = os.path.join(root, "module", "libzelkor_killing_steps.so")
    env = user_env(root)
    if preload:
        env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library] if p)
    prefix = ([STRACE, "-f", "-qq", "-y", "-e", "trace=getdents64", "-o", trace] if trace else []) + as_user(uid)
    done = subprocess.run(prefix + [sys.executable, "-c", CHILD, str(threads), library], cwd=root, env=env,
                          input="".join(json.dumps(r) + "\n" for r in requests), capture_output=True, text=True,
                          timeout=300)
    return [json.loads(line[1:]) for line in done.stdout.splitlines() if line.startswith("@")], done.returncode, \
        done.stderr


def plant(path, uid, what):
    if what == "a file":
        with open(path, "w") as handle:
            handle.write("zelkordb placing 4\nnot yours\n")
        os.chown(path, uid, uid)
    elif what == "a link":
        os.symlink("/nonexistent", path)
        os.chown(path, uid, uid, follow_symlinks=False)
    else:
        os.mkdir(path)
        os.chown(path, uid, uid)


def entries(folder):
    return sorted(os.listdir(folder))


PLANTED = ["a file", "a link", "a folder"]


def earlier_beside_a_planted_journal_name(place, folder_mode, what):
    """The shared folder holding the owner's earlier output, with `what` another user put at the owner's journal's
    name; the folder's entries then."""
    folder = shared_folder(place, folder_mode)
    answers, status, err = run_as(place, OWNER, [[EARLIER % folder, False]])
    assert answers == [None], err
    planted = os.path.join(folder, ".zelkordb-placing.%d.tmp" % OWNER)
    plant(planted, PLANTER, what)
    return folder, planted, entries(folder)


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("what", PLANTED)
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
def test_appends_go_on_beside_what_another_user_put_at_the_journals_name(place, folder_mode, what, threads):
    folder, planted, before = earlier_beside_a_planted_journal_name(place, folder_mode, what)
    answers, status, err = run_as(place, OWNER, [[APPEND % (3, 4, folder), False], [APPEND % (5, 6, folder), False],
                                                 [READ % folder, False]], threads)
    assert answers == [None, None, [[1, 2], [3, 4], [5, 6]]], err
    # What the other user put there is left as it is, and no journal of the appends stays.
    assert entries(folder) == before
    assert os.lstat(planted).st_uid == PLANTER


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("what", PLANTED)
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
def test_a_killed_append_beside_what_another_user_put_at_the_journals_name_is_taken_back(place, folder_mode, what,
                                                                                         threads):
    folder, planted, before = earlier_beside_a_planted_journal_name(place, folder_mode, what)
    answers, status, err = run_as(place, OWNER, [[APPEND % (3, 4, folder), True]], threads, preload=True)
    assert status == -9, err
    journals = [n for n in entries(folder) if re.match(r"\.zelkordb-placing\.%d\.[0-9a-f]{16}\.tmp$" % OWNER, n)]
    assert len(journals) == 1, entries(folder)
    assert os.stat(os.path.join(folder, journals[0])).st_uid == OWNER
    # The owner's next read finds it and takes the killed rows back; an append after it goes on.
    answers, status, err = run_as(place, OWNER, [[READ % folder, False], [APPEND % (5, 6, folder), False],
                                                 [READ % folder, False]], threads)
    assert answers == [[[1, 2]], None, [[1, 2], [5, 6]]], err
    assert entries(folder) == before


def listings(trace, folder):
    with open(trace) as handle:
        return len(re.findall(r"getdents64\(\d+<%s>" % re.escape(folder), handle.read()))


# The folder, the mode of the file the process appends to and reads (one another user could change).
SHARED = [("sticky 1777, file 0666", 0o1777, 0o666), ("setgid 2775, file 0664", 0o2775, 0o664)]


@pytest.mark.skipif(not AS_ROOT or not STRACE, reason="runs requests as another user and counts listings (strace)")
@pytest.mark.parametrize("name,folder_mode,file_mode", SHARED, ids=[s[0] for s in SHARED])
def test_a_processs_later_appends_and_reads_do_not_list_the_folder_again(place, name, folder_mode, file_mode):
    folder = shared_folder(place, folder_mode)
    for i in range(50):
        with open(os.path.join(folder, "f%02d.csv" % i), "w") as handle:
            handle.write("A,B\n0,0\n")
    answers, status, err = run_as(place, OWNER, [[EARLIER % folder, False]])
    os.chmod(os.path.join(folder, "a.csv"), file_mode)
    requests = [[APPEND % (i, i, folder), False] for i in range(10)] + [[READ % folder, False]] * 10
    trace = os.path.join(place, "trace.txt")
    started = time.monotonic()
    answers, status, err = run_as(place, OWNER, requests, trace=trace)
    seconds = time.monotonic() - started
    assert answers[:10] == [None] * 10 and answers[-1] == sorted([[1, 2]] + [[i, i] for i in range(10)]), err
    # The first request lists the folder; a listing kept across the process's own changes is made again only once a
    # second has gone since it was made, however many requests come in between.
    assert 1 <= listings(trace, folder) <= (1 + int(seconds)) * listings_of_one(place, folder)


def listings_of_one(place, folder):
    trace = os.path.join(place, "one.txt")
    answers, status, err = run_as(place, OWNER, [[READ % folder, False]], trace=trace)
    assert status == 0, err
    return max(listings(trace, folder), 1)


def answer_of(child):
    while True:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        if line.startswith("@"):
            return json.loads(line[1:])


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("record", ["placing", "killed-rows"])
@pytest.mark.parametrize("name,folder_mode,file_mode", SHARED, ids=[s[0] for s in SHARED])
def test_a_record_another_user_makes_between_two_appends_is_found(place, name, folder_mode, file_mode, record):
    folder = shared_folder(place, folder_mode)
    answers, status, err = run_as(place, OWNER, [[EARLIER % folder, False]])
    path = os.path.join(folder, "a.csv")
    os.chmod(path, file_mode)
    env = user_env(place)
    child = subprocess.Popen(as_user(OWNER) + [sys.executable, "-c", CHILD, "1", "-"], cwd=place, env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for i in range(3):
            child.stdin.write(json.dumps([APPEND % (i, i, folder), False]) + "\n")
            child.stdin.flush()
            assert answer_of(child) is None
        # Another user's record, in the engine's form, made right after the process's own appends.
        status = os.stat(folder)
        fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
        record_path = os.path.join(folder, ".zelkordb-%s.%d.tmp" % (record, PLANTER))
        with open(record_path, "w") as handle:
            handle.write(("zelkordb placing 4" if record == "placing" else "zelkordb killed rows 1") + "\nD " + fields
                         + "\n")
        os.chown(record_path, PLANTER, PLANTER)
        os.chmod(record_path, 0o600)
        with open(path, "rb") as handle:
            before = handle.read()
        for request in (APPEND % (9, 9, folder), READ % folder):
            child.stdin.write(json.dumps([request, False]) + "\n")
            child.stdin.flush()
            answer = answer_of(child)
            assert isinstance(answer, str) and record_path in answer and "user %d" % PLANTER in answer, answer
        with open(path, "rb") as handle:
            assert handle.read() == before
    finally:
        child.stdin.close()
        child.wait(timeout=60)


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
def test_killed_rows_beside_what_another_user_put_at_the_records_name_leave_it_as_it_is(place, folder_mode):
    folder = shared_folder(place, folder_mode)
    answers, status, err = run_as(place, OWNER, [[EARLIER % folder, False]])
    assert answers == [None], err
    planted = os.path.join(folder, ".zelkordb-killed-rows.%d.tmp" % OWNER)
    plant(planted, PLANTER, "a file")
    answers, status, err = run_as(place, OWNER, [[APPEND % (3, 4, folder), True]], preload=True)
    assert status == -9, err
    path = os.path.join(folder, "a.csv")
    # Another program keeps the file open for writing: no lease can be had, so the killed rows are made line feeds
    # in place and the read gives none of them; nothing is recorded, and nothing is written at the planted name.
    with open(path, "ab"):
        answers, status, err = run_as(place, OWNER, [[READ % folder, False]])
        assert answers == [[[1, 2]]], err
    assert entries(folder) == sorted(["a.csv", os.path.basename(planted)])
    answers, status, err = run_as(place, OWNER, [[READ % folder, False]])
    assert answers == [[[1, 2]]], err
    assert entries(folder) == sorted(["a.csv", os.path.basename(planted)])
    assert os.stat(planted).st_uid == PLANTER
