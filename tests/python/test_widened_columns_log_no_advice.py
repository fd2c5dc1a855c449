"""A rule that derives a wider type than a predicate stores (a counter from a UTINYINT fact, a float into integer
rows, a frame's int32 column) widens the stored rows, in a recursion on every pass that needs it. No directive
sets a predicate's types, so the log gives no advice to set them: the rows come out right and nothing about
casting or directives is printed."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

# (program, the predicate and its rows worked out by hand)
CASES = [
    ("d(0). d(D1) :- d(D), D < 5, D1 = D + 1. d(X)?", ("d", 1), [(0,), (1,), (2,), (3,), (4,), (5,)]),
    ("e(1,2). e(2,3). r(X,0) :- e(X,_). r(Y,D1) :- r(X,D), e(X,Y), D1 = D + 1. r(X,D)?", ("r", 2),
     [(1, 0), (2, 0), (2, 1), (3, 1), (3, 2)]),
    ("p(1). q(2.5). p(X) :- q(X). p(X)?", ("p", 1), [(1.0,), (2.5,)]),
    ("w(X) :- f(X). w(Y) :- w(X), X < 3, Y = X + 1. w(X)?", ("w", 1), [(1,), (2,), (3,)]),
]

FLAGS = [{"-t": "1"}, {"-t": "2"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = [" ".join(f"{k}{v}" for k, v in flags.items()) for flags in FLAGS]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("program,predicate,rows", CASES, ids=[case[0] for case in CASES])
def test_a_widened_column_logs_no_advice_to_set_types(capfd, flags, program, predicate, rows):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array([1], dtype="int32")}), "f")
    capfd.readouterr()
    for _ in range(2):
        db.run(program)
        printed = capfd.readouterr().out
        assert "Casting predicate tables" not in printed
        assert "directives" not in printed
    got = db.get_table(*predicate).tuples()
    assert sorted(set(got)) == sorted(rows)
