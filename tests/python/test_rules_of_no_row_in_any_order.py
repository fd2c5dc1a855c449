"""Rules that derive no row type their head as the rules of one request meet, whatever order they are written in:
one whose types the stored ones refuse is left out first, as if it were not there, and then one whose types
another rule still standing refuses gives way too. Over a DECIMAL column that no row typed, a request's facts and
its rules of no row store as in a fresh db given the same request."""
import itertools
import os

import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]


def stored(db):
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


def outcome(flags, frames, request):
    """What `c` holds after the request, and after a later fact `c(1).` (which a type no row gave refuses not)."""
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    for name, dtype in frames:
        db.load_df(pd.DataFrame({"a": pd.Series([], dtype=dtype)}), name)
    db.run(request + " c(X)?")
    first = stored(db)
    db.run("c(1). c(X)?")
    return first, stored(db)


EMPTY = [("u", "uint64"), ("b", "bool"), ("f", "float64"), ("s", "object"), ("i8", "int8")]
# (frames of no rows, the request's facts, its rules that derive no row, c then, c after `c(1).`)
CASES = [
    (EMPTY, "c(0).", ["c(X) :- u(X).", "c(X) :- b(X)."], ([(0,)], ["uint64"]), ([(0,), (1,)], ["uint64"])),
    (EMPTY + [("c", "int16")], "c(-1).", ["c(X) :- f(X).", "c(X) :- b(X)."],
     ([(-1.0,)], ["float64"]), ([(-1.0,), (1.0,)], ["float64"])),
    (EMPTY, "c(0).", ["c(X) :- s(X).", "c(X) :- i8(X).", "c(X) :- b(X)."],
     ([(0,)], ["int16"]), ([(0,), (1,)], ["int16"])),
    (EMPTY, "c(-1).", ["c(X) :- b(X).", "c(Y) :- b(X), Y = 2.5.", 'c(Y) :- b(X), Y = "t".'],
     ([(-1.0,)], ["float64"]), ([(-1.0,), (1.0,)], ["float64"])),
    (EMPTY, 'c("x").', ["c(X) :- b(X).", "c(X) :- s(X).", "c(X) :- u(X)."],
     ([("x",)], ["object"]), None),
    # Rules that refuse each other where no row typed the head: neither types it, so a later row does.
    (EMPTY, "", ["c(X) :- s(X).", "c(X) :- b(X)."], ([], ["object"]), ([(1,)], ["uint8"])),
    (EMPTY, "", ["c(X) :- u(X).", "c(X) :- f(X).", "c(X) :- i8(X)."],
     ([], ["float64"]), ([(1.0,)], ["float64"])),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("frames, facts, rules, then, later", CASES,
                         ids=["ubigint-bool", "double-bool", "string-tinyint-bool", "bool-float-text",
                              "text-fact", "string-bool-untyped", "ubigint-double-tinyint-untyped"])
def test_rules_of_no_row_type_the_head_in_any_order(flags, frames, facts, rules, then, later):
    for order in itertools.permutations(rules):
        request = " ".join([facts, *order])
        if later is None:
            db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
            for name, dtype in frames:
                db.load_df(pd.DataFrame({"a": pd.Series([], dtype=dtype)}), name)
            db.run(request + " c(X)?")
            assert stored(db) == then, request
            continue
        assert outcome(flags, frames, request) == (then, later), request


def state_or_refusal(flags, request, decimal_of_no_row=None):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    if decimal_of_no_row:
        db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % decimal_of_no_row)
    db.load_df(pd.DataFrame({"a": pd.Series([], dtype="bool")}), "b")
    db.load_df(pd.DataFrame({"a": pd.Series([], dtype="float64")}), "g")
    try:
        db.run(request + " c(X)?")
    except RuntimeError:
        return "refused"
    return stored(db)


