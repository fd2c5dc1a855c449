"""The log a db appends to (./zkdb.log unless "-l" names another) follows a symbolic link only where this user made
it: in a folder others may write, another user's link there would have every log line appended to a file of theirs
choosing that this process may write."""
import os

import pytest

import zelkordb

OTHER_USER = 12345


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's link needs root")
def test_another_users_link_at_the_logs_name_is_not_followed(tmp_path):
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
