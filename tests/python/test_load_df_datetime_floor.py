"""load_df keeps datetime64[ns] values to the microsecond as numpy's astype("datetime64[us]") does: floored,
before 1970 as after."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

TIMES = ["1969-12-31 23:59:59.999999999", "1960-01-01 00:00:00.000000001", "1969-12-31 23:59:59.000000500",
         "1900-02-28 12:00:00.123456789", "1970-01-01 00:00:00.000000999", "2024-01-01 00:00:00.000001001",
         "1970-01-01 00:00:00", "1969-12-31 23:59:59.999999000", None]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_datetimes_load_floored_to_the_microsecond(threads):
    times = pd.to_datetime(TIMES * 700)
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"i": range(len(times)), "d": times}), "t")
    micros = times.to_numpy().astype("datetime64[us]")
    expected = [(i, str(2**63 - 1) if np.isnat(m) else str(m.astype(np.int64))) for i, m in enumerate(micros)]
    assert sorted(db.get_table("t", 2).tuples()) == expected
    frame = db.get_table("t", 2).to_df(["i", "d"]).sort_values("i")
    np.testing.assert_array_equal(frame["d"].to_numpy().astype("datetime64[us]"), micros)
