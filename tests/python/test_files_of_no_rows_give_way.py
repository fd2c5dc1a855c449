"""Files of no rows type nothing that refuses rows: a rule over a Parquet file (or a folder of them) that holds no
row derives nothing, and its types give way to another rule's of the same head, as a header-only CSV file's do; an
aggregate over files of no rows, whose column no value typed, gives no row, as any aggregate over an empty set
does, while texts that rows hold are still refused. Expected states come from a fresh db given only the rule of
rows, or from what the programs mean."""
import collections
import os

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_footer import column_types
from parquet_int64_writer import int32_column, int64_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1 -d", "t8 -d"]


def state(db):
    """Every stored predicate: its rows with their counts and its dtypes."""
    out = {}
    for name, arity in db.get_output_predicates():
        table = db.get_table(name, arity)
        out["%s/%d" % (name, arity)] = (collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes])
    return out


def write_files_of_no_rows():
    """Files of no rows whose X is a number and Y a text or a number, the other way round from rows.csv."""
    db = zelkordb.db({})
    db.load_df(pd.DataFrame({"x": np.array([1], dtype=np.int64), "y": ["a"]}), "src")
    os.makedirs("none")
    db.run('&write_parquet("empty.parquet"; single_file=1; X, Y) :- src(X, Y), X > 5. '
           '&write_parquet("none/a.parquet"; single_file=1; X, Y) :- src(X, Y), X > 5. '
           '&write_parquet("none/b.parquet"; single_file=1; X, Y) :- src(X, Y), X > 6.')
    assert [t[1] for t in column_types("empty.parquet")] == ["INT64", "BYTE_ARRAY"]
    # Another writer's file of no rows keeps a row group, of none.
    write_parquet("group.parquet", [int64_column("X", None, []), int32_column("Y", [])])
    with open("rows.csv", "w") as f:
        f.write("X,Y\nabc,5\n")


