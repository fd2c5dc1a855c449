"""A UBIGINT operand above 2^63 - 1 meets a value computed on its own (a parenthesised group, a product or
quotient term, a value of an earlier rule or of a recursion) exactly: the computed value is typed BIGINT, yet
planning knows it is none negative, so the whole expression is UBIGINT. A head that meets such values and UBIGINT
rows is UBIGINT. Every value is checked against Python's exact integers, wherever the result type holds it, and
every dtype is checked."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import stored_rows

THREADS = ["1", "2", "8"]
B63 = 2 ** 63
# A uint64 column from 0 to its largest value, across 2^63.
U_VALUES = [0, 7, B63 - 1, B63, B63 + 2, 2 ** 64 - 2]
INTEGER_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


def limits(dtype):
    info = np.iinfo(dtype)
    return int(info.min), int(info.max)


def none_negative_values(dtype):
    """0, 1, 2 and the type's largest values (its maximum is the missing marker, kept as a value too)."""
    return sorted({0, 1, 2, limits(dtype)[1] - 1, limits(dtype)[1]})


def signed_values(dtype):
    low, high = limits(dtype)
    return [low, low + 1, -1, 0, 1, high - 1]


def fits(value, dtype):
    low, high = limits(dtype)
    return low <= value <= high


def exact(expression, x, z, dtype):
    """The value of an expression of X and Z computed in `dtype`, "/" truncating toward zero (a division by zero
    gives 0), or None where the kernels wrap: a value on the way needs more than 64 bits, or a quotient's
    operand lies outside the type (a sum or product wraps to its exact value modulo 2^64, a quotient does not)."""
    def step(value):
        if not -2 ** 63 <= value < 2 ** 64:
            raise OverflowError
        return value

    def div(a, b):
        if not (fits(a, dtype) and fits(b, dtype)):
            raise OverflowError
        if b == 0:
            return 0
        q = abs(a) // abs(b)
        return q if (a >= 0) == (b >= 0) else -q

    try:
        value = eval_expression(expression, x, z, div, step)
    except OverflowError:
        return None
    return value if fits(value, dtype) else None


def eval_expression(expression, x, z, div, step):
    """Evaluates the expression with exact integers, every value on the way through `step`: a tiny precedence
    parser over X, Z, literals and parentheses."""
    tokens = expression.replace("(", " ( ").replace(")", " ) ")
    for op in "+-*/":
        tokens = tokens.replace(op, " %s " % op)
    tokens = tokens.split()
    position = [0]

    def peek():
        return tokens[position[0]] if position[0] < len(tokens) else None

    def take():
        position[0] += 1
        return tokens[position[0] - 1]

    def atom():
        token = take()
        if token == "(":
            value = additive()
            take()
            return value
        return {"X": x, "Z": z}[token] if token in ("X", "Z") else int(token)

    def multiplicative():
        value = atom()
        while peek() in ("*", "/"):
            op = take()
            right = atom()
            value = step(value * right if op == "*" else div(value, right))
        return value

    def additive():
        value = multiplicative()
        while peek() in ("+", "-"):
            op = take()
            right = multiplicative()
            value = step(value + right if op == "+" else value - right)
        return value

    return additive()


def frames(db, zdtype, zvalues):
    db.load_df(pd.DataFrame({"a": np.array(U_VALUES, dtype=np.uint64)}), "u")
    db.load_df(pd.DataFrame({"z": np.array(zvalues, dtype=zdtype)}), "c")


# Expressions of X (the uint64 column) and Z (a column of each integer type) where a part is computed on its
# own before it meets X. None of them subtracts: over Z none negative the result is uint64.
EXPRESSIONS = [
    "Z * Z + X",
    "X + Z * Z",
    "X + Z * 1",
    "Z / 1 + X",
    "X + (Z + 1)",
    "X / (Z + 1)",
    "X + 0 * Z",
    "X / (Z / 2 + 1)",
    "(Z + 1) * 2 + X",
    "X / 2 + Z / 3",
    "X * 1 + (Z + Z) / 5",
]


def check_column(db, expressions, zvalues, dtype):
    """Each expression's values against the exact ones the result dtype holds, and the dtype."""
    for k, expression in enumerate(expressions):
        frame = db.get_table("t%d" % k, 3).to_df()
        assert str(frame.iloc[:, 2].dtype) == dtype, (expression, frame.dtypes.tolist())
        rows = {(int(x), int(z)): int(y) for x, z, y in frame.itertuples(index=False)}
        assert set(rows) == {(x, z) for x in U_VALUES for z in zvalues}, expression
        checked = 0
        for (x, z), got in rows.items():
            want = exact(expression, x, z, dtype)
            if want is not None:
                checked += 1
                assert got == want, (expression, x, z, got, want)
        assert checked >= len(U_VALUES), expression


