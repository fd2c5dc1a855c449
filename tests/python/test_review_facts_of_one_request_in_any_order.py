"""The facts of one request type their columns in whichever order they stand, as a fresh db given them types them:
a non-negative range beside an integer of UBIGINT's literal range that BIGINT holds too (a UBIGINT the column stored
before the request keeps UBIGINT where no value is negative), ranges beside integers a DECIMAL no row typed cannot
hold, and a range of no value beside a text into a DATE or TIMESTAMP no row typed."""
import itertools

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]


def stored(flags, request):
    db = zelkordb.db(flags)
    db.run(request + " c(X)?")
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


def state(db, arity):
    table = db.get_table("c", arity)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


def store_first(db, folder, stored_as):
    """`c/1` as a frame of a dtype holding one row, as a CSV read of a header alone with `columns=`, or as a read
    of a DECIMAL (width, scale) Parquet file of no row."""
    if stored_as is None:
        return
    how, kind = stored_as
    if how == "frame":
        db.load_df(pd.DataFrame({"x": np.array([5], dtype=kind)}), "c")
        return
    if how == "parquet":
        path = folder / "empty.parquet"
        write_parquet(str(path), [decimal_column("x", kind[0], kind[1], [])])
        db.run('c(X) :- &read_parquet("%s";;X). c(X)?' % path)
        return
    path = folder / "header.csv"
    path.write_text("x\n")
    db.run('c(X) :- &read_csv("%s"; header=1, columns="X:%s"; X). c(X)?' % (path, kind))


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("integer", ["9223372036854775807", "4294967295"])
def test_a_range_beside_an_unsigned_literal_types_alike_in_either_order(flags, integer):
    assert stored(flags, "c(%s). c(0..3)." % integer) == stored(flags, "c(0..3). c(%s)." % integer)


