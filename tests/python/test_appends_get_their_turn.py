"""An append that waits for a file's lock gets its turn: once it waits, no new read takes the file's lock until the
append has placed its rows, while the reads holding it already finish. Readers that poll a folder, their reads
overlapping, no longer keep an append out for good; each read still takes each file whole, before the append or after
it; and a read that waits for a waiting append says so after a second, as an append that waits does."""
import fcntl
import json
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

from conftest import line_of, module_env

FILES = 12
ROWS = 100000
APPENDED = -1

# Reads the folder `logs` again and again until the file `stop` exists, writing each read's row count and sum; the
# read is most of each round, as a dashboard's that polls. With argv[4] "reuse", every read is one db's.
READER = r"""
import json, os, sys, zelkordb
threads, stop, out, reuse = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "reuse"
db = zelkordb.db({"-t": threads})
with open(out, "w") as records:
    while not os.path.exists(stop):
        if not reuse:
            db = zelkordb.db({"-t": threads})
        db.run('r(X) :- &read_csv("logs";;X). n(C, S) :- C = #count{X : r(X)}, S = #sum{X : r(X)}. n(C, S)?')
        records.write(json.dumps(db.get_table("n", 2).tuples()[0]) + "\n")
        records.flush()
        if reuse:
            db.remove_table("n", 2)
"""

# Appends the value -1 to logs/s.csv and prints how long the request took.
APPENDER = r"""
import sys, time, pandas as pd, zelkordb
db = zelkordb.db({"-t": sys.argv[1]})
db.load_df(pd.DataFrame({"x": [-1]}), "q")
print("started", flush=True)
started = time.monotonic()
db.run('&write_csv("logs/s.csv";single_file=1,mode="append";X) :- q(X).')
print("%.3f" % (time.monotonic() - started), flush=True)
"""

# Reads the folder `logs` once and prints the sorted values it holds as JSON.
READ_ONCE = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": sys.argv[1]})
print("started", flush=True)
db.run('r(X) :- &read_csv("logs";;X). r(X)?')
print(json.dumps(sorted(row[0] for row in db.get_table("r", 1).tuples())), flush=True)
"""


def make_logs(files=FILES, rows=ROWS):
    """A folder of CSV files of distinct integers, s.csv among them; its rows' count and sum."""
    os.makedirs("logs")
    values = np.arange(files * rows, dtype=np.int64).reshape(files, rows)
    for i in range(files):
        name = "s.csv" if i == 0 else "f%02d.csv" % i
        pd.DataFrame({"x": values[i]}).to_csv(os.path.join("logs", name), index=False)
    return int(values.size), int(values.sum())


