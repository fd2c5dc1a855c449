"""A file of a Parquet read whose column is read as a wider type than its own (the type the read's files meet in)
reads a null as the wider type's missing value. Its row-group statistics are in its own type, and must skip a
group only where no row of it, the null read as the wider type's marker included, meets the comparison: the rows
are those of the same files written without statistics."""
import collections
import os

import pytest

import zelkordb
from parquet_int64_writer import int32_column, int64_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}]
FLAG_IDS = ["t1", "t8"]


def write_ubigint(path):
    db = zelkordb.db({})
    db.run("a(18446744073709551614). a(X)?")
    db.run('&write_parquet("%s"; single_file=1; Q) :- a(Q).' % path)


# (name, the files beside the INTEGER file [4, null], the comparison, the rows expected).
CASES = [
    ("INTEGER beside BIGINT", lambda: write_parquet("d/b.parquet", [int64_column("Q", None, [-9000000000])]),
     "Q > 3000000000", [9223372036854775807]),
    ("INTEGER beside BIGINT, the marker itself", lambda: write_parquet(
        "d/b.parquet", [int64_column("Q", None, [-9000000000])]), "Q = 9223372036854775807", [9223372036854775807]),
    ("INTEGER beside UBIGINT", lambda: write_ubigint("d/b.parquet"), "Q > 3000000000",
     [18446744073709551614, 18446744073709551615]),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("other, comparison, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_statistics_of_a_narrower_file_skip_no_null_row(tmp_path, monkeypatch, other, comparison, expected, flags):
    monkeypatch.chdir(tmp_path)
    got = []
    for statistics in (False, True):
        os.makedirs("d", exist_ok=True)
        write_parquet("d/a.parquet", [int32_column("Q", [4, None])], statistics=statistics)
        other()
        db = zelkordb.db(flags)
        db.run('r(Q) :- &read_parquet("d"; ; Q), %s. r(Q)?' % comparison)
        got.append(collections.Counter(db.get_table("r", 1).tuples()))
    assert got[0] == got[1] == collections.Counter((value,) for value in expected)
