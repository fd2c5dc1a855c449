"""A negated atom of constants alone that a stored row matches (`not g(1)` with `g(1)` stored) makes its rule one that
cannot fire, as `not g0` does while `g0` holds: its file atom reads nothing, so a path of nothing to read or a file a
read would refuse fails nothing. Without such a row the rule fires and reads as before."""
import collections

import pytest

import zelkordb

THREADS = ["1", "4", "8"]
STORED = "g(1). e(1,2). g0. g(X)? e(X,Y)? g0?"
STORED_ROWS = {"g/1": [(1,)], "e/2": [(1, 2)], "g0/0": [()]}

PATHS = {
    "a missing file": "nope.csv",
    "an empty folder": "empty",
    "a pattern matching nothing": "empty/*.csv",
    "a file that is not UTF-8": "bad.csv",
}
NEGATED = ["not g(1)", "not e(1,2)", "not g0"]


def state(db):
    return {"%s/%d" % key: collections.Counter(db.get_table(*key).tuples()) for key in db.get_output_predicates()}


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "empty").mkdir()
    (tmp_path / "bad.csv").write_bytes(b"A,B\nx,1\n\xff\xfe,2\n")
    (tmp_path / "good.csv").write_text("A,B\nx,1\ny,2\n")
    return tmp_path


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("first", [True, False], ids=["negation first", "file atom first"])
@pytest.mark.parametrize("negated", NEGATED)
@pytest.mark.parametrize("path", sorted(PATHS))
def test_a_negated_stored_fact_keeps_the_file_of_its_rule_unread(files, path, negated, first, threads, distinct):
    db = zelkordb.db({"-t": threads, "-d": ""} if distinct else {"-t": threads})
    db.run(STORED)
    atom = '&read_csv("%s";; A)' % PATHS[path]
    body = "%s, %s" % ((negated, atom) if first else (atom, negated))
    db.run("s(A) :- %s. s(A)? w(5). w(X)?" % body)
    want = dict(STORED_ROWS, **{"s/1": [], "w/1": [(5,)]})
    assert state(db) == {key: collections.Counter(rows) for key, rows in want.items()}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("negated", ["not g(3)", "not e(2,1)", "not e(1,3)"])
def test_a_negated_fact_no_row_matches_lets_the_rule_read(files, negated, threads):
    db = zelkordb.db({"-t": threads})
    db.run(STORED)
    db.run('s(A) :- &read_csv("good.csv";; A), %s. s(A)?' % negated)
    assert sorted(db.get_table("s", 1).tuples()) == [("x",), ("y",)]
    with pytest.raises(RuntimeError, match="not valid UTF8"):
        db.run('t(A) :- &read_csv("bad.csv";; A), %s. t(A)?' % negated)
