"""A process killed while it places its output: at each step of the placing (a rename, a link, a removal, a copy
onto a file) and at random moments. The engine's next read of the output, and every write and read after it, take
one request's whole output, the earlier or the killed one, never a mix; what the killed process left is gone once
the engine has been there."""
import csv
import ctypes
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import zelkordb
from blanked_rows import assert_blanked_from
from conftest import OWN_JOURNAL, leases_here, line_of, module_env

# Runs the setup, then the request with the n-th placing step killing the process (0: none), and prints the steps.
CHILD = r"""
import ctypes, json, sys
import numpy as np, pandas as pd, zelkordb
case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.killing_steps_arm.argtypes = [ctypes.c_int64]
hook.killing_steps_disarm.restype = ctypes.c_int64
db = zelkordb.db({"-t": str(case["threads"])})
if case["big"]:
    x = np.arange(10, 10 + case["big"], dtype=np.int64)
    db.load_df(pd.DataFrame({"x": x}), "big")
    db.load_df(pd.DataFrame({"p": x % 512, "x": x}), "part")
print("armed", flush=True)
import time
started = time.monotonic()
hook.killing_steps_arm(case["point"])
db.run(case["request"])
print("@steps %d %f" % (hook.killing_steps_disarm(), time.monotonic() - started), flush=True)
"""


def library():
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                        "libzelkor_killing_steps.so")


def start(threads, request, point, big=0):
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library()] if p)
    case = {"library": library(), "threads": threads, "request": request, "point": point, "big": big}
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(case)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert line_of(child) == "armed\n", child.stderr.read()
    return child


def steps_of(threads, request, big=0):
    """The placing steps of the request, from a run that is not killed."""
    return run_unkilled(threads, request, big)[0]


def run_unkilled(threads, request, big=0):
    """The placing steps of the request and the seconds it ran, from a run that is not killed."""
    child = start(threads, request, 0, big)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    assert "@steps " in out, "no steps counted: %r %r" % (out, err)
    steps, seconds = out.split("@steps ")[1].split()
    return int(steps), float(seconds)


def facts(name, values):
    return " ".join("%s(%s)." % (name, ", ".join(json.dumps(v) for v in row)) for row in values)


def engine_rows(read, arity):
    db = zelkordb.db({"-t": "4"})
    db.run(read + " r(%s)?" % ", ".join("V%d" % i for i in range(arity)))
    return sorted(db.get_table("r", arity).tuples())


def hidden_files():
    return sorted(os.path.join(d, n) for d, _, names in os.walk(".") for n in names if n.startswith("."))


def visible_csv_rows(folder):
    """The rows of every output file below the folder, by Python's csv module, headers left out."""
    rows = []
    for directory, _, names in os.walk(folder):
        for name in names:
            if not name.startswith(".") and name.endswith(".csv"):
                with open(os.path.join(directory, name), newline="") as handle:
                    rows.extend(tuple(row) for row in list(csv.reader(handle))[1:])
    return sorted(rows)


# (name, write, earlier rows, killed rows, later rows, read, arity): each request writes `write` over its rows `q`.
PARTITIONS = 512
KILLED_WRITES = [
    ("folder", '&write_csv("out";;P,X) :- q(P,X).',
     [("a", 1), ("b", 2), ("c", 3)], [("a", 7), ("d", 8), ("e", 9), ("f", 10)], [("g", 11)],
     'r(P,X) :- &read_csv("out";;P,X).', 2),
    ("Parquet folder", '&write_parquet("pq";;P,X) :- q(P,X).',
     [("a", 1), ("b", 2)], [("c", 3), ("d", 4), ("e", 5)], [("f", 6)],
     'r(P,X) :- &read_parquet("pq";;P,X).', 2),
    ("partitions", '&write_csv("pp";partitions="P";P,X) :- q(P,X).',
     [("p%d" % i, i) for i in range(0, PARTITIONS, 2)], [("p%d" % i, 1000 + i) for i in range(PARTITIONS)],
     [("z", 5)], 'r(P,X) :- &read_csv("pp";;P,X).', 2),
    ("single files and an append of one folder",
     '&write_csv("s.csv";single_file=1;P,X) :- q(P,X). &write_parquet("sp.parquet";single_file=1;P,X) :- q(P,X). '
     '&write_csv("a.csv";single_file=1,mode="append";P,X) :- q(P,X).',
     [("a", 1), ("b", 2)], [("c", 3), ("d", 4), ("e", 5)], [("f", 6)],
     'r(T,P,X) :- &read_csv("s.csv";;P,X), T = 1. r(T,P,X) :- &read_parquet("sp.parquet";;P,X), T = 2. '
     'r(T,P,X) :- &read_csv("a.csv";;P,X), T = 3.', 3),
]


