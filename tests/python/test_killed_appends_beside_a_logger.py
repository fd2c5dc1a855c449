"""A few seeded rounds of killed_appends_beside_a_logger.py in each of its modes, on tmpfs and on ramfs: an ordinary
user's appends onto a group file, killed at a random step or failing for a full disk at one of their writes (with and
without room set aside), beside a logger, a program that keeps the file open to append, a writer at its own offset
and, in every other round, `tail -f`. Each round checks every other program's bytes at their offsets, that no read
gives the request's rows, that nothing stays refused once the other programs are done (but rows after a write the kill
cut short, which are cut by hand) and that nothing of the engine's is left."""
import os
import random

import pytest

from killed_appends_beside_a_logger import run

ROUNDS = 8
ROOT = os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv")


@pytest.mark.skipif(not ROOT, reason="runs children as other users and mounts file systems: needs root and setpriv")
@pytest.mark.parametrize("file_system", ["tmpfs", "ramfs"])
@pytest.mark.parametrize("mode", ["kill", "fail"])
def test_rounds_beside_other_programs(file_system, mode, capsys):
    random.seed(114)
    broken, counts = run(file_system, mode, ROUNDS)
    assert broken == 0, capsys.readouterr().out
    assert sum(counts[outcome] for outcome in ["finished", "placed before the kill", "taken back", "failed",
                                               "refused, then read", "refused, cut short"]) == ROUNDS, counts
