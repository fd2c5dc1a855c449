"""A stored column of each type met in a later request by a fact, a rule, a frame, a file, range facts, an SQL
append and an empty file of each type.

Every ordered pair of the engine's types, at their limits: the first type's column `c/1` is read from a file
(CSV with `columns=`, Parquet for DECIMAL(18,2) and DECIMAL(18,17)) in one request, with its rows or, in the
"no row" variant, from a header-only (or empty) file; a later request then gives it the second type's values:

- "fact": `c(v).` for each value, where the literal is of the second type (a DATE or TIMESTAMP is a text
  constant, and BOOLEAN, FLOAT and DECIMAL have no literal);
- "rule": `c(X) :- s(X).` where `s` was read from the second type's file before;
- "frame": `load_df` of a frame of the second type's dtype into `c` (DATE and DECIMAL have no dtype);
- "file": `c(X) :- &read_csv(...)` (or "&read_parquet") of the second type's file;
- "range": range facts `c(lo..hi).` reaching each of the second type's values from five past it (past a signed
  type's lower limit, an unsigned one's upper limit and its missing-value marker), where the second type's values
  are within a range's bounds (the integers of at most 32 bits but UINTEGER);
- "sql": an SQL query over `s` (as for "rule") whose answer is added to `c` (`overwrite=False`); "sql min" the
  same with the answer `MIN(s.x)`, which a fresh db meets as the rule `c(M) :- M = #min{X : s(X)}.`; "sql file"
  with the second type's file as the SQL source (`FROM 'second.csv' AS f`), which reads a CSV file's types from
  its values, as `&read_csv(...; header=1; X)` does;
- "empty": a rule over a file of the second type that holds no row (a header-only CSV, a Parquet file of no
  rows for DECIMAL), beside a rule copying the first type's rows again; "empty parquet" the same with a Parquet
  file of no rows where the test's writer makes one (INTEGER, BIGINT, TIMESTAMP).

Each case runs in a db of default flags, of "-t 8" and of "-d".

What a fresh db gives: the same rows in the same order in one request, i.e. `c(X) :- <first file>.` together
with the facts, with `c(X) :- s(X).` (for "rule", "sql" and "frame", whose values `s` then holds, as the rule that
types share a column is the same for frames, rules, SQL and facts), with `c(X) :- <second file>.`, or with both
rules of "empty". So a stored
BOOLEAN met by `c(5).` is refused as `c(X) :- <BOOLEAN file>. c(5).` is, and a TINYINT column that no row typed
met by UBIGINT values holds them as UBIGINT. Two cases take the rule itself where a fresh db's request has a
fault of its own (checked by the second test):
- where no row typed the column, nothing is refused: when the fresh db's request is refused, the new rows keep
  their own type, as a fresh db given them alone stores them (a rule over a file of no row gives way to the
  other rows of its head), and a text stays a text, as in a fresh db, even where such a DATE or TIMESTAMP
  column could read it;
- a DECIMAL column met by integers holds each value scaled (5 is 5.00), and is refused for one that needs
  more than 18 digits (where no row typed it, those keep their own type).
Both sides must agree on refused or not, on the values (as a bag, as a set with "-d") and on the dtype; a
refused request leaves the stored rows as they were. Where numbers meet numbers, the stored rows are also checked
against the numbers given, without a db. A third test meets each integer and DECIMAL column by the values one past
its limits ("<type> below" and "<type> above", `s` then holding them as facts).
"""
import itertools
import os

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, int32_column, int64_column, write_parquet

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
    "DECIMAL(18,17)": (None, [-999999999999999999, 150000000000000000]),
    "BOOLEAN": ("bool", [True, False]),
    "DATE": (None, ["1700-01-01", "2200-12-31"]),
    "TIMESTAMP": ("datetime64[ns]", ["1700-01-01 00:00:00", "2200-12-31 23:59:59.999999"]),
    "STRING": ("object", ["zz", "a_string_well_past_the_inline_size"]),
})
# The precision and scale of each DECIMAL type.
DECIMALS = {"DECIMAL": (18, 2), "DECIMAL(18,17)": (18, 17)}
LITERALS = set(INTS) | {"DOUBLE", "STRING", "DATE", "TIMESTAMP"}
RANGE_BOUNDS = (-2 ** 31, 2 ** 31 - 1)
HOWS = ["fact", "rule", "frame", "file", "range", "sql", "sql min", "sql file", "empty", "empty parquet"]
# The Parquet columns of no rows the test's writer makes, beside the DECIMALs.
EMPTY_PARQUET = {"INTEGER": lambda: int32_column("x", []), "BIGINT": lambda: int64_column("x", None, []),
                 "TIMESTAMP": lambda: int64_column("x", "MICROS", [])}
