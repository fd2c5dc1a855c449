"""The engine's own files in a shared folder (its placing journal, its record of killed appends' rows, the hidden file
of an append's rows) are writable by their owner alone, whatever the umask, so that no other user can change what a
take-back after a kill does, and readable as the umask lets; a file the engine made for the user (an append's new file)
still gets the rights the umask gives. One of them whose mode lets another user write it is not acted on: the read or
write fails, changing nothing, naming the file and the way out. The README's block for a journal that is not acted on removes
this user's own hidden files alone."""
import os
import re
import stat
import struct
import subprocess

import pytest

from shared_folder_users import AS_ROOT, FOLDERS, TEAM, place_with_killing_preload, run_child_as, shared_folder

# (who runs the requests: uid, gid, supplementary groups), as setpriv sets them; None: this process's own user.
WHO = {
    "root": None,
    "team member": (12346, 12346, [TEAM]),
    "other user": (12348, 12348, []),
}
UMASKS = [0o000, 0o002, 0o022, 0o077]
# The mode of the engine's own files under each umask: never a write bit but the owner's, the read bits it lets.
ENGINE_FILE_MODE = {0o000: 0o644, 0o002: 0o644, 0o022: 0o644, 0o077: 0o600}

# Run as the user: the requests of argv[1] in turn under the umask argv[2]; a request "kill:<request>" is killed
# (SIGKILL) half way through the first write of its rows onto the file it appends to. Prints each answer as JSON.
CHILD = r"""
import ctypes, json, os, sys
os.umask(int(sys.argv[2], 8))
import zelkordb
answers = []
for request in json.loads(sys.argv[1]):
    db = zelkordb.db({"-t": sys.argv[3], "-l": "/dev/null"})
    if request.startswith("kill:"):
        hook = ctypes.CDLL(sys.argv[4])
        hook.killing_steps_arm_torn(1)
        request = request[5:]
    try:
        db.run(request)
        answers.append(sorted(db.get_table("r", 2).tuples()) if request.endswith("r(A,B)?") else None)
    except RuntimeError as error:
        answers.append(str(error))
    print(json.dumps(answers), flush=True)
"""

EARLIER = 'q(1, 2). &write_csv("%s/s.csv";single_file=1;A,B) :- q(A,B).'
APPEND = 'q(5, 6). q(7, 8). &write_csv("%s/s.csv";single_file=1,mode="append";A,B) :- q(A,B).'
NEW_BY_APPEND = 'q(3, 4). &write_csv("%s/n.csv";single_file=1,mode="append";A,B) :- q(A,B).'
READ = 'r(A,B) :- &read_csv("%s/s.csv";;A,B). r(A,B)?'


@pytest.fixture
def place():
    with place_with_killing_preload("zelkor-owner-alone-") as root:
        yield root


def run_as(root, who, umask, requests, threads=1, preload=True):
    """The answers of `requests` run in turn by `who` under `umask`; the child's status too."""
    return run_child_as(root, WHO[who], CHILD, requests, umask, threads, preload)


def engine_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".zelkordb") or re.match(r"\.[sn]\..*\.tmp$", n))


# Who appends, in which folder: a user outside the team writes only in the sticky one.
WRITERS = [(who, name) for who in ("root", "team member", "other user") for name in FOLDERS
           if who != "other user" or name == "sticky 1777"]


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("umask", UMASKS, ids=["umask %03o" % u for u in UMASKS])
@pytest.mark.parametrize("who,folder", WRITERS, ids=["%s, %s" % w for w in WRITERS])
def test_a_killed_appends_files_are_its_owners_alone(place, who, folder, umask):
    folder_mode = FOLDERS[folder]
    folder = shared_folder(place, folder_mode)
    answers, status, err = run_as(place, who, umask, [EARLIER % folder, "kill:" + APPEND % folder])
    assert status == -9, err
    left = engine_files(folder)
    # The journal and the hidden file of the rows, at least; each writable by its owner alone, readable as the umask
    # lets.
    assert any(n.startswith(".zelkordb-placing") for n in left) and any(n.startswith(".s.") for n in left), left
    modes = {n: stat.S_IMODE(os.lstat(os.path.join(folder, n)).st_mode) for n in left}
    assert modes == {n: ENGINE_FILE_MODE[umask] for n in left}
    # The user's own file keeps the umask's rights, and the next read takes the killed rows back.
    assert stat.S_IMODE(os.stat(os.path.join(folder, "s.csv")).st_mode) == 0o666 & ~umask
    answers, status, err = run_as(place, who, umask, [READ % folder, NEW_BY_APPEND % folder], preload=False)
    assert answers == [[[1, 2]], None], err
    assert engine_files(folder) == []
    # An append that makes its file makes it with the rights any new file gets.
    assert stat.S_IMODE(os.stat(os.path.join(folder, "n.csv")).st_mode) == 0o666 & ~umask


def give_default_acl(folder):
    """Gives `folder` a default ACL that grants every user, another named one among them, every right; False where
    its file system keeps no ACLs."""
    entries = [(0x01, 0xFFFFFFFF), (0x02, 12348), (0x04, 0xFFFFFFFF), (0x10, 0xFFFFFFFF), (0x20, 0xFFFFFFFF)]
    acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, 0o7, id) for tag, id in entries)
    try:
        os.setxattr(folder, "system.posix_acl_default", acl)
    except OSError:
        return False
    return True


