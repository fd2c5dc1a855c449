"""Faults found by an adversarial review of the typing of facts, range facts and rules of one request, each shown
by its smallest program and kept failing (strict xfail) until it is mended."""
import os

import pandas as pd
import pytest

import zelkordb


def stored(flags, frames, request):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    for name, dtype in frames:
        db.load_df(pd.DataFrame({"a": pd.Series([], dtype=dtype)}), name)
    db.run(request + " c(X)?")
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


# (frames of no rows loaded before the request, its fact, the two rules that give c no row)
CASES = [
    ([("u", "uint64"), ("b", "bool")], "c(0).", "c(X) :- u(X).", "c(X) :- b(X)."),
    ([("c", "int16"), ("f", "float64"), ("b", "bool")], "c(-1).", "c(X) :- f(X).", "c(X) :- b(X)."),
]


@pytest.mark.xfail(strict=True, reason="two rules that derive no row type their head as the first of them "
                                       "written does: the stored type of the request's fact depends on the "
                                       "order of the rules (also in the tree before the change)")
@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}], ids=["t1", "t8", "t8-d"])
@pytest.mark.parametrize("frames, fact, first, second", CASES, ids=["ubigint-bool", "double-bool"])
def test_rules_of_no_row_type_the_head_in_either_order(flags, frames, fact, first, second):
    one_way = stored(flags, frames, " ".join([fact, first, second]))
    other_way = stored(flags, frames, " ".join([fact, second, first]))
    assert one_way == other_way