def answer(arity, blocks):
    """What a read of the outputs gives after the requests writing `blocks` of rows, in turn, all placed."""
    if arity == 2:
        return sorted(blocks[-1])
    # An overwrite keeps the last block; the append keeps every block.
    last = [(t, p, x) for t in (1, 2) for p, x in blocks[-1]]
    return sorted(last + [(3, p, x) for block in blocks for p, x in block])


def killed_after(root, point, threads, earlier_request, killed_request):
    """In a folder of its own below root: the earlier request's output, then the killed request, killed at its
    placing step `point`."""
    where = root / ("point-%d" % point)
    where.mkdir()
    os.chdir(where)
    zelkordb.db({"-t": str(threads)}).run(earlier_request)
    child = start(threads, killed_request, point)
    child.communicate(timeout=600)
    assert child.returncode == -signal.SIGKILL, point


def killed_points(total, sample):
    """Every step of a short placing; of a long one, the first and last few and a sample between."""
    if total <= sample:
        return list(range(1, total + 1))
    rng = random.Random(total)
    return sorted({1, 2, 3, total - 1, total} | set(rng.sample(range(4, total - 1), sample - 5)))


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,write,earlier,killed,later,read,arity", KILLED_WRITES,
                         ids=[c[0] for c in KILLED_WRITES])
def test_a_request_killed_at_any_step_of_its_placing_is_read_and_built_on_whole(
        tmp_path, name, write, earlier, killed, later, read, arity, threads):
    killed_request = facts("q", killed) + " " + write
    # Counted over the earlier output, as each killed request runs.
    (tmp_path / "count").mkdir()
    os.chdir(tmp_path / "count")
    zelkordb.db({"-t": str(threads)}).run(facts("q", earlier) + " " + write)
    total = steps_of(threads, killed_request)
    assert total > 0
    seen = set()
    for point in killed_points(total, 24):
        killed_after(tmp_path, point, threads, facts("q", earlier) + " " + write, killed_request)
        before = answer(arity, [earlier])
        after = answer(arity, [earlier, killed])
        got = engine_rows(read, arity)
        assert got in (before, after), (point, total, got)
        seen.add("before" if got == before else "after")
        # The engine's read took back (or finished) what the killed process left: nothing hidden stays.
        assert hidden_files() == [], point
        assert engine_rows(read, arity) == got, point
        zelkordb.db({"-t": str(threads)}).run(facts("q", later) + " " + write)
        blocks = [earlier, killed, later] if got == after else [earlier, later]
        assert engine_rows(read, arity) == answer(arity, blocks), point
        assert hidden_files() == [], point
        if arity == 2 and name != "Parquet folder":
            assert visible_csv_rows(".") == sorted((p, str(x)) for p, x in later), point
    # The sweep reached both sides of the moment the request is placed.
    assert seen == {"before", "after"}, seen


# A writer (not the engine's read) comes first after the kill: it builds on one request's whole output too.
@pytest.mark.parametrize("threads", [1, 8])
def test_the_next_write_after_a_kill_takes_back_the_placing_first(tmp_path, threads):
    write = '&write_csv("pp";partitions="P";P,X) :- q(P,X).'
    earlier = [("p%d" % i, i) for i in range(40)]
    killed = [("p%d" % i, 100 + i) for i in range(0, 80, 2)]
    later = [("z", 1)]
    killed_request = facts("q", killed) + " " + write
    total = steps_of(threads, killed_request)
    for point in killed_points(total, 10):
        killed_after(tmp_path, point, threads, facts("q", earlier) + " " + write, killed_request)
        zelkordb.db({"-t": str(threads)}).run(facts("q", later) + " " + write)
        assert visible_csv_rows("pp") == [("z", "1")], point
        assert hidden_files() == [], point


BLOCK = 1500000


def append_rows(blanked=0):
    """The rows of s.csv; `blanked` line feeds must follow its first two rows (a killed append's rows made line
    feeds in place where the engine holds no lease on the file), and are not rows."""
    with open("s.csv", "rb") as handle:
        data = handle.read()
    assert data[4:4 + blanked] == b"\n" * blanked, data[:4 + blanked + 16]
    data = data[:4] + data[4 + blanked:]
    return list(csv.reader(data.decode().splitlines(keepends=True)))


def check_append(rows, killed_whole):
    """The file holds its first row, the killed block whole when `killed_whole`, then the later rows."""
    assert rows[:2] == [["X"], ["1"]]
    if killed_whole:
        assert len(rows) == 2 + BLOCK + 2
        # Each thread's rows are one run of the block; together they are the block.
        assert sorted(int(row[0]) for row in rows[2:2 + BLOCK]) == list(range(10, 10 + BLOCK))
    else:
        assert len(rows) == 4, (len(rows), rows[-3:])
    assert sorted(rows[-2:]) == [["7"], ["8"]]


