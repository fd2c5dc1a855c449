"""Arithmetic over an aggregate's group key and results knows what the rows they come from know: a group key
keeps the bounds of the column it comes from, and a #sum, #min or #max the bounds of the values it took. A chain
of none negative operands that can pass 2^63 - 1 is then UBIGINT (and wraps modulo 2^64 beyond 2^64 - 1), as it is
over the same values read from a stored column or from an earlier rule's head. Expected values are Python's
integers (an aggregate's elements are distinct per group: a value that repeats is added and counted once); every
case also runs in that second form, which must answer the same rows with the same dtypes."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import stored_rows

B62, B63, B64 = 2 ** 62, 2 ** 63, 2 ** 64
I32_MAX = 2 ** 31 - 1
# (-t, with "-d")
CONFIGS = [("1", False), ("2", True), ("8", False), ("8", True)]


def run(frame, program, threads, distinct):
    flags = {"-t": threads}
    if distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    db.load_df(frame, "t")
    db.run(program)
    return db


def frame(keys, key_dtype, values, value_dtype):
    return pd.DataFrame({"k": np.array(keys, dtype=key_dtype), "a": np.array(values, dtype=value_dtype)})


def groups_of(keys, values):
    """{k: the set of a} of t's rows."""
    groups = {}
    for k, a in zip(keys, values):
        groups.setdefault(k, set()).add(a)
    return groups


