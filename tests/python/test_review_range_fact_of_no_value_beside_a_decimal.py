"""A range fact of no value holds no row, so no value of it meets a column: beside a rule of the same request that
types the column (DECIMAL(18,2), TIMESTAMP), a value of the fact that the type cannot hold is no stored value that does
not fit. The request stores what a fresh db stores from the rule alone, in whichever order the two stand."""
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, int32_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

READ = 'c(X, Y) :- &read_parquet("d.parquet"; ; X, Y).'
EMPTY = "c(100000000000000000, 5..4)."


def stored(db):
    table = db.get_table("c", 2)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


def beside_the_rule_alone(flags, program):
    """What `program` stores in c/2, and what a fresh db given the rule alone stores."""
    db = zelkordb.db(flags)
    db.run(program + " c(X, Y)?")
    alone = zelkordb.db(flags)
    alone.run(READ + " c(X, Y)?")
    return stored(db), stored(alone)


@pytest.fixture
def decimal_file():
    write_parquet("d.parquet", [decimal_column("x", 18, 2, [150], width=8), int32_column("y", [7])])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("program", [EMPTY + " " + READ, READ + " " + EMPTY], ids=["fact first", "rule first"])
def test_a_range_fact_of_no_value_meets_no_decimal_of_its_request(decimal_file, flags, program):
    together, alone = beside_the_rule_alone(flags, program)
    assert together[0] == alone[0]
    assert together[1][0] == alone[1][0]


@pytest.mark.xfail(strict=True, reason="the fact's range types its column BIGINT before the rule's INTEGER meets it, "
                                       "so the column is int64 where a fresh db given the rule alone stores int32")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("program", [EMPTY + " " + READ, READ + " " + EMPTY], ids=["fact first", "rule first"])
def test_a_range_fact_of_no_value_types_no_column_a_rule_of_its_request_types(decimal_file, flags, program):
    together, alone = beside_the_rule_alone(flags, program)
    assert together == alone


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_range_fact_of_no_value_meets_no_stored_decimal(decimal_file, flags):
    db = zelkordb.db(flags)
    db.run(READ + " c(X, Y)?")
    before = stored(db)
    db.run(EMPTY + " c(X, Y)?")
    assert stored(db) == before


TIMESTAMPS = 'c(H, T) :- &read_csv("t.csv"; columns="H:STRING;T:TIMESTAMP"; H, T).'


# (the fact, why it fails today, where it does)
OF_NO_VALUE = [
    ('c(5..4, "soon").', "the fact's text is read as the TIMESTAMP the rule gives its column, and refused"),
    ("c(5..4, 7).", None),
    ('c("a", 5..4).', None),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("fact", [pytest.param(f, marks=[pytest.mark.xfail(strict=True, reason=why)] if why else [])
                                  for f, why in OF_NO_VALUE])
def test_a_range_fact_of_no_value_meets_no_type_of_a_rule_of_its_request(flags, fact):
    with open("t.csv", "w") as handle:
        handle.write("h,t\nx,2026-12-28 09:00:00\n")
    db = zelkordb.db(flags)
    db.run(fact + " " + TIMESTAMPS + " c(H, T)?")
    alone = zelkordb.db(flags)
    alone.run(TIMESTAMPS + " c(H, T)?")
    assert stored(db) == stored(alone)
