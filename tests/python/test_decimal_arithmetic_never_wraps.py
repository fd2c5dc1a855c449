"""DECIMAL arithmetic gives the exact value or refuses: every operator over DECIMAL(4,2), (9,3), (18,2), (18,0) and
(18,17) columns and integers of each width, at each type's limits, against Python's decimal. A result the DECIMAL
cannot hold is refused naming the rule, never stored as a wrapped value; a product whose scales add up past 18 is
refused with a DOUBLE form of the rule that runs when pasted."""
import decimal
import os

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import Column, decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

# (precision, scale) of the DECIMAL columns, and the stored integers each holds: its limits and a small value.
DECIMALS = [(4, 2), (9, 3), (18, 2), (18, 0), (18, 17)]
INTEGERS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
OPERATORS = ["+", "-", "*", "/"]
RESULT_DIGITS = 18


def decimal_values(precision, scale):
    top = 10 ** precision - 1
    return [top, -top, 10 ** scale + 5]  # the largest, the smallest, and 1 and a bit


def integer_values(dtype):
    info = np.iinfo(dtype)
    return [int(info.max), int(info.min), 3] if info.min < 0 else [int(info.max), 3]


class Operand:
    """A column of one type: its Parquet file or frame, its scale, and its values as stored integers."""

    def __init__(self, kind):
        self.kind = kind
        if isinstance(kind, tuple):
            self.precision, self.scale = kind
            self.stored = decimal_values(*kind)
            self.name = "DECIMAL(%d,%d)" % kind
        else:
            self.scale = 0
            self.stored = integer_values(kind)
            self.name = kind

    def value(self, stored):
        return decimal.Decimal(stored).scaleb(-self.scale)

    def load(self, db, predicate, rows):
        """`predicate(I, V)`: row i holds stored value rows[i]."""
        ids = list(range(len(rows)))
        if isinstance(self.kind, tuple):
            path = "%s.parquet" % predicate
            width = 8 if self.precision > 9 else 4
            write_parquet(path, [Column("i", ids), decimal_column("v", self.precision, self.scale, rows,
                                                                   width=width)])
            db.run('%s(I, V) :- &read_parquet("%s"; ; I, V). %s(I, V)?' % (predicate, path, predicate))
        else:
            db.load_df(pd.DataFrame({"i": np.array(ids, dtype=np.int64), "v": np.array(rows, dtype=self.kind)}),
                       predicate)


OPERANDS = [Operand(kind) for kind in DECIMALS + INTEGERS]
PAIRS = [(left, right) for left in OPERANDS for right in OPERANDS
         if isinstance(left.kind, tuple) or isinstance(right.kind, tuple)]

decimal.getcontext().prec = 200


