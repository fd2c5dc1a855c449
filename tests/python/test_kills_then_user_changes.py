"""A few rounds of tests/python/kills_then_user_changes.py: writes of a folder, partitions, a name=value folder,
single files and an append killed at a placing step, then a change of the user's (a file written anew in place,
renamed over, removed or appended to; the folder backed up and restored), then an engine read. Every change is kept,
and every read is one request's whole output or an error naming the folder, with every file as it was."""
from kills_then_user_changes import PER_FILE, RESTORES, run


def test_kills_then_user_changes_keep_every_change_and_read_one_whole_output():
    lines = []
    # Each workload once with a change to one of its files, once with a restore of its folder.
    done, failures, _ = run(10, 21, 40000, lines.append, at_steps=1.0, changes=[PER_FILE] * 5 + [RESTORES] * 5)
    assert (done, failures) == (10, 0), "\n".join(lines)
