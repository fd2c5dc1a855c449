"""The log a db appends to (./zkdb.log unless "-l" names another) follows a symbolic link only where this user made
it: in a folder others may write, another user's link there would have every log line appended to a file of theirs
choosing that this process may write."""
import os
import subprocess
import sys

import pytest

import zelkordb

OTHER_USER = 12345


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's link needs root")
@pytest.mark.parametrize("mode", [0o777, 0o1777], ids=["folder all may write", "sticky folder"])
def test_another_users_link_at_the_logs_name_is_not_followed(tmp_path, mode):
    # In a sticky folder the system refuses to follow another user's link by itself (EACCES): the refusal must
    # still say what it is and the way out.
    os.chmod(tmp_path, mode)
    victim = tmp_path / "victim.csv"
    victim.write_bytes(b"a,b\n")
    os.symlink(victim, "zkdb.log")
    os.lchown("zkdb.log", OTHER_USER, OTHER_USER)
    with pytest.raises(Exception) as refusal:
        db = zelkordb.db({})
        db.run("p(X) :- q(X).")
    assert 'Could not open log file "zkdb.log": it is a symbolic link another user made' in str(refusal.value)
    assert victim.read_bytes() == b"a,b\n"
    # Named apart with -l, the db works there.
    db = zelkordb.db({"-l": str(tmp_path / "mine.log")})
    db.run("r(1). r(X)?")
    assert db.get_table("r", 1).tuples() == [(1,)]


def test_a_link_this_user_made_at_the_logs_name_is_followed(tmp_path):
    target = tmp_path / "logs.txt"
    os.symlink(target, "zkdb.log")
    db = zelkordb.db({})
    db.run("r(1). r(X)?")
    assert db.get_table("r", 1).tuples() == [(1,)]
    assert os.path.islink("zkdb.log") and target.exists()


def test_a_fifo_at_the_logs_name_is_refused_at_once_with_the_way_out(tmp_path):
    # Opened as a file, a FIFO would hold the db's start until something read it, and hand it every log line.
    os.mkfifo(tmp_path / "zkdb.log")
    child = subprocess.run([sys.executable, "-c", "import zelkordb\ntry:\n    zelkordb.db({})\nexcept Exception as e:\n"
                            "    print(e)"], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(zelkordb.__file__))))
    assert 'Could not open log file "zkdb.log": it is a FIFO' in child.stdout, child.stdout + child.stderr
    assert "name another log file with -l" in child.stdout
