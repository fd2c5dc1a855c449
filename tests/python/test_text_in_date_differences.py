"""A text constant in a difference with a DATE or TIMESTAMP is read as that type, as a comparison reads it: the
difference is a number of days or microseconds as for two columns, checked against Python's datetime, in rules
and in SQL; a text that is no such value is refused."""
import datetime

import pytest

import zelkordb

EPOCH = datetime.datetime(1970, 1, 1)
ROWS = [
    (1, datetime.date(2025, 6, 24), datetime.datetime(2025, 6, 24, 13, 0, 0)),
    (2, datetime.date(1970, 1, 2), datetime.datetime(1970, 1, 1, 0, 0, 1)),
    (3, datetime.date(1969, 12, 31), datetime.datetime(1969, 12, 31, 23, 59, 59, 500000)),
    (4, datetime.date(2000, 2, 29), datetime.datetime(2000, 2, 29, 23, 59, 59)),
]
READ = ('ts(I, D, T) :- &read_csv("ts.csv"; header=1, auto_detect=0, columns="I:BIGINT;D:DATE;T:TIMESTAMP"; '
        'I, D, T).')


def micros(delta):
    return delta // datetime.timedelta(microseconds=1)


def days(delta):
    return delta.days


def toward_zero(a, b):
    return abs(a) // b * (1 if a >= 0 else -1)


def at(text):
    return datetime.datetime.fromisoformat(text)


def on(text):
    return datetime.date.fromisoformat(text)


@pytest.fixture
def db(tmp_path, request):
    (tmp_path / "ts.csv").write_text("i,d,t\n" + "".join("%d,%s,%s\n" % (i, d.isoformat(), t.isoformat(" "))
                                                         for i, d, t in ROWS))
    engine = zelkordb.db({"-t": request.param})
    engine.run(READ + " ts(I, D, T)?")
    return engine


THREADS = ["1", "2", "8"]

# (the value assigned to X, in a rule over ts(I, D, T); X of a row as Python's datetime computes it)
DATALOG = [
    ('T - "1970-01-01 00:00:00"', lambda d, t: micros(t - EPOCH)),
    ('(T - "1970-01-01 00:00:00") / 86400000000', lambda d, t: toward_zero(micros(t - EPOCH), 86400000000)),
    ('"2025-06-24 12:00:00" - T', lambda d, t: micros(at("2025-06-24 12:00:00") - t)),
    ('T - "2000-02-29"', lambda d, t: micros(t - at("2000-02-29 00:00:00"))),
    ('T - "1970-01-01 00:00:00" + 1', lambda d, t: micros(t - EPOCH) + 1),
    ('D - "1970-01-01"', lambda d, t: days(d - on("1970-01-01"))),
    ('"2000-02-29" - D', lambda d, t: days(on("2000-02-29") - d)),
    ('(D - "1969-12-31") * 2', lambda d, t: days(d - on("1969-12-31")) * 2),
]


@pytest.mark.parametrize("db", THREADS, indirect=True)
@pytest.mark.parametrize("value, expected", DATALOG)
def test_a_text_in_a_difference_is_read_as_the_date_or_timestamp_it_meets(db, value, expected):
    db.run("x(I, X) :- ts(I, D, T), X = %s. x(I, X)?" % value)
    assert sorted(db.get_table("x").tuples()) == [(i, expected(d, t)) for i, d, t in ROWS]


@pytest.mark.parametrize("db", THREADS, indirect=True)
def test_the_difference_with_a_text_is_the_difference_with_a_column_of_that_value(db, tmp_path):
    (tmp_path / "epoch.csv").write_text("u\n1970-01-01 00:00:00\n")
    db.run('start(U) :- &read_csv("epoch.csv"; header=1, auto_detect=0, columns="U:TIMESTAMP"; U).'
           'x(I, A, B) :- ts(I, _, T), start(U), A = T - U, B = T - "1970-01-01 00:00:00". x(I, A, B)?')
    frame = db.get_table("x").to_df()
    assert list(frame["COL_1"]) == list(frame["COL_2"])
    assert str(frame["COL_1"].dtype) == str(frame["COL_2"].dtype) == "int64"


@pytest.mark.parametrize("db", THREADS, indirect=True)
@pytest.mark.parametrize("condition, kept", [
    ('T - "2025-06-24 00:00:00" > 3600000000', lambda d, t: micros(t - at("2025-06-24 00:00:00")) > 3600000000),
    ('"1970-01-01 00:00:00" - T >= 0', lambda d, t: t <= EPOCH),
    ('D - "1970-01-01" < 1', lambda d, t: d < on("1970-01-02")),
])
def test_a_difference_with_a_text_compares_as_a_number(db, condition, kept):
    db.run("x(I) :- ts(I, D, T), %s. x(I)?" % condition)
    assert sorted(db.get_table("x").tuples()) == [(i,) for i, d, t in ROWS if kept(d, t)]


@pytest.mark.parametrize("db", THREADS, indirect=True)
@pytest.mark.parametrize("statement, expected", [
    ("SELECT s.i, (s.t - '1970-01-01 00:00:00') / 86400000000 AS day FROM ts(i, d, t) AS s",
     lambda i, d, t: (i, toward_zero(micros(t - EPOCH), 86400000000))),
    ("SELECT s.i, '2000-02-29' - s.d AS n FROM ts(i, d, t) AS s", lambda i, d, t: (i, days(on("2000-02-29") - d))),
    ("SELECT s.i FROM ts(i, d, t) AS s WHERE s.t - '2000-01-01 00:00:00' > 0",
     lambda i, d, t: (i,) if t > at("2000-01-01 00:00:00") else None),
])
def test_sql_reads_a_text_in_a_difference_as_the_type_it_meets(db, statement, expected):
    db.sql(statement, alias="r")
    rows = [expected(*row) for row in ROWS]
    assert sorted(db.get_table("r").tuples()) == [row for row in rows if row is not None]


@pytest.mark.parametrize("db", ["1"], indirect=True)
@pytest.mark.parametrize("value, message", [
    ('T - "yesterday"', 'Error parsing string to timestamp: yesterday\nIn rule: x(I,X) :- ts(I,D,T), '
                        'X == T-"yesterday".\n"yesterday": STRING, T: TIMESTAMP in ts/3'),
    ('"2025-13-01" - D', 'Error parsing string to date: 2025-13-01\nIn rule: x(I,X) :- ts(I,D,T), '
                         'X == "2025-13-01"-D.\n"2025-13-01": STRING, D: DATE in ts/3'),
])
def test_a_text_that_is_no_such_value_is_refused_naming_it(db, value, message):
    before = sorted(db.get_table("ts").tuples())
    with pytest.raises(RuntimeError) as refused:
        db.run("x(I, X) :- ts(I, D, T), X = %s. x(I, X)?" % value)
    assert str(refused.value).startswith(message)
    assert ("x", 2) not in db.get_output_predicates()
    assert sorted(db.get_table("ts").tuples()) == before