DECIMAL_DIGITS = 10 ** 18
# Integer and DECIMAL types -> the values one past their limits, below the least value and above the largest
# (which is the missing-value marker), where a literal holds them; "<type> below" and "<type> above" are each met
# as a type of its own.
PAST = {"%s %s" % (t, side): [value] for t, sides in {
    "TINYINT": (-129, 128), "SMALLINT": (-32769, 32768), "INTEGER": (-2147483649, 2147483648),
    "BIGINT": (None, 9223372036854775808), "UTINYINT": (-1, 256), "USMALLINT": (-1, 65536),
    "UINTEGER": (-1, 4294967296), "UBIGINT": (-1, None), "DECIMAL": (-10 ** 16, 10 ** 16),
    "DECIMAL(18,17)": (-10, 10),
}.items() for side, value in zip(("below", "above"), sides) if value is not None}
RANGE_ROWS = 10 ** 5


def values_given(type_name):
    """The values of a type, or those past a type's limits."""
    return PAST[type_name] if type_name in PAST else TYPES[type_name][1]


def ranges_of(type_name):
    """(lo, hi) reaching each of the type's values from five past it, or each value past a type's limits from five
    inside them, so that a range's first value fits where its last does not: a range's upper bound is not
    negative, so one below zero runs up to 0; those of more than `RANGE_ROWS` values or past a bound's 32 bits are
    left out."""
    if type_name not in INTS and type_name not in PAST:
        return []
    bounds = []
    for v in values_given(type_name):
        if type_name in PAST:
            lo, hi = (v, 0) if v < 0 else (max(v - 5, 0), v)
        else:
            lo, hi = (v - 5, 0) if v < 0 else (v, v + 5)
        if RANGE_BOUNDS[0] <= lo and hi <= RANGE_BOUNDS[1] and hi - lo < RANGE_ROWS:
            bounds.append((lo, hi))
    return bounds


def facts_of(how, type_name):
    """The facts text of "fact" or "range"."""
    if how == "range":
        return "".join("c(%d..%d).\n" % bounds for bounds in ranges_of(type_name))
    return "".join("c(%s).\n" % literal(v) for v in values_given(type_name))


def values_of(how, type_name):
    """The values a way of meeting gives the column."""
    if how == "range":
        return [v for lo, hi in ranges_of(type_name) for v in range(lo, hi + 1)]
    if how == "sql min":
        return [min(values_given(type_name))]
    return values_given(type_name)


def give_second(db, folder, second):
    """Stores `s`, the second type's values: read from its file, or, for values past a type's limits, as facts."""
    if second in PAST:
        db.run("".join("s(%d).\n" % v for v in PAST[second]) + "s(X)?")
    else:
        db.run("s(X) :- %s. s(X)?" % write_source(folder, "second", second))


def literal(value):
    if isinstance(value, str):
        return '"%s"' % value
    return repr(value)


