"""A read of more files than half the process's descriptors, beside a logger that rotates one of them (renames it to a
name the listing did not hold and makes a new one by its name) or another program that renames a new file over it
while the read goes on: the read gives every row of the files as it listed them, or refuses naming the file that was
replaced and the descriptor limit that kept the read from holding it. Never the new file in place of the listed one.
And a Parquet file another program changes while it is read: rewritten in place at its length with its time set
back, the read says so; changed only in its status (chmod, a new link, an attribute), it reads whole."""
import json
import os
import resource
import shutil
import subprocess
import sys
import time

import pytest

import zelkordb
import rotating_logger
from conftest import PausedChild, module_env

# Lowers the descriptor limit as asked before the module loads (which raises the soft limit to the hard one), arms
# a pause at the `at`-th read of a visible file (of the file `named` only, where given), then runs `request` and
# prints r/1's values as JSON, or the first line of its error, on a line marked "@".
CHILD = r"""
import ctypes, json, resource, sys
case = json.loads(sys.argv[1])
if case["limit"]:
    resource.setrlimit(resource.RLIMIT_NOFILE, tuple(case["limit"]))
import zelkordb
db = zelkordb.db({"-t": str(case["threads"])})
hook = ctypes.CDLL(case["pause"])
if case["named"]:
    hook.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                             ctypes.c_char_p]
    hook.pausing_steps_arm_named(2, case["at"], case["named"].encode(), case["reached"].encode(),
                                 case["release"].encode())
else:
    hook.pausing_steps_arm.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p]
    hook.pausing_steps_arm(2, case["at"], case["reached"].encode(), case["release"].encode())
print("started", flush=True)
try:
    db.run(case["request"])
    print("@" + json.dumps(sorted(r[0] for r in db.get_table("r", 1).tuples())), flush=True)
except Exception as error:
    print("@error " + str(error).splitlines()[0], flush=True)
"""


def preload(name):
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload", name)


class Child(PausedChild):
    def __init__(self, request, threads, limit, named="", at=1):
        pause = preload("libzelkor_pausing_steps.so")
        self.start(CHILD, {"request": request, "threads": threads, "limit": limit, "named": named, "at": at,
                           "pause": pause}, [pause])


HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

# (name, the child's limit (soft, hard) or none, how many files the folder holds)
LIMITS = [
    ("soft limit 1024", (min(1024, HARD), HARD), 600),
    ("soft and hard limit 64", (64, 64), 61),
]

OTHERS = list(range(10))
LISTED = list(range(5000000, 5000500))
NEW = list(range(9000000, 9000003))


def write_file(fmt, path, values):
    if fmt == "csv":
        with open(path, "w") as handle:
            handle.write("X\n" + "".join("%d\n" % v for v in values))
        return
    db = zelkordb.db({"-t": "1"})
    db.run(" ".join("v(%d)." % v for v in values) + ' &write_parquet("%s";single_file=1;X) :- v(X).' % path)


def folder_of(fmt, files):
    """logs/ of `files` files: events.<fmt> of the LISTED values, and a0000... of OTHERS before it."""
    os.mkdir("logs")
    write_file(fmt, "first." + fmt, OTHERS)
    for i in range(files - 1):
        shutil.copy("first." + fmt, "logs/a%04d.%s" % (i, fmt))
    write_file(fmt, "logs/events." + fmt, LISTED)
    write_file(fmt, "new." + fmt, NEW)


def rotate(fmt):
    # As a logger rotates: the file keeps its rows under a name the listing did not hold, a new one takes its name.
    os.rename("logs/events." + fmt, "logs/events.1." + fmt)
    os.rename("new." + fmt, "logs/events." + fmt)


def rename_over(fmt):
    os.rename("new." + fmt, "logs/events." + fmt)


def rotate_away(fmt):
    # A rotation's first rename alone: for a moment no file has the name.
    os.rename("logs/events." + fmt, "logs/events.1." + fmt)


CHANGES = [("rotated", rotate), ("replaced by a rename over it", rename_over),
           ("rotated away, its name not made again yet", rotate_away)]

# (name, the file whose reads are counted (any: ""), which of its reads the pause comes before)
MOMENTS = [
    ("before any file is read", "", 1),
    ("between its first read (a Parquet footer) and its scan", "events", 1),
]


