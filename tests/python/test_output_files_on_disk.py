"""The files "&write_csv" and "&write_parquet" leave on disk when a request overwrites a partitioned folder,
appends to a file written by another tool, runs beside a reader of its folder, races another writer or fails: the
names and bytes of every file, and the rows the request stored.

ZELKOR_STRESS_ROUNDS multiplies the rounds of the concurrent-writer loops (default 1: a few seconds)."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import module_env, stored_rows

STRESS = float(os.environ.get("ZELKOR_STRESS_ROUNDS", "1"))
OWN_NAME = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]+")


def disk(root="."):
    """(path, None) for every folder ("name/") and (path, bytes) for every file below root, hidden ones too, the log
    aside, sorted; the writer's "<uuid>_<n>" in paths shown as that."""
    entries = []
    for directory, folders, names in os.walk(root):
        for name in folders:
            entries.append((OWN_NAME.sub("<uuid>_<n>", os.path.relpath(os.path.join(directory, name), root)) + "/",
                            None))
        for name in names:
            path = os.path.join(directory, name)
            if name != "zkdb.log":
                with open(path, "rb") as handle:
                    entries.append((OWN_NAME.sub("<uuid>_<n>", os.path.relpath(path, root)), handle.read()))
    return sorted(entries, key=repr)


def names_in(root):
    """The file names below root, hidden ones too."""
    return [name for name, data in disk(root) if data is not None]


def run(program, threads=2):
    db = zelkordb.db({"-t": str(threads)})
    db.run(program)
    return db


def rows(db, predicate, arity=1):
    return sorted(db.get_table(predicate, arity).tuples())


def facts(name, values):
    return " ".join("%s(%s)." % (name, ",".join(json.dumps(v) for v in row)) for row in values)