def start(script, *args):
    return subprocess.Popen([sys.executable, "-c", script] + [str(a) for a in args], env=module_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_records(path):
    with open(path) as handle:
        return [json.loads(line) for line in handle if line.endswith("\n")]


@pytest.mark.release_only
@pytest.mark.parametrize("threads,dbs", [(1, "fresh"), (8, "fresh"), (8, "reuse")])
def test_an_append_beside_six_polling_readers_lands_within_two_seconds_and_every_read_is_whole(threads, dbs):
    count, total = make_logs()
    readers = [start(READER, threads, "stop", "reads-%d.jsonl" % i, dbs) for i in range(6)]
    try:
        # The readers poll for a while first, so that their reads overlap when the append comes.
        deadline = time.monotonic() + 60
        while not all(os.path.exists("reads-%d.jsonl" % i) and len(read_records("reads-%d.jsonl" % i)) >= 2
                      for i in range(6)):
            assert time.monotonic() < deadline and all(r.poll() is None for r in readers), \
                [r.stderr.read() for r in readers if r.poll() is not None]
            time.sleep(0.05)
        appender = start(APPENDER, threads)
        assert line_of(appender) == "started\n", appender.stderr.read()
        try:
            out, err = appender.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            appender.kill()
            appender.communicate()
            pytest.fail("the append still waits after 10 s beside six polling readers")
        assert appender.returncode == 0, err
        took = float(out.split()[-1])
        assert took < 2.0, (took, err)
        # The readers go on a little: reads after the append see its row.
        time.sleep(1)
    finally:
        open("stop", "w").close()
        for reader in readers:
            try:
                reader.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                reader.kill()
                reader.communicate()
    assert all(reader.returncode == 0 for reader in readers), [reader.stderr.read() for reader in readers]
    before, after = (count, total), (count + 1, total + APPENDED)
    seen = [tuple(read) for i in range(6) for read in read_records("reads-%d.jsonl" % i)]
    assert set(seen) <= {before, after}, sorted(set(seen) - {before, after})[:5]
    assert after in seen and before in seen
    with open("logs/s.csv") as handle:
        assert handle.read().endswith("\n%d\n" % (ROWS - 1) + "%d\n" % APPENDED)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_read_waits_for_an_append_that_waits_and_says_so_after_a_second(threads):
    count, total = make_logs(files=3, rows=100)
    # A lock of the file's first byte, as another program's reader would hold it: the append waits for it.
    held = os.open("logs/s.csv", os.O_RDONLY)
    fcntl.lockf(held, fcntl.LOCK_SH, 1, 0)
    try:
        appender = start(APPENDER, threads)
        assert line_of(appender) == "started\n", appender.stderr.read()
        time.sleep(1.5)
        assert appender.poll() is None, appender.communicate()
        reader = start(READ_ONCE, threads)
        assert line_of(reader) == "started\n", reader.stderr.read()
        time.sleep(2)
        # The read waits while the append waits: it takes no lock the append waits for.
        assert reader.poll() is None, reader.communicate()
    finally:
        fcntl.lockf(held, fcntl.LOCK_UN, 1, 0)
        os.close(held)
    out, err = appender.communicate(timeout=30)
    assert appender.returncode == 0, err
    out, err = reader.communicate(timeout=30)
    assert reader.returncode == 0, err
    values = json.loads(out.splitlines()[-1])
    # The read came after the append: its row is there, with every row before it.
    assert len(values) == count + 1 and sum(values) == total + APPENDED and APPENDED in values
    assert err.count("Warning: Waiting for the lock of the file \"") == 1, err
    assert "s.csv\": another process, or another request of this one, appends to it or waits to (an engine " \
           "append of that file, or a lock taken outside the engine, such as lockf)" in err, err


# Reads the folders named in argv[2] (comma-separated), one rule each, in one request, again and again for argv[3]
# seconds, writing each request's duration.
READS_IN_ORDER = r"""
import json, sys, time, zelkordb
threads, folders, seconds, out = sys.argv[1], sys.argv[2].split(","), float(sys.argv[3]), sys.argv[4]
request = " ".join('r(X) :- &read_csv("%s";;X).' % f for f in folders) + " n(C) :- C = #count{X : r(X)}. n(C)?"
deadline = time.monotonic() + seconds
with open(out, "w") as records:
    while time.monotonic() < deadline:
        db = zelkordb.db({"-t": threads})
        started = time.monotonic()
        db.run(request)
        records.write(json.dumps(time.monotonic() - started) + "\n")
        records.flush()
        del db
"""

# Appends a row to the file argv[2] again and again for argv[3] seconds, writing each append's duration.
APPENDS = r"""
import json, sys, time, pandas as pd, zelkordb
threads, target, seconds, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
deadline = time.monotonic() + seconds
with open(out, "w") as records:
    while time.monotonic() < deadline:
        db = zelkordb.db({"-t": threads})
        db.load_df(pd.DataFrame({"x": [-1]}), "q")
        started = time.monotonic()
        db.run('&write_csv("%s";single_file=1,mode="append";X) :- q(X).' % target)
        records.write(json.dumps(time.monotonic() - started) + "\n")
        records.flush()
        time.sleep(0.05)
        del db
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
def test_requests_reading_two_folders_in_opposite_orders_beside_appends_to_both_never_wait_for_each_other(threads):
    # Each request holds the first folder's files while it lists the second's: an append waiting for a file the
    # other order holds must not keep it waiting.
    for folder in ("a", "b"):
        os.makedirs(folder)
        for i in range(6):
            pd.DataFrame({"x": np.arange(i * ROWS, (i + 1) * ROWS)}).to_csv("%s/f%d.csv" % (folder, i), index=False)
    children = [start(READS_IN_ORDER, threads, order, 12, "reads-%d.jsonl" % i)
                for i, order in enumerate(["a,b", "b,a"] * 3)]
    children += [start(APPENDS, threads, "%s/f0.csv" % folder, 12, "appends-%s.jsonl" % folder) for folder in "ab"]
    stuck = []
    deadline = time.monotonic() + 45
    for child in children:
        try:
            child.communicate(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            stuck.append(child.args[-1])
            child.kill()
            child.communicate()
    assert not stuck, "still running after 45 s: %s" % stuck
    assert all(child.returncode == 0 for child in children), [child.args[-1] for child in children]
    appends = read_records("appends-a.jsonl") + read_records("appends-b.jsonl")
    reads = [took for i in range(6) for took in read_records("reads-%d.jsonl" % i)]
    assert len(appends) > 10 and len(reads) > 10, (len(appends), len(reads))
    assert max(appends) < 2.0, sorted(appends)[-5:]
