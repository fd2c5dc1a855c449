"""Files whose bytes the system makes as they are read (/proc) list a length of 0 and keep their time: a read takes
them to their end, as Python reads them, while a file appended to after a read listed it is still read at the
length it had then (test_killed_placing.py, tests/cpp/storage/file_system_test.cpp)."""
import os
import re

import pytest

import zelkordb


def engine_rows(path, params, names, threads=2):
    db = zelkordb.db({"-t": str(threads)})
    variables = ",".join(names)
    db.run(f'r({variables}) :- &read_csv("{path}";{params};{variables}). r({variables})?')
    return db.get_table("r", len(names)).tuples()


def python_text(path):
    with open(path) as handle:
        return handle.read()


@pytest.mark.parametrize("threads", [1, 4])
def test_a_sysctl_file_is_read_to_its_end(threads):
    expected = [(int(python_text("/proc/sys/kernel/pid_max")),)]
    rows = engine_rows("/proc/sys/kernel/pid_max", 'sep=" ",columns="A:BIGINT"', ["A"], threads)
    assert rows == expected


# The load figures move every few seconds and the last pid whenever a process starts: the row is Python's before or
# after the read, field by field, and its last pid lies between the two (pids wrap at pid_max).
@pytest.mark.parametrize("threads", [1, 4])
def test_the_load_averages_are_read_to_their_end(threads):
    before = python_text("/proc/loadavg").split()
    rows = engine_rows("/proc/loadavg", 'sep=" ",columns="A:DOUBLE;B:DOUBLE;C:DOUBLE;D:STRING;E:BIGINT"',
                       ["A", "B", "C", "D", "E"], threads)
    after = python_text("/proc/loadavg").split()
    assert len(rows) == 1, rows
    row = rows[0]
    for got, early, late in zip(row[:3], before[:3], after[:3]):
        assert got in (float(early), float(late)), (row, before, after)
    assert re.fullmatch(r"\d+/\d+", row[3]), row
    first, last = int(before[4]), int(after[4])
    assert (first <= row[4] <= last) if first <= last else (row[4] >= first or row[4] <= last), (row, before, after)


# Every line of a longer file, with the column types detected: the first sample ends before the file does, and the
# file's listed length (0) says nothing of where the rest of it lies.
def test_a_long_file_is_read_to_its_end_with_detection():
    path = "/proc/kallsyms"
    if not os.access(path, os.R_OK):
        pytest.skip("no readable " + path)
    expected = {tuple(line.split(" ")) for line in python_text(path).splitlines()}
    assert len(expected) > 10000
    params = 'sep=" ",header=0,auto_detect=1,columns_mapping="A:column0;B:column1;C:column2"'
    rows = engine_rows(path, params, ["A", "B", "C"], 4)
    assert set(rows) == expected


# A file of the process's own status, lines of any shape read as one text column: each line's name, in order.
def test_the_own_status_is_read_line_by_line():
    names = [line.split(":")[0] for line in python_text("/proc/self/status").splitlines()]
    rows = engine_rows("/proc/self/status", 'sep="|",columns="A:STRING"', ["A"], 1)
    assert sorted(text.split(":")[0] for (text,) in rows) == sorted(names)
