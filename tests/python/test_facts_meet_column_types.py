"""A fact meets a stored column by the column's type, not by the storage it shares with integers: a BOOLEAN, DATE or
TIMESTAMP column refuses an integer fact as it refuses a rule or a range fact of the same value, and a DECIMAL
column takes an integer fact scaled, as a rule copying the integer stores it. Where no row typed the column (a
header-only file read with those types), the fact's own type, as in a fresh db. A rule's float32 values keep their
type in a head whose other column widens, or whose type no row gave."""
import collections
import itertools

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [({"-t": "1"}), ({"-t": "8"}), ({"-t": "8", "-d": ""})]
FLAG_IDS = ["t1", "t8", "t8-d"]


def state(db, name, arity=1):
    table = db.get_table(name, arity)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes]


def refusal(run):
    with pytest.raises(RuntimeError) as raised:
        run()
    return str(raised.value)


def stored_column(tmp_path, db, kind, rows):
    """Stores c/1 with one column of `kind`, holding a row, or none (typed by a header-only file)."""
    if kind == "BOOLEAN" and rows:
        db.load_df(pd.DataFrame({"b": [True]}), "c")
        return
    if kind.startswith("DECIMAL"):
        precision, scale = (int(p) for p in kind[len("DECIMAL("):-1].split(","))
        path = tmp_path / ("%s-%d-%d.parquet" % (rows, precision, scale))
        write_parquet(str(path), [decimal_column("x", precision, scale, [150] if rows else [], width=8)])
        db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % path.name)
        return
    first = {"BOOLEAN": "true", "DATE": "2020-01-02", "TIMESTAMP": "2020-01-02 03:04:05"}[kind]
    path = tmp_path / ("%s-%s.csv" % (kind, rows))
    path.write_text("x\n" + (first + "\n" if rows else ""))
    db.run('c(X) :- &read_csv("%s"; columns="X:%s"; X). c(X)?' % (path.name, kind))


REFUSED = [("BOOLEAN", "5"), ("BOOLEAN", "1"), ("BOOLEAN", "0"), ("DATE", "-70000"), ("DATE", "5"),
           ("TIMESTAMP", "-3000000000"), ("TIMESTAMP", "7")]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind,value", REFUSED)
def test_an_integer_fact_into_a_boolean_date_or_timestamp_column_is_refused_as_a_rule_is(tmp_path, kind, value,
                                                                                        flags):
    db = zelkordb.db(flags)
    stored_column(tmp_path, db, kind, rows=True)
    before = state(db, "c")
    message = refusal(lambda: db.run("c(%s)." % value))
    assert "Column 1 of c/1 is %s; the fact gives %s" % (kind, value) in message
    assert "Type mismatch" in message
    # A rule of the same value is refused too, and neither changes the stored rows.
    assert "Type mismatch" in refusal(lambda: db.run("e(%s). c(X) :- e(X)." % value))
    assert state(db, "c") == before


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind,value", REFUSED + [("DECIMAL(18,2)", "5"), ("DECIMAL(4,2)", "-3000000000"),
                                                  ("DECIMAL(18,2)", "100000000000000000")])
def test_a_fact_into_a_column_no_row_typed_takes_its_own_type_as_in_a_fresh_db(tmp_path, kind, value, flags):
    db = zelkordb.db(flags)
    stored_column(tmp_path, db, kind, rows=False)
    db.run("c(%s)." % value)
    fresh = zelkordb.db(flags)
    fresh.run("c(%s). c(X)?" % value)
    got, expected = state(db, "c"), state(fresh, "c")
    if kind.startswith("DECIMAL") and value != "100000000000000000":
        # An integer fits the DECIMAL it meets, so it meets it as usual: scaled.
        assert got == (collections.Counter([(float(value),)]), ["float64"])
    else:
        assert got == expected


