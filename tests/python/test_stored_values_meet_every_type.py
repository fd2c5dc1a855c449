"""A stored column of each type met in a later request by a fact, a rule, a frame and a file of each type.

Every ordered pair of the engine's types, at their limits: the first type's column `c/1` is read from a file
(CSV with `columns=`, Parquet for DECIMAL) in one request, with its rows or, in the "no row" variant, from a
header-only (or empty) file; a later request then gives it the second type's values:

- "fact": `c(v).` for each value, where the literal is of the second type (a DATE or TIMESTAMP is a text
  constant, and BOOLEAN, FLOAT and DECIMAL have no literal);
- "rule": `c(X) :- s(X).` where `s` was read from the second type's file before;
- "frame": `load_df` of a frame of the second type's dtype into `c` (DATE and DECIMAL have no dtype);
- "file": `c(X) :- &read_csv(...)` (or "&read_parquet") of the second type's file.

What a fresh db gives: the same rows in the same order in one request, i.e. `c(X) :- <first file>.` together
with the facts, with `c(X) :- s(X).` (for "rule" and for "frame", whose values `s` then holds, as the rule that
types share a column is the same for frames, rules and facts), or with `c(X) :- <second file>.`. So a stored
BOOLEAN met by `c(5).` is refused as `c(X) :- <BOOLEAN file>. c(5).` is, and a TINYINT column that no row typed
met by UBIGINT values holds them as UBIGINT. Two cases take the rule itself where a fresh db's request has a
fault of its own (checked by the second test):
- where no row typed the column, nothing is refused: when the fresh db's request is refused, the new rows keep
  their own type, as a fresh db given them alone stores them (a rule over a file of no row gives way to the
  other rows of its head), and a text stays a text, as in a fresh db, even where such a DATE or TIMESTAMP
  column could read it;
- a DECIMAL(18,2) column met by integers holds each value scaled (5 is 5.00), and is refused for one that needs
  more than 18 digits (where no row typed it, those keep their own type).
Both sides must agree on refused or not, on the values (as a bag) and on the dtype; a refused request leaves the
stored rows as they were.
"""
import os

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

INTS = {
    # Each pair is of its type's own literal type (a literal is the narrowest type that holds it, unsigned when
    # not negative); the largest value of a type is its missing-value marker, so the unsigned limits are one less.
    "TINYINT": ("int8", [-128, -5]),
    "SMALLINT": ("int16", [-32768, -300]),
    "INTEGER": ("int32", [-2147483648, -70000]),
    "BIGINT": ("int64", [-9223372036854775808, -3000000000]),
    "UTINYINT": ("uint8", [254, 5]),
    "USMALLINT": ("uint16", [65534, 300]),
    "UINTEGER": ("uint32", [4294967294, 3000000000]),
    "UBIGINT": ("uint64", [18446744073709551614, 9223372036854775813]),
}
# type -> (frame dtype or None, values); DECIMAL(18,2) values are unscaled.
TYPES = dict(INTS)
TYPES.update({
    "FLOAT": ("float32", [-3.4028234663852886e+38, 0.5]),
    "DOUBLE": ("float64", [-1.7976931348623157e+308, 2.5]),
    "DECIMAL": (None, [-999999999999999999, 150]),
    "BOOLEAN": ("bool", [True, False]),
    "DATE": (None, ["1700-01-01", "2200-12-31"]),
    "TIMESTAMP": ("datetime64[ns]", ["1700-01-01 00:00:00", "2200-12-31 23:59:59.999999"]),
    "STRING": ("object", ["zz", "a_string_well_past_the_inline_size"]),
})
LITERALS = set(INTS) | {"DOUBLE", "STRING", "DATE", "TIMESTAMP"}
HOWS = ["fact", "rule", "frame", "file"]
DECIMAL_DIGITS = 10 ** 18


def literal(value):
    if isinstance(value, str):
        return '"%s"' % value
    return repr(value)


def write_source(folder, name, type_name, rows=True):
    """The atom reading a file of the type's values (none when not `rows`)."""
    values = TYPES[type_name][1] if rows else []
    if type_name == "DECIMAL":
        path = os.path.join(folder, name + ".parquet")
        write_parquet(path, [decimal_column("x", 18, 2, values)])
        return '&read_parquet("%s";;X)' % path
    path = os.path.join(folder, name + ".csv")
    with open(path, "w") as f:
        f.write("x\n" + "".join("%s\n" % (str(v).lower() if isinstance(v, bool) else v) for v in values))
    return '&read_csv("%s"; header=1, columns="X:%s"; X)' % (path, type_name)


def frame_of(type_name):
    dtype, values = TYPES[type_name]
    if dtype == "datetime64[ns]":
        return pd.DataFrame({"x": pd.to_datetime(values)})
    return pd.DataFrame({"x": np.array(values, dtype=dtype)})


def outcome(db):
    table = db.get_table("c", 1)
    return sorted(table.tuples(), key=repr), [str(d) for d in table.to_df().dtypes]


