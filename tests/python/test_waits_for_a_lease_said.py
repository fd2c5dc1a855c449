"""An open that waits for another program's write lease (a hung writer, a file server's oplock or delegation, a holder
that ignores the break) says so after a second, naming the file, as every other wait of the engine does; the request
goes on once the holder lets go."""
import os
import select
import signal
import subprocess
import sys

import pytest

from conftest import module_env
from file_system_features import require_leases

# Holds a write lease on argv[1] and ignores the system's call to let it go, until it is ended.
HOLDER = r"""
import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, 1024, fcntl.F_WRLCK)
print("held", flush=True)
time.sleep(600)
"""

# Runs argv[2] in a db of options argv[1]; prints the rows of r/2 once it is done.
REQUEST = r"""
import sys, zelkordb
db = zelkordb.db(eval(sys.argv[1]))
db.run(sys.argv[2])
print("rows", len(db.get_table("r", 2).tuples()) if sys.argv[3] == "rows" else 0, flush=True)
"""

# (case, the file held, the db's options, the request, what it prints once done, whether the log says it too)
WAITS = [
    ("a read of a CSV file", "s.csv", "{}", 'r(X,Y) :- &read_csv("s.csv";;X,Y). r(X,Y)?', "rows 2", True),
    ("an append onto a CSV file", "s.csv", "{}",
     'k(5). &write_csv("s.csv";single_file=1,mode="append";X,Y) :- k(X), Y = X.', "rows 0", True),
    ("the log the db names", "held.log", '{"-l": "held.log"}', "p(X) :- q(X).", "rows 0", False),
]


def lease_break_seconds():
    with open("/proc/sys/fs/lease-break-time") as handle:
        return int(handle.read())


@pytest.mark.parametrize("held, options, request_text, done_text, logged", [case[1:] for case in WAITS],
                         ids=[case[0] for case in WAITS])
def test_a_wait_for_a_write_lease_is_said_naming_the_file(tmp_path, held, options, request_text, done_text, logged):
    require_leases(tmp_path, "a write lease another program holds")
    # The system breaks a lease itself after its lease-break time, which a test of its own may lower meanwhile.
    slowest_break = lease_break_seconds()
    (tmp_path / held).write_text("X,Y\n1,2\n3,4\n")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, held], cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    request = None
    try:
        assert holder.stdout.readline().strip() == "held"
        request = subprocess.Popen([sys.executable, "-c", REQUEST, options, request_text,
                                    "rows" if done_text != "rows 0" else "none"],
                                   cwd=tmp_path, env=module_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Read until the wait is said, or the request ends unsaid once the system broke the lease (its lease-break
        # time, 45 s by default): however slow the machine, the holder lets go only once the wait was said.
        said = b""
        while b"Waiting to open" not in said and select.select([request.stderr], [], [], 600)[0]:
            chunk = os.read(request.stderr.fileno(), 4096)
            if not chunk:
                break
            said += chunk
    finally:
        holder.kill()
        holder.wait()
    out, err = request.communicate(timeout=60)
    said += err
    slowest_break = min(slowest_break, lease_break_seconds())
    if b"Waiting to open" not in said and slowest_break < 3:
        pytest.skip("the system broke the lease itself within %d s, before a wait of a second was said" % slowest_break)
    notice = ('Warning: Waiting to open "%s": another program holds the file alone (a write lease, as a program '
              'writing it or a file server\'s oplock or delegation holds one) and has not let it go' % held)
    assert notice in said.decode(), said.decode()
    assert out.decode().strip().splitlines()[-1:] == [done_text], said.decode()
    if logged:
        assert notice in (tmp_path / "zkdb.log").read_text()
