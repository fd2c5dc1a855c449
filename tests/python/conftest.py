import contextlib
import io
import os

import pytest


# The names this user's engine keeps its placing journal and its record of killed appends' rows under in a folder
# (older engines kept every user's under ".zelkordb-placing.tmp" and ".zelkordb-killed-rows.tmp").
OWN_JOURNAL = ".zelkordb-placing.%d.tmp" % os.geteuid()
OWN_KILLED_ROWS = ".zelkordb-killed-rows.%d.tmp" % os.geteuid()

# The tests of files that other programs and users share: placing, take-back, kills, marks, journals, other users,
# appends beside others and reads that hold their files. CI runs them again as an ordinary user and on a file system
# without leases or user attributes (scripts/test.sh).
SHARED_FILES = {
    "test_append_onto_a_file_of_blank_lines",
    "test_append_onto_emptied_file",
    "test_appends_beside_another_appender",
    "test_appends_get_their_turn",
    "test_calls_of_a_small_append",
    "test_cuts_under_a_checked_hold",
    "test_engine_files_of_their_owner_alone",
    "test_folder_lock_waits",
    "test_folders_made_by_the_umask",
    "test_header_of_an_emptied_file_written_first",
    "test_forked_child_outliving_its_host",
    "test_journal_names_no_one_takes_first",
    "test_journal_odd_fields",
    "test_kill_inside_a_swap",
    "test_killed_and_failed_rows_blanked_without_a_lease",
    "test_killed_appends_beside_a_logger",
    "test_killed_placing",
    "test_killed_placing_of_a_team_member_read_past",
    "test_killed_placing_then_user_changes",
    "test_killed_write_cut_at_a_page_start",
    "test_kills_then_user_changes",
    "test_leftover_files",
    "test_marks_and_journals_of_other_users",
    "test_names_made_while_an_append_places",
    "test_other_programs_at_placed_names",
    "test_output_files_on_disk",
    "test_output_placing",
    "test_overwrites_in_a_sticky_folder",
    "test_pauses_beside_other_programs",
    "test_placing_journal_review",
    "test_planted_placing_journals",
    "test_readers_and_appenders_by_two_names",
    "test_reads_and_appends_beside_files_made_and_cut",
    "test_reads_hold_their_files",
    "test_records_of_rows_beside_a_rewrite",
    "test_restored_folder_after_a_kill",
    "test_review_kept_listings",
    "test_review_overwrites_and_fork_watch",
    "test_single_file_in_unwritable_folder",
    "test_shared_folder_listings_after_a_change",
    "test_single_files_placed_unnamed",
    "test_snapshot_after_a_kill",
    "test_take_back_killed_at_its_end",
    "test_take_outs_cut_short",
    "test_waits_for_a_lease_said",
    "test_writers_of_a_partition_level",
}


def pytest_configure(config):
    config.addinivalue_line("markers", "release_only: too slow under the sanitizers; runs against the Release module only")
    config.addinivalue_line("markers", "shared_files: a test of files other programs and users share (SHARED_FILES)")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.module is not None and item.module.__name__ in SHARED_FILES:
            item.add_marker(pytest.mark.shared_files)


@pytest.fixture(autouse=True)
def temp_cwd(tmp_path, monkeypatch):
    """Every test runs in its own directory: a db opens "zkdb.log" in the working directory. A paused child the
    test left (it failed before releasing it) is ended with it, so that it holds no file or mount for good."""
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    while PausedChild.started:
        child = PausedChild.started.pop()
        if child.poll() is None:
            child.kill()
            child.communicate()


def transitive_closure(edges):
    """Every (a, b) such that b is reachable from a over one or more edges."""
    succ = {}
    for a, b in edges:
        succ.setdefault(a, set()).add(b)
    pairs = set()
    for start in list(succ):
        seen, stack = set(), [start]
        while stack:
            for nxt in succ.get(stack.pop(), ()):
                if nxt not in seen:
                    seen.add(nxt)
                    stack.append(nxt)
        pairs |= {(start, v) for v in seen}
    return pairs