def expected(op, left, right, a, b):
    """The stored result and its scale, or None where the result has no DECIMAL(18, scale) value."""
    if op == "*":
        scale = left.scale + right.scale
        stored = a * b
    else:
        scale = max(left.scale, right.scale)
        x = a * 10 ** (scale - left.scale)
        y = b * 10 ** (scale - right.scale)
        if op == "+":
            stored = x + y
        elif op == "-":
            stored = x - y
        else:
            # Truncated toward zero at the result scale.
            numerator = a * 10 ** (right.scale + scale - left.scale)
            stored = abs(numerator) // abs(b) * (1 if (numerator >= 0) == (b > 0) else -1)
    if op == "/" and right.scale + scale - left.scale > RESULT_DIGITS:
        return None  # the dividend has no DECIMAL at the scale the quotient needs
    if scale > RESULT_DIGITS or abs(stored) > 10 ** RESULT_DIGITS - 1:
        return None
    return decimal.Decimal(stored).scaleb(-scale)


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("left, right", PAIRS, ids=["%s-%s" % (l.name, r.name) for l, r in PAIRS])
def test_decimal_arithmetic_is_exact_or_refused(tmp_path, monkeypatch, left, right, op, flags):
    monkeypatch.chdir(tmp_path)
    cases = [(i, j) for i in range(len(left.stored)) for j in range(len(right.stored))]
    fits = [(i, j) for i, j in cases if expected(op, left, right, left.stored[i], right.stored[j]) is not None]
    past = [(i, j) for i, j in cases if (i, j) not in fits]
    if fits:
        db = zelkordb.db(flags)
        left.load(db, "a", [left.stored[i] for i, _ in fits])
        right.load(db, "b", [right.stored[j] for _, j in fits])
        # One row of each side per case, joined by its position.
        db.run('&write_csv("o.csv"; single_file=1; I, Y) :- a(I, X), b(I, Z), Y = X %s Z.' % op)
        with open("o.csv") as f:
            got = dict((int(line.split(",")[0]), decimal.Decimal(line.split(",")[1]))
                       for line in f.read().split("\n")[1:] if line)
        want = {k: expected(op, left, right, left.stored[i], right.stored[j]) for k, (i, j) in enumerate(fits)}
        assert got == want
        os.remove("o.csv")
    for i, j in past:
        db = zelkordb.db(flags)
        left.load(db, "a", [left.stored[i]])
        right.load(db, "b", [right.stored[j]])
        with pytest.raises(RuntimeError, match="does not fit DECIMAL|digits after the point, and a DECIMAL holds at most 18") as e:
            db.run('&write_csv("o.csv"; single_file=1; Y) :- a(_, X), b(_, Z), Y = X %s Z.' % op)
        assert "In rule: " in str(e.value)
        assert not os.path.exists("o.csv") or open("o.csv").read().strip() in ("", "Y")


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("left, right", PAIRS, ids=["%s-%s" % (l.name, r.name) for l, r in PAIRS])
def test_a_comparison_of_decimal_arithmetic_is_exact_or_refused(tmp_path, monkeypatch, left, right, op, flags):
    # A wrapped value compared would keep or drop the wrong rows: each case's sign as Python's decimal gives it.
    monkeypatch.chdir(tmp_path)
    cases = [(i, j) for i in range(len(left.stored)) for j in range(len(right.stored))]
    want = {k: expected(op, left, right, left.stored[i], right.stored[j]) for k, (i, j) in enumerate(cases)}
    fits = [k for k in want if want[k] is not None]
    if fits:
        db = zelkordb.db(flags)
        left.load(db, "a", [left.stored[cases[k][0]] for k in fits])
        right.load(db, "b", [right.stored[cases[k][1]] for k in fits])
        db.run('&write_csv("o.csv"; single_file=1; I) :- a(I, X), b(I, Z), X %s Z > 0.' % op)
        with open("o.csv") as f:
            kept = sorted(int(line) for line in f.read().split("\n")[1:] if line)
        assert kept == [n for n, k in enumerate(fits) if want[k] > 0]
        os.remove("o.csv")
    for k in [k for k in want if want[k] is None]:
        db = zelkordb.db(flags)
        left.load(db, "a", [left.stored[cases[k][0]]])
        right.load(db, "b", [right.stored[cases[k][1]]])
        with pytest.raises(RuntimeError, match="does not fit DECIMAL|digits after the point, and a DECIMAL holds at most 18") as e:
            db.run('&write_csv("o.csv"; single_file=1; I) :- a(I, X), b(_, Z), X %s Z > 0.' % op)
        assert "In rule: " in str(e.value)


# Negation and sums that land on a DECIMAL's largest value and one past it.
LIMITS = [((4, 2), 9999, "Y = -X"), ((4, 2), -9999, "Y = 0 - X"), ((18, 2), 10 ** 18 - 1, "Y = -X"),
          ((18, 2), -(10 ** 18 - 1), "Y = -X"), ((18, 0), 10 ** 18 - 2, "Y = X + 1"),
          ((18, 0), 10 ** 18 - 1, "Y = X + 1"), ((18, 0), -(10 ** 18 - 1), "Y = X - 1"),
          ((18, 17), 8 * 10 ** 17, "Y = X + 1"), ((18, 17), 9 * 10 ** 17, "Y = X + 1"),
          ((9, 3), -(10 ** 9 - 1), "Y = 0 - X"), ((18, 17), 10 ** 18 - 1, "Y = -X")]


def limit_value(kind, stored, rule):
    """Python's value of `rule` over X (None where DECIMAL(18, scale) cannot hold it)."""
    x = decimal.Decimal(stored).scaleb(-kind[1])
    y = {"Y = -X": -x, "Y = 0 - X": -x, "Y = X + 1": x + 1, "Y = X - 1": x - 1}[rule]
    return y if abs(y.scaleb(kind[1])) <= 10 ** RESULT_DIGITS - 1 else None


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("kind, stored, rule", LIMITS,
                         ids=["DECIMAL(%d,%d)-%d-%s" % (case[0] + case[1:2] + (case[2],)) for case in LIMITS])
def test_decimal_negation_and_sums_at_the_limits_are_exact_or_refused(tmp_path, monkeypatch, kind, stored, rule,
                                                                      flags):
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db(flags)
    Operand(kind).load(db, "a", [stored])
    text = '&write_csv("o.csv"; single_file=1; Y) :- a(_, X), %s.' % rule
    want = limit_value(kind, stored, rule)
    if want is None:
        with pytest.raises(RuntimeError, match=r"does not fit DECIMAL\(18,%d\)" % kind[1]):
            db.run(text)
        return
    db.run(text)
    with open("o.csv") as f:
        assert f.read().split("\n")[1:2] == [str(want.quantize(decimal.Decimal(1).scaleb(-kind[1])))]