@pytest.mark.parametrize("moment,named,at", MOMENTS, ids=[m[0] for m in MOMENTS])
@pytest.mark.parametrize("change_name,change", CHANGES, ids=[c[0] for c in CHANGES])
@pytest.mark.parametrize("limit_name,limit,files", LIMITS, ids=[l[0] for l in LIMITS])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_read_of_more_files_than_half_the_descriptors_never_takes_a_replaced_file_for_the_listed_one(
        threads, fmt, limit_name, limit, files, change_name, change, moment, named, at):
    folder_of(fmt, files)
    reader = Child('r(X) :- &read_%s("logs";;X). r(X)?' % fmt, threads, limit,
                   named="events." + fmt if named else "", at=at)
    reader.wait_reached()
    change(fmt)
    reader.release()
    got, err, code = reader.result()
    assert code == 0, err
    if got.startswith("error"):
        # Only where the limit, which the module cannot raise, keeps the read from holding its files.
        assert limit[1] < 4 * files, got
        reason = "removed" if change is rotate_away else "replaced"
        assert ('Could not read file "logs/events.%s": it was %s while the read went on' % (fmt, reason)) in got, got
        assert "may open %d at once" % limit[0] in got and "raise `ulimit -n`" in got, got
    else:
        assert limit[1] >= 4 * files, got
        assert json.loads(got) == sorted(OTHERS * (files - 1) + LISTED), got[:200]


# (the limit set before the module loads, the soft limit after)
LOADS = [
    ((min(1024, HARD), HARD), HARD),
    ((64, 64), 64),
]


@pytest.mark.parametrize("limit,after", LOADS, ids=["soft 1024", "soft and hard 64"])
def test_the_module_raises_the_soft_limit_of_open_files_to_the_hard_one_when_it_loads(limit, after):
    run = ("import resource\n"
           "resource.setrlimit(resource.RLIMIT_NOFILE, %r)\n"
           "import zelkordb\n"
           "print(*resource.getrlimit(resource.RLIMIT_NOFILE))\n" % (limit,))
    done = subprocess.run([sys.executable, "-c", run], env=module_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(after), str(limit[1])]


