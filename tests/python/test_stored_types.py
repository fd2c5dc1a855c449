"""Which stored and new column types meet: a string never meets a number (a FLOAT or DOUBLE included), an unsigned
value never wraps into a signed column, and a refusal leaves every stored predicate exactly as it was, whether the
new rows come from facts, a rule, load_df or sql. A request that widens a column and then fails leaves the old
rows bit for bit."""
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

MISMATCH = r"^Type mismatch: cannot combine rows containing both strings and numbers\.$"
SIGNS = r"^Type mismatch: cannot combine negative values and values above 9223372036854775807 in one column\.$"
# The type a refusal names for the stored rows of t/1 and for each new value.
STORED_TYPES = {"string": "STRING", "double": "DOUBLE", "negative": "TINYINT", "ubigint": "UBIGINT", "small": "UTINYINT"}
NEW_TYPES = {"double": "DOUBLE", "string": "STRING", "number text": "STRING", "integer": "UTINYINT",
             "big unsigned": "UBIGINT", "unsigned that fits": "UBIGINT", "negative": "TINYINT"}
# How the engine shows a literal that it does not show as written (a float with six decimals).
SHOWN = {"1.5": "1.500000"}
INTEGER_KINDS = {"negative", "ubigint", "small", "integer", "big unsigned", "unsigned that fits"}
BIG = 18446744073709551614  # 2^64 - 2
HALF = 9223372036854775808  # 2^63, just past BIGINT


def flags(threads, distinct):
    return {"-t": str(threads), "-d": ""} if distinct else {"-t": str(threads)}


# Stored rows of t/1: (label, how they are stored, their values).
STORED = {
    "string": (lambda db: db.run('t("ann"). t(X)?'), ["ann"]),
    "double": (lambda db: db.run("t(2.5). t(X)?"), [2.5]),
    "negative": (lambda db: db.run("t(-1). t(X)?"), [-1]),
    "ubigint": (lambda db: db.run(f"t({HALF}). t(5). t(X)?"), [HALF, 5]),
    "small": (lambda db: db.run("t(1). t(X)?"), [1]),
}

# New values for t/1: (label, the literal, the frame column).
NEW = {
    "double": ("1.5", pd.Series([1.5])),
    "string": ('"x"', pd.Series(["x"])),
    "number text": ('"4.10"', pd.Series(["4.10"])),
    "integer": ("3", pd.Series([3], dtype=np.int64)),
    "big unsigned": (str(BIG), pd.Series(np.array([BIG], dtype=np.uint64))),
    "unsigned that fits": ("10000000000", pd.Series(np.array([10000000000], dtype=np.uint64))),
    "negative": ("-7", pd.Series([-7], dtype=np.int64)),
    "bool": (None, pd.Series([True])),
    "datetime": (None, pd.Series(pd.to_datetime(["2020-01-02"]))),
}

# (stored, new, paths that accept the rows, or () when every path refuses them).
PATHS = ("fact", "rule", "load_df", "sql")
CASES = [
    ("string", "double", ()),
    ("string", "integer", ()),
    ("double", "string", ()),
    ("double", "number text", ()),
    ("double", "bool", ()),
    ("double", "datetime", ()),
    ("small", "bool", ()),
    ("negative", "big unsigned", ()),
    ("negative", "unsigned that fits", PATHS),
    ("ubigint", "negative", ()),
    ("ubigint", "integer", PATHS),
    ("small", "double", PATHS),
    ("small", "big unsigned", PATHS),
    ("negative", "double", PATHS),
    ("string", "string", PATHS),
]


def add_rows(db, path, new):
    literal, column = NEW[new]
    if path == "fact":
        db.run(f"t({literal}). t(X)?")
    elif path == "rule":
        db.run(f"n({literal}). t(X) :- n(X). t(X)?")
    elif path == "load_df":
        db.load_df(pd.DataFrame({"x": column}), "t")
    else:
        db.sql("SELECT n.a FROM n(a) AS n", alias="t", overwrite=False)


def expected_values(stored, new):
    literal, column = NEW[new]
    values = list(STORED[stored][1]) + [column.tolist()[0]]
    if any(isinstance(v, float) for v in values):
        values = [float(v) for v in values]
    return sorted(values, key=repr)


