"""A DECIMAL column that no row typed (a Parquet file of no rows) refuses no later row: a rule that derives an integer
the DECIMAL cannot hold gives the column the rule's type, as a fact of the same integer does and as a fresh db
types it. Where a row is stored, the refusal stays."""
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

BIG = 10 ** 16


def stored(db):
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


def db_of_decimal(flags, precision, scale, rows):
    name = "d%d_%d_%d.parquet" % (precision, scale, len(rows))
    write_parquet(name, [decimal_column("x", precision, scale, rows, width=8 if precision > 9 else 4)])
    db = zelkordb.db(flags)
    db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % name)
    return db


def fresh(flags, request):
    db = zelkordb.db(flags)
    db.run(request)
    return stored(db)


# (how the value comes, the DECIMAL's precision and scale, the value)
GIVING_WAY = [(how, *decimal) for how in ("a rule", "a fact")
              for decimal in [(18, 2, BIG), (4, 2, BIG), (18, 17, 10)] if how == "a rule" or decimal[0] == 18]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("how,precision,scale,value", GIVING_WAY,
                         ids=["%s %d-%d" % case[:3] for case in GIVING_WAY])
def test_a_value_into_a_decimal_no_row_typed_gives_way(flags, how, precision, scale, value):
    request = ("e(%d). c(X) :- e(X). c(X)?" if how == "a rule" else "c(%d). c(X)?") % value
    db = db_of_decimal(flags, precision, scale, [])
    db.run(request)
    assert stored(db) == fresh(flags, request)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("request_text", ["e(%d). e(1). c(X) :- e(X). c(X)?" % BIG, "c(%d). c(2). c(X)?" % BIG])
def test_a_decimal_holding_a_row_still_refuses_and_keeps_its_rows(flags, request_text):
    db = db_of_decimal(flags, 18, 2, [150])
    before = stored(db)
    with pytest.raises(RuntimeError, match="does not fit DECIMAL\\(18,2\\)"):
        db.run(request_text)
    assert stored(db) == before
