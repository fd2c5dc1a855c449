"""A DECIMAL result its type cannot hold is refused naming the rule, the computed value as written, the value and
the head column it goes to, and the refusal's DOUBLE form of the computation runs when pasted into the rule; a
recursion that grows a DECIMAL ends with the refusal instead of storing wrapped values. A product or quotient of
DECIMALs that needs more than 18 digits after the point is refused when the rule is planned, the same way."""
import decimal
import re

import pytest

import zelkordb
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]


def db_over(flags, precision, scale, stored):
    """`c(X)` holding the DECIMAL(precision, scale) values of `stored` (its stored integers)."""
    name = "c%d_%d_%d.parquet" % (precision, scale, len(stored))
    write_parquet(name, [decimal_column("x", precision, scale, stored, width=8)])
    db = zelkordb.db(flags)
    db.run('c(X) :- &read_parquet("%s"; ; X). c(X)?' % name)
    return db


def stored_c(db):
    return sorted(db.get_table("c", 1).tuples())


def first_past(start, factor, limit):
    value = start
    while abs(value) <= limit:
        value *= factor
    return value


# (DECIMAL of c and its stored value, the rule, what it computes as written, the value refused, the column named)
RESULTS_PAST = [
    ((18, 2, 150), "r(Y) :- c(X), Y = X*100000000000000000. r(Y)?", "Y = X*100000000000000000",
     "150000000000000000.00", "column 1 of r/1"),
    ((18, 2, 150), "r(Y) :- c(X), Y = X+99999999999999999. r(Y)?", "Y = X+99999999999999999",
     "100000000000000000.50", "column 1 of r/1"),
    ((18, 17, 150000000000000000), "r(Y) :- c(X), Y = X*100. r(Y)?", "Y = X*100", "150.00000000000000000",
     "column 1 of r/1"),
    ((18, 2, 150), "r(Y) :- c(X), Y = 0-X*10000000000000000. r(Y)?", "X*10000000000000000",
     "15000000000000000.00", None),
    ((18, 2, 150), "r(Y) :- c(X), Y = 0-X-9999999999999999. r(Y)?", "Y = 0-X-9999999999999999",
     "-10000000000000000.50", "column 1 of r/1"),
    ((18, 2, 150), "r(X) :- c(X), X*100000000000000000 > 5. r(X)?", "X*100000000000000000 > 5",
     "150000000000000000.00", None),
    ((18, 2, 150), "c(Y) :- c(X), Y = X*10, X < 100000000000000000.", "Y = X*10", "15000000000000000.00",
     "column 1 of c/1"),
    ((18, 2, 150), "c(Y) :- c(X), Y = X*3, X < 100000000000000000.", "Y = X*3",
     str(decimal.Decimal(first_past(150, 3, 10 ** 18 - 1)).scaleb(-2)), "column 1 of c/1"),
    ((9, 3, 999999999), "r(Y) :- c(X), Y = X*X*X*X*X*X. r(Y)?", "Y = X*X*X*X*X*X", None, "column 1 of r/1"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("column, request_text, written, value, column_named", RESULTS_PAST,
                         ids=[case[1].split(" :- ")[1].split(".")[0] for case in RESULTS_PAST])
def test_a_decimal_result_past_its_type_is_refused_naming_the_rule(tmp_path, monkeypatch, column, request_text,
                                                                   written, value, column_named, flags):
    monkeypatch.chdir(tmp_path)
    precision, scale, stored = column
    db = db_over(flags, precision, scale, [stored])
    before = stored_c(db)
    with pytest.raises(RuntimeError) as refused:
        db.run(request_text)
    message = str(refused.value)
    assert message.startswith("Type mismatch: a computed value does not fit DECIMAL(18,")
    assert "\nIn rule: " + request_text.split(".")[0].replace(" = ", " == ") in message
    assert "\n" + written + " " in message
    if value is not None:
        assert " gives " + value + ", more digits than DECIMAL(18," in message
    assert (column_named is None) == ("(column " not in message)
    if column_named:
        assert "(" + column_named + ")" in message
    assert stored_c(db) == before
    # The DOUBLE form the refusal gives runs where the rule stood.
    form = re.search(r"compute it as a DOUBLE, (.*)$", message).group(1)
    if not request_text.startswith("c("):
        db.run(request_text.replace(written, form))
        assert len(db.get_table("r", 1).tuples()) == 1


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_sql_of_a_decimal_result_past_its_type_is_refused(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    db = db_over(flags, 18, 17, [150000000000000000])
    with pytest.raises(RuntimeError) as refused:
        db.sql("SELECT t.x * 100 FROM c(x) AS t")
    message = str(refused.value)
    assert message.startswith("Type mismatch: a computed value does not fit DECIMAL(18,17)")
    assert "\nt.x*100 gives 150.00000000000000000, more digits" in message
    assert "\nIn rule: " in message


# (DECIMALs of c and d with their stored values, the rule, the refusal's first line, the operands it names)
SCALES_PAST = [
    ((18, 17, 150000000000000000), None, "r(Y) :- c(X), Y = X*X.", "a product of DECIMALs would have 34 digits",
     "X: DECIMAL(18,17) in c/1"),
    ((18, 17, 150000000000000000), None, "r(X) :- c(X), X*X > 1.", "a product of DECIMALs would have 34 digits",
     "X: DECIMAL(18,17) in c/1"),
    ((9, 3, 1500), (18, 17, 150000000000000000), "r(Y) :- c(X), d(Z), Y = X*Z.",
     "a product of DECIMALs would have 20 digits", "X: DECIMAL(9,3) in c/1, Z: DECIMAL(18,17) in d/1"),
    ((4, 2, 150), (18, 17, 150000000000000000), "r(Y) :- c(X), d(Z), Y = X/Z.",
     "a quotient of DECIMALs would take its dividend to 32 digits", "X: DECIMAL(4,2) in c/1, Z: DECIMAL(18,17) in d/1"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("left, right, rule_text, refusal, named", SCALES_PAST,
                         ids=[case[2].split(" :- ")[1] for case in SCALES_PAST])
def test_decimal_scales_past_18_are_refused_with_a_double_form_that_runs(tmp_path, monkeypatch, left, right,
                                                                          rule_text, refusal, named, flags):
    monkeypatch.chdir(tmp_path)
    db = db_over(flags, *left[:2], [left[2]])
    if right:
        write_parquet("d.parquet", [decimal_column("x", right[0], right[1], [right[2]], width=8)])
        db.run('d(X) :- &read_parquet("d.parquet"; ; X). d(X)?')
    with pytest.raises(RuntimeError) as refused:
        db.run(rule_text + " r(Y)?" if "Y" in rule_text else rule_text + " r(X)?")
    message = str(refused.value)
    assert message.startswith("Type mismatch: " + refusal + " after the point, and a DECIMAL holds at most 18")
    assert "\nIn rule: " + rule_text[:-1].replace(" = ", " == ") + ".\n" + named + "; compute it as a DOUBLE, " \
        in message
    form = re.search(r"compute it as a DOUBLE, (.*)$", message).group(1)
    written = rule_text.split(", ")[-1][:-1]
    db.run(rule_text.replace(written, form) + (" r(Y)?" if "Y" in rule_text else " r(X)?"))
    rows = db.get_table("r", 1).tuples()
    assert len(rows) == 1
    x = decimal.Decimal(left[2]).scaleb(-left[1])
    z = decimal.Decimal(right[2]).scaleb(-right[1]) if right else x
    want = x * z if "*" in written else x / z
    if "Y" in rule_text:
        assert rows[0][0] == pytest.approx(float(want))


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("factor", [10, 3])
def test_a_recursion_over_a_decimal_no_row_typed_ends_without_wrapped_rows(tmp_path, monkeypatch, factor, flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("empty.parquet", [decimal_column("x", 18, 2, [], width=8)])
    db = zelkordb.db(flags)
    db.run('c(X) :- &read_parquet("empty.parquet"; ; X). c(X)?')
    request = "c(1). c(Y) :- c(X), Y = X*%d, X < 100000000000000000. c(X)?" % factor
    try:
        db.run(request)
    except RuntimeError as refused:
        assert "does not fit DECIMAL(18,2)" in str(refused)
        assert stored_c(db) == []
        return
    # Given way: what a fresh db given the rows stores.
    fresh = zelkordb.db(flags)
    fresh.run(request)
    assert stored_c(db) == stored_c(fresh)