# A float a rule computes or copies widens the column even where the rule derives no row; integers that wait for a
# float get none from such a rule and are refused.
OVER_DECIMAL = [
    ("c(100000000000000001). c(Y) :- b(X), Y = 2.5.", ([(1e17,)], ["float64"])),
    ("c(100000000000000001). c(X) :- g(X).", ([(1e17,)], ["float64"])),
    ("c(X) :- g(X). c(100000000000000001). c(-5).", ([(-5.0,), (1e17,)], ["float64"])),
    ("c(100000000000000001). c(X) :- b(X).", ([(100000000000000001,)], ["uint64"])),
    ("c(-1). c(18446744073709551614). c(X) :- g(X).", "refused"),
    ("c(-1). c(18446744073709551614). c(0.5).", ([(-1.0,), (0.5,), (18446744073709551614.0,)], ["float64"])),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("request_text, expected", OVER_DECIMAL)
def test_over_a_decimal_no_row_typed_a_request_stores_as_in_a_fresh_db(flags, request_text, expected, tmp_path):
    path = tmp_path / "decimal_of_no_row.parquet"
    write_parquet(str(path), [decimal_column("x", 18, 2, [], width=8)])
    assert state_or_refusal(flags, request_text, str(path)) == expected
    assert state_or_refusal(flags, request_text) == expected


def stored_after(flags, requests):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    for request in requests:
        db.run(request)
    return stored(db)


# (the column's type that the read is given, requests before the one of the read, the rest of that request, c)
HEADER_ONLY = [
    ("STRING", [], "c(2).", ([(2,)], ["uint8"])),
    ("BIGINT", [], 'c("x").', ([("x",)], ["object"])),
    ("TIMESTAMP", [], 'c("x").', ([("x",)], ["object"])),
    ("BOOLEAN", ["c(2). c(X)?"], "", ([(2,)], ["uint8"])),
    ("DATE", [], "c(X) :- X = 2.", ([(2,)], ["uint8"])),
]


@pytest.mark.xfail(strict=True, reason="a CSV file of a header alone read with its columns given (detection off) "
                                       "refuses the head's types as a rule of rows would and fails the request, "
                                       "where a file of no bytes read so derives nothing and gives way (also in "
                                       "the tree before the change)")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("layout", ["file", "folder", "pattern"])
@pytest.mark.parametrize("column_type, before, rest, expected", HEADER_ONLY,
                         ids=["string-fact", "bigint-text", "timestamp-text", "boolean-stored", "date-rule"])
def test_a_header_only_csv_of_given_columns_gives_way(flags, layout, column_type, before, rest, expected, tmp_path):
    # Files of no bytes read so give way; files of a header alone must too.
    for kind, text in [("empty", ""), ("header", "X\n")]:
        (tmp_path / kind).mkdir()
        for name in ["a.csv", "b.csv"]:
            (tmp_path / kind / name).write_text(text)
        path = {"file": tmp_path / kind / "a.csv", "folder": tmp_path / kind, "pattern": tmp_path / kind / "*.csv"}
        rule = 'c(X) :- &read_csv("%s"; sep=",", header=1, columns="X:%s"; X).' % (path[layout], column_type)
        assert stored_after(flags, before + [" ".join([rest, rule, "c(X)?"])]) == expected, kind


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_text_constant_of_a_rule_of_no_row_gives_way_to_a_timestamp_column(flags):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    db.load_df(pd.DataFrame({"a": pd.to_datetime(pd.Series(["2020-01-02", "2021-01-01"]))}), "c")
    db.load_df(pd.DataFrame({"a": pd.Series([], dtype="uint16")}), "e")
    db.load_df(pd.DataFrame({"a": pd.Series([], dtype="object")}), "s")
    expected = ([("1577923200000000",), ("1609459200000000",)], ["datetime64[ns]"])
    for rule in ["c(X) :- e(Z), X = 5.", "c(X) :- s(X).", 'c(X) :- e(Z), X = "soon".']:
        db.run(rule + " c(X)?")
        assert stored(db) == expected, rule


def loaded(flags, frames):
    """A db with the frames (name, dtype, values) loaded."""
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    for name, dtype, values in frames:
        db.load_df(pd.DataFrame({"a": pd.Series(values, dtype=dtype)}), name)
    return db


def stored_over_frames(flags, request):
    db = loaded(flags, [("one", "int8", [-1]), ("f", "float64", []), ("s", "object", []), ("b", "bool", []),
                        ("d", "object", [])])
    db.run(request + " c(X)?")
    return stored(db)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("giving_way", ["c(X) :- s(X).", "c(X) :- b(X).", 'c(X) :- d(Z), X = "t".'],
                         ids=["string", "bool", "text-constant"])
def test_a_rule_that_gives_way_to_rows_leaves_the_others_as_they_are(flags, giving_way):
    expected = ([(-1.0,)], ["float64"])
    # The rule of the float alone widens the head, beside a fact or a rule of rows.
    assert stored_over_frames(flags, "c(-1). c(X) :- f(X).") == expected
    assert stored_over_frames(flags, "c(X) :- one(X). c(X) :- f(X).") == expected
    assert stored_over_frames(flags, "c(-1). c(X) :- f(X). " + giving_way) == expected
    assert stored_over_frames(flags, "c(X) :- one(X). c(X) :- f(X). " + giving_way) == expected


@pytest.mark.xfail(strict=True, reason="a rule of no row (a frame of no row beside a Parquet read) typed DECIMAL "
                                       "makes the head DECIMAL beside a rule of rows whose integers it cannot hold, "
                                       "and the request fails, where the Parquet read alone gives way (also in the "
                                       "tree before the change)")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("values", [[], [150]], ids=["parquet-of-no-row", "parquet-of-rows"])
def test_a_decimal_rule_of_no_row_gives_way_to_integers_it_cannot_hold(flags, values, tmp_path):
    write_parquet(str(tmp_path / "d.parquet"), [decimal_column("x", 18, 2, values, width=8)])
    write_parquet(str(tmp_path / "none.parquet"), [decimal_column("x", 18, 2, [], width=8)])
    db = loaded(flags, [("big", "uint64", [100000000000000001]), ("b", "bool", [])])
    expected = ([(100000000000000001,)], ["uint64"])
    for rule in ['c(X) :- &read_parquet("%s"; ; X).' % (tmp_path / "none.parquet"),
                 'c(X) :- b(Z), &read_parquet("%s"; ; X).' % (tmp_path / "d.parquet")]:
        db.run("c(X) :- big(X). %s c(X)?" % rule)
        assert stored(db) == expected, rule
        db.remove_table("c", 1)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("values, request_text, expected", [
    ([200, -7], "d(X) :- c(X), n(X). d(X)?", [2.0]),
    ([200, -7], "d(X) :- c(X), n(Y), X == Y. d(X)?", [2.0]),
    ([200, -7], "d(X) :- c(X), not n(X). d(X)?", [-0.07]),
    ([], "c(2). c(X) :- &read_parquet(\"%s\"; ; X). c(X) :- c(X), n(X). c(X)?", [2.0]),
], ids=["join-of-rows", "equality", "negation", "recursion-over-no-row-typed"])
def test_a_decimal_column_joins_an_integer_one(flags, values, request_text, expected, tmp_path):
    path = str(tmp_path / "d.parquet")
    write_parquet(path, [decimal_column("x", 18, 2, values, width=8)])
    db = loaded(flags, [("n", "uint16", [60000, 2])])
    db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % path)
    db.run(request_text.replace("%s", path))
    head = "d" if request_text.startswith("d") else "c"
    assert sorted(float(row[0]) for row in db.get_table(head, 1).tuples()) == expected


