"""A team member's request killed while it places output in a folder the team shares: another user's read (a member's,
root's) reads the folder as the last finished request left it, changing nothing on disk, where the journal is one its
owner could have written there (a folder where they may rename every file, the journal naming only files in it, a
mode that lets no one else write it) and the reader may read it, as the engine writes it under the owner's umask. The
owner's own next read then takes the placing back as ever; writes by others are refused as ever, and so is any other
journal, and one the owner's umask keeps the reader from reading."""
import os
import stat

import pytest

from shared_folder_users import AS_ROOT, FOLDERS, place_with_killing_preload, run_child_as, shared_folder

# The team is the group of 'nobody', the owner of the killed request: the engine looks up the groups of a journal's
# owner, so it must be a user the system knows, with the folder's group among theirs.
TEAM = 65534
# (uid, gid, supplementary groups) as setpriv sets them; None: this process's own user (root).
WHO = {
    "root": None,
    "owner": (65534, 65534, [TEAM]),
    "member": (12347, 12347, [TEAM]),
    "outsider": (12348, 12348, []),
}

# Run as the user: the requests of argv[1] in turn under the umask argv[2] at argv[3] threads; a request
# "kill<n>:<request>" is killed (SIGKILL) at its n-th placing step, "torn<n>:..." half way through that step's
# write. Prints the answers as JSON: the rows of r/2, null, or the refusal.
CHILD = r"""
import ctypes, json, os, sys
os.umask(int(sys.argv[2], 8))
import zelkordb
answers = []
for request in json.loads(sys.argv[1]):
    db = zelkordb.db({"-t": sys.argv[3], "-l": "/dev/null"})
    for how in ("kill", "torn"):
        if request.startswith(how):
            step, request = request[len(how):].split(":", 1)
            hook = ctypes.CDLL(sys.argv[4])
            (hook.killing_steps_arm if how == "kill" else hook.killing_steps_arm_torn)(int(step))
    try:
        db.run(request)
        answers.append(sorted(db.get_table("r", 2).tuples()) if request.endswith("r(A,B)?") else None)
    except RuntimeError as error:
        answers.append(str(error))
    print(json.dumps(answers), flush=True)
"""

EARLIER_ROWS = [[1, 2], [3, 4]]
EARLIER = "q(1, 2). q(3, 4). "
KILLED = "q(5, 6). q(7, 8). q(9, 10). "
SINGLE = '&write_csv("%s/s.csv";single_file=1;A,B) :- q(A,B).'
FOLDER = '&write_csv("%s/out";;A,B) :- q(A,B).'
PARTITIONS = '&write_csv("%s/pp";partitions="A";A,B) :- q(A,B).'
APPEND = '&write_csv("%s/s.csv";single_file=1,mode="append";A,B) :- q(A,B).'
READ_SINGLE = 'r(A,B) :- &read_csv("%s/s.csv";;A,B). r(A,B)?'
READ_FOLDER = 'r(A,B) :- &read_csv("%s/out";;A,B). r(A,B)?'
READ_PARTITIONS = 'r(A,B) :- &read_csv("%s/pp";;A,B). r(A,B)?'

# What the killed request was doing: its first request, the killed one and how it is killed, and the read.
PLACINGS = {
    # Killed once the new file is in place, the one it replaced under a hidden second name.
    "mid-overwrite of one file": (SINGLE, "kill2:", SINGLE, READ_SINGLE),
    # Killed once the earlier file of the folder is set aside, before the new one has its name.
    "mid-folder overwrite": (FOLDER, "kill2:", FOLDER, READ_FOLDER),
    # Killed with some of the new partitions' files in place, beside earlier ones set aside.
    "mid-overwrite of partitions": (PARTITIONS, "kill4:", PARTITIONS, READ_PARTITIONS),
    # Killed half way through the write of its rows onto the file.
    "mid-append": (SINGLE, "torn1:", APPEND, READ_SINGLE),
}
# Who reads past the journal as the engine wrote it: under these umasks every user may read it.
READERS = ["root", "member", "outsider"]
SETTINGS = [(threads, umask) for threads in (1, 8) for umask in (0o002, 0o022)]