# A large append killed part way while its rows go onto the file, or at random moments: the engine's next read sees
# the file without the killed rows (or with all of them), and so does the next append, which builds on that.
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_killed_on_the_file_is_truncated_back_by_the_next_access(threads):
    cuts = 0
    append = '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).'
    rng = random.Random(threads)
    # The kill once rows have started onto the file is tried again until it lands among them: on a loaded machine
    # the whole copy may be made before it comes.
    for round in [0] + [1] * 8 + [2, 3, 4, 5]:
        if round == 1 and cuts > 0:
            continue
        with open("s.csv", "w") as handle:
            handle.write("X\n1\n")
        cut = False
        if round == 0:
            # Killed at the append's first try of a copy inside the system, before a row is on the file.
            child = start(threads, append, 1, BLOCK)
        elif round == 1:
            # Killed once its rows have started onto the file.
            child = start(threads, append, 0, BLOCK)
            while child.poll() is None and os.path.getsize("s.csv") <= 4:
                pass
            child.send_signal(signal.SIGKILL)
            child.wait()
            cut = 4 < os.path.getsize("s.csv") < 4 + len("".join("%d\n" % v for v in range(10, 10 + BLOCK)))
        else:
            child = start(threads, append, 0, BLOCK)
            time.sleep(rng.uniform(0.0, 1.5))
            child.send_signal(signal.SIGKILL)
        child.communicate(timeout=600)
        read = zelkordb.db({"-t": str(threads)})
        read.run('r(X) :- &read_csv("s.csv";;X). r(X)?')
        count = len(read.get_table("r", 1).tuples())
        assert count in (1, 1 + BLOCK), (round, count)
        if cut:
            assert count == 1, "an append killed half way is taken back"
        if round == 0:
            assert count == 1, "killed before its first row went onto the file"
        blanked = 0
        if count == 1:
            with open("s.csv", "rb") as handle:
                data = handle.read()
            if leases_here():
                # Taken back: the file is cut back, the room set aside for the rows given back too.
                assert data == b"X\n1\n", round
                assert os.stat("s.csv").st_blocks * 512 < 1 << 20, round
            else:
                # No lease on the file: the killed rows are made line feeds in place, the length kept.
                assert_blanked_from(data, b"X\n1\n")
                blanked = len(data) - 4
        zelkordb.db({"-t": str(threads)}).run('m(7). m(8). &write_csv("s.csv";single_file=1,mode="append";X) :- m(X).')
        check_append(append_rows(blanked), count == 1 + BLOCK)
        cuts += cut
        # Killed while placing, nothing of it stays; killed before, its hidden file may (never the journal).
        left = [n for n in os.listdir(".") if n.startswith(".")]
        assert left == [] if cut else OWN_JOURNAL not in left, (round, left)
    assert cuts > 0, "no append was killed while its rows went onto the file"


def journal_lines(text):
    """The entries of a placing journal: (tag, fields) with each field "<count>:<bytes> " decoded."""
    lines = []
    body = text.split(b"\n", 1)[1]
    while body and not body.startswith(b"planned\n"):
        tag, at, fields = body[:1], 2, []
        while body[at:at + 1] != b"\n":
            colon = body.index(b":", at)
            count = int(body[at:colon])
            fields.append(body[colon + 1:colon + 1 + count])
            at = colon + 1 + count + 1
        lines.append((tag, fields))
        body = body[at + 1:]
    return lines


# A journal is moved to its name whole, before anything moves: a process killed while it wrote one leaves it under
# a hidden name, never at the journal's. A journal of a placing that had finished is only cleared away.
@pytest.mark.parametrize("cut", ["first move", "committed"])
def test_a_journal_stands_whole_and_a_committed_one_leaves_the_output_as_it_is(tmp_path, cut):
    write = '&write_csv("out";;P,X) :- q(P,X).'
    zelkordb.db({"-t": "1"}).run(facts("q", [("a", 1)]) + " " + write)
    child = start(1, facts("q", [("b", 2)]) + " " + write, 1)
    child.communicate(timeout=600)
    journal = tmp_path / "out" / OWN_JOURNAL
    text = journal.read_bytes()
    assert text.startswith(b"zelkordb placing 4\n") and text.endswith(b"planned\n")
    expected = [("a", 1)]
    if cut == "committed":
        # As if killed past its commit: every move the journal names is made.
        for tag, fields in journal_lines(text):
            if tag in (b"E", b"N"):
                source, target = (fields[0], fields[1])
                os.rename(os.path.join(b"out", source), os.path.join(b"out", target))
        journal.write_bytes(text + b"committed\n")
        expected = [("b", 2)]
    assert engine_rows('r(P,X) :- &read_csv("out";;P,X).', 2) == expected
    assert not journal.exists()
    assert visible_csv_rows("out") == [(p, str(x)) for p, x in expected]
    if cut == "committed":
        assert hidden_files() == []