def write_source(folder, name, type_name, rows=True, parquet=False):
    """The atom reading a file of the type's values (none when not `rows`; a Parquet file of no rows when
    `parquet`)."""
    values = TYPES[type_name][1] if rows else []
    if parquet and not rows:
        path = os.path.join(folder, name + ".parquet")
        write_parquet(path, [EMPTY_PARQUET[type_name]()])
        return '&read_parquet("%s";;X)' % path
    if type_name in DECIMALS:
        path = os.path.join(folder, name + ".parquet")
        write_parquet(path, [decimal_column("x", *DECIMALS[type_name], values)])
        return '&read_parquet("%s";;X)' % path
    path = os.path.join(folder, name + ".csv")
    with open(path, "w") as f:
        f.write("x\n" + "".join("%s\n" % (str(v).lower() if isinstance(v, bool) else v) for v in values))
    return '&read_csv("%s"; header=1, columns="X:%s"; X)' % (path, type_name)


def sql_file_of(folder, type_name):
    """The path of the type's file as an SQL source, and the atom that reads it as SQL does."""
    atom = write_source(folder, "second", type_name)
    if type_name in DECIMALS:
        return os.path.join(folder, "second.parquet"), atom
    path = os.path.join(folder, "second.csv")
    return path, '&read_csv("%s"; header=1; X)' % path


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


def stored_side(folder, first, second, how, rows, args):
    db = zelkordb.db(args)
    first_atom = write_source(folder, "first", first, rows)
    if how in ("rule", "sql", "sql min"):
        give_second(db, folder, second)
    db.run("c(X) :- %s. c(X)?" % first_atom)
    before = outcome(db)
    if how in ("fact", "range"):
        refused = attempt(lambda: db.run(facts_of(how, second)))
    elif how == "rule":
        refused = attempt(lambda: db.run("c(X) :- s(X)."))
    elif how == "sql file":
        path = sql_file_of(folder, second)[0]
        refused = attempt(lambda: db.sql("SELECT f.x FROM '%s' AS f" % path, alias="c", overwrite=False))
    elif how.startswith("sql"):
        item = "MIN(s.x)" if how == "sql min" else "s.x"
        refused = attempt(lambda: db.sql("SELECT %s FROM s(x) AS s" % item, alias="c", overwrite=False))
    elif how.startswith("empty"):
        refused = attempt(lambda: db.run("c(X) :- %s.\nc(X) :- %s." % (
            write_source(folder, "second", second, False, how == "empty parquet"),
            write_source(folder, "again", first))))
    elif how == "frame":
        refused = attempt(lambda: db.load_df(frame_of(second), "c"))
    else:
        refused = attempt(lambda: db.run("c(X) :- %s." % write_source(folder, "second", second)))
    if refused:
        assert outcome(db) == before, "the refused request changed the stored rows"
        return refused
    return outcome(db)


def fresh_side(folder, first, second, how, rows, args, with_first=True, typed_by_no_row=False):
    """The outcome of a fresh db given the first file (unless not `with_first`) and the new rows in one request.
    `typed_by_no_row`: the first type comes from a rule that reads the first file's rows but derives none of them,
    whose types meet the others' as those of a column that no row typed do."""
    db = zelkordb.db(args)
    if typed_by_no_row:
        program = "c(X) :- %s, X != X.\n" % write_source(folder, "first", first, True)
    else:
        program = "c(X) :- %s.\n" % write_source(folder, "first", first, rows) if with_first else ""
    if how in ("fact", "range"):
        program += facts_of(how, second)
    elif how == "file":
        program += "c(X) :- %s.\n" % write_source(folder, "second", second)
    elif how == "sql file":
        program += "c(X) :- %s.\n" % sql_file_of(folder, second)[1]
    elif how.startswith("empty"):
        program += "c(X) :- %s.\nc(X) :- %s.\n" % (write_source(folder, "second", second, False,
                                                                 how == "empty parquet"),
                                                    write_source(folder, "again", first))
    elif how == "frame" and not with_first:
        refused = attempt(lambda: db.load_df(frame_of(second), "c"))
        return refused or outcome(db)
    else:
        if how in ("rule", "sql", "sql min"):
            give_second(db, folder, second)
        else:
            db.load_df(frame_of(second), "s")
        program += "c(M) :- M = #min{X : s(X)}.\n" if how == "sql min" else "c(X) :- s(X).\n"
    return attempt(lambda: db.run(program + "c(X)?")) or outcome(db)


