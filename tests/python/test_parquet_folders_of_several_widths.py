"""The files of one Parquet read (a folder or a glob) meet column by column as rows meet: integers of any width and
sign as the narrowest type that holds them all, UBIGINT and a signed type as BIGINT when every unsigned value fits
it, else as UBIGINT when none is negative, integers and floats as DOUBLE. The files here are the engine's own daily
writes, whose integer columns are as narrow as each day's values. The reference is a fresh db whose rules copy the
same days' rows into one head; a refusal names the column and spells the types as the engine does."""
import collections
import os
import struct

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_footer import column_types
from parquet_int64_writer import _INT32, Column, int32_column, int64_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1 -d", "t8 -d"]
U64 = "uint64"

# (name, each day's (SHOP, QTY) rows, with the dtype QTY is loaded as (None: as facts), the QTY dtype read back).
DAYS = [
    ("unsigned widths", [([("a", 200)], None), ([("b", 60000)], None), ([("c", 4000000000)], None)], "uint32"),
    ("signed widths", [([("a", -5)], None), ([("b", -9000000000)], None)], "int64"),
    ("unsigned and signed", [([("a", 200)], None), ([("b", -5)], None)], "int16"),
    ("integers and floats", [([("a", 5)], None), ([("b", 2.5)], None)], "float64"),
    ("UBIGINT values that fit BIGINT", [([("a", 7)], U64), ([("b", -3)], None)], "int64"),
    ("UBIGINT beside no negative value", [([("a", 5)], None), ([("b", 18446744073709551614)], None)], "uint64"),
]


def load_day(db, n, rows, dtype):
    if dtype is None:
        db.run(" ".join('sale%d("%s", %r).' % (n, shop, qty) for shop, qty in rows) + " sale%d(S, Q)?" % n)
    else:
        db.load_df(pd.DataFrame({"s": [r[0] for r in rows], "q": np.array([r[1] for r in rows], dtype=dtype)}),
                   "sale%d" % n)


def write_days(days):
    db = zelkordb.db({})
    for n, (rows, dtype) in enumerate(days, 1):
        load_day(db, n, rows, dtype)
        db.run('&write_parquet("daily/day%d.parquet"; single_file=1; SHOP, QTY) :- sale%d(SHOP, QTY).' % (n, n))


def read_back(db, path):
    db.run('r(SHOP, QTY) :- &read_parquet("%s"; ; SHOP, QTY). r(S, Q)?' % path)
    table = db.get_table("r", 2)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("path", ["daily", "daily/*.parquet"])
