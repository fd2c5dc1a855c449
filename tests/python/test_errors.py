import pandas as pd
import pytest

import zelkordb
from conftest import snapshot


class Boom:
    def __str__(self):
        raise ValueError("boom")


def two_columns():
    return pd.DataFrame({"a": [1, 2], "b": [3, 4]})


@pytest.fixture
def prepared():
    """A db with a queried predicate and a loaded frame, to show that a failing call changes neither."""
    db = zelkordb.db({"-t": "2"})
    db.run("path(1,2). path(2,3). path(X,Y)?")
    frame = two_columns()
    db.load_df(frame, "t")
    return db, frame


def registry_holds(db, alias):
    try:
        db.load_df(pd.DataFrame({"z": [0]}), alias)
    except RuntimeError as error:
        if str(error) == f"Alias dataframe {alias} already exist":
            return True
        raise
    db.remove_table(alias, 1)
    return False


ERRORS = [
    ("class without constructor", lambda db: zelkordb.PredicateTable(), TypeError, r"No constructor defined!$"),
    ("flag value not a str", lambda db: zelkordb.db({"-t": 4}), TypeError, r"incompatible constructor arguments"),
    ("unknown flag", lambda db: zelkordb.db({"--nosuch": ""}), ValueError,
     r"^The following argument was not expected: --nosuch"),
    ("bad thread count", lambda db: zelkordb.db({"-t": "abc"}), ValueError, r"-t"),
    ("help", lambda db: zelkordb.db({"--help": ""}), ValueError, r"--threads"),
    ("unknown name", lambda db: db.get_table("nope"), RuntimeError, r"^Predicate not found: nope$"),
    ("unknown arity", lambda db: db.get_table("path", 3), RuntimeError, r"^Predicate not found: path/3$"),
    ("generated name", lambda db: db.get_table("#FASO", 1), RuntimeError, r"^Predicate not found: #FASO/1$"),
    ("negative arity", lambda db: db.remove_table("path", -1), ValueError, r"^arity must be >= 0$"),
    ("remove unknown", lambda db: db.remove_table("zz", 1), RuntimeError, r"^Predicate not found: zz/1$"),
    ("remove generated", lambda db: db.remove_table("#FASO", 1), RuntimeError, r"^Predicate not found: #FASO/1$"),
    ("syntax error", lambda db: db.run("p(X :- ."), RuntimeError, r"^aborting due to parser errors\.\n"),
    ("missing file", lambda db: db.run_file("missing.dl"), RuntimeError,
     r"^aborting due to parser errors\.\nline 0 :\nCan't open input\n\"missing\.dl\": No such file or directory$"),
    ("too few names", lambda db: db.get_table("t", 2).to_df(["a"]), ValueError,
     r"^col_names size \(1\) does not match column count \(2\)$"),
    ("repeated name", lambda db: db.get_table("t", 2).to_df(["a", "a"]), ValueError,
     r"^col_names holds a repeated name: a$"),
    ("empty frame", lambda db: db.load_df(pd.DataFrame(), "e"), RuntimeError,
     r"^Need a DataFrame with at least one column$"),
    ("nullable bool", lambda db: db.load_df(pd.DataFrame({"c": pd.array([True, None], dtype="boolean")}), "e"),
     ValueError, r"^unsupported python type boolean: column c "),
    ("nullable unsigned", lambda db: db.load_df(pd.DataFrame({"c": pd.array([1, None], dtype="UInt8")}), "e"),
     ValueError, r"^unsupported python type UInt8: column c "),
    ("nullable float", lambda db: db.load_df(pd.DataFrame({"c": pd.array([1.5, None], dtype="Float64")}), "e"),
     ValueError, r"^unsupported python type Float64: column c "),
    ("period", lambda db: db.load_df(pd.DataFrame({"c": pd.period_range("2020-01", periods=2, freq="M")}), "e"),
     ValueError, r"^unsupported python type period\[M\]: column c "),
    ("tz-aware", lambda db: db.load_df(pd.DataFrame({"c": pd.date_range("2020", periods=2, tz="UTC")}), "e"),
     ValueError, r"^Column c \(dtype datetime64\[ns, UTC\]\) cannot be loaded: time-zone-aware"),
    ("not a frame", lambda db: db.load_df(42, "e"), TypeError, r"^load_df expects a pandas DataFrame, got int$"),
    ("a list", lambda db: db.load_df([[1, 2]], "e"), TypeError, r"^load_df expects a pandas DataFrame, got list$"),
    ("alias taken", lambda db: db.load_df(two_columns(), "t"), RuntimeError, r"^Alias dataframe t already exist$"),
    ("str() raises", lambda db: db.load_df(pd.DataFrame({"c": ["a", Boom()]}), "e"), ValueError, r"^boom$"),
] + [
    (f"alias {alias!r}", lambda db, alias=alias: db.load_df(two_columns(), alias), ValueError,
     r"^Alias must start with lower case character \[a-z\]$") for alias in ("T", "", "_x", "1t")
] + [
    (f"alias {alias!r}", lambda db, alias=alias: db.load_df(two_columns(), alias), ValueError,
     r"^Alias must match \[a-z\]\[A-Za-z0-9_\]\*$") for alias in ("t x", "t(X) :- u(X). v")
]


