"""A single file the user may write, in a folder the user may not: the write is refused before anything is written,
and the message names the file the user asked for and the folder, never the hidden file the engine writes first."""
import json
import os
import subprocess
import sys
import tempfile

import pytest

from conftest import WRITE_OR_ITS_ERROR, module_copy_for_anyone

UNPRIVILEGED = 65534  # nobody

WRITE = WRITE_OR_ITS_ERROR

ROWS = "k(1). k(2). "
# Each write, the file it names, and the bytes that file has before (the user's, writable by the user).
CASES = [
    ("csv append", ROWS + '&write_csv("rofolder/s.csv";single_file=1,mode="append";X) :- k(X).', "s.csv", b"X\n7\n"),
    ("csv append to a new file", ROWS + '&write_csv("rofolder/s.csv";single_file=1,mode="append";X) :- k(X).',
     "s.csv", None),
    ("csv overwrite", ROWS + '&write_csv("rofolder/s.csv";single_file=1;X) :- k(X).', "s.csv", b"X\n7\n"),
    ("csv overwrite without extension", ROWS + '&write_csv("rofolder/s";single_file=1;X) :- k(X).', "s.csv",
     b"X\n7\n"),
    ("parquet overwrite", ROWS + '&write_parquet("rofolder/p.parquet";single_file=1;X) :- k(X).', "p.parquet",
     b"PAR1 not rows"),
]


def as_nobody():
    os.setgroups([])
    os.setgid(UNPRIVILEGED)
    os.setuid(UNPRIVILEGED)


def run_as_nobody(request, folder):
    """The request's error (or None) from a child that runs it in `folder` as the user nobody, and its stderr.
    The module is copied where nobody may read it."""
    with module_copy_for_anyone() as module:
        done = subprocess.run([sys.executable, "-c", WRITE, request], cwd=folder,
                              env=dict(os.environ, PYTHONPATH=module), preexec_fn=as_nobody, capture_output=True,
                              text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="runs a child as another user: needs root")
@pytest.mark.parametrize("name, request_text, file, before", CASES, ids=[c[0] for c in CASES])
def test_a_single_file_in_a_folder_the_user_may_not_write_names_the_file_and_the_folder(name, request_text, file,
                                                                                         before):
    # A folder nobody may work in (the child's log goes there), holding the folder nobody may not write in.
    base = tempfile.mkdtemp(prefix="zelkor-nobody-", dir="/tmp")
    try:
        os.chmod(base, 0o1777)
        folder = os.path.join(base, "rofolder")
        os.mkdir(folder)
        if before is not None:
            with open(os.path.join(folder, file), "wb") as handle:
                handle.write(before)
            os.chown(os.path.join(folder, file), UNPRIVILEGED, UNPRIVILEGED)
            os.chmod(os.path.join(folder, file), 0o644)
        os.chmod(folder, 0o555)
        error, err = run_as_nobody(request_text, base)
        assert error == ('Could not write file "rofolder/%s": the folder "rofolder" is not writable (Permission '
                         'denied); the engine writes the rows beside the file first, and keeps its placing journal '
                         'there' % file)
        # The hidden name is the engine's own: neither the error nor anything said beside it shows it.
        assert ".tmp" not in err, err
        assert sorted(os.listdir(folder)) == ([file] if before is not None else [])
        if before is not None:
            with open(os.path.join(folder, file), "rb") as handle:
                assert handle.read() == before
    finally:
        subprocess.run(["rm", "-rf", base])


@pytest.mark.skipif(os.geteuid() != 0, reason="runs a child as another user: needs root")
def test_the_same_append_goes_through_where_the_folder_is_writable():
    # The refusal above is the folder's: with it writable the user's append lands on the file.
    base = tempfile.mkdtemp(prefix="zelkor-nobody-", dir="/tmp")
    try:
        os.chmod(base, 0o1777)
        folder = os.path.join(base, "rofolder")
        os.mkdir(folder)
        with open(os.path.join(folder, "s.csv"), "wb") as handle:
            handle.write(b"X\n7\n")
        os.chown(os.path.join(folder, "s.csv"), UNPRIVILEGED, UNPRIVILEGED)
        os.chown(folder, UNPRIVILEGED, UNPRIVILEGED)
        error, err = run_as_nobody(CASES[0][1], base)
        assert error is None, err
        with open(os.path.join(folder, "s.csv"), "rb") as handle:
            lines = handle.read().split(b"\n")
        assert lines[:2] == [b"X", b"7"] and sorted(lines[2:]) == [b"", b"1", b"2"]
    finally:
        subprocess.run(["rm", "-rf", base])
