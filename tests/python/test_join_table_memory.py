"""The memory a join table costs: its rows, and slots for the keys it holds, not for every row."""
import pytest

from conftest import PEAK_ADDED, child_lines

# Loads `big` (n rows over 64 keys) and a one-row `small` that matches none of them, joins them (the join table is
# built over `big`) and prints the relation's bytes and the peak RSS the evaluation added (both KiB).
CHILD = PEAK_ADDED + """
import sys
import numpy as np
import pandas as pd
import zelkordb
n, threads = int(sys.argv[1]), sys.argv[2]
db = zelkordb.db({"-t": threads})
db.load_df(pd.DataFrame({"k": np.arange(n, dtype=np.int64) % 64, "x": np.arange(n, dtype=np.int64)}), "big")
db.load_df(pd.DataFrame({"k": np.array([1000], dtype=np.int64)}), "small")
added = peak_added(lambda: db.run("r(X) :- small(K), big(K, X). r(X)?"))
assert len(db.get_table("r", 1)) == 0
print(n * 16 // 1024, added)
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
def test_a_join_table_over_few_keys_holds_its_rows_not_a_slot_per_row(threads):
    facts, added = (int(v) for v in child_lines(CHILD, 4000000, threads)[-1].split())
    # The table's rows are the facts' bytes (key and payload), and its laid-out groups a quarter more; a hash kept
    # in every row, or links beside the laid-out groups, would add half the facts' bytes more, and a slot array
    # sized for a group per row twice the facts' bytes.
    assert added < 1.6 * facts, (facts, added)
