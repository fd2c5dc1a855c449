"""A text and a DATE as join keys: refused when the rule is planned, in either order, as a text and a TIMESTAMP
are. A join key is cast, and a text cast to a DATE is read as an integer, so the text probe found no date and
its negation kept every row. Comparisons of the two in one atom's row keep reading the text as a date."""
import pathlib

import pytest
import zelkordb

REFUSED = "Unimplemented type for select operation!"


def dates(path):
    pathlib.Path(path).write_text("ID,D,S\n1,2020-01-02,2020-01-02\n2,2021-05-06,2021-05-06\n")
    return (f'd(ID,D) :- &read_csv("{path}"; sep=",", header=1, columns="ID:BIGINT;D:DATE;S:STRING"; ID, D). '
            f's(ID,S) :- &read_csv("{path}"; sep=",", header=1, columns="ID:BIGINT;D:DATE;S:STRING"; ID, S). ')


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("rule", [
    "q(I) :- s(I,X), d(I,X). q(I)?",
    "q(I) :- d(I,X), s(I,X). q(I)?",
    "q(I) :- s(I,X), d(I,Y), X == Y. q(I)?",
    "q(I) :- d(I,Y), s(I,X), Y == X. q(I)?",
    "q(I) :- s(I,X), not d(I,X). q(I)?",
    "q(I) :- d(I,X), not s(I,X). q(I)?",
])
def test_a_text_and_a_date_as_join_keys_are_refused_before_anything_runs(tmp_path, threads, rule):
    db = zelkordb.db({"-t": threads})
    with pytest.raises(RuntimeError) as raised:
        db.run(dates(tmp_path / "d.csv") + rule)
    assert str(raised.value).startswith(REFUSED)
    assert "DATE" in str(raised.value) and "STRING" in str(raised.value)
    assert "q" not in {name for name, _ in db.get_output_predicates()}


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_text_compared_with_a_date_of_the_same_row_still_reads_as_a_date(tmp_path, threads):
    path = tmp_path / "r.csv"
    path.write_text("ID,D,S\n1,2020-01-02,2020-1-2\n2,2021-05-06,2021-05-07\n")
    db = zelkordb.db({"-t": threads})
    db.run(f'r(ID,D,S) :- &read_csv("{path}"; sep=",", header=1, columns="ID:BIGINT;D:DATE;S:STRING"; ID, D, S). '
           "q(I) :- r(I,D,S), D == S. q(I)?")
    assert db.get_table("q", 1).tuples() == [(1,)]
