"""Files read as the user wrote them: CSV detection leaves texts of timestamps and booleans as texts, whatever
their number and wherever an odd one stands; `columns=` and Parquet give the types, a missing boolean included;
Parquet timestamps of any unit; folder outputs make their parents. Every expected answer is computed here from
the values written, never by the engine."""
import datetime
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import write_int64_parquet

THREADS = [1, 8]
I64_MAX = 2**63 - 1
REPOSITORY = Path(__file__).resolve().parents[2]
DATA = REPOSITORY / "tests" / "data" / "parquet"

TS_ROWS = [(1, "2020-01-01 07:00:00", "true"), (2, "2019-12-31 23:00:00", "false"), (3, "2020-03-01 00:00:00.5", "TRUE")]


def db_at(threads):
    return zelkordb.db({"-t": str(threads)})


def write_ts(rows=TS_ROWS, name="ts.csv"):
    with open(name, "w") as f:
        f.write("id,t,ok\n" + "".join(f"{i},{t},{ok}\n" for i, t, ok in rows))


def rows_of(db, predicate, arity):
    return sorted(db.get_table(predicate, arity).tuples())


def micros_of(text):
    """Microseconds since 1970 of a timestamp text, as columns= TIMESTAMP reads it."""
    moment = datetime.datetime.fromisoformat(text)
    return (moment - datetime.datetime(1970, 1, 1)) // datetime.timedelta(microseconds=1)


