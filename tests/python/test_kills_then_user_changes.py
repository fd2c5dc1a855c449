"""A few rounds of tests/python/kills_then_user_changes.py: writes of a folder, partitions, a name=value folder,
single files and appends (through a link, through a hard link in another folder) killed at a placing step, then a
change of the user's (a file written anew in place, with rows of their own or those it should hold, restored in
place by `cp -p`, renamed over, removed or appended to; the folder backed up and restored; a lock of a file held
while the read starts), then an engine read. Every change is kept, and every read is one request's whole output
(after the lock was let go) or an error naming the folder, with every file as it was."""
from kills_then_user_changes import INTENDED, LOCKED, PER_FILE, RESTORE_ONE, RESTORES, run

ONE_NAME = ["folder", "partitions", "name=value folder", "single files", "append through a link"]
HARD_LINKED = ["append by a hard link, read by the first name", "append by the first name, read by a hard link"]


def test_kills_then_user_changes_keep_every_change_and_read_one_whole_output():
    lines = []
    # Each workload once with a change to one of its files, once with a restore of its folder.
    done, failures, _ = run(10, 21, 40000, lines.append, at_steps=1.0, changes=[PER_FILE] * 5 + [RESTORES] * 5,
                            names=ONE_NAME)
    assert (done, failures) == (10, 0), "\n".join(lines)


def test_kills_then_files_made_anew_in_place_restored_by_cp_p_or_locked_keep_the_change_and_read_one_whole_output():
    lines = []
    # In turn: a single file restored by cp -p, a linked file written anew with its rows, a hard-linked file locked
    # while the read by its other name starts, the folder of the other name restored.
    done, failures, _ = run(4, 22, 40000, lines.append, at_steps=1.0,
                            changes=[RESTORE_ONE, INTENDED, LOCKED, RESTORES],
                            names=["single files", "append through a link"] + HARD_LINKED)
    assert (done, failures) == (4, 0), "\n".join(lines)
    assert "after the lock" in lines[2], lines[2]
