"""A rule's rows meet a stored column as facts of the same values do: each case runs one request whose rows come
partly from a rule, and either the same request with that rule's rows written as facts over the same stored
column or, where the column holds no row, the request alone in a fresh db; both must store the same rows and
dtype. The cases are the smallest the differential's typed sequences found."""
import os

import numpy as np
import pandas as pd
import pytest

import differential
import zelkordb
from parquet_int64_writer import write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1 -d"]
I64_MAX = 2 ** 63 - 1

FLOAT_FROM_A_RULE = pytest.mark.xfail(
    strict=True, raises=RuntimeError,
    reason="integer facts that meet the column's type as nothing but DOUBLE are refused where the request's float "
           "comes from a rule, not from a fact")

# (case, the request that makes the column, the request with a rule, the request that shows what it should store
# (facts over the same column, or with None, the request with the rule in a fresh db), rows and dtype wanted)
CASES = [
    pytest.param('c(X) :- &read_parquet("d17.parquet";;X).', "c(10). c(X) :- g(X).", "c(10). c(0.5).",
                 ([0.0, 0.5, 10.0], "float64"), id="past DECIMAL(18,17) beside a rule's float",
                 marks=FLOAT_FROM_A_RULE),
    pytest.param("c(1).", "c(-1). c(9223372036854775813). c(X) :- g(X).",
                 "c(-1). c(9223372036854775813). c(0.5).",
                 ([-1.0, 0.5, 1.0, 9223372036854775813.0], "float64"),
                 id="negative and past BIGINT beside a rule's float", marks=FLOAT_FROM_A_RULE),
    pytest.param('c(X) :- &read_parquet("d2_empty.parquet";;X).', 'c(X) :- &read_parquet("folder";;X).',
                 None, ([4, I64_MAX], "int64"),
                 id="a folder's missing BIGINT into a DECIMAL no row typed"),
    pytest.param('c(X) :- &read_parquet("d17.parquet";;X).', "c(3). c(X) :- g(X).", "c(3). c(0.5).",
                 ([0.0, 0.5, 3.0], "float64"), id="within DECIMAL(18,17) beside a rule's float"),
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


def stored(flags, make, request):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array([0.5])}), "g")
    db.load_df(pd.DataFrame({"x": np.array([0], dtype="int8")}), "s")
    if make:
        db.run(make + " c(X)?")
    db.run(request + " c(X)?")
    table = db.get_table("c", 1)
    return sorted(v for (v,) in table.tuples()), str(table.to_df().dtypes.iloc[0])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("make, with_rule, as_facts, want", CASES)
def test_a_rules_rows_meet_a_stored_column_as_facts_of_the_same_values(files, make, with_rule, as_facts, want, flags):
    assert (stored(flags, make, as_facts) if as_facts else stored(flags, "", with_rule)) == want
    assert stored(flags, make, with_rule) == want