@pytest.mark.xfail(strict=True, reason="a rule of no row writing a negative constant makes a rule of rows writing a "
                                       "value above 2^63 - 1 refused beside a fact of the head in the same request "
                                       "(\"cannot combine negative values and values above ...\"), where without the "
                                       "fact, or without the rule of no row, the head is UBIGINT (also in the tree "
                                       "before the change)")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_negative_constant_of_a_rule_of_no_row_refuses_no_unsigned_value(flags):
    big = 9223372036854775808
    rules = "c(X) :- e(Z), X = -128. c(X) :- f(Z), X = %d." % big
    cases = [("c(X) :- f(Z), X = %d." % big, [(big,)]), ("c(1). c(X) :- f(Z), X = %d." % big, [(1,), (big,)]),
             (rules, [(big,)]), ("c(1). " + rules, [(1,), (big,)])]
    for request, rows in cases:
        db = loaded(flags, [("e", "int64", []), ("f", "float64", [2.5])])
        db.run(request + " c(X)?")
        assert stored(db) == (rows, ["uint64"]), request


@pytest.mark.xfail(strict=True, reason="an atom of a constant of another kind than its column (a whole number over a "
                                       "FLOAT or DOUBLE column, a float over an integer column, a text over a "
                                       "TIMESTAMP column) that no row matches leaves its rule typing the head as a "
                                       "rule of rows, and the request fails, where a constant of the column's kind "
                                       "that no row matches gives way (also in the tree before the change)")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("atom", ["d(77)", "f(77)", "i(0.5)", 'ts("2021-01-01")'])