# Kills at random moments of a request and at random steps of its placing, at 8 threads, over three large writes:
# a folder overwrite, an overwrite of 512 partitions and a 1.5M-row append. After each kill the engine's read is the
# earlier or the killed request's whole output, the next write's output is whole, and no journal stays. Rounds per
# write: ZELKOR_KILL_ROUNDS (default 4), half of them at random moments.
RANDOM_KILLS = [
    # (name, request over `big`/`part`, rows of the killed request, earlier output written by the parent, read)
    ("folder", '&write_csv("out";;X) :- big(X).', 1000000,
     '&write_csv("out";;X) :- e(X).', 'r(X) :- &read_csv("out";;X).'),
    ("partitions", '&write_csv("pp";partitions="P";P,X) :- part(P,X).', 50000,
     '&write_csv("pp";partitions="P";P,X) :- e(X), P = X.', 'r(X) :- &read_csv("pp";;P,X).'),
    ("append", '&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).', BLOCK,
     None, 'r(X) :- &read_csv("s.csv";;X).'),
]


def summary(read):
    db = zelkordb.db({"-t": "8"})
    db.run(read + " r(X)?")
    column = db.get_table("r", 1).to_df().iloc[:, 0].to_numpy()
    return len(column), int(column.sum()) if len(column) else 0


@pytest.mark.parametrize("name,request_text,rows,earlier,read", RANDOM_KILLS, ids=[c[0] for c in RANDOM_KILLS])
def test_kills_at_random_moments_and_steps_leave_one_whole_output(tmp_path, name, request_text, rows, earlier, read):
    import numpy as np
    import pandas as pd
    rounds = int(os.environ.get("ZELKOR_KILL_ROUNDS", "4"))
    rng = random.Random(hash(name) & 0xFFFF)
    total, duration = run_unkilled(8, request_text, rows)
    killed_values = np.arange(10, 10 + rows, dtype=np.int64)
    earlier_values = np.arange(0, 9, dtype=np.int64) if name != "folder" else np.arange(-300000, 0, dtype=np.int64)
    if name == "partitions":
        earlier_values = np.arange(0, 512, dtype=np.int64)
    for round in range(rounds):
        where = tmp_path / ("round-%d" % round)
        where.mkdir()
        os.chdir(where)
        if earlier is None:
            with open("s.csv", "w") as handle:
                handle.write("X\n1\n")
            before, after = (1, 1), (1 + rows, 1 + int(killed_values.sum()))
        else:
            db = zelkordb.db({"-t": "8"})
            db.load_df(pd.DataFrame({"x": earlier_values}), "e")
            db.run(earlier)
            before, after = (len(earlier_values), int(earlier_values.sum())), (rows, int(killed_values.sum()))
        at_random = round % 2 == 0
        child = start(8, request_text, 0 if at_random else rng.randint(1, total), rows)
        if at_random:
            time.sleep(rng.uniform(0.0, duration))
            child.send_signal(signal.SIGKILL)
        child.communicate(timeout=600)
        got = summary(read)
        assert got in (before, after), (round, got, before, after)
        assert not (where / ("out" if name == "folder" else "pp" if name == "partitions" else ".") /
                    OWN_JOURNAL).exists(), round
        blanked = 0
        if name == "append" and got == before:
            # Cut back, or (no lease on the file) the killed rows made line feeds in place.
            with open("s.csv", "rb") as handle:
                data = handle.read()
            assert_blanked_from(data, b"X\n1\n")
            assert leases_here() is False or data == b"X\n1\n", round
            blanked = len(data) - 4
        later = 'm(7). m(8). ' + request_text.replace("big(X)", "m(X)").replace("part(P,X)", "m(X), P = X")
        zelkordb.db({"-t": "8"}).run(later)
        if name == "append":
            check_append(append_rows(blanked), got == after)
        else:
            assert summary(read) == (2, 15), round