@pytest.mark.parametrize("days, dtype", [c[1:] for c in DAYS], ids=[c[0] for c in DAYS])
def test_daily_files_of_several_widths_read_as_their_rows_meet(tmp_path, monkeypatch, days, dtype, path, flags):
    monkeypatch.chdir(tmp_path)
    write_days(days)
    # The days' files differ in QTY's type: the read is what the engine meets them in, not what one file says.
    assert len({column_types("daily/" + f)[1][1:] for f in os.listdir("daily")}) > 1
    fresh = zelkordb.db(flags)
    for n, (rows, day_dtype) in enumerate(days, 1):
        load_day(fresh, n, rows, day_dtype)
    fresh.run(" ".join("r(S, Q) :- sale%d(S, Q)." % n for n in range(1, len(days) + 1)) + " r(S, Q)?")
    table = fresh.get_table("r", 2)
    expected = collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes]
    got = read_back(zelkordb.db(flags), path)
    assert got == expected
    assert got[1] == ["object", dtype]
    assert got[0] == collections.Counter(row for rows, _ in days for row in rows)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_null_of_a_narrower_file_reads_as_the_met_types_missing_value(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    os.makedirs("daily")
    write_parquet("daily/day1.parquet", [int32_column("QTY", [4, None])])
    write_parquet("daily/day2.parquet", [int64_column("QTY", None, [-9000000000])])
    db = zelkordb.db(flags)
    db.run('r(QTY) :- &read_parquet("daily"; ; QTY). r(Q)?')
    assert sorted(db.get_table("r", 1).tuples()) == [(-9000000000,), (4,), (9223372036854775807,)]
    assert [str(t) for t in db.get_table("r", 1).to_df().dtypes] == ["int64"]


# (name, each day's rows and dtype, the refusal after 'Failed to read Parquet file "daily/dayN.parquet": ').
REFUSED = [
    ("a text beside numbers", [([("a", 200)], None), ([("b", "x")], None)], "day2",
     'schema mismatch in Parquet glob: column "QTY" is STRING here, but UTINYINT in the original file '
     '"daily/day1.parquet"'),
    ("numbers beside a text", [([("a", "x")], None), ([("b", -9000000000)], None)], "day2",
     'schema mismatch in Parquet glob: column "QTY" is BIGINT here, but STRING in the original file '
     '"daily/day1.parquet"'),
    ("negative values beside values above 2^63 - 1", [([("a", -5)], None), ([("b", 18446744073709551614)], None)],
     "day1", 'Type mismatch: cannot combine negative values and values above 9223372036854775807 in one column. '
     'Column "QTY" holds negative values here, and values above 9223372036854775807 in "daily/day2.parquet"'),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("days, file, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_files_whose_columns_do_not_meet_are_refused_naming_the_column(tmp_path, monkeypatch, days, file, message,
                                                                      flags):
    monkeypatch.chdir(tmp_path)
    write_days(days)
    db = zelkordb.db(flags)
    with pytest.raises(RuntimeError) as raised:
        read_back(db, "daily")
    assert str(raised.value) == 'Failed to read Parquet file "daily/%s.parquet": %s' % (file, message)
    assert db.get_output_predicates() == []


def uint64_column(name, values):
    """INT64 annotated UINT_64 (converted type 14), its values unsigned."""
    return Column(name, values, annotate=lambda element: element.i32(6, 14),
                  encode=lambda value: struct.pack("<Q", value))


def int8_column(name, values):
    """INT32 annotated INT_8 (converted type 15)."""
    return Column(name, values, _INT32, 4, annotate=lambda element: element.i32(6, 15),
                  encode=lambda value: struct.pack("<i", value))


I64_MAX, U64_MISSING, I8_MISSING = 9223372036854775807, 18446744073709551615, 127
# (case, the UBIGINT file's values, the TINYINT file's values (None: missing), the values read (a missing value as
# its type's largest) and their dtype, or the refusal)
MISSING = [
    ("UBIGINT missing beside negative", [0, None], [-1, 2], ([-1, 0, 2, I64_MAX], "int64")),
    ("UBIGINT missing beside positive", [0, None], [1, 2], ([0, 1, 2, I64_MAX], "int64")),
    ("UBIGINT only missing beside negative", [None], [-1, None], ([-1, I64_MAX, I64_MAX], "int64")),
    ("UBIGINT above BIGINT and missing", [9223372036854775808, None], [1, None],
     ([1, 9223372036854775808, U64_MISSING, U64_MISSING], "uint64")),
    ("UBIGINT above BIGINT beside negative", [9223372036854775808, None], [-1], "cannot combine negative values"),
]


def write_missing(folder, how, wide, narrow):
    os.makedirs(folder)
    if how == "engine":
        # The engine's own writes: a frame's missing value is its dtype's largest, written back as a null.
        db = zelkordb.db({})
        for name, values, dtype, missing in (("a", wide, U64, U64_MISSING), ("b", narrow, "int8", I8_MISSING)):
            db.load_df(pd.DataFrame({"x": np.array([missing if v is None else v for v in values], dtype=dtype)}),
                       name)
            db.run('&write_parquet("%s/%s.parquet"; single_file=1; X) :- %s(X).' % (folder, name, name))
        return
    statistics = how == "statistics"
    write_parquet(os.path.join(folder, "a.parquet"), [uint64_column("x", wide)], statistics=statistics)
    write_parquet(os.path.join(folder, "b.parquet"), [int8_column("x", narrow)], statistics=statistics)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("how", ["engine", "statistics", "no statistics"])
@pytest.mark.parametrize("wide, narrow, want", [c[1:] for c in MISSING], ids=[c[0] for c in MISSING])
def test_a_missing_value_is_no_value_where_files_meet(tmp_path, wide, narrow, want, how, flags):
    folder = str(tmp_path / "d")
    write_missing(folder, how, wide, narrow)
    db = zelkordb.db(flags)
    if isinstance(want, str):
        with pytest.raises(RuntimeError, match=want):
            db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % folder)
        return
    db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % folder)
    table = db.get_table("c", 1)
    values, dtype = want
    assert sorted(v for (v,) in table.tuples()) == (sorted(set(values)) if "-d" in flags else sorted(values))
    assert [str(d) for d in table.to_df().dtypes] == [dtype]
    # Filters pushed into the scan at the met type's limits keep the rows that the values themselves pass.
    for n, (test, keep) in enumerate([("X > 1", lambda v: v > 1), ("X < 0", lambda v: v < 0),
                                      ("X = %d" % I64_MAX, lambda v: v == I64_MAX), ("X >= 0", lambda v: v >= 0)]):
        name = "f%d" % n
        db.run('%s(X) :- &read_parquet("%s"; ; X), %s. %s(X)?' % (name, folder, test, name))
        kept = [v for v in values if keep(v)]
        assert sorted(v for (v,) in db.get_table(name, 1).tuples()) == sorted(set(kept) if "-d" in flags else kept)


