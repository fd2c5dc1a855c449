"""How a read or an append finds the records other users' engines keep in a shared folder under their own names. In a
folder with the sticky bit, another user's record decides only about files they could have changed: an access of
files no other user could have changed looks only at the names of the folder's owner and root, and leaves the rest
of the folder (which may hold many thousands of files) unlisted. Elsewhere every record found decides as ever; a
folder's listing is kept for the next access while the folder's times show no name made or taken out since, and a
record made, or a file given to another user, after it is found all the same."""
import inspect
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import zelkordb
from conftest import module_env

AS_ROOT = os.geteuid() == 0
STRACE = shutil.which("strace")
OTHER = 12345
THEIR_JOURNAL = ".zelkordb-placing.%d.tmp" % OTHER
THEIR_KILLED_ROWS = ".zelkordb-killed-rows.%d.tmp" % OTHER

READ = 'r(A,B) :- &read_csv("%s/s.csv";;A,B). r(A,B)?'
APPEND = 'q(5, 6). &write_csv("%s/s.csv";single_file=1,mode="append";A,B) :- q(A,B).'

# Run in another folder (its imports list no folder of the test's): one request, its rows, "done" or its refusal.
CHILD = r"""
import json, sys, zelkordb
for _ in range(int(sys.argv[2])):
    db = zelkordb.db({"-t": "1", "-l": "/dev/null"})
    try:
        db.run(sys.argv[1])
        answer = sorted(db.get_table("r", 2).tuples()) if sys.argv[1].endswith("r(A,B)?") else "done"
    except RuntimeError as error:
        answer = str(error)
print(json.dumps(answer))
"""


@pytest.fixture
def shared():
    """A folder below /tmp (any user reaches it) holding the folder `shared`, and a folder to run children in."""
    root = tempfile.mkdtemp(prefix="zelkor-shared-listing-", dir="/tmp")
    os.chmod(root, 0o755)
    os.mkdir(os.path.join(root, "elsewhere"))
    folder = os.path.join(root, "shared")
    os.mkdir(folder)
    try:
        yield folder
    finally:
        shutil.rmtree(root)