def decimal_expected(folder, first, second, how, rows, args):
    """A DECIMAL column met by integers: each value scaled, refused when one needs more than 18 digits (with
    no stored row the values then take their own type)."""
    scale = 10 ** DECIMALS[first][1]
    values = values_of(how, second)
    if any(abs(v) * scale >= DECIMAL_DIGITS for v in values):
        own = how if how in ("range", "sql min", "sql file") or second in PAST else "file"
        return "refused" if rows else fresh_side(folder, first, second, own, rows, args, with_first=False)
    old = [(v / scale,) for v in TYPES[first][1]] if rows else []
    stored = old + [(float(v),) for v in values]
    return sorted(set(stored) if "-d" in args else stored, key=repr), ["float64"]




def expected(folder, first, second, how, rows, args):
    if first in DECIMALS and (second in INTS or second in PAST) and not how.startswith("empty"):
        return decimal_expected(folder, first, second, how, rows, args)
    want = fresh_side(folder, first, second, how, rows, args,
                      typed_by_no_row=not rows and how not in ("fact", "range"))
    if want == "refused" and not rows:
        # Types that no row gave refuse no row: the new rows keep their own type.
        want = fresh_side(folder, first, second, how, rows, args, with_first=False)
    return want


MODES = {"": {}, "-t 8": {"-t": "8"}, "-d": {"-d": ""}}

def cases():
    for first in TYPES:
        for second in TYPES:
            for how in HOWS:
                if how == "fact" and second not in LITERALS or how == "range" and not ranges_of(second):
                    continue
                if how == "frame" and TYPES[second][0] is None:
                    continue
                if how == "empty parquet" and second not in EMPTY_PARQUET:
                    continue
                for rows, mode in itertools.product((True, False), MODES):
                    yield pytest.param(first, second, how, rows, mode, id="%s-%s-%s-%s%s" % (
                        first, second, how, "rows" if rows else "no row", " " + mode if mode else ""))


NUMBERS = set(INTS) | set(DECIMALS) | {"FLOAT", "DOUBLE"} | set(PAST)


def numbers_of(type_name, values):
    """The numbers `values` of the type stand for (a DECIMAL's unscaled)."""
    scale = 10 ** DECIMALS[type_name][1] if type_name in DECIMALS else 1
    return [v / scale for v in values] if scale > 1 else list(values)


def assert_numbers_kept(got, first, second, how, rows, args):
    """Where numbers meet numbers, the stored rows are the old numbers and the new as they are, in the precision
    of the stored dtype: a check that needs no db, for faults a fresh db shares."""
    if got == "refused" or first not in NUMBERS or second not in NUMBERS:
        return
    given = numbers_of(first, TYPES[first][1]) if rows else []
    if how.startswith("empty"):
        given += numbers_of(first, TYPES[first][1])
    else:
        given += numbers_of(second, values_of(how, second))
    stored, [dtype] = got
    convert = {"float64": float, "float32": lambda v: float(np.float32(v))}.get(dtype, int)
    want = [convert(v) for v in given]
    want = sorted(set(want) if "-d" in args else want)
    assert sorted(value for (value,) in stored) == want


@pytest.mark.parametrize("first, second, how, rows, mode", cases())
def test_stored_column_meets_a_later_type_as_a_fresh_db(tmp_path, first, second, how, rows, mode):
    folder, args = str(tmp_path), MODES[mode]
    got = stored_side(folder, first, second, how, rows, args)
    assert got == expected(folder, first, second, how, rows, args)
    assert_numbers_kept(got, first, second, how, rows, args)