def output_predicates(db):
    return sorted(db.get_output_predicates())


def stored_rows(db, predicate):
    """The sorted rows of a predicate, or none when the request left no such predicate."""
    listed = {name for name, _ in db.get_output_predicates()}
    return sorted(db.get_table(predicate).tuples()) if predicate in listed else []


def snapshot(db):
    """Predicates and their rows, to show that a failed call changed nothing."""
    state = {}
    for name, arity in db.get_output_predicates():
        state[(name, arity)] = sorted(map(repr, db.get_table(name, arity).tuples()))
    return state


def alias_registered(db, alias):
    """Whether a frame is registered under the alias: loading another one there is refused."""
    import pandas as pd
    with pytest.raises(RuntimeError, match=f"^Alias dataframe {alias} already exist$"):
        db.load_df(pd.DataFrame({"z": [0]}), alias)
    return True


def tree(root="."):
    """Every directory and file below root with its bytes (the log aside): what a failed request must not change."""
    state = {}
    for directory, folders, files in os.walk(root):
        for name in folders:
            state[os.path.relpath(os.path.join(directory, name), root) + "/"] = None
        for name in files:
            path = os.path.join(directory, name)
            if name != "zkdb.log":
                with open(path, "rb") as handle:
                    state[os.path.relpath(path, root)] = handle.read()
    return state


# The probes of what a folder's file system gives, for the tests that import them from here.
from file_system_features import leases_here, user_attributes_here  # noqa: E402,F401


def module_env():
    """The environment for a child interpreter that imports the zelkordb module these tests use, from any folder."""
    import zelkordb
    env = dict(os.environ)
    folder = os.path.dirname(os.path.abspath(zelkordb.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [folder, env.get("PYTHONPATH", "")] if p)
    return env


def assert_in_order(text, first, parts):
    """The message opens with first and then holds each of parts, in that order."""
    assert text.startswith(first), text
    at = len(first)
    for part in parts:
        found = text.find(part, at)
        assert found >= 0, "%r not after %r in %r" % (part, text[:at], text)
        at = found + len(part)


# For a child interpreter's script: peak_added(call) runs call() and gives the peak RSS it added (KiB), counted from
# a peak reset just before it.
PEAK_ADDED = """
def status(key):
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith(key))
def peak_added(call):
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    call()
    return status("VmHWM:") - before
"""


def child_lines(script, *args):
    """Runs script in a fresh interpreter that imports this zelkordb module; gives the lines it printed."""
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=module_env())
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def python_refusal_line(path, delimiter=","):
    """The line at which Python's strict csv reader refuses the file, or None when it reads it whole."""
    import csv
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f, delimiter=delimiter, strict=True)
        try:
            for _ in reader:
                pass
        except csv.Error:
            return reader.line_num
    return None


def copy_module_into(folder):
    """Copies the module these tests use into `folder`, for children that cannot read the tree it was built in."""
    import shutil
    import zelkordb
    source = os.path.dirname(os.path.abspath(zelkordb.__file__))
    for name in os.listdir(source):
        if name.startswith("zelkordb"):
            shutil.copy(os.path.join(source, name), folder)


@contextlib.contextmanager
def working_folder_every_user_reaches(prefix, module_copy=False):
    """A new folder below /tmp that every user may search (the tests' own folders may not be), made the working
    folder for the block; with `module_copy`, holding a copy of the module in its folder "module", for children run
    as another user. Removed afterwards."""
    import shutil
    import tempfile
    root = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    old = os.getcwd()
    try:
        os.chmod(root, 0o755)
        if module_copy:
            os.mkdir(os.path.join(root, "module"))
            copy_module_into(os.path.join(root, "module"))
        os.chdir(root)
        yield root
    finally:
        os.chdir(old)
        shutil.rmtree(root)


