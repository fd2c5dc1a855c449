"""What "&write_csv" writes, "&read_csv" reads back as written: missing values, type maxima, unsigned values
above the signed range, NUL, exponent texts, one-column files with empty values and the files of one parallel
write. Expected rows are computed in Python from the values put in, never from the engine."""
import datetime
import glob
import math
import os
import shutil

import numpy as np
import pandas as pd
import pytest

import zelkordb

THREADS = [1, 8]

I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1
DBL_MAX = float(np.finfo(np.float64).max)
FLT_MAX = float(np.finfo(np.float32).max)


def db_at(threads):
    return zelkordb.db({"-t": str(threads)})


def key(row):
    """A row as a sortable key in which NaN equals NaN and 1 differs from 1.0 only by value."""
    return tuple(("nan",) if isinstance(v, float) and math.isnan(v) else (type(v) is str, v) for v in row)


def same_rows(got, expected):
    return sorted(map(key, got)) == sorted(map(key, expected))


def same_typed_rows(got, expected):
    """As same_rows, and each value of the same Python type: 1 is not 1.0."""
    typed = lambda row: tuple((type(v).__name__,) + k for v, k in zip(row, key(row)))
    return sorted(map(typed, got)) == sorted(map(typed, expected))


READS = iter(range(10**9))


def read_back(db, path, variables, params=""):
    """The rows of one read, into a predicate of its own (a queried predicate keeps its rows)."""
    names = ",".join(variables)
    predicate = f"r{next(READS)}"
    db.run(f'{predicate}({names}) :- &read_csv("{path}";{params};{names}). {predicate}({names})?')
    return db.get_table(predicate, len(variables)).tuples()


def refusal(db, program):
    with pytest.raises(RuntimeError) as error:
        db.run(program)
    return str(error.value).split("\n")[0]


# An empty field is the missing value of the column's number type; a column of nothing but empty fields is text.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("text,params,expected", [
    ("ID,V\n0,1\n1,\n2,3\n", "", [(0, 1), (1, I64_MAX), (2, 3)]),
    ("ID,V\n0,0.5\n1,\n2,2.25\n", "", [(0, 0.5), (1, DBL_MAX), (2, 2.25)]),
    ("ID,V\n0,\n1,5\n", "", [(0, I64_MAX), (1, 5)]),
    ("ID,V\n0,\n1,\n", "", [(0, ""), (1, "")]),
    ("ID,V\n0,a\n1,\n", "", [(0, "a"), (1, "")]),
    ("ID,V\n0,1\n1,\n2,18446744073709551614\n", "", [(0, 1), (1, U64_MAX), (2, 2**64 - 2)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:BIGINT"', [(0, 1), (1, I64_MAX)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:INTEGER"', [(0, 1), (1, 2**31 - 1)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:UTINYINT"', [(0, 1), (1, 255)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:UBIGINT"', [(0, 1), (1, U64_MAX)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:FLOAT"', [(0, 1.0), (1, FLT_MAX)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:DOUBLE"', [(0, 1.0), (1, DBL_MAX)]),
    ("ID,V\n0,1\n1,\n", 'sep=",", header=1, columns="ID:BIGINT;V:STRING"', [(0, "1"), (1, "")]),
    ('ID,V\n0,1\n1,""\n', "", [(0, 1), (1, I64_MAX)]),
])
def test_an_empty_field_is_the_missing_value(threads, text, params, expected):
    open("e.csv", "w").write(text)
    assert same_rows(read_back(db_at(threads), "e.csv", ["ID", "V"], params), expected)


@pytest.mark.parametrize("threads", THREADS)
def test_a_pandas_nan_reads_as_a_missing_double(threads):
    pd.DataFrame({"id": [0, 1, 2], "v": [0.5, np.nan, 2.25]}).to_csv("p.csv", index=False)
    assert same_rows(read_back(db_at(threads), "p.csv", ["ID", "V"]), [(0, 0.5), (1, DBL_MAX), (2, 2.25)])


