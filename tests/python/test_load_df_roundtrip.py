import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import zelkordb

SIZES = [0, 1, 1024, 4096, 5000, 12289]
INT64_MAX = 9223372036854775807
INT64_MIN = -9223372036854775808


def cycle(values, n):
    return [values[i % len(values)] for i in range(n)]


def integers(dtype):
    info = np.iinfo(dtype)
    base = [info.min, info.max, 0, 1, 7]

    def make(n):
        values = np.array(cycle(base, n), dtype=dtype)
        return values, values, [int(v) for v in values]
    return make


def floats(dtype):
    base = [1.5, -2.25, float("nan"), 0.0, float("inf")]

    def make(n):
        values = np.array(cycle(base, n), dtype=dtype)
        return values, values, [float(v) for v in values]
    return make


def nullable(dtype, numpy_dtype):
    top = np.iinfo(numpy_dtype).max

    def make(n):
        raw = cycle([1, None, -3], n)
        back = np.array([top if v is None else v for v in raw], dtype=numpy_dtype)
        return pd.array(raw, dtype=dtype), back, [int(v) for v in back]
    return make


def booleans(n):
    values = np.array(cycle([True, False, False], n), dtype=bool)
    return values, values, ["1" if v else "0" for v in values]


def datetimes(n):
    raw = cycle([1500, -1500, None, 86_400_000_000_123], n)
    frame_values = pd.array([pd.NaT if v is None else pd.Timestamp(v, unit="ns") for v in raw],
                            dtype="datetime64[ns]")
    # Floored to whole microseconds, as numpy's astype("datetime64[us]"); NaT stays NaT.
    micros = [None if v is None else v // 1000 for v in raw]
    back = np.array([INT64_MIN if m is None else m * 1000 for m in micros], dtype=np.int64).view("datetime64[ns]")
    return frame_values, back, [str(INT64_MAX if m is None else m) for m in micros]


def timedeltas(n):
    raw = cycle([5, -1500, None], n)
    frame_values = pd.array([pd.NaT if v is None else pd.Timedelta(v, unit="ns") for v in raw],
                            dtype="timedelta64[ns]")
    back = np.array([INT64_MIN if v is None else v for v in raw], dtype=np.int64)
    return frame_values, back, [int(v) for v in back]


def objects(n):
    raw = cycle(["a", None, float("nan"), 7, Decimal("1.5"), np.str_("numpy text"), "x" * 40, "héllo wörld ñ 中文",
                 10**30], n)
    texts = cycle(["a", "", "", "7", "1.5", "numpy text", "x" * 40, "héllo wörld ñ 中文", str(10**30)], n)
    return np.array(raw, dtype=object), np.array(texts, dtype=object), texts


def strings(n):
    raw = cycle(["short", None, "a somewhat longer text value"], n)
    texts = ["" if v is None else v for v in raw]
    return pd.array(raw, dtype="string"), np.array(texts, dtype=object), texts


def text_categories(n):
    raw = cycle(["lo", "hi", None], n)
    texts = ["" if v is None else v for v in raw]
    return pd.Categorical(raw, categories=["lo", "hi"]), np.array(texts, dtype=object), texts


def integer_categories(n):
    raw = cycle([10, 20], n)
    values = np.array(raw, dtype=np.int64)
    return pd.Categorical(raw, categories=[10, 20]), values, raw


COLUMNS = {
    "bool": booleans,
    **{dt: integers(dt) for dt in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")},
    "float32": floats("float32"),
    "float64": floats("float64"),
    **{dt: nullable(dt, dt.lower()) for dt in ("Int8", "Int16", "Int32", "Int64")},
    "datetime64[ns]": datetimes,
    "timedelta64[ns]": timedeltas,
    "object": objects,
    "string": strings,
    "category of str": text_categories,
    "category of int64": integer_categories,
}

DF_DTYPES = {"Int8": "int8", "Int16": "int16", "Int32": "int32", "Int64": "int64", "timedelta64[ns]": "int64",
             "string": "object", "category of str": "object", "category of int64": "int64"}


def same_values(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, float) and math.isnan(e):
            assert isinstance(g, float) and math.isnan(g)
        else:
            assert g == e and type(g) is type(e)


@pytest.mark.parametrize("distinct", [False, True], ids=["multiset", "distinct"])
@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("rows", SIZES)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_round_trip(column, rows, threads, distinct):
    loaded, back, tuple_values = COLUMNS[column](rows)
    # A row number keeps every row distinct and gives the order back under "-d".
    frame = pd.DataFrame({"row": np.arange(rows, dtype=np.int64), "value": loaded})
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    db.load_df(frame, "t")
    assert db.get_output_predicates() == [("t", 2)]
    table = db.get_table("t", 2)
    assert len(table) == rows

    got = table.tuples()
    if distinct:
        got = sorted(got, key=lambda row: row[0])
    assert [row[0] for row in got] == list(range(rows))
    same_values([row[1] for row in got], tuple_values)

    df = table.to_df(["row", "value"])
    assert str(df["value"].dtype) == DF_DTYPES.get(column, column)
    assert str(df["row"].dtype) == "int64"
    if distinct:
        df = df.sort_values("row", kind="stable")
    np.testing.assert_array_equal(df["row"].to_numpy(), np.arange(rows))
    np.testing.assert_array_equal(df["value"].to_numpy(), back)


def test_distinct_load_keeps_each_row_once():
    frame = pd.DataFrame({"a": [1, 1, 2, 2, 2], "b": ["x", "x", "y", "y", "z"]})
    distinct = zelkordb.db({"-d": "", "-t": "2"})
    distinct.load_df(frame, "t")
    assert sorted(distinct.get_table("t").tuples()) == [(1, "x"), (2, "y"), (2, "z")]
    plain = zelkordb.db({"-t": "2"})
    plain.load_df(frame, "t")
    assert sorted(plain.get_table("t").tuples()) == [(1, "x"), (1, "x"), (2, "y"), (2, "y"), (2, "z")]


def mixed(rows):
    return pd.DataFrame({
        "i": np.arange(rows, dtype=np.int32),
        "f": np.arange(rows, dtype=np.float64) / 4,
        "s": [f"text number {i}" for i in range(rows)],
        "n": pd.array([None if i % 5 == 0 else i for i in range(rows)], dtype="Int64"),
    })


@pytest.mark.parametrize("rows", [1, 5000, 12289])
@pytest.mark.parametrize("view", ["2-D floats", "every second row", "reversed"])
def test_strided_columns_give_their_own_values_in_order(view, rows):
    if view == "2-D floats":
        frame = pd.DataFrame(np.arange(rows * 3, dtype=np.float64).reshape(rows, 3), columns=["a", "b", "c"])
    elif view == "every second row":
        frame = mixed(rows * 2).iloc[::2]
    else:
        frame = mixed(rows).iloc[::-1]
    db = zelkordb.db({"-t": "4"})
    db.load_df(frame, "t")
    df = db.get_table("t").to_df(list(frame.columns))
    expected = frame.reset_index(drop=True)
    for name in frame.columns:
        if str(frame[name].dtype) == "Int64":
            want = expected[name].fillna(INT64_MAX).astype("int64").to_numpy()
        else:
            want = expected[name].to_numpy()
        np.testing.assert_array_equal(df[name].to_numpy(), want)


@pytest.mark.parametrize("distinct", [False, True], ids=["multiset", "distinct"])
def test_to_df_converted_by_several_threads_keeps_every_row_in_place(distinct):
    # Enough rows that to_df splits them over several threads: each chunk must land at its own rows.
    rows = 300_000
    nullable = pd.array(np.arange(rows, dtype=np.int32), dtype="Int32")
    nullable[::7] = pd.NA
    nanos = np.arange(rows, dtype=np.int64) * 1000
    nanos[::11] = INT64_MIN
    frame = pd.DataFrame({
        "row": np.arange(rows, dtype=np.int64),
        "u": np.arange(rows, dtype=np.uint64) * np.uint64(3),
        "f": np.arange(rows, dtype=np.float32) / 8,
        "n": nullable,
        "d": nanos.view("datetime64[ns]"),
    })
    flags = {"-t": "4"}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    db.load_df(frame, "t")
    df = db.get_table("t", 5).to_df(list(frame.columns))
    if distinct:
        df = df.sort_values("row").reset_index(drop=True)
    assert [str(d) for d in df.dtypes] == ["int64", "uint64", "float32", "int32", "datetime64[ns]"]
    for name in ("row", "u", "f", "d"):
        np.testing.assert_array_equal(df[name].to_numpy(), frame[name].to_numpy())
    np.testing.assert_array_equal(df["n"].to_numpy(), frame["n"].fillna(2**31 - 1).astype("int32").to_numpy())


def test_labels_are_made_distinct_and_keep_every_row():
    db = zelkordb.db({"-t": "1"})
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b c"])
    db.load_df(frame, "t")
    assert db.get_output_predicates() == [("t", 3)]
    for labels in (["x", "X", "X_1"], ["!!", "?", "z"]):
        frame = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=labels)
        db.load_df(frame, "u" + str(len(db.get_output_predicates())))
    tables = [db.get_table(name, arity) for name, arity in db.get_output_predicates() if name != "t"]
    for table in tables:
        assert table.tuples() == [(1, 2, 3), (4, 5, 6)]


def test_zero_rows_give_an_empty_table_in_the_loaded_dtypes():
    frame = pd.DataFrame({"a": np.array([], dtype=np.int16), "b": np.array([], dtype=object),
                          "c": np.array([], dtype="datetime64[ns]")})
    db = zelkordb.db()
    db.load_df(frame, "t")
    table = db.get_table("t", 3)
    assert table.tuples() == []
    df = table.to_df()
    assert len(df) == 0
    assert [str(d) for d in df.dtypes] == ["int16", "object", "datetime64[ns]"]


def test_load_into_an_existing_predicate_appends():
    db = zelkordb.db({"-t": "1"})
    db.run("t(1, 2). t(X, Y)?")
    db.load_df(pd.DataFrame({"a": [3, 5], "b": [4, 6]}), "t")
    assert sorted(db.get_table("t", 2).tuples()) == [(1, 2), (3, 4), (5, 6)]


def test_remove_table_frees_the_alias():
    db = zelkordb.db()
    db.load_df(pd.DataFrame({"a": [1]}), "t")
    db.remove_table("t", 1)
    db.load_df(pd.DataFrame({"a": [2]}), "t")
    assert db.get_table("t").tuples() == [(2,)]