def listings_of(folder, request, times=1):
    """The times the engine lists `folder` in a child doing `request` `times` times, and the child's last answer."""
    trace = os.path.join(os.path.dirname(folder), "trace.txt")
    done = subprocess.run([STRACE, "-f", "-qq", "-y", "-e", "trace=getdents64", "-o", trace, sys.executable, "-c",
                           CHILD, request, str(times)], cwd=os.path.join(os.path.dirname(folder), "elsewhere"), env=module_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with open(trace) as handle:
        text = handle.read()
    return len(re.findall(r"getdents64\(\d+<%s>" % re.escape(folder), text)), done.stdout.strip().splitlines()[-1]


def plant(folder, name, user):
    """A record in the engine's form for `folder`, made there as `user`'s."""
    status = os.stat(folder)
    fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
    kind = "zelkordb placing 4" if name.startswith(".zelkordb-placing") else "zelkordb killed rows 1"
    path = os.path.join(folder, name)
    with open(path, "w") as handle:
        handle.write(kind + "\nD " + fields + "\n")
    os.chown(path, user, user)
    return path


def file_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


# Folder mode, mode of this user's file, the request, whether the folder is listed, and what the request gives
# with another user's record there: rows, "done", or the start of the refusal.
LISTINGS = [
    ("sticky, own file read", 0o1777, 0o644, READ, False, '[[1, 2]]'),
    ("sticky, own file appended to", 0o1777, 0o644, APPEND, False, '"done"'),
    ("sticky, file the group may write read", 0o1777, 0o664, READ, True, '"The '),
    ("sticky, file the group may write appended to", 0o1777, 0o664, APPEND, True, '"The '),
    ("sticky, file others may write read", 0o1777, 0o646, READ, True, '"The '),
    ("only the owner writes, file read", 0o755, 0o644, READ, False, '[[1, 2]]'),
]


@pytest.mark.skipif(not STRACE, reason="counts the folder's listings with strace, which is not installed")
@pytest.mark.parametrize("record", [THEIR_JOURNAL, THEIR_KILLED_ROWS])
@pytest.mark.parametrize("name,folder_mode,file_mode,request_text,listed,answer", LISTINGS,
                         ids=[case[0] for case in LISTINGS])
def test_a_shared_folder_is_listed_only_where_another_users_record_may_decide(shared, name, folder_mode, file_mode,
                                                                              request_text, listed, answer, record):
    os.chmod(shared, folder_mode)
    for i in range(20):
        with open(os.path.join(shared, "f%02d.csv" % i), "w") as handle:
            handle.write("A,B\n0,0\n")
    path = os.path.join(shared, "s.csv")
    with open(path, "w") as handle:
        handle.write("A,B\n1,2\n")
    os.chmod(path, file_mode)
    count, _ = listings_of(shared, request_text % shared)
    assert (count > 0) == listed, count
    if not AS_ROOT:
        return
    # Where it is not listed, another user's record there decides nothing; where it is, it is found and refused.
    with open(path, "w") as handle:
        handle.write("A,B\n1,2\n")
    before = file_bytes(path)
    planted = plant(shared, record, OTHER)
    count, given = listings_of(shared, request_text % shared)
    assert (count > 0) == listed, count
    assert given.startswith(answer), given
    if given.startswith('"The '):
        assert planted in given, given
        assert file_bytes(path) == before


def aged(folder):
    """Sets the folder's times back ten seconds, as a folder nobody changed of late has them."""
    then = time.time_ns() - 10 * 10**9
    os.utime(folder, ns=(then, then))


def rows_or_refusal(request):
    """A fresh db's rows of r/2 after `request`, or the text of its refusal."""
    db = zelkordb.db({"-t": "1", "-l": "/dev/null"})
    try:
        db.run(request)
        return sorted(db.get_table("r", 2).tuples())
    except RuntimeError as error:
        return str(error)


def group_folder(shared):
    os.chmod(shared, 0o2775)
    for i in range(20):
        with open(os.path.join(shared, "f%02d.csv" % i), "w") as handle:
            handle.write("A,B\n0,0\n")
    with open(os.path.join(shared, "s.csv"), "w") as handle:
        handle.write("A,B\n1,2\n")
    os.chmod(os.path.join(shared, "s.csv"), 0o644)


@pytest.mark.skipif(not STRACE, reason="counts the folder's listings with strace, which is not installed")
def test_a_folder_any_member_may_change_is_listed_once_while_it_stays_as_it_was(shared):
    group_folder(shared)
    aged(shared)
    once, given = listings_of(shared, READ % shared)
    assert once > 0 and given == "[[1, 2]]", (once, given)
    # Three reads in one process: the later two use the first one's listing.
    thrice, given = listings_of(shared, READ % shared, 3)
    assert (thrice, given) == (once, "[[1, 2]]")
    # A folder changed just now may change again in the same tick of its clock, which its times would not show;
    # but the first listing is watched from before it began: kept all the same. Its mtime is set ahead, so that the
    # reads begin in that tick however long the child takes to start.
    with open(os.path.join(shared, "new.csv"), "w") as handle:
        handle.write("A,B\n0,0\n")
    ahead = time.time_ns() + 30 * 10**9
    os.utime(shared, ns=(ahead, ahead))
    thrice, given = listings_of(shared, READ % shared, 3)
    assert thrice == once, (thrice, once)


@pytest.mark.skipif(not STRACE, reason="counts the folder's listings with strace, which is not installed")
@pytest.mark.parametrize("record", [None, THEIR_JOURNAL, THEIR_KILLED_ROWS])
def test_an_append_lists_a_folder_any_member_may_change_once_for_both_kinds_of_record(shared, record):
    group_folder(shared)
    if record and not AS_ROOT:
        pytest.skip("plants files of another user: needs root")
    if record:
        plant(shared, record, OTHER)
    path = os.path.join(shared, "s.csv")
    before = file_bytes(path)
    # Changed just now, the folder is listed by each access: a read once, and an append, which looks for other
    # users' journals and their records of killed rows, once for both.
    read, _ = listings_of(shared, READ % shared)
    appended, given = listings_of(shared, APPEND % shared)
    assert read > 0 and appended == read, (read, appended)
    if record:
        assert given.startswith('"The ') and record in given, given
        assert file_bytes(path) == before
    else:
        assert given == '"done"' and file_bytes(path) == before + b"5,6\n"


def plant_theirs(shared):
    plant(shared, THEIR_JOURNAL, OTHER)


def plant_theirs_and_set_the_folders_mtime_back(shared):
    status = os.stat(shared)
    plant(shared, THEIR_JOURNAL, OTHER)
    os.utime(shared, ns=(status.st_atime_ns, status.st_mtime_ns))


def plant_theirs_after_many_long_names(shared):
    # More news than one read of the folder's watch takes: the record's comes after several full reads.
    for i in range(300):
        open(os.path.join(shared, "n%03d" % i + "x" * 200), "w").close()
    plant(shared, THEIR_JOURNAL, OTHER)


def give_to_them(shared):
    os.chown(os.path.join(shared, THEIR_JOURNAL), OTHER, OTHER)


def take_from_them(shared):
    os.chown(os.path.join(shared, THEIR_JOURNAL), 0, 0)


# What is at the other user's record name before the first read (None: nothing; else its owner), how long after
# that read the folder changes, the change, and whether the read after it is refused.
CHANGES = [
    ("record planted within the second", None, 0, plant_theirs, True),
    ("record planted after 3 s", None, 3.2, plant_theirs, True),
    ("record planted, the folder's mtime set back", None, 0, plant_theirs_and_set_the_folders_mtime_back, True),
    ("record planted after many long names", None, 0, plant_theirs_after_many_long_names, True),
    ("file at their name given to them", 0, 0, give_to_them, True),
    ("their record given to this user", OTHER, 0, take_from_them, False),
]


@pytest.mark.skipif(not AS_ROOT, reason="plants files of another user: needs root")
@pytest.mark.parametrize("name,there,after,change,refused", CHANGES, ids=[case[0] for case in CHANGES])
def test_a_kept_listing_never_hides_a_record_made_or_given_after_it(shared, name, there, after, change, refused):
    group_folder(shared)
    if there is not None:
        plant(shared, THEIR_JOURNAL, there)
    aged(shared)
    request = READ % shared

    def answer():
        return rows_or_refusal(request)

    first = answer()
    assert (first == [(1, 2)]) == (there != OTHER), first
    # A second read in the same state, which uses the first one's listing, answers as the first.
    assert answer() == first
    time.sleep(after)
    if after:
        assert answer() == first
    change(shared)
    given = answer()
    if refused:
        assert given.startswith('The placing journal "%s/%s" is not acted on: it belongs to user %d' % (
            shared, THEIR_JOURNAL, OTHER)), given
    else:
        assert given == [(1, 2)], given


# A kept listing of a shared folder is watched: the names made there since it was kept are news, taken from the
# watch read by read, and each read is taken whole. A read ends where the next name's news does not fit in what is
# left of it, so a read that leaves room for news of a short name (a header and a name of up to 15 bytes) or of a name
# of up to 239 bytes may still have news after it; the record of another user made after such names is found by the
# next request all the same, whatever the room the read left. The names planted here make the watch's reads end at
# such edges: news of a name of n bytes takes 16 bytes of header and n + 1 bytes rounded up to 16.

# One process, one watch: it reads the file twice (the second read uses the first one's kept listing), says so, and
# reads it again at each line it is given.
WATCHING_CHILD = "import json, sys, zelkordb\n" + inspect.getsource(rows_or_refusal) + r"""
request = sys.argv[1]
print("ANSWER", json.dumps([rows_or_refusal(request), rows_or_refusal(request)]), flush=True)
for line in sys.stdin:
    print("ANSWER", json.dumps(rows_or_refusal(request)), flush=True)
"""

# The names planted before the record, as (how many, length): the news of a name of 240 to 255 bytes takes 272
# bytes of a read of 8192, of one of 17 to 31 bytes 48.
PLANTINGS = [
    # 29 x 272 + 48 = 7936: the first read leaves 256 bytes, room for a header and a name of 239, not 255.
    ("a read leaves room for a header and a name of 239 bytes", [(29, 255), (1, 20), (30, 255)]),
    # 30 x 272 = 8160: the first read leaves 32 bytes, room for a header and a name of 15 bytes; the second then
    # leaves 256 as above.
    ("a read leaves room for a header and a name of 15 bytes", [(30, 255), (1, 20), (30, 255)]),
    # 36 x 224 = 8064: each full read leaves 128 bytes.
    ("reads of names of 204 bytes", [(300, 204)]),
    # Fewer than one read: the read that takes them leaves room for more.
    ("news of one read", [(20, 255)]),
]

# The folder's mode, and the mode of the file read there (one the group may write: another user's record there
# decides about it).
FOLDERS = [
    ("team folder", 0o2775, 0o644),
    ("sticky folder", 0o1777, 0o664),
]


def next_answer(child):
    """The child's next answer; the engine's own log lines on its standard output come between."""
    while True:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        if line.startswith("ANSWER "):
            return line[len("ANSWER "):].strip()


@pytest.mark.skipif(not AS_ROOT, reason="plants files of another user: needs root")
@pytest.mark.parametrize("record", [THEIR_JOURNAL, THEIR_KILLED_ROWS])
@pytest.mark.parametrize("folder_mode,file_mode", [case[1:] for case in FOLDERS], ids=[case[0] for case in FOLDERS])
@pytest.mark.parametrize("names", [case[1] for case in PLANTINGS], ids=[case[0] for case in PLANTINGS])
def test_a_record_made_after_names_that_end_a_read_at_its_edge_is_found(shared, names, folder_mode, file_mode,
                                                                         record):
    os.chmod(shared, folder_mode)
    path = os.path.join(shared, "s.csv")
    with open(path, "w") as handle:
        handle.write("A,B\n1,2\n")
    os.chmod(path, file_mode)
    # Not changed of late: the listing is kept however fine the folder's clock.
    aged(shared)
    request = 'r(A,B) :- &read_csv("%s";;A,B). r(A,B)?' % path
    child = subprocess.Popen([sys.executable, "-c", WATCHING_CHILD, request], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=module_env(),
                             cwd=os.path.dirname(shared))
    try:
        assert next_answer(child) == "[[[1, 2]], [[1, 2]]]"
        at = 0
        for count, length in names:
            for _ in range(count):
                name = "n%05d" % at
                open(os.path.join(shared, name + "x" * (length - len(name))), "w").close()
                at += 1
        planted = plant(shared, record, OTHER)
        # The first request after the record: it takes the news of every name, and the record's last.
        child.stdin.write("\n")
        child.stdin.flush()
        given = next_answer(child)
        assert given.startswith('"The ') and planted in given, given
    finally:
        child.stdin.close()
        child.wait(timeout=60)
