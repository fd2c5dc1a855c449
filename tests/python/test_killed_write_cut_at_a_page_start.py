"""A kill cuts an append's write short at the start of a page of the file. Where another program's line follows
there and begins with the bytes the write would have gone on with (a "0" where the request's next byte was a "0"
too), the engine cannot tell whose they are: they are named the request's "at most", and no byte is cut. Cut by hand
as the message numbers them, the other program's lines are read whole."""
import json
import os
import re
import subprocess
import sys

import pytest

import zelkordb
from conftest import module_env

PRELOAD = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                       "libzelkor_killing_steps.so")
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
    # The other program's first line is the rest of the request's row: only the byte before the page is surely the
    # request's.
    (b"0,5\n0,6\n", "they are the bytes from 4095 to 4096; it was writing more when it was killed, at most the bytes "
                    "from 4096 to 4100"),
    (b"7,7\n0,6\n", "they are at most the bytes from 4095 to 4096, where the bytes it wrote could not be told from "
                    "another program's lines"),
], ids=["line that begins as the rest of the row", "another line"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_write_cut_at_a_page_start_leaves_the_other_programs_line_that_begins_as_its_rest(tmp_path, monkeypatch,
                                                                                          threads, others, refused):
    assert len(BEFORE) == 4095
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.csv").write_bytes(BEFORE)
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PRELOAD] if p)
    case = {"threads": threads, "killing": PRELOAD}
    assert subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], env=env,
                          capture_output=True).returncode < 0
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
    assert not (tmp_path / ".zelkordb-killed-rows.tmp").exists()
