"""A range fact of no value holds no row, so no value of it meets a column: beside a rule of the same request that
types the column (DECIMAL(18,2), TIMESTAMP), a value of the fact that the type cannot hold is no stored value that does
not fit. The request stores what a fresh db stores from the rule alone, in whichever order the two stand."""
import numpy as np
import pandas as pd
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


OF_NO_VALUE = ['c(5..4, "soon").', "c(5..4, 7).", 'c("a", 5..4).']


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("fact", OF_NO_VALUE)
def test_a_range_fact_of_no_value_meets_no_type_of_a_rule_of_its_request(flags, fact):
    with open("t.csv", "w") as handle:
        handle.write("h,t\nx,2026-12-28 09:00:00\n")
    db = zelkordb.db(flags)
    db.run(fact + " " + TIMESTAMPS + " c(H, T)?")
    alone = zelkordb.db(flags)
    alone.run(TIMESTAMPS + " c(H, T)?")
    assert stored(db) == stored(alone)


# Rules beside which a range fact of no value types a predicate nothing typed yet: one rule, two that meet, a rule of
# no row, a header-only file beside a rule of rows. `s` is int8 [-3], `t` uint8 [200].
RULES = [
    "c(X) :- s(X).",
    "c(X) :- s(X). c(X) :- t(X).",
    "c(X) :- s(X), X > 100.",
    'c(X) :- &read_csv("h.csv"; header=1, columns="X:DATE"; X). c(X) :- s(X).',
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("rules", RULES)
@pytest.mark.parametrize("first", [True, False], ids=["fact first", "rules first"])
def test_a_range_fact_of_no_value_gives_way_to_every_rule_typing_a_new_predicate(flags, rules, first):
    with open("h.csv", "w") as handle:
        handle.write("x\n")

    def stored_by(request):
        db = zelkordb.db(flags)
        db.load_df(pd.DataFrame({"x": np.array([-3], dtype="int8")}), "s")
        db.load_df(pd.DataFrame({"x": np.array([200], dtype="uint8")}), "t")
        db.run(request + " c(X)?")
        table = db.get_table("c", 1)
        return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]

    request = "c(5..4). " + rules if first else rules + " c(5..4)."
    assert stored_by(request) == stored_by(rules)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_types_a_range_fact_of_no_value_gave_in_an_earlier_request_meet_a_rule_as_usual(flags):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array([-3], dtype="int8")}), "s")
    db.run("c(5..4). c(X)?")
    db.run("c(X) :- s(X). c(X)?")
    table = db.get_table("c", 1)
    assert (sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]) == ([(-3,)], ["int64"])