# (name, t's k with its dtype, t's a with its dtype, the rule over the aggregate, the same over the rows or an
# earlier head, the head's arity, its rows from Python's integers given t's groups {k: {a, ...}})
CASES = [
    ("a key times 2^63", [0, 1], "int64", [5, 6], "int64",
     "c(K, Z) :- M = #sum{A ; K : t(K, A)}, Z = K * 9223372036854775808.",
     "c(K, Z) :- t(K, _), Z = K * 9223372036854775808.", 2,
     lambda g: {(k, k * B63) for k in g}),
    ("a key times 2^63 compared", [0, 1], "int64", [5, 6], "int64",
     "c(K) :- M = #sum{A ; K : t(K, A)}, ((K * 9223372036854775808) / 3) < (-1).",
     "c(K) :- t(K, _), ((K * 9223372036854775808) / 3) < (-1).", 1,
     lambda g: {(k,) for k in g if k * B63 // 3 < -1}),
    ("a key times a largest value times 2^62, wrapping at 2^64", [0, 1], "int64", [5, 6], "int64",
     "c(K, Z) :- M = #max{A ; K : t(K, A)}, Z = K * M * 4611686018427387904.",
     "c(K, Z) :- t(K, M), Z = K * M * 4611686018427387904.", 2,
     lambda g: {(k, k * max(a) * B62 % B64) for k, a in g.items()}),
    ("an int32 key squared times 4", [I32_MAX - 1], "int32", [1], "int64",
     "c(K, Z) :- M = #sum{A ; K : t(K, A)}, Z = K * K * 4.",
     "c(K, Z) :- t(K, _), Z = K * K * 4.", 2,
     lambda g: {(k, k * k * 4) for k in g}),
    ("an int16 key to the fourth power times 16", [32766], "int16", [1], "int8",
     "c(K, Z) :- M = #min{A ; K : t(K, A)}, Z = K * K * K * K * 16.",
     "c(K, Z) :- t(K, _), Z = K * K * K * K * 16.", 2,
     lambda g: {(k, k ** 4 * 16) for k in g}),
    ("an int8 key times 10^17", [126, 3], "int8", [1, 2], "int16",
     "c(K, Z) :- M = #max{A ; K : t(K, A)}, Z = K * 100000000000000000.",
     "c(K, Z) :- t(K, _), Z = K * 100000000000000000.", 2,
     lambda g: {(k, k * 10 ** 17) for k in g}),
    ("a total doubled", [0, 0], "int64", [B62, B62 - 10], "int64",
     "z(S, Z) :- S = #sum{A ; K : t(K, A)}, Z = S + S.",
     "s(S) :- S = #sum{A ; K : t(K, A)}. z(S, Z) :- s(S), Z = S + S.", 2,
     lambda g: {(sum(a), 2 * sum(a)) for a in g.values()}),
    ("a total doubled compared", [0, 0], "int64", [B62, B62 - 10], "int64",
     "z(S) :- S = #sum{A ; K : t(K, A)}, S + S > 9223372036854775807.",
     "s(S) :- S = #sum{A ; K : t(K, A)}. z(S) :- s(S), S + S > 9223372036854775807.", 1,
     lambda g: {(sum(a),) for a in g.values() if 2 * sum(a) > B63 - 1}),
    ("an int32 total times 2^32", [0, 0, 1], "int64", [I32_MAX - 1, I32_MAX - 2, 3], "int32",
     "z(K, Z) :- S = #sum{A ; K : t(K, A)}, Z = S * 4294967296.",
     "s(K, S) :- S = #sum{A ; K : t(K, A)}. z(K, Z) :- s(K, S), Z = S * 4294967296.", 2,
     lambda g: {(k, sum(a) * 2 ** 32) for k, a in g.items()}),
    ("a count plus its key", [B63 - 2, B63 - 2, 5], "int64", [1, 2, 1], "int64",
     "z(K, Z) :- C = #count{A ; K : t(K, A)}, Z = K + C.",
     "n(K, C) :- C = #count{A ; K : t(K, A)}. z(K, Z) :- n(K, C), Z = K + C.", 2,
     lambda g: {(k, k + len(a)) for k, a in g.items()}),
    ("largest values none negative in a column with a negative one doubled", [0, 0, 1], "int64",
     [-1, B62, B62 + 1], "int64",
     "z(K, Z) :- M = #max{A ; K : t(K, A)}, Z = M + M.",
     "m(K, M) :- M = #max{A ; K : t(K, A)}. z(K, Z) :- m(K, M), Z = M + M.", 2,
     lambda g: {(k, 2 * max(a)) for k, a in g.items()}),
    ("a largest value of two aggregates in one times a third of 2^64, plus its key", [0, 1], "int64", [5, 1], "int64",
     "c(K, Z) :- (S, M) = #[sum,max]{A ; K : t(K, A)}, Z = M * 3074457345618258603 + K.",
     "m(K, S, M) :- (S, M) = #[sum,max]{A ; K : t(K, A)}. c(K, Z) :- m(K, S, M), Z = M * 3074457345618258603 + K.", 2,
     lambda g: {(k, max(a) * 3074457345618258603 + k) for k, a in g.items()}),
    # The largest INTEGER is a value there, not the missing marker, once a #max or #min makes it a BIGINT.
    ("the largest int32 as a largest value, squared times 4", [0, 0], "int64", [I32_MAX, 5], "int32",
     "z(K, Z) :- M = #max{A ; K : t(K, A)}, Z = M * M * 4.",
     "m(K, M) :- M = #max{A ; K : t(K, A)}. z(K, Z) :- m(K, M), Z = M * M * 4.", 2,
     lambda g: {(k, max(a) ** 2 * 4) for k, a in g.items()}),
    ("the largest int32 as a least value, squared times 4", [0], "int64", [I32_MAX], "int32",
     "z(K, Z) :- M = #min{A ; K : t(K, A)}, Z = M * M * 4.",
     "m(K, M) :- M = #min{A ; K : t(K, A)}. z(K, Z) :- m(K, M), Z = M * M * 4.", 2,
     lambda g: {(k, min(a) ** 2 * 4) for k, a in g.items()}),
]


@pytest.mark.parametrize("threads,distinct", CONFIGS, ids=["-t %s%s" % (t, " -d" if d else "") for t, d in CONFIGS])
@pytest.mark.parametrize("name,keys,key_dtype,values,value_dtype,rule,twin,arity,expected", CASES,
                         ids=[c[0] for c in CASES])
def test_arithmetic_over_a_group_key_or_result_is_exact_as_over_stored_values(
        name, keys, key_dtype, values, value_dtype, rule, twin, arity, expected, threads, distinct):
    want = sorted(expected(groups_of(keys, values)))
    head = rule.split("(")[0]
    query = " %s(%s)?" % (head, ", ".join("V%d" % i for i in range(arity)))
    answers = []
    for program in (rule, twin):
        db = run(frame(keys, key_dtype, values, value_dtype), program + query, threads, distinct)
        rows = stored_rows(db, head)
        assert rows == want, program
        answers.append((rows, [str(d) for d in db.get_table(head, arity).to_df().dtypes]))
    assert answers[0] == answers[1]


def test_a_later_request_reads_the_totals_it_made_again():
    # The same aggregate in two requests over a BIGINT column with a negative value, whose totals are none negative:
    # the second request's total passes 2^63 - 1 / 2 only after new facts, and its sum doubled must be typed by
    # them, not by what the first request knew.
    db = zelkordb.db({"-t": "2"})
    db.run("u(0, -1). u(0, 1). u(1, 2). u(K, A)?")
    rule = "z%d(K, Z) :- S = #sum{A ; K : u(K, A)}, Z = S + S. z%d(K, Z)?"
    db.run(rule % (1, 1))
    assert stored_rows(db, "z1") == [(0, 0), (1, 4)]
    db.run("u(1, 4611686018427387904). u(1, 4611686018427387882). u(K, A)?")
    db.run(rule % (2, 2))
    assert stored_rows(db, "z2") == [(0, 0), (1, 2 * (2 + B62 + B62 - 22))]
    assert str(db.get_table("z2", 2).to_df().dtypes.iloc[1]) == "uint64"


def test_a_group_key_meets_uint64_rows_in_a_head_as_the_column_it_comes_from():
    # The key's column holds none negative, so the head takes it and a value above 2^63 - 1 as UBIGINT.
    for rule in ("h(K) :- S = #sum{A ; K : t(K, A)}.", "h(K) :- t(K, _)."):
        db = run(frame([0, 1], "int64", [5, 6], "int64"), "", "2", False)
        db.load_df(pd.DataFrame({"u": np.array([B63 + 5], dtype=np.uint64)}), "u")
        db.run(rule + " h(K) :- u(K). h(K)?")
        assert stored_rows(db, "h") == [(0,), (1,), (B63 + 5,)], rule
        assert str(db.get_table("h", 1).to_df().dtypes.iloc[0]) == "uint64", rule
