"""Reading CSV files that other programs wrote: Python's csv module and pandas are the reference."""
import csv
import os

import pandas as pd
import pytest

import zelkordb



def read(path, columns, params="", threads=2):
    """The file's columns of these names, read through variables V0, V1, ... and a column mapping."""
    db = zelkordb.db({"-t": str(threads)})
    names = ",".join(f"V{i}" for i in range(len(columns)))
    mapping = ";".join(f"V{i}:{c}" for i, c in enumerate(columns))
    params = ",".join(p for p in [params, f'columns_mapping="{mapping}"'] if p)
    db.run(f'p({names}) :- &read_csv("{path}";{params};{names}). p({names})?')
    return db.get_table("p", len(columns))


def error_of(program):
    db = zelkordb.db({"-t": "2"})
    with pytest.raises(RuntimeError) as error:
        db.run(program)
    return str(error.value)


def rows_of(table):
    return sorted(table.tuples())


def write_rows(path, rows, **kwargs):
    with open(path, "w", newline="", **{k: v for k, v in kwargs.items() if k == "encoding"}) as f:
        writer = csv.writer(f, **{k: v for k, v in kwargs.items() if k != "encoding"})
        writer.writerows(rows)


def test_csv_writer_default_dialect():
    texts = ["a,b", 'say "hi"', "l1\nl2", "x\ry"]
    write_rows("w.csv", [["id", "text"]] + [[i, t] for i, t in enumerate(texts)])
    assert open("w.csv", "rb").read().count(b"\r\n") >= 5
    table = read("w.csv", ["ID", "TEXT"])
    df = table.to_df(["id", "text"]).sort_values("id")
    assert list(df["text"]) == texts
    assert str(df["id"].dtype) == "int64"


def test_pandas_frame_round_trips():
    frame = pd.DataFrame({"n": [1, -2, 3], "x": [0.5, 1e-07, 2.25], "s": ["a", "b, c", "d"]})
    frame.to_csv("f.csv", index=False)
    got = read("f.csv", ["N", "X", "S"]).to_df(["n", "x", "s"]).sort_values("n").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, frame.sort_values("n").reset_index(drop=True))


def test_pandas_index_column_is_column0():
    pd.DataFrame({"v": [7, 8]}).to_csv("i.csv")
    assert rows_of(read("i.csv", ["COLUMN0", "V"])) == [(0, 7), (1, 8)]


@pytest.mark.parametrize("sep", [";", "|", "\t"])
def test_delimiters_are_detected(sep):
    pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}).to_csv("d.csv", index=False, sep=sep)
    assert rows_of(read("d.csv", ["A", "B"])) == [(1, "x"), (2, "y")]


def test_no_header_and_column_mapping():
    pd.DataFrame({"a": [1, 3], "b": [2, 4]}).to_csv("n.csv", index=False, header=False)
    db = zelkordb.db({"-t": "2"})
    db.run('p(A,B) :- &read_csv("n.csv";columns_mapping="A:column0;B:column1";A,B). p(A,B)?')
    assert rows_of(db.get_table("p", 2)) == [(1, 2), (3, 4)]


def test_all_string_header_needs_header_parameter():
    pd.DataFrame({"name": ["ann", "bo"], "city": ["x", "y"]}).to_csv("s.csv", index=False)
    assert rows_of(read("s.csv", ["column0", "column1"])) == [("ann", "x"), ("bo", "y"), ("name", "city")]
    assert rows_of(read("s.csv", ["NAME", "CITY"], "header=1")) == [("ann", "x"), ("bo", "y")]


def test_empty_and_header_only_files(temp_cwd):
    # What a write of no rows leaves reads back as no rows: a file of no bytes has no columns to refuse a name
    # by, and a line alone of names is a header.
    open("empty.csv", "w").close()
    assert rows_of(read("empty.csv", ["A"])) == []
    assert rows_of(read("empty.csv", ["A", "B"], 'sep=",",columns="A:BIGINT;B:STRING"')) == []
    assert rows_of(read("empty.csv", ["A", "B"], 'columns="A:BIGINT;B:STRING"')) == []
    open("h.csv", "w").write("id,name\n")
    assert rows_of(read("h.csv", ["ID", "NAME"])) == []
    assert rows_of(read("h.csv", ["ID", "NAME"], "header=1")) == []