# Run by a child: each request of the JSON list argv[1] in turn, in a db of argv[2] threads (logging to argv[3] where
# given); prints the list of their rows of r/2 (for a request ending "r(A,B)?"), null, or their refusal, as JSON. A
# request "rm PATH" removes PATH.
REQUESTS_IN_TURN = r"""
import json, os, sys, zelkordb
results = []
for request in json.loads(sys.argv[1]):
    if request.startswith("rm "):
        os.remove(request[3:])
        results.append(None)
        continue
    db = zelkordb.db(dict({"-t": sys.argv[2]}, **({"-l": sys.argv[3]} if len(sys.argv) > 3 else {})))
    try:
        db.run(request)
        results.append(sorted(db.get_table("r", 2).tuples()) if request.endswith("r(A,B)?") else None)
    except RuntimeError as error:
        results.append(str(error))
print(json.dumps(results))
"""


# Run by a child: the request argv[1] in a db of two threads; prints null, or the error's text, as JSON.
WRITE_OR_ITS_ERROR = r"""
import json, sys, zelkordb
try:
    zelkordb.db({"-t": "2"}).run(sys.argv[1])
    print(json.dumps(None))
except RuntimeError as error:
    print(json.dumps(str(error)))
"""


@contextlib.contextmanager
def module_copy_for_anyone():
    """A copy of the module in a folder below /tmp that every user may read (the tests' own folders may not be), for
    a child run as another user; removed afterwards."""
    import shutil
    import tempfile
    import zelkordb
    module = tempfile.mkdtemp(prefix="zelkor-module-", dir="/tmp")
    try:
        copy_module_into(module)
        os.chmod(module, 0o755)
        yield module
    finally:
        shutil.rmtree(module)


def line_of(process):
    """The next line of the process's stdout, read from the pipe byte by byte: communicate() reads the pipe itself,
    past the file object's buffer, so what a readline() had read ahead into that buffer would be lost."""
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(process.stdout.fileno(), 1)
        if not byte:
            break
        line += byte
    return line if isinstance(process.stdout, (io.BufferedReader, io.RawIOBase)) else line.decode()


class PausedChild:
    """A child process paused at one of its steps: it makes the file `reached` when there, and goes on once the file
    `release_path` exists. A subclass starts `child` and names both files, or calls `start`."""
    # The children started in this process, ended after each test where still running (temp_cwd).
    started = []

    def start(self, script, case, libraries):
        """Runs `script` with the JSON of `case` (given `reached` and `release` too) and `libraries` preloaded, and
        waits for its line "started"."""
        import json
        import subprocess
        import sys
        import time
        os.makedirs("ctl", exist_ok=True)
        tag = str(time.monotonic_ns())
        self.reached = os.path.abspath("ctl/%s.reached" % tag)
        self.release_path = os.path.abspath("ctl/%s.release" % tag)
        env = module_env()
        env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", "")] + list(libraries) if p)
        case = dict(case, reached=self.reached, release=self.release_path)
        self.child = subprocess.Popen([sys.executable, "-c", script, json.dumps(case)], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        PausedChild.started.append(self.child)
        assert line_of(self.child) == "started\n", self.child.stderr.read()

    def result(self):
        """The child's last line that starts with "@" (without it, None where there is none), its stderr and status."""
        out, err = self.child.communicate(timeout=300)
        lines = [line for line in out.splitlines() if line.startswith("@")]
        return (lines[-1][1:] if lines else None), err, self.child.returncode

    def wait_reached(self):
        import time
        deadline = time.monotonic() + 60
        while not os.path.exists(self.reached):
            assert self.child.poll() is None, "ended before its pause: %s" % self.child.stderr.read()
            assert time.monotonic() < deadline, "the pause was not reached"
            time.sleep(0.002)

    def release(self):
        open(self.release_path, "w").close()