ROWS_RULE = 'h(X, Y) :- &read_csv("rows.csv"; ; X, Y).'
# (name, rule of no rows): each as a header-only CSV file behaves.
NO_ROWS = [
    ("a Parquet file of no rows", 'h(X, Y) :- &read_parquet("empty.parquet"; ; X, Y).'),
    ("a folder of Parquet files of no rows", 'h(X, Y) :- &read_parquet("none"; ; X, Y).'),
    ("a glob of Parquet files of no rows", 'h(X, Y) :- &read_parquet("none/*.parquet"; ; X, Y).'),
    ("a Parquet file of a row group of no rows", 'h(X, Y) :- &read_parquet("group.parquet"; ; X, Y).'),
]
# How the two rules meet: the requests each runs, "none" standing for the rule of no rows.
ORDERS = {
    "one request, no rows first": [["none", "rows"]],
    "one request, no rows last": [["rows", "none"]],
    "no rows a request later": [["rows"], ["none"]],
}


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("order", sorted(ORDERS))
@pytest.mark.parametrize("rule", [r[1] for r in NO_ROWS], ids=[r[0] for r in NO_ROWS])
def test_a_rule_over_files_of_no_rows_leaves_the_types_to_the_rule_of_rows(tmp_path, monkeypatch, rule, order,
                                                                          flags):
    monkeypatch.chdir(tmp_path)
    write_files_of_no_rows()
    fresh = zelkordb.db(flags)
    fresh.run(ROWS_RULE + " h(X, Y)?")
    db = zelkordb.db(flags)
    for request in ORDERS[order]:
        db.run(" ".join(rule if part == "none" else ROWS_RULE for part in request) + " h(X, Y)?")
    assert state(db) == state(fresh)
    assert state(db)["h/2"] == (collections.Counter([("abc", 5)]), ["object", "int64"])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_parquet_day_of_no_rows_leaves_the_folder_typed_by_the_days_of_rows(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db({})
    # Day 2 derived nothing: QTY, typed by no row, is written as text beside day 1's numbers.
    db.run('sale1("a", 200). sale2(S, Q) :- nothing(S, Q). '
           '&write_parquet("daily/day1.parquet"; single_file=1; SHOP, QTY) :- sale1(SHOP, QTY). '
           '&write_parquet("daily/day2.parquet"; single_file=1; SHOP, QTY) :- sale2(SHOP, QTY).')
    assert [t[1] for t in column_types("daily/day2.parquet")] == ["BYTE_ARRAY", "BYTE_ARRAY"]
    reader = zelkordb.db(flags)
    reader.run('r(SHOP, QTY) :- &read_parquet("daily"; ; SHOP, QTY). r(S, Q)?')
    assert state(reader)["r/2"] == (collections.Counter([("a", 200)]), ["object", "uint8"])


SUM_RULE = 't(S) :- S = #sum{QTY : &read_csv("%s"; ; SHOP, QTY)}. t(S)?'
AVG_RULE = 't(S) :- S = #avg{QTY : &read_csv("%s"; ; SHOP, QTY)}. t(S)?'
# (name, program, the predicate it asks for); %s is the path read.
ROLL_UPS = [
    ("#sum", SUM_RULE, "t/1"),
    ("#avg", AVG_RULE, "t/1"),
    ("#sum per shop", 't(SHOP, S) :- S = #sum{QTY ; SHOP : &read_csv("%s"; ; SHOP, QTY)}. t(A, S)?', "t/2"),
    ("#avg per shop", 't(SHOP, S) :- S = #avg{QTY ; SHOP : &read_csv("%s"; ; SHOP, QTY)}. t(A, S)?', "t/2"),
    ("#sum over a predicate read from the files",
     'r(SHOP, QTY) :- &read_csv("%s"; ; SHOP, QTY). t(S) :- S = #sum{QTY : r(_, QTY)}. t(S)?', "t/1"),
]
# Paths of no rows: a folder of the engine's header-only write and an empty file, and that write alone.
NO_ROW_PATHS = ["today", "today/x.csv"]


def write_today():
    db = zelkordb.db({})
    db.run('sale("a", 3). &write_csv("today/x.csv"; single_file=1; SHOP, QTY) :- sale(SHOP, QTY), QTY > 100.')
    with open("today/x.csv") as f:
        assert f.read() == "SHOP,QTY\n"
    with open("today/y.csv", "w"):
        pass
    os.makedirs("texts")
    with open("texts/a.csv", "w") as f:
        f.write("SHOP,QTY\n")
    with open("texts/b.csv", "w") as f:
        f.write("SHOP,QTY\nx,many\n")


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("path", NO_ROW_PATHS)
@pytest.mark.parametrize("program, asked", [r[1:] for r in ROLL_UPS], ids=[r[0] for r in ROLL_UPS])
def test_a_roll_up_over_files_of_no_rows_gives_no_row(tmp_path, monkeypatch, program, asked, path, flags):
    monkeypatch.chdir(tmp_path)
    write_today()
    db = zelkordb.db(flags)
    db.run(program % path)
    got = state(db)
    # No value typed the total: it holds no row and reads as text, as a column no row typed does.
    assert got[asked][0] == collections.Counter()
    assert got[asked][1][-1] == "object"
    # It was typed by no row: a later row gives it its type.
    db.run('t(%s7).' % ('"a", ' if asked == "t/2" else ""))
    assert state(db)[asked][1][-1] == "uint8"
    # Where rows hold texts, the same roll-up is refused.
    with pytest.raises(RuntimeError) as raised:
        db.run(program % "texts")
    assert str(raised.value).splitlines()[0] == "Aggregate string %s not supported" % ("avg" if "#avg" in program else "sum")
    assert "QTY: STRING in " in str(raised.value)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("path", NO_ROW_PATHS)
@pytest.mark.parametrize("statement", ["SELECT SUM(qty) AS s FROM '%s'", "SELECT shop, AVG(qty) AS s FROM '%s' GROUP BY shop"],
                         ids=["SUM", "AVG per shop"])
def test_sql_totals_over_files_of_no_rows_give_no_row(tmp_path, monkeypatch, statement, path, flags):
    monkeypatch.chdir(tmp_path)
    write_today()
    db = zelkordb.db(flags)
    db.sql(statement % path, alias="totals")
    assert db.get_table("totals").tuples() == []


def int8_column(name, values):
    """INT32 annotated INT_8 (converted type 15)."""
    import struct
    from parquet_int64_writer import _INT32, Column
    return Column(name, values, _INT32, 4, annotate=lambda element: element.i32(6, 15),
                  encode=lambda value: struct.pack("<i", value))


def write_typed_files_of_no_rows():
    from parquet_int64_writer import decimal_column
    write_parquet("int8.parquet", [int8_column("x", [])])
    write_parquet("decimal.parquet", [decimal_column("x", 18, 2, [], width=8)])
    for kind in ("TINYINT", "BIGINT", "DOUBLE", "STRING", "DATE"):
        with open("%s.csv" % kind, "w") as f:
            f.write("x\n")


EMPTY_RULES = [
    ("INT8 Parquet", 'c(X) :- &read_parquet("int8.parquet"; ; X).'),
    ("DECIMAL(18,2) Parquet", 'c(X) :- &read_parquet("decimal.parquet"; ; X).'),
] + [("header-only %s CSV" % kind, 'c(X) :- &read_csv("%s.csv"; header=1, columns="X:%s"; X).' % (kind, kind))
     for kind in ("TINYINT", "BIGINT", "DOUBLE", "STRING", "DATE")]
FRAMES = [("uint8", [200]), ("float32", [0.5]), ("int64", [10 ** 17]), ("uint64", [18446744073709551614]),
          ("int8", [-128]), ("float64", [-2.5])]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("first", [True, False], ids=["empty rule first", "empty rule last"])
@pytest.mark.parametrize("dtype, values", FRAMES, ids=[f[0] for f in FRAMES])
@pytest.mark.parametrize("empty", [r[1] for r in EMPTY_RULES], ids=[r[0] for r in EMPTY_RULES])
def test_an_empty_files_rule_gives_way_to_a_rule_of_rows_of_any_type(tmp_path, monkeypatch, empty, dtype, values,
                                                                     first, flags):
    monkeypatch.chdir(tmp_path)
    write_typed_files_of_no_rows()
    frame = pd.DataFrame({"x": np.array(values, dtype=dtype)})
    db, alone = zelkordb.db(flags), zelkordb.db(flags)
    db.load_df(frame, "s")
    alone.load_df(frame, "s")
    rules = [empty, "c(X) :- s(X)."]
    db.run(" ".join(rules if first else rules[::-1]) + " c(X)?")
    alone.run("c(X) :- s(X). c(X)?")
    assert state(db) == state(alone)
    assert state(db)["c/1"] == (collections.Counter((v,) for v in values), [dtype])