# (Z's dtype, its values, the dtype of every expression): over Z none negative the result is uint64; a value
# below 0 makes no 64-bit type hold every value, so it is int64, exact wherever int64 holds the value.
COLUMNS = [(d, none_negative_values(d), "uint64") for d in INTEGER_DTYPES] + \
          [(d, signed_values(d), "int64") for d in INTEGER_DTYPES if d.startswith("int")]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("zdtype,zvalues,dtype", COLUMNS,
                         ids=["%s %s" % (c[0], "signed" if c[1][0] < 0 else "none negative") for c in COLUMNS])
def test_a_computed_part_meets_a_uint64_column_exactly(zdtype, zvalues, dtype, threads):
    db = zelkordb.db({"-t": threads})
    frames(db, zdtype, zvalues)
    program = " ".join("t%d(X, Z, Y) :- u(X), c(Z), Y = %s." % (k, e) for k, e in enumerate(EXPRESSIONS))
    db.run(program + " " + " ".join("t%d(A, B, C)?" % k for k in range(len(EXPRESSIONS))))
    check_column(db, EXPRESSIONS, zvalues, dtype)


# (name, comparison of X and Z, the rows of u kept with Z = 2; a sum past 2^64 - 1 wraps)
COMPARISONS = [
    ("sum above a literal", "X + Z * Z > 100", [x for x in U_VALUES if 100 < x + 4 < 2 ** 64]),
    ("quotient below a bound", "X / (Z + 1) < 3074457345618258602",
     [x for x in U_VALUES if x // 3 < 3074457345618258602]),
    ("sum equal to a sum", "X + Z * 1 == X + 2", U_VALUES),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,comparison,kept", COMPARISONS, ids=[c[0] for c in COMPARISONS])
def test_a_comparison_of_a_computed_part_and_a_uint64_column_keeps_every_row_it_holds_for(name, comparison, kept,
                                                                                           threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"a": np.array(U_VALUES, dtype=np.uint64)}), "u")
    db.run("e(2). t(X) :- u(X), e(Z), %s. t(X)?" % comparison)
    assert stored_rows(db, "t") == [(x,) for x in sorted(kept)]


def uint64_frame(name, values):
    def load(db):
        db.load_df(pd.DataFrame({"a": np.array(values, dtype=np.uint64)}), name)
    return load


def triple_frame(edtype):
    def load(db):
        high = limits(edtype)[1] - 1
        db.load_df(pd.DataFrame({"i": np.array([1, 2, 3], dtype=np.int64),
                                 "e": np.array([0, 1, high], dtype=edtype),
                                 "h": np.array([B63 + 5, 2 ** 64 - 2 - high, 9], dtype=np.uint64)}), "t")
    return load


# (name, frames, program, predicate, its exact values): values an earlier rule, a recursion or a SQL statement
# computed meet UBIGINT ones; every value fits UBIGINT.
EARLIER = [
    ("a product computed before in the rule", [uint64_frame("u", [B63 + 5])],
     "e(1). z(Z) :- u(U), e(X), Y = X * 2, Z = U + Y.", "z", [B63 + 7]),
    ("a recursion's counter", [uint64_frame("u", [B63 + 5])],
     "n(0). n(Y) :- n(X), X < 3, Y = X + 1. z(Z) :- u(A), n(K), Z = A + K.", "z",
     [B63 + 5 + k for k in range(4)]),
    ("a largest sum", [uint64_frame("u", [B63 + 5])],
     "e(1). e(2). z(Z) :- u(A), M = #max{Y : e(X), Y = X + 1}, Z = A + M.", "z", [B63 + 8]),
    ("a count", [uint64_frame("u", [B63 + 5])],
     "e(1). e(2). c(C) :- C = #count{X : e(X)}. z(Z) :- u(A), c(C), Z = A + C.", "z", [B63 + 7]),
] + [
    ("a sum an earlier rule computed over %s" % d, [triple_frame(d)],
     "s(I, Y) :- t(I, E, H), Y = E + 1. z(Z) :- s(I, Y), t(I, E, H), Z = H + Y.", "z",
     [B63 + 6, 2 ** 64 - 2 - (limits(d)[1] - 1) + 2, 9 + limits(d)[1]])
    for d in INTEGER_DTYPES if d != "uint64"
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,loads,program,predicate,values", EARLIER, ids=[c[0] for c in EARLIER])
def test_values_computed_earlier_meet_uint64_values_exactly(name, loads, program, predicate, values, threads):
    db = zelkordb.db({"-t": threads})
    for load in loads:
        load(db)
    db.run(program + " %s(V)?" % predicate)
    frame = db.get_table(predicate, 1).to_df()
    assert str(frame.iloc[:, 0].dtype) == "uint64"
    assert sorted(int(v) for v in frame.iloc[:, 0]) == sorted(values)


@pytest.mark.parametrize("threads", THREADS)
def test_sql_sum_of_a_product_and_a_uint64_column_is_exact(threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"a": np.array([B63 + 2, 7], dtype=np.uint64)}), "ua")
    db.load_df(pd.DataFrame({"z": np.array([2], dtype=np.uint8)}), "ub")
    db.sql("SELECT a.a + b.z * b.z FROM ua(a) AS a, ub(z) AS b", alias="q")
    frame = db.get_table("q", 1).to_df()
    assert str(frame.iloc[:, 0].dtype) == "uint64"
    assert sorted(int(v) for v in frame.iloc[:, 0]) == [11, B63 + 6]