# An append through a link to a file in another folder, killed while its rows go onto the file: a read through the
# link takes the file back to its rows before, as a read of the file itself does, and leaves nothing hidden.
@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_killed_through_a_link_is_taken_back_by_a_read_through_the_link(threads):
    os.makedirs("links")
    os.makedirs("files")
    with open("files/s.csv", "w") as handle:
        handle.write("X\n1\n")
    os.symlink("../files/s.csv", "links/s.csv")
    # The file's size once every row has landed: a kill seen only then may have come after the request ended (a
    # test process held off the cores while the child wrote them all), so such a round is made again.
    whole = len("X\n1\n") + sum(len(str(x)) + 1 for x in range(10, 10 + BLOCK))
    for _ in range(10):
        child = start(threads, '&write_csv("links/s.csv";single_file=1,mode="append";X) :- big(X).', 0, BLOCK)
        while child.poll() is None and os.path.getsize("files/s.csv") < 1 << 20:
            pass
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=600)
        if os.path.getsize("files/s.csv") < whole:
            break
        # Whatever the kill left is settled by a read before the file is made anew.
        engine_rows('r(X) :- &read_csv("links/s.csv";;X).', 1)
        with open("files/s.csv", "w") as handle:
            handle.write("X\n1\n")
    assert 1 << 20 <= os.path.getsize("files/s.csv") < whole, "killed while the rows went onto the file"
    assert engine_rows('r(X) :- &read_csv("links/s.csv";;X).', 1) == [(1,)]
    assert hidden_files() == []
    # Cut back, or (where the engine holds no lease on the file) the killed rows made line feeds in place.
    with open("files/s.csv", "rb") as handle:
        assert_blanked_from(handle.read(), b"X\n1\n")


NOBODY = 65534
READ_AS_NOBODY = r"""
import json, sys, zelkordb
db = zelkordb.db({"-t": "2", "-l": sys.argv[1]})
try:
    db.run('r(P,X) :- &read_csv("out/pp";;P,X). r(P,X)?')
    print(json.dumps(sorted(db.get_table("r", 2).tuples())))
except RuntimeError as error:
    print(json.dumps(str(error)))
"""


# A reader of another user finds what a killed writer left there: the journal is not its own to act on, so it reads
# nothing of the mix and says why; the next reader who wrote it takes it back.
@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                    reason="runs a child as another user: needs root and setpriv")
def test_a_reader_that_cannot_take_a_cut_placing_back_reads_nothing_of_it():
    import shutil
    import tempfile
    write = '&write_csv("out/pp";partitions="P";P,X) :- q(P,X).'
    earlier, killed = [("a", 1), ("b", 2), ("c", 3)], [("b", 7), ("d", 8)]
    read = 'r(P,X) :- &read_csv("out/pp";;P,X).'
    before, after = sorted(earlier), sorted(killed)
    # Where the user nobody can reach: below /tmp, not below the tests' own folder.
    root = tempfile.mkdtemp(prefix="zelkor-nobody-", dir="/tmp")
    try:
        os.chmod(root, 0o755)
        module = os.path.join(root, "module")
        os.makedirs(module)
        source = os.path.dirname(os.path.abspath(zelkordb.__file__))
        for name in os.listdir(source):
            if name.startswith("zelkordb"):
                shutil.copy(os.path.join(source, name), module)
        log = os.path.join(root, "nobody.log")
        open(log, "w").close()
        os.chown(log, NOBODY, NOBODY)
        os.makedirs(os.path.join(root, "count"))
        os.chdir(os.path.join(root, "count"))
        zelkordb.db({"-t": "1"}).run(facts("q", earlier) + " " + write)
        total = steps_of(1, facts("q", killed) + " " + write)
        mixes = 0
        for point in range(1, total + 1):
            where = os.path.join(root, "point-%d" % point)
            os.makedirs(where)
            os.chdir(where)
            zelkordb.db({"-t": "1"}).run(facts("q", earlier) + " " + write)
            child = start(1, facts("q", killed) + " " + write, point)
            child.communicate(timeout=600)
            assert child.returncode == -signal.SIGKILL
            left = hidden_files()
            journal = "./out/pp/.zelkordb-placing.0.tmp"

            def read_as_nobody():
                done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                       sys.executable, "-c", READ_AS_NOBODY, log], cwd=where,
                                      env=dict(os.environ, PYTHONPATH=module), capture_output=True, text=True,
                                      timeout=120)
                assert done.returncode == 0, done.stderr
                return json.loads(done.stdout.strip().splitlines()[-1])
            # Another user's journal they may read is read past: one request's whole output, changing nothing.
            got = read_as_nobody()
            assert sorted(tuple(row) for row in got) in (before, after), (point, got)
            assert hidden_files() == left, point
            if journal in left:
                # One they may not read is never acted on: the read says whose it is and changes nothing.
                os.chmod(journal, 0o600)
                got = read_as_nobody()
                assert got == ('The placing journal "out/pp/.zelkordb-placing.0.tmp" is not acted on: it belongs '
                               'to user 0, and the engine acts only on the journals of the user it runs as (%d); its '
                               'mode (0600) does not let you read it, so the folder cannot be read as their last '
                               'finished request left it; nothing in "out/pp" is changed; you may not change the '
                               'folder, so only user 0 (root) or the folder\'s owner can remove it: ask user 0 (root) '
                               'to read "out/pp" (which takes their placing back) or to remove it, or write in a '
                               'folder of your own' % NOBODY), (point, got)
                assert hidden_files() == left, point
                mixes += 1
            assert engine_rows(read, 2) in (before, after), point
            assert hidden_files() == [], point
        assert mixes > 0
    finally:
        os.chdir("/")
        shutil.rmtree(root)


