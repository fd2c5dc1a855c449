"""A short run of tests/python/readers_and_appenders_by_two_names.py: processes of threads reading and appending
one file by two names (a hard link), a link and folder reads, none waiting for good; and its checks, which must
find a block in two pieces, a block cut short, a torn line and reads that are not the file's first blocks."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import module_env
from readers_and_appenders_by_two_names import block_length, check, checksum, final_blocks

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readers_and_appenders_by_two_names.py")


def test_readers_and_appenders_by_two_names_end_with_every_block_once_and_reads_of_whole_blocks():
    done = subprocess.run([sys.executable, SCRIPT, "--seconds", "8", "--processes", "3", "--timeout", "60"],
                          env=module_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    reads, appends, blocks = map(int, re.search(r"(\d+) reads .* (\d+) appends .* holds (\d+) blocks",
                                                done.stdout).groups())
    assert reads > 0 and appends > 0 and blocks == appends, done.stdout


@pytest.mark.release_only
def test_two_appenders_beside_eight_looping_readers_by_two_names_each_land_within_two_seconds():
    # Two processes of five threads, the first of each appending, at -t 1, 2 and 8; the file starts with 800 blocks
    # so that the readers' reads overlap.
    done = subprocess.run([sys.executable, SCRIPT, "--seconds", "20", "--processes", "2", "--threads", "5", "--split",
                           "--append-within", "2", "--timeout", "30", "--blocks-before", "800"],
                          env=module_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    reads, appends, blocks = map(int, re.search(r"(\d+) reads .* (\d+) appends .* holds (\d+) blocks",
                                                done.stdout).groups())
    assert reads > 0 and blocks == appends > 800, done.stdout


def rows(block, cut=0):
    return list(block * 10000 + np.arange(block_length([block])[0] - cut))


SEVEN, NINE = rows(7), rows(9)
BROKEN_FILES = [
    ("a block in two pieces", SEVEN[:3] + NINE + SEVEN[3:], "more than one piece"),
    ("a block cut short", SEVEN[:-1] + NINE, "block 7 holds"),
    ("a row of no block", SEVEN + NINE + [5], "outside its block"),
]


@pytest.mark.parametrize("name,values,said", BROKEN_FILES, ids=[b[0] for b in BROKEN_FILES])
def test_the_check_of_the_file_finds_what_is_broken(tmp_path, name, values, said):
    (tmp_path / "f.csv").write_text("X\n" + "".join("%d\n" % v for v in values))
    with pytest.raises(AssertionError, match=said):
        final_blocks(str(tmp_path / "f.csv"))


def test_the_check_of_the_file_finds_a_torn_line(tmp_path):
    (tmp_path / "f.csv").write_text("X\n" + "".join("%d\n" % v for v in SEVEN) + "9000")
    with pytest.raises(AssertionError, match="ends inside a line"):
        final_blocks(str(tmp_path / "f.csv"))


APPENDS = [{"append": 7, "start": 0, "end": 1}, {"append": 9, "start": 2, "end": 3}]
# (name, the blocks a read saw, its start and end, the fault said, if any), of a file of blocks 7 then 9
READS = [
    ("the first block, after its append", [7], 1.5, 2.5, None),
    ("both blocks, the second appended while it ran", [7, 9], 1.5, 2.5, None),
    ("the second block alone", [9], 4, 5, "not the file's first"),
    ("the first block, the second appended before it", [7], 4, 5, "missed a block"),
    ("both blocks, the second appended after it", [7, 9], 0.5, 1.5, "appended after it ended"),
]


@pytest.mark.parametrize("name,seen,start,end,said", READS, ids=[r[0] for r in READS])
def test_the_check_of_the_reads_finds_reads_that_are_not_the_files_first_blocks(name, seen, start, end, said):
    total, xor = checksum(seen)
    read = {"read": "a", "blocks": len(seen), "sum": total, "xor": xor, "start": start, "end": end}
    faults = check(APPENDS + [read], np.array([7, 9]))
    assert faults == [] if said is None else (len(faults) == 1 and said in faults[0]), faults
