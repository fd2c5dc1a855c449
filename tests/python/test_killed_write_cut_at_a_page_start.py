"""A kill stops an append's write before its first byte or at the start of a page of the file. Where another
program's line follows there and begins with the bytes the write would have put there (a "0" where the request's
next byte was a "0" too, or the very rows it would have gone on with), the engine cannot tell whose they are: they
are named the request's "at most", and no byte is cut. Cut by hand as the message numbers them, the other program's
lines are read whole."""
import json
import os
import re
import subprocess
import sys

import pytest

import zelkordb
from conftest import OWN_KILLED_ROWS, module_env

PRELOAD = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                       "libzelkor_killing_steps.so")


def run_killed(child, threads, **case):
    """Runs `child` under the killing preload with `case` (and the thread count); it must die by its kill."""
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PRELOAD] if p)
    case.update(threads=threads, killing=PRELOAD)
    assert subprocess.run([sys.executable, "-c", child, json.dumps(case)], env=env,
                          capture_output=True).returncode < 0
# Appends the row 10,5 and is killed in its write after its first byte.
CHILD = r"""
import ctypes, json, sys
import zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
hook = ctypes.CDLL(case["killing"])
hook.killing_steps_arm_torn_at.argtypes = [ctypes.c_int64, ctypes.c_int64]
hook.killing_steps_arm_torn_at(1, 1)
db.run('&write_csv("s.csv";single_file=1,mode="append";K,V) :- K = 10, V = 5.')
"""
# 4,095 bytes: the request's first byte is the page's last, and the kill cuts its write at the next page's start.
BEFORE = b"K,V\n" + b"2,5\n" * 1020 + b"2,55555555\n"


