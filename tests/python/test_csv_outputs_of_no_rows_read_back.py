"""What a write of no rows leaves reads back as no rows of its columns, by name: a CSV file of its header alone
(a line of names is a header over no rows, as pandas reads it), and a file of no bytes (`header=0`), which has no
columns to refuse a name by. In a folder such a file gives nothing and the other files give their rows,
whichever sorts first."""
import csv
import os

import pandas as pd
import pytest

import zelkordb

FACTS = "f(1). f(2). g(1, 10). g(2, 20). "

# (name, the writing program, the path it writes, the variables read back, the parameters of the read)
WRITES = [
    ("a folder of one column", '&write_csv("o";;X) :- f(X), X > 5.', "o", "X", ""),
    ("a folder of two columns", '&write_csv("o";;X,Y) :- g(X,Y), X > 5.', "o", "X,Y", ""),
    ("a single file", '&write_csv("o.csv";single_file=1;X,Y) :- g(X,Y), Y > 50.', "o.csv", "X,Y", ""),
    ("named columns", '&write_csv("o";columns="code,name";X,Y) :- g(X,Y), X > 5.', "o", "CODE,NAME", ""),
    ("no header: a file of no bytes", '&write_csv("o";header=0;X) :- f(X), X > 5.', "o", "X", ""),
    ("no header, read by a mapping", '&write_csv("o";header=0;X,Y) :- g(X,Y), X > 5.', "o", "X,Y",
     'columns_mapping="X:column0;Y:column1"'),
]


