"""A DECIMAL column meets an integer or DOUBLE column by value wherever they are compared: `==` and `!=` between
two atoms' variables, a variable that joins them (either atom first), a negated atom of either over the other, an
aggregate looked up by the other's value and a SQL join. Each case is checked against exact arithmetic on the
values (a DOUBLE side against the DECIMAL read as a double), missing values as their markers' values."""
import os
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, int64_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

# (precision, scale, bytes per value, the storage's largest raw value: a missing value's, raw values): values at
# each integer width's limits, a fraction beside them, the type's own limits and a missing value (None).
DECIMALS = {
    "4,2": (4, 2, 2, 2 ** 15 - 1, [0, 100, -100, 150, 4200, 9999, -9999, -12, None]),
    "9,2": (9, 2, 4, 2 ** 31 - 1, [0, 12700, -12800, 12750, 25500, 3276700, -3276800, 6553500, 999999999, None]),
    "18,2": (18, 2, 8, 2 ** 63 - 1, [5, 12700, 25500, 214748364700, -214748364800, 429496729500, 429496729550,
                                     999999999999999999, -999999999999999999, None]),
    "18,0": (18, 0, 8, 2 ** 63 - 1, [127, -128, 255, 32767, 65535, 2147483647, -2147483648, 4294967295,
                                     999999999999999999, -999999999999999999, None]),
    "18,17": (18, 17, 8, 2 ** 63 - 1, [0, 10 ** 17, -10 ** 17, 5 * 10 ** 16, 7 * 10 ** 17, 999999999999999999,
                                       None]),
}

# The other column: a frame of each integer width (its limits, values the DECIMALs hold, a missing value) or DOUBLE.
INTEGERS = ["Int8", "Int16", "Int32", "Int64", "uint8", "uint16", "uint32", "uint64"]
CANDIDATES = [0, 1, -1, 7, 42, 127, -128, 255, 32767, -32768, 65535, 2147483647, -2147483648, 4294967295,
              10 ** 16 - 1, 2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1]
DOUBLES = [0.0, 1.0, -1.0, 0.5, 1.5, 42.0, 127.5, -128.0, 2147483647.0, 4294967295.5, 1e300, -0.0]


def other_values(dtype):
    if dtype == "float64":
        return DOUBLES, DOUBLES
    info = np.iinfo(dtype.lower())
    values = [v for v in CANDIDATES if info.min <= v <= info.max and v != info.max]
    # A missing value (a frame's NA; unsigned frames take none, so their largest value) is the type's largest value.
    return values + [None if dtype[0] == "I" else int(info.max)], values + [int(info.max)]


def decimal_values(key):
    """Each row's (raw value, scale)."""
    precision, scale, width, largest, raws = DECIMALS[key]
    return [(largest if raw is None else raw, scale) for raw in raws]


def equal(decimal, other):
    raw, scale = decimal
    # A DOUBLE meets a DECIMAL as a double: the raw value read as one, divided by its scale's power of ten.
    if isinstance(other, float):
        return float(raw) / float(10 ** scale) == other
    return Fraction(raw, 10 ** scale) == other


def loaded(flags, tmp_path, key, dtype):
    precision, scale, width, largest, raws = DECIMALS[key]
    path = str(tmp_path / "d.parquet")
    write_parquet(path, [int64_column("i", None, list(range(len(raws)))),
                         decimal_column("a", precision, scale, raws, width=width)])
    values, _ = other_values(dtype)
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    frame = pd.DataFrame({"j": np.arange(len(values), dtype="int64"), "l": pd.Series(values, dtype=dtype)})
    db.load_df(frame, "n")
    db.load_df(frame[["l"]], "m")
    db.run('d(I, A) :- &read_parquet("%s"; ; I, A). e(A) :- d(_, A). d(I, A)? e(A)?' % path)
    return db


def rows(db, name, arity):
    return {tuple(int(v) for v in row) for row in db.get_table(name, arity).tuples()}


# (what is asked, what its head r(I, J) holds: pairs of DECIMAL row I and other row J, or the rows of one side that
# no row of the other equals)
REQUESTS = [
    ("r(I, J) :- d(I, A), n(J, L), A == L.", "equal"),
    ("r(I, J) :- n(J, L), d(I, A), L == A.", "equal"),
    ("r(I, J) :- d(I, A), n(J, L), A != L.", "unequal"),
    ("r(I, J) :- d(I, A), n(J, A).", "equal"),
    ("r(I, J) :- n(J, A), d(I, A).", "equal"),
    ("r(I, 0) :- d(I, A), not m(A).", "decimal unmatched"),
    ("r(0, J) :- n(J, L), not e(L).", "other unmatched"),
    # An aggregate looked up by the other side's value: integer groups by a DECIMAL, DECIMAL groups by an integer.
    ("r(I, C) :- d(I, A), C = #count{J; A : n(J, A)}.", "count per decimal"),
    ("r(C, J) :- n(J, L), C = #count{I; L : d(I, L)}.", "count per other"),
]


def expected(kind, key, dtype):
    decimals = decimal_values(key)
    _, others = other_values(dtype)
    if kind == "equal":
        return {(i, j) for i, a in enumerate(decimals) for j, l in enumerate(others) if equal(a, l)}
    if kind == "unequal":
        return {(i, j) for i, a in enumerate(decimals) for j, l in enumerate(others) if not equal(a, l)}
    if kind == "count per decimal":
        counts = [(i, sum(equal(a, l) for l in others)) for i, a in enumerate(decimals)]
        return {(i, c) for i, c in counts if c > 0}
    if kind == "count per other":
        counts = [(sum(equal(a, l) for a in decimals), j) for j, l in enumerate(others)]
        return {(c, j) for c, j in counts if c > 0}
    if kind == "decimal unmatched":
        return {(i, 0) for i, a in enumerate(decimals) if not any(equal(a, l) for l in others)}
    return {(0, j) for j, l in enumerate(others) if not any(equal(a, l) for a in decimals)}


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("dtype", INTEGERS + ["float64"])
@pytest.mark.parametrize("key", list(DECIMALS))
def test_a_decimal_column_meets_another_number_column_by_value(flags, key, dtype, tmp_path):
    db = loaded(flags, tmp_path, key, dtype)
    for request, kind in REQUESTS:
        db.run(request + " r(I, J)?")
        assert rows(db, "r", 2) == expected(kind, key, dtype), request
        db.remove_table("r", 2)
    db.sql("SELECT a.i, b.j FROM d(i, a) AS a, n(j, l) AS b WHERE a.a = b.l", alias="s")
    assert rows(db, "s", 2) == expected("equal", key, dtype)
