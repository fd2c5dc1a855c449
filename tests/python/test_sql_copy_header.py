"""COPY ... TO names the file's columns as SQL names a statement's columns (sqlite3's cursor.description): a column
by its own name, also where another source has a column of that name, an item by its alias."""
import glob
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

CITIES = pd.DataFrame({"code": ["n1", "s1", "e1"], "name": ["north", "south", "east"]})
ZONES = pd.DataFrame({"tz": ["cet", "utc"], "code": ["n1", "s1"]})

STATEMENTS = [
    "SELECT c.code, c.name FROM @c@ AS c, @z@ AS z WHERE c.code = z.code",
    "SELECT z.tz, c.code FROM @c@ AS c, @z@ AS z WHERE c.code = z.code",
    "SELECT c.code AS k, z.code, c.name FROM @c@ AS c, @z@ AS z WHERE c.code = z.code",
    "SELECT c.code, COUNT(*) AS n FROM @c@ AS c, @z@ AS z WHERE c.code = z.code GROUP BY c.code",
    "SELECT z.code, c.name FROM @c@ AS c, @z@ AS z WHERE z.code = c.code",
]

SOURCES = {
    "predicates": {"c": "c(code, name)", "z": "z(tz, code)"},
    "file": {"c": "'c.csv'", "z": "z(tz, code)"},
    "read_csv": {"c": "c(code, name)", "z": "&read_csv('z.csv';)"},
}


def sqlite_columns_and_rows(text):
    connection = sqlite3.connect(":memory:")
    CITIES.to_sql("c", connection, index=False)
    ZONES.to_sql("z", connection, index=False)
    cursor = connection.execute(re.sub(r"@(\w+)@", r"\1", text))
    rows = sorted(tuple(str(v) for v in row) for row in cursor.fetchall())
    return [d[0] for d in cursor.description], rows


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("form", list(SOURCES))
@pytest.mark.parametrize("text", STATEMENTS)
def test_copy_header_names_the_columns_as_sql_does(temp_cwd, text, form, threads):
    CITIES.to_csv(temp_cwd / "c.csv", index=False)
    ZONES.to_csv(temp_cwd / "z.csv", index=False)
    columns, rows = sqlite_columns_and_rows(text)
    db = zelkordb.db({"-t": threads})
    db.load_df(CITIES, "c")
    db.load_df(ZONES, "z")
    db.sql("COPY (%s) TO 'out.csv' ()" % re.sub(r"@(\w+)@", lambda m: SOURCES[form][m.group(1)], text))
    written = glob.glob(str(temp_cwd / "out.csv" / "*.csv"))
    assert len(written) == 1
    lines = open(written[0]).read().splitlines()
    assert lines[0].split(",") == columns
    assert sorted(tuple(line.split(",")) for line in lines[1:]) == rows
    # Read back by the names the header gives.
    names = [c.upper() for c in columns]
    db.run('back(%s) :- &read_csv("out.csv"; header=1; %s). back(%s)?' % ((", ".join(names),) * 3))
    assert sorted(tuple(str(v) for v in row) for row in db.get_table("back", len(names)).tuples()) == rows


# An alias the statement writes names its column, also where it is the bare name of another item: that item keeps
# its source rather than the alias giving way to a generated name.
WRITTEN_ALIASES = [
    ("SELECT c.code, z.code AS code FROM c(code, name) AS c, z(tz, code) AS z WHERE c.code = z.code",
     ["c.code", "code"], [("n1", "n1"), ("s1", "s1")]),
    ("SELECT c.code, z.tz AS code FROM c(code, name) AS c, z(tz, code) AS z WHERE c.code = z.code",
     ["c.code", "code"], [("n1", "cet"), ("s1", "utc")]),
]


@pytest.mark.parametrize("text,header,rows", WRITTEN_ALIASES)
def test_copy_header_keeps_a_written_alias(temp_cwd, text, header, rows):
    db = zelkordb.db({"-t": "1"})
    db.load_df(CITIES, "c")
    db.load_df(ZONES, "z")
    db.sql("COPY (%s) TO 'out.csv' ()" % text)
    written = glob.glob(str(temp_cwd / "out.csv" / "*.csv"))
    assert len(written) == 1
    lines = open(written[0]).read().splitlines()
    assert lines[0].split(",") == header
    assert sorted(tuple(line.split(",")) for line in lines[1:]) == rows