@pytest.mark.parametrize("call, error, message", [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_error_is_raised_and_nothing_changes(prepared, call, error, message):
    db, _ = prepared
    before = snapshot(db)
    with pytest.raises(error, match=message):
        call(db)
    assert snapshot(db) == before
    assert registry_holds(db, "t")
    assert not registry_holds(db, "e")


def test_boom_leaves_the_alias_free_for_a_good_frame():
    db = zelkordb.db({"-t": "4"})
    with pytest.raises(ValueError, match="^boom$"):
        db.load_df(pd.DataFrame({"c": ["a"] * 5000 + [Boom()]}), "e")
    assert db.get_output_predicates() == []
    db.load_df(pd.DataFrame({"c": ["a", "b"]}), "e")
    assert db.get_table("e", 1).tuples() == [("a",), ("b",)]


@pytest.mark.parametrize("program, message", [
    ("u(A) :- &pandas_scan({unloaded};;A). u(A)?", "&pandas_scan input is not a DataFrame loaded into this db"),
    ('u(A) :- &pandas_scan("x";;A). u(A)?', "Term getValue not supported"),
    ("u(A) :- &pandas_scan({loaded};;A). u(A)?", "&pandas_scan atom has 1 terms but the DataFrame has 2 columns"),
])
def test_hand_written_scan_is_refused(prepared, program, message):
    db, frame = prepared
    unloaded = two_columns()
    before = snapshot(db)
    with pytest.raises(RuntimeError, match="^" + message.replace("&", "&") + "$"):
        db.run(program.format(unloaded=id(unloaded), loaded=id(frame)))
    assert snapshot(db) == before


def test_hand_written_scan_of_a_removed_frame_is_refused(prepared):
    db, frame = prepared
    db.remove_table("t", 2)
    with pytest.raises(RuntimeError, match="^&pandas_scan input is not a DataFrame loaded into this db$"):
        db.run(f"u(A, B) :- &pandas_scan({id(frame)};;A, B). u(A, B)?")


def test_hand_written_scan_of_the_loaded_frame_reads_its_rows(prepared):
    db, frame = prepared
    db.run(f"u(A, B) :- &pandas_scan({id(frame)};;A, B). u(A, B)?")
    assert sorted(db.get_table("u", 2).tuples()) == [(1, 3), (2, 4)]


# A failed request says where and why after its first line: the lines it logged as errors.
REQUEST_ERRORS = [
    ("parse", lambda db, path: db.run("p(X) :- q(X"),
     "aborting due to parser errors.", ["<string>: line 1 :", "syntax error, unexpected $end", "  p(X) :- q(X",
                                        "            ^"]),
    ("parse on line 2", lambda db, path: db.run("p(1).\nr(X) :- p(X), X > ."),
     "aborting due to parser errors.", ["<string>: line 2 :", "syntax error, unexpected DOT"]),
    ("unsafe", lambda db, path: db.run("p(X) :- q(Y)."),
     "aborting due to unsafe rule.", ["Error: --> Safety Error: p(X) :- q(Y)."]),
    ("explain", lambda db, path: db.explain("p(X :- q(X)."),
     "aborting due to parser errors.", ["<string>: line 1 :", "syntax error, unexpected CONS"]),
    ("file", lambda db, path: db.run_file(path),
     "aborting due to parser errors.", [": line 1 :", "syntax error, unexpected $end"]),
    ("sql", lambda db, path: db.sql("SELECT FROM"),
     "aborting due to parser errors.", ["<string>: line 1 :", "syntax error, unexpected SQL_FROM"]),
]


@pytest.mark.parametrize("call, first, details", [case[1:] for case in REQUEST_ERRORS],
                         ids=[case[0] for case in REQUEST_ERRORS])
def test_failed_request_carries_where_and_why(prepared, tmp_path, call, first, details):
    db, _ = prepared
    path = tmp_path / "bad.dl"
    path.write_text("p(X) :- q(X")
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        call(db, str(path))
    lines = str(raised.value).split("\n")
    assert lines[0] == first
    text = "\n".join(lines[1:])
    for detail in details:
        assert detail in text
    # Another failing request reports only its own errors.
    with pytest.raises(RuntimeError) as again:
        db.run("p(X) :- q(Y).")
    assert str(again.value) == ("aborting due to unsafe rule.\n"
                                "Error: --> Safety Error: p(X) :- q(Y). No positive atom binds X")
    assert snapshot(db) == before