def refusal_details(stored, new, path, signs):
    """What a refusal says after its first line: where the rows go, and the two types."""
    literal = SHOWN.get(NEW[new][0], NEW[new][0])
    column = f"Column 1 of t/1 is {STORED_TYPES[stored]}"
    if path == "fact":
        return [f"In fact: t({literal}).", f"{column}; the fact gives {literal}: {NEW_TYPES[new]}"]
    if signs:
        # Planning cannot know which derived values arrive: the one that does not fit is refused when stored.
        return []
    rule, variable = ("t(X) :- n(X).", "X") if path == "rule" else ("t(X0) :- #sql result(X0).", "X0")
    return [f"In rule: {rule}", f"{column}; the rule derives {variable}: {NEW_TYPES[new]}"]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("stored,new,accepted", CASES)
def test_stored_and_new_types_meet_or_are_refused(stored, new, accepted, path, threads, distinct):
    literal, column = NEW[new]
    if literal is None and path != "load_df":
        pytest.skip("only a frame holds this type")
    db = zelkordb.db(flags(threads, distinct))
    STORED[stored][0](db)
    db.run("kept(1). kept(1). kept(X)?")
    if path == "sql":
        db.run(f"n({literal}). n(X)?")
    before = snapshot(db)
    if path in accepted:
        add_rows(db, path, new)
        got = sorted((row[0] for row in db.get_table("t", 1).tuples()), key=repr)
        assert got == expected_values(stored, new)
        assert [type(v) for v in got] == [type(v) for v in expected_values(stored, new)]
        return
    if path == "load_df":
        pattern = (rf"^Column x \(0\) of the frame is [A-Z]+, but t/1 stores [A-Z]+ there$")
        with pytest.raises(ValueError, match=pattern):
            add_rows(db, path, new)
    else:
        signs = {stored, new} <= INTEGER_KINDS
        with pytest.raises(RuntimeError) as raised:
            add_rows(db, path, new)
        first, *details = str(raised.value).split("\n")
        assert re.match(SIGNS if signs else MISMATCH, first)
        assert details == refusal_details(stored, new, path, signs)
    assert snapshot(db) == before
    # The db goes on: t reads as before and a rule over it sees the same rows.
    db.run("g(X) :- t(X). g(X)?")
    assert sorted(map(repr, db.get_table("g").tuples())) == before[("t", 1)]


