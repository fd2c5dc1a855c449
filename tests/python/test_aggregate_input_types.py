"""Aggregates and arithmetic over BOOLEAN, TIMESTAMP and DATE values: #min and #max of booleans are answered
(false below true) as #count of each type is; #sum and #avg of them, and arithmetic on a BOOLEAN, are refused when
the rule is planned with the engine's text, the rule and the variable with its type, in Datalog and in SQL, and
leave what is stored as it was. The conversion the refusal offers loads."""
import datetime

import pandas as pd
import pytest

import zelkordb
from conftest import assert_in_order, snapshot

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1-d", "t8-d"]
BOOLS = pd.DataFrame({"k": [1, 1, 2, 3, 3], "i": [0, 1, 2, 3, 4], "b": [True, False, True, False, False]})
STAMPS = pd.DataFrame({"k": [1, 1, 2], "t": pd.to_datetime(["2020-01-01", "2020-01-02 10:00", "1969-07-20"])})
DATES = [(1, datetime.date(2020, 1, 2)), (1, datetime.date(2020, 1, 5)), (2, datetime.date(1960, 3, 1))]


def loaded(tmp_path, flags):
    db = zelkordb.db(flags)
    db.load_df(BOOLS, "e")
    db.load_df(STAMPS, "ts")
    path = tmp_path / "dates.csv"
    path.write_text("K,D\n" + "".join("%d,%s\n" % (k, d.isoformat()) for k, d in DATES))
    db.run('ds(K,D) :- &read_csv("%s";header=1,columns="K:BIGINT;D:DATE";K,D). ds(K,D)?' % path)
    return db


def by_key(rows):
    groups = {}
    for k, v in rows:
        groups.setdefault(k, []).append(v)
    return groups


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_min_max_and_count_of_booleans_instants_and_dates(tmp_path, flags):
    db = loaded(tmp_path, flags)
    db.run("bmin(K,M) :- e(K,_,_), M = #min{B : e(K,_,B)}. bmax(K,M) :- e(K,_,_), M = #max{B : e(K,_,B)}. "
           "ball(L,H,C) :- L = #min{B,I : e(_,I,B)}, H = #max{B,I : e(_,I,B)}, C = #count{B,I : e(_,I,B)}. "
           "tcount(K,C) :- ts(K,_), C = #count{T : ts(K,T)}. dcount(C) :- C = #count{D,K : ds(K,D)}. "
           "tmax(M) :- M = #max{T,K : ts(K,T)}. "
           "bmin(K,M)? bmax(K,M)? ball(L,H,C)? tcount(K,C)? dcount(C)? tmax(M)?")
    groups = by_key(zip(BOOLS.k, BOOLS.b))
    assert sorted(set(map(tuple, db.get_table("bmin", 2).to_df().values.tolist()))) == \
        sorted((k, min(v)) for k, v in groups.items())
    assert sorted(set(map(tuple, db.get_table("bmax", 2).to_df().values.tolist()))) == \
        sorted((k, max(v)) for k, v in groups.items())
    frame = db.get_table("bmin", 2).to_df()
    assert str(frame.dtypes.iloc[1]) == "bool"
    assert db.get_table("ball", 3).to_df().values.tolist() == [[False, True, len(BOOLS)]]
    assert sorted(set(db.get_table("tcount", 2).tuples())) == sorted(
        (k, len(v)) for k, v in by_key(zip(STAMPS.k, STAMPS.t)).items())
    assert db.get_table("dcount", 1).tuples() == [(len(DATES),)]
    assert list(db.get_table("tmax", 1).to_df().iloc[:, 0]) == [STAMPS.t.max()]
    db.sql("SELECT e.k, MIN(e.b), MAX(e.b), COUNT(e.b) FROM e(k, i, b) AS e GROUP BY e.k", alias="q")
    assert sorted(map(tuple, db.get_table("q", 4).to_df().values.tolist())) == \
        sorted((k, min(v), max(v), len(v)) for k, v in groups.items())