# (first rows, rows of the overwrite): every earlier output file below the folder goes, whichever partitions the
# overwrite writes; the user's files stay. No rows: the overwrite leaves its header-only file at the top.
PARTITIONED_OVERWRITES = [
    ("fewer partitions", [("a", 1), ("b", 2), ("c", 3)], [("a", 4)]),
    ("other partitions", [("a", 1), ("b", 2)], [("c", 5), ("d", 6)]),
    ("no rows", [("a", 1), ("b", 2)], []),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case, first, second", PARTITIONED_OVERWRITES, ids=[c[0] for c in PARTITIONED_OVERWRITES])
def test_overwrite_of_a_partitioned_folder_replaces_every_earlier_file_below_it(case, first, second, threads):
    write = '&write_csv("pp";partitions="P";P,X) :- q(P,X), X < 100.'
    run(facts("q", first) + ' q("z",999). ' + write, threads)
    os.makedirs("pp/P=b", exist_ok=True)
    with open("pp/P=b/notes.txt", "w") as f:
        f.write("mine")
    with open("pp/readme.md", "w") as f:
        f.write("mine")
    db = run(facts("q", second) + ' q("z",999). s(1). s(2). s(X)? ' + write, threads)
    expected = [("P=%s/" % p, None) for p in sorted({p for p, _ in first + second} | {"b"})]
    expected += [("P=%s/<uuid>_<n>.csv" % p, ("P,X\n%s,%d\n" % (p, x)).encode()) for p, x in second]
    if not second:
        expected.append(("<uuid>_<n>.csv", b"P,X\n"))
    expected += [("P=b/notes.txt", b"mine"), ("readme.md", b"mine")]
    assert disk("pp") == sorted(expected, key=repr)
    assert rows(db, "s") == [(1,), (2,)]
    back = run('r(P,X) :- &read_csv("pp";;P,X). r(P,X)?') if second else None
    if back is not None:
        assert rows(back, "r", 2) == sorted(second)


# A file whose last line has no line break (an editor's, another tool's) gets one before the rows appended; the
# appended rows and that break are LF, whatever the file's own line breaks.
APPEND_ONTO = [
    ("LF without a final break", b"X\n7", b"X\n7\n"),
    ("CRLF without a final break", b"X\r\n7", b"X\r\n7\n"),
    ("quoted without a final break", b'X\n"7"', b'X\n"7"\n'),
    ("header alone without a break", b"X", b"X\n"),
    ("LF with a final break", b"X\n7\n", b"X\n7\n"),
    ("CRLF with a final break", b"X\r\n7\r\n", b"X\r\n7\r\n"),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case, before, kept", APPEND_ONTO, ids=[c[0] for c in APPEND_ONTO])
def test_append_starts_its_rows_on_a_line_of_their_own(case, before, kept, threads):
    with open("a.csv", "wb") as f:
        f.write(before)
    db = run('k(1). k(2). k(3). k(X)? &write_csv("a.csv";single_file=1,mode="append";X) :- k(X).', threads)
    with open("a.csv", "rb") as f:
        after = f.read()
    assert after[:len(kept)] == kept
    assert sorted(after[len(kept):].split(b"\n")) == [b"", b"1", b"2", b"3"]
    assert names_in(".") == ["a.csv"]
    assert rows(db, "k") == [(1,), (2,), (3,)]
    back = run('r(X) :- &read_csv("a.csv";;X). r(X)?')
    assert rows(back, "r") == [(1,), (2,), (3,)] + ([(7,)] if b"7" in before else [])


# A read of the folder (or of a pattern beside a single file) in the request that writes it, in a stratum after the
# write's (behind a negation): the pending files of the write are not input; the read takes the earlier output only.
LATER = ' n(0). m(X) :- k(X), not n(X). r(X) :- m(3), %s. r(X)?'
READ_BESIDE_WRITE = [
    ("folder and *", 'k(1). &write_csv("gf";;X) :- k(X).',
     'k(1). k(2). k(3). &write_csv("gf";;X) :- k(X).' + LATER % '&read_csv("gf/*";;X)'),
    ("folder and *.csv", 'k(1). &write_csv("gf";;X) :- k(X).',
     'k(2). k(3). &write_csv("gf";;X) :- k(X).' + LATER % '&read_csv("gf/*.csv";;X)'),
    ("single file and name*", 'k(1). &write_csv("sg";single_file=1;X) :- k(X).',
     'k(2). k(3). &write_csv("sg";single_file=1;X) :- k(X).' + LATER % '&read_csv("sg*";;X)'),
    ("parquet folder and *", 'k(1). &write_parquet("gq";;X) :- k(X).',
     'k(2). k(3). &write_parquet("gq";;X) :- k(X).' + LATER % '&read_parquet("gq/*";;X)'),
    ("parquet single file and name*", 'k(1). &write_parquet("sq";single_file=1;X) :- k(X).',
     'k(2). k(3). &write_parquet("sq";single_file=1;X) :- k(X).' + LATER % '&read_parquet("sq*";;X)'),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case, earlier, program", READ_BESIDE_WRITE, ids=[c[0] for c in READ_BESIDE_WRITE])
def test_a_read_beside_a_write_never_takes_its_pending_files(case, earlier, program, threads):
    run(earlier, threads)
    db = run(program, threads)
    assert rows(db, "r") == [(1,)]
    assert all(not os.path.basename(name).startswith(".") and ".tmp" not in name for name in names_in("."))


WRITER_TO_KILL = """
import numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": "2"})
db.load_df(pd.DataFrame({"x": np.arange(20000000, dtype=np.int64) + 100}), "big")
print("loaded", flush=True)
db.run('&write_csv("gf";;X) :- big(X).')
"""


def pending(folder):
    """The files of the folder that are not in their final place: what a killed writer leaves."""
    return [name for name in os.listdir(folder) if name.endswith(".tmp") and os.path.getsize(os.path.join(folder, name))]


def test_a_killed_writer_leaves_hidden_files_no_pattern_or_read_takes():
    import glob
    run('k(1). &write_csv("gf";;X) :- k(X).')
    earlier = glob.glob("gf/*.csv")
    child = subprocess.Popen([sys.executable, "-c", WRITER_TO_KILL], env=module_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    assert child.stdout.readline() == b"loaded\n"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not pending("gf"):
        time.sleep(0.002)
    child.send_signal(signal.SIGTERM)
    child.wait()
    left = pending("gf")
    assert left, "the writer was killed before it wrote"
    assert all(name.startswith(".") for name in left), left
    assert glob.glob("gf/*") == earlier and len(earlier) == 1
    for pattern in ["gf/*", "gf/*.csv", "gf/*-*", "gf"]:
        db = run('r(X) :- &read_csv("%s";;X). r(X)?' % pattern)
        assert rows(db, "r") == [(1,)], pattern


class Writer:
    """A db on a thread of this process, or in a process of its own, that runs one request per round when told;
    `setup` is Python code run first with the db as `db`."""

    CHILD = """
import sys, numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": "2"})
exec(sys.argv[1])
for line in sys.stdin:
    try:
        db.run(sys.argv[2])
        print("@ok", flush=True)
    except Exception as error:
        print("@error " + str(error).splitlines()[0], flush=True)
"""

    def __init__(self, kind, setup, program):
        self.kind = kind
        if kind == "process":
            self.child = subprocess.Popen([sys.executable, "-c", self.CHILD, setup, program], env=module_env(),
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                          text=True)
            return
        self.db = zelkordb.db({"-t": "2"})
        exec(setup, {"db": self.db, "np": np, "pd": pd})
        self.program = program
        self.go = threading.Semaphore(0)
        self.done = threading.Semaphore(0)
        self.result = None
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            self.go.acquire()
            if self.stop:
                return
            try:
                self.db.run(self.program)
                self.result = "ok"
            except Exception as error:
                self.result = "error " + str(error).splitlines()[0]
            self.done.release()

    def start(self):
        if self.kind == "process":
            self.child.stdin.write("go\n")
            self.child.stdin.flush()
        else:
            self.go.release()

    def finish(self):
        if self.kind == "process":
            # Past the log lines the child echoes.
            line = self.child.stdout.readline()
            while line and not line.startswith("@"):
                line = self.child.stdout.readline()
            return line.strip()[1:]
        self.done.acquire()
        return self.result

    def close(self):
        if self.kind == "process":
            self.child.stdin.close()
            self.child.wait()
        else:
            self.stop = True
            self.go.release()
            self.thread.join()


def race(kind, programs, rounds, check):
    """Runs the programs' requests at once, round after round; check(round, results) after each."""
    writers = [Writer(kind, setup, program) for setup, program in programs]
    try:
        for number in range(rounds):
            for writer in writers:
                writer.start()
            check(number, [writer.finish() for writer in writers])
    finally:
        for writer in writers:
            writer.close()


@pytest.mark.parametrize("kind, rounds", [("thread", 150), ("process", 40)])
def test_two_overwrites_of_one_folder_at_once_leave_one_whole_output(kind, rounds):
    outputs = [[1, 2, 3], [11, 12]]
    programs = [("db.run(%r)" % (facts("t", [[v] for v in values]) + " t(X)?"), '&write_csv("o";;X) :- t(X).')
                for values in outputs]
    wanted = [sorted(values) for values in outputs]
    mixed = []

    def check(number, results):
        files = disk("o")
        values = sorted(int(line) for _, text in files for line in text.decode().split("\n")[1:] if line)
        if results != ["ok", "ok"] or values not in wanted or any(name != "<uuid>_<n>.csv" for name, _ in files):
            mixed.append((number, results, values))

    race(kind, programs, int(rounds * STRESS), check)
    assert not mixed, "%d of %d rounds failed or left a mix: %s" % (len(mixed), int(rounds * STRESS), mixed[:3])


APPEND_ROWS = 300000


@pytest.mark.parametrize("kind, rounds", [("thread", 16), ("process", 3)])
def test_two_appends_to_one_file_at_once_leave_each_block_whole(kind, rounds):
    bases = [10 ** 7, 2 * 10 ** 7]
    programs = []
    for base in bases:
        setup = 'db.load_df(pd.DataFrame({"x": np.arange(%d, dtype=np.int64) + %d}), "t")' % (APPEND_ROWS, base)
        programs.append((setup, '&write_csv("f.csv";single_file=1,mode="append";X) :- t(X).'))
    torn = []

    def prepare():
        with open("f.csv", "w") as f:
            f.write("X\n0\n")

    def check(number, results):
        with open("f.csv") as f:
            lines = f.read().split("\n")
        body = lines[2:-1]
        blocks = [body[:APPEND_ROWS], body[APPEND_ROWS:]]
        whole = lines[:2] == ["X", "0"] and lines[-1] == "" and len(body) == 2 * APPEND_ROWS and sorted(
            sorted(int(v) for v in block) for block in blocks) == [list(range(b, b + APPEND_ROWS)) for b in bases]
        if results != ["ok", "ok"] or not whole:
            torn.append((number, results))
        prepare()

    prepare()
    race(kind, programs, int(rounds * STRESS), check)
    assert not torn, "%d of %d rounds failed or tore the appended blocks: %s" % (len(torn), int(rounds * STRESS),
                                                                               torn[:3])



# (what the request does to s.csv while a child is forked, the request)
FORKED_WHILE = [
    ("written", 'n(0). n(X+1) :- n(X), X < 700. &write_csv("s.csv";single_file=1;X,Y) :- n(X), n(Y).'),
    ("read", 'r(X,Y) :- &read_csv("s.csv";;X,Y).'),
]


@pytest.mark.parametrize("kind,request_", FORKED_WHILE, ids=[c[0] for c in FORKED_WHILE])
def test_a_child_forked_while_a_file_is_written_or_read_does_not_keep_it_locked(kind, request_):
    # A child forked by another thread of the program (a worker pool, say) shares the request's open file, and the
    # lock of that open file; once the request is done, the file is free for the next append however long the
    # child lives.
    if kind == "read":
        run('n(0). n(X+1) :- n(X), X < 700. &write_csv("s.csv";single_file=1;X,Y) :- n(X), n(Y).')
    requester = threading.Thread(target=run, args=(request_,))
    requester.start()
    # The rows' file has no name till it is placed: it is open here, as "<folder>/#<inode> (deleted)".
    here = os.getcwd()

    def holding(pid):
        held = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                held.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                pass
        return held, any(path.startswith(here + "/#") or ".tmp" in path or path.endswith("s.csv") for path in held)
    def locked():
        # The read's lock is taken a few system calls after its open: a fork in between is a gap the engine does
        # not close, so the child is forked once the lock stands.
        if kind != "read":
            return True
        inode = ":%d " % os.stat("s.csv").st_ino
        with open("/proc/locks") as locks:
            return any(inode in line for line in locks)
    while requester.is_alive() and not (holding(os.getpid())[1] and locked()):
        time.sleep(0.0002)
    child = os.fork()
    if child == 0:
        time.sleep(30)
        os._exit(0)
    try:
        held, shared = holding(child)
        # A written file's rows, which no lock guards, stay open in the child. A read's file, which its lock guards,
        # the child lets go at the fork; another open of it that takes no lock (the read's look at its first lines)
        # may stay there, keeping nothing locked: the next append's wait tells.
        if kind == "written":
            assert shared, held
        requester.join()
        start = time.monotonic()
        run('k(-1). &write_csv("s.csv";single_file=1,mode="append";X) :- k(X).')
        assert time.monotonic() - start < 10
        with open("s.csv", "rb") as f:
            data = f.read()
        assert data.startswith(b"X,Y\n") and data.endswith(b"\n-1\n") and data.count(b"\n") == 701 * 701 + 2
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


UNPRIVILEGED = 65534  # nobody


def run_as_nobody(code, folder):
    """Runs the Python code in `folder` as the user nobody (the module copied where nobody can read it); its
    last line of output, as JSON."""
    from conftest import module_copy_for_anyone
    with module_copy_for_anyone() as module:
        env = dict(os.environ, PYTHONPATH=module)
        done = subprocess.run(["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups",
                               sys.executable, "-c", code], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


OVERWRITE_AS_NOBODY = """
import json, zelkordb
db = zelkordb.db({"-t": "2"})
error = None
try:
    db.run('s(1). s(2). s(X)? k(5). k(6). &write_csv("out";PARTS;X) :- k(X).')
except RuntimeError as e:
    error = str(e)
listed = [name for name, _ in db.get_output_predicates()]
print(json.dumps({"error": error, "s": sorted(db.get_table("s", 1).tuples()) if "s" in listed else []}))
"""

# Earlier output that the user cannot remove: the request fails whole, its rows rolled back, no file of it left.
UNREMOVABLE = [
    # Another user's files in a sticky folder that everyone may write to.
    ("sticky folder", "", lambda: os.chmod("out", 0o1777)),
    # A partition folder the user may not write to, below a folder the user may.
    ("read-only partition folder", 'partitions="X"', lambda: (os.chmod("out", 0o777), os.chmod("out/X=1", 0o555))),
]


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                    reason="runs a child as another user: needs root and setpriv")
@pytest.mark.parametrize("case, parts, lock_out", UNREMOVABLE, ids=[c[0] for c in UNREMOVABLE])
def test_earlier_output_that_cannot_be_removed_leaves_nothing_of_the_request(case, parts, lock_out):
    folder = tempfile.mkdtemp(prefix="zelkor-nobody-", dir="/tmp")
    try:
        os.chmod(folder, 0o1777)
        os.chdir(folder)
        run('k(1). &write_csv("out";%s;X) :- k(X).' % parts)
        lock_out()
        os.remove("zkdb.log")  # the child's own log goes there
        before = disk()
        got = run_as_nobody(OVERWRITE_AS_NOBODY.replace("PARTS", parts), folder)
        assert got["error"] is not None and "Could not replace the earlier output" in got["error"], got
        assert got["s"] == []
        assert disk() == before
    finally:
        subprocess.run(["rm", "-rf", folder])



APPEND_AS_NOBODY = """
import json, zelkordb
try:
    zelkordb.db({"-t": "1"}).run('k(1). &write_csv("s.csv";single_file=1,mode="append";X) :- k(X).')
    print(json.dumps(None))
except RuntimeError as e:
    print(json.dumps(str(e)))
"""


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                    reason="runs a child as another user: needs root and setpriv")
@pytest.mark.parametrize("before, after", [(b"X\n7\n", b"X\n7\n1\n"), (b"X\n7", b"X\n71\n")],
                         ids=["ended", "unended"])
def test_append_to_a_file_the_user_may_write_but_not_read(before, after):
    # Whether the last line ends cannot be seen: the rows are appended as they come.
    folder = tempfile.mkdtemp(prefix="zelkor-nobody-", dir="/tmp")
    try:
        os.chmod(folder, 0o1777)
        with open(os.path.join(folder, "s.csv"), "wb") as f:
            f.write(before)
        os.chown(os.path.join(folder, "s.csv"), UNPRIVILEGED, UNPRIVILEGED)
        os.chmod(os.path.join(folder, "s.csv"), 0o222)
        assert run_as_nobody(APPEND_AS_NOBODY, folder) is None
        with open(os.path.join(folder, "s.csv"), "rb") as f:
            assert f.read() == after
    finally:
        subprocess.run(["rm", "-rf", folder])


def test_a_rollback_that_succeeds_logs_nothing_but_the_requests_error(capfd):
    db = zelkordb.db({"-t": "2"})
    db.load_df(pd.DataFrame({"i": np.array([1, 2], dtype=np.int64),
                             "w": np.array([2 ** 63 - 10, 100], dtype=np.int64)}), "big")
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^Overflow in #sum"):
        db.run('k(1). m(X) :- k(X). n(X) :- m(X). o(X) :- n(X). '
               '&write_csv("w/x/y/out1";;X) :- k(X). &write_csv("w/x/out2";;X) :- k(X). '
               's(S) :- S = #sum{W,I : big(I,W), o(Y)}. s(S)?')
    out, err = capfd.readouterr()
    assert "Could not" not in out + err, out + err
    assert disk() == []
    assert stored_rows(db, "k") == []
    with open("zkdb.log") as log:
        errors = [line for line in log if " - ERROR - " in line]
    assert len(errors) == 1, errors


def test_writes_of_one_request_to_one_folder_all_stay():
    run('k(9). &write_csv("o";;X) :- k(X).')
    run('k(1). j(2). &write_csv("o";;X) :- k(X). &write_csv("o/sub";;X) :- j(X). &write_csv("o";;X) :- j(X).')
    assert disk("o") == sorted([("<uuid>_<n>.csv", b"X\n1\n"), ("<uuid>_<n>.csv", b"X\n2\n"), ("sub/", None),
                                ("sub/<uuid>_<n>.csv", b"X\n2\n")], key=repr)