@pytest.fixture
def place():
    with place_with_killing_preload("zelkor-read-past-") as root:
        yield root


def run_as(root, who, requests, umask=0o022, threads=1, preload=False):
    return run_child_as(root, WHO[who], CHILD, requests, umask, threads, preload)


def tree(folder, folder_times=True):
    """Every name below the folder with what a change would change: mode, owner, group, inode, time and bytes (of a
    folder its time only with `folder_times`)."""
    found = {}
    for directory, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            content = None
            if stat.S_ISREG(status.st_mode):
                with open(path, "rb") as handle:
                    content = handle.read()
            time = status.st_mtime_ns if folder_times or not stat.S_ISDIR(status.st_mode) else None
            found[os.path.relpath(path, folder)] = (status.st_mode, status.st_uid, status.st_gid, status.st_ino,
                                                   time, content)
    return found


def tree_without_folder_times(found):
    return {name: entry[:4] + ((None,) if stat.S_ISDIR(entry[0]) else entry[4:5]) + entry[5:]
            for name, entry in found.items()}


def journals(folder):
    return [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names
            if n.startswith(".zelkordb-placing.")]


def killed_placing(place, folder_mode, placing, threads, umask):
    """The folder with the owner's killed placing `placing` in it, and the read of it."""
    folder = shared_folder(place, folder_mode, TEAM)
    first, kill, killed, read = PLACINGS[placing]
    answers, status, err = run_as(place, "owner", [EARLIER + first % folder, kill + KILLED + killed % folder],
                                  umask, threads, preload=True)
    assert answers == [None] and status == -9, (answers, status, err)
    assert len(journals(folder)) == 1, tree(folder).keys()
    return folder, read % folder


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("threads,umask", SETTINGS, ids=["-t %d, umask %03o" % s for s in SETTINGS])
@pytest.mark.parametrize("placing", list(PLACINGS))
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
@pytest.mark.parametrize("reader", READERS)
def test_another_users_read_takes_the_last_finished_output_and_changes_nothing(place, reader, folder_mode, placing,
                                                                               threads, umask):
    folder, read = killed_placing(place, folder_mode, placing, threads, umask)
    before = tree(folder)
    answers, status, err = run_as(place, reader, [read, read], umask, threads)
    assert answers == [EARLIER_ROWS, EARLIER_ROWS], err
    assert tree(folder) == before
    # A write is refused as ever, naming the journal (or the folder, which under umask 022 its owner alone may
    # write), and changes no file (the names it tried leave the folder's times changed, as ever).
    write = EARLIER + (APPEND if placing == "mid-append" else PLACINGS[placing][2]) % folder
    answers, status, err = run_as(place, reader, [write], umask, threads)
    assert isinstance(answers[0], str), (answers, err)
    assert ("is not acted on" in answers[0] and journals(folder)[0] in answers[0]) or "is not writable" in answers[0]
    assert tree(folder, False) == tree_without_folder_times(before)
    # The owner's next read takes the placing back, as ever: the earlier output, and nothing of the killed one left.
    answers, status, err = run_as(place, "owner", [read], umask, threads)
    assert answers == [EARLIER_ROWS], err
    assert journals(folder) == [] and not any(os.path.basename(n).startswith(".") for n in tree(folder)), tree(folder)


def group_writable(journal, folder):
    mode = stat.S_IMODE(os.stat(journal).st_mode)
    os.chmod(journal, mode | stat.S_IWGRP)
    return lambda: os.chmod(journal, mode)


