"""A missing integer value that meets a DECIMAL column stays missing there: the DECIMAL's own marker, as a Parquet
folder read of the same files stores it, from a rule, a rule copying a frame and `load_df` alike; where no row typed
the DECIMAL, the rows keep their own type as in a fresh db. Stored integers that a DECIMAL rule widens keep theirs
missing too. A "#sum" of a DECIMAL column with a missing value names a filter that leaves it out, which works when
pasted into the rule or a statement's WHERE."""
import os
import re

import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, int64_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

I64_MAX = 2 ** 63 - 1
# DECIMAL(18,2)'s missing value, as tuples show it.
MISSING_18_2 = I64_MAX / 100


@pytest.fixture
def files(tmp_path):
    os.mkdir(tmp_path / "f")
    write_parquet(str(tmp_path / "f" / "a.parquet"), [decimal_column("x", 9, 2, [150], width=4)])
    write_parquet(str(tmp_path / "f" / "b.parquet"), [int64_column("x", None, [4, None])])
    write_parquet(str(tmp_path / "none.parquet"), [decimal_column("x", 18, 2, [], width=8)])
    return tmp_path


def state(db, name="c"):
    table = db.get_table(name, 1)
    return sorted(v for (v,) in table.tuples()), [str(t) for t in table.to_df().dtypes]


def frame():
    return pd.DataFrame({"x": pd.Series([7, None], dtype="Int64")})


def two_rules(db, path):
    db.run('c(X) :- &read_parquet("%s/f/a.parquet";;X). c(X) :- &read_parquet("%s/f/b.parquet";;X). c(X)?'
           % (path, path))


def copied_frame(db, path, typing):
    db.load_df(frame(), "i")
    db.run('c(X) :- &read_parquet("%s";;X). c(X)?' % typing)
    db.run("c(X) :- i(X). c(X)?")


def loaded_frame(db, path, typing):
    db.run('c(X) :- &read_parquet("%s";;X). c(X)?' % typing)
    db.load_df(frame(), "c")


def stored_frame(db, path, typing):
    db.load_df(frame(), "c")
    db.run('c(X) :- &read_parquet("%s/f/a.parquet";;X). c(X)?' % path)


# (how the rows come, the file that types c first (or None), what c holds)
CASES = [
    (lambda db, path, typing: two_rules(db, path), None, ([1.5, 4.0, MISSING_18_2], ["float64"])),
    (copied_frame, "f/a.parquet", ([1.5, 7.0, MISSING_18_2], ["float64"])),
    (loaded_frame, "f/a.parquet", ([1.5, 7.0, MISSING_18_2], ["float64"])),
    # Stored integers that a DECIMAL rule widens.
    (stored_frame, None, ([1.5, 7.0, MISSING_18_2], ["float64"])),
    # A DECIMAL no row gave gives way: the frame's own type, as in a fresh db.
    (copied_frame, "none.parquet", ([7, I64_MAX], ["int64"])),
    (loaded_frame, "none.parquet", ([7, I64_MAX], ["int64"])),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("make, typing, want", CASES,
                         ids=["two-rules", "rule-of-a-frame", "load_df", "stored-frame", "rule-over-no-row",
                              "load_df-over-no-row"])
def test_a_missing_integer_stays_missing_in_a_decimal_column(files, flags, make, typing, want):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    make(db, str(files), typing and str(files / typing))
    assert state(db) == want
    if want[1] == ["float64"]:
        # The folder of the same files stores the same rows, and the missing value is the DECIMAL's: a filter at
        # its value leaves it out.
        db.run('f(X) :- &read_parquet("%s/f";;X). f(X)?' % files)
        if make is CASES[0][0]:
            assert state(db, "f") == want
        db.run("k(X) :- c(X), X < 92233720368547758.07. k(X)?")
        assert state(db, "k")[0] == want[0][:-1]


# (precision, scale, raw values with a missing one, the missing value as written, the others' sum)
SUMS = [
    (18, 0, [5, -2, None], "9223372036854775807", 3.0),
    (18, 2, [10000, 25000, None], "92233720368547758.07", 350.0),
    (18, 9, [1, 2, None], "9223372036.854775807", 3e-9),
    (18, 17, [10 ** 17, None], "92.23372036854775807", 1.0),
    (18, 18, [5, None, 7], "9.223372036854775807", 1.2e-17),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("precision, scale, raws, missing, total", SUMS)
def test_a_decimal_sum_over_a_missing_value_names_a_filter_that_works(flags, tmp_path, precision, scale, raws,
                                                                      missing, total):
    path = str(tmp_path / "t.parquet")
    write_parquet(path, [int64_column("i", None, list(range(len(raws)))),
                         decimal_column("amount", precision, scale, raws, width=8)])
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    db.run('t(I, AMOUNT) :- &read_parquet("%s";;I, AMOUNT). t(I, A)?' % path)
    with pytest.raises(RuntimeError) as refused:
        db.run("s(S) :- S = #sum{AMOUNT, I : t(I, AMOUNT)}. s(S)?")
    text = str(refused.value)
    assert "Overflow in #sum: a group's total does not fit DECIMAL(18)" in text
    assert "AMOUNT is %s, the largest value of its type," % missing in text
    keep = re.search(r"\(or the statement's WHERE\): (AMOUNT < \S+)$", text).group(1)
    assert keep == "AMOUNT < " + missing
    db.run("s(S) :- S = #sum{AMOUNT, I : t(I, AMOUNT), %s}. s(S)?" % keep)
    assert db.get_table("s", 1).tuples() == [(pytest.approx(total, rel=1e-12),)]
    db.sql("SELECT SUM(t.amount) FROM t(i, amount) AS t WHERE t.%s" % keep.replace("AMOUNT", "amount"), alias="q")
    assert db.get_table("q", 1).tuples() == [(pytest.approx(total, rel=1e-12),)]