# A folder's default ACL overrules the umask: the engine's files there get the read bits it grants, and still no write
# bit but the owner's (their group bits being the ACL's mask, nor does a named user's entry grant more).
@pytest.mark.parametrize("umask", [0o022, 0o077], ids=["umask 022", "umask 077"])
def test_a_folders_default_acl_gives_the_engines_files_no_write_bit_but_the_owners(place, umask):
    folder = os.path.join(place, "acl")
    os.mkdir(folder)
    if not give_default_acl(folder):
        pytest.skip("the file system keeps no ACLs")
    answers, status, err = run_as(place, "root", umask, [EARLIER % folder, "kill:" + APPEND % folder])
    assert status == -9, err
    left = engine_files(folder)
    assert any(n.startswith(".zelkordb-placing") for n in left) and any(n.startswith(".s.") for n in left), left
    assert {n: stat.S_IMODE(os.lstat(os.path.join(folder, n)).st_mode) for n in left} == {n: 0o644 for n in left}
    answers, status, err = run_as(place, "root", umask, [READ % folder], preload=False)
    assert answers == [[[1, 2]]], err
    assert engine_files(folder) == []


# What the user's engine left that another user may now write, and the file the refusal names.
LEFT = [
    ("journal", lambda folder, names: os.path.join(folder, names["journal"])),
    ("hidden file of the rows", lambda folder, names: os.path.join(folder, names["hidden"])),
]
WRITABLE = [0o666, 0o664, 0o646, 0o620]


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("mode", WRITABLE, ids=["%04o" % m for m in WRITABLE])
@pytest.mark.parametrize("left,path_of", LEFT, ids=[c[0] for c in LEFT])
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
def test_a_journal_another_user_may_write_is_not_acted_on(place, folder_mode, left, path_of, mode, threads):
    folder = shared_folder(place, folder_mode)
    who = "team member"
    answers, status, err = run_as(place, who, 0o022, [EARLIER % folder, "kill:" + APPEND % folder])
    assert status == -9, err
    names = {"journal": ".zelkordb-placing.%d.tmp" % WHO[who][0],
             "hidden": next(n for n in os.listdir(folder) if n.startswith(".s."))}
    path = path_of(folder, names)
    os.chmod(path, mode)
    before = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
    # Read and appended to by their owner: each refused, changing nothing, naming the file and the way out.
    answers, status, err = run_as(place, who, 0o022, [READ % folder, APPEND % folder], threads=threads, preload=False)
    assert status == 0, err
    for answer in answers:
        assert isinstance(answer, str), answers
        assert "is not acted on" in answer and "%04o" % mode in answer, answer
        assert "lets other users write it, so another user may have written it" in answer, answer
        assert "`rm '%s'`" % path in answer and "no engine process of yours was killed placing output" in answer
    assert {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)} == before
    # Its mode made the owner's alone to write again (others may read it), the take-back goes on.
    os.chmod(path, 0o644)
    answers, status, err = run_as(place, who, 0o022, [READ % folder], preload=False)
    assert answers == [[[1, 2]]], err


def plant_record(folder, name, owner, mode):
    """A record of killed appends' rows in the engine's form for `folder`, as `owner`'s, of `mode`."""
    status = os.stat(folder)
    fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
    path = os.path.join(folder, name)
    with open(path, "w") as handle:
        handle.write("zelkordb killed rows 1\nD " + fields + "\n")
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("mode", WRITABLE, ids=["%04o" % m for m in WRITABLE])
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
def test_a_record_of_killed_rows_another_user_may_write_is_not_acted_on(place, folder_mode, mode):
    folder = shared_folder(place, folder_mode)
    who = "team member"
    uid = WHO[who][0]
    answers, status, err = run_as(place, who, 0o022, [EARLIER % folder], preload=False)
    assert answers == [None], err
    path = plant_record(folder, ".zelkordb-killed-rows.%d.tmp" % uid, uid, mode)
    answers, status, err = run_as(place, who, 0o022, [READ % folder, APPEND % folder], preload=False)
    for answer in answers:
        assert isinstance(answer, str) and "record of killed appends' rows" in answer, answers
        assert "%04o" % mode in answer and "`rm '%s'`" % path in answer, answer
    with open(os.path.join(folder, "s.csv")) as handle:
        assert handle.read() == "A,B\n1,2\n"


def readme_recovery_block():
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme) as handle:
        text = handle.read()
    blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
    block = next(b for b in blocks if "cd out" in b and ".*.old" in b)
    return "\n".join(line.strip() for line in block.splitlines())


@pytest.mark.skipif(not AS_ROOT, reason="needs root to give files to other users")
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
@pytest.mark.parametrize("who", ["root", "team member"])
def test_the_readmes_recovery_block_removes_this_users_files_alone(place, who, folder_mode):
    out = os.path.join(place, "out")
    os.mkdir(out)
    os.chown(out, 0, TEAM)
    os.chmod(out, folder_mode)
    uid = 0 if WHO[who] is None else WHO[who][0]
    others = [u for u in (0, 12346, 12347, 12348) if u != uid]
    mine = [".zelkordb-placing.%d.tmp" % uid, ".%s_1.tmp" % ("a" * 36), ".s.%s.tmp" % ("b" * 36)]
    theirs = [".zelkordb-placing.%d.tmp" % u for u in others] + [".zelkordb-killed-rows.%d.tmp" % u for u in others]
    for name, owner in [(n, uid) for n in mine] + [(n, int(re.search(r"\.(\d+)\.tmp", n).group(1))) for n in theirs]:
        path = os.path.join(out, name)
        open(path, "w").close()
        os.chown(path, owner, owner)
    prefix = [] if WHO[who] is None else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % WHO[who][1],
                                          "--groups=%d" % TEAM]
    done = subprocess.run(prefix + ["sh", "-c", readme_recovery_block()], cwd=place, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(out)) == sorted(theirs)
