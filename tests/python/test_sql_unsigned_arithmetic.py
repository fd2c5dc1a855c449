"""SQL arithmetic over unsigned 64-bit columns gives what the same Datalog rule gives: a literal does not make
the result signed."""
import numpy as np
import pandas as pd
import pytest

import zelkordb

VALUES = [2**63, 2**64 - 2, 7]

# SQL operator, the Datalog rule's expression, the exact value (None: as Datalog gives, a difference is signed).
CASES = [
    ("t.v + 0", "V + 0", lambda v: v),
    ("t.v * 1", "V * 1", lambda v: v),
    ("t.v / 1", "V / 1", lambda v: v),
    ("t.v + 1", "V + 1", lambda v: v + 1 if v + 1 < 2**64 else None),
    ("t.v - 0", "V - 0", None),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("sql_expression,rule_expression,exact", CASES)
def test_sql_arithmetic_over_uint64_matches_the_datalog_rule(threads, sql_expression, rule_expression, exact):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"id": range(len(VALUES)), "v": np.array(VALUES, dtype=np.uint64)}), "t")
    db.sql(f"SELECT t.id, {sql_expression} AS w FROM t(id, v) AS t", alias="q")
    db.run(f"d(I, W) :- t(I, V), W = {rule_expression}. d(I, W)?")
    got = sorted(db.get_table("q", 2).tuples())
    assert got == sorted(db.get_table("d", 2).tuples())
    if exact:
        for (i, w), v in zip(got, VALUES):
            if exact(v) is not None:
                assert w == exact(v), (i, w)
