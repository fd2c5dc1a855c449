"""An append of 300,000 rows that fails for a full disk on a file system that sets no room aside ahead (ext2: no
fallocate), while another program appends a line to the file every 2 ms, as a shell loop `echo oN >> s.csv` does,
or keeps it open and appends through it. Every line of the other program stands whole, no part of an engine row is
glued to one, and the request's rows are taken out, or, where the other program keeps the file open, made line feeds
in place with the warning that names the file; also where no file can be made any more for the record of a take-out
under way."""
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import line_of, module_env

ROWS = 300000

# Runs the append; prints its outcome last.
CHILD = r"""
import sys
import pandas as pd, zelkordb
db = zelkordb.db({"-t": sys.argv[2]})
db.load_df(pd.DataFrame({"x": ["e%d" % i for i in range(int(sys.argv[3]))]}), "rows")
try:
    db.run('&write_csv("%s"; single_file=1, mode="append"; X) :- rows(X).' % sys.argv[1])
    print("@ok", flush=True)
except RuntimeError as error:
    print("@" + str(error), flush=True)
"""

# Appends "o<n>\n" every 2 ms, opening the file for each line (`reopen`) or through one descriptor, until told to
# stop; a line the full disk refuses is written again. Prints how many it wrote.
LOGGER = r"""
import os, sys, time
path, stop, reopen = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
fd = None if reopen else os.open(path, os.O_WRONLY | os.O_APPEND)
print("ready", flush=True)
n = 0
while not os.path.exists(stop):
    out = os.open(path, os.O_WRONLY | os.O_APPEND) if reopen else fd
    try:
        if os.write(out, b"o%d\n" % n) == len(b"o%d\n" % n):
            n += 1
    except OSError:
        pass
    if reopen:
        os.close(out)
    time.sleep(0.002)
print(n, flush=True)
"""


@pytest.fixture
def ext2(tmp_path):
    """A small ext2 file system mounted at tmp_path/m, removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounts a file system: needs root")
    if shutil.which("mkfs.ext2") is None:
        pytest.skip("mkfs.ext2 is not installed")
    image, mount = tmp_path / "ext2.img", tmp_path / "m"
    mount.mkdir()
    with open(image, "wb") as handle:
        handle.truncate(32 << 20)
    subprocess.run(["mkfs.ext2", "-q", "-F", "-N", "64", str(image)], check=True, capture_output=True)
    if subprocess.run(["mount", "-o", "loop", str(image), str(mount)], capture_output=True).returncode != 0:
        pytest.skip("a loop device cannot be mounted here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def fill(folder, free, files):
    """Fills the file system of `folder` to `free` bytes left, for root too (the blocks kept for root included), and,
    unless `files` is None, to that many files that can still be made."""
    if files is not None:
        os.mkdir(os.path.join(folder, "files"))
        for n in range(os.statvfs(folder).f_ffree - files):
            open(os.path.join(folder, "files", str(n)), "w").close()
    stat = os.statvfs(folder)
    with open(os.path.join(folder, "fill"), "wb") as handle:
        handle.write(b"\0" * (stat.f_bfree * stat.f_frsize - free))


# How much room is left: the request's rows (about 2.2 MB) go onto a hidden file first, then onto s.csv, which runs
# out part way; and how many files can be made (three: the hidden file, the journal and its first version).
ROOM = [("a third", 3300 << 10, None), ("half", 3800 << 10, None), ("two thirds", 4200 << 10, None),
        ("half, and no file for a record", 3800 << 10, 3)]


@pytest.mark.parametrize("free,files", [r[1:] for r in ROOM], ids=[r[0] for r in ROOM])
@pytest.mark.parametrize("reopen", [True, False], ids=["a logger opening the file per line", "a logger keeping it open"])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_that_fills_the_disk_leaves_every_logged_line_whole(ext2, threads, reopen, free, files):
    target = ext2 / "s.csv"
    target.write_text("X\n")
    fill(str(ext2), free, files)
    stop = ext2 / "stop"
    logger = subprocess.Popen([sys.executable, "-c", LOGGER, str(target), str(stop), "1" if reopen else "0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert line_of(logger) == "ready\n"
        time.sleep(0.1)
        child = subprocess.run([sys.executable, "-c", CHILD, str(target), str(threads), str(ROWS)], env=module_env(),
                               capture_output=True, text=True, timeout=600)
        time.sleep(0.1)
    finally:
        stop.write_text("")
        logged = int(logger.communicate(timeout=60)[0])
    outcome = [line for line in child.stdout.splitlines() if line.startswith("@")][-1][1:]
    assert outcome == 'Could not write file "%s":No space left on device' % target, outcome
    lines = target.read_text().split("\n")
    assert lines[0] == "X" and lines[-1] == ""
    theirs = [line for line in lines[1:-1] if line.startswith("o")]
    ours = [line for line in lines[1:-1] if not line.startswith("o")]
    assert theirs == ["o%d" % n for n in range(logged)]
    rows = set("e%d" % i for i in range(ROWS))
    # A line of the other program's glued to a cut row, or a row cut short, is neither.
    assert [line for line in ours if line and line not in rows] == []
    if reopen:
        assert ours == []
        assert [name for name in os.listdir(ext2) if name.startswith(".")] == []
    else:
        # Beside a program that keeps the file open, nothing is cut: the request's bytes are line feeds where they
        # landed, read as no row, with the warning that names the file.
        assert [line for line in ours if line] == []
        if ours:
            assert 'Warning: the rows appended to "%s"' % target in child.stdout + child.stderr
            assert "are line feeds now" in child.stdout + child.stderr
