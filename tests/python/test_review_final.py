"""A #min or #max of a uint64 frame column meets signed values none negative in one head: the head becomes uint64
and keeps every value, as a copy of the column does, instead of being planned int64 and refusing the value above
2^63 - 1 as "negative values and values above 9223372036854775807" when it is stored."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

BIG = 2 ** 63 + 3


def frame(dtype, *columns):
    return pd.DataFrame({"c%d" % i: np.array(values, dtype=dtype) for i, values in enumerate(columns)})


# (label, frames loaded: alias -> frame, program, head, its rows)
CASES = [
    ("max into a stored int64 column", {"t": frame(np.int64, [1]), "u": frame(np.uint64, [BIG, 1])},
     "t(C) :- C = #max{X : u(X)}. t(X)?", "t", [(1,), (BIG,)]),
    ("min into a stored int64 column", {"t": frame(np.int64, [1]), "u": frame(np.uint64, [BIG, BIG + 2])},
     "t(C) :- C = #min{X : u(X)}. t(X)?", "t", [(1,), (BIG,)]),
    ("max beside a copy of an int64 column", {"v": frame(np.int64, [1]), "u": frame(np.uint64, [BIG, 1])},
     "t(C) :- C = #max{X : u(X)}. t(X) :- v(X). t(X)?", "t", [(1,), (BIG,)]),
    ("max per group beside a copy", {"v": frame(np.int64, [1], [2]), "u": frame(np.uint64, [1, 1, 2], [BIG, 4, 5])},
     "t(G, C) :- v(G, _), C = #max{X : u(G, X)}. t(G, X) :- v(G, X). t(G, X)?", "t", [(1, 2), (1, BIG)]),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("label,frames,program,head,rows", CASES, ids=[c[0] for c in CASES])
def test_min_max_of_uint64_meets_signed_values_none_negative(threads, label, frames, program, head, rows):
    db = zelkordb.db({"-t": str(threads)})
    for alias, loaded in frames.items():
        db.load_df(loaded, alias)
    db.run(program)
    table = db.get_table(head, len(rows[0]))
    assert sorted(table.tuples()) == rows
    assert str(table.to_df().dtypes.iloc[-1]) == "uint64"