def test_rows_of_another_length_are_errors():
    open("bad.csv", "w").write("a,b\n1,2\n3,4,5\n6,7\n")
    assert error_of('p(A,B) :- &read_csv("bad.csv";;A,B). p(A,B)?') == (
        'Error on line 3 : expected 2 values per row, but got more. (file "bad.csv")')
    lines = ["a,b"] + [f"{i},{i}" + (",9" if i == 1499 else "") for i in range(1, 2000)]
    open("late.csv", "w").write("\n".join(lines) + "\n")
    assert error_of('p(A,B) :- &read_csv("late.csv";;A,B). p(A,B)?') == (
        'Error on line 1500 : expected 2 values per row, but got more. (file "late.csv")')


def test_latin1_text_is_refused_unless_not_read():
    pd.DataFrame({"id": [1], "name": ["café"]}).to_csv("l.csv", index=False, encoding="latin-1")
    message = error_of('p(ID,NAME) :- &read_csv("l.csv";;ID,NAME). p(ID,NAME)?')
    assert message.startswith("Error in file l.csv between line 1 and 2 in column ") and message.endswith(
        ": file is not valid UTF8."), message
    assert rows_of(read("l.csv", ["ID"])) == [(1,)]


def test_byte_order_mark_is_not_part_of_the_first_name():
    pd.DataFrame({"id": [5], "v": ["x"]}).to_csv("b.csv", index=False, encoding="utf-8-sig")
    assert rows_of(read("b.csv", ["ID", "V"])) == [(5, "x")]


BOM = "\ufeff"


@pytest.mark.parametrize("what,files,path,columns,params,expected", [
    ("a single file without a header", {"s.csv": BOM + "1,x\n2,y\n"}, "s.csv", ["column0", "column1"], "header=0",
     [(1, "x"), (2, "y")]),
    ("a later file without a header", {"d/a.csv": "1,x\n", "d/b.csv": BOM + "2,y\n"}, "d", ["column0", "column1"],
     "header=0", [(1, "x"), (2, "y")]),
    ("a later file with a header, which widens a type",
     {"h/a.csv": "id,v\n1,x\n", "h/b.csv": BOM + "id,v\n2.5,y\n"}, "h", ["ID", "V"], "", [(1.0, "x"), (2.5, "y")]),
    ("a first file with a header", {"f/a.csv": BOM + "id,v\n1,x\n", "f/b.csv": "id,v\n2,y\n"}, "f", ["ID", "V"], "",
     [(1, "x"), (2, "y")]),
    ("a file longer than a buffer, whose header is read again",
     {"l.csv": BOM + "id,v\n" + "".join(f"{i},x\n" for i in range(20000))}, "l.csv", ["ID", "V"], "",
     [(i, "x") for i in range(20000)]),
    ("a file longer than a buffer, without a header",
     {"m.csv": BOM + "".join(f"{i},x\n" for i in range(20000))}, "m.csv", ["column0", "column1"], "header=0",
     [(i, "x") for i in range(20000)]),
])
def test_byte_order_mark_is_no_part_of_the_first_value(what, files, path, columns, params, expected):
    # Detection parses a sample again from its start out of the buffer it was read into: the mark is passed over
    # there too, so the first value is a number and the first name has no mark.
    for name, text in files.items():
        os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
        with open(name, "w", encoding="utf-8") as f:
            f.write(text)
    assert rows_of(read(path, columns, params, threads=1)) == expected


