"""Types that no row gave refuse no later row: a predicate that holds no row (typed by a rule that derived nothing or
could not fire, or by files of no row: a header alone, an empty file) takes a later row's type where that row does
not fit its types, as in a fresh db, whether the row comes from a rule, a fact or a frame, in the same request or a
later one. A rule whose files hold no row derives nothing, so its types give way to another rule's. Where the later
row fits, the column meets it as usual; once a row is stored, its types refuse as before."""
import collections

import numpy as np
import pandas as pd
import pytest

import zelkordb

THREADS = ["1", "4", "8"]


def flags(threads, distinct):
    return {"-t": threads, "-d": ""} if distinct else {"-t": threads}


def state(db):
    """Every stored predicate: its rows with their counts and its dtypes."""
    out = {}
    for name, arity in db.get_output_predicates():
        table = db.get_table(name, arity)
        out["%s/%d" % (name, arity)] = (collections.Counter(table.tuples()),
                                        [str(t) for t in table.to_df().dtypes])
    return out


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ds").mkdir()
    (tmp_path / "ds" / "a1.csv").write_text("A,B\n1,x\n")
    (tmp_path / "ds" / "a2.csv").write_text("A,B\nzz,y\n")
    return tmp_path


READ = '&read_csv("ds";; A,B)'
# A rule over ds that cannot fire: its head is typed as the read's first file gives it (A BIGINT), no row.
SKIPPED = [
    ("a negated 0-ary atom that holds", "h(A,B) :- %s, not g0. h(A,B)?" % READ),
    ("the negated atom first", "h(A,B) :- not g0, %s. h(A,B)?" % READ),
    ("an atom of constants no row matches", "h(A,B) :- %s, e(7). h(A,B)?" % READ),
]
FIRING = [
    ("the same read fires", "h(A,B) :- %s. h(A,B)?" % READ),
    ("it fires beside a stored row", "h(A,B) :- %s, e(1). h(A,B)?" % READ),
    ("a rule over another head", 'g(A) :- &read_csv("ds";; A,B). h(A,B) :- g(A), B = "w". h(A,B)?'),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("firing", [f[1] for f in FIRING], ids=[f[0] for f in FIRING])
@pytest.mark.parametrize("skipped", [s[1] for s in SKIPPED], ids=[s[0] for s in SKIPPED])
def test_a_skipped_rules_types_give_way_to_a_later_read_of_the_same_files(folder, skipped, firing, threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    fresh = zelkordb.db(flags(threads, distinct))
    for engine in (db, fresh):
        engine.run("g0. e(1). g0? e(X)?")
    db.run(skipped)
    assert state(db)["h/2"] == (collections.Counter(), ["int64", "object"])
    db.run(firing)
    fresh.run(firing)
    assert state(db) == state(fresh)
    assert sorted(r[0] for r in db.get_table("h", 2).tuples()) == ["1", "zz"]


DAY = "D,ID,V\n2024-01-01,7,1.5\n2024-01-02,8,2.5\n"
EMPTY_DAYS = {"a header alone": "D,ID,V\n", "an empty file": ""}


def day_rule(day, header):
    return 'r(D,ID,V) :- &read_csv("drops/%s.csv";%s; D,ID,V).' % (day, " header=1" if header else "")


# How the rule of the empty day and the rule of the day of rows meet: in one request, either first, or in two.
ORDERS = {
    "one request, the empty day first": [["day2", "day1"]],
    "one request, the empty day last": [["day1", "day2"]],
    "the empty day a request earlier": [["day2"], ["day1"]],
    "the empty day a request later": [["day1"], ["day2"]],
}


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("header", [False, True], ids=["detected", "header=1"])
@pytest.mark.parametrize("order", sorted(ORDERS))
@pytest.mark.parametrize("empty", sorted(EMPTY_DAYS))
def test_a_drop_of_no_rows_leaves_the_types_to_the_other_drop(tmp_path, monkeypatch, empty, order, header, threads,
                                                              distinct):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "drops").mkdir()
    (tmp_path / "drops" / "day1.csv").write_text(DAY)
    (tmp_path / "drops" / "day2.csv").write_text(EMPTY_DAYS[empty])
    fresh = zelkordb.db(flags(threads, distinct))
    fresh.run(day_rule("day1", header) + " r(D,I,V)?")
    db = zelkordb.db(flags(threads, distinct))
    for days in ORDERS[order]:
        db.run(" ".join(day_rule(day, header) for day in days) + " r(D,I,V)?")
    assert state(db) == state(fresh)
    assert state(db)["r/3"][1][1:] == ["int64", "float64"]


# Rows that reach a predicate of no row after a request typed it without one: (what types it, what comes later, the
# stored rows and dtypes after). "e" holds 1 and 2.
LATER_ROWS = [
    ("a fact after a rule that derived nothing", "g(X) :- e(X), X > 100. g(X)?", 'g("a").', {"g/1": ([("a",)], ["object"])}),
    ("a fact after a header alone", 'g(A) :- &read_csv("hdr.csv";; A). g(A)?', "g(3).", {"g/1": ([(3,)], ["uint8"])}),
    ("a rule after a rule that derived nothing", 'g(X) :- e(X), X > 100. g(X)?', 'g(X) :- X = "b". g(X)?',
     {"g/1": ([("b",)], ["object"])}),
    ("a rule after a header alone", 'g(A) :- &read_csv("hdr.csv";; A). g(A)?', "g(X) :- e(X). g(X)?",
     {"g/1": ([(1,), (2,)], ["uint8"])}),
    ("a row that fits keeps the type", "g(X) :- e(X), X > 100. g(X)? n(-5). n(X)?", "g(X) :- n(X). g(X)?",
     {"g/1": ([(-5,)], ["int16"]), "n/1": ([(-5,)], ["int8"])}),
]


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("label, typing, later, after", LATER_ROWS, ids=[case[0] for case in LATER_ROWS])
def test_a_later_row_takes_its_type_where_no_row_gave_one(tmp_path, monkeypatch, label, typing, later, after,
                                                           threads, distinct):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "hdr.csv").write_text("A\n")
    db = zelkordb.db(flags(threads, distinct))
    db.run("e(1). e(2). e(X)?")
    db.run(typing)
    db.run(later)
    want = {"e/1": (collections.Counter([(1,), (2,)]), ["uint8"])}
    want.update({key: (collections.Counter(rows), dtypes) for key, (rows, dtypes) in after.items()})
    assert state(db) == want