@pytest.mark.parametrize("threads", THREADS)
def test_missing_values_and_type_maxima_written_by_the_engine_read_back(threads):
    db = db_at(threads)
    db.load_df(pd.DataFrame({"id": [0, 1, 2], "v": pd.array([1, None, 3], dtype="Int64")}), "t")
    db.run('&write_csv("o";;ID,V) :- t(ID,V).')
    expected = [(0, 1), (1, I64_MAX), (2, 3)]
    assert same_rows(read_back(db, "o", ["ID", "V"]), expected)
    db.run('w(1, 9223372036854775807). w(2, -5). &write_csv("w";;ID,V) :- w(ID,V).')
    assert same_rows(read_back(db, "w", ["ID", "V"]), [(1, I64_MAX), (2, -5)])
    for params in ["", 'auto_detect=1, columns="ID:BIGINT;V:BIGINT"']:
        assert same_rows(read_back(db, "w", ["ID", "V"], params), [(1, I64_MAX), (2, -5)]), params


# Every value class of every dtype that load_df takes, through a CSV file and back, with detection and with the
# columns given as the engine stores them (a missing string is ''), and through a Parquet file and back.
ROUND_TRIP = [
    ("i8", np.array([-128, 0, 127], dtype=np.int8), "TINYINT"),
    ("i16", np.array([-32768, 1, 32767], dtype=np.int16), "SMALLINT"),
    ("i32", np.array([-2**31, 2, 2**31 - 1], dtype=np.int32), "INTEGER"),
    ("i64", np.array([-2**63, 3, 2**63 - 1], dtype=np.int64), "BIGINT"),
    ("u8", np.array([0, 7, 255], dtype=np.uint8), "UTINYINT"),
    ("u16", np.array([0, 8, 65535], dtype=np.uint16), "USMALLINT"),
    ("u32", np.array([0, 9, 2**32 - 1], dtype=np.uint32), "UINTEGER"),
    ("u64", np.array([1, 2**63 + 1, 2**64 - 1], dtype=np.uint64), "UBIGINT"),
    ("u64small", np.array([1, 2, 2**63 - 1], dtype=np.uint64), "UBIGINT"),
    ("f32", np.array([0.1, np.finfo(np.float32).max, -np.inf], dtype=np.float32), "FLOAT"),
    ("f32nan", np.array([np.nan, 1.5, 2.0], dtype=np.float32), "FLOAT"),
    ("f64", np.array([1e-05, np.nan, np.finfo(np.float64).max], dtype=np.float64), "DOUBLE"),
    ("f64whole", np.array([1.0, np.finfo(np.float64).max, -2.0], dtype=np.float64), "DOUBLE"),
    ("f64tiny", np.array([5e-324, np.inf, 0.1], dtype=np.float64), "DOUBLE"),
    # Written in exponent form: a whole value keeps its point there too ("1.0e+18").
    ("f64exponents", np.array([1e18, 1e16, -1e17], dtype=np.float64), "DOUBLE"),
    ("n8", pd.array([1, None, -3], dtype="Int8"), "TINYINT"),
    ("n32", pd.array([None, 5, 6], dtype="Int32"), "INTEGER"),
    ("n64", pd.array([1, None, 3], dtype="Int64"), "BIGINT"),
    ("td", np.array([1, -5, 10**18], dtype="timedelta64[ns]"), "BIGINT"),
    ("s", np.array(["a", "", "x,y"], dtype=object), "STRING"),
    ("snone", np.array(["a", None, "b"], dtype=object), "STRING"),
    ("snul", np.array(["nul\x00mid", 'q"q', "l1\nl2"], dtype=object), "STRING"),
    ("sdtype", pd.array(["a", None, "1"], dtype="string"), "STRING"),
    ("category", pd.Categorical(["b", "a", "b"]), "STRING"),
    ("dates", np.array([datetime.date(2020, 1, 2), datetime.date(1960, 5, 6), None], dtype=object), "STRING"),
    ("bool", np.array([True, False, True]), "BOOLEAN"),
    ("dt", pd.to_datetime(["2020-01-02 03:04:05.123456789", None, "1969-12-31 23:59:59.9999995"]), "TIMESTAMP"),
    ("dtmidnight", pd.to_datetime(["2020-01-02", "1677-09-22", "2262-04-11"]), "TIMESTAMP"),
    ("dtus", np.array(["1900-01-01T00:00:00.000001", "NaT", "2200-12-31T23:59:59"], dtype="datetime64[us]"),
     "TIMESTAMP"),
]


