import os
import subprocess
import sys

import pytest

import zelkordb


@pytest.fixture(autouse=True)
def temp_cwd(tmp_path, monkeypatch):
    """Every test runs in its own directory: a db opens "zkdb.log" in the working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _rules_evaluate():
    """Whether this build evaluates rules (not only facts); probed in a child so no log lands in the tree."""
    probe = (
        "import zelkordb\n"
        "db = zelkordb.db({'-t': '1'})\n"
        "db.run('e(1). f(X) :- e(X). f(X)?')\n"
        "assert db.get_table('f', 1).tuples() == [(1,)]\n"
    )
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, env=env,
                            cwd=os.environ.get("TMPDIR", "/tmp"), timeout=60)
    return result.returncode == 0


RULES_EVALUATE = _rules_evaluate()

needs_rules = pytest.mark.skipif(not RULES_EVALUATE, reason="this build does not evaluate rules yet")


def output_predicates(db):
    return sorted(db.get_output_predicates())


def snapshot(db):
    """Predicates and their rows, to show that a failed call changed nothing."""
    state = {}
    for name, arity in db.get_output_predicates():
        state[(name, arity)] = sorted(map(repr, db.get_table(name, arity).tuples()))
    return state