@pytest.mark.parametrize("others, refused", [
    # The other program's first line is the rest of the request's row: the whole write may be its.
    (b"0,5\n0,6\n", "they are at most the bytes from 4095 to 4100, where the bytes it wrote could not be told from "
                    "another program's lines"),
    (b"7,7\n0,6\n", "they are at most the bytes from 4095 to 4096, where the bytes it wrote could not be told from "
                    "another program's lines"),
], ids=["line that begins as the rest of the row", "another line"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_write_cut_at_a_page_start_leaves_the_other_programs_line_that_begins_as_its_rest(tmp_path, monkeypatch,
                                                                                          threads, others, refused):
    assert len(BEFORE) == 4095
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.csv").write_bytes(BEFORE)
    run_killed(CHILD, threads)
    assert (tmp_path / "s.csv").read_bytes() == BEFORE + b"1"
    with open(tmp_path / "s.csv", "ab") as handle:
        handle.write(others)
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as refusal:
        db.run('r(K,V) :- &read_csv("s.csv";;K,V).')
    assert refused + " (from each first byte" in str(refusal.value)
    assert (tmp_path / "s.csv").read_bytes() == BEFORE + b"1" + others
    # As the README says: the "at most" bytes are checked, and cut only up to the other program's first line.
    ranges = [tuple(map(int, r)) for r in re.findall(r"(\d+) to (\d+)", str(refusal.value).split("(from each")[0])]
    data = (tmp_path / "s.csv").read_bytes()
    kept, at = b"", 0
    for start, end in sorted(ranges):
        end = min(end, len(BEFORE) + 1)
        kept, at = kept + data[at:start], end
    (tmp_path / "s.csv").write_bytes(kept + data[at:])
    db.run('r(K,V) :- &read_csv("s.csv";;K,V). r(K,V)?')
    rows = sorted(db.get_table("r", 2).tuples())
    expected = [(2, 5)] * 1020 + [(2, 55555555)] + [tuple(map(int, line.split(b","))) for line in others.split()]
    assert rows == sorted(expected)
    assert not (tmp_path / OWN_KILLED_ROWS).exists()


# Appends the rows 1000000 to 1001999, 16,000 bytes in one write, and is killed in it after `torn` bytes.
CHILD_OF_PAGES = r"""
import ctypes, json, sys
import numpy as np, pandas as pd
import zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
db.load_df(pd.DataFrame({"k": np.arange(1000000, 1002000, dtype=np.int64)}), "big")
hook = ctypes.CDLL(case["killing"])
hook.killing_steps_arm_torn_at.argtypes = [ctypes.c_int64, ctypes.c_int64]
hook.killing_steps_arm_torn_at(1, case["torn"])
db.run('&write_csv("s.csv";single_file=1,mode="append";K) :- big(K).')
"""
# 100 bytes: the write runs from there over the page starts 4096, 8192 and 12288 to byte 16100.
BEFORE_PAGES = b"K\n" + b"2\n" * 49
WRITTEN = b"".join(b"%d\n" % k for k in range(1000000, 1002000))


@pytest.mark.parametrize("cut_at", [4096, 8192])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_write_of_pages_cut_at_any_page_start_names_all_of_it_at_most(tmp_path, monkeypatch, threads, cut_at):
    # The other program appends again the rows the request would have gone on with, then one of its own: the write
    # matches whole, yet may have been cut at any page start inside it.
    assert len(BEFORE_PAGES) == 100
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.csv").write_bytes(BEFORE_PAGES)
    torn = cut_at - len(BEFORE_PAGES)
    run_killed(CHILD_OF_PAGES, threads, torn=torn)
    assert (tmp_path / "s.csv").read_bytes() == BEFORE_PAGES + WRITTEN[:torn]
    others = WRITTEN[torn:] + b"5\n"
    with open(tmp_path / "s.csv", "ab") as handle:
        handle.write(others)
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as refusal:
        db.run('r(K) :- &read_csv("s.csv";;K).')
    assert ("they are at most the bytes from 100 to 16100, where the bytes it wrote could not be told from another "
            "program's lines (from each first byte") in str(refusal.value)
    # Cut by hand: the sure bytes, and of the "at most" ones those the request wrote before the kill.
    ranges = [tuple(map(int, r)) for r in re.findall(r"(\d+) to (\d+)", str(refusal.value).split("(from each")[0])]
    data = (tmp_path / "s.csv").read_bytes()
    kept, at = b"", 0
    for start, end in sorted(ranges):
        end = min(end, cut_at)
        kept, at = kept + data[at:max(start, at)], max(end, at)
    (tmp_path / "s.csv").write_bytes(kept + data[at:])
    db.run('r(K) :- &read_csv("s.csv";;K). r(K)?')
    rows = sorted(row[0] for row in db.get_table("r", 1).tuples())
    assert rows == sorted([2] * 49 + [int(line) for line in others.split()])


# Appends the row 10 and is killed before the first byte of its write.
CHILD_BEFORE_ITS_WRITE = r"""
import ctypes, json, sys
import zelkordb
case = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(case["threads"])})
hook = ctypes.CDLL(case["killing"])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_arm(1)
db.run('&write_csv("s.csv";single_file=1,mode="append";K) :- K = 10.')
"""


@pytest.mark.parametrize("open_elsewhere, others, named", [
    # Right after the file's last byte, where the request's write would have landed, and a line after it.
    (False, b"10\n7\n", (100, 103)),
    # The other program has the file open while the request appends (the request never has it alone, so where its
    # write lands is not recorded), then appends a line of its own and one that is the request's row.
    (True, b"7\n10\n", (102, 105)),
], ids=["the row, then a line", "a line, then the row, the file open elsewhere"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_write_killed_before_its_first_byte_leaves_another_programs_line_that_is_its_row(
        tmp_path, monkeypatch, threads, open_elsewhere, others, named):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.csv").write_bytes(BEFORE_PAGES)
    holder = open(tmp_path / "s.csv", "rb") if open_elsewhere else None
    try:
        run_killed(CHILD_BEFORE_ITS_WRITE, threads)
    finally:
        if holder:
            holder.close()
    assert (tmp_path / "s.csv").read_bytes() == BEFORE_PAGES
    with open(tmp_path / "s.csv", "ab") as handle:
        handle.write(others)
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as refusal:
        db.run('r(K) :- &read_csv("s.csv";;K).')
    assert ("they are at most the bytes from %d to %d, where the bytes it wrote could not be told" % named) in str(
        refusal.value)
    assert (tmp_path / "s.csv").read_bytes() == BEFORE_PAGES + others
    # As the README says: none of the "at most" bytes is the request's, and the file written anew is read whole.
    (tmp_path / "s.new").write_bytes((tmp_path / "s.csv").read_bytes())
    os.rename(tmp_path / "s.new", tmp_path / "s.csv")
    db.run('r(K) :- &read_csv("s.csv";;K). r(K)?')
    assert sorted(row[0] for row in db.get_table("r", 1).tuples()) == sorted([2] * 49 + [7, 10])