def python_values(values):
    """The values as tuples() gives them, from numpy and pandas alone: NA is the type's largest value."""
    if isinstance(values, pd.arrays.IntegerArray):
        largest = int(np.iinfo(values.dtype.numpy_dtype).max)
        return [largest if v is pd.NA else int(v) for v in values]
    if isinstance(values, pd.arrays.StringArray):
        return ["" if v is pd.NA else v for v in values]
    if isinstance(values, pd.Categorical):
        return list(values)
    if values.dtype == object:
        return ["" if v is None else str(v) for v in values]
    if values.dtype == bool:
        return [str(int(v)) for v in values]
    if values.dtype.kind == "M":
        # Microseconds since 1970, floored, as text; NaT is the largest int64.
        micros = np.asarray(values).astype("datetime64[us]").astype(np.int64)
        return [str(I64_MAX if pd.isna(v) else int(m)) for v, m in zip(values, micros)]
    if values.dtype.kind == "m":
        return [int(v) for v in values.astype(np.int64)]
    if values.dtype.kind == "f":
        return [float(v) for v in values]
    return [int(v) for v in values]


def written_texts(values):
    """What detection reads back of a bool or datetime column: the texts "&write_csv" wrote, from Python alone
    (true/false; date, time, and the microseconds floored without trailing zeros; NaT empty); None for other
    dtypes, which detection reads back as loaded."""
    if values.dtype == bool:
        return ["true" if v else "false" for v in values]
    if values.dtype.kind != "M":
        return None
    epoch = datetime.datetime(1970, 1, 1)
    texts = []
    for micros in np.asarray(values).astype("datetime64[us]").astype(np.int64):
        if micros == np.iinfo(np.int64).min:
            texts.append("")
            continue
        moment = epoch + datetime.timedelta(microseconds=int(micros))
        fraction = ("%06d" % moment.microsecond).rstrip("0")
        texts.append(moment.strftime("%Y-%m-%d %H:%M:%S") + ("." + fraction if fraction else ""))
    return texts


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,values,engine_type", ROUND_TRIP, ids=[c[0] for c in ROUND_TRIP])
def test_every_dtype_reads_back_as_loaded(threads, name, values, engine_type):
    db = db_at(threads)
    db.load_df(pd.DataFrame({"id": [0, 1, 2], "v": values}), "t")
    expected = list(zip([0, 1, 2], python_values(values)))
    assert same_typed_rows(db.get_table("t", 2).tuples(), expected)
    db.run('&write_csv("o";;ID,V) :- t(ID,V).')
    # Detection takes booleans and timestamps for the texts they are; columns= and Parquet give the type back.
    texts = written_texts(values)
    detected = expected if texts is None else list(zip([0, 1, 2], texts))
    assert same_typed_rows(read_back(db, "o", ["ID", "V"]), detected), "detection"
    given = f'auto_detect=1, columns="ID:BIGINT;V:{engine_type}"'
    assert same_typed_rows(read_back(db, "o", ["ID", "V"], given), expected), "columns"
    db.run('&write_parquet("p.parquet"; single_file=1; ID, V) :- t(ID, V).')
    db.run('pq(ID, V) :- &read_parquet("p.parquet";;ID, V). pq(ID, V)?')
    assert same_typed_rows(db.get_table("pq", 2).tuples(), expected), "parquet"


