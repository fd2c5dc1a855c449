"""The memory the end of a request costs: a recursion's head is a set while the request runs and a bag after it,
its rows moved into chunks as its table is freed, so that the request's peak holds the rows once."""
import statistics

import pytest

from conftest import PEAK_ADDED, child_lines

# Loads m = 0..n-1, runs the program (with "-d" when asked), prints the peak RSS the request added (KiB), then the
# rows the head holds after it.
CHILD = PEAK_ADDED + """
import sys
import numpy as np
import pandas as pd
import zelkordb
n, threads, distinct, program, head, arity = sys.argv[1:7]
flags = {"-t": threads}
if distinct == "1":
    flags["-d"] = ""
db = zelkordb.db(flags)
db.load_df(pd.DataFrame({"a": np.arange(int(n), dtype=np.int64)}), "m")
print(peak_added(lambda: db.run(program)))
print(len(db.get_table(head, int(arity))))
"""

ROWS = 2000000

# (program, its head and arity): the same request under "-d", where the head stays a set and nothing is moved, is
# the baseline. Without "-d" the request costs about 7 bytes a column more than that at one thread (its input is read
# from chunks, not from a set), and the copied rows take the memory the set's table gives up as it goes. Where the
# table is kept whole while its rows are copied, the request costs 13 to 15 bytes a column more at one thread.
CASES = [
    ("n(X, X) :- m(X). n(Y, X) :- n(X, Y), X < 0. n(X, Y)?", "n", 2),
    ("n(X, X, X) :- m(X). n(Y, X, X) :- n(X, Y, _), X < 0. n(X, Y, Z)?", "n", 3),
]
# By thread count and arity, between the two forms' medians. On eight threads the rows of the two-column set lie
# spread over more of the table's memory, which comes free later in the copy: 9 to 10.4 bytes a column where the
# table is freed as it is copied, 13.6 to 14 where it is kept whole; three columns 6.1 to 6.8 against 11.4 to 11.9.
BYTES_A_COLUMN = {(1, 2): 10, (1, 3): 10, (8, 2): 12, (8, 3): 9}
# On eight threads a request's peak swings by some 5 MB from run to run with how the threads meet, under "-d" and
# without; the median of a few interleaved runs of each is steady.
RUNS = 5


@pytest.mark.release_only
@pytest.mark.parametrize("program, head, arity", CASES)
@pytest.mark.parametrize("threads", [1, 8])
def test_the_end_of_a_request_holds_a_sets_rows_once(program, head, arity, threads):
    def peak(distinct):
        lines = child_lines(CHILD, ROWS, threads, "1" if distinct else "0", program, head, arity)
        added, rows = (int(line) for line in lines[-2:])
        assert rows == ROWS
        return added

    runs = [(peak(False), peak(True)) for _ in range(RUNS)]
    moved = statistics.median(bag for bag, _ in runs) - statistics.median(kept for _, kept in runs)
    assert moved * 1024 < BYTES_A_COLUMN[threads, arity] * arity * ROWS, moved