BOOLEAN_TAIL = 'load the column as numbers (a frame\'s column by .astype("int64")) to add it up'
TOTAL = [(int(BOOLS.b.sum()),)]
MEANS = sorted((k, sum(v) / len(v)) for k, v in by_key(zip(BOOLS.k, BOOLS.b)).items())
# (call over e(K,I,B), ts(K,T) and ds(K,D); the message's first line; the parts after it, in order; for the
# refusals that offer a conversion, the rows the call gives once the column is loaded as int64).
REFUSED = [
    ("s(S) :- S = #sum{B,I : e(_,I,B)}. s(S)?", "Unimplemented type for sum operation!",
     ["In rule: s(S) :- S == #sum{B,I:e(_,I,B)}.", "B: BOOLEAN in e/3", "#sum and #avg take numbers",
      BOOLEAN_TAIL], TOTAL),
    ("s(K,S) :- e(K,_,_), S = #avg{B,I : e(K,I,B)}. s(K,S)?", "Unimplemented type for avg operation!",
     ["In rule: s(K,S) :- e(K,_,_), S == #avg{B,I:e(K,I,B)}.", "B: BOOLEAN in e/3", BOOLEAN_TAIL], MEANS),
    ("s(S) :- S = #sum{T,K : ts(K,T)}.", "Unimplemented type for sum operation!",
     ["T: TIMESTAMP in ts/2", "#sum and #avg take numbers", "add up differences of two TIMESTAMPs"], None),
    ("s(K,S) :- ts(K,_), S = #avg{T : ts(K,T)}.", "Unimplemented type for avg operation!",
     ["T: TIMESTAMP in ts/2"], None),
    ("s(S) :- S = #sum{D,K : ds(K,D)}.", "Unimplemented type for sum operation!",
     ["D: DATE in ds/2", "add up differences of two DATEs"], None),
    ("s(S) :- S = #avg{D,K : ds(K,D)}.", "Unimplemented type for avg operation!", ["D: DATE in ds/2"], None),
    ("s(K,Y) :- e(K,_,B), Y = B + 0.", "Invalid type conversion from ConstantType",
     ["In rule: s(K,Y) :- e(K,_,B), Y == B+0.", "B: BOOLEAN in e/3", "a BOOLEAN or STRING comparisons"], None),
    ("s(K) :- e(K,I,B), B * I > 0.", "Invalid type conversion from ConstantType", ["B: BOOLEAN in e/3"], None),
    ("SELECT SUM(e.b) FROM e(k, i, b) AS e", "Unimplemented type for sum operation!",
     ["In rule: ", "e.b: BOOLEAN in e/3", BOOLEAN_TAIL], TOTAL),
    ("SELECT e.k, AVG(e.b) FROM e(k, i, b) AS e GROUP BY e.k", "Unimplemented type for avg operation!",
     ["e.b: BOOLEAN in e/3"], MEANS),
    ("SELECT SUM(t.t) FROM ts(k, t) AS t", "Unimplemented type for sum operation!", ["t.t: TIMESTAMP in ts/2"],
     None),
    ("SELECT e.b + 0 FROM e(k, i, b) AS e", "Invalid type conversion from ConstantType",
     ["e.b: BOOLEAN in e/3"], None),
]


def run(db, call):
    """The rows of the call's result: the statement's, or the program's query."""
    if call.startswith("SELECT"):
        db.sql(call, alias="q")
        return sorted(set(db.get_table("q").tuples()))
    db.run(call)
    return sorted(set(db.get_table("s").tuples()))


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("call, first, parts, converted", REFUSED, ids=[c[0] for c in REFUSED])
def test_sum_avg_and_arithmetic_of_booleans_and_instants_are_refused_when_planned(tmp_path, flags, call, first,
                                                                                   parts, converted):
    db = loaded(tmp_path, flags)
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        run(db, call)
    assert_in_order(str(raised.value), first + "\n", parts)
    assert snapshot(db) == before
    if converted is not None:
        # What the refusal offers: the column loaded as numbers adds up.
        db = zelkordb.db(flags)
        db.load_df(BOOLS.assign(b=BOOLS.b.astype("int64")), "e")
        assert run(db, call) == converted