def test_empty_field_makes_a_string_column():
    open("e.csv", "w").write("1,,3\n")
    assert rows_of(read("e.csv", ["column0", "column1"])) == [(1, "")]
    db = zelkordb.db({"-t": "2"})
    db.run('p(A,B,C) :- &read_csv("e.csv";sep=",",columns="A:BIGINT;B:BIGINT;C:BIGINT";A,B,C). p(A,B,C)?')
    assert db.get_table("p", 3).tuples() == [(1, 2**63 - 1, 3)], "an empty field is the missing BIGINT"


@pytest.mark.parametrize("program,message", [
    ('p(A) :- &read_csv("nope.csv";;A). p(A)?',
     'No files found in the folder: nope.csv\n"nope.csv": No such file or directory'),
    ('p(A) :- &read_csv("d/**/*.csv";;A). p(A)?', "No files found that match the pattern: d/**/*.csv"),
    ('p(A) :- &read_csv("x.csv";columns="A:date";A). p(A)?', "Error type date is UNKNOWN."),
    ('p(A) :- &read_csv("x.csv";sep=",";A). p(A)?',
     "read_csv requires columns to be specified or specify auto_detect=1."),
    ('p(A) :- &read_csv("x.csv";compression="zstd";A). p(A)?',
     "read_csv currently only supports 'gzip' compression."),
    ('p(AGE) :- &read_csv("x.csv";;AGE). p(AGE)?', "Column AGE does not exist. Available columns: [ID, NAME]"),
    ('p(ID) :- &read_csv("x.csv";compression="gzip";ID). p(ID)?',
     "Unsupported compression type for default file system"),
    ('p(A) :- &read_csv("x.csv";sep=",",delim=";",columns="A:BIGINT";A). p(A)?',
     'Error, read_csv was given two different delimiters in "sep" and "delim".'),
    ('p(ID) :- &read_csv("x.csv";sample_size=0;ID). p(ID)?', 'Error, read_csv needs a "sample_size" of at least 1.'),
])
def test_bind_errors(program, message):
    os.makedirs("d")
    open("x.csv", "w").write("id,name\n1,a\n")
    assert error_of(program) == message


def test_columns_with_detection_keep_the_dialect_and_header():
    open("c.csv", "w").write("x;y\n1;2\n")
    assert rows_of(read("c.csv", ["A", "B"], 'columns="A:DOUBLE;B:STRING"')) == [(1.0, "2")]
    assert error_of('p(A) :- &read_csv("c.csv";columns="A:DOUBLE";A). p(A)?') == (
        "Error while determining column types: found 2 columns but expected 1.")


def test_star_names_the_file_columns_in_order():
    open("s.csv", "w").write("b,a\n1,2\n")
    db = zelkordb.db({"-t": "1"})
    db.run('p(A,B) :- &read_csv("s.csv";;B,A). p(A,B)?')
    assert db.get_table("p", 2).tuples() == [(2, 1)]


def test_folders_and_patterns_match_python():
    os.makedirs("data/sub")
    expected = []
    for name, lo in [("data/a.csv", 0), ("data/b.csv", 100), ("data/sub/c.csv", 200), ("data/skip.txt", 300)]:
        rows = [[i, i * 0.5] for i in range(lo, lo + 50)]
        write_rows(name, [["k", "v"]] + rows)
        if name.endswith(".csv"):
            expected += rows
    for path, count in [("data", 150), ("data/*.csv", 100), ("data/**/*.csv", 150)]:
        got = read(path, ["K", "V"], threads=4).tuples()
        assert len(got) == count
        if count == 150:
            assert sum(k for k, _ in got) == sum(k for k, _ in expected)
            assert sum(v for _, v in got) == sum(v for _, v in expected)


def test_later_files_must_fit_the_first():
    os.makedirs("m")
    open("m/1.csv", "w").write("a,b\n1,2\n")
    open("m/2.csv", "w").write("a,c\n3,4\n")
    message = error_of('p(A) :- &read_csv("m/*.csv";;A). p(A)?')
    assert "its header differs from the header of" in message, message


def test_home_directory_in_paths(monkeypatch, temp_cwd):
    home = temp_cwd / "home"
    home.mkdir()
    (home / "h.csv").write_text("a,b\n1,2\n")
    monkeypatch.setenv("HOME", str(home))
    assert rows_of(read("~/h.csv", ["A", "B"])) == [(1, 2)]


