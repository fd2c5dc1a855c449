"""Refusals and warnings that say what to write: arithmetic among an aggregate's elements names the aggregate that
computes it in its body (and that form runs), a CSV header read as a row under `columns=` names `header=1`, a
DECIMAL value that a column cannot hold is shown as written, a request run again once a column gives way warns
once, and a program of facts that wait for a rule's float is printed as it is run."""
import re

import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

E = "e(1,2,3). e(2,5,3). e(4,1,7)."


def rows(program, arity, name="s"):
    db = zelkordb.db({})
    db.run(program)
    return sorted(db.get_table(name, arity).tuples())


def refusal(program, db=None):
    with pytest.raises(RuntimeError) as raised:
        (db or zelkordb.db({})).run(program)
    return str(raised.value)


# (name, rule with the aggregate written with arithmetic, the expression, the reference rows)
ELEMENT_ARITHMETIC = [
    ("a product before a tuple term", "s(T) :- T = #sum{S * W, C : e(S,W,C)}.", "S * W", [(2 + 10 + 4,)]),
    ("a sum after a tuple term", "s(T) :- T = #sum{C, S + W : e(S,W,C)}.", "S + W", [(3 + 3 + 7,)]),
    ("a difference beside a variable named V", "s(T) :- T = #max{V, S - W : e(S,W,V)}.", "S - W", [(7,)]),
    ("several functions and a group", "s(C,T,N) :- (T,N) = #[sum,count]{S+W;C : e(S,W,C)}.", "S+W",
     [(3, 10, 2), (7, 5, 1)]),
]


@pytest.mark.parametrize("name,rule,expression,expected", ELEMENT_ARITHMETIC, ids=[c[0] for c in ELEMENT_ARITHMETIC])
def test_arithmetic_among_an_aggregates_elements_names_the_form_that_runs(capfd, name, rule, expression, expected):
    capfd.readouterr()
    refusal(E + " " + rule)
    logged = capfd.readouterr().out
    hint = re.search(r"not arithmetic: compute the value in its body, as (\w+) = " + re.escape(expression) +
                     r": (#.*\})\n", logged)
    assert hint, logged
    written = rule[rule.index("#"):rule.rindex("}") + 1]
    query = " s(%s)?" % ",".join("V%d" % i for i in range(len(expected[0])))
    assert rows(E + " " + rule.replace(written, hint.group(2)) + query, len(expected[0])) == expected


def test_arithmetic_elsewhere_gets_no_aggregate_hint(capfd):
    capfd.readouterr()
    refusal("e(1). s(T) :- e(X), T = X * 2 3.")
    assert "aggregate's elements" not in capfd.readouterr().out


# (name, file text, read parameters, whether the refusal names header=1)
CSV_READS = [
    ("a header under a DATE column", "day,amount\n2024-01-02,5\n", 'sep=",", columns="D:DATE;A:BIGINT"', True),
    ("a header under a number column", "day,amount\nx,5\n", 'sep=",", columns="D:STRING;A:BIGINT"', True),
    ("a header that header=0 reads as a row", "day,amount\n2024-01-02,5\n",
     'sep=",", header=0, columns="D:DATE;A:BIGINT"', False),
    ("a bad value past the first line", "2024-01-02,5\nday,7\n", 'sep=",", columns="D:DATE;A:BIGINT"', False),
    ("a first line of a number beside a name", "5,day\n7,2024-01-02\n", 'sep=",", columns="A:BIGINT;D:DATE"',
     False),
]


@pytest.mark.parametrize("name,text,parameters,names_header", CSV_READS, ids=[c[0] for c in CSV_READS])
def test_a_header_read_as_a_row_names_header_1(tmp_path, name, text, parameters, names_header):
    (tmp_path / "days.csv").write_text(text)
    read = 'd(D,A) :- &read_csv("days.csv"; %s; D, A). d(D,A)?'
    message = refusal(read % parameters)
    assert "Error during conversion!" in message
    assert ("header=1 reads it as the names" in message) == names_header, message
    if names_header:
        assert rows(read % (parameters + ", header=1"), 2, "d")


@pytest.fixture
def decimal_files(tmp_path):
    write_parquet(str(tmp_path / "small.parquet"), [decimal_column("x", 18, 17, [150], width=8)])
    write_parquet(str(tmp_path / "none.parquet"), [decimal_column("x", 18, 17, [], width=8)])
    write_parquet(str(tmp_path / "wide.parquet"), [decimal_column("x", 18, 2, [150, 12345], width=8)])
    return tmp_path


# (name, the rule deriving the values 1.50 and 123.45 of DECIMAL(18,2) into c, stored DECIMAL(18,17))
DECIMAL_DERIVED = [
    ("copied", 'c(X) :- &read_parquet("wide.parquet"; ; X).', "X"),
    ("through a product", 'c(Y) :- &read_parquet("wide.parquet"; ; X), Y = X * 1.', "Y"),
]


@pytest.mark.parametrize("name,rule,variable", DECIMAL_DERIVED, ids=[c[0] for c in DECIMAL_DERIVED])
def test_a_decimal_value_a_column_cannot_hold_is_shown_as_written(decimal_files, name, rule, variable):
    db = zelkordb.db({})
    db.run('c(X) :- &read_parquet("small.parquet"; ; X). c(X)?')
    message = refusal(rule, db)
    assert ("Column 1 of c/1 is DECIMAL(18,17); the rule derives %s: DECIMAL(18,2) 123.45" % variable) in message


def test_a_request_run_again_once_a_column_gives_way_warns_once(decimal_files, capfd):
    db = zelkordb.db({})
    db.run('c(X) :- &read_parquet("none.parquet"; ; X). c(X)?')
    capfd.readouterr()
    db.run("e(100). c(X) :- e(X). c(1)?")
    assert db.get_table("c", 1).tuples() == [(100,)]
    warnings = [line for line in capfd.readouterr().out.splitlines() if "WARNING" in line]
    assert len(warnings) == 1 and "Query c(1)? keeps every row of c/1" in warnings[0], warnings


# (name, facts that no integer type holds together, beside a rule of their head deriving a float)
WAITING_FACTS = [
    ("negative beside past 2^63", "c(18446744073709551614). c(-1). f(0.5). c(X) :- f(X). c(X)?"),
    ("negative beside past 2^63, the rule first", "f(0.5). c(X) :- f(X). c(-1). c(18446744073709551614). c(X)?"),
]


@pytest.mark.parametrize("name,program", WAITING_FACTS, ids=[c[0] for c in WAITING_FACTS])
def test_print_program_of_facts_waiting_for_a_float_prints_what_runs(capfd, name, program):
    db = zelkordb.db({})
    db.run(program)
    assert sorted(db.get_table("c", 1).tuples()) == [(-1.0,), (0.5,), (18446744073709551614.0,)]
    printing = zelkordb.db({"--print-program": ""})
    capfd.readouterr()
    printing.run(program)
    assert "c(X) :- f(X)." in capfd.readouterr().out.splitlines()
    assert printing.get_output_predicates() == []
