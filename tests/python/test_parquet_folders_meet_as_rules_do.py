"""A Parquet folder whose files type a column differently reads as rules of one head over its files store their
rows: a DECIMAL beside integers or other DECIMALs as DECIMAL(18, the larger scale), beside floats as DOUBLE,
integers of any width and sign as the narrowest type that holds them, a DATE beside a TIMESTAMP refused. The
files are DuckDB's (tests/data/parquet/folders, made by make_folder_fixtures.mjs); folders.json is what DuckDB read
back from each file. Every row is checked against that reading (a missing value as the met type's missing value),
the stored type and the rows that are not missing against a fresh db with one rule per file, and filters pushed
into the scan at each width's limits against the values."""
import json
import os
import re
import shutil
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import zelkordb

DATA = Path(__file__).resolve().parents[1] / "data" / "parquet"
FOLDERS = DATA / "folders"
BUILD = Path(zelkordb.__file__).resolve().parent.parent
READ = json.loads((FOLDERS / "folders.json").read_text())

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1 -d", "t8 -d"]

I64_MAX = 2 ** 63 - 1
FLOAT_MAX = float(np.finfo(np.float32).max)
EPOCH = np.datetime64("1970-01-01T00:00:00", "us")

def test_duckdb_reads_the_files_as_folders_json_says():
    """The rows the tests below expect are what DuckDB reads from the committed files today, not a copy that
    could drift from them."""
    if not shutil.which("node") or not shutil.which("npm"):
        pytest.skip("node and npm are needed to run DuckDB")
    result = subprocess.run([str(DATA / "peers.sh"), str(BUILD), "read_folder_fixtures.mjs", str(FOLDERS)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {folder: {file: read["rows"] for file, read in files.items()}
                                         for folder, files in READ.items()}


# (folder, the type its files meet in, its dtype, constants the pushed filters compare with: each width's limits)
MEETS = [
    ("decimal_and_tinyint", "DECIMAL(18,2)", "float64", ["-9999999.99", "-128", "0", "1.25", "127", "9999999.99"]),
    ("decimal_widths", "DECIMAL(18,2)", "float64",
     ["-9999999999999999.99", "-9999999.99", "-99.99", "0", "99.99", "9999999.99", "9999999999999999.99"]),
    ("decimal_scales", "DECIMAL(18,3)", "float64",
     ["-999999999999999", "-99.999", "1.25", "12.345", "999999999999999"]),
    ("decimal_and_integers", "DECIMAL(18,2)", "float64",
     ["-9999999999999999", "-2147483648", "-32768", "0", "255", "32767", "65535", "2147483647", "4294967295",
      "9999999999999999"]),
    ("decimal_and_floats", "DOUBLE", "float64",
     ["-9999999999999999.99", "-128", "-0.5", "1.5", "127", "1000000000000000000000.0"]),
    ("integer_widths", "BIGINT", "int64",
     ["-2147483648", "-128", "0", "127", "65535", "2147483647", "4294967295", "9223372036854775807"]),
    ("unsigned_wide", "UBIGINT", "uint64", ["0", "255", "65535", "9223372036854775808", "18446744073709551614"]),
    ("integers_and_floats", "DOUBLE", "float64", ["-9223372036854775808", "-128", "0.5", "127", "4294967295"]),
    ("floats", "FLOAT", "float32", ["-1.5", "0", "0.1", "100000000000000000000000000000000000000.0"]),
    ("timestamps", "TIMESTAMP", "datetime64[ns]",
     ['"1969-12-31 23:59:59.999999"', '"1970-01-01 00:00:00.001"', '"2024-01-02 03:04:05.123456"']),
    ("dates", "DATE", "datetime64[ns]", ['"1900-01-01"', '"1969-12-31"', '"2024-02-29"']),
]

# (folder, the refusal: a pattern, where {folder} stands for the folder's path)
REFUSALS = [
    ("date_and_timestamp",
     re.escape('Failed to read Parquet file "{folder}/') + '[ab]' + re.escape('.parquet": schema mismatch in Parquet '
                                                                              'glob: column "q" is ') +
     '(DATE|TIMESTAMP) here, but (DATE|TIMESTAMP)' + re.escape(' in the original file "{folder}/') + '[ab]'),
    ("decimal_scale_too_wide",
     re.escape('Type mismatch: 9999999999999999.99 does not fit DECIMAL(18,3), the type the files of the read meet '
               'in: write them as DOUBLE to read them together (file "{folder}/a.parquet", row group 0, column "q")')),
    ("bigint_too_wide_for_decimal",
     re.escape('Type mismatch: 10000000000000000 does not fit DECIMAL(18,2), the type the files of the read meet '
               'in: write them as DOUBLE to read them together (file "{folder}/b.parquet", row group 0, column "q")')),
]


def scale_of(type_name):
    found = re.fullmatch(r"DECIMAL\((\d+),(\d+)\)", type_name)
    return int(found.group(2)) if found else None


def exact(text, file_type):
    """The number or instant DuckDB read, exactly: a Fraction, or microseconds / days for TIMESTAMP / DATE."""
    if file_type == "DATE":
        return int((np.datetime64(text, "D") - np.datetime64("1970-01-01", "D")).astype(int))
    if file_type.startswith("TIMESTAMP"):
        return int((np.datetime64(text, "us") - EPOCH).astype(int))
    if file_type == "FLOAT":
        return Fraction(float(np.float32(text)))
    return Fraction(Decimal(text))


def stored(value, file_type, met):
    """The value as the engine gives it back from a column of type `met`."""
    if met in ("DATE", "TIMESTAMP"):
        return str(value)
    if met.startswith("DECIMAL"):
        unscaled = value * 10 ** scale_of(met)
        assert unscaled.denominator == 1
        return float(unscaled.numerator) / float(10 ** scale_of(met))
    if met in ("DOUBLE", "FLOAT"):
        source_scale = scale_of(file_type)
        if source_scale is not None:
            # A DECIMAL is divided by its scale's power of ten, as a cast to DOUBLE divides it.
            return float((value * 10 ** source_scale).numerator) / float(10 ** source_scale)
        return float(value)
    return int(value)


def missing(met):
    return {"BIGINT": I64_MAX, "UBIGINT": 2 ** 64 - 1, "DOUBLE": sys.float_info.max, "FLOAT": FLOAT_MAX,
            "TIMESTAMP": str(I64_MAX), "DATE": str(2 ** 31 - 1)}.get(met, float(I64_MAX) / 10 ** (scale_of(met) or 0))


def missing_exact(met):
    """The missing value as a filter compares it."""
    if met.startswith("DECIMAL"):
        return Fraction(I64_MAX, 10 ** scale_of(met))
    value = missing(met)
    return int(value) if isinstance(value, str) else Fraction(value)


def expected_rows(folder, met):
    """(id, value, exact value or None when missing), every row DuckDB read from the folder's files."""
    rows = []
    for file_type, file_rows in ((read["type"], read["rows"]) for read in READ[folder].values()):
        for row_id, text in file_rows:
            if text is None:
                rows.append((row_id, missing(met), None))
            else:
                value = exact(text, file_type)
                rows.append((row_id, stored(value, file_type, met), value))
    return rows


def stored_type(db, dtype):
    """What the stored column is: its dtype, and for a float64 one, whether a DECIMAL refuses 10^17 in it."""
    if dtype != "float64":
        return dtype
    try:
        db.run("r(-1, 100000000000000000).")
    except RuntimeError as error:
        return re.search(r"does not fit (DECIMAL\(\d+,\d+\))", str(error)).group(1)
    return "DOUBLE"


def rows_of(db, name):
    """The rows of name/1; none where no row made it."""
    try:
        return db.get_table(name, 1).tuples()
    except RuntimeError as error:
        assert "Predicate not found" in str(error)
        return []


def copy_folder(tmp_path, folder):
    target = tmp_path / folder
    shutil.copytree(FOLDERS / folder, target)
    return target


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("folder, met, dtype, limits", MEETS, ids=[m[0] for m in MEETS])
def test_a_folder_reads_every_row_duckdb_reads_in_the_type_rules_of_one_head_store(tmp_path, folder, met, dtype,
                                                                                 limits, flags):
    path = copy_folder(tmp_path, folder)
    db = zelkordb.db(flags)
    db.run('r(ID, Q) :- &read_parquet("%s"; ; ID, Q). r(I, Q)?' % path)
    table = db.get_table("r", 2)
    rows = expected_rows(folder, met)
    assert sorted(table.tuples()) == sorted((row_id, value) for row_id, value, _ in rows)
    assert [str(t) for t in table.to_df().dtypes] == ["int32", dtype]

    # A fresh db with one rule per file of rows, each leaving out the rows that are missing (a rule stores a
    # missing value as its own type's largest value, which is a value): the same type, the same rows.
    fresh = zelkordb.db(flags)
    rules = []
    for name, read in READ[folder].items():
        if read["rows"]:
            absent = "".join(", ID != %d" % row_id for row_id, text in read["rows"] if text is None)
            rules.append('r(ID, Q) :- &read_parquet("%s"; ; ID, Q)%s.' % (path / name, absent))
    fresh.run(" ".join(rules) + " r(I, Q)?")
    present = sorted((row_id, value) for row_id, value, exact_value in rows if exact_value is not None)
    assert sorted(fresh.get_table("r", 2).tuples()) == present
    assert stored_type(db, dtype) == stored_type(fresh, dtype) == (dtype if dtype != "float64" else met)

    # Filters at each width's limits keep the rows whose values pass them (a missing value as its marker).
    program = []
    checks = []
    for n, constant in enumerate(limits):
        if met in ("DATE", "TIMESTAMP"):
            bound = exact(constant.strip('"'), met)
        elif met in ("DOUBLE", "FLOAT"):
            # A constant with a point is a DOUBLE.
            bound = Fraction(float(constant)) if "." in constant else Fraction(int(constant))
        else:
            bound = Fraction(Decimal(constant))
        for op, keep in (("<", lambda v, b: v < b), ("==", lambda v, b: v == b), (">=", lambda v, b: v >= b)):
            name = "f%d_%d" % (n, len(checks))
            program.append('%s(ID) :- &read_parquet("%s"; ; ID, Q), Q %s %s. %s(I)?' % (name, path, op, constant,
                                                                                       name))
            # A float column compares the float it holds.
            kept = [row_id for row_id, held, value in rows
                    if keep(missing_exact(met) if value is None else Fraction(held) if met in ("DOUBLE", "FLOAT")
                            else value, bound)]
            checks.append((name, "Q %s %s" % (op, constant), sorted(kept)))
    filtered = zelkordb.db(flags)
    filtered.run(" ".join(program))
    for name, test, kept in checks:
        got = sorted(i for (i,) in rows_of(filtered, name))
        assert got == kept, test


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("folder, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_files_that_rules_of_one_head_refuse_are_refused_naming_the_file_and_column(tmp_path, folder, message,
                                                                                   flags):
    path = copy_folder(tmp_path, folder)
    db = zelkordb.db(flags)
    db.run("keep(1). keep(X)?")
    with pytest.raises(RuntimeError, match=message.replace(re.escape("{folder}"), re.escape(str(path)))):
        db.run('r(ID, Q) :- &read_parquet("%s"; ; ID, Q). r(I, Q)?' % path)
    # Nothing is stored, and what was stays.
    assert [p for p in db.get_output_predicates() if p[0] == "r"] == []
    assert db.get_table("keep", 1).tuples() == [(1,)]
    fresh = zelkordb.db(flags)
    with pytest.raises(RuntimeError, match="Type mismatch"):
        fresh.run(" ".join('r(ID, Q) :- &read_parquet("%s"; ; ID, Q).' % (path / name) for name in READ[folder])
                  + " r(I, Q)?")


# (DuckDB's file, what the folder of it and the engine's copy of it reads as: the dtype and stored type, or the
# refusal)
COPIES = [
    ("decimal_widths/a.parquet", ("float64", "DOUBLE")),
    ("decimal_and_floats/a.parquet", ("float64", "DOUBLE")),
    ("dates/a.parquet", "schema mismatch in Parquet glob"),
    ("timestamps/a.parquet", ("datetime64[ns]", "datetime64[ns]")),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("original, want", COPIES, ids=[c[0] for c in COPIES])
def test_the_engines_copy_beside_the_original_reads_as_two_rules_of_one_head(tmp_path, original, want, flags):
    folder = tmp_path / "drop"
    folder.mkdir()
    shutil.copy(FOLDERS / original, folder / "a.parquet")
    db = zelkordb.db(flags)
    db.run('o(ID, Q) :- &read_parquet("%s"; ; ID, Q). o(I, Q)?' % (folder / "a.parquet"))
    # The engine writes a DECIMAL as DOUBLE and a DATE as TIMESTAMP.
    db.run('&write_parquet("%s"; single_file=1; ID, Q) :- o(ID, Q).' % (folder / "b.parquet"))
    read = zelkordb.db(flags)
    program = 'r(ID, Q) :- &read_parquet("%s"; ; ID, Q). r(I, Q)?' % folder
    if isinstance(want, str):
        with pytest.raises(RuntimeError, match=want):
            read.run(program)
        return
    read.run(program)
    table = read.get_table("r", 2)
    dtype, kind = want
    assert [str(t) for t in table.to_df().dtypes] == ["int32", dtype]
    file_type = READ[os.path.dirname(original)][os.path.basename(original)]["type"]
    met = "DOUBLE" if dtype == "float64" else "TIMESTAMP"
    one = [(row_id, missing(met) if text is None else stored(exact(text, file_type), file_type, met))
           for row_id, text in READ[os.path.dirname(original)][os.path.basename(original)]["rows"]]
    assert sorted(table.tuples()) == (sorted(set(one)) if "-d" in flags else sorted(one * 2))
    assert stored_type(read, dtype) == kind