def written_files(path):
    if os.path.isfile(path):
        return [path]
    return [os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name,program,path,variables,params", WRITES, ids=[w[0] for w in WRITES])
def test_an_output_of_no_rows_reads_back_as_no_rows_by_name(threads, name, program, path, variables, params):
    db = zelkordb.db({"-t": threads})
    db.run(FACTS + program)
    files = written_files(path)
    assert len(files) == 1
    with open(files[0]) as f:
        text = f.read()
    if text:
        # pandas reads the header alone as the columns of no rows.
        frame = pd.read_csv(files[0])
        assert len(frame) == 0 and [c.upper() for c in frame.columns] == variables.split(",")
    db.run(f'back({variables}) :- &read_csv("{path}"; {params}; {variables}). back({variables})?')
    assert db.get_table("back", variables.count(",") + 1).tuples() == []


def test_a_copy_of_no_rows_reads_back_as_no_rows_by_name():
    db = zelkordb.db({"-t": "2"})
    db.run(FACTS + "g(X, Y)?")
    db.sql("COPY (SELECT x.a, x.b FROM g(a, b) AS x WHERE x.a > 5) TO 'c.csv' ()")
    db.run('back(A, B) :- &read_csv("c.csv"; ; A, B). back(A, B)?')
    assert db.get_table("back", 2).tuples() == []
    db.sql("SELECT c.a, c.b FROM 'c.csv' AS c")
    assert db.get_table("query").tuples() == []


# A folder of files of rows beside a file of no rows (file name -> text), read as X; the names decide which
# sorts first.
ROWS = "X\n1\n2\n"
FOLDERS = [
    ("a header alone sorting first", {"a.csv": "X\n", "b.csv": ROWS, "c.csv": "X\n3\n"}),
    ("a header alone sorting last", {"z.csv": "X\n", "b.csv": ROWS, "c.csv": "X\n3\n"}),
    ("a header alone between", {"b.csv": ROWS, "bb.csv": "X\n", "c.csv": "X\n3\n"}),
    ("no bytes sorting first", {"a.csv": "", "b.csv": ROWS, "c.csv": "X\n3\n"}),
    ("no bytes sorting last", {"z.csv": "", "b.csv": ROWS, "c.csv": "X\n3\n"}),
    ("both kinds", {"a.csv": "", "aa.csv": "X\n", "b.csv": ROWS, "c.csv": "X\n3\n", "z.csv": ""}),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name,files", FOLDERS, ids=[f[0] for f in FOLDERS])
def test_a_folder_read_gives_the_rows_of_the_other_files(tmp_path, threads, name, files):
    (tmp_path / "in").mkdir()
    for file, text in files.items():
        (tmp_path / "in" / file).write_text(text)
    db = zelkordb.db({"-t": threads})
    db.run(f'r(X) :- &read_csv("{tmp_path / "in"}"; ; X). r(X)?')
    assert sorted(db.get_table("r", 1).tuples()) == [(1,), (2,), (3,)]
    db.sql(f"SELECT i.X FROM '{tmp_path / 'in'}' AS i")
    assert sorted(db.get_table("query").tuples()) == [(1,), (2,), (3,)]


# Only files of no rows: the read gives none, of the columns asked for.
@pytest.mark.parametrize("files", [{"a.csv": "", "b.csv": ""}, {"a.csv": "X,Y\n", "b.csv": ""},
                                   {"a.csv": "", "b.csv": "X,Y\n"}], ids=["no bytes", "header first", "header last"])
def test_a_folder_of_files_of_no_rows_gives_no_rows(tmp_path, files):
    (tmp_path / "in").mkdir()
    for file, text in files.items():
        (tmp_path / "in" / file).write_text(text)
    db = zelkordb.db({"-t": "2"})
    db.run(f'r(X, Y) :- &read_csv("{tmp_path / "in"}"; ; X, Y). r(X, Y)?')
    assert db.get_table("r", 2).tuples() == []


# A line alone of names among files of rows without a header is a row of the folder, as each file of rows shows:
# the file that decides the header is one of rows. The rows are Python's csv module's over every file.
LINES_ALONE = [
    ("a line alone sorting first", {"a.csv": "apple,banana\n", "b.csv": "cherry,date\nfig,grape\n"}),
    ("a line alone after no bytes", {"a.csv": "", "b.csv": "apple,banana\n", "c.csv": "cherry,date\nfig,grape\n"}),
    ("two lines alone", {"a.csv": "apple,banana\n", "b.csv": "kiwi,lime\n", "c.csv": "cherry,date\nfig,grape\n"}),
    ("lines alone only, not the same", {"a.csv": "apple,banana\n", "b.csv": "kiwi,lime\n", "c.csv": ""}),
    # The line alone holds text where the file of rows has numbers: the column is text in every file.
    ("a line alone over a column of numbers", {"a.csv": "Red,Blue\n", "b.csv": "x,1\ny,2\n"}),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name,files", LINES_ALONE, ids=[f[0] for f in LINES_ALONE])
def test_a_line_alone_beside_files_of_rows_without_a_header_is_a_row(tmp_path, threads, name, files):
    (tmp_path / "in").mkdir()
    expected = []
    for file, text in files.items():
        (tmp_path / "in" / file).write_text(text)
        expected += [tuple(row) for row in csv.reader(text.splitlines())]
    db = zelkordb.db({"-t": threads})
    db.sql(f"SELECT * FROM '{tmp_path / 'in'}'")
    assert sorted(db.get_table("query").tuples()) == sorted(expected)


# A file of no line but blank ones holds no rows, as one of no bytes: every column asked for and `*` give none.
@pytest.mark.parametrize("text", ["", "\n", "\n\n", "\r\n\r\n", "\r"], ids=["no bytes", "LF", "two LF", "CRLF", "CR"])
def test_a_file_of_blank_lines_gives_no_rows(text):
    with open("blank.csv", "w", newline="") as f:
        f.write(text)
    assert [row for row in csv.reader(text.splitlines()) if row] == []
    db = zelkordb.db({"-t": "2"})
    db.run('r(X, Y) :- &read_csv("blank.csv"; ; X, Y). r(X, Y)?')
    assert db.get_table("r", 2).tuples() == []
    db.sql("SELECT * FROM 'blank.csv'")
    assert db.get_table("query").tuples() == []


# Files of rows of text alone look headerless, but a line alone of names that is their first line says it is
# their header: each file gives the rows after its first line.
HEADERS_OF_TEXT = [
    ("the header alone sorting first", {"a.csv": "k,v\n", "b.csv": "k,v\nab,cd\nef,gh\n"}),
    ("the header alone sorting last", {"z.csv": "k;v\n", "b.csv": "k;v\nab;cd\n", "c.csv": "k;v\nef;gh\n"}),
    ("beside no bytes", {"a.csv": "", "b.csv": "k\tv\n", "c.csv": "k\tv\nab\tcd\n"}),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name,files", HEADERS_OF_TEXT, ids=[f[0] for f in HEADERS_OF_TEXT])
def test_a_header_alone_beside_files_of_text_rows_is_their_header(tmp_path, threads, name, files):
    (tmp_path / "in").mkdir()
    expected = []
    for file, text in files.items():
        (tmp_path / "in" / file).write_text(text)
        sep = next((s for s in ",;\t" if s in text), ",")
        expected += [tuple(row) for row in list(csv.reader(text.splitlines(), delimiter=sep))[1:]]
    db = zelkordb.db({"-t": threads})
    db.sql(f"SELECT * FROM '{tmp_path / 'in'}'")
    assert sorted(db.get_table("query").tuples()) == sorted(expected)
    db.run(f'r(K, V) :- &read_csv("{tmp_path / "in"}"; ; K, V). r(K, V)?')
    assert sorted(db.get_table("r", 2).tuples()) == sorted(expected)
