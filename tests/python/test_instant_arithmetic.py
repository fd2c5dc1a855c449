"""Arithmetic between DATEs and between TIMESTAMPs: the difference of two of one kind is a BIGINT number of days
or microseconds, in Datalog and in SQL, alone or inside longer arithmetic and comparisons; every other arithmetic
on them is refused when the rule is planned, naming the rule and each operand with its type, and leaves what is
stored as it was."""
import datetime

import pandas as pd
import pytest

import zelkordb
from conftest import assert_in_order, snapshot

UNTYPED = "Invalid type conversion from ConstantType"
TAKES = "a DATE or TIMESTAMP takes comparisons and the difference of two of its type"
EPOCH = datetime.datetime(1970, 1, 1)
DAY_US = 86400 * 10 ** 6

# Rows of t(k, a, b, c, d): TIMESTAMPs a, b from a frame; DATEs c, d read from CSV. Before 1970 as after, and to
# the microsecond.
STAMPS = [
    (1, datetime.datetime(2020, 1, 2), datetime.datetime(2020, 1, 1), datetime.date(2020, 3, 1),
     datetime.date(2019, 3, 1)),
    (2, datetime.datetime(1969, 12, 31, 23, 59, 59, 500000), datetime.datetime(1970, 1, 1, 0, 0, 1),
     datetime.date(1969, 12, 1), datetime.date(1970, 1, 2)),
    (3, datetime.datetime(2021, 6, 1, 12, 30, 0, 123456), datetime.datetime(2021, 6, 1, 12, 30, 0, 123456),
     datetime.date(2000, 2, 29), datetime.date(2000, 2, 29)),
]


def micros(value):
    return (value - EPOCH) // datetime.timedelta(microseconds=1)


def days(value):
    return (value - EPOCH.date()).days


def trunc_div(a, b):
    quotient = abs(a) // abs(b)
    return quotient if (a >= 0) == (b >= 0) else -quotient


def loaded(tmp_path, threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"k": [r[0] for r in STAMPS], "a": pd.to_datetime([r[1] for r in STAMPS]),
                             "b": pd.to_datetime([r[2] for r in STAMPS])}), "ts")
    path = tmp_path / "dates.csv"
    path.write_text("K,C,D\n" + "".join("%d,%s,%s\n" % (r[0], r[3].isoformat(), r[4].isoformat()) for r in STAMPS))
    db.run('ds(K,C,D) :- &read_csv("%s";header=1,columns="K:BIGINT;C:DATE;D:DATE";K,C,D). ds(K,C,D)?' % path)
    return db


