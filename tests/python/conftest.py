import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "release_only: too slow under the sanitizers; runs against the Release module only")


@pytest.fixture(autouse=True)
def temp_cwd(tmp_path, monkeypatch):
    """Every test runs in its own directory: a db opens "zkdb.log" in the working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def output_predicates(db):
    return sorted(db.get_output_predicates())


def snapshot(db):
    """Predicates and their rows, to show that a failed call changed nothing."""
    state = {}
    for name, arity in db.get_output_predicates():
        state[(name, arity)] = sorted(map(repr, db.get_table(name, arity).tuples()))
    return state