DECIMALS = ["DECIMAL(18,2)", "DECIMAL(9,2)", "DECIMAL(4,2)"]
INTEGERS = ["5", "300", "-3000000000", "0"]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("value", INTEGERS)
@pytest.mark.parametrize("kind", DECIMALS)
def test_an_integer_fact_into_a_decimal_column_is_stored_as_a_rule_copying_it_stores_it(tmp_path, kind, value, flags):
    by_fact, by_rule = zelkordb.db(flags), zelkordb.db(flags)
    stored_column(tmp_path, by_fact, kind, rows=True)
    stored_column(tmp_path, by_rule, kind, rows=True)
    by_fact.run("c(%s)." % value)
    by_rule.run("e(%s). c(X) :- e(X)." % value)
    got = state(by_fact, "c")
    assert got == state(by_rule, "c")
    assert got[0] == collections.Counter([(1.5,), (float(value),)])
    assert got[1] == ["float64"]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind", DECIMALS)
def test_an_integer_too_wide_for_a_decimal_column_is_refused_by_a_fact_and_a_rule(tmp_path, kind, flags):
    db = zelkordb.db(flags)
    stored_column(tmp_path, db, kind, rows=True)
    before = state(db, "c")
    assert "does not fit DECIMAL(18,2)" in refusal(lambda: db.run("c(100000000000000000)."))
    assert "does not fit DECIMAL(18,2)" in refusal(lambda: db.run("e(100000000000000000). c(X) :- e(X)."))
    assert state(db, "c") == before


def test_a_text_fact_into_a_date_column_no_row_typed_makes_it_hold_texts(tmp_path):
    db = zelkordb.db()
    stored_column(tmp_path, db, "DATE", rows=False)
    db.run('c("soon"). c("2021-01-01").')
    assert state(db, "c") == (collections.Counter([("soon",), ("2021-01-01",)]), ["object"])
    typed = zelkordb.db()
    stored_column(tmp_path, typed, "DATE", rows=True)
    assert "Error parsing string to date: soon" in refusal(lambda: typed.run('c("soon").'))


TEXT_FORMS = [
    ("a fact", 'c("m", "soon").'),
    ("a rule's constant", 'c(H, T) :- H = "m", T = "soon".'),
    ("a constant in the head", 'e(1). c("m", "soon") :- e(1).'),
    ("a head constant beside a variable", 'e(1). c(H, "soon") :- e(1), H = "m".'),
    ("a constant beside a read", 's("m"). c(H, T) :- s(H), T = "soon".'),
    ("a copied text", 's("m", "soon"). c(H, T) :- s(H, T).'),
]


@pytest.mark.parametrize("kind", ["DATE", "TIMESTAMP"])
@pytest.mark.parametrize("form", [f[1] for f in TEXT_FORMS], ids=[f[0] for f in TEXT_FORMS])
def test_a_text_into_a_date_or_timestamp_column_no_row_typed_gives_it_the_texts_type(tmp_path, form, kind):
    read = 'c(H, T) :- &read_csv("%s"; columns="H:STRING;T:' + kind + '"; H, T). c(H, T)?'
    (tmp_path / "none.csv").write_text("h,t\n")
    (tmp_path / "one.csv").write_text("h,t\nx,2020-01-02\n")
    later = zelkordb.db()
    later.run(read % "none.csv")
    later.run(form)
    fresh = zelkordb.db()
    fresh.run(form + " c(H, T)?")
    assert state(later, "c", 2) == state(fresh, "c", 2) == (collections.Counter([("m", "soon")]), ["object"] * 2)
    # A type that a row gave, in an earlier request or in the same one, still refuses the text.
    typed = zelkordb.db()
    typed.run(read % "one.csv")
    if form != TEXT_FORMS[-1][1]:
        assert "Error parsing string to %s: soon" % kind.lower() in refusal(lambda: typed.run(form))
        assert "Error parsing string to %s: soon" % kind.lower() in refusal(
            lambda: zelkordb.db().run((read % "one.csv") + " " + form))