def attempt(action):
    """The outcome of a step, or "refused"."""
    try:
        action()
    except (RuntimeError, ValueError):
        return "refused"
    return None


def stored_side(folder, first, second, how, rows):
    db = zelkordb.db({})
    first_atom = write_source(folder, "first", first, rows)
    if how == "rule":
        db.run("s(X) :- %s. s(X)?" % write_source(folder, "second", second))
    db.run("c(X) :- %s. c(X)?" % first_atom)
    before = outcome(db)
    values = TYPES[second][1]
    if how == "fact":
        refused = attempt(lambda: db.run("".join("c(%s).\n" % literal(v) for v in values)))
    elif how == "rule":
        refused = attempt(lambda: db.run("c(X) :- s(X)."))
    elif how == "frame":
        refused = attempt(lambda: db.load_df(frame_of(second), "c"))
    else:
        refused = attempt(lambda: db.run("c(X) :- %s." % write_source(folder, "second", second)))
    if refused:
        assert outcome(db) == before, "the refused request changed the stored rows"
        return refused
    return outcome(db)


def fresh_side(folder, first, second, how, rows, with_first=True, typed_by_no_row=False):
    """The outcome of a fresh db given the first file (unless not `with_first`) and the new rows in one request.
    `typed_by_no_row`: the first type comes from a rule that reads the first file's rows but derives none of them,
    whose types meet the others' as those of a column that no row typed do."""
    db = zelkordb.db({})
    if typed_by_no_row:
        program = "c(X) :- %s, X != X.\n" % write_source(folder, "first", first, True)
    else:
        program = "c(X) :- %s.\n" % write_source(folder, "first", first, rows) if with_first else ""
    if how == "fact":
        program += "".join("c(%s).\n" % literal(v) for v in TYPES[second][1])
    elif how == "file":
        program += "c(X) :- %s.\n" % write_source(folder, "second", second)
    elif how == "frame" and not with_first:
        refused = attempt(lambda: db.load_df(frame_of(second), "c"))
        return refused or outcome(db)
    else:
        if how == "rule":
            db.run("s(X) :- %s. s(X)?" % write_source(folder, "second", second))
        else:
            db.load_df(frame_of(second), "s")
        program += "c(X) :- s(X).\n"
    return attempt(lambda: db.run(program + "c(X)?")) or outcome(db)


def decimal_expected(folder, second, rows):
    """A DECIMAL(18,2) column met by integers: each value scaled, refused when one needs more than 18 digits (with
    no stored row the values then take their own type)."""
    values = TYPES[second][1]
    if any(abs(v) * 100 >= DECIMAL_DIGITS for v in values):
        return "refused" if rows else fresh_side(folder, "DECIMAL", second, "file", rows, with_first=False)
    old = [(v / 100,) for v in TYPES["DECIMAL"][1]] if rows else []
    return sorted(old + [(float(v),) for v in values], key=repr), ["float64"]




def expected(folder, first, second, how, rows):
    if first == "DECIMAL" and second in INTS:
        return decimal_expected(folder, second, rows)
    want = fresh_side(folder, first, second, how, rows, typed_by_no_row=not rows and how != "fact")
    if want == "refused" and not rows:
        # Types that no row gave refuse no row: the new rows keep their own type.
        want = fresh_side(folder, first, second, how, rows, with_first=False)
    return want


def cases(fault_of):
    for first in TYPES:
        for second in TYPES:
            for how in HOWS:
                if how == "fact" and second not in LITERALS:
                    continue
                if how == "frame" and TYPES[second][0] is None:
                    continue
                for rows in (True, False):
                    marks = []
                    reason = fault_of(first, second, how, rows)
                    if reason:
                        marks.append(pytest.mark.xfail(strict=True, reason=reason))
                    yield pytest.param(first, second, how, rows, marks=marks,
                                       id="%s-%s-%s-%s" % (first, second, how, "rows" if rows else "no row"))


@pytest.mark.parametrize("first, second, how, rows", cases(lambda *case: None))
def test_stored_column_meets_a_later_type_as_a_fresh_db(tmp_path, first, second, how, rows):
    folder = str(tmp_path)
    assert stored_side(folder, first, second, how, rows) == expected(folder, first, second, how, rows)


def fresh_cases():
    for case in cases(lambda *case: None):
        first, second, how, rows = case.values
        if not rows or first == "DECIMAL" and second in INTS:
            yield case


@pytest.mark.parametrize("first, second, how, rows", fresh_cases())
def test_fresh_db_given_both_in_one_request_follows_the_same_rule(tmp_path, first, second, how, rows):
    """Where the reference is not the fresh db's own request: a rule over a file of no row gives way to the other
    rows of its head, which then take the type a fresh db given them alone gives, and integers met by DECIMAL are
    scaled."""
    folder = str(tmp_path)
    gives_way = not rows and how != "fact"
    want = fresh_side(folder, first, second, how, rows, with_first=False) if gives_way else \
        expected(folder, first, second, how, rows)
    assert fresh_side(folder, first, second, how, rows) == want
