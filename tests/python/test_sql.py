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
    with pytest.raises(ValueError, match=message):
        loaded.sql("SELEC 1", alias=alias)
    # Nothing was parsed: the parser would have logged its error.
    assert "ERROR" not in capfd.readouterr().out
    assert loaded.get_table("t", 2).tuples() == [(1, 3), (2, 4)]


def test_statement_without_alias_fails_cleanly():
    db = zelkordb.db()
    with pytest.raises(RuntimeError):
        db.sql("SELEC 1")
    assert db.get_output_predicates() == []


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("alias", ["", "r"])
@pytest.mark.parametrize("ending", [";", " ;\n", "\n", ""])
def test_trailing_semicolon_is_taken_alike_with_and_without_alias(threads, alias, ending):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"k": [1, 2], "v": [3, 4]}), "src")
    db.sql("SELECT s.k FROM src(k, v) AS s" + ending, alias=alias)
    assert sorted(db.get_table(alias or "query", 1).tuples()) == [(1,), (2,)]


@pytest.mark.parametrize("alias", ["", "r"])
@pytest.mark.parametrize("statement, line, source, caret", [
    ("SELEC 1", 1, "SELEC 1", 0),
    ("SELECT s.k\nFROM src(k, v) AS s WHERE ,", 2, "FROM src(k, v) AS s WHERE ,", 26),
    ("SELECT s.k FROM src(k, v) AS s;;", 1, "SELECT s.k FROM src(k, v) AS s;;", 31),
    # The line is shown without the carriage returns of a string, and the caret counts none.
    ("SELECT 'a\rb\rc' FROM src(k, v) AS s WHERE ,", 1, "SELECT 'abc' FROM src(k, v) AS s WHERE ,", 39),
])
def test_parse_error_points_into_the_statement(alias, statement, line, source, caret):
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(RuntimeError) as failed:
        db.sql(statement, alias=alias)
    lines = str(failed.value).split("\n")
    assert f"line {line} :" in lines[1]
    assert lines[-2] == "  " + source
    assert lines[-1] == " " * (2 + caret) + "^"
