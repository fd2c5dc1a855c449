"""Engine appends onto a single file that another program appends to at the same time (a log a cron job also writes
to): each write of an append ends at the end of a row, so the system's appends keep both writers' lines whole, and
every row of the engine is on the file once. Checked against the file's bytes, record by record."""
import csv
import io
import os
import signal
import subprocess
import sys

import pandas as pd
import pytest

import zelkordb
from conftest import OWN_JOURNAL, OWN_KILLED_ROWS, line_of
from file_system_features import leases_here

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
        assert line_of(appender) == "ready\n"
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


# Appends lines of `width` bytes, one write each, until told to stop. Most of them cross a page of the file, which
# grows page by page while the write goes on.
LONG_LINES = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
line = b"E" * int(sys.argv[3]) + b"\n"
print("ready", flush=True)
while not os.path.exists(sys.argv[2]):
    os.write(fd, line)
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_appends_beside_a_write_under_way_add_no_empty_line(tmp_path, threads):
    # Each one-row append looks whether the file ends with a line break. Looked at while another program's write
    # is under way, the file may end inside that program's line, which its write then finishes: a line break put
    # before the row would leave an empty line.
    target = tmp_path / "s.csv"
    target.write_text("X\n")
    stop = tmp_path / "stop"
    appender = subprocess.Popen([sys.executable, "-c", LONG_LINES, str(target), str(stop), "3000"],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert line_of(appender) == "ready\n"
        for i in range(25):
            db = zelkordb.db({"-t": str(threads)})
            db.run('&write_csv("%s"; single_file=1, mode="append"; X) :- X = %d.' % (target, i))
    finally:
        stop.write_text("")
        appender.communicate(timeout=60)
    lines = target.read_bytes().split(b"\n")
    target.unlink()  # hundreds of megabytes
    assert lines[-1] == b""
    assert [line for line in lines[1:-1] if not line.startswith(b"E")] == [b"%d" % i for i in range(25)]


@pytest.mark.parametrize("open_elsewhere", [False, True], ids=["file open nowhere else", "file open elsewhere"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_killed_append_is_told_from_another_programs_lines_by_where_its_writes_land(tmp_path, monkeypatch, threads,
                                                                                     open_elsewhere):
    # Killed once its journal is written, before any row; then another program appends a line, and after it bytes
    # that are the start of the request's rows. Where the file was open nowhere else while the request appended, its
    # first write would have landed right after the file's last byte: the bytes after the line are the other
    # program's, and stay. Where another program had it open, the request's write may have landed after that
    # program's lines, or not at all (killed before its first byte, the other program writing those very bytes):
    # the bytes that are its rows, to the end of the file, are its at most, refused until cut by hand, the line kept.
    from test_killed_placing import BLOCK, engine_rows, start
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.csv").write_text("X\n1\n")
    holder = open(tmp_path / "s.csv", "rb") if open_elsewhere else None
    try:
        child = start(threads, '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).', 1, BLOCK)
        child.communicate(timeout=600)
        assert child.returncode < 0
    finally:
        if holder:
            holder.close()
    hidden = [p for p in tmp_path.iterdir() if p.name.startswith(".s.") and p.name.endswith(".tmp")]
    assert len(hidden) == 1
    rows = hidden[0].read_bytes().split(b"\n", 1)[1]
    with open("s.csv", "ab") as handle:
        handle.write(b"-424242\n" + rows[: rows.index(b"\n", 1 << 16) + 1])
    left = (tmp_path / "s.csv").read_bytes()
    # Where the file system grants no lease, that no other program had the file open cannot be told: the bytes after
    # the line are the request's at most, as where one had.
    open_elsewhere = open_elsewhere or not leases_here(str(tmp_path))
    if open_elsewhere:
        db = zelkordb.db({"-t": "1"})
        with pytest.raises(RuntimeError) as refusal:
            db.run('r(X) :- &read_csv("s.csv";;X).')
        assert "they are at most the bytes from %d to %d, where" % (len(b"X\n1\n-424242\n"), len(left)) in str(
            refusal.value)
        assert (tmp_path / "s.csv").read_bytes() == left
        # Cut by hand, as the README says.
        (tmp_path / "s.csv").write_bytes(left[:len(b"X\n1\n-424242\n")])
    got = engine_rows('r(X) :- &read_csv("s.csv";;X).', 1)
    if open_elsewhere:
        assert (tmp_path / "s.csv").read_bytes() == b"X\n1\n-424242\n"
        assert got == [(-424242,), (1,)]
    else:
        assert (tmp_path / "s.csv").read_bytes() == left
        assert len(got) == len(left.split(b"\n")) - 2
    assert not (tmp_path / OWN_JOURNAL).exists()
    assert not (tmp_path / OWN_KILLED_ROWS).exists()


# Appends "E<n>\n" onto the file, as a shell loop `while ...; do echo E$n >> s.csv; done` does (`reopen`: opening the
# file for each line) or as one that keeps it open, until told to stop; prints the count.
LOGGER = r"""
import os, sys
path, stop, reopen = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
fd = None if reopen else os.open(path, os.O_WRONLY | os.O_APPEND)
print("ready", flush=True)
n = 0
while not os.path.exists(stop):
    out = os.open(path, os.O_WRONLY | os.O_APPEND) if reopen else fd
    os.write(out, b"E%d\n" % n)
    if reopen:
        os.close(out)
    n += 1
print(n, flush=True)
"""


ROUNDS = int(os.environ.get("ZELKOR_OUTSIDE_KILL_ROUNDS", "2"))


@pytest.mark.parametrize("reopen", [True, False], ids=["a logger opening the file per line", "a logger keeping it open"])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_killed_beside_a_logger_leaves_every_logged_line_and_no_killed_row(tmp_path, monkeypatch, threads,
                                                                                       reopen):
    # The hourly append of 1.5M rows is killed while its rows go onto logs/events.csv, which a shell loop appends to
    # meanwhile. Afterwards: the other files of the folder read and written as ever; events.csv either has exactly the
    # killed request's bytes taken out, or is refused naming them until the user cuts them out as the README shows.
    # Every logged line is there once, whole, and no killed row stays.
    from test_killed_placing import BLOCK, start
    from test_killed_placing_then_user_changes import cut_out, killed_ranges
    monkeypatch.chdir(tmp_path)
    os.mkdir("logs")
    with open("logs/events.csv", "w") as handle:
        handle.write("X\n1\n")
    with open("logs/other.csv", "w") as handle:
        handle.write("Y\n5\n")
    # Rows of killed appends that finished before their kill came (the file grew past the kill point only as they
    # ended): they are a request's whole output, and stay.
    finished = []
    loggers = []
    try:
        for round in range(ROUNDS):
            stop = tmp_path / ("stop%d" % round)
            logger = subprocess.Popen([sys.executable, "-c", LOGGER, "logs/events.csv", str(stop), "1" if reopen else "0"],
                                      stdout=subprocess.PIPE, text=True)
            loggers.append(logger)
            assert line_of(logger) == "ready\n"
            size = os.path.getsize("logs/events.csv")
            child = start(threads, '&write_csv("logs/events.csv";single_file=1,mode="append";X) :- big(X).', 0, BLOCK)
            # A kill point a little further on each round, within the request's rows.
            while child.poll() is None and os.path.getsize("logs/events.csv") < size + (1 << 20) + (round % 48) * 4096 * 37:
                pass
            child.send_signal(signal.SIGKILL)
            out, _ = child.communicate(timeout=600)
            # Its request returned before the kill came (it says so).
            if child.returncode == 0 or "@steps " in out:
                finished += [str(x) for x in range(10, 10 + BLOCK)]
            # The other files of the folder, read and written as ever, the logger still going.
            db = zelkordb.db({"-t": str(threads)})
            db.run('r(Y) :- &read_csv("logs/other.csv";;Y). r(Y)?')
            assert sorted(db.get_table("r", 1).tuples()) == [(5,)] + [(6 + i,) for i in range(round)]
            db.run('o(%d). &write_csv("logs/other.csv";single_file=1,mode="append";Y) :- o(Y).' % (6 + round))
            # The next hour's append.
            refusal = None
            try:
                zelkordb.db({"-t": str(threads)}).run(
                    'n(%d). &write_csv("logs/events.csv";single_file=1,mode="append";X) :- n(X).' % (5000000 + round))
            except RuntimeError as raised:
                refusal = str(raised)
            stop.write_text("")
            written = int(logger.communicate(timeout=60)[0])
            if refusal is not None:
                assert refusal.startswith('The file "logs/events.csv" holds rows of a process killed'), refusal
                sure, maybe = killed_ranges(refusal)
                cut_out("logs/events.csv", sure + maybe)
                zelkordb.db({"-t": str(threads)}).run(
                    'n(%d). &write_csv("logs/events.csv";single_file=1,mode="append";X) :- n(X).' % (5000000 + round))
            records = list(csv.reader(io.StringIO((tmp_path / "logs/events.csv").read_text(), newline="")))
            assert records[0] == ["X"] and records[1] == ["1"]
            logged = [r[0] for r in records[2:] if r and r[0].startswith("E")]
            engine = [r[0] for r in records[2:] if r and not r[0].startswith("E")]
            # This round's logger wrote E0... anew: every line of every round once, whole.
            assert sorted(logged) == sorted(logged_before(tmp_path, round) + ["E%d" % n for n in range(written)])
            (tmp_path / ("logged%d" % round)).write_text("\n".join("E%d" % n for n in range(written)))
            assert [e for e in engine if int(e) >= 5000000] == [str(5000000 + r) for r in range(round + 1)], engine[:5]
            kept = sorted(e for e in engine if int(e) < 5000000)
            # A kill that came after the request had placed its rows, before it could say so, left its whole output:
            # every row of it once.
            whole = [str(x) for x in range(10, 10 + BLOCK)]
            if kept != sorted(finished) and kept == sorted(finished + whole):
                finished += whole
            assert kept == sorted(finished)
            assert all(len(r) == 1 for r in records[2:] if r)
            assert not (tmp_path / "logs" / OWN_JOURNAL).exists()
            assert not (tmp_path / "logs" / OWN_KILLED_ROWS).exists()
    finally:
        # A round that fails leaves no logger running.
        for logger in loggers:
            if logger.poll() is None:
                logger.kill()
                logger.wait()


def logged_before(tmp_path, round):
    lines = []
    for r in range(round):
        lines += [line for line in (tmp_path / ("logged%d" % r)).read_text().split("\n") if line]
    return lines