FLOAT32 = np.array([1.5], dtype=np.float32)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_rules_float32_values_keep_their_type(tmp_path, flags):
    # The head's other column widens (TINYINT meets 300): the float32 column stays float32.
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"f": FLOAT32, "k": np.array([1], dtype=np.int8)}), "p")
    db.run("h(X, K) :- p(X, K). h(X, K)?")
    db.run("h(X, K) :- p(X, _), K = 300.")
    assert state(db, "h", 2) == (collections.Counter([(1.5, 1), (1.5, 300)]), ["float32", "int32"])
    # A head typed by a header-only file (STRING, no row) takes the float32 values as a fresh db does.
    (tmp_path / "h.csv").write_text("x\n")
    untyped = zelkordb.db(flags)
    untyped.load_df(pd.DataFrame({"f": FLOAT32}), "p")
    untyped.run('g(X) :- &read_csv("h.csv"; ; X). g(X)?')
    untyped.run("g(X) :- p(X).")
    fresh = zelkordb.db(flags)
    fresh.load_df(pd.DataFrame({"f": FLOAT32}), "p")
    fresh.run("g(X) :- p(X). g(X)?")
    assert state(untyped, "g") == state(fresh, "g") == (collections.Counter([(1.5,)]), ["float32"])


WIDE = -9223372036854775808


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_stored_integers_a_decimal_cannot_hold_refuse_it_and_stay(tmp_path, flags):
    write_parquet(str(tmp_path / "dec.parquet"), [decimal_column("x", 18, 2, [150], width=8)])
    for small, refused in [(5, False), (WIDE, True)]:
        db = zelkordb.db(flags)
        db.load_df(pd.DataFrame({"x": np.array([small], dtype=np.int64)}), "c")
        before = state(db, "c")
        if refused:
            assert "a stored value does not fit DECIMAL(18,2)" in refusal(
                lambda: db.run('c(X) :- &read_parquet("dec.parquet"; ; X).'))
            assert state(db, "c") == before
        else:
            db.run('c(X) :- &read_parquet("dec.parquet"; ; X).')
            assert state(db, "c") == (collections.Counter([(5.0,), (1.5,)]), ["float64"])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("rows", [True, False], ids=["rows", "no row"])
def test_a_frame_of_integers_a_decimal_column_cannot_hold(tmp_path, rows, flags):
    db = zelkordb.db(flags)
    stored_column(tmp_path, db, "DECIMAL(18,2)", rows=rows)
    before = state(db, "c")
    frame = pd.DataFrame({"x": np.array([WIDE], dtype=np.int64)})
    if rows:
        with pytest.raises(ValueError, match=r"holds a value that does not fit DECIMAL\(18,2\)"):
            db.load_df(frame, "c")
        assert state(db, "c") == before
    else:
        # No row gave the column its type: the frame's own, as in a fresh db.
        db.load_df(frame, "c")
        assert state(db, "c") == (collections.Counter([(WIDE,)]), ["int64"])


RANGES = [("DECIMAL(18,17)", 8, 11), ("DECIMAL(18,17)", 5, 100), ("DECIMAL(18,17)", -9, 9),
          ("DECIMAL(18,17)", -10, 0), ("DECIMAL(4,2)", -99, 99), ("DECIMAL(4,2)", 90, 100),
          ("DECIMAL(9,2)", 9999990, 10000001), ("DECIMAL(18,2)", 2147483640, 2147483647)]


def digits(kind):
    return tuple(int(p) for p in kind[len("DECIMAL("):-1].split(","))


def range_outcome(db, program):
    try:
        db.run(program)
    except RuntimeError as error:
        return "refused", str(error)
    return state(db, "c"), None


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind,lo,hi", RANGES)
@pytest.mark.parametrize("when", ["later", "same request"])
def test_a_range_fact_meets_a_decimal_column_as_the_facts_of_its_values_do(tmp_path, kind, lo, hi, when, flags):
    """Each value of the range is scaled or refused as a fact of it is; none is cast into another number."""
    by_range, by_facts = zelkordb.db(flags), zelkordb.db(flags)
    facts = "".join("c(%d)." % v for v in range(lo, hi + 1))
    if when == "later":
        stored_column(tmp_path, by_range, kind, rows=True)
        stored_column(tmp_path, by_facts, kind, rows=True)
        before = state(by_range, "c")
        got, message = range_outcome(by_range, "c(%d..%d)." % (lo, hi))
        want, _ = range_outcome(by_facts, facts)
    else:
        stored_column(tmp_path, by_range, kind, rows=True)
        reads = 'c(X) :- &read_parquet("%s"; ; X).' % next(tmp_path.glob("True-*.parquet")).name
        by_range, by_facts = zelkordb.db(flags), zelkordb.db(flags)
        got, message = range_outcome(by_range, reads + "c(%d..%d). c(X)?" % (lo, hi))
        want, _ = range_outcome(by_facts, reads + facts + "c(X)?")
    assert got == want
    if got == "refused":
        assert "does not fit %s" % kind in message
        assert "c(%d..%d)" % (lo, hi) in message
        if when == "later":
            assert state(by_range, "c") == before
    else:
        assert got[0] == collections.Counter([(150 / 10 ** digits(kind)[1],)] + [(float(v),) for v in range(lo, hi + 1)])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind,lo,hi", RANGES)
