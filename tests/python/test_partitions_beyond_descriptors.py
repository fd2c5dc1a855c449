"""A partitioned write of more partitions than the process may keep files open: a day a partition over years."""
import csv
import os
import subprocess
import sys

import pytest

from conftest import module_env

DAYS = 2000

# Runs in a process of its own, so that its descriptor limit is the one users meet by default.
WRITER = r"""
import resource, sys
import zelkordb
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
db = zelkordb.db({"-t": sys.argv[1]})
db.run('r(D, V) :- &read_csv("in.csv";;D,V). ' + sys.argv[2])
"""
ONE_OUTPUT = '&write_csv("out";partitions="D";D,V) :- r(D, V).'


def run_writer(threads, writes):
    done = subprocess.run([sys.executable, "-c", WRITER, threads, writes], capture_output=True, text=True,
                          env=module_env())
    assert done.returncode == 0, done.stderr


def write_input(days=DAYS):
    # Each day's rows spread over the whole file, so that every thread's share meets every partition.
    rows = [(f"d{i % days:04}", i) for i in range(4 * days)]
    with open("in.csv", "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["D", "V"])
        writer.writerows(rows)
    return rows


def rows_written(output="out"):
    rows, hidden = [], []
    for directory, _, names in os.walk(output):
        for name in names:
            if name.startswith("."):
                hidden.append(os.path.join(directory, name))
                continue
            with open(os.path.join(directory, name), newline="") as f:
                lines = list(csv.reader(f))
            assert lines[0] == ["D", "V"], name
            day = os.path.basename(directory)[len("D="):]
            assert all(d == day for d, _ in lines[1:]), directory
            rows += [(d, int(v)) for d, v in lines[1:]]
    return rows, hidden


@pytest.mark.parametrize("threads", ["1", "8"])
def test_every_partition_written_under_the_default_descriptor_limit(threads):
    rows = write_input()
    run_writer(threads, ONE_OUTPUT)
    assert len(os.listdir("out")) == DAYS
    written, hidden = rows_written()
    assert hidden == []
    assert sorted(written) == sorted(rows), "every row once, in its own day's partition"


@pytest.mark.parametrize("outputs,days", [(5, 300), (70, 15)], ids=["5 outputs of 300 days", "70 outputs of 15 days"])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_many_partitioned_outputs_of_one_request_under_the_default_descriptor_limit(threads, outputs, days):
    rows = write_input(days)
    run_writer(threads, " ".join('&write_csv("out%d";partitions="D";D,V) :- r(D, V).' % n for n in range(outputs)))
    for n in range(outputs):
        written, hidden = rows_written("out%d" % n)
        assert hidden == []
        assert sorted(written) == sorted(rows), "out%d" % n