@pytest.mark.parametrize("threads", THREADS)
def test_unsigned_values_above_the_signed_range_are_detected_exactly(threads):
    db = db_at(threads)
    values = [1, 2**63 + 1, 2**64 - 2]
    db.load_df(pd.DataFrame({"id": [0, 1, 2], "v": np.array(values, dtype=np.uint64)}), "t")
    db.run('&write_csv("o";;ID,V) :- t(ID,V).')
    got = read_back(db, "o", ["ID", "V"])
    assert sorted(got) == list(zip([0, 1, 2], values))
    assert all(type(v) is int for _, v in got)
    # A negative value among them leaves no integer type: DOUBLE.
    open("m.csv", "w").write("ID,V\n0,-1\n1,9223372036854775808\n")
    assert sorted(read_back(db, "m.csv", ["ID", "V"])) == [(0, -1.0), (1, 9.223372036854775808e18)]


# Texts in exponent form are integers only when their value is whole.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("text,params,expected", [
    ("K0\n1e-05\n2e-06\n", "", [(1e-05,), (2e-06,)]),
    ("K0\n5e-324\n", "", [(5e-324,)]),
    ("K0\n1e3\n2e0\n", "", [(1000,), (2,)]),
    ("K0\n1e3\n15e-1\n", "", [(1000.0,), (1.5,)]),
    ("K0\n1e3\n30e-1\n", 'sep=",", header=1, columns="K0:BIGINT"', [(1000,), (3,)]),
    # With a point: a double to detection, and to an integer column of columns= its whole value.
    ("K0\n1.5e1\n3.0\n", "", [(15.0,), (3.0,)]),
    ("K0\n1.5e1\n3.0\n", 'sep=",", header=1, columns="K0:BIGINT"', [(15,), (3,)]),
    ("K0\n1.5e1\n-2.50e2\n", 'sep=",", header=1, columns="K0:SMALLINT"', [(15,), (-250,)]),
    ("K0\n1.27e2\n-1.28E+2\n", 'sep=",", header=1, columns="K0:TINYINT"', [(127,), (-128,)]),
    ("K0\n1.8446744073709551614e19\n0.0\n", 'sep=",", header=1, columns="K0:UBIGINT"', [(2**64 - 2,), (0,)]),
    ("K0\n9.223372036854775807e18\n", 'sep=",", header=1, columns="K0:BIGINT"', [(I64_MAX,)]),
])
def test_exponent_texts(threads, text, params, expected):
    open("x.csv", "w").write(text)
    got = read_back(db_at(threads), "x.csv", ["K0"], params)
    assert same_rows(got, expected)
    assert [type(v) for v, in sorted(got)] == [type(v) for v, in expected]


# "Error during conversion!" with given columns names the field and why it does not convert.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("field,type_name,cause", [
    ("15e-1", "BIGINT", '"15e-1" is not a whole number, as BIGINT needs'),
    ("1e-5", "INTEGER", '"1e-5" is not a whole number, as INTEGER needs'),
    ("1.5", "BIGINT", '"1.5" is not a whole number, as BIGINT needs'),
    ("abc", "DOUBLE", '"abc" is not a number, as DOUBLE needs'),
    ("300", "UTINYINT", '"300" is outside the range of UTINYINT'),
    ("-1", "UBIGINT", '"-1" is outside the range of UBIGINT'),
    ("1e400", "DOUBLE", '"1e400" is outside the range of DOUBLE'),
    ("1.5e0", "BIGINT", '"1.5e0" is not a whole number, as BIGINT needs'),
    ("1e-400", "BIGINT", '"1e-400" is not a whole number, as BIGINT needs'),
    ("1.0000000000000000001", "BIGINT", '"1.0000000000000000001" is not a whole number, as BIGINT needs'),
    ("1.5e3", "TINYINT", '"1.5e3" is outside the range of TINYINT'),
    ("1.5e400", "BIGINT", '"1.5e400" is outside the range of BIGINT'),
    ("-1.5e1", "UBIGINT", '"-1.5e1" is outside the range of UBIGINT'),
])

