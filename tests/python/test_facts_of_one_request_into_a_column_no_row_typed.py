"""The facts of one request into a column whose type no row gave meet it as the same facts do in a fresh db,
whatever their order: a fact that fits the type before one that does not leaves the column free to take the
other's type."""
import collections
import itertools

import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8-d"]


def state(db):
    table = db.get_table("c", 1)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("facts", list(itertools.permutations(["-7", "100000000000000000"])), ids=str)
def test_facts_into_a_decimal_column_no_row_typed_store_as_in_a_fresh_db_in_any_order(tmp_path, monkeypatch, facts,
                                                                                      flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("none.parquet", [decimal_column("x", 18, 2, [], width=8)])
    later = zelkordb.db(flags)
    later.run('c(X) :- &read_parquet("none.parquet"; ; X). c(X)?')
    program = " ".join("c(%s)." % fact for fact in facts)
    later.run(program)
    fresh = zelkordb.db(flags)
    fresh.run(program + " c(X)?")
    assert state(later) == state(fresh) == (collections.Counter([(-7,), (100000000000000000,)]), ["int64"])
