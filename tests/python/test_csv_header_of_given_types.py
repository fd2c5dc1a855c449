"""A file read with `columns=` and no `header=` finds its header by the given types where detection alone cannot:
detection reads booleans, dates and timestamps as texts, so a file whose other columns are texts (or that has no
other column) shows no number to tell its header by. Every expected row is computed here from the texts written,
with Python's datetime, never by the engine."""
import datetime

import pandas as pd
import pytest

import zelkordb

THREADS = [1, 8]


def boolean(text):
    return {"": pd.NA, "true": True, "false": False, "1": True, "0": False}[text.lower()]


def timestamp(text):
    return pd.NaT if text == "" else pd.Timestamp(datetime.datetime.fromisoformat(text))


def date(text):
    return pd.NaT if text == "" else pd.Timestamp(datetime.date.fromisoformat(text))


def plain(value):
    """A frame's value as a Python value: a missing one as None, a numpy boolean or integer as bool or int."""
    if value is pd.NA or value is pd.NaT:
        return None
    if hasattr(value, "item") and not isinstance(value, pd.Timestamp):
        return value.item()
    return value


CONVERT = {"BOOLEAN": boolean, "TIMESTAMP": timestamp, "DATE": date, "STRING": str, "BIGINT": int}

# name, the file's header (None: the file has none), its rows, the types columns= gives.
FILES = [
    ("one boolean column", "B", [["true"], ["false"], ["TRUE"]], ["BOOLEAN"]),
    ("one boolean column with a missing value", "B", [["true"], [""], ["false"]], ["BOOLEAN"]),
    ("one timestamp column", "T", [["2020-01-01 07:00:00"], ["1999-12-31 23:59:59.5"]], ["TIMESTAMP"]),
    ("one date column", "D", [["2020-01-01"], ["1969-07-20"]], ["DATE"]),
    ("a timestamp and a boolean", "T,B", [["2020-01-01 07:00:00", "true"], ["2021-06-01 00:00:00", "false"]],
     ["TIMESTAMP", "BOOLEAN"]),
    ("a text, a date and a boolean", "NAME,D,OK", [["ann", "2020-02-29", "0"], ["bob", "2021-03-01", "1"]],
     ["STRING", "DATE", "BOOLEAN"]),
    # Without a header the first row stays a row.
    ("booleans without a header", None, [["true"], ["false"]], ["BOOLEAN"]),
    ("timestamps and texts without a header", None, [["2020-01-01 07:00:00", "x"], ["2020-01-02 00:00:00", "y"]],
     ["TIMESTAMP", "STRING"]),
    # A number column still tells the header by its detected type, whatever type is given.
    ("a text given to a number column", "N", [["1"], ["2"]], ["STRING"]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,header,rows,types", FILES, ids=[f[0] for f in FILES])
def test_the_header_is_found_by_the_given_types(threads, name, header, rows, types):
    names = header.split(",") if header else [f"C{i}" for i in range(len(types))]
    with open("f.csv", "w") as f:
        # An empty line is no row: a missing value of a file of one column is written quoted, as the engine does.
        f.write("".join((",".join(row) if row != [""] else '""') + "\n" for row in ([names] if header else []) + rows))
    variables = ",".join(names)
    columns = ";".join(f"{n}:{t}" for n, t in zip(names, types))
    db = zelkordb.db({"-t": str(threads)})
    db.run(f'r({variables}) :- &read_csv("f.csv"; columns="{columns}"; {variables}). r({variables})?')
    frame = db.get_table("r").to_df()
    got = [tuple(plain(frame.iloc[i, c]) for c in range(len(types))) for i in range(len(frame))]
    expected = [tuple(plain(CONVERT[t](v)) for t, v in zip(types, row)) for row in rows]
    assert sorted(got, key=repr) == sorted(expected, key=repr)


def iso_micros(moment):
    """A timestamp's text as the writer writes it: to the second, then the fraction's digits up to the last that
    is not zero."""
    return moment.strftime("%Y-%m-%d %H:%M:%S") + (moment.strftime(".%f").rstrip("0") if moment.microsecond else "")


# The engine's own CSV of a frame whose columns detection reads as texts, read back with detection: the header
# holds the names, and every value comes back as the text written. Each frame column, and its texts.
FRAMES = [
    ("booleans beside texts", {"b": [True, False, True], "s": ["x", "y", "z"]},
     lambda b, s: ("true" if b else "false", s)),
    ("timestamps beside texts",
     {"t": pd.to_datetime(["2020-01-01 07:00:00", "1969-12-31 23:59:59.25", "2021-06-01"]), "s": ["x", "y", "z"]},
     lambda t, s: (iso_micros(t), s)),
    ("timestamps alone", {"t": pd.to_datetime(["2020-01-01 07:00:00", "2020-01-02 00:00:00.5"])},
     lambda t: (iso_micros(t),)),
    ("booleans alone", {"b": [False, True]}, lambda b: ("true" if b else "false",)),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("single_file", [False, True])
@pytest.mark.parametrize("name,columns,texts", FRAMES, ids=[f[0] for f in FRAMES])
def test_the_engines_csv_of_boolean_and_timestamp_texts_reads_back_with_its_header(
        threads, single_file, name, columns, texts):
    frame = pd.DataFrame(columns)
    variables = ",".join(c.upper() for c in columns)
    db = zelkordb.db({"-t": str(threads)})
    db.load_df(frame, "src")
    option = "single_file=1" if single_file else ""
    db.run(f'&write_csv("out"; {option}; {variables}) :- src({variables}).')
    path = "out.csv" if single_file else "out"
    db.run(f'r({variables}) :- &read_csv("{path}"; ; {variables}). r({variables})?')
    expected = sorted(texts(*(frame[c][i] for c in columns)) for i in range(len(frame)))
    assert sorted(db.get_table("r").tuples()) == expected


# A first row of its column's kind is a row, not a header, even when the given type cannot hold it: a timestamp
# over dates given DATE. Its conversion refuses it, naming it and its line.
@pytest.mark.parametrize("threads", THREADS)
def test_a_first_row_of_its_columns_kind_is_refused_not_dropped(threads):
    with open("f.csv", "w") as f:
        f.write("2020-01-01 10:00:00,0\n2020-01-02,1\n2020-01-03,2\n")
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as raised:
        db.run('r(D,N) :- &read_csv("f.csv"; columns="D:DATE;N:BIGINT"; D,N). r(D,N)?')
    message = str(raised.value).split("\n")[0]
    assert "Error during conversion" in message and '"2020-01-01 10:00:00" is not a date' in message, message
    assert "line 1 " in message, message


# A file of one line whose texts the given types cannot hold is a header, be they date-, boolean- or timestamp-like:
# with no row after it, nothing tells it apart from a row by kind. (A number, which detection types by its value, is
# judged by that type and refused when the given one cannot hold it, one line or many.) (file name -> text, the
# columns given, the rows read from the folder of those files.)
HEADER_ONLY = [
    ("a date-like name given DOUBLE", {"a.csv": "name,2020-01-01\n"}, "A:STRING;B:DOUBLE", []),
    ("boolean-like names given BIGINT", {"a.csv": "true,false\n"}, "A:BIGINT;B:BIGINT", []),
    ("a timestamp-like name given DATE", {"a.csv": "2020-01-01 00:00:00\n"}, "A:DATE", []),
    ("a folder with a header-only file", {"a.csv": "name,2020-01-01\n", "b.csv": "name,2020-01-01\nx,5\n"},
     "A:STRING;B:DOUBLE", [("x", 5.0)]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("files,columns,rows", [c[1:] for c in HEADER_ONLY], ids=[c[0] for c in HEADER_ONLY])
def test_a_line_alone_the_given_types_cannot_hold_is_a_header(tmp_path, threads, files, columns, rows):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    variables = ",".join(chr(ord("A") + i) for i in range(columns.count(":")))
    db = zelkordb.db({"-t": str(threads)})
    db.run(f'r({variables}) :- &read_csv("{tmp_path}"; columns="{columns}"; {variables}). r({variables})?')
    assert sorted(db.get_table("r").tuples()) == rows