def test_a_conversion_error_names_the_field_and_the_cause(threads, field, type_name, cause):
    open("c.csv", "w").write(f"K\n1\n{field}\n")
    message = refusal(db_at(threads),
                      f'r(K) :- &read_csv("c.csv";sep=",", header=1, columns="K:{type_name}";K). r(K)?')
    assert message == ('Error: Error during conversion!; in column "K" between line 2 and 3: ' + cause +
                       ' (file "c.csv")')


# A detected integer column takes no text with a point past the samples, and says so (columns= would take it).
@pytest.mark.parametrize("threads", THREADS)
def test_a_late_text_with_a_point_in_a_detected_integer_column_is_named(threads):
    open("c.csv", "w").write("K\n" + "".join(f"{i}\n" for i in range(100000)) + "3.0\n")
    message = refusal(db_at(threads), 'r(K) :- &read_csv("c.csv";;K). r(K)?')
    assert message.startswith('Error: Error during conversion!; in column "K" between line ')
    assert message.endswith(': "3.0" has a decimal point, which BIGINT takes only with columns= (file "c.csv")')


@pytest.mark.parametrize("threads", THREADS)
def test_nul_in_a_string_reads_back(threads):
    db = db_at(threads)
    texts = ["nul\x00mid", "\x00", "end\x00", "plain"]
    db.load_df(pd.DataFrame({"id": range(len(texts)), "s": texts}), "t")
    db.run('&write_csv("o";;ID,S) :- t(ID,S).')
    expected = list(enumerate(texts))
    assert sorted(read_back(db, "o", ["ID", "S"])) == expected
    assert sorted(read_back(db, "o", ["ID", "S"], 'auto_detect=1, columns="ID:BIGINT;S:STRING"')) == expected
    # A NUL does not hide a byte that is not UTF-8 behind it.
    open("bad.csv", "wb").write(b"ID,S\n0,a\x00\xff\n")
    assert "file is not valid UTF8." in refusal(db, 'q(ID,S) :- &read_csv("bad.csv";;ID,S). q(ID,S)?')


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("header", [0, 1])
def test_a_one_column_file_keeps_its_empty_values(threads, header):
    db = db_at(threads)
    values = ["", "", "a", "b"]
    db.load_df(pd.DataFrame({"v": values}), "t")
    db.run(f'&write_csv("c.csv"; single_file=1, header={header}; V) :- t(V).')
    params = 'header=0, columns_mapping="V:column0"' if header == 0 else "header=1"
    assert sorted(read_back(db, "c.csv", ["V"], params)) == sorted((v,) for v in values)


def test_an_unknown_mode_is_refused_before_anything_is_written_or_removed():
    db = db_at(2)
    db.run('p(1). &write_csv("m";;X) :- p(X).')
    before = {f: open(f).read() for f in glob.glob("m/*")}
    for program in ['p(2). &write_csv("m"; mode="apend"; X) :- p(X).',
                    'p(2). &write_csv("m/one.csv"; mode="Overwrite!", single_file=1; X) :- p(X).']:
        message = refusal(db, program)
        assert message.startswith("Error, &write_csv: mode expects overwrite or append, got "), message
        assert {f: open(f).read() for f in glob.glob("m/*")} == before
    assert refusal(db, 'p(2). &write_csv("m"; mode="apend"; X) :- p(X).') == (
        'Error, &write_csv: mode expects overwrite or append, got "apend".')


