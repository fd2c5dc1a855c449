"""The memory a relation derived in a recursive stratum costs: its duplicate-free rows and their slots."""
import pytest

from conftest import PEAK_ADDED, child_lines

# Loads m = 0..n-1, derives a recursive relation of n rows from it (its second rule derives nothing) and prints the
# peak RSS the evaluation added (KiB).
CHILD = PEAK_ADDED + """
import sys
import numpy as np
import pandas as pd
import zelkordb
n, threads, program = int(sys.argv[1]), sys.argv[2], sys.argv[3]
db = zelkordb.db({"-t": threads})
db.load_df(pd.DataFrame({"a": np.arange(n, dtype=np.int64)}), "m")
print(peak_added(lambda: db.run(program)))
"""

ROWS = 1000000

# (program, the same rows derived into a relation outside a recursion, bytes a row may cost beyond what that
# costs, by thread count): 8 bytes a slot at most three quarters full, and the row itself; with more threads, also
# the rows each thread gathers by partition before they go in. The rows outside a recursion stand for what the
# evaluation and its threads take besides the table.
CASES = [
    ("n(X) :- m(X). n(Y) :- n(X), X < 0, Y = X + 1.", "n(X) :- m(X). k(Y) :- n(X), X < 0, Y = X + 1.",
     {1: 48, 8: 60}),
    ("n(X, X) :- m(X). n(Y, X) :- n(X, Y), X < 0.", "n(X, X) :- m(X). k(Y, X) :- n(X, Y), X < 0.", {1: 56, 8: 80}),
]


@pytest.mark.release_only
@pytest.mark.parametrize("program, outside, per_row", CASES)
@pytest.mark.parametrize("threads", [1, 8])
def test_a_recursive_relation_costs_its_rows_and_slots(program, outside, per_row, threads):
    def added(text):
        return int(child_lines(CHILD, ROWS, threads, text)[-1])

    table = added(program) - added(outside)
    # Slot arrays of a power of two plus a buffer header took frames twice their size, and row blocks of 256 KiB
    # left most of a partition's last block empty: near 60 bytes a row at one thread, 75 to 90 at eight.
    assert table * 1024 < per_row[threads] * ROWS, table
