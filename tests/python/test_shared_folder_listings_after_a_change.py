"""A process's later reads and appends in a folder other users may change (a sticky folder as /tmp, a team's setgid
folder), some time after the folder last changed: its listing, which finds other users' records there, is made once
and kept while the folder stays as it was, not made again by every access until seconds have passed; and a record
another user makes, or takes away, between two accesses of the process is still found, or no longer refuses."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import line_of, module_copy_for_anyone, module_env
from shared_folder_users import TEAM

AS_ROOT = os.geteuid() == 0
STRACE = shutil.which("strace")
NOBODY = 65534
OTHER = 12345
THEIR_JOURNAL = ".zelkordb-placing.%d.tmp" % OTHER

READ = 'r(A,B) :- &read_csv("%s/s.csv";;A,B). r(A,B)?'
APPEND = 'q(5, 6). &write_csv("%s/s.csv";single_file=1,mode="append";A,B) :- q(A,B).'

# Run by a child: each line of its input a request (or "sleep SECONDS") in a db of argv[1] threads, answered by a
# line of "answer" and JSON (the engine may print its refusals before it): the rows of r/2 for a request ending
# "r(A,B)?", "done", or the refusal.
STEPS = r"""
import json, sys, time, zelkordb
for line in sys.stdin:
    db = zelkordb.db({"-t": sys.argv[1], "-l": "/dev/null"})
    request = json.loads(line)
    if request.startswith("sleep "):
        time.sleep(float(request[6:]))
        answer = "done"
    else:
        try:
            db.run(request)
            answer = sorted(db.get_table("r", 2).tuples()) if request.endswith("r(A,B)?") else "done"
        except RuntimeError as error:
            answer = str(error)
    print("answer " + json.dumps(answer), flush=True)