def rewrite_keeping_length_and_time(path):
    # Other bytes over its row groups, written into the file itself, and its time set back (as cp -p does).
    before = os.stat(path)
    with open(path, "r+b") as handle:
        data = bytearray(handle.read())
        for i in range(4, len(data) // 2):
            data[i] ^= 0x5A
        handle.seek(0)
        handle.write(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(path).st_size == before.st_size


# (name, what another program does to pq/f.parquet while it is read, the read's outcome: None for whole)
STATUS_CHANGES = [
    ("rewritten in place at its length, its time set back", rewrite_keeping_length_and_time,
     'Could not read file "pq/f.parquet": it was written while it was read'),
    ("its mode changed", lambda path: os.chmod(path, 0o600), None),
    ("given a hard link", lambda path: os.link(path, "elsewhere.parquet"), None),
    ("given an attribute", lambda path: os.setxattr(path, "user.note", b"seen"), None),
]


@pytest.mark.parametrize("name,change,refusal", STATUS_CHANGES, ids=[s[0] for s in STATUS_CHANGES])
@pytest.mark.parametrize("limit", [None, (64, 64)], ids=["its files held", "soft and hard limit 64"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_parquet_file_changed_while_read_reads_whole_unless_its_bytes_changed(threads, limit, name, change,
                                                                                 refusal):
    os.mkdir("pq")
    values = list(range(100000, 103000))
    write_file("parquet", "pq/f.parquet", values)
    if limit:
        # More files than it can hold under the limit: each is opened by its name.
        write_file("parquet", "g.parquet", [0])
        for i in range(61):
            shutil.copy("g.parquet", "pq/g%02d.parquet" % i)
    # Paused at the footer's first read: the footer is read whole before the row groups it names are.
    reader = Child('r(X) :- &read_parquet("pq";;X). r(X)?', threads, limit, named="f.parquet")
    reader.wait_reached()
    change("pq/f.parquet")
    reader.release()
    got, err, code = reader.result()
    assert code == 0, err
    if refusal:
        assert got == "error " + refusal, got[:300]
    else:
        assert json.loads(got) == sorted(values + ([0] * 61 if limit else [])), got[:300]


# (name, what logs/events.<fmt> is made, what another program does while the read is paused, the refusal)
OTHER_REASONS = [
    ("a link whose file is removed", lambda fmt: os.symlink(os.path.abspath("new." + fmt), "logs/events." + fmt),
     lambda fmt: os.remove("new." + fmt), 'Cannot open file "logs/events.%s":No such file or directory'),
]


@pytest.mark.parametrize("name,make,change,refusal", OTHER_REASONS, ids=[o[0] for o in OTHER_REASONS])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_a_read_that_cannot_hold_its_files_reports_a_name_it_cannot_open_for_another_reason_as_the_system_does(
        fmt, name, make, change, refusal):
    folder_of(fmt, 61)
    os.remove("logs/events." + fmt)
    make(fmt)
    reader = Child('r(X) :- &read_%s("logs";;X). r(X)?' % fmt, 1, (64, 64))
    reader.wait_reached()
    change(fmt)
    reader.release()
    got, err, code = reader.result()
    assert code == 0, err
    assert got == "error " + refusal % fmt, got



# Reads big/ again and again for a few seconds, each in an engine of its own; one line per read, marked "@": the
# values, or the refusal's first line.
READ_BIG = r"""
import json, resource, sys, time
if json.loads(sys.argv[1]):
    resource.setrlimit(resource.RLIMIT_NOFILE, tuple(json.loads(sys.argv[1])))
import zelkordb
end = time.monotonic() + 3
while time.monotonic() < end:
    db = zelkordb.db({"-t": sys.argv[2]})
    try:
        start = time.monotonic()
        db.run('r(X) :- &read_csv("big";;X). r(X)?')
        span = [start, time.monotonic()]
        print("@" + json.dumps([r[0] for r in db.get_table("r", 1).tuples()]), flush=True)
        print("%" + json.dumps(span), flush=True)
    except Exception as error:
        print("@" + json.dumps(str(error).splitlines()[0]), flush=True)
"""

def reads_beside(other, *other_args, read, read_args, spans=False):
    """What the child `read` (run with read_args) printed on its lines marked "@", as JSON, while the program `other`
    ran beside it; `other` is stopped by a file "stop". With `spans`, each paired with the line marked "%" after it,
    or None where none follows."""
    program = subprocess.Popen([sys.executable, "-c", other] + [str(a) for a in other_args])
    try:
        done = subprocess.run([sys.executable, "-c", read] + [str(a) for a in read_args], env=module_env(),
                              capture_output=True, text=True, timeout=300)
    finally:
        open("stop", "w").close()
        program.wait(timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line[:1] in ("@", "%")]
    reads = [json.loads(line[1:]) for line in lines if line.startswith("@")]
    assert reads, done.stderr
    if spans:
        return [(json.loads(line[1:]), json.loads(after[1:]) if after.startswith("%") else None)
                for line, after in zip(lines, lines[1:] + [""]) if line.startswith("@")]
    return reads


# (name, the reader's limit of open files: the module raises a soft one to the hard one)
ROTATION_LIMITS = [("soft limit 1024", [min(1024, HARD), HARD]), ("soft and hard limit 1024", [1024, 1024])]


@pytest.mark.parametrize("limit_name,limit", ROTATION_LIMITS, ids=[l[0] for l in ROTATION_LIMITS])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_read_beside_a_log_rotated_out_of_its_folder_takes_one_version_of_it_whole_or_names_it(threads, limit_name,
                                                                                                 limit):
    files = 2000
    rotating_logger.make_folders(files)
    reads = reads_beside(rotating_logger.ROTATOR, 0.02, read=READ_BIG, read_args=[json.dumps(limit), threads],
                         spans=True)
    gaps = rotating_logger.gaps()
    # Left out only by a read that listed the folder while the name stood nowhere: the folder as it was then.
    outcomes = [rotating_logger.judge(files, got, span, gaps) for got, span in reads]
    assert not [outcome for outcome in outcomes if outcome.startswith("fault")], outcomes
