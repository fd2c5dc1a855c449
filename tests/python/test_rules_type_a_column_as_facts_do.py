"""A rule's rows meet a stored column as facts of the same values do: each case runs one request whose rows come
partly from a rule, and either the same request with that rule's rows written as facts over the same stored
column or, where the column holds no row, the request alone in a fresh db; both must store the same rows and
dtype. The cases are the smallest the differential's typed sequences found. Integer facts that meet the column as
nothing but DOUBLE wait for the request's rules: a rule's float row meets them as a float fact does, and where no
rule derives one they are refused as where no rule is there, every stored row and type as it was."""
import os
import struct

import numpy as np
import pandas as pd
import pytest

import differential
import zelkordb
from parquet_int64_writer import Column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1 -d"]
I64_MAX = 2 ** 63 - 1
PARQUET_DOUBLE = 5  # the physical type of a Parquet column of float64 values

DOUBLE_CSV = '&read_csv("%s"; header=1, columns="X:DOUBLE"; X)'

# (case, the request that makes the column, the request with a rule, the request that shows what it should store
# (facts over the same column, or with None, the request with the rule in a fresh db), rows and dtype wanted)
CASES = [
    pytest.param('c(X) :- &read_parquet("d17.parquet";;X).', "c(10). c(X) :- g(X).", "c(10). c(0.5).",
                 ([0.0, 0.5, 10.0], "float64"), id="past DECIMAL(18,17) beside a rule's float"),
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- g(X).",
                 "c(-1). c(9223372036854775813). c(0.5).",
                 ([-1.0, 0.5, 1.0, 9223372036854775813.0], "float64"),
                 id="negative and past BIGINT beside a rule's float"),
    pytest.param('c(X) :- &read_parquet("d2_empty.parquet";;X).', 'c(X) :- &read_parquet("folder";;X).',
                 None, ([4, I64_MAX], "int64"),
                 id="a folder's missing BIGINT into a DECIMAL no row typed"),
    pytest.param('c(X) :- &read_parquet("d17.parquet";;X).', "c(3). c(X) :- g(X).", "c(3). c(0.5).",
                 ([0.0, 0.5, 3.0], "float64"), id="within DECIMAL(18,17) beside a rule's float"),
    pytest.param("c(1).", "c(X) :- g(X). c(-1). c(9223372036854775813).",
                 "c(-1). c(9223372036854775813). c(0.5).",
                 ([-1.0, 0.5, 1.0, 9223372036854775813.0], "float64"),
                 id="negative and past BIGINT after a rule's float"),
    pytest.param("c(1).", 'c(-1). c(9223372036854775813). c(X) :- %s.' % (DOUBLE_CSV % "double.csv"),
                 "c(-1). c(9223372036854775813). c(0.5).",
                 ([-1.0, 0.5, 1.0, 9223372036854775813.0], "float64"),
                 id="negative and past BIGINT beside a CSV file's float"),
    pytest.param("c(1).", 'c(9223372036854775813). c(X) :- &read_parquet("double.parquet";;X). c(-1).',
                 "c(-1). c(9223372036854775813). c(0.5).",
                 ([-1.0, 0.5, 1.0, 9223372036854775813.0], "float64"),
                 id="negative and past BIGINT beside a Parquet file's float"),
    pytest.param('c(X) :- &read_parquet("d17.parquet";;X).', 'c(10). c(X) :- &read_parquet("double.parquet";;X).',
                 "c(10). c(0.5).", ([0.0, 0.5, 10.0], "float64"),
                 id="past DECIMAL(18,17) beside a Parquet file's float"),
    pytest.param("", "c(-1). c(9223372036854775813). c(X) :- g32(X).", "c(-1). c(9223372036854775813). c(0.5).",
                 ([-1.0, 0.5, 9223372036854775813.0], "float64"), id="negative and past BIGINT beside a float32 rule"),
    # A UBIGINT only the request's own facts gave is no stored UBIGINT: a rule's signed values meet it as a range's
    # (BIGINT) values do, in either order.
    pytest.param("", "c(4294967295). c(X) :- s(X).", "c(4294967295). c(0..0).", ([0, 4294967295], "int64"),
                 id="a fact's UBIGINT beside a rule's signed values"),
    pytest.param("", "c(X) :- s(X). c(4294967295).", "c(0..0). c(4294967295).", ([0, 4294967295], "int64"),
                 id="a rule's signed values beside a fact's UBIGINT"),
    pytest.param("c(3000000000).", "c(9223372036854775807). c(X) :- s(X).", "c(9223372036854775807). c(0..0).",
                 ([0, 3000000000, I64_MAX], "int64"), id="a fact's UBIGINT over a stored UINTEGER beside a rule"),
    pytest.param("", "c(9223372036854775813). c(X) :- s(X).", "c(9223372036854775813). c(0..0).",
                 ([0, 9223372036854775813], "uint64"), id="a fact past BIGINT beside a rule's signed values"),
    # One an earlier request stored keeps UBIGINT where no value is negative.
    pytest.param("c(9223372036854775807).", "c(4294967295). c(X) :- s(X).", "c(4294967295). c(0..0).",
                 ([0, 4294967295, I64_MAX], "uint64"), id="a stored UBIGINT beside a rule's signed values"),
]