def date_column(name, values):
    """INT32 annotated DATE (converted type 6): days since 1970."""
    return Column(name, values, _INT32, 4, annotate=lambda element: element.i32(6, 6),
                  encode=lambda value: struct.pack("<i", value))


def write_drops(folder):
    """A DECIMAL(18,2) drop of ten amounts of 0.10 and a DATE drop, each with the engine's copy beside it in a
    folder of its own, and the folders of other pairs of types."""
    from parquet_int64_writer import decimal_column
    for name in ("money", "dates", "decimal and tinyint", "two decimals"):
        os.makedirs(os.path.join(folder, name))
    write_parquet(os.path.join(folder, "money", "a.parquet"),
                  [int64_column("i", None, list(range(10))), decimal_column("x", 18, 2, [10] * 10, width=8)])
    write_parquet(os.path.join(folder, "dates", "a.parquet"), [int64_column("i", None, [0]), date_column("x", [20000])])
    write_parquet(os.path.join(folder, "decimal and tinyint", "a.parquet"),
                  [int64_column("i", None, [0]), decimal_column("x", 9, 2, [150], width=4)])
    write_parquet(os.path.join(folder, "decimal and tinyint", "b.parquet"),
                  [int64_column("i", None, [1]), int8_column("x", [-1])])
    write_parquet(os.path.join(folder, "two decimals", "a.parquet"),
                  [int64_column("i", None, [0]), decimal_column("x", 18, 2, [150], width=8)])
    write_parquet(os.path.join(folder, "two decimals", "b.parquet"),
                  [int64_column("i", None, [1]), decimal_column("x", 4, 2, [150], width=4)])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_the_writer_writes_decimal_as_double_and_date_as_timestamp_and_folders_of_both_meet_as_rules_do(tmp_path,
                                                                                                     flags):
    folder = str(tmp_path)
    write_drops(folder)
    db = zelkordb.db(flags)
    totals = {}
    for name in ("money", "dates"):
        original = os.path.join(folder, name, "a.parquet")
        db.run('%s(I, X) :- &read_parquet("%s"; ; I, X). %s(I, X)?' % (name, original, name))
        copy = os.path.join(folder, name + ".parquet")
        db.run('&write_parquet("%s"; single_file=1; I, X) :- %s(I, X).' % (copy, name))
        db.run('%s_copy(I, X) :- &read_parquet("%s"; ; I, X). %s_copy(I, X)?' % (name, copy, name))
        totals[name] = column_types(copy)[1][1]
        os.replace(copy, os.path.join(folder, name, "b.parquet"))
    assert totals == {"money": "DOUBLE", "dates": "INT96"}
    assert [str(t) for t in db.get_table("dates_copy", 2).to_df().dtypes][1].startswith("datetime64")
    db.run("s(S) :- S = #sum{X, I : money(I, X)}. s_copy(S) :- S = #sum{X, I : money_copy(I, X)}. s(S)? s_copy(S)?")
    assert db.get_table("s", 1).tuples() == [(1.0,)]
    assert db.get_table("s_copy", 1).tuples() == [(0.9999999999999999,)]
    # A DECIMAL meets a DOUBLE, an integer or another DECIMAL as two rules of one head over the files meet; a DATE
    # and a TIMESTAMP are refused by both.
    for n, name in enumerate(("money", "decimal and tinyint", "two decimals")):
        path = os.path.join(folder, name)
        db.run('f%d(I, X) :- &read_parquet("%s"; ; I, X). f%d(I, X)?' % (n, path, n))
        fresh = zelkordb.db(flags)
        fresh.run(" ".join('f(I, X) :- &read_parquet("%s"; ; I, X).' % os.path.join(path, file)
                           for file in sorted(os.listdir(path))) + " f(I, X)?")
        assert sorted(db.get_table("f%d" % n, 2).tuples()) == sorted(fresh.get_table("f", 2).tuples())
        assert db.get_table("f%d" % n, 2).to_df().dtypes.tolist() == fresh.get_table("f", 2).to_df().dtypes.tolist()
    assert sorted(db.get_table("f1", 2).tuples()) == [(0, 1.5), (1, -1.0)]
    assert sorted(db.get_table("f2", 2).tuples()) == [(0, 1.5), (1, 1.5)]
    assert len(db.get_table("f0", 2).tuples()) == (10 if "-d" in flags else 20)
    with pytest.raises(RuntimeError, match="schema mismatch in Parquet glob"):
        db.run('f(I, X) :- &read_parquet("%s"; ; I, X). f(I, X)?' % os.path.join(folder, "dates"))