def fresh_cases():
    for case in cases():
        first, second, how, rows, mode = case.values
        if not rows or first in DECIMALS and second in INTS:
            yield case


@pytest.mark.parametrize("first, second, how, rows, mode", fresh_cases())
def test_fresh_db_given_both_in_one_request_follows_the_same_rule(tmp_path, first, second, how, rows, mode):
    """Where the reference is not the fresh db's own request: a rule over a file of no row gives way to the other
    rows of its head, which then take the type a fresh db given them alone gives, and integers met by DECIMAL are
    scaled."""
    folder, args = str(tmp_path), MODES[mode]
    gives_way = not rows and how not in ("fact", "range")
    want = fresh_side(folder, first, second, how, rows, args, with_first=False) if gives_way else \
        expected(folder, first, second, how, rows, args)
    assert fresh_side(folder, first, second, how, rows, args) == want


PAST_HOWS = ["fact", "range", "rule", "sql"]


def past_cases():
    for first, how, rows, mode in itertools.product(PAST, PAST_HOWS, (True, False), MODES):
        stored = first.rsplit(" ", 1)[0]
        if how == "range" and not ranges_of(first):
            continue
        yield pytest.param(stored, first, how, rows, mode,
                           id="%s-%s-%s%s" % (first, how, "rows" if rows else "no row", " " + mode if mode else ""))


@pytest.mark.parametrize("first, second, how, rows, mode", past_cases())
def test_stored_column_meets_values_one_past_its_limits(tmp_path, first, second, how, rows, mode):
    """An integer or DECIMAL column met by values one past its limits, by a fact, a range, a rule and SQL, as a
    fresh db given the same rows, each value kept."""
    folder, args = str(tmp_path), MODES[mode]
    got = stored_side(folder, first, second, how, rows, args)
    assert got == expected(folder, first, second, how, rows, args)
    assert_numbers_kept(got, first, second, how, rows, args)


# (the signed file's values, what the request stores: the rows and dtype, or the refusal's first line)
UNSIGNED_BESIDE_SIGNED = [
    ("x\n254\n5\n", (sorted([(18446744073709551614,), (9223372036854775813,), (254,), (5,)], key=repr),
                        ["uint64"])),
    ("x\n254\n-5\n", "Type mismatch: cannot combine negative values and values above 9223372036854775807 in one "
                        "column."),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("signed", ["BIGINT", "INTEGER", None])
@pytest.mark.parametrize("unsigned_first", [True, False])
@pytest.mark.parametrize("values, want", UNSIGNED_BESIDE_SIGNED, ids=["not negative", "a negative"])
def test_unsigned_rule_beside_a_rule_of_signed_values(tmp_path, signed, unsigned_first, values, want, mode):
    """UBIGINT meets a signed type in one request of two rules by their values, as in two requests: UBIGINT when no
    signed value is negative, refused where one is (`signed` None: the file's types read from its values). A
    refused request leaves what the db stored before it."""
    unsigned = write_source(str(tmp_path), "unsigned", "UBIGINT")
    path = tmp_path / "signed.csv"
    path.write_text(values)
    columns = ', columns="X:%s"' % signed if signed else ""
    rules = ["c(X) :- %s." % unsigned, 'c(X) :- &read_csv("%s"; header=1%s; X).' % (path, columns)]
    db = zelkordb.db(MODES[mode])
    db.run("k(7). k(X)?")
    request = " ".join(rules if unsigned_first else rules[::-1]) + " d(X) :- c(X), k(_). c(X)? d(X)?"
    if isinstance(want, str):
        with pytest.raises(RuntimeError) as raised:
            db.run(request)
        assert str(raised.value).splitlines()[0] == want
        assert db.get_table("k", 1).tuples() == [(7,)]
        return
    db.run(request)
    assert outcome(db) == want
    assert sorted(db.get_table("d", 1).tuples(), key=repr) == want[0]
