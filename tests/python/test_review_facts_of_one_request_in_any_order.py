"""The facts of one request type their columns in whichever order they stand, as a fresh db given them types them:
a non-negative range beside an integer of UBIGINT's literal range that BIGINT holds too."""
import pytest

import zelkordb

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]


def stored(flags, request):
    db = zelkordb.db(flags)
    db.run(request + " c(X)?")
    table = db.get_table("c", 1)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


@pytest.mark.xfail(strict=True, reason="the range after the integer keeps the column UBIGINT; before it, BIGINT")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("integer", ["9223372036854775807", "4294967295"])
def test_a_range_beside_an_unsigned_literal_types_alike_in_either_order(flags, integer):
    assert stored(flags, "c(%s). c(0..3)." % integer) == stored(flags, "c(0..3). c(%s)." % integer)


@pytest.mark.xfail(strict=True, reason="the refusal names the DOUBLE the column would take from a float of the "
                                       "request, which no fact of it gave")
@pytest.mark.parametrize("text", ['"a"', "true"])
def test_a_text_beside_integers_waiting_for_a_float_names_a_type_the_column_has(text):
    with pytest.raises(RuntimeError) as raised:
        zelkordb.db({}).run("c(-1). c(18446744073709551614). c(%s)." % text)
    message = str(raised.value)
    assert message.startswith("Type mismatch:"), message
    assert "is DOUBLE" not in message, message
