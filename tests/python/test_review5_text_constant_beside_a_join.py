"""A text constant compared with a DATE, TIMESTAMP or BOOLEAN column is read as that type wherever the column's
atom stands: alone, first, or joined after another atom. Only a variable shared by a text column and such a
column is a join key to refuse; an equality with a constant (or a constant written in the atom) is not one."""
import pathlib

import pytest
import zelkordb

ROWS = [(1, 2, "2020-01-01 07:00:00", "true", "2020-01-02"),
        (2, 3, "2020-01-01 08:00:00", "false", "2020-01-03")]


def program(path, body):
    pathlib.Path(path).write_text("X,Y,T,C,D\n" + "".join(",".join(map(str, row)) + "\n" for row in ROWS))
    return (f'e(X,Y,T,C,D) :- &read_csv("{path}"; sep=",", header=1, '
            f'columns="X:INTEGER;Y:INTEGER;T:TIMESTAMP;C:BOOLEAN;D:DATE"; X,Y,T,C,D). f(1). f(2). '
            f"q(X) :- {body}. q(X)?")


# (body, the X of the rows of ROWS that satisfy it, worked out by hand)
CASES = [
    ('f(X), e(X,Y,T,C,D), T == "2020-01-01 07:00:00"', [1]),
    ('f(X), e(X,Y,T,C,D), "2020-01-01 08:00:00" == T', [2]),
    ('f(X), e(X,Y,T,C,D), D == "2020-01-03"', [2]),
    ('f(X), e(X,Y,T,C,D), C == "true"', [1]),
    ('f(X), e(X,Y,T,C,"2020-01-02")', [1]),
    ('f(X), e(X,Y,T,"false",D)', [2]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("body,want", CASES, ids=[case[0] for case in CASES])
def test_a_text_constant_beside_a_join_reads_as_the_column_type(tmp_path, body, want, threads, distinct):
    db = zelkordb.db({"-t": threads, "-d": ""} if distinct else {"-t": threads})
    db.run(program(tmp_path / "e.csv", body))
    assert sorted(x for (x,) in db.get_table("q", 1).tuples()) == want


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("body,want", CASES, ids=[case[0] for case in CASES])
def test_the_same_comparison_with_the_column_atom_first(tmp_path, body, want, threads):
    db = zelkordb.db({"-t": threads})
    first, atom, *comparison = body.split(", ")
    db.run(program(tmp_path / "e.csv", ", ".join([atom, first] + comparison)))
    assert sorted(x for (x,) in db.get_table("q", 1).tuples()) == want
