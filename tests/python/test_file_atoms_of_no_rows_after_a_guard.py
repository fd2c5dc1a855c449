"""A rule reading a DuckDB-written Parquet file of no rows derives nothing wherever its file atom stands: after a
guard atom (`k(Z), &read_parquet(...)`, or one that binds a variable of the file's, `k(ID), ...`) it gives way to a
rule of rows of its head as it does with the file atom first, so the head keeps the types of that rule's rows; in a
later request over the stored head, a guard first types it as the file atom first does."""
import os
from pathlib import Path

import pandas as pd
import pytest

import zelkordb

FOLDERS = Path(__file__).resolve().parents[1] / "data" / "parquet" / "folders"

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

# The drop of rows: id INTEGER, q BIGINT with a missing value.
ROWS = 'h(ID, Q) :- &read_parquet("%s";;ID, Q).' % (FOLDERS / "decimal_and_integers" / "g.parquet")
# DuckDB's files of no rows: q DOUBLE, DECIMAL(9,2), DECIMAL(4,1), TINYINT, BIGINT.
EMPTY = ["floats/c", "integer_widths/f", "decimal_and_tinyint/c", "unsigned_wide/d", "decimal_and_integers/i"]
FILE_FIRST = "h(ID, Q) :- %s, k(Z)."
GUARDS = {"guard first": "h(ID, Q) :- k(Z), %s.", "guard binding ID first": "h(ID, Q) :- k(ID), %s."}


def outcome(flags, *requests):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    db.load_df(pd.DataFrame({"a": pd.Series([1, 2], dtype="int64")}), "k")
    for request in requests:
        db.run(request + " h(X, Y)?")
    table = db.get_table("h", 2)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("form", list(GUARDS))
@pytest.mark.parametrize("empty", EMPTY)
def test_a_file_of_no_rows_after_a_guard_gives_way_to_a_rule_of_rows(flags, empty, form):
    read = '&read_parquet("%s";;ID, Q)' % (FOLDERS / (empty + ".parquet"))
    rule = GUARDS[form] % read
    alone = outcome(flags, ROWS)
    assert alone[1] == ["int32", "int64"]
    assert outcome(flags, ROWS + " " + FILE_FIRST % read) == alone
    assert outcome(flags, ROWS + " " + rule) == alone
    assert outcome(flags, rule + " " + ROWS) == alone
    if form == "guard first":
        # Over the stored head, in a later request, the guard changes nothing either.
        assert outcome(flags, ROWS, rule) == outcome(flags, ROWS, FILE_FIRST % read)
