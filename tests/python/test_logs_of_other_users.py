"""The log as an ordinary user meets it: a link is followed as the kernel's protected_symlinks follows one (in a
sticky folder all may write only a link of this user or of the folder's owner, elsewhere any), so /dev/stderr and
/dev/stdout take the log for everyone; a log that cannot be opened is refused naming whose file or folder is in the
way and how to name another."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest

from conftest import module_copy_for_anyone

NOBODY = 65534
THIRD = 12345
AS_ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")
pytestmark = pytest.mark.skipif(not AS_ROOT, reason="running a child as another user needs root and setpriv")

# Run as nobody in argv[1]: standard output or error (argv[3]) made a pipe or a file of this user's, then a db
# started with "-l" argv[2] and a request that logs a warning. What happened goes to result.txt, what the log's
# pipe carried to piped.txt.
START = r"""
import os, sys
sys.path.insert(0, sys.argv[4])
import zelkordb
folder, log, stdio = sys.argv[1], sys.argv[2], sys.argv[3]
os.chdir(folder)
result = open(os.path.join(folder, "result.txt"), "w")
target = 1 if log == "/dev/stdout" else 2
if stdio == "pipe":
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
else:
    reader, writer = None, os.open(os.path.join(folder, "out.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(writer, target)
try:
    db = zelkordb.db({"-l": log})
    db.run("p(X) :- q(X).")
    result.write("started")
except Exception as error:
    result.write("%s: %s" % (type(error).__name__, error))
sys.stdout.flush()
if reader is not None:
    with open(os.path.join(folder, "piped.txt"), "wb") as piped:
        try:
            piped.write(os.read(reader, 65536))
        except BlockingIOError:
            pass
"""


@pytest.fixture
def shared():
    """A folder of nobody's and a sticky folder all may write of root's, beside each other below /tmp, and a copy of
    the module nobody may read."""
    root = tempfile.mkdtemp(prefix="zelkor-logs-", dir="/tmp")
    os.chmod(root, 0o755)
    own, sticky, open_to_all = (os.path.join(root, name) for name in ("own", "sticky", "open"))
    os.mkdir(own)
    os.chown(own, NOBODY, NOBODY)
    for folder, mode in ((sticky, 0o1777), (open_to_all, 0o777)):
        os.mkdir(folder)
        os.chmod(folder, mode)
    with module_copy_for_anyone() as module:
        yield {"own": own, "sticky": sticky, "open": open_to_all, "module": module}
    shutil.rmtree(root)


def start_as_nobody(places, folder, log, stdio="pipe"):
    done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                           sys.executable, "-c", START, folder, log, stdio, places["module"]],
                          capture_output=True, text=True, timeout=60)
    with open(os.path.join(folder, "result.txt")) as result:
        return result.read(), done


def link_as(owner, target, name):
    os.symlink(target, name)
    os.lchown(name, owner, owner)


def logged(path):
    with open(path, errors="replace") as handle:
        return "q/1 is not defined" in handle.read()


# (case, how the log's name is set up in the places, -l, which standard stream, the file the lines reach or None
# where the db must refuse, the refusal's text)
LINKS = [
    ("stderr a pipe", lambda p: None, "/dev/stderr", "pipe", "own/piped.txt", None),
    ("stdout a pipe", lambda p: None, "/dev/stdout", "pipe", "own/piped.txt", None),
    ("stderr a file of theirs", lambda p: None, "/dev/stderr", "file", "own/out.txt", None),
    ("root's link in their own folder", lambda p: link_as(0, p["own"] + "/mine.log", p["own"] + "/current.log"),
     "current.log", "pipe", "own/mine.log", None),
    ("the folder owner's link in a sticky folder",
     lambda p: link_as(0, p["own"] + "/mine.log", p["sticky"] + "/current.log"),
     "../sticky/current.log", "pipe", "own/mine.log", None),
    ("another user's link in a folder all may write, not sticky",
     lambda p: link_as(THIRD, p["own"] + "/mine.log", p["open"] + "/current.log"),
     "../open/current.log", "pipe", None,
     'Could not open log file "../open/current.log": it is a symbolic link another user made in a folder other '
     'users may write; name another log file with -l'),
    ("another user's link in a sticky folder",
     lambda p: link_as(THIRD, p["own"] + "/mine.log", p["sticky"] + "/current.log"),
     "../sticky/current.log", "pipe", None,
     'Could not open log file "../sticky/current.log": it is a symbolic link another user made in a sticky folder '
     'all may write; name another log file with -l'),
    ("their own link leading through another user's in a sticky folder",
     lambda p: (link_as(THIRD, p["own"] + "/mine.log", p["sticky"] + "/current.log"),
                link_as(NOBODY, p["sticky"] + "/current.log", p["own"] + "/zkdb.log")),
     "zkdb.log", "pipe", None,
     'Could not open log file "zkdb.log": it leads through "%(sticky)s/current.log", a symbolic link another user '
     'made in a sticky folder all may write; name another log file with -l'),
    ("their own link whose target passes another user's link to a folder in a sticky folder",
     lambda p: (link_as(THIRD, p["own"], p["sticky"] + "/evil"),
                link_as(NOBODY, p["sticky"] + "/evil/mine.log", p["own"] + "/zkdb.log")),
     "zkdb.log", "pipe", None,
     'Could not open log file "zkdb.log": it leads through "%(sticky)s/evil", a symbolic link another user made in '
     'a sticky folder all may write; name another log file with -l'),
    ("their own link to a folder, then a relative link and a parent folder",
     lambda p: (link_as(NOBODY, p["open"], p["own"] + "/logs"), os.mkdir(p["open"] + "/sub"),
                link_as(NOBODY, "sub/../../own/mine.log", p["open"] + "/run.log")),
     "logs/run.log", "pipe", "own/mine.log", None),
]


@pytest.mark.parametrize("make, log, stdio, reached, refusal", [case[1:] for case in LINKS],
                         ids=[case[0] for case in LINKS])
def test_a_link_is_followed_as_the_kernel_protects_links(shared, make, log, stdio, reached, refusal):
    make(shared)
    outcome, done = start_as_nobody(shared, shared["own"], log, stdio)
    if refusal is None:
        assert outcome == "started", (outcome, done.stderr)
        assert logged(os.path.join(os.path.dirname(shared["own"]), reached)), outcome
    else:
        assert outcome == "ValueError: " + refusal % shared, outcome
        assert not os.path.exists(os.path.join(shared["own"], "mine.log"))


def socket_at(name):
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(name)
    # Writable by all: what refuses it is then that a socket is no file, not its permissions.
    os.chmod(name, 0o666)
    return listening


WAY_OUT = "; name another log file with -l, or -l /dev/null to keep no log"
# (case, what root leaves in the sticky folder at the log's name, the system's reason, whose it names)
IN_THE_WAY = [
    ("a log of root's only it may write", lambda name: open(name, "w").close(), "Permission denied",
     ' ("zkdb.log" is user root (uid 0)\'s)'),
    ("a folder of root's", os.mkdir, "Is a directory", ' ("zkdb.log" is user root (uid 0)\'s)'),
    ("a socket of root's", socket_at, "No such device or address", ' ("zkdb.log" is user root (uid 0)\'s)'),
]


@pytest.mark.parametrize("make, reason, whose", [case[1:] for case in IN_THE_WAY], ids=[case[0] for case in IN_THE_WAY])
def test_a_log_another_user_owns_is_refused_naming_them_and_the_way_out(shared, make, reason, whose):
    made = make(os.path.join(shared["sticky"], "zkdb.log"))
    try:
        outcome, done = start_as_nobody(shared, shared["sticky"], "zkdb.log")
        assert outcome == 'ValueError: Could not open log file "zkdb.log": ' + reason + whose + WAY_OUT, outcome
        # The way out it names works.
        outcome, done = start_as_nobody(shared, shared["sticky"], "/dev/null")
        assert outcome == "started", (outcome, done.stderr)
    finally:
        if made is not None:
            made.close()


def test_a_folder_this_user_may_not_write_is_named_with_its_owner(shared):
    os.chmod(shared["own"], 0o777)
    folder = os.path.join(shared["own"], "roots")
    os.mkdir(folder)
    os.chmod(folder, 0o755)
    outcome, done = start_as_nobody(shared, shared["own"], "roots/zkdb.log")
    assert outcome == ('ValueError: Could not open log file "roots/zkdb.log": Permission denied (the folder "roots" '
                       "is user root (uid 0)'s)" + WAY_OUT), outcome


TEAM = 12350
LEAD = 12346
# Run as argv[1] (uid, team member) in argv[2] with "-l" argv[3] (none where empty): what happened goes to argv[4].
START_IN = r"""
import os, sys
sys.path.insert(0, sys.argv[5])
import zelkordb
os.chdir(sys.argv[2])
with open(sys.argv[4], "w") as result:
    try:
        db = zelkordb.db({"-l": sys.argv[3]} if sys.argv[3] else {})
        db.run("p(X) :- q(X).")
        result.write("started")
    except Exception as error:
        result.write("%s: %s" % (type(error).__name__, error))
"""

FOLDERS = [("sticky", 0o1777, "a sticky folder all may write"), ("team 0775", 0o775, "a folder other users may write"),
           ("team setgid 2775", 0o2775, "a folder other users may write")]
WHO = [("nobody", NOBODY), ("root", 0)]
MAKERS = ["the user", "the folder's owner", "another user"]
PLACES = ["at the log's name", "on the log's path"]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("maker", MAKERS)
@pytest.mark.parametrize("who, uid", WHO, ids=[who for who, _ in WHO])
@pytest.mark.parametrize("folder_mode, where", [folder[1:] for folder in FOLDERS], ids=[folder[0] for folder in FOLDERS])
def test_a_link_anywhere_on_the_logs_path_is_followed_only_where_this_user_or_the_folders_owner_made_it(
        shared, folder_mode, where, who, uid, maker, place):
    # A team's folder (its lead's, the team's group) beside a folder of the user's own; a link in the team's folder,
    # at the log's name there (a member's data file as its target) or standing for a folder on the path of the log
    # the user names (their own folder as its target).
    team = os.path.join(os.path.dirname(shared["own"]), "team")
    os.mkdir(team)
    os.chown(team, LEAD, TEAM)
    os.chmod(team, folder_mode)
    own = shared["own"]
    os.chown(own, uid, uid)
    victim = os.path.join(own, "victim.csv")
    with open(victim, "w") as data:
        data.write("a,b\n")
    os.chown(victim, uid, uid)
    owner = {"the user": uid, "the folder's owner": LEAD, "another user": THIRD}[maker]
    if place == "at the log's name":
        link_as(owner, victim, os.path.join(team, "zkdb.log"))
        log, reached, refused = "", victim, "zkdb.log"
    else:
        link_as(owner, own, os.path.join(team, "evil"))
        log, reached, refused = "../team/evil/run.log", os.path.join(own, "run.log"), "../team/evil"
    result = os.path.join(shared["module"], "result-%s.txt" % os.getpid())
    os.chmod(shared["module"], 0o777)
    done = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--groups=%d" % TEAM, sys.executable,
                           "-c", START_IN, str(uid), team, log, result, shared["module"]],
                          capture_output=True, text=True, timeout=60)
    with open(result) as written:
        outcome = written.read()
    os.unlink(result)
    if maker != "another user":
        assert outcome == "started", (outcome, done.stderr)
        assert logged(reached), outcome
        return
    name = log or "zkdb.log"
    why = ("it is a symbolic link another user made in " if place == "at the log's name"
           else 'it leads through "%s", a symbolic link another user made in ' % refused)
    assert outcome == 'ValueError: Could not open log file "%s": %s%s; name another log file with -l' % (
        name, why, where), outcome
    with open(victim) as data:
        assert data.read() == "a,b\n"
    assert not os.path.exists(os.path.join(own, "run.log"))
