"""A frame's integers loaded into a stored DECIMAL column are the numbers they say, as a fact or a rule stores
them: one with more digits before the point than the column holds is refused, leaving the stored rows as they
were, and is never stored as another number."""
import collections

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}]
FLAG_IDS = ["t1", "t8"]


def state(db):
    table = db.get_table("c", 1)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes]


# (precision, scale, the integer loaded): each has more digits before the point than the stored column holds. The
# largest int64 is a frame's missing value, which stays missing there (test_decimal_compared_with_integers.py).
CASES = [(18, 2, 10 ** 16), (18, 2, 2 ** 63 - 2), (18, 2, -2 ** 63), (18, 17, 300), (9, 2, 10 ** 17)]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("precision, scale, value", CASES)
def test_an_integer_too_wide_for_a_decimal_column_is_refused_by_load_df(tmp_path, monkeypatch, precision, scale,
                                                                       value, flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("d.parquet", [decimal_column("x", precision, scale, [150], width=8)])
    db = zelkordb.db(flags)
    db.run('c(X) :- &read_parquet("d.parquet"; ; X). c(X)?')
    before = state(db)
    # A fact of the same value is refused so.
    with pytest.raises(RuntimeError, match="does not fit DECIMAL"):
        db.run("c(%d)." % value)
    with pytest.raises(ValueError):
        db.load_df(pd.DataFrame({"x": np.array([value], dtype=np.int64)}), "c")
    assert state(db) == before
