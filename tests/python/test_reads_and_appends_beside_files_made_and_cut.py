"""Reads and appends beside another program that changes files while the engine lists, holds and looks at them: a
file made and removed again and again in a folder being read (a freed inode number comes back at once), and a file
an append targets rewritten in place by the shell's `>` (cut to nothing, then written). Each read holds every file
that stays; each append lands, or, where the rewrite cut its row off, is refused saying so, never failing otherwise."""
import os
import subprocess
import sys
import time

import pytest

import zelkordb

TOGGLE = r"""
import os, sys
while not os.path.exists("stop"):
    with open("d/z.csv", "w") as handle:
        handle.write("X\n-5\n")
    os.remove("d/z.csv")
"""

REWRITE = r"""
import os
while not os.path.exists("stop"):
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n2\n")
"""


def beside(script, seconds, step):
    other = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            step()
    finally:
        open("stop", "w").close()
        other.wait(timeout=60)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_read_beside_a_file_made_and_removed_holds_every_file_that_stays(tmp_path, monkeypatch, threads):
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    for i in range(1000):
        with open("d/a%04d.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)

    def read():
        db = zelkordb.db({"-t": str(threads)})
        try:
            db.run('r(X) :- &read_csv("d";;X). r(X)?')
        except RuntimeError as error:
            # Gone as it was held, made again, and gone or replaced again when opened: refused, naming it, as a
            # file removed or replaced since its listing is; never another file read in its place.
            assert str(error).startswith(('Could not read file "d/z.csv": it was replaced',
                                          'Could not read file "d/z.csv": it was removed')), str(error)
            return
        rows = sorted(x for (x,) in db.get_table("r", 1).tuples())
        assert rows in (list(range(1000)), [-5] + list(range(1000)))
    beside(TOGGLE, 3, read)


@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_beside_a_file_rewritten_in_place_lands(tmp_path, monkeypatch, threads):
    monkeypatch.chdir(tmp_path)
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n2\n")

    def append():
        try:
            zelkordb.db({"-t": str(threads)}).run('&write_csv("s.csv"; single_file=1, mode="append"; X) :- X = 7.')
        except RuntimeError as error:
            assert str(error).startswith('Could not write file "s.csv": it was written in place by another program '
                                         'while the request appended its rows'), str(error)
    beside(REWRITE, 3, append)