# (name, facts and the rule computing from them, the rows of r besides u's; None: refused, as a value is negative)
HEAD_MIXES = [
    ("a sum", "e(1). e(2). r(Y) :- e(X), Y = X + 1.", [2, 3]),
    ("a product", "e(1). e(2). r(Y) :- e(X), Y = X * 2.", [2, 4]),
    ("a product of a product", "e(1). e(2). r(Y) :- e(X), Y = (X + 1) * (X * 3).", [6, 18]),
    ("a quotient of an int64 column none negative", "r(Y) :- w(X), Y = X / 2.", [0, 4611686018427387903]),
    ("a least sum", "e(1). e(2). r(M) :- M = #min{Y : e(X), Y = X + 1}.", [2]),
    ("a sum of products", "e(1). e(2). r(S) :- S = #sum{Y : e(X), Y = X * 2}.", [6]),
    ("a negative sum", "e(-2). e(2). r(Y) :- e(X), Y = X + 1.", None),
    ("a least negative sum", "e(-2). e(2). r(M) :- M = #min{Y : e(X), Y = X + 1}.", None),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,rule,values", HEAD_MIXES, ids=[c[0] for c in HEAD_MIXES])
def test_a_head_meets_computed_values_and_uint64_rows_as_uint64(name, rule, values, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"a": np.array([3, B63 + 5], dtype=np.uint64)}), "u")
    db.load_df(pd.DataFrame({"a": np.array([0, B63 - 2], dtype=np.int64)}), "w")
    if values is None:
        with pytest.raises(Exception, match="cannot combine negative values and values above 9223372036854775807"):
            db.run(rule + " r(U) :- u(U). r(V)?")
        return
    db.run(rule + " r(U) :- u(U). r(V)?")
    frame = db.get_table("r", 1).to_df()
    assert str(frame.iloc[:, 0].dtype) == "uint64"
    assert sorted(int(v) for v in frame.iloc[:, 0]) == sorted(values + [3, B63 + 5])


def int64_frame(db):
    db.load_df(pd.DataFrame({"a": np.array([2, 5], dtype=np.int64)}), "w")
    db.load_df(pd.DataFrame({"a": np.array([B63 + 1], dtype=np.uint64)}), "u")


# (name, SQL statement or rule over w (int64, none negative) and u (uint64), the dtype, the values): only a value
# that can pass 2^63 - 1 makes the result uint64; an SQL literal, typed UBIGINT, does not.
DTYPES = [
    ("an SQL product with a literal", "SELECT a.a * 2 FROM w(a) AS a", "int64", [4, 10]),
    ("an SQL quotient of a sum", "SELECT (a.a + a.a) / 2 FROM w(a) AS a", "int64", [2, 5]),
    ("an SQL sum with a uint64 column", "SELECT a.a * 2 + b.a FROM w(a) AS a, u(a) AS b", "uint64",
     [B63 + 5, B63 + 11]),
    ("a product with a literal", "t(Y) :- w(X), Y = X * 2.", "int64", [4, 10]),
    ("a quotient of a sum", "t(Y) :- w(X), Y = (X + X) / 2.", "int64", [2, 5]),
    ("a sum with a uint64 column", "t(Y) :- w(X), u(U), Y = (X + X) / 2 + U.", "uint64", [B63 + 3, B63 + 6]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,text,dtype,values", DTYPES, ids=[c[0] for c in DTYPES])
def test_only_a_value_that_can_pass_the_signed_range_makes_a_result_uint64(name, text, dtype, values, threads):
    db = zelkordb.db({"-t": threads})
    int64_frame(db)
    if text.startswith("SELECT"):
        db.sql(text, alias="t")
    else:
        db.run(text + " t(Y)?")
    frame = db.get_table("t", 1).to_df()
    assert str(frame.iloc[:, 0].dtype) == dtype
    assert sorted(int(v) for v in frame.iloc[:, 0]) == values
