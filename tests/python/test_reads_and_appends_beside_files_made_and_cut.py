"""Reads and appends beside another program that changes files while the engine lists, holds and looks at them: a
file made and removed again and again in a folder being read (a freed inode number comes back at once), and a file
an append targets rewritten in place by the shell's `>` (cut to nothing, then written). Each read holds every file
that stays; each append lands, or, where the rewrite cut its row off, is refused saying so, never failing otherwise.
And the file made empty and then written, at each read the engine makes of it: read empty or whole, never its
header as a row nor its column typed from one of its states and read from another."""
import json
import os
import resource
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import PausedChild

TOGGLE = r"""
import os, sys
while not os.path.exists("stop"):
    with open("d/z.csv", "w") as handle:
        handle.write("X\n-5\n")
    os.remove("d/z.csv")
"""

REWRITE = r"""
import os
while not os.path.exists("stop"):
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n2\n")
"""


def beside(script, seconds, step):
    other = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            step()
    finally:
        open("stop", "w").close()
        other.wait(timeout=60)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_read_beside_a_file_made_and_removed_holds_every_file_that_stays(tmp_path, monkeypatch, threads):
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    for i in range(1000):
        with open("d/a%04d.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)

    def read():
        db = zelkordb.db({"-t": str(threads)})
        try:
            db.run('r(X) :- &read_csv("d";;X). r(X)?')
        except RuntimeError as error:
            # Gone as it was held, made again, and gone or replaced again when opened: refused, naming it, as a
            # file removed or replaced since its listing is; never another file read in its place.
            assert str(error).startswith(('Could not read file "d/z.csv": it was replaced',
                                          'Could not read file "d/z.csv": it was removed')), str(error)
            return
        rows = sorted(x for (x,) in db.get_table("r", 1).tuples())
        assert rows in (list(range(1000)), [-5] + list(range(1000)))
    beside(TOGGLE, 3, read)


@pytest.mark.parametrize("threads", [1, 8])
def test_an_append_beside_a_file_rewritten_in_place_lands(tmp_path, monkeypatch, threads):
    monkeypatch.chdir(tmp_path)
    with open("s.csv", "w") as handle:
        handle.write("X\n1\n2\n")

    def append():
        try:
            zelkordb.db({"-t": str(threads)}).run('&write_csv("s.csv"; single_file=1, mode="append"; X) :- X = 7.')
        except RuntimeError as error:
            assert str(error).startswith('Could not write file "s.csv": it was written in place by another program '
                                         'while the request appended its rows'), str(error)
    beside(REWRITE, 3, append)


# Lowers the descriptor limit where asked, pauses before the `at`-th read of z.csv, and prints r/1's values as JSON, or
# the error, on a line marked "@".
PAUSED_READ = r"""
import ctypes, json, resource, sys
case = json.loads(sys.argv[1])
if case["limit"]:
    resource.setrlimit(resource.RLIMIT_NOFILE, tuple(case["limit"]))
import zelkordb
db = zelkordb.db({"-t": str(case["threads"])})
hook = ctypes.CDLL(case["pause"])
hook.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                         ctypes.c_char_p]
hook.pausing_steps_arm_named(2, case["at"], b"z.csv", case["reached"].encode(), case["release"].encode())
print("started", flush=True)
try:
    db.run('r(X) :- &read_csv("d";;X). r(X)?')
    print("@" + json.dumps(sorted(r[0] for r in db.get_table("r", 1).tuples())), flush=True)
except Exception as error:
    print("@error " + str(error), flush=True)
"""


class PausedRead(PausedChild):
    def __init__(self, at, threads, limit):
        pause = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                             "libzelkor_pausing_steps.so")
        self.start(PAUSED_READ, {"at": at, "threads": threads, "limit": limit, "pause": pause}, [pause])

    def paused(self):
        """Whether the child reached its pause; False once it ended without."""
        deadline = time.monotonic() + 120
        while not os.path.exists(self.reached):
            if self.child.poll() is not None:
                return False
            assert time.monotonic() < deadline, "neither paused nor ended"
            time.sleep(0.002)
        return True


HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

# (name, the child's descriptor limit or none, how many files d holds beside z.csv)
HOLDING = [("every file held", None, 20), ("most files opened by name", (64, 64), 61)]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("holding,limit,files", HOLDING, ids=[h[0] for h in HOLDING])
def test_a_file_made_empty_and_written_between_two_reads_of_it_reads_empty_or_whole(holding, limit, files, threads):
    # z.csv lies below the folder's own files, so it is listed after them and the types come from those; it is
    # made empty, as `open(..., "w")` makes it, and written whole while the read is paused before its at-th read of
    # it: after the sampling of its types has looked for its header, or before, or as the scan reads it.
    if limit and limit[1] > HARD:
        pytest.skip("the hard descriptor limit is below %d" % limit[1])
    os.makedirs("d/sub")
    for i in range(files):
        with open("d/a%04d.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)
    every = list(range(files))
    for at in range(1, 40):
        open("d/sub/z.csv", "w").close()
        child = PausedRead(at, threads, limit)
        paused = child.paused()
        if paused:
            descriptor = os.open("d/sub/z.csv", os.O_WRONLY)
            os.write(descriptor, b"X\n-5\n")
            os.close(descriptor)
            child.release()
        outcome, err, code = child.result()
        assert code == 0 and outcome is not None, err
        assert outcome in (json.dumps(every), json.dumps([-5] + every)), (at, outcome)
        # Written before the first read of it, the file is read whole.
        assert at > 1 or outcome == json.dumps([-5] + every), outcome
        if not paused:
            break
    else:
        pytest.fail("the read was still reading z.csv at its %d-th read of it" % at)
