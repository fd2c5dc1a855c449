"""An answer of no rows reads back as a frame of its head's columns and no row, however little typed them. A column
that no row and no typed source ever typed is a column of text (dtype object), as a write of it gives a STRING
column; a column that a typed source gives keeps that source's dtype."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_footer import column_types

# Typed sources of no answer: an int64 and a text column of a frame, and a float64 column.
FRAME = pd.DataFrame({"n": np.array([1, 2], dtype=np.int64), "s": ["a", "b"], "f": np.array([0.5, 1.5])})

# (name, program whose q derives nothing, arity of q, dtype of each column)
SHAPES = [
    ("an undefined predicate", "q(X) :- nothing(X).", 1, ["object"]),
    ("an untyped predicate upstream", "e(X) :- nothing(X). q(X) :- e(X).", 1, ["object"]),
    ("three columns", "q(X,Y,Z) :- nothing(X,Y,Z).", 3, ["object"] * 3),
    ("a comparison", "q(X) :- nothing(X), X > 3.", 1, ["object"]),
    ("arithmetic", "q(X) :- nothing(Y), X = Y + 1.", 1, ["object"]),
    ("an aggregate", "q(S) :- S = #sum{X : nothing(X)}.", 1, ["object"]),
    ("a grouped aggregate", "q(X,S) :- S = #min{Y ; X : nothing(X,Y)}.", 2, ["object", "object"]),
    ("a recursion", "q(X,Y) :- nothing(X,Y). q(X,Z) :- q(X,Y), nothing(Y,Z).", 2, ["object", "object"]),
    ("a negation of the untyped", "q(X) :- nothing(X), not other(X).", 1, ["object"]),
    # Typed columns beside none: the frame's own dtypes.
    ("typed columns filtered out", "q(N,S,F) :- src(N,S,F), N > 5.", 3, ["int64", "object", "float64"]),
    ("typed columns negated away", "q(N,S) :- src(N,S,F), not src(N,S,F).", 2, ["int64", "object"]),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("named", [False, True], ids=["default names", "given names"])
@pytest.mark.parametrize("name,program,arity,dtypes", SHAPES, ids=[s[0] for s in SHAPES])
def test_an_answer_of_no_rows_is_a_frame_of_its_columns(name, program, arity, dtypes, named, threads, distinct):
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.load_df(FRAME, "src")
    head = "q(%s)?" % ",".join("Q%d" % i for i in range(arity))
    db.run(program + " " + head)
    table = db.get_table("q", arity)
    assert table.tuples() == [] and len(table) == 0
    names = ["c%d" % i for i in range(arity)] if named else []
    frame = table.to_df(names) if named else table.to_df()
    assert list(frame.columns) == (names or ["COL_%d" % i for i in range(arity)])
    assert len(frame) == 0
    assert [str(t) for t in frame.dtypes] == dtypes


def test_an_untyped_answer_reads_as_its_write_types_it(tmp_path, monkeypatch):
    # The frame of an untyped answer and the Parquet file that a write of the same body leaves agree: text.
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db({"-t": "2"})
    db.run('&write_parquet("o.parquet"; single_file=1; X, Y) :- nothing(X, Y). q(X, Y) :- nothing(X, Y). q(A, B)?')
    assert column_types("o.parquet") == [("X", "BYTE_ARRAY", "UTF8"), ("Y", "BYTE_ARRAY", "UTF8")]
    assert [str(t) for t in db.get_table("q", 2).to_df().dtypes] == ["object", "object"]


def test_an_untyped_answer_takes_its_type_from_later_rows():
    # Reading the empty answer fixes no type: a later request's integers still type the column.
    db = zelkordb.db({"-t": "2"})
    db.run("q(X) :- nothing(X). q(X)?")
    assert [str(t) for t in db.get_table("q", 1).to_df().dtypes] == ["object"]
    db.load_df(pd.DataFrame({"n": np.array([7, 8], dtype=np.int64)}), "more")
    db.run("q(X) :- more(X). q(X)?")
    frame = db.get_table("q", 1).to_df()
    assert str(frame.dtypes.iloc[0]) == "int64" and sorted(frame["COL_0"].tolist()) == [7, 8]
