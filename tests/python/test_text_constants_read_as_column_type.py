"""A text constant compared with a frame's datetime or bool column, or written in an atom at such a column, is read
as that type when the rule is planned: the rule answers wherever the column's atom stands (after another atom, where
the comparison is a join key, negated, in a recursion), as the rule written with that atom first does. A text that
is no such value is refused then, with the constant, the column's type and the rule, and nothing stored changes."""
import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

E = pd.DataFrame({"id": [1, 2, 3],
                  "t": pd.to_datetime(["2020-01-01 07:00:00", "2020-01-01 08:30:00", "2020-01-02"]),
                  "ok": [True, False, True]})
E2 = pd.DataFrame({"id": [1, 2], "t": pd.to_datetime(["2020-01-01 07:00:00", "2020-01-01 08:30:00"])})
FACTS = "f(1). f(2). f(3). n(1,3). n(3,2). "

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = [" ".join(f"{k}{v}" for k, v in flags.items()) for flags in FLAGS]

# (the rules with the column's atom after another atom, the same written another way, the q rows worked out by hand
# from E, E2 and FACTS)
CASES = [
    ('q(X) :- f(X), e(X,T,_), T == "2020-01-01 07:00:00".',
     'q(X) :- e(X,T,_), f(X), T == "2020-01-01 07:00:00".', [1]),
    ('q(X) :- f(X), e(X,T,_), "2020-01-01 08:30:00" == T.',
     'q(X) :- e(X,T,_), f(X), "2020-01-01 08:30:00" == T.', [2]),
    # A date alone is the midnight that starts it.
    ('q(X) :- f(X), e(X,T,_), T == "2020-01-02".', 'q(X) :- e(X,T,_), f(X), T == "2020-01-02".', [3]),
    ('q(X) :- f(X), e(X,"2020-01-01 08:30:00",_).', 'q(X) :- e(X,"2020-01-01 08:30:00",_), f(X).', [2]),
    ('q(X) :- f(X), e(X,_,B), B == "true".', 'q(X) :- e(X,_,B), f(X), B == "true".', [1, 3]),
    ('q(X) :- f(X), e(X,_,"False").', 'q(X) :- e(X,_,"False"), f(X).', [2]),
    ('q(X) :- f(X), not e2(X,"2020-01-01 08:30:00").',
     'q(X) :- f(X), not late(X). late(X) :- e2(X,T), T == "2020-01-01 08:30:00".', [1, 3]),
    ('q(X) :- f(X), e(X,"2020-01-01 07:00:00",_). q(Y) :- q(X), n(X,Y), e(Y,T,_), T >= "2020-01-02".',
     'q(X) :- e(X,"2020-01-01 07:00:00",_), f(X). q(Y) :- e(Y,T,_), T >= "2020-01-02", n(X,Y), q(X).', [1, 3]),
]


def answer(flags, rules):
    db = zelkordb.db(flags)
    db.load_df(E, "e")
    db.load_df(E2, "e2")
    db.run(FACTS + rules + " q(X)?")
    return sorted(x for (x,) in db.get_table("q", 1).tuples())


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("rules,other_way,want", CASES, ids=[case[0] for case in CASES])
def test_a_text_constant_reads_as_the_column_type_wherever_its_atom_stands(flags, rules, other_way, want):
    assert answer(flags, rules) == want
    assert answer(flags, other_way) == want


# (rule, the refusal's first line, the constant and the column's type as the refusal names them)
REFUSED = [
    ('q(X) :- f(X), e(X,T,_), T == "soon".', "Error parsing string to timestamp: soon",
     '"soon": STRING, T: TIMESTAMP in e/3'),
    ('q(X) :- e(X,T,_), T > "later".', "Error parsing string to timestamp: later",
     '"later": STRING, T: TIMESTAMP in e/3'),
    ('q(X) :- f(X), e(X,_,"yes").', "Error parsing string to boolean: yes", '"yes": STRING, BOOLEAN in e/3'),
    ('q(X) :- f(X), not e2(X,"2020-13-01 00:00:00").', "Error parsing string to timestamp: 2020-13-01 00:00:00",
     '"2020-13-01 00:00:00": STRING, TIMESTAMP in e2/2'),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("rule,first,sides", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_text_that_is_no_value_of_the_column_type_is_refused_when_planned(rule, first, sides, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(E, "e")
    db.load_df(E2, "e2")
    db.run("kept(1). kept(X)?")
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        db.run(FACTS + rule + " q(X)?")
    assert str(raised.value).split("\n")[:3] == [first, "In rule: " + rule, sides]
    assert snapshot(db) == before