# Each program over ts.csv read with detection, and the rows it must give: the texts as written.
TEXT_PROGRAMS = [
    ("tuples", 'c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). c(I,T,O)?', "c", 3, sorted(TS_ROWS)),
    ("#min and #max", 'c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). '
                      'm(L,H) :- L = #min{T : c(_,T,_)}, H = #max{T : c(_,T,_)}. m(L,H)?', "m", 2,
     [(min(t for _, t, _ in TS_ROWS), max(t for _, t, _ in TS_ROWS))]),
    ("a join with text facts", 'w("2020-01-01 07:00:00"). c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). '
                               'r(I) :- c(I,T,_), w(T). r(I)?', "r", 1, [(1,)]),
    ("a join on a boolean text", 'v("TRUE"). c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). '
                                 'r(I) :- c(I,_,O), v(O). r(I)?', "r", 1, [(3,)]),
    ("a negation of text facts", 'hol("2020-01-01 07:00:00"). c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). '
                                 'n(I) :- c(I,T,_), not hol(T). n(I)?', "n", 1, [(2,), (3,)]),
    ("a comparison with a text", 'c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). '
                                 'r(I) :- c(I,T,O), O == "true". r(I)?', "r", 1, [(1,)]),
    ("&like", 'c(ID,T,OK) :- &read_csv("ts.csv";;ID,T,OK). r(I) :- c(I,T,_), &like("2020-0%";;T). r(I)?', "r", 1,
     [(1,), (3,)]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,program,predicate,arity,expected", TEXT_PROGRAMS, ids=[c[0] for c in TEXT_PROGRAMS])
def test_detection_reads_timestamp_and_boolean_texts_as_written(threads, name, program, predicate, arity, expected):
    write_ts()
    db = db_at(threads)
    db.run(program)
    assert rows_of(db, predicate, arity) == expected


# The same file through SQL, against sqlite3's answers over the same texts.
SQL_QUERIES = [
    ("MIN and MAX", "SELECT MIN(f.t), MAX(f.t) FROM 'ts.csv' AS f"),
    ("GROUP BY", "SELECT f.ok, MAX(f.t) FROM 'ts.csv' AS f GROUP BY f.ok"),
    ("LIKE", "SELECT f.id FROM 'ts.csv' AS f WHERE f.t LIKE '2020-01-01%'"),
    ("equality with a stored text", "SELECT f.id FROM 'ts.csv' AS f, w(t) AS w WHERE f.t = w.t"),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,query", SQL_QUERIES, ids=[c[0] for c in SQL_QUERIES])
def test_sql_over_timestamp_and_boolean_texts_agrees_with_sqlite(threads, name, query):
    import sqlite3
    write_ts()
    db = db_at(threads)
    db.run('w("2020-01-01 07:00:00"). w(T)?')
    db.sql(query, alias="q")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE f (id INTEGER, t TEXT, ok TEXT)")
    lite.executemany("INSERT INTO f VALUES (?, ?, ?)", TS_ROWS)
    lite.execute("CREATE TABLE w (t TEXT)")
    lite.execute("INSERT INTO w VALUES ('2020-01-01 07:00:00')")
    expected = sorted(lite.execute(query.replace("'ts.csv' AS f", "f AS f").replace("w(t) AS w", "w AS w")))
    arity = len(expected[0])
    assert rows_of(db, "q", arity) == expected


@pytest.mark.parametrize("threads", THREADS)
def test_the_engines_csv_of_text_facts_reads_back_and_joins_with_them(threads):
    db = db_at(threads)
    facts = [(1, "2020-01-01 07:00:00"), (2, "2021-02-03 04:05:06.25")]
    db.run(" ".join(f's({i}, "{t}").' for i, t in facts) + ' &write_csv("o";;I,T) :- s(I,T). s(I,T)?')
    db.run('b(I) :- &read_csv("o";;I,T), s(I,T). b(I)?')
    assert rows_of(db, "b", 1) == [(i,) for i, _ in facts]


# A file far larger than the samples: the column is text, and so is a value past the samples that is no
# timestamp or boolean (or that the type read from `columns=` would have turned into one).
LATE_VALUES = [
    ("n/a among timestamps", 200_000, lambda i: "2020-01-02 03:04:05", "n/a"),
    ("a zone among timestamps", 200_000, lambda i: "2020-01-02 03:04:05", "2020-01-02 03:04:05+01:00"),
    ("1 among booleans", 150_000, lambda i: "true" if i % 3 else "false", "1"),
    ("a date alone among timestamps", 150_000, lambda i: "2020-01-02 03:04:05.5", "2020-01-02"),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,rows,value,late", LATE_VALUES, ids=[c[0] for c in LATE_VALUES])
def test_a_late_value_leaves_the_column_text(threads, name, rows, value, late):
    at = rows - 5
    texts = [late if i == at else value(i) for i in range(rows)]
    with open("big.csv", "w") as f:
        f.write("id,v\n" + "".join(f"{i},{t}\n" for i, t in enumerate(texts)))
    db = db_at(threads)
    db.run('r(ID,V) :- &read_csv("big.csv";;ID,V). r(I,V)?')
    assert rows_of(db, "r", 2) == list(enumerate(texts))


@pytest.mark.parametrize("threads", THREADS)
def test_max_over_a_timestamp_column_with_a_blank_field_is_the_latest_text(threads):
    rows = [(1, "2020-01-01 07:00:00"), (2, ""), (3, "2021-06-01 12:00:00"), (4, "1999-01-01 00:00:00")]
    with open("b.csv", "w") as f:
        f.write("id,t\n" + "".join(f"{i},{t}\n" for i, t in rows))
    latest = max(t for _, t in rows)
    db = db_at(threads)
    db.run('c(ID,T) :- &read_csv("b.csv";;ID,T). m(M) :- M = #max{T : c(_,T)}. m(M)?')
    assert rows_of(db, "m", 1) == [(latest,)]
    db.sql("SELECT MAX(f.t) FROM 'b.csv' AS f", alias="q")
    assert rows_of(db, "q", 1) == [(latest,)]


# columns= still reads the types: a boolean by name or digit, an empty field as the missing value (to_df <NA>
# or NaT), a timestamp or date as its value.
@pytest.mark.parametrize("threads", THREADS)
def test_columns_read_booleans_and_timestamps_with_their_missing_values(threads):
    with open("t.csv", "w") as f:
        f.write("ID,B,T\n1,true,2020-01-01 07:00:00\n2,,\n3,0,2020-01-02\n4,FALSE,1969-12-31 23:59:59.5\n")
    db = db_at(threads)
    db.run('r(ID,B,T) :- &read_csv("t.csv"; sep=",", header=1, columns="ID:BIGINT;B:BOOLEAN;T:TIMESTAMP"; ID,B,T). '
           'r(I,B,T)?')
    assert rows_of(db, "r", 3) == [(1, "1", str(micros_of("2020-01-01 07:00:00"))), (2, "255", str(I64_MAX)),
                                   (3, "0", str(micros_of("2020-01-02 00:00:00"))),
                                   (4, "0", str(micros_of("1969-12-31 23:59:59.500000")))]
    frame = db.get_table("r", 3).to_df().sort_values("COL_0")
    assert frame["COL_1"].tolist()[1] is pd.NA
    assert [bool(v) for i, v in enumerate(frame["COL_1"].tolist()) if i != 1] == [True, False, False]
    assert pd.isna(frame["COL_2"].tolist()[1])


# A missing BOOLEAN (a Parquet null) is written to CSV as an empty field and reads back as missing with
# columns=, through a folder and a single file.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("single_file", [0, 1])
def test_a_missing_boolean_is_written_as_an_empty_field(threads, single_file):
    db = db_at(threads)
    db.run(f'p(A,FLAG) :- &read_parquet("{DATA / "plain_nulls.parquet"}";;A,FLAG). '
           f'&write_csv("o.csv"; single_file={single_file}; A,FLAG) :- p(A,FLAG).')
    files = ["o.csv"] if single_file else sorted(str(p) for p in Path("o.csv").glob("*.csv"))
    lines = sorted(line for f in files for line in open(f).read().splitlines() if line != "A,FLAG")
    assert lines == sorted(["1,true", "2147483647,", "3,false"])
    db.run('r(A,FLAG) :- &read_csv("o.csv"; sep=",", header=1, columns="A:INTEGER;FLAG:BOOLEAN"; A,FLAG). r(A,FLAG)?')
    assert rows_of(db, "r", 2) == [(1, "1"), (3, "0"), (2**31 - 1, "255")]
    flags = dict(zip(*[db.get_table("r", 2).to_df()[c].tolist() for c in ("COL_0", "COL_1")]))
    assert flags[2**31 - 1] is pd.NA and bool(flags[1]) and not bool(flags[3])


def floor_micros(nanos):
    return None if nanos is None else nanos // 1000


# Parquet INT64 timestamps by their unit, nanoseconds floored to the microsecond as load_df floors
# datetime64[ns], before 1970 as after.
NANOS = [1704164645123456789, -1, None, -1000, -1001, 0, 999, -(2**63) + 10**12]
UNITS = [
    ("NANOS", NANOS, [floor_micros(v) for v in NANOS]),
    ("MICROS", [5, -7, None], [5, -7, None]),
    ("MILLIS", [5, -7, None], [5000, -7000, None]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("unit,stored,micros", UNITS, ids=[c[0] for c in UNITS])
def test_parquet_timestamps_of_every_unit_read_as_timestamps(threads, unit, stored, micros):
    write_int64_parquet("t.parquet", [("id", None, list(range(len(stored)))), ("ts", unit, stored)])
    db = db_at(threads)
    db.run('r(ID,TS) :- &read_parquet("t.parquet";;ID,TS). r(I,T)?')
    assert rows_of(db, "r", 2) == [(i, str(I64_MAX if m is None else m)) for i, m in enumerate(micros)]
    frame = db.get_table("r", 2).to_df().sort_values("COL_0")
    assert str(frame["COL_1"].dtype) == "datetime64[ns]"


@pytest.mark.skipif(not shutil.which("node") or not shutil.which("npm"), reason="the peer readers need node and npm")
def test_the_peers_read_the_test_writers_timestamps_as_the_engine_does():
    """The files of parquet_int64_writer are Parquet as other readers take it: DuckDB, hyparquet and parquet-wasm
    read the same microseconds the engine reads."""
    import json
    write_int64_parquet("t.parquet", [("id", None, list(range(len(NANOS)))), ("ts", "NANOS", NANOS)])
    build = Path(zelkordb.__file__).resolve().parent.parent
    result = subprocess.run([str(DATA / "peers.sh"), str(build), "read_with_peers.mjs", os.path.abspath("t.parquet")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    peers = sorted((int(i), None if t is None else int(t)) for i, t in json.loads(result.stdout).popitem()[1])
    assert peers == [(i, floor_micros(v)) for i, v in enumerate(NANOS)]


# Folder outputs make the folders above them, as a single file does; a failed write takes them back.
OUTPUTS = [
    ("csv folder", '&write_csv("a/b";;X) :- p(X).', "a/b", 'r(X) :- &read_csv("a/b";;X). r(X)?'),
    ("csv single file", '&write_csv("a/b/c.csv"; single_file=1; X) :- p(X).', "a/b/c.csv",
     'r(X) :- &read_csv("a/b/c.csv";;X). r(X)?'),
    ("parquet folder", '&write_parquet("c/d";;X) :- p(X).', "c/d", 'r(X) :- &read_parquet("c/d";;X). r(X)?'),
    ("parquet single file", '&write_parquet("c/d/e.parquet"; single_file=1; X) :- p(X).', "c/d/e.parquet",
     'r(X) :- &read_parquet("c/d/e.parquet";;X). r(X)?'),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,program,path,read", OUTPUTS, ids=[c[0] for c in OUTPUTS])
def test_folder_outputs_make_their_parents(threads, name, program, path, read):
    db = db_at(threads)
    db.run("p(1). p(2). p(3). " + program)
    assert os.path.exists(path)
    db.run(read)
    assert rows_of(db, "r", 1) == [(1,), (2,), (3,)]


@pytest.mark.parametrize("threads", THREADS)
def test_sql_copy_makes_the_parents_of_its_folder(threads):
    db = db_at(threads)
    db.load_df(pd.DataFrame({"x": [1, 2]}), "t")
    db.sql("COPY (SELECT t.x FROM t(x) AS t) TO 'j/k.csv' ()")
    db.run('r(X) :- &read_csv("j/k.csv"; header=1; X). r(X)?')
    assert rows_of(db, "r", 1) == [(1,), (2,)]


@pytest.mark.parametrize("threads", THREADS)
def test_a_failed_write_leaves_no_folder_it_made(threads):
    # "a" and "a/b" are made before a partition folder whose name is too long fails the write.
    db = db_at(threads)
    before = sorted(os.listdir("."))
    with pytest.raises(RuntimeError, match="Could not create directory"):
        db.run(f'p("ok", 1). p("{"k" * 300}", 2). &write_csv("a/b"; partitions="K"; K,X) :- p(K,X).')
    assert sorted(os.listdir(".")) == before


def test_the_top_of_the_repository_holds_no_data_files():
    """Every test writes under a temporary folder: a data file at the top was left by a run from the checkout."""
    stray = sorted(p.name for p in REPOSITORY.iterdir() if p.suffix in (".csv", ".parquet") and p.is_file())
    assert stray == []