# The files of one read agree on the types: each column takes the widest type any file needs.
FOLDERS = [
    ("integers then a fraction", ["V\n1\n2\n", "V\n3.5\n"], [1.0, 2.0, 3.5], float),
    ("a fraction then integers", ["V\n3.5\n", "V\n1\n2\n"], [1.0, 2.0, 3.5], float),
    ("integers then a large unsigned", ["V\n1\n", "V\n18446744073709551614\n"], [1, 2**64 - 2], int),
    ("integers then a text", ["V\n1\n", "V\nx\n"], ["1", "x"], str),
    ("only empty fields then integers", ["V,W\n,1\n", "V,W\n7,2\n"], [7, I64_MAX], int),
    ("only empty fields everywhere", ["V,W\n,1\n", "V,W\n,2\n"], ["", ""], str),
    ("negative integers then a large unsigned", ["V\n-5\n", "V\n18446744073709551614\n"],
     [-5.0, float(2**64 - 2)], float),
    ("an integer then timestamps", ["V\n7\n", "V\n2020-01-02 03:04:05\n"], ["2020-01-02 03:04:05", "7"], str),
    ("booleans then an empty field", ["V,W\ntrue,1\n", "V,W\n,2\n"], ["true", ""], str),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,files,expected,kind", FOLDERS, ids=[c[0] for c in FOLDERS])
def test_the_files_of_a_folder_agree_on_the_types(threads, name, files, expected, kind):
    os.makedirs("f")
    for i, text in enumerate(files):
        open(f"f/{i}.csv", "w").write(text)
    got = [v for v, in read_back(db_at(threads), "f", ["V"])]
    assert sorted(got) == sorted(expected)
    assert all(type(v) is kind for v in got)


@pytest.mark.parametrize("read_threads", THREADS)
def test_the_folder_of_one_parallel_write_reads_back(read_threads):
    rows = 200_000
    values = np.arange(rows, dtype=np.float64)
    values[-1000:] += 0.5
    writer = db_at(8)
    writer.load_df(pd.DataFrame({"id": np.arange(rows), "v": values}), "t")
    for attempt in range(3):
        shutil.rmtree("o", ignore_errors=True)
        writer.run('&write_csv("o";;ID,V) :- t(ID,V).')
        assert len(glob.glob("o/*.csv")) > 1
        got = read_back(db_at(read_threads), "o", ["ID", "V"])
        assert sorted(got) == list(zip(range(rows), values.tolist()))


# Samples of one file narrow the types alike, whichever comes first: values that fit BIGINT in the first rows
# and only UBIGINT later leave DOUBLE, and every row reads.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("first,later,expected", [
    (-5, 2**64 - 2, float),
    (2**64 - 2, -5, float),
    (5, 2**64 - 2, int),
])
def test_detection_over_samples_that_disagree(threads, first, later, expected):
    values = [first] * 2048 + [later] * 1024
    open("s.csv", "w").write("ID,V\n" + "".join(f"{i},{v}\n" for i, v in enumerate(values)))
    got = read_back(db_at(threads), "s.csv", ["ID", "V"])
    assert sorted(got) == [(i, expected(v)) for i, v in enumerate(values)]


# A CSV column read with columns= as TIMESTAMP or BOOLEAN compares with texts as values of its type, in rules and
# in SQL.
TYPED = 'sep=",", header=1, columns="ID:BIGINT;TS:TIMESTAMP;OK:BOOLEAN"'