def test_a_range_fact_into_a_decimal_column_no_row_typed_is_stored_as_in_a_fresh_db(tmp_path, kind, lo, hi, flags):
    db, fresh = zelkordb.db(flags), zelkordb.db(flags)
    stored_column(tmp_path, db, kind, rows=False)
    db.run("c(%d..%d)." % (lo, hi))
    fresh.run("c(%d..%d). c(X)?" % (lo, hi))
    # BIGINT meets DECIMAL(p,s) in DECIMAL(18,s).
    whole = 10 ** (18 - digits(kind)[1])
    if -whole < lo and hi < whole:
        # Every value fits the DECIMAL the column widens to, so it meets it as usual: scaled.
        assert state(db, "c") == (collections.Counter((float(v),) for v in range(lo, hi + 1)), ["float64"])
    else:
        assert state(db, "c") == state(fresh, "c")


ORDERS = [
    # (stored column, the request's facts, what every order stores: None where refused)
    (None, ["-32768", "9223372036854775813", "123456.75"], [-32768.0, 9223372036854775813.0, 123456.75]),
    (None, ["-1", "18446744073709551614", "0.5", "7"], [-1.0, 18446744073709551614.0, 0.5, 7.0]),
    (None, ["-32768", "9223372036854775813"], None),
    ("DECIMAL(18,2)", ["100000000000000000", "0.5"], [1.5, 1e17, 0.5]),
    ("DECIMAL(18,2)", ["100000000000000000", "-3"], None),
    ("DECIMAL(18,2)", ["100000000000000000", "\"a\""], None),
    ("SMALLINT", ["9223372036854775813", "2.5"], [-300.0, 9223372036854775813.0, 2.5]),
    ("SMALLINT", ["9223372036854775813", "7"], None),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("stored,facts,want", ORDERS)
def test_the_facts_of_one_request_type_their_column_in_every_order(tmp_path, stored, facts, want, flags):
    outcomes = set()
    for order in itertools.permutations(facts):
        db = zelkordb.db(flags)
        if stored == "SMALLINT":
            db.load_df(pd.DataFrame({"x": np.array([-300], dtype="int16")}), "c")
        elif stored:
            stored_column(tmp_path, db, stored, rows=True)
        before = state(db, "c") if stored else None
        try:
            db.run("".join("c(%s)." % v for v in order) + "c(X)?")
        except RuntimeError as error:
            assert "Type mismatch" in str(error) and "In fact: c(" in str(error)
            assert (state(db, "c") if stored else None) == before
            outcomes.add(None)
            continue
        got = state(db, "c")
        outcomes.add((tuple(sorted(got[0].elements())), tuple(got[1])))
    expected = None if want is None else (tuple(sorted((v,) for v in want)), ("float64",))
    assert outcomes == {expected}


# (the DECIMAL column, a request deriving a value it cannot hold, what the refusal says after its first line)
DERIVED_REFUSALS = [
    ("DECIMAL(18,17)", "e(5). e(100). c(X) :- e(X).",
     "In rule: c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,17); the rule derives X: UTINYINT 100"),
    ("DECIMAL(18,17)", "e(1). e(-40). c(Y) :- e(X), Y = X * 3.",
     "Column 1 of c/1 is DECIMAL(18,17); the rule derives Y: BIGINT -120"),
    ("DECIMAL(18,2)", "e(100000000000000000). c(X) :- e(X).",
     "In rule: c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,2); the rule derives X: UBIGINT 100000000000000000"),
    ("DECIMAL(18,17)", "e(2). c(10) :- e(2).", "Column 1 of c/1 is DECIMAL(18,17); the rule derives UTINYINT 10"),
    # An unsigned value past 2^63 - 1 is no wrapped signed one: it too does not fit.
    ("DECIMAL(18,2)", "e(5). e(9223372036854775809). c(X) :- e(X).",
     "In rule: c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,2); the rule derives X: UBIGINT 9223372036854775809"),
    # A rule with a limit keeps its rows apart before it stores them.
    ("DECIMAL(18,17)", "e(5). e(100).\n#limit 5\nc(X) :- e(X).\n",
     "c(X) :- e(X).\nColumn 1 of c/1 is DECIMAL(18,17); the rule derives X: UTINYINT 100"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind, program, says", DERIVED_REFUSALS)
def test_a_derived_value_a_decimal_column_cannot_hold_is_refused_naming_rule_column_and_value(tmp_path, kind, program,
                                                                                             says, flags):
    db = zelkordb.db(flags)
    stored_column(tmp_path, db, kind, rows=True)
    before = state(db, "c")
    message = refusal(lambda: db.run(program))
    assert message.startswith("Type mismatch: a derived value does not fit DECIMAL(")
    assert says in message
    assert state(db, "c") == before


# (a frame stored first: dtype and values, or None; a request of facts with a range; what it stores): the range
# meets the column as its values do, and a range of no value meets nothing.
RANGE_REQUESTS = [
    (None, "c(18446744073709551614). c(0..2).", [18446744073709551614, 0, 1, 2], "uint64"),
    (None, "c(-300). c(5..4).", [-300], "int16"),
    (None, "c(127). c(5..4).", [127], "uint8"),
    (None, 'c("2020-01-02"). c(5..4).', ["2020-01-02"], "object"),
    (None, "c(5..4). c(1).", [1], "uint8"),
    # Rows stored as UBIGINT keep the type where no value is negative.
    (("uint64", [7]), "c(4294967295). c(0..3).", [7, 4294967295, 0, 1, 2, 3], "uint64"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("stored, program, values, dtype", RANGE_REQUESTS)
def test_a_range_fact_types_its_column_by_its_values(stored, program, values, dtype, flags):
    db = zelkordb.db(flags)
    if stored:
        db.load_df(pd.DataFrame({"x": np.array(stored[1], dtype=stored[0])}), "c")
    db.run(program + " c(X)?")
    rows = collections.Counter((v,) for v in values)
    assert state(db, "c") == (collections.Counter(set(rows)) if "-d" in flags else rows, [dtype])


# (a request's facts, among them ranges of no value, its arity, the facts of a value among them): every order stores
# what a fresh db given the facts of a value alone stores.
NO_VALUE_ORDERS = [
    (["c(5..4).", "c(1)."], 1, "c(1)."),
    (["c(5..4).", "c(-1)."], 1, "c(-1)."),
    (["c(5..4).", 'c("x").'], 1, 'c("x").'),
    (["c(5..4).", "c(7..6).", "c(300)."], 1, "c(300)."),
    (["c(5..4).", "c(1..2)."], 1, "c(1..2)."),
    (['c(5..4,"a").', "c(1,2)."], 2, "c(1,2)."),
    (['c(1,5..4).', 'c("a",2).'], 2, 'c("a",2).'),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("facts, arity, of_a_value", NO_VALUE_ORDERS)
def test_ranges_of_no_value_type_nothing_in_any_order_beside_facts_of_a_value(facts, arity, of_a_value, flags):
    query = " c(%s)?" % ",".join("XYZ"[:arity])
    fresh = zelkordb.db(flags)
    fresh.run(of_a_value + query)
    for order in itertools.permutations(facts):
        db = zelkordb.db(flags)
        db.run(" ".join(order) + query)
        assert state(db, "c", arity) == state(fresh, "c", arity), order
