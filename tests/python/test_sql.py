import pandas as pd
import pytest

import zelkordb
from conftest import alias_registered


@pytest.fixture
def loaded():
    db = zelkordb.db({"-t": "1"})
    db.load_df(pd.DataFrame({"a": [1, 2], "b": [3, 4]}), "t")
    return db


@pytest.mark.parametrize("overwrite", [True, False])
def test_failed_statement_keeps_the_old_result_and_registration(loaded, overwrite):
    with pytest.raises(RuntimeError, match=r"^aborting due to parser errors\.\n"):
        loaded.sql("SELEC 1", alias="t", overwrite=overwrite)
    assert loaded.get_output_predicates() == [("t", 2)]
    assert loaded.get_table("t", 2).tuples() == [(1, 3), (2, 4)]
    assert alias_registered(loaded, "t")


@pytest.mark.parametrize("alias, message", [
    ("T", r"^Alias must start with lower case character \[a-z\]$"),
    ("t) AS u", r"^Alias must match \[a-z\]\[A-Za-z0-9_\]\*$"),
])
def test_bad_alias_is_refused_before_anything_runs(loaded, capfd, alias, message):
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=message):
        loaded.sql("SELEC 1", alias=alias)
    # Nothing was parsed: the parser would have logged its error.
    assert "ERROR" not in capfd.readouterr().out
    assert loaded.get_table("t", 2).tuples() == [(1, 3), (2, 4)]


def test_statement_without_alias_fails_cleanly():
    db = zelkordb.db()
    with pytest.raises(RuntimeError):
        db.sql("SELEC 1")
    assert db.get_output_predicates() == []