"""

# The folder's mode and its file's: a file anyone may write in a sticky folder, a team's file in its setgid one.
KINDS = [("sticky 1777, file 0666", 0o1777, 0o666), ("setgid 2775, file 0664", 0o2775, 0o664)]


def places():
    """The temporary folder's file system (ext4 here, ramfs in CI's pass on ramfs) and tmpfs."""
    found = [tempfile.gettempdir()]
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        found.append("/dev/shm")
    return found


@pytest.fixture(params=places())
def place(request):
    root = tempfile.mkdtemp(prefix="zelkor-listing-after-a-change-", dir=request.param)
    os.chmod(root, 0o755)
    try:
        yield root
    finally:
        shutil.rmtree(root)


def shared_folder(root, folder_mode, file_mode, files=20):
    folder = os.path.join(root, "shared")
    os.mkdir(folder)
    os.chmod(folder, folder_mode)
    for i in range(files):
        with open(os.path.join(folder, "f%02d.csv" % i), "w") as handle:
            handle.write("A,B\n0,0\n")
    path = os.path.join(folder, "s.csv")
    with open(path, "w") as handle:
        handle.write("A,B\n1,2\n")
    os.chmod(path, file_mode)
    return folder


def plant(folder, name, user):
    """A journal in the engine's form for `folder`, made there as `user`'s."""
    status = os.stat(folder)
    fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
    path = os.path.join(folder, name)
    with open(path, "w") as handle:
        handle.write("zelkordb placing 4\nD " + fields + "\n")
    os.chown(path, user, user)
    return path


class Steps:
    """A child running STEPS, as `user` (None: this one), traced for its listings of getdents64 where `trace`."""

    def __init__(self, root, threads, user=None, trace=None, module=None):
        env = module_env()
        prefix = []
        if user is not None:
            env["PYTHONPATH"] = os.pathsep.join([module, env["PYTHONPATH"]])
            prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--groups=%d" % TEAM]
        if trace:
            prefix = [STRACE, "-f", "-qq", "-y", "-e", "trace=getdents64", "-o", trace] + prefix
        self.child = subprocess.Popen(prefix + [sys.executable, "-c", STEPS, str(threads)], cwd=root, env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def __call__(self, request):
        self.child.stdin.write(json.dumps(request) + "\n")
        self.child.stdin.flush()
        line = line_of(self.child)
        assert line, self.child.stderr.read()
        while not line.startswith("answer "):
            line = line_of(self.child)
            assert line, self.child.stderr.read()
        return json.loads(line[len("answer "):])

    def close(self):
        self.child.stdin.close()
        assert self.child.wait(timeout=120) == 0, self.child.stderr.read()
        self.child.stderr.close()
        self.child.stdout.close()


def listings(trace, folder):
    with open(trace) as handle:
        return len(re.findall(r"getdents64\(\d+<%s>" % re.escape(folder), handle.read()))


@pytest.mark.skipif(not STRACE, reason="counts the folder's listings with strace, which is not installed")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind,folder_mode,file_mode", KINDS, ids=[k[0] for k in KINDS])
def test_accesses_a_second_after_the_folders_last_change_list_it_once(place, kind, folder_mode, file_mode, threads):
    folder = shared_folder(place, folder_mode, file_mode)
    # One listing's calls, from a process that reads once.
    trace = os.path.join(place, "once.txt")
    steps = Steps(place, threads, trace=trace)
    assert steps(READ % folder) == [[1, 2]]
    steps.close()
    once = listings(trace, folder)
    assert once > 0
    # An append, which changes the folder (its journal is made there and taken out); then, once the listing kept
    # across its changes is no longer used, five reads and five appends: the first lists the folder again, the
    # others use that listing.
    trace = os.path.join(place, "later.txt")
    steps = Steps(place, threads, trace=trace)
    assert steps(APPEND % folder) == "done"
    assert steps("sleep 1.2") == "done"
    for _ in range(5):
        assert steps(READ % folder) == [[1, 2], [5, 6]]
    for _ in range(5):
        assert steps(APPEND % folder) == "done"
    assert steps(READ % folder) == [[1, 2]] + [[5, 6]] * 6
    steps.close()
    # Once, the append's, which is watched; where no watch can be had, the first read's too (and a third where the
    # appends took more than a second, and the listing kept across their changes was made again). Listed by each
    # read until 3 s had passed, it was seven.
    assert once <= listings(trace, folder) <= 3 * once, (listings(trace, folder), once)


@pytest.mark.skipif(not AS_ROOT, reason="plants files of another user: needs root")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("who", ["root", "an ordinary user"])
@pytest.mark.parametrize("kind,folder_mode,file_mode", KINDS, ids=[k[0] for k in KINDS])
def test_a_record_made_or_taken_out_between_two_accesses_is_seen(place, kind, folder_mode, file_mode, who, threads):
    folder = shared_folder(place, folder_mode, file_mode)
    with module_copy_for_anyone() as module:
        if who == "root":
            steps = Steps(place, threads)
        else:
            # The ordinary user's file, in the team's folder, which the user is a member of.
            os.chown(folder, 0, TEAM)
            os.chown(os.path.join(folder, "s.csv"), NOBODY, TEAM)
            steps = Steps(place, threads, NOBODY, module=module)
        try:
            assert steps(APPEND % folder) == "done"
            # Past the tick of the folder's change: the listing the next read makes is kept.
            assert steps("sleep 1.2") == "done"
            assert steps(READ % folder) == [[1, 2], [5, 6]]
            assert steps(READ % folder) == [[1, 2], [5, 6]]
            # Made at once after that listing, in a folder whose listing is kept: found by the next append and read.
            journal = plant(folder, THEIR_JOURNAL, OTHER)
            refusal = 'The placing journal "%s" is not acted on: it belongs to user %d' % (journal, OTHER)
            given = steps(APPEND % folder)
            assert isinstance(given, str) and given.startswith(refusal), given
            given = steps(READ % folder)
            assert isinstance(given, str) and given.startswith(refusal), given
            # Taken out: the next append places its row, and a read takes it.
            os.remove(journal)
            assert steps(APPEND % folder) == "done"
            assert steps(READ % folder) == [[1, 2], [5, 6], [5, 6]]
            # Made again once the listing is settled, a second after the folder's change: found as well.
            assert steps("sleep 1.2") == "done"
            assert steps(READ % folder) == [[1, 2], [5, 6], [5, 6]]
            plant(folder, THEIR_JOURNAL, OTHER)
            given = steps(APPEND % folder)
            assert isinstance(given, str) and given.startswith(refusal), given
        finally:
            steps.close()


@pytest.mark.skipif(not AS_ROOT, reason="plants files of another user: needs root")
@pytest.mark.parametrize("threads", [1, 8])
def test_a_forked_child_leaves_its_parent_the_news_of_a_record_made(place, threads):
    import zelkordb
    folder = shared_folder(place, 0o2775, 0o664)

    def read():
        db = zelkordb.db({"-t": str(threads), "-l": "/dev/null"})
        try:
            db.run(READ % folder)
            return sorted(db.get_table("r", 2).tuples())
        except RuntimeError as error:
            return str(error)

    assert read() == [(1, 2)]
    journal = plant(folder, THEIR_JOURNAL, OTHER)
    refusal = 'The placing journal "%s" is not acted on: it belongs to user %d' % (journal, OTHER)
    # The child, which shares what the parent watches the folder with, finds the record, and leaves the parent to
    # find it too.
    child = os.fork()
    if child == 0:
        os._exit(0 if str(read()).startswith(refusal) else 1)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    given = read()
    assert isinstance(given, str) and given.startswith(refusal), given
