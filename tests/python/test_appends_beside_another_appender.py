"""Engine appends onto a single file that another program appends to at the same time (a log a cron job also writes
to): each write of an append ends at the end of a row, so the system's appends keep both writers' lines whole, and
every row of the engine is on the file once. Checked against the file's bytes, record by record."""
import csv
import io
import subprocess
import sys

import pandas as pd
import pytest

import zelkordb

# Appends "E<n>\n" onto the file, one write each, as `echo n >> file` does, until told to stop; prints the count.
APPENDER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
print("ready", flush=True)
n = 0
while not os.path.exists(sys.argv[2]):
    os.write(fd, b"E%d\n" % n)
    n += 1
print(n, flush=True)
"""

APPENDS = 3
ROWS = 60000


def text(i, quoted):
    # With a line break inside a quoted value a record is no line: a cut at a line break would still tear it.
    return "v%d\nw%d" % (i, i) if quoted else "v%020d" % i


@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "line breaks in quotes"])
@pytest.mark.parametrize("threads", [1, 8])
def test_appends_beside_another_appender_keep_every_line_of_both_whole(tmp_path, quoted, threads):
    target = tmp_path / "s.csv"
    target.write_text("X,V\n")
    stop = tmp_path / "stop"
    appender = subprocess.Popen([sys.executable, "-c", APPENDER, str(target), str(stop)], stdout=subprocess.PIPE,
                                text=True)
    try:
        assert appender.stdout.readline() == "ready\n"
        for a in range(APPENDS):
            db = zelkordb.db({"-t": str(threads)})
            ids = range(a * ROWS, (a + 1) * ROWS)
            db.load_df(pd.DataFrame({"x": list(ids), "v": [text(i, quoted) for i in ids]}), "rows")
            db.run('&write_csv("%s"; single_file=1, mode="append"; X, V) :- rows(X, V).' % target)
    finally:
        stop.write_text("")
        written = int(appender.communicate(timeout=60)[0])
    assert written > 0
    records = list(csv.reader(io.StringIO(target.read_text(), newline="")))
    assert records[0] == ["X", "V"]
    engine = [r for r in records[1:] if len(r) != 1]
    outside = [r[0] for r in records[1:] if len(r) == 1]
    torn = [r for r in engine if len(r) != 2 or not r[0].isdigit() or r[1] != text(int(r[0]), quoted)]
    assert torn == []
    assert sorted(int(r[0]) for r in engine) == list(range(APPENDS * ROWS))
    assert outside == ["E%d" % n for n in range(written)]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_killed_append_whose_rows_follow_another_programs_line_is_left_as_it_is(tmp_path, monkeypatch, threads):
    # Killed once its journal is written, before any row: where another program's line landed first, the request's
    # rows would follow it. The engine cannot take its rows out without cutting that line: the access fails naming
    # the file and leaves it and the journal as they are.
    from test_killed_placing import BLOCK, engine_rows, start
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.csv").write_text("X\n1\n")
    child = start(threads, '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).', 1, BLOCK)
    child.communicate(timeout=600)
    assert child.returncode < 0
    hidden = [p for p in tmp_path.iterdir() if p.name.startswith(".s.") and p.name.endswith(".tmp")]
    assert len(hidden) == 1
    rows = hidden[0].read_bytes().split(b"\n", 1)[1]
    with open("s.csv", "ab") as handle:
        handle.write(b"-424242\n" + rows[: rows.index(b"\n", 1 << 16) + 1])
    left = (tmp_path / "s.csv").read_bytes()
    with pytest.raises(RuntimeError) as raised:
        engine_rows('r(X) :- &read_csv("s.csv";;X).', 1)
    assert "holds bytes after the rows the killed process was appending from byte 4 on" in str(raised.value)
    assert (tmp_path / "s.csv").read_bytes() == left
    assert (tmp_path / ".zelkordb-placing.tmp").exists()