# (rule for r/2 over ts(K,A,B) and ds(K,C,D), the rows computed in Python from STAMPS).
DIFFERENCES = [
    ("r(K,X) :- ts(K,A,B), X = A - B.", [(k, micros(a) - micros(b)) for k, a, b, _, _ in STAMPS]),
    ("r(K,X) :- ds(K,C,D), X = C - D.", [(k, days(c) - days(d)) for k, _, _, c, d in STAMPS]),
    ("r(K,X) :- ts(K,A,B), X = B - A.", [(k, micros(b) - micros(a)) for k, a, b, _, _ in STAMPS]),
    ("r(K,X) :- ts(K,A,B), X = A - B + K.", [(k, micros(a) - micros(b) + k) for k, a, b, _, _ in STAMPS]),
    ("r(K,X) :- ds(K,C,D), X = 2 * (C - D).", [(k, 2 * (days(c) - days(d))) for k, _, _, c, d in STAMPS]),
    ("r(K,X) :- ts(K,A,B), X = (A - B) / 1000000.",
     [(k, trunc_div(micros(a) - micros(b), 10 ** 6)) for k, a, b, _, _ in STAMPS]),
    ("r(K,X) :- ts(K,A,B), ds(K,C,D), X = A - B - (C - D).",
     [(k, micros(a) - micros(b) - (days(c) - days(d))) for k, a, b, c, d in STAMPS]),
    ("r(K,X) :- ds(K,C,D), X = -(C - D).", [(k, days(d) - days(c)) for k, _, _, c, d in STAMPS]),
    # Compared, with nothing assigned from it.
    ("r(K,X) :- ts(K,A,B), A - B > 0, X = K.", [(k, k) for k, a, b, _, _ in STAMPS if micros(a) - micros(b) > 0]),
    ("r(K,X) :- ds(K,C,D), C - D >= 366, X = K.", [(k, k) for k, _, _, c, d in STAMPS if days(c) - days(d) >= 366]),
    ("r(K,X) :- ts(K,A,B), ds(K,C,D), A - B < C - D, X = C - D.",
     [(k, days(c) - days(d)) for k, a, b, c, d in STAMPS if micros(a) - micros(b) < days(c) - days(d)]),
    # In the head.
    ("r(K,A - B) :- ts(K,A,B).", [(k, micros(a) - micros(b)) for k, a, b, _, _ in STAMPS]),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("rule, expected", DIFFERENCES, ids=[case[0] for case in DIFFERENCES])
def test_a_difference_of_two_instants_is_a_bigint_count(tmp_path, threads, distinct, rule, expected):
    db = loaded(tmp_path, threads, distinct)
    db.run(rule + " r(K,X)?")
    table = db.get_table("r", 2)
    assert sorted(table.tuples()) == sorted(expected)
    assert str(table.to_df().dtypes.iloc[1]) == "int64"


@pytest.mark.parametrize("threads", ["1", "8"])
def test_sql_subtracts_two_instants_into_a_number(tmp_path, threads):
    db = loaded(tmp_path, threads, False)
    db.sql("SELECT t.k, t.a - t.b AS d FROM ts(k, a, b) AS t WHERE t.a - t.b >= 0", alias="q")
    assert sorted(db.get_table("q", 2).tuples()) == sorted(
        (k, micros(a) - micros(b)) for k, a, b, _, _ in STAMPS if micros(a) >= micros(b))
    db.sql("SELECT s.K, s.C - s.D FROM ds(K, C, D) AS s", alias="w")
    assert sorted(db.get_table("w", 2).tuples()) == sorted((k, days(c) - days(d)) for k, _, _, c, d in STAMPS)


# (rule or statement over ts(K,A,B) and ds(K,C,D), the parts the refusal holds in their order).
REFUSED = [
    ("r(X) :- ts(K,A,B), X = A + B.", ["In rule: r(X) :- ts(K,A,B), X == A+B.", "A: TIMESTAMP in ts/3",
                                       "B: TIMESTAMP in ts/3", TAKES]),
    ("r(X) :- ts(K,A,B), X = A * B.", ["X == A*B.", "A: TIMESTAMP in ts/3", "B: TIMESTAMP in ts/3", TAKES]),
    ("r(X) :- ts(K,A,B), X = A / B.", ["X == A/B.", "A: TIMESTAMP in ts/3", TAKES]),
    ("r(X) :- ds(K,C,D), X = C + D.", ["X == C+D.", "C: DATE in ds/3", "D: DATE in ds/3", TAKES]),
    ("r(X) :- ds(K,C,D), X = C * D.", ["X == C*D.", "C: DATE in ds/3", TAKES]),
    # A DATE is no TIMESTAMP, either way round.
    ("r(X) :- ts(K,A,B), ds(K,C,D), X = C - A.", ["X == C-A.", "C: DATE in ds/3", "A: TIMESTAMP in ts/3", TAKES]),
    ("r(X) :- ts(K,A,B), ds(K,C,D), X = A - C.", ["X == A-C.", "A: TIMESTAMP in ts/3", "C: DATE in ds/3", TAKES]),
    # Only a whole difference is a number: not an instant less a difference, nor a sum before one.
    ("r(X) :- ds(K,C,D), X = C - D - C.", ["X == C-D-C.", "C: DATE in ds/3", "D: DATE in ds/3", TAKES]),
    ("r(X) :- ds(K,C,D), X = K + C - D.", ["X == K+C-D.", "C: DATE in ds/3", TAKES]),
    ("r(X) :- ds(K,C,D), X = C - D * 2.", ["X == C-D*2.", "D: DATE in ds/3", TAKES]),
    ("r(X) :- ts(K,A,B), X = A + 1.", ["X == A+1.", "A: TIMESTAMP in ts/3", TAKES]),
    # Compared, not assigned.
    ("r(K) :- ts(K,A,B), A + B > A.", ["In rule: r(K) :- ts(K,A,B), A+B > A.", "A: TIMESTAMP in ts/3", TAKES]),
    ("r(K) :- ds(K,C,D), C * 2 < D - C.", ["C*2 < D-C.", "C: DATE in ds/3", TAKES]),
]
REFUSED_SQL = [
    ("SELECT t.a + t.b FROM ts(k, a, b) AS t", ["t.a: TIMESTAMP in ts/3", "t.b: TIMESTAMP in ts/3", TAKES]),
    ("SELECT t.k FROM ts(k, a, b) AS t WHERE t.a * t.b > t.a", ["t.a: TIMESTAMP in ts/3", TAKES]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("call, parts", REFUSED + REFUSED_SQL, ids=[c[0] for c in REFUSED + REFUSED_SQL])
def test_other_arithmetic_on_instants_is_refused_when_planned(tmp_path, threads, call, parts):
    db = loaded(tmp_path, threads, False)
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        if call.startswith("SELECT"):
            db.sql(call, alias="q")
        else:
            db.run(call + " r(X)?" if call.startswith("r(X)") else call + " r(K)?")
    text = str(raised.value)
    assert text.startswith(UNTYPED + "\nIn rule: "), text
    assert_in_order(text, UNTYPED + "\n", parts)
    assert snapshot(db) == before