@pytest.mark.parametrize("threads", THREADS)
def test_timestamp_and_boolean_columns_compare_with_texts(threads):
    open("e.csv", "w").write("ID,TS,OK\n1,2020-01-02 03:04:05,true\n2,2021-05-06 00:00:00,false\n"
                             "3,1969-12-31 23:59:59.5,True\n")
    db = db_at(threads)
    cases = [
        ('TS > "2020-06-01"', [2]),
        ('TS <= "2020-01-02 03:04:05"', [1, 3]),
        ('"1970-01-01" > TS', [3]),
        ('OK == "true"', [1, 3]),
        ('OK != "TRUE"', [2]),
        ('OK == 1', [1, 3]),
    ]
    for i, (condition, expected) in enumerate(cases):
        db.run(f'c{i}(ID) :- &read_csv("e.csv";{TYPED};ID,TS,OK), {condition}. c{i}(ID)?')
        assert sorted(v for v, in db.get_table(f"c{i}", 1).tuples()) == expected, condition
    db.sql("SELECT e.id FROM &read_csv('e.csv'; sep=',', header=1, columns='ID:BIGINT;TS:TIMESTAMP;OK:BOOLEAN') AS e "
           "WHERE e.ts > '2020-06-01'", alias="late")
    assert db.get_table("late", 1).tuples() == [(2,)]
    with pytest.raises(RuntimeError) as error:
        db.run(f'bad(ID) :- &read_csv("e.csv";{TYPED};ID,TS,OK), TS < "soon". bad(ID)?')
    assert str(error.value).split("\n")[0] == "Error parsing string to timestamp: soon"
    # As a join key a text is cast, not read as the other type: refused, never an empty join.
    for fact, variable, column in [('x("true").', "OK", "BOOLEAN"), ('x("2020-01-02 03:04:05").', "TS", "TIMESTAMP")]:
        with pytest.raises(RuntimeError) as error:
            db.run(f'{fact} j(ID) :- &read_csv("e.csv";{TYPED};ID,TS,OK), x({variable}). j(ID)?')
        assert str(error.value).split("\n")[0] == "Unimplemented type for select operation!"
        assert f"{variable}: {column} in &read_csv, STRING in x/1" in str(error.value)


# With columns= a BOOLEAN, DATE or TIMESTAMP field that does not convert names itself and the form it needs.
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("text,column,cause", [
    ("V\ntrue\n2\n", "BOOLEAN", '"2" is not true, false, 1 or 0, as BOOLEAN needs'),
    ("V\nyes\n", "BOOLEAN", '"yes" is not true, false, 1 or 0, as BOOLEAN needs'),
    ("V\n2020-02-30\n", "DATE", '"2020-02-30" is not a date (YYYY-MM-DD), as DATE needs'),
    ("V\n2020-01-02 03:04:05+01:00\n", "TIMESTAMP",
     '"2020-01-02 03:04:05+01:00" is not a timestamp (YYYY-MM-DD HH:MM:SS[.ffffff]), as TIMESTAMP needs'),
])
def test_typed_columns_name_the_field_that_does_not_convert(threads, text, column, cause):
    open("c.csv", "w").write(text)
    message = refusal(db_at(threads), f'r(V) :- &read_csv("c.csv"; sep=",", header=1, columns="V:{column}"; V). r(V)?')
    assert message.startswith('Error: Error during conversion!; in column "V" between line ')
    assert message.endswith(f': {cause} (file "c.csv")')


# A column of nothing but missing values is all empty fields in CSV: detection keeps it text, as it keeps any
# column of empty fields, while columns= and Parquet give the missing value back.
@pytest.mark.parametrize("threads", THREADS)
def test_a_column_of_only_missing_timestamps(threads):
    db = db_at(threads)
    db.load_df(pd.DataFrame({"id": [0, 1], "v": pd.to_datetime([None, None])}), "t")
    db.run('&write_csv("o";;ID,V) :- t(ID,V).')
    assert sorted(read_back(db, "o", ["ID", "V"])) == [(0, ""), (1, "")]
    missing = [(0, str(I64_MAX)), (1, str(I64_MAX))]
    assert sorted(read_back(db, "o", ["ID", "V"], 'auto_detect=1, columns="ID:BIGINT;V:TIMESTAMP"')) == missing
    db.run('&write_parquet("p.parquet"; single_file=1; ID, V) :- t(ID, V).')
    db.run('pq(ID, V) :- &read_parquet("p.parquet";;ID, V). pq(ID, V)?')
    assert sorted(db.get_table("pq", 2).tuples()) == missing