@pytest.fixture
def files(tmp_path, monkeypatch):
    from parquet_int64_writer import decimal_column
    monkeypatch.chdir(tmp_path)
    write_parquet("d17.parquet", [decimal_column("x", 18, 17, [0])])
    write_parquet("d2_empty.parquet", [decimal_column("x", 18, 2, [])])
    os.mkdir("folder")
    write_parquet("folder/a.parquet", [differential.typed_parquet_column("BIGINT", [4, None])])
    write_parquet("double.parquet", [double_column([0.5])])
    write_parquet("double_empty.parquet", [double_column([])])
    with open("double.csv", "w") as f:
        f.write("x\n0.5\n")
    with open("double_empty.csv", "w") as f:
        f.write("x\n")


def double_column(values):
    return Column("x", values, PARQUET_DOUBLE, 8, encode=lambda value: struct.pack("<d", value))


def loaded(flags, make):
    """A db holding the frames the rules read, after the request that makes the column."""
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array([0.5])}), "g")
    db.load_df(pd.DataFrame({"x": np.array([0.5], dtype="float32")}), "g32")
    db.load_df(pd.DataFrame({"x": np.array([7], dtype="int64")}), "i")
    db.load_df(pd.DataFrame({"x": np.array(["a"])}), "t")
    db.load_df(pd.DataFrame({"x": np.array([0], dtype="int8")}), "s")
    if make:
        db.run(make + " c(X)?")
    return db


def column(db):
    table = db.get_table("c", 1)
    return sorted(v for (v,) in table.tuples()), str(table.to_df().dtypes.iloc[0])


def stored(flags, make, request):
    db = loaded(flags, make)
    db.run(request + " c(X)?")
    return column(db)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("make, with_rule, as_facts, want", CASES)
def test_a_rules_rows_meet_a_stored_column_as_facts_of_the_same_values(files, make, with_rule, as_facts, want, flags):
    assert (stored(flags, make, as_facts) if as_facts else stored(flags, "", with_rule)) == want
    assert stored(flags, make, with_rule) == want


NOT_COMBINED = ("Type mismatch: cannot combine negative values and values above 9223372036854775807 in one column.\n"
                "In fact: c(9223372036854775813).")
PAST_DECIMAL = "Type mismatch: 10 does not fit DECIMAL(18,17)\nIn fact: c(10)."


# (case, the request that makes the column, the request, what its refusal starts with): no row of a float meets the
# integer facts that meet nothing else, so they are refused as where no rule is there.
REFUSED = [
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- g(X), X > 1.0.", NOT_COMBINED,
                 id="a float rule that derives no row"),
    pytest.param("c(1).", "c(X) :- g(X), X > 1.0. c(-1). c(9223372036854775813).", NOT_COMBINED,
                 id="a float rule of no row before the facts"),
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- %s." % (DOUBLE_CSV % "double_empty.csv"),
                 NOT_COMBINED, id="a CSV file of no row"),
    pytest.param("c(1).", 'c(-1). c(9223372036854775813). c(X) :- &read_parquet("double_empty.parquet";;X).',
                 NOT_COMBINED, id="a Parquet file of no row"),
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- i(X).", NOT_COMBINED, id="a rule of integers"),
    # The column is DOUBLE for the facts alone: what a rule copies of their rows is no float that meets them.
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- c(X).", NOT_COMBINED, id="a rule copying the facts"),
    pytest.param("c(1).", "c(-1). c(9223372036854775813). d(X) :- c(X). c(X) :- d(X).", NOT_COMBINED,
                 id="a rule copying the facts through another head"),
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- g(X). c(X) :- t(X).", NOT_COMBINED,
                 id="a rule of strings beside a float rule"),
    pytest.param('c(X) :- &read_parquet("d17.parquet";;X).', "c(10). c(X) :- g(X), X > 1.0.", PAST_DECIMAL,
                 id="past DECIMAL(18,17) beside a float rule of no row"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("make, request_text, refusal", REFUSED)
def test_facts_that_no_float_row_meets_are_refused_and_change_nothing(files, make, request_text, refusal, flags):
    db = loaded(flags, make)
    before = column(db)
    with pytest.raises(RuntimeError) as refused:
        db.run(request_text + " c(X)?")
    assert str(refused.value).startswith(refusal)
    assert column(db) == before
    # The next request stores the column as it was, with no fact of the refused one.
    db.run("c(2). c(X)?")
    assert column(db)[0] == sorted(before[0] + [2])
