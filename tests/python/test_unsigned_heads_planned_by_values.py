"""A head that rules fill from a UBIGINT column and signed columns is planned UBIGINT when no value it can receive is
negative: the signed values are copied (through joins, filters, equalities, a recursion) from stored columns that
hold none, or computed from such values without a difference, and where planning cannot bound them (a difference),
when none of them is negative. Whatever order the rules come in, with or without "-d", the rows are kept exactly; a
negative one keeps the head refused; a failed request puts a widened head back as it was."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = [" ".join(f"{k}{v}" for k, v in flags.items()) for flags in FLAGS]
BIG = 2**63 + 5
SIGNS = "Type mismatch: cannot combine negative values and values above 9223372036854775807 in one column."


def load(flags, q=(22, 22, 1)):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array([BIG, 1], dtype=np.uint64)}), "p")
    db.load_df(pd.DataFrame({"x": np.array(q, dtype=np.int8)}), "q")
    db.load_df(pd.DataFrame({"x": np.array([22, 3], dtype=np.int8), "y": np.array([3, 4], dtype=np.int8)}), "s")
    return db


# (rules, the r rows as a bag, worked out by hand from p = [BIG, 1], q = [22, 22, 1], s = [(22, 3), (3, 4)];
# whether they are a set anyway, as a recursion's heads are)
CASES = [
    ("r(X) :- q(X). r(X) :- p(X).", [1, 1, 22, 22, BIG], False),
    ("r(X) :- p(X). r(X) :- q(X), X > 0.", [1, 1, 22, 22, BIG], False),
    ("r(X) :- p(X). r(X) :- q(Y), X = Y.", [1, 1, 22, 22, BIG], False),
    ("r(X) :- p(X). r(Y) :- q(X), s(X,Y).", [1, 3, 3, BIG], False),
    ("r(X) :- p(X). r(X) :- q(Y), X = Y + 1.", [1, 2, 23, 23, BIG], False),
    ("r(X) :- p(X). r(X) :- q(Y), X = Y - 1.", [0, 1, 21, 21, BIG], False),
    ("r(X) :- p(X). r(X) :- q(X). r(Y) :- r(X), s(X,Y).", [1, 3, 4, 22, BIG], True),
    ("t(X) :- q(X). t(X) :- r(X). r(X) :- p(X). r(X) :- t(X).", [1, 22, BIG], True),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("rules,bag,recursive", CASES, ids=[case[0] for case in CASES])
def test_unsigned_and_non_negative_signed_values_meet_in_a_ubigint_head(flags, rules, bag, recursive):
    db = load(flags)
    db.run(rules + " r(X)?")
    table = db.get_table("r", 1)
    assert sorted(x for (x,) in table.tuples()) == (sorted(set(bag)) if "-d" in flags or recursive else bag)
    assert table.to_df().dtypes.tolist() == [np.dtype("uint64")]


# Rules whose signed values are negative, bounded by planning or not: the UBIGINT value is refused when stored.
REFUSED = [
    ("r(X) :- p(X). r(X) :- q(X).", (22, -1)),
    ("r(X) :- p(X). r(-5) :- q(_).", (22,)),
    ("r(X) :- p(X). r(X) :- q(Y), X = Y + 1.", (22, -3)),
    ("r(X) :- p(X). r(X) :- q(Y), X = Y - 1.", (22, 0)),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("rules,q", REFUSED, ids=[case[0] for case in REFUSED])
def test_values_that_may_be_negative_keep_the_head_refused(flags, rules, q):
    db = load(flags, q)
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        db.run(rules + " r(X)?")
    assert str(raised.value).split("\n")[0] == SIGNS
    assert snapshot(db) == before


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_failed_request_puts_a_head_widened_to_ubigint_back(flags):
    db = load(flags)
    db.load_df(pd.DataFrame({"x": np.array([7, 7], dtype=np.int16)}), "r")
    before = snapshot(db)
    # r's stratum widens it to UBIGINT; the next one is refused when planned.
    with pytest.raises(RuntimeError, match="^Invalid type conversion from ConstantType"):
        db.run('r(X) :- p(X). r(X) :- q(X). z(Y) :- r(X), Y = "a" + X. z(Y)?')
    assert snapshot(db) == before
    assert db.get_table("r", 1).to_df().dtypes.tolist() == [np.dtype("int16")]
    db.run("r(X) :- p(X). r(X) :- q(X). r(X)?")
    stored = [7] if "-d" in flags else [7, 7]
    assert sorted(x for (x,) in db.get_table("r", 1).tuples()) == sorted(
        stored + ([1, 22, BIG] if "-d" in flags else [1, 1, 22, 22, BIG]))