def one_byte(name, text):
    """The refusal of a dialect string the reader does not parse, naming the parameter and what it takes."""
    if name in ("sep", "delim"):
        return (f'Error, read_csv: "{name}" takes one character (of one byte), got "{text}" ({len(text)} bytes): a tab '
                'is given as the tab character itself ("\\t" in a Python string that is not raw; the text\'s escapes '
                f'are not read), or {name} is left out and detection finds the delimiter.')
    return f'Error, read_csv: "{name}" takes at most one character (of one byte), got "{text}" ({len(text)} bytes).'


@pytest.mark.parametrize("params, message", [
    ('quote="' + "q" * 256 + '"', one_byte("quote", "q" * 256)),
    ('escape="' + "e" * 256 + '"', one_byte("escape", "e" * 256)),
    ('sep="' + "|" * 256 + '", columns="A:STRING"', one_byte("sep", "|" * 256)),
    ('quote="' + "q" * 255 + '"', one_byte("quote", "q" * 255)),
    ('sep="||", columns="A:STRING"', one_byte("sep", "||")),
    # A tab written as an escape is a backslash and a t, with columns given or left to detection.
    ('sep="\\t", columns="A:STRING"', one_byte("sep", "\\t")),
    ('sep="\\t"', one_byte("sep", "\\t")),
    ('delim=";;"', one_byte("delim", ";;")),
    ('sep="", columns="A:STRING"', one_byte("sep", "")),
    ('escape="\\\\"', one_byte("escape", "\\\\")),
])
def test_dialect_strings_longer_than_a_byte_are_refused(params, message):
    with open("d.csv", "w") as f:
        f.write("a\n1\n")
    assert error_of(f'p(A) :- &read_csv("d.csv";{params};A). p(A)?').splitlines()[0] == message


# A column not found in a file of text columns read without a header: the refusal names the first row, which a
# header would have named the columns by, and header=1. (file text, the atom's columns, the refusal)
ALL_TEXT = "CALLER,CALLEE\nalice,bob\ncarol,dave\n"
MISSING_COLUMN = [
    (ALL_TEXT, "CALLER, CALLEE",
     'Column CALLER does not exist. Available columns: [column0, column1]. The file calls.csv was read without a '
     'header, as its columns are all text; its first row (CALLER, CALLEE) names CALLER. &read_csv("calls.csv"; '
     'header=1; ...) reads the first row as the header.'),
    ("Caller Name,callee\nalice,bob\n", "CALLER_NAME",
     'Column CALLER_NAME does not exist. Available columns: [column0, column1]. The file calls.csv was read without '
     'a header, as its columns are all text; its first row (Caller Name, callee) names CALLER_NAME. '
     '&read_csv("calls.csv"; header=1; ...) reads the first row as the header.'),
    (ALL_TEXT, "WHO",
     'Column WHO does not exist. Available columns: [column0, column1]. The file calls.csv was read without a '
     'header, as its columns are all text; its first row (CALLER, CALLEE) does not name WHO either. '
     '&read_csv("calls.csv"; header=1; ...) reads the first row as the header.'),
    # A header found, or given: the columns are the file's names, nothing more to say.
    ("CALLER,N\nalice,1\n", "WHO", "Column WHO does not exist. Available columns: [CALLER, N]"),
    (ALL_TEXT, "WHO", "Column WHO does not exist. Available columns: [column0, column1]", "header=0"),
]


@pytest.mark.parametrize("text,columns,message,params", [c if len(c) == 4 else c + ("",) for c in MISSING_COLUMN])
def test_a_missing_column_of_a_text_file_names_its_first_row(text, columns, message, params):
    with open("calls.csv", "w") as f:
        f.write(text)
    first = columns.split(",")[0]
    assert error_of(f'p({first}) :- &read_csv("calls.csv";{params};{columns}). p(X)?').splitlines()[0] == message
