"""A rule set that copies a UBIGINT column holding values of 2^63 or more and a signed column holding only
non-negative values into one predicate: UBIGINT holds every value, so the rows are kept exactly. A refusal
leaves every stored predicate as it was."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = [" ".join(f"{k}{v}" for k, v in f.items()) for f in FLAGS]

# (unsigned values, signed dtype, signed values): every signed value is non-negative.
CASES = [
    ([2**63 + 5, 1], np.int8, [22]),
    ([2**64 - 2, 0], np.int16, [0, 3]),
    ([2**63], np.int64, [2**63 - 1, 41]),
]


def load(flags, unsigned, dtype, signed):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array(unsigned, dtype=np.uint64)}), "p")
    db.load_df(pd.DataFrame({"x": np.array(signed, dtype=dtype)}), "q")
    db.load_df(pd.DataFrame({"x": np.array([7, 7], dtype=np.int16)}), "r")
    return db


def dumps(db):
    return {name: sorted(db.get_table(name, 1).tuples()) for name in "pqr"}


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("unsigned,dtype,signed", CASES)
def test_unsigned_and_non_negative_signed_rows_meet_exactly(flags, unsigned, dtype, signed):
    db = load(flags, unsigned, dtype, signed)
    db.run("r(X) :- p(X). r(X) :- q(X). r(X)?")
    rows = [7, 7] + unsigned + signed
    expected = sorted(set(rows)) if "-d" in flags else sorted(rows)
    assert sorted(x for (x,) in db.get_table("r", 1).tuples()) == expected


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("unsigned,dtype,signed", CASES)
def test_meeting_never_wraps_and_a_refusal_changes_nothing(flags, unsigned, dtype, signed):
    db = load(flags, unsigned, dtype, signed)
    before = dumps(db)
    try:
        db.run("r(X) :- p(X). r(X) :- q(X). r(X)?")
    except RuntimeError:
        assert dumps(db) == before
        return
    rows = [7, 7] + unsigned + signed
    expected = sorted(set(rows)) if "-d" in flags else sorted(rows)
    assert sorted(x for (x,) in db.get_table("r", 1).tuples()) == expected


def sql_append(flags, stored, statement):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"a": np.array(stored, dtype=np.int8), "b": ["x", "y"]}), "emp")
    db.load_df(pd.DataFrame({"a": np.array([5, 6], dtype=np.int64), "b": ["p", "q"],
                             "u": np.array([2**63 + 1, 3], dtype=np.uint64)}), "src")
    before = {name: sorted(db.get_table(name, arity).tuples()) for name, arity in db.get_output_predicates()}
    return db, before


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_sql_appends_unsigned_rows_to_non_negative_signed_rows(flags):
    db, _ = sql_append(flags, [1, 2], "")
    db.sql("SELECT s.u, s.b FROM src(a, b, u) AS s", alias="emp", overwrite=False)
    assert sorted(db.get_table("emp", 2).tuples()) == [(1, "x"), (2, "y"), (3, "q"), (2**63 + 1, "p")]


# (stored signed values, statement appended to them): each is refused, and nothing stored changes.
REFUSED_APPENDS = [
    ([-1, 2], "SELECT s.u, s.b FROM src(a, b, u) AS s"),
    ([1, 2], "SELECT s.b, s.a FROM src(a, b, u) AS s"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("stored,statement", REFUSED_APPENDS)
def test_a_refused_sql_append_changes_nothing_stored(flags, stored, statement):
    db, before = sql_append(flags, stored, statement)
    with pytest.raises(RuntimeError, match="Type mismatch"):
        db.sql(statement, alias="emp", overwrite=False)
    assert {name: sorted(db.get_table(name, arity).tuples()) for name, arity in db.get_output_predicates()} == before