# (how c is stored before the request, or None; the request's facts; the dtypes every order of them stores)
ORDERS = [
    (None, ["c(9223372036854775807).", "c(0..3)."], ["int64"]),
    (None, ["c(4294967295).", "c(1..2).", "c(7)."], ["int64"]),
    (None, ["c(9223372036854775807).", "c(-2..3)."], ["int64"]),
    # A range of no value holds no row: it meets nothing.
    (None, ["c(9223372036854775807).", "c(5..4).", "c(0..3)."], ["int64"]),
    # An unsigned value past BIGINT keeps UBIGINT beside values that are not negative, and beside a negative one
    # is refused in every order (below).
    (None, ["c(9223372036854775807).", "c(0..3).", "c(18446744073709551614)."], ["uint64"]),
    # Each column meets apart.
    (None, ["c(9223372036854775807,0..1).", "c(0..3,4294967295).", "c(1,2)."], ["int64", "int64"]),
    (None, ["c(18446744073709551614,9223372036854775807).", "c(0..1,0..1)."], ["uint64", "int64"]),
    (None, ['c(9223372036854775807,"a").', 'c(0..3,"b").'], ["int64", "object"]),
    # A narrower unsigned type stored before, with a row or none: as a fresh db given the rows.
    (("frame", "uint32"), ["c(9223372036854775807).", "c(0..3)."], ["int64"]),
    (("csv", "UINTEGER"), ["c(9223372036854775807).", "c(0..3)."], ["int64"]),
    (("csv", "UTINYINT"), ["c(4294967295).", "c(0..3)."], ["int64"]),
    # A UBIGINT stored before, with a row or none, keeps it where no value is negative.
    (("frame", "uint64"), ["c(4294967295).", "c(0..3)."], ["uint64"]),
    (("csv", "UBIGINT"), ["c(9223372036854775807).", "c(0..3)."], ["uint64"]),
    (("csv", "UBIGINT"), ["c(9223372036854775807).", "c(-2..3)."], ["int64"]),
    # A DECIMAL no row typed: values it holds take it; where one does not fit, the facts and ranges keep their own
    # types, as in a fresh db.
    (("parquet", (18, 2)), ["c(5).", "c(0..3)."], ["float64"]),
    (("parquet", (18, 2)), ["c(100000000000000000).", "c(0..3)."], ["int64"]),
    (("parquet", (18, 2)), ["c(2147483645..2147483647).", "c(-9223372036854775808)."], ["int64"]),
    (("parquet", (18, 17)), ["c(0..1).", "c(8..11)."], ["int64"]),
    (("parquet", (18, 17)), ["c(300).", "c(-9..0)."], ["int64"]),
    (("parquet", (18, 17)), ["c(1).", "c(5..4).", "c(10)."], ["uint8"]),
    # A DATE or TIMESTAMP no row typed reads no text: a range of no value beside the text leaves it so.
    (("csv", "DATE"), ['c("soon").', "c(5..4)."], ["object"]),
    (("csv", "DATE"), ['c("2020-01-02").', "c(5..4)."], ["object"]),
    (("csv", "TIMESTAMP"), ['c("soon").', "c(5..4).", "c(7..6)."], ["object"]),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("stored_as, facts, dtypes", ORDERS)
def test_facts_beside_ranges_store_one_type_in_every_order(tmp_path, flags, stored_as, facts, dtypes):
    arity = len(dtypes)
    query = " c(%s)?" % ",".join("XY"[:arity])
    outcomes = []
    for order in itertools.permutations(facts):
        db = zelkordb.db(flags)
        store_first(db, tmp_path, stored_as)
        db.run(" ".join(order) + query)
        outcomes.append(state(db, arity))
    assert outcomes[0][1] == dtypes
    assert all(outcome == outcomes[0] for outcome in outcomes), outcomes


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("facts", [["c(18446744073709551614).", "c(-2..3)."],
                                   ["c(18446744073709551614).", "c(9223372036854775807).", "c(-1..0)."]])
def test_a_negative_range_beside_an_unsigned_value_past_bigint_is_refused_in_every_order(flags, facts):
    for order in itertools.permutations(facts):
        with pytest.raises(RuntimeError) as raised:
            zelkordb.db(flags).run(" ".join(order))
        assert str(raised.value).startswith("Type mismatch: cannot combine negative values and values above "
                                            "9223372036854775807 in one column."), order


# (how c is stored first; a request refused after its facts; the dtype the same facts then store alone)
REFUSED_REQUESTS = [
    (("frame", "uint32"), 'c(9223372036854775807). c(0..3). c("x").', "int64"),
    (("frame", "uint32"), 'c(9223372036854775807). c(0..3). c(X) :- X = "s".', "int64"),
    (("csv", "UINTEGER"), 'c(9223372036854775807). c(0..3). c("x").', "int64"),
    (("csv", "UBIGINT"), 'c(9223372036854775807). c(0..3). c("x").', "uint64"),
    (("frame", "uint64"), 'c(9223372036854775807). c(0..3). c(X) :- X = "s".', "uint64"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("stored_as, refused, dtype", REFUSED_REQUESTS)
def test_a_refused_request_leaves_the_types_and_the_next_one_meets_them_as_they_were(tmp_path, flags, stored_as,
                                                                                    refused, dtype):
    db = zelkordb.db(flags)
    store_first(db, tmp_path, stored_as)
    before = state(db, 1)
    with pytest.raises(RuntimeError):
        db.run(refused)
    assert state(db, 1) == before
    db.run("c(9223372036854775807). c(0..3). c(X)?")
    assert state(db, 1)[1] == [dtype]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_ubigint_the_facts_of_an_earlier_request_stored_keeps_uint64_beside_a_later_range(flags):
    db = zelkordb.db(flags)
    db.run("c(9223372036854775807). c(X)?")
    db.run("c(0..3). c(X)?")
    assert state(db, 1)[1] == ["uint64"]


@pytest.mark.parametrize("text", ['"a"', "true"])
def test_a_text_beside_integers_waiting_for_a_float_names_a_type_the_column_has(text):
    with pytest.raises(RuntimeError) as raised:
        zelkordb.db({}).run("c(-1). c(18446744073709551614). c(%s)." % text)
    message = str(raised.value)
    assert message.startswith("Type mismatch:"), message
    assert "is DOUBLE" not in message, message


# (whether c holds a DECIMAL(18,2) row first, the request, the type its refusal names): the integers' type where they
# wait for a float, DOUBLE where a float fact of the request gave it.
NAMED_TYPES = [
    (False, 'c(-1). c(18446744073709551614). c("a").', "TINYINT"),
    (False, 'c(-1). c(300). c(18446744073709551614). c("a").', "INTEGER"),
    (False, 'c(0.5). c(-1). c(18446744073709551614). c("a").', "DOUBLE"),
    (False, 'c(-1). c(18446744073709551614). c(0.5). c("a").', "DOUBLE"),
    (True, 'c(100000000000000000). c("a").', "DECIMAL"),
    (True, 'c(-1). c(100000000000000000). c("a").', "DECIMAL"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("decimal, request_text, named", NAMED_TYPES)
def test_a_text_beside_integers_waiting_for_a_float_is_refused_naming_their_type(tmp_path, flags, decimal,
                                                                                request_text, named):
    db = zelkordb.db(flags)
    if decimal:
        write_parquet(str(tmp_path / "d.parquet"), [decimal_column("x", 18, 2, [150])])
        db.run('c(X) :- &read_parquet("%s";;X). c(X)?' % (tmp_path / "d.parquet"))
    before = state(db, 1) if decimal else None
    with pytest.raises(RuntimeError) as raised:
        db.run(request_text)
    assert str(raised.value) == ('Type mismatch: cannot combine rows containing both strings and numbers.\n'
                                 'In fact: c("a").\nColumn 1 of c/1 is %s; the fact gives "a": STRING' % named)
    if decimal:
        assert state(db, 1) == before
    else:
        assert ("c", 1) not in db.get_output_predicates() or len(db.get_table("c", 1)) == 0