@pytest.mark.parametrize("threads", THREADS)
def test_a_frame_takes_its_types_where_no_row_gave_one(tmp_path, monkeypatch, threads):
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db({"-t": threads})
    db.run("e(1). g(X,Y) :- e(X), e(Y), X > 100. g(X,Y)?")
    db.load_df(pd.DataFrame({"a": ["s", "t"], "b": np.array([4, 5], dtype=np.int32)}), "g")
    assert state(db)["g/2"] == (collections.Counter([("s", 4), ("t", 5)]), ["object", "int32"])


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
def test_types_given_by_rows_still_refuse(threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    db.run("e(1). g(X) :- e(X), X > 100. g(X)? e(X)?")
    db.run('g("a").')
    before = state(db)
    for refused in ["g(5).", "g(X) :- e(X).", 'g(X) :- e(X). g(X) :- X = "b".']:
        with pytest.raises(RuntimeError, match="Type mismatch"):
            db.run(refused)
        assert state(db) == before


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("rules", ['h(X) :- e(X). h(X) :- X = "b".', 'h(X) :- X = "b". h(X) :- e(X).'])
def test_two_rules_of_a_request_meet_as_in_a_fresh_db(rules, threads, distinct):
    # Each of them alone replaces the types no row gave; together they refuse each other, as in a fresh db, and the
    # failed request leaves the types as they were.
    db = zelkordb.db(flags(threads, distinct))
    db.run("e(1). e(X)? h(X) :- e(X), X > 100. h(X)?")
    before = state(db)
    with pytest.raises(RuntimeError, match="Type mismatch"):
        db.run(rules)
    assert state(db) == before
    fresh = zelkordb.db(flags(threads, distinct))
    fresh.run("e(1). e(X)?")
    with pytest.raises(RuntimeError, match="Type mismatch"):
        fresh.run(rules)


@pytest.mark.parametrize("distinct", [False, True], ids=["bags", "-d"])
@pytest.mark.parametrize("threads", THREADS)
def test_a_head_typed_by_its_first_rule_meets_the_others_by_their_values(threads, distinct):
    # A head first typed in the batch holds no row yet, but its types are its first rule's: a negative constant
    # there and an unsigned sum in another rule still meet as BIGINT by the values, not as the sum's UBIGINT.
    db = zelkordb.db(flags(threads, distinct))
    db.run('e0("a"). e0("twelve_bytes"). e2(1,"a"). e2(0,"h0"). s(-1,-1,0) :- e0(_). '
           's(A,V,A) :- e2(V,W), A = #sum{X;Y : e2(X,Y), e0(Y)}, -2 <= V - A, e0("twelve_bytes"). s(A,B,C)?')
    rows = [(-1, -1, 0), (1, 1, 1), (1, 0, 1)]
    assert state(db)["s/3"] == (collections.Counter(rows), ["int64", "int16", "uint64"])


# (case, the column's type, a rule of rows giving it that type, a rule writing a text constant there)
TEXTS_BESIDE_ROWS = [
    ("a TIMESTAMP file", "TIMESTAMP", 'c(H, T) :- &read_csv("ts.csv"; header=1, columns="H:STRING;T:TIMESTAMP"; H, T).',
     'c(H, T) :- H = "m", T = "2026-12-29 10:00:00".'),
    ("a stored DATE predicate", "DATE", "c(H, T) :- d(H, T).", 'c(H, T) :- H = "m", T = "2026-12-29".'),
]


def typed_by_no_row_then(tmp_path, monkeypatch, db_flags, kind, program):
    """c/2's state after `program` in a db where d/2 holds a DATE row, once with c's columns typed STRING and
    `kind` by a header-only file first, once with c untyped."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "none.csv").write_text("h,t\n")
    (tmp_path / "ts.csv").write_text("h,t\nf,2026-12-28 09:00:00\n")
    (tmp_path / "d.csv").write_text("h,t\nf,2026-12-28\n")
    outcomes = []
    for typed_first in (True, False):
        db = zelkordb.db(db_flags)
        db.run('d(H, T) :- &read_csv("d.csv"; header=1, columns="H:STRING;T:DATE"; H, T). d(H, T)?')
        if typed_first:
            db.run('c(H, T) :- &read_csv("none.csv"; header=1, columns="H:STRING;T:%s"; H, T). c(H, T)?' % kind)
        db.run(program)
        outcomes.append(state(db)["c/2"])
    return outcomes


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "-d"])
@pytest.mark.parametrize("rows_first", [True, False], ids=["rows first", "text first"])
@pytest.mark.parametrize("kind, rows, text", [c[1:] for c in TEXTS_BESIDE_ROWS], ids=[c[0] for c in TEXTS_BESIDE_ROWS])
def test_a_text_constant_beside_a_rule_of_rows_is_read_as_their_type_in_a_column_no_row_typed(
        tmp_path, monkeypatch, kind, rows, text, rows_first, distinct, threads):
    outcomes = typed_by_no_row_then(tmp_path, monkeypatch, flags(threads, distinct), kind,
                                    (rows + " " + text if rows_first else text + " " + rows) + " c(H, T)?")
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] == ["object", "datetime64[ns]"]
    assert len(outcomes[0][0]) == 2


# (case, a rule of rows of a DATE or TIMESTAMP column, a rule or a fact writing a text constant there)
TEXTS_OF_OTHER_TYPES = [
    ("TIMESTAMP rows, a rule's text", 'c(H, T) :- &read_csv("ts.csv"; header=1, columns="H:STRING;T:TIMESTAMP"; H, T).',
     'c(H, T) :- H = "m", T = "2026-12-29 10:00:00".'),
    ("TIMESTAMP rows, a fact's text", 'c(H, T) :- &read_csv("ts.csv"; header=1, columns="H:STRING;T:TIMESTAMP"; H, T).',
     'c("m", "2026-12-29 10:00:00").'),
    ("DATE rows, a rule's text", "c(H, T) :- d(H, T).", 'c(H, T) :- H = "m", T = "2026-12-29".'),
    ("DATE rows, a fact's text", "c(H, T) :- d(H, T).", 'c("m", "2026-12-29").'),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "-d"])
@pytest.mark.parametrize("typed", ["DATE", "TIMESTAMP", "BIGINT", "STRING"])
@pytest.mark.parametrize("rows, text", [c[1:] for c in TEXTS_OF_OTHER_TYPES], ids=[c[0] for c in TEXTS_OF_OTHER_TYPES])
def test_a_type_no_row_gave_gives_way_to_rows_of_another_type_beside_a_text_constant(
        tmp_path, monkeypatch, rows, text, typed, distinct, threads):
    outcomes = typed_by_no_row_then(tmp_path, monkeypatch, flags(threads, distinct), typed,
                                    rows + " " + text + " c(H, T)?")
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1] == ["object", "datetime64[ns]"]
    assert len(outcomes[0][0]) == 2
