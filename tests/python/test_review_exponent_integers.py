"""A text with an exponent read as an integer column gives the exact whole number it writes, or fails when that
number is not whole or not in the type's range: never a value rounded through a double, and digits past the range
that the exponent drops as zeros do not refuse it. Expected values are
computed in Python with exact integer arithmetic."""
import re

import pytest

import zelkordb

THREADS = [1, 8]

# (type, smallest, largest)
INTEGER_TYPES = [
    ("TINYINT", -2**7, 2**7 - 1), ("SMALLINT", -2**15, 2**15 - 1), ("INTEGER", -2**31, 2**31 - 1),
    ("BIGINT", -2**63, 2**63 - 1), ("UTINYINT", 0, 2**8 - 1), ("USMALLINT", 0, 2**16 - 1),
    ("UINTEGER", 0, 2**32 - 1), ("UBIGINT", 0, 2**64 - 1),
]

TEXTS = [
    "9007199254740993e0", "123456789012345678e1", "922337203685477581e1", "1844674407370955161e1",
    "-922337203685477580e1", "-922337203685477581e1", "12e1", "13e1", "25e1", "26e1", "1e18", "1e19", "1e20",
    "-1e18", "100e-2", "150e-2", "0e5", "-0e3", "7e0", "3276e1", "3277e1", "429496729e1", "6553e1", "6554e1",
    "1e2", "2e2",
    # Zeros past the type's range that the exponent drops.
    "74800E-1", "110000e-3", "1270e-1", "1280e-1", "-1280e-1", "-1290e-1", "2550e-1", "2560e-1", "1000e-3",
    "1001e-3", "327670000e-4", "-6504371814766533369000e-3", "92233720368547758070e-1",
    "92233720368547758080e-1", "184467440737095516150e-1", "1844674407370955161500e-1", "-10e-1", "-00e-1",
]


def exact(text):
    """The whole number a text of digits and an exponent writes, or None when it is not whole."""
    mantissa, exponent = re.fullmatch(r"(-?\d+)[eE](-?\d+)", text).groups()
    m, e = int(mantissa), int(exponent)
    if e >= 0:
        return m * 10**e
    return m // 10**-e if m % 10**-e == 0 else None


def read(db, path, params, predicate):
    db.run(f'{predicate}(ID,V) :- &read_csv("{path}";{params};ID,V). {predicate}(ID,V)?')
    return sorted(db.get_table(predicate, 2).tuples())


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("type_name,smallest,largest", INTEGER_TYPES, ids=[t[0] for t in INTEGER_TYPES])
def test_an_exponent_text_is_its_exact_whole_number(threads, type_name, smallest, largest):
    db = zelkordb.db({"-t": str(threads)})
    for i, text in enumerate(TEXTS):
        open(f"e{i}.csv", "w").write(f"ID,V\n0,{text}\n")
        value = exact(text)
        params = f'auto_detect=1, columns="ID:BIGINT;V:{type_name}"'
        if value is not None and smallest <= value <= largest:
            assert read(db, f"e{i}.csv", params, f"r{i}") == [(0, value)], text
        else:
            with pytest.raises(RuntimeError, match="Error during conversion"):
                read(db, f"e{i}.csv", params, f"r{i}")


# Detection takes BIGINT when every value fits it, then UBIGINT, then DOUBLE; each integer exactly.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("texts,expected", [
    (["9007199254740993e0", "1"], [9007199254740993, 1]),
    (["123456789012345678e1", "-5"], [1234567890123456780, -5]),
    (["922337203685477581e1", "1"], [9223372036854775810, 1]),
    (["1844674407370955161e1", "0"], [18446744073709551610, 0]),
])
def test_detection_keeps_every_digit_of_an_exponent_text(threads, texts, expected):
    db = zelkordb.db({"-t": str(threads)})
    open("d.csv", "w").write("ID,V\n" + "".join(f"{i},{t}\n" for i, t in enumerate(texts)))
    got = read(db, "d.csv", "", "d")
    assert got == list(enumerate(expected))
    assert all(type(v) is int for _, v in got)