# Each program's second fact cannot join the first one's column: refused naming that fact and the two types.
MIXED = [
    ('u("abc"). u(1.5). u(X)?', MISMATCH, 'u(1.500000)', "STRING; the fact gives 1.500000: DOUBLE"),
    ('u(1.5). u("abc"). u(X)?', MISMATCH, 'u("abc")', 'DOUBLE; the fact gives "abc": STRING'),
    (f"u(-1). u({BIG}). u(X)?", SIGNS, f"u({BIG})", f"TINYINT; the fact gives {BIG}: UBIGINT"),
    (f"u({BIG}). u(-1). u(X)?", SIGNS, "u(-1)", "UBIGINT; the fact gives -1: TINYINT"),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("program,first,fact,types", MIXED)
def test_one_request_mixing_types_is_refused(program, first, fact, types, threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    db.run("kept(2). kept(X)?")
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    line, *details = str(raised.value).split("\n")
    assert re.match(first, line)
    assert details == [f"In fact: {fact}.", f"Column 1 of u/1 is {types}"]
    assert snapshot(db) == before
    db.run("q(1). q(X)?")
    assert db.get_table("q").tuples() == [(1,)]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", [False, True])
def test_unsigned_facts_meet_signed_ones_without_wrapping(threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    db.run(f"w(-1). w(10000000000). v({HALF}). v(3). w(X)? v(X)?")
    assert sorted(db.get_table("w").tuples()) == [(-1,), (10000000000,)]
    assert sorted(db.get_table("v").tuples()) == [(3,), (HALF,)]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", [False, True])
def test_a_request_that_only_reads_a_predicate_leaves_its_type(threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    values = [HALF, BIG, 5]
    db.load_df(pd.DataFrame({"y": np.array(values, dtype=np.uint64)}), "big")
    db.run("h(1). h(X) :- big(X). h(X)?")
    assert sorted(db.get_table("big").tuples()) == sorted((v,) for v in values)
    assert sorted(db.get_table("h").tuples()) == sorted((v,) for v in values + [1])
    # A second head type conflict in a later request still leaves the input alone.
    db.run("k(2.5). k(X) :- big(X). k(X)?")
    assert sorted(db.get_table("big").tuples()) == sorted((v,) for v in values)


# Requests that widen a stored column and then fail: the widened rows must come back exactly as they were.
EXACT = 9007199254740993  # 2^53 + 1: no DOUBLE holds it
FAILING_WIDENINGS = [
    ("fact widens the input", f"e({EXACT}). e(X)?",
     'e(1.5). g(X) :- e(X). s("a"). f(X) :- g(X), s(Y), X = Y. f(X)?'),
    ("rule widens the head", f"e({EXACT}). e(X)?",
     'd(1.5). e(X) :- d(X). s("a"). f(X) :- e(X), s(Y), X = Y. f(X)?'),
    ("bag counts", f"e({EXACT}). e({EXACT}). e(-4294967296). e(X)?",
     'e(1.5). g(X) :- e(X). s("a"). f(X) :- g(X), s(Y), X = Y. f(X)?'),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("label,setup,failing", FAILING_WIDENINGS, ids=[c[0] for c in FAILING_WIDENINGS])
def test_a_failed_request_leaves_widened_rows_exactly(label, setup, failing, threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    db.run(setup)
    before = snapshot(db)
    with pytest.raises(RuntimeError):
        db.run(failing)
    assert snapshot(db) == before
    assert all(type(v) is int for (v,) in db.get_table("e").tuples())
    db.run("c(X) :- e(X). c(X)?")
    assert sorted(map(repr, db.get_table("c").tuples())) == before[("e", 1)]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", [False, True])
def test_a_failed_load_df_leaves_widened_rows_exactly(threads, distinct):
    db = zelkordb.db(flags(threads, distinct))
    db.run(f"t({EXACT}, -4294967296). t(X, Y)?")
    before = snapshot(db)
    # The first column widens to DOUBLE; the second meets a string and is refused.
    with pytest.raises(ValueError, match=r"^Column b \(1\) of the frame is STRING, but t/2 stores BIGINT there$"):
        db.load_df(pd.DataFrame({"a": [0.5], "b": ["s"]}), "t")
    assert snapshot(db) == before
    assert db.get_table("t", 2).tuples() == [(EXACT, -4294967296)]


LOAD_UNDER_LIMIT = r"""
import resource, sys
import numpy as np, pandas as pd
import zelkordb
flags = {"-t": sys.argv[1]}
if sys.argv[2] == "d":
    flags["-d"] = ""
db = zelkordb.db(flags)
db.run("t(9007199254740993, -4294967296). t(X, Y)?")
frame = pd.DataFrame({"a": np.arange(8_000_000, dtype=np.float32) + 0.5, "b": np.ones(8_000_000, dtype=np.int8)})
# The workers start (and take their thread-local memory) before the limit, so only the load itself meets it.
db.load_df(frame.head(500_000), "warm")
db.remove_table("warm", 2)
vmsize = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vmsize + 100 * 2**20, resource.RLIM_INFINITY))
try:
    db.load_df(frame, "t")
    print("loaded")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(repr(db.get_table("t", 2).tuples()))
"""


@pytest.mark.release_only
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("distinct", ["n", "d"])
def test_a_load_df_out_of_memory_leaves_widened_rows_exactly(threads, distinct):
    # The frame's columns widen the stored ones (to DOUBLE and BIGINT) and storing them runs out of memory.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(zelkordb.__file__)))
    done = subprocess.run([sys.executable, "-c", LOAD_UNDER_LIMIT, str(threads), distinct], capture_output=True,
                          text=True, timeout=240, env=env)
    lines = done.stdout.splitlines()
    assert lines[-2:] == ["MemoryError", repr([(EXACT, -4294967296)])], done.stdout + done.stderr
