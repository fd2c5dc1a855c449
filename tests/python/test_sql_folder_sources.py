"""A FROM path that names a folder is read as "&read_csv" reads it (every CSV file at any depth below it), or as
"&read_parquet" reads it when the folder holds Parquet files only; answers are compared with sqlite3 over the
same rows. A folder of both kinds and a path that is neither a folder nor a .csv or .parquet file are refused as
incorrect SQL, naming the path and the atom that reads it."""
import sqlite3

import pandas as pd
import pytest

import zelkordb

ROWS = [("ann", 3), ("bob", 4), ("ann", 5), ("cid", 1), ("bob", 4)]
FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
IDS = ["t1", "t8", "t1-d", "t8-d"]


def write_csv_folder(folder):
    (folder / "sub" / "deeper").mkdir(parents=True)
    parts = [(folder / "a.csv", ROWS[:2]), (folder / "sub" / "b.csv", ROWS[2:4]),
             (folder / "sub" / "deeper" / "c.csv", ROWS[4:])]
    for path, rows in parts:
        path.write_text("author,n\n" + "".join("%s,%d\n" % row for row in rows))
    # Not a CSV file: "&read_csv" of a folder leaves it out.
    (folder / "notes.txt").write_text("author,n\nzed,100\n")


def sqlite_rows(statement, rows, distinct):
    """A file's rows are read as they are, also under "-d", which makes the result a set."""
    connection = sqlite3.connect(":memory:")
    connection.execute("CREATE TABLE c (AUTHOR TEXT, N INTEGER)")
    connection.executemany("INSERT INTO c VALUES (?, ?)", rows)
    found = connection.execute(statement).fetchall()
    return sorted(set(found)) if distinct else sorted(found)


STATEMENTS = [
    "SELECT c.AUTHOR, SUM(c.N) FROM {path} AS c GROUP BY c.AUTHOR",
    "SELECT c.AUTHOR, c.N FROM {path} AS c WHERE c.N > 3",
    "SELECT COUNT(*) FROM {path} AS c",
]


@pytest.mark.parametrize("flags", FLAGS, ids=IDS)
@pytest.mark.parametrize("statement", STATEMENTS)
def test_a_folder_of_csv_files_is_read_as_read_csv_reads_it(tmp_path, flags, statement):
    write_csv_folder(tmp_path / "data")
    db = zelkordb.db(flags)
    db.sql(statement.format(path="'data'"))
    got = sorted(db.get_table("query").tuples())
    assert got == sqlite_rows(statement.format(path="c"), ROWS, "-d" in flags)
    # The same rows as the table function itself gives.
    db.sql(statement.format(path="&read_csv('data';)"))
    assert sorted(db.get_table("query").tuples()) == got


@pytest.mark.parametrize("flags", FLAGS, ids=IDS)
def test_a_folder_of_parquet_files_is_read_as_read_parquet_reads_it(tmp_path, flags):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"author": [r[0] for r in ROWS], "n": [r[1] for r in ROWS]}), "w")
    db.run('&write_parquet("pq"; ; AUTHOR, N) :- w(AUTHOR, N).')
    statement = STATEMENTS[0]
    db.sql(statement.format(path="'pq'"))
    # Under "-d" the frame is a set, so the file holds its distinct rows.
    written = sorted(set(ROWS)) if "-d" in flags else ROWS
    assert sorted(db.get_table("query").tuples()) == sqlite_rows(statement.format(path="c"), written, "-d" in flags)


@pytest.mark.parametrize("flags", FLAGS, ids=IDS)
def test_a_folder_after_another_source_joins_it(tmp_path, flags):
    write_csv_folder(tmp_path / "data")
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"name": ["ann", "cid", "dan"], "team": ["x", "y", "x"]}), "team")
    db.sql("SELECT t.team, SUM(c.N) FROM team(name, team) AS t, 'data' AS c WHERE t.name = c.AUTHOR GROUP BY t.team")
    # ann: 3 + 5, cid: 1; bob and dan have no partner.
    assert sorted(db.get_table("query").tuples()) == [("x", 8), ("y", 1)]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_paths_the_engine_cannot_read_as_a_table_are_refused_with_what_reads_them(tmp_path, threads):
    write_csv_folder(tmp_path / "data")
    (tmp_path / "both").mkdir()
    (tmp_path / "both" / "a.csv").write_text("author,n\nann,1\n")
    db = zelkordb.db({"-t": threads})
    db.run('keep(1). keep(X)? w("ann", 2). &write_parquet("both/pq"; ; AUTHOR, N) :- w(AUTHOR, N).')
    cases = [
        ("both", "Error: The folder both holds both CSV and Parquet files: read one kind, with 'both/**/*.csv' or "
                 "&read_csv('both';), 'both/**/*.parquet' or &read_parquet('both';)"),
        ("nope", "Error: external table: nope not supported. Please specify a supported table type (csv or "
                 "parquet): a path ending in .csv or .parquet, or a folder of such files; any other file is read "
                 "by &read_csv('nope';)\n\"nope\": No such file or directory"),
        ("data/notes.txt", "Error: external table: data/notes.txt not supported. Please specify a supported table "
                           "type (csv or parquet): a path ending in .csv or .parquet, or a folder of such files; any "
                           "other file is read by &read_csv('data/notes.txt';)"),
    ]
    for path, reason in cases:
        with pytest.raises(RuntimeError) as error:
            db.sql("SELECT c.AUTHOR FROM '%s' AS c" % path)
        assert str(error.value) == "aborting due to incorrect sql.\n" + reason
        assert db.get_output_predicates() == [("keep", 1)]
    # The atom the refusal names reads the file.
    db.sql("SELECT c.AUTHOR, c.N FROM &read_csv('data/notes.txt';) AS c")
    assert db.get_table("query").tuples() == [("zed", 100)]