# Outputs whose folder's own lock and journal govern them, read through a folder or pattern whose topmost folder is
# another one: a folder of the form name=value written as a target of its own (as one lays out partitions by hand),
# and an output folder below the folder read. (name, target, read path, whether an earlier output is there.) A file
# of rows of its own lies beside each target, outside it, and is read by every read but the first.
GOVERNED_BELOW = [
    ("a name=value folder as its own target, read itself", "b/DAY=1", "b/DAY=1", True),
    ("a name=value folder as its own target, read from above", "b/DAY=1", "b", True),
    ("a folder below the folder read", "data/f", "data", True),
    ("a folder two levels below the folder read", "data/g/f", "data", True),
    ("a folder made by the write, below the folder read", "data/f", "data", False),
    ("a folder below the folder a pattern reads", "data/f", "data/*/*.csv", True),
]
GOVERNED_ROWS = 400000
BESIDE_ROWS = [5, 6, 7]


def beside_file(target):
    """A file of rows beside the target's folder, outside it; its rows are in every read but that of the target."""
    path = os.path.join(os.path.dirname(target), "beside", "rows.csv")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as handle:
        handle.write("X\n" + "".join("%d\n" % x for x in BESIDE_ROWS))


def reads_beside(target, read_path):
    return read_path != target


def expected_summary(values, target, read_path):
    """(count, sum) of a read that finds `values` in the target, computed apart from the engine."""
    beside = BESIDE_ROWS if reads_beside(target, read_path) else []
    return len(values) + len(beside), sum(values) + sum(beside)


def earlier_values():
    return list(range(-300000, 0))


def write_earlier(target, threads):
    import pandas as pd
    db = zelkordb.db({"-t": str(threads)})
    db.load_df(pd.DataFrame({"x": earlier_values()}), "e")
    db.run('&write_csv("%s";;X) :- e(X).' % target)


def governed_read(read_path):
    return 'r(X) :- &read_csv("%s";;X).' % read_path


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,target,read_path,earlier", GOVERNED_BELOW, ids=[c[0] for c in GOVERNED_BELOW])
def test_a_read_takes_back_a_placing_killed_in_a_folder_it_reads_below_its_top(
        tmp_path, name, target, read_path, earlier, threads):
    request_text = '&write_csv("%s";;X) :- big(X).' % target
    # Counted over the state each killed request meets.
    (tmp_path / "count").mkdir()
    os.chdir(tmp_path / "count")
    if earlier:
        write_earlier(target, threads)
    total = steps_of(threads, request_text, GOVERNED_ROWS)
    killed = list(range(10, 10 + GOVERNED_ROWS))
    before = expected_summary(earlier_values() if earlier else [], target, read_path)
    after = expected_summary(killed, target, read_path)
    seen = set()
    # A folder the write makes takes one step, its file's rename: the side after it is the run that was not killed.
    assert total >= (1 if not earlier else 2)
    if total == 1:
        beside_file(target)
        assert summary(governed_read(read_path)) == after
        seen.add("after")
    for point in killed_points(total, 10):
        where = tmp_path / ("point-%d" % point)
        where.mkdir()
        os.chdir(where)
        beside_file(target)
        if earlier:
            write_earlier(target, threads)
        child = start(threads, request_text, point, GOVERNED_ROWS)
        child.communicate(timeout=600)
        # At 8 threads the rows go to a number of files, so of steps, that differs from run to run: a run of fewer
        # steps than the point placed its whole output.
        assert child.returncode in (-signal.SIGKILL, 0), point
        got = summary(governed_read(read_path))
        assert got in (before, after), (point, total, got, before, after)
        assert child.returncode != 0 or got == after, point
        seen.add("before" if got == before else "after")
        # Taken back (or finished) by the read: no journal, no hidden file of the killed request stays; but for the
        # hidden file of a placing of one rename killed before it, which placed nothing (the next write there
        # removes it).
        left = hidden_files()
        assert left == [] or (got == before and len(left) == 1 and left[0].endswith(".tmp") and
                              ".zelkordb-placing" not in left[0]), (point, left)
        assert summary(governed_read(read_path)) == got, point
    # At 1 thread every run takes the steps counted, so the sweep reaches both sides of the moment the request is
    # placed; at 8 the number of files, and of steps, differs from run to run.
    assert seen == {"before", "after"} if threads == 1 else "before" in seen, seen