def naming_a_file_outside(journal, folder):
    with open(journal, "rb") as handle:
        text = handle.read()
    # The visible name of the file the request placed, led out of the folder by a name of the same length.
    changed = text.replace(b"5:s.csv ", b"5:../s. ", 1)
    assert changed != text
    with open(journal, "wb") as handle:
        handle.write(changed)

    def back():
        with open(journal, "wb") as handle:
            handle.write(text)
    return back


def of_a_user_who_may_not_change_the_folder(journal, folder):
    # Given to 'daemon', a user the system knows, of no group of the folder's, at the name of their journals.
    theirs = os.path.join(folder, ".zelkordb-placing.1.tmp")
    os.rename(journal, theirs)
    os.chown(theirs, 1, 1)

    def back():
        os.chown(theirs, 65534, 65534)
        os.rename(theirs, journal)
    return back


def read_by_an_outsider(journal, folder):
    # Its owner made it their team's alone to read.
    os.chmod(journal, 0o640)
    return None


# What makes the journal one the read does not read past: each refused as ever, changing nothing, then read past once
# it is the owner's journal again.
REFUSED = {
    "journal the group may write": group_writable,
    "journal naming a file outside the folder": naming_a_file_outside,
    "journal of a user who may not change the folder": of_a_user_who_may_not_change_the_folder,
    "journal the reader may not read": read_by_an_outsider,
}


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case", list(REFUSED))
def test_a_journal_its_owner_could_not_have_written_there_is_refused_as_ever(place, case, threads):
    folder, read = killed_placing(place, FOLDERS["setgid 2775"], "mid-overwrite of one file", threads, 0o002)
    journal = journals(folder)[0]
    back = REFUSED[case](journal, folder)
    reader = "outsider" if back is None else "member"
    before = tree(folder)
    answers, status, err = run_as(place, reader, [read], 0o002, threads)
    assert isinstance(answers[0], str) and "is not acted on" in answers[0], (answers, err)
    assert journals(folder)[0] in answers[0] and "(which takes their placing back)" in answers[0], answers
    assert (back is None) == ("its mode (0640) does not let you read it" in answers[0]), answers
    assert tree(folder) == before
    # As the owner's journal, readable by the reader, it is read past.
    if back is not None:
        back()
    answers, status, err = run_as(place, "member", [read], 0o002, threads)
    assert answers == [EARLIER_ROWS], err


# The placings whose journal stands in the team's folder itself: under umask 077 the folders a request makes are its
# owner's alone, and another user's read of one fails as the system's refusal to open it.
IN_THE_TEAMS_FOLDER = ["mid-overwrite of one file", "mid-append"]


@pytest.mark.skipif(not AS_ROOT, reason="needs root to run requests as other users (setpriv)")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("placing", IN_THE_TEAMS_FOLDER)
@pytest.mark.parametrize("folder_mode", list(FOLDERS.values()), ids=list(FOLDERS))
@pytest.mark.parametrize("reader", ["member", "outsider"])
def test_a_journal_the_owners_umask_keeps_from_others_refuses_their_reads(place, reader, folder_mode, placing, threads):
    folder, read = killed_placing(place, folder_mode, placing, threads, 0o077)
    journal = journals(folder)[0]
    assert stat.S_IMODE(os.stat(journal).st_mode) == 0o600
    before = tree(folder)
    # Refused as ever, changing nothing, saying why the read cannot read past it and the way out.
    answers, status, err = run_as(place, reader, [read], 0o077, threads)
    assert isinstance(answers[0], str) and "is not acted on" in answers[0], (answers, err)
    assert journal in answers[0] and "its mode (0600) does not let you read it" in answers[0], answers
    assert "ask user 65534 (nobody) to read \"%s\" (which takes their placing back)" % folder in answers[0], answers
    assert tree(folder) == before
    # The owner's next read takes the placing back, as ever.
    answers, status, err = run_as(place, "owner", [read], 0o077, threads)
    assert answers == [EARLIER_ROWS], err
    assert journals(folder) == []