def test_an_atom_of_a_constant_of_another_kind_that_no_row_matches_gives_way(flags, atom):
    frames = [("b", "bool", [True, False]), ("d", "float64", [2.5, -1.0]), ("f", "float32", [2.5, -1.0]),
              ("i", "int8", [-3, 5]), ("ts", "datetime64[ns]", ["2020-01-02", "2021-03-04"])]
    for test in ["d(0.5)", "i(77)", atom]:
        db = loaded(flags, frames)
        db.run("c(-70000). c(X) :- b(X), %s. c(X)?" % test)
        assert stored(db) == ([(-70000,)], ["int32"]), test


@pytest.mark.xfail(strict=True, reason="`not q(k)` while q holds k, with k of another kind than q's column (a whole "
                                       "number over a DOUBLE column, a float over an integer column, true over a "
                                       "BOOLEAN column), leaves its rule typing the head as a rule of rows, and the "
                                       "request fails, where k of the column's kind gives way (also in the tree "
                                       "before the change)")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("held", ["d(-1)", "i(5.0)", "b(true)"])
def test_a_negation_of_a_held_constant_of_another_kind_gives_way(flags, held):
    frames = [("s", "object", ["a"]), ("b", "bool", [True, False]), ("d", "float64", [2.5, -1.0]),
              ("i", "int8", [-3, 5])]
    for test in ["d(2.5)", "i(5)", held]:
        db = loaded(flags, frames)
        db.run("c(X) :- s(X), not %s. c(X)?" % test)
        assert stored(db) == ([], ["object"]), test
        db.run("c(-1). c(X) :- s(X), not %s. c(X)?" % test)
        assert stored(db) == ([(-1,)], ["int8"]), test


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_later_parquet_atom_of_no_rows_gives_way_as_a_first_one_does(flags, tmp_path):
    path = str(tmp_path / "none.parquet")
    write_parquet(path, [decimal_column("x", 18, 2, [], width=8)])
    read = '&read_parquet("%s"; ; X)' % path
    for rule in ["c(X) :- %s, one(Z)." % read, "c(X) :- one(Z), %s." % read]:
        db = loaded(flags, [("big", "uint64", [100000000000000001]), ("one", "uint8", [200, 1])])
        db.run("c(X) :- big(X). %s c(X)?" % rule)
        assert stored(db) == ([(100000000000000001,)], ["uint64"]), rule
