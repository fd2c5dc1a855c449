"""Folders the engine makes for an output get every right the process's umask leaves, as mkdir(1) and os.makedirs
give them, so a team with umask 002 in a group folder can write them; a folder output whose folder the user may not
write is refused naming that folder, never the hidden file the engine writes first."""
import json
import os
import stat
import subprocess
import sys
import tempfile

import pytest

from conftest import WRITE_OR_ITS_ERROR, child_lines, module_copy_for_anyone

UNPRIVILEGED = 65534  # nobody

UNDER_UMASK = r"""
import os, sys, zelkordb
os.umask(int(sys.argv[1], 8))
zelkordb.db({"-t": "2"}).run(sys.argv[2])
for directory, folders, files in os.walk("."):
    for name in folders:
        path = os.path.join(directory, name)
        print(os.path.relpath(path), oct(os.stat(path).st_mode & 0o7777))
"""

ROWS = "r(1, 10). r(2, 20). "
# Each output, and the folders it makes.
OUTPUTS = [
    ("csv partitions", ROWS + '&write_csv("out";partitions="D";D,V) :- r(D, V).', ["out", "out/D=1", "out/D=2"]),
    ("parquet folder", ROWS + '&write_parquet("a/b/out";;D,V) :- r(D, V).', ["a", "a/b", "a/b/out"]),
    ("csv folder", ROWS + '&write_csv("a/b/out";;D,V) :- r(D, V).', ["a", "a/b", "a/b/out"]),
    ("single file in new folders", ROWS + '&write_csv("a/b/s.csv";single_file=1;D,V) :- r(D, V).', ["a", "a/b"]),
]


@pytest.mark.parametrize("umask", [0o002, 0o022, 0o077])
@pytest.mark.parametrize("name, request_text, folders", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_folders_an_output_makes_have_every_right_the_umask_leaves(tmp_path, umask, name, request_text, folders):
    work = tmp_path / "work"
    work.mkdir()
    os.chdir(work)
    lines = child_lines(UNDER_UMASK, oct(umask)[2:], request_text)
    made = dict(line.split() for line in lines)
    assert made == {folder: oct(0o777 & ~umask) for folder in folders}
    # What os.makedirs makes under the same umask, for comparison.
    old = os.umask(umask)
    try:
        os.makedirs("python/made")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat("python/made").st_mode) == 0o777 & ~umask


WRITE = WRITE_OR_ITS_ERROR


def as_nobody():
    os.setgroups([])
    os.setgid(UNPRIVILEGED)
    os.setuid(UNPRIVILEGED)


# Each folder output as nobody, with the folder of its own rows (made by root, 0755) which nobody may not write, and
# what the refusal says the engine keeps there.
JOURNAL = ", and keeps its placing journal there"
REFUSED = [
    ("csv partitions", ROWS + '&write_csv("out";partitions="D";D,V) :- r(D, V).', "out/D=1", ""),
    ("parquet folder", ROWS + '&write_parquet("out";;D,V) :- r(D, V).', "out", JOURNAL),
    ("csv folder", ROWS + '&write_csv("out";;D,V) :- r(D, V).', "out", JOURNAL),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="runs a child as another user: needs root")
@pytest.mark.parametrize("name, request_text, folder, kept", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_folder_output_in_a_folder_the_user_may_not_write_names_that_folder(name, request_text, folder, kept):
    base = tempfile.mkdtemp(prefix="zelkor-nobody-", dir="/tmp")
    try:
        os.chmod(base, 0o1777)
        os.makedirs(os.path.join(base, "out"))
        os.chown(os.path.join(base, "out"), UNPRIVILEGED, UNPRIVILEGED)
        os.makedirs(os.path.join(base, folder), exist_ok=True)
        os.chown(os.path.join(base, folder), 0, 0)
        os.chmod(os.path.join(base, folder), 0o755)
        before = sorted(os.listdir(os.path.join(base, folder)))
        with module_copy_for_anyone() as module:
            done = subprocess.run([sys.executable, "-c", WRITE, request_text], cwd=base,
                                  env=dict(os.environ, PYTHONPATH=module), preexec_fn=as_nobody, capture_output=True,
                                  text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        error = json.loads(done.stdout.splitlines()[-1])
        assert error == ('Could not write file "out": the folder "%s" is not writable (Permission denied); the engine '
                         'writes the rows there%s' % (folder, kept))
        assert ".tmp" not in done.stderr, done.stderr
        assert sorted(os.listdir(os.path.join(base, folder))) == before
    finally:
        subprocess.run(["rm", "-rf", base])