# A writer of the folder above comes first after a writer of a partition level of it was killed: it takes that
# placing back under the level's own lock, then replaces the level's files with its own. Nothing of either the
# level's earlier output or the killed one stays.
@pytest.mark.parametrize("threads", [1, 8])
def test_an_overwrite_of_the_folder_above_takes_back_a_level_writer_killed_below_it(tmp_path, threads):
    request_text = '&write_csv("b/DAY=1";;X) :- big(X).'
    above = '&write_csv("b";partitions="DAY";DAY,X) :- q(DAY,X).'
    later = [(1, 5), (2, 6)]
    (tmp_path / "count").mkdir()
    os.chdir(tmp_path / "count")
    write_earlier("b/DAY=1", threads)
    total = steps_of(threads, request_text, GOVERNED_ROWS)
    assert total >= 2
    journals = 0
    for point in killed_points(total, 6):
        where = tmp_path / ("point-%d" % point)
        where.mkdir()
        os.chdir(where)
        write_earlier("b/DAY=1", threads)
        child = start(threads, request_text, point, GOVERNED_ROWS)
        child.communicate(timeout=600)
        assert child.returncode in (-signal.SIGKILL, 0), point
        journals += os.path.exists(os.path.join("b/DAY=1", OWN_JOURNAL))
        zelkordb.db({"-t": str(threads)}).run(facts("q", later) + " " + above)
        assert sorted(engine_rows('r(DAY,X) :- &read_csv("b";;DAY,X).', 2)) == later, point
        assert visible_csv_rows("b") == sorted((str(d), str(x)) for d, x in later), point
        # Only the hidden file of a placing of one rename killed before it may stay: unchanged for too short a time
        # to be taken for a leftover.
        left = hidden_files()
        assert left == [] or (len(left) == 1 and left[0].endswith(".tmp") and ".zelkordb-placing" not in left[0]), \
            (point, left)
    # Most kills left the level's journal for the overwrite to meet.
    assert journals >= 3, journals


LEVEL_JOURNAL = os.path.join("b/DAY=1", OWN_JOURNAL)
ABOVE = '&write_csv("b";partitions="DAY";DAY,X) :- q(DAY,X).'


# The overwrite of the folder above lets its locks go to take a level's placing back. A second writer of that level
# killed in that gap leaves a journal of its own, which the overwrite meets as it lists again: it takes that one back
# too, and the folder ends with the overwrite's output alone, never with files the second writer set aside.
@pytest.mark.parametrize("first,second", [(2, 2), (2, 3), (3, 2)])
def test_an_overwrite_takes_back_a_level_writer_killed_while_it_took_another_back(tmp_path, first, second):
    from test_writers_of_a_partition_level import FOLDER_LOCK, Paused
    os.chdir(tmp_path)
    zelkordb.db({"-t": "1"}).run(facts("q", [(1, 101), (1, 102), (2, 201)]) + " " + ABOVE)
    zelkordb.db({"-t": "1"}).run('&write_csv("b";partitions="DAY",mode="append";DAY,X) :- DAY = 1, X = 103.')
    for writer, (point, rows) in enumerate(((first, [111, 112]), (second, [121, 122]))):
        if writer == 1:
            # Held before it locks its folder a third time: after its first attempt and the take-back.
            overwrite = Paused("over", facts("q", [(1, 901), (2, 902)]) + " " + ABOVE, FOLDER_LOCK, at=3)
            overwrite.wait_reached()
            assert not os.path.exists(LEVEL_JOURNAL)
        child = start(2, facts("w", [(x,) for x in rows]) + ' &write_csv("b/DAY=1";;DAY,X) :- w(X), DAY = 1.',
                      point)
        child.communicate(timeout=600)
        assert child.returncode == -signal.SIGKILL
        assert os.path.exists(LEVEL_JOURNAL)
    overwrite.release()
    assert overwrite.outcome() == "ok"
    assert not os.path.exists(LEVEL_JOURNAL)
    assert sorted(engine_rows('r(DAY,X) :- &read_csv("b";;DAY,X).', 2)) == [(1, 901), (2, 902)]
    assert visible_csv_rows("b") == [("1", "901"), ("2", "902")]


def plant_at_journal(where, what):
    path = os.path.join(where, ".zelkordb-placing.tmp")
    if what == "a link to nothing":
        os.symlink("/nonexistent", path)
    elif what == "a link to a folder":
        os.mkdir("elsewhere")
        os.symlink(os.path.abspath("elsewhere"), path)
    else:
        with open(path, "w") as handle:
            handle.write(what)


