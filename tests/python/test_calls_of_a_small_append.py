"""The system calls a one-row append onto a file makes beyond its rows: its checks by name share what one hold of the
folder serves them. The folder's real path is found once however many of the journal, the mark and the hidden files
name it, and the identity of the file it appends to, which its descriptor keeps, is asked for no more than once
after the file is locked and once after the rows are synced."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import module_env

STRACE = shutil.which("strace")

# Run in the folder above the file's folder (a relative name: a resolution of it is one getcwd): the request once,
# then again between two marks written to /dev/null, and the file's lines.
CHILD = r"""
import os, sys, zelkordb
db = zelkordb.db({"-t": "1", "-l": "/dev/null"})
db.run(sys.argv[1])
marks = os.open("/dev/null", os.O_WRONLY)
os.write(marks, b"second-request-starts")
db.run(sys.argv[1])
os.write(marks, b"second-request-ends")
print(open(sys.argv[2]).read(), end="")
"""

APPEND = 'q(5, 6). &write_csv("%s";single_file=1,mode="append";A,B) :- q(A,B).'


def calls_of_second_append(cwd, name, shown, request=APPEND):
    """The system calls of the second of two appends onto `name` in one process run in `cwd`, as strace shows them,
    and the file's text (read by the name `shown`) after both."""
    trace = os.path.join(cwd, "trace.txt")
    done = subprocess.run([STRACE, "-f", "-qq", "-o", trace, sys.executable, "-c", CHILD, request % name, shown],
                          cwd=cwd, env=module_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with open(trace) as handle:
        text = handle.read()
    os.remove(trace)
    start, end = text.index("second-request-starts"), text.index("second-request-ends")
    return text[start:end], done.stdout


def folder_with_file(root):
    os.mkdir(os.path.join(root, "logs"))
    with open(os.path.join(root, "logs", "s.csv"), "w") as handle:
        handle.write("A,B\n1,2\n")


def linked_folder(root):
    folder_with_file(root)
    os.symlink("logs", os.path.join(root, "via"))


# The name the append is given (from the folder above), how the folder is made, and the getcwd calls one append
# makes: a relative name is resolved from the working folder once, through a link to the folder as well.
CASES = [
    ("file in its folder", "logs/s.csv", folder_with_file, 1),
    ("file by a link to its folder", "via/s.csv", linked_folder, 1),
]


@pytest.mark.skipif(not STRACE, reason="counts the append's system calls with strace, which is not installed")
@pytest.mark.parametrize("name,make,resolutions", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_an_append_resolves_its_folder_once_and_asks_its_files_identity_once_per_hold(tmp_path, name, make,
                                                                                     resolutions):
    root = str(tmp_path)
    make(root)
    calls, lines = calls_of_second_append(root, name, "logs/s.csv")
    assert lines == "A,B\n1,2\n5,6\n5,6\n"
    assert len(re.findall(r"\bgetcwd\(", calls)) == resolutions, calls
    # The descriptor the rows go onto: its open, then the looks at it by descriptor (fstat, statx with an empty
    # path) up to its close.
    opened = re.search(r'openat\(AT_FDCWD, "[^"]*s\.csv", O_RDWR\|O_APPEND[^)]*\) = (\d+)', calls)
    assert opened, calls
    fd = opened.group(1)
    on_file = calls[opened.end():calls.index("close(%s)" % fd, opened.end())]
    looks = re.findall(r"\b(?:fstat|newfstatat|statx)\(%s, \"\"" % fd, on_file)
    # At the open, once under the file's lock (the size the rows go after and the identity, from one look), for the
    # journal, under the hold the writes are made under, and after the one write (its time, for the journal): the
    # mark and the look after the sync take the identity of the open.
    assert len(looks) <= 5, on_file


PARTITIONED = 'q(0, 5). q(1, 6). q(2, 7). &write_csv("%s";partitions="P",mode="append";P,X) :- q(P,X).'


@pytest.mark.skipif(not STRACE, reason="counts the append's system calls with strace, which is not installed")
def test_a_partitioned_append_looks_at_each_level_once_and_at_a_placed_file_not_again(tmp_path):
    root = str(tmp_path)
    calls, _ = calls_of_second_append(root, "p", os.devnull, PARTITIONED)
    levels = ["P=0", "P=1", "P=2"]
    for level in levels:
        # A level is asked whether it is a link once for the locks the placing takes; nothing asks whether the user
        # may write it, since the open of its new file tells.
        assert len(re.findall(r'newfstatat\(AT_FDCWD, "p/%s", [^\n]*AT_SYMLINK_NOFOLLOW' % level, calls)) == 1, calls
        assert not re.search(r'faccessat2?\([^\n]*"p/%s"' % level, calls), calls
    # Each new file is renamed into place, and its hidden name is not removed after.
    renamed = re.findall(r'renameat2?\(AT_FDCWD, "(p/P=\d/\.[^"]+\.tmp)"', calls)
    assert len(renamed) == len(levels), calls
    for hidden in renamed:
        assert 'unlink("%s")' % hidden not in calls, calls
    files = sorted(n for level in levels for n in os.listdir(os.path.join(root, "p", level)))
    assert len(files) == 2 * len(levels) and not any(n.startswith(".") for n in files), files