# What stands at the journal's name in a level below an overwritten folder is what a read of the folder meets there:
# the overwrite refuses it as the read does, before it changes anything, where it would otherwise place an output
# that no read could take. Also in a level that is a link the overwrite does not write through.
@pytest.mark.parametrize("what,refusal", [
    ("a link to nothing", "it is a symbolic link"),
    ("a link to a folder", "it is a symbolic link"),
    ("zelkordb placing 3\nnot the rest of a journal\n", "it is not in the form of this engine's journals"),
])
@pytest.mark.parametrize("linked", [False, True])
def test_an_overwrite_refuses_what_stands_at_a_journals_name_below_it_as_a_read_does(tmp_path, what, refusal,
                                                                                     linked):
    from test_writers_of_a_partition_level import tree
    os.chdir(tmp_path)
    zelkordb.db({"-t": "1"}).run(facts("q", [(1, 101), (2, 201)]) + " " + ABOVE)
    level = "b/DAY=1"
    if linked:
        os.makedirs("far/DAY=9")
        zelkordb.db({"-t": "1"}).run('&write_csv("far/DAY=9";;X) :- X = 109.')
        os.symlink(os.path.abspath("far/DAY=9"), "b/DAY=9")
        level = "b/DAY=9"
    plant_at_journal(level, what)
    before = tree()
    for request in (facts("q", [(1, 901), (2, 902)]) + " " + ABOVE, 'r(DAY,X) :- &read_csv("b";;DAY,X).'):
        with pytest.raises(RuntimeError) as raised:
            zelkordb.db({"-t": "1"}).run(request)
        assert ('The placing journal "%s/.zelkordb-placing.tmp" is not acted on: %s' % (level, refusal)) \
            in str(raised.value)
        assert tree() == before


# Writes the target over and over, each round's rows its own: round n writes n * ROUND_SPAN + i for i < rows.
OVERWRITER = r"""
import sys
import numpy as np, pandas as pd, zelkordb
target, threads, rows, rounds, span = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
for number in range(1, rounds + 1):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"x": number * span + np.arange(rows, dtype=np.int64)}), "w")
    db.run('&write_csv("%s";;X) :- w(X).' % target)
    print("wrote", number, flush=True)
"""
ROUND_SPAN = 1 << 32
RACED_ROWS = 20000


def one_whole_output(values, target, read_path, rows):
    """Whether the values read are the rows beside, whole, with the earlier output or one round's whole output."""
    import numpy as np
    values = np.sort(values)
    beside = BESIDE_ROWS if reads_beside(target, read_path) else []
    if not np.array_equal(values[(values >= 0) & (values < ROUND_SPAN)], beside):
        return False
    earlier, rounds = values[values < 0], values[values >= ROUND_SPAN]
    if len(rounds) == 0:
        return np.array_equal(earlier, earlier_values())
    return len(earlier) == 0 and np.array_equal(rounds - rounds[0] // ROUND_SPAN * ROUND_SPAN, np.arange(rows))


# A live writer overwrites the target again and again in another process while the engine reads: each read takes
# the earlier output or one overwrite's whole output, never a mix, and never fails on files set aside.
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,target,read_path,earlier", [c for c in GOVERNED_BELOW if c[3]],
                         ids=[c[0] for c in GOVERNED_BELOW if c[3]])
def test_a_read_beside_a_live_writer_of_a_folder_below_its_top_takes_one_whole_output(
        name, target, read_path, earlier, threads):
    beside_file(target)
    write_earlier(target, threads)
    writer = subprocess.Popen([sys.executable, "-c", OVERWRITER, target, str(threads), str(RACED_ROWS), "250",
                               str(ROUND_SPAN)], env=module_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    assert line_of(writer).startswith("wrote"), writer.stderr.read()
    wrong, reads = [], 0
    while writer.poll() is None:
        try:
            db = zelkordb.db({"-t": str(threads)})
            db.run(governed_read(read_path) + " r(X)?")
            values = db.get_table("r", 1).to_df().iloc[:, 0].to_numpy()
            if not one_whole_output(values, target, read_path, RACED_ROWS):
                wrong.append((reads, len(values)))
        except RuntimeError as error:
            wrong.append((reads, str(error).splitlines()[0]))
        reads += 1
    _, err = writer.communicate(timeout=600)
    assert writer.returncode == 0, err
    assert reads > 5, "too few reads beside the writes"
    assert not wrong, "%d of %d reads failed or took a mix: %s" % (len(wrong), reads, wrong[:3])
