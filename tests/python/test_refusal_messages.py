"""The mistakes a new user meets first are refused saying what and where: the system's own text first, then the
character, rule, variable, cycle, column or flag, and what to write instead; each stream shows the refusal once."""
import datetime
import json
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import module_env, snapshot

NAMES = "(names are ASCII letters, digits and _; other characters belong in quoted strings)"
UNSTRATIFIED = "Unstratified predicates currently not supported :("
UNTYPED = "Invalid type conversion from ConstantType"
STAMPS = pd.DataFrame({"i": [1, 2], "t": pd.to_datetime(["2020-01-01", "2021-01-01"])})
DATES = pd.DataFrame({"i": [1, 2], "t": [datetime.date(2020, 1, 1), datetime.date(2021, 1, 1)]})
TEXTS = pd.DataFrame({"i": [1, 2], "t": ["a", "b"]})


class Loaded:
    """A program over a frame loaded as ts/2 before the refused request."""

    def __init__(self, frame, program):
        self.frame, self.program = frame, program

    def __call__(self, db):
        db.run(self.program)


# (id, call, parts): the message starts with the first part and holds the others in their order.
MISTAKES = [
    ("accented name", lambda db: db.run("café(1). café(X)?"),
     ["aborting due to parser errors.", "Lexical syntax error (é): line 1, column 4:",
      '"é" cannot start or continue a name', NAMES, "café(1). café(X)?"]),
    ("accented variable", lambda db: db.run("p(1). q(Über) :- p(Über)."),
     ["aborting due to parser errors.", "Lexical syntax error (Ü): line 1, column 9:", NAMES]),
    ("stray letter on a later line", lambda db: db.run('p("é").\nq(1). ü'),
     ["aborting due to parser errors.", "Lexical syntax error (ü): line 2, column 7:", "q(1). ü"]),
    ("timestamp divided by a number", Loaded(STAMPS, "r(I,D) :- ts(I,T), D = T / 86400000000. r(I,D)?"),
     [UNTYPED, "In rule: r(I,D) :- ts(I,T), D == T/86400000000.", "T: TIMESTAMP in ts/2",
      "arithmetic (+ - * /) takes numbers", '.astype("int64")']),
    ("timestamp plus zero", Loaded(STAMPS, "r(I,D) :- ts(I,T), D = T + 0. r(I,D)?"),
     [UNTYPED, "D == T+0.", "T: TIMESTAMP in ts/2"]),
    ("timestamp times one", Loaded(STAMPS, "r(I,D) :- ts(I,T), D = T * 1. r(I,D)?"),
     [UNTYPED, "D == T*1.", "T: TIMESTAMP in ts/2"]),
    ("date plus a number", Loaded(DATES, "r(I,D) :- ts(I,T), D = 1 + T. r(I,D)?"),
     [UNTYPED, "D == 1+T.", "T: ", " in ts/2", "takes numbers"]),
    ("text plus a number", Loaded(TEXTS, "r(I,D) :- ts(I,T), D = T - 1. r(I,D)?"),
     [UNTYPED, "D == T-1.", "T: STRING in ts/2"]),
    ("number plus a string constant", lambda db: db.run('n(1). r(D) :- n(X), D = X + "a". r(D)?'),
     [UNTYPED, 'D == X+"a".', '"a": STRING', "takes numbers"]),
    ("aggregate over its own head", lambda db: db.run("e(1,2). d(Y,M) :- e(X,Y), M = #min{V : d(X,V)}. d(X,Y)?"),
     [UNSTRATIFIED, "The cycle of d/2 goes through", "In rule: d(Y,M) :- e(X,Y), M == #min{V:d(X,V)}."]),
    ("negation of its own head", lambda db: db.run("n(1). win(X) :- n(X), not win(X). win(X)?"),
     [UNSTRATIFIED, "The cycle of win/1 goes through", "In rule: win(X) :- n(X), not win(X)."]),
    ("negation across three rules",
     lambda db: db.run("e(1). p(X) :- q(X). q(X) :- e(X), not r(X). r(X) :- p(X). p(X)?"),
     [UNSTRATIFIED, "The cycle of p/1, q/1, r/1 goes through", "In rule: q(X) :- e(X), not r(X)."]),
    ("anonymous variable in a negated atom", lambda db: db.run("e(1). q(X) :- e(X), not e(_). q(X)?"),
     ["aborting due to unsafe rule.", "Safety Error: q(X) :- e(X), not e(_).",
      "_ cannot stand in a negated atom (not e(_))", "bind it in a positive atom"]),
    ("anonymous variable in a head", lambda db: db.run("e(1). q(_) :- e(X). q(X)?"),
     ["aborting due to unsafe rule.", "Safety Error: q(_) :- e(X).", "_ cannot stand in a head (q(_))"]),
    ("string constants shown with their quotes", lambda db: db.run('e(1). n(2). p(X) :- e(X), n(Y), X == "a". p(X)?'),
     ["Unimplemented type for select operation!", 'In rule: p(X) :- e(X), n(Y), X == "a".', '"a": STRING']),
    ("empty and blank strings shown with their quotes",
     lambda db: db.run('e(1). p(X) :- e(X), X != "", X < "a b". p(X)?'),
     ["Unimplemented type for select operation!", 'In rule: p(X) :- e(X), X != "", X < "a b".']),
    ("quoted string in an unsafe rule", lambda db: db.run("e(1). p(X,Y) :- e(X), X = 'x y'."),
     ["aborting due to unsafe rule.", "Safety Error: p(X,Y) :- e(X), X == \"x y\". No positive atom binds Y"]),
]


@pytest.fixture(params=["1", "8"], ids=["t1", "t8"])
def db(request):
    db = zelkordb.db({"-t": request.param})
    db.run("kept(1). kept(2). kept(X)?")
    return db


def assert_parts(text, parts):
    assert text.startswith(parts[0]), text
    at = len(parts[0])
    for part in parts[1:]:
        found = text.find(part, at)
        assert found >= 0, f"{part!r} not after {text[:at]!r} in {text!r}"
        at = found + len(part)


@pytest.mark.parametrize("call, parts", [case[1:] for case in MISTAKES], ids=[case[0] for case in MISTAKES])
def test_mistake_names_what_and_where_once_per_stream(db, capfd, call, parts):
    if isinstance(call, Loaded):
        db.load_df(call.frame, "ts")
    before = snapshot(db)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        call(db)
    assert_parts(str(raised.value), parts)
    out, err = capfd.readouterr()
    # The refusal's own line: on standard error by the handler, on standard output by the echoed log.
    first = parts[1] if parts[0].startswith("aborting") else parts[0]
    assert err.count(first) <= 1 and out.count(first) == 1, (out, err)
    with open("zkdb.log") as log:
        assert log.read().count(first) == 1
    assert snapshot(db) == before
    db.run("z(1). z(X)?")
    assert db.get_table("z", 1).tuples() == [(1,)]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_arithmetic_the_kernels_compute_is_not_refused(threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"i": [1, 2], "n": [10, 20]}), "ts")
    db.run("r(I,D) :- ts(I,N), D = N / 5 + 1. r(I,D)?")
    assert sorted(db.get_table("r", 2).tuples()) == [(i, n // 5 + 1) for i, n in [(1, 10), (2, 20)]]


# (frame column, dtype shown): each is refused naming the column, and the conversion the message offers loads.
REFUSED_COLUMNS = [
    (pd.array([True, False], dtype="boolean"), "boolean"),
    (pd.array([True, None], dtype="boolean"), "boolean"),
    (pd.array([1, 255], dtype="UInt8"), "UInt8"),
    (pd.array([1, None], dtype="UInt8"), "UInt8"),
    (pd.array([1, None], dtype="UInt32"), "UInt32"),
    (pd.array([1, 2], dtype="UInt64"), "UInt64"),
    (pd.array([1.5, None], dtype="Float64"), "Float64"),
    (pd.array([1.5, None], dtype="Float32"), "Float32"),
    (pd.period_range("2020-01", periods=2, freq="M"), "period[M]"),
    (pd.arrays.SparseArray([1, 0]), "Sparse[int64, 0]"),
    (pd.interval_range(0, 2), "interval[int64, right]"),
    (np.array([1 + 2j, 3], dtype=np.complex128), "complex128"),
    (np.array([1.5, 2], dtype=np.float16), "float16"),
]


@pytest.mark.parametrize("values, dtype", REFUSED_COLUMNS, ids=[case[1] + str(i) for i, case in
                                                                 enumerate(REFUSED_COLUMNS)])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_refused_dtype_names_column_dtype_and_a_conversion_that_loads(threads, values, dtype):
    db = zelkordb.db({"-t": threads})
    df = pd.DataFrame({"n": [1, 2], "my col": values})
    with pytest.raises(ValueError) as raised:
        db.load_df(df, "t")
    text = str(raised.value)
    assert_parts(text, [f"unsupported python type {dtype}", f"column my col (dtype {dtype}) cannot be loaded",
                        'df["my col"] = '])
    assert db.get_output_predicates() == []
    # Where values are missing, the alternative the message gives for them.
    offered = re.search(r'df\["my col"\] = (.+?)(?:, or (.+) where values are missing)?$', text)
    missing = pd.Series(values).isna().any()
    conversion = offered.group(2) if missing and offered.group(2) else offered.group(1)
    df["my col"] = eval(conversion, {"df": df})
    db.load_df(df, "t")
    assert len(db.get_table("t", 2)) == 2


@pytest.mark.parametrize("alias, message", [("T", "^Alias must start"), ("t x", "^Alias must match")])
def test_bad_alias_is_a_value_error(alias, message):
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(ValueError, match=message):
        db.load_df(pd.DataFrame({"n": [1]}), alias)
    with pytest.raises(ValueError, match=message):
        db.sql("SELECT n FROM t(n)", alias=alias)


# The refusal of a request whose worker threads cannot start at "-t 4000", as a child's line prints it.
WORKERS_REFUSED = re.compile(r"RAISED Resource temporarily unavailable: the worker threads could not be started "
                             r"\(\d+ of 4000 started\); the -t flag asks for 4000 threads: give a smaller -t")


def child_tagged_lines(code, tags, cwd=None):
    """Runs `code` in a child interpreter; its stdout lines that open with one of `tags`, and the whole run."""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            env=module_env(), cwd=cwd)
    return [line for line in result.stdout.splitlines() if line.startswith(tags)], result


# The sanitizers' shadow memory does not fit under the address-space limit.
@pytest.mark.release_only
@pytest.mark.parametrize("rows", [1, 20_000])
def test_worker_threads_that_cannot_start_are_named_with_the_flag(rows):
    # Too little address space for four thousand thread stacks (of 2 MiB or more each): the refusal says how many
    # started, of how many, and the system's reason first. A request whose every pass is one task (a one-row table's)
    # runs on the calling thread and needs none.
    code = (
        "import resource, numpy, pandas, zelkordb\n"
        "db = zelkordb.db({'-t': '4000'})\n"
        f"db.load_df(pandas.DataFrame({{'x': numpy.arange({rows}, dtype=numpy.int64)}}), 'e')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, 4_000_000_000))\n"
        "try:\n"
        "    db.run('p(X) :- e(X), X >= 0. p(X)?')\n"
        "    print('ROWS', len(db.get_table('p', 1)))\n"
        "except RuntimeError as error:\n"
        "    print('RAISED', error)\n"
    )
    ended, result = child_tagged_lines(code, ("RAISED", "ROWS"))
    assert len(ended) == 1, result.stdout + result.stderr
    if rows == 1:
        assert ended == ["ROWS 1"], result.stdout + result.stderr
        assert "could not be started" not in result.stderr
        return
    assert WORKERS_REFUSED.fullmatch(ended[0]), ended[0]
    assert result.stderr.count("the worker threads could not be started") == 1


# Requests refused at their workers' start, with later work of three kinds: the exit rules of a later stratum, a
# recursion whose delta doubles every iteration (past 4096 rows, two tasks, at the thirteenth), and an aggregate over
# a big table in a later stratum. Their two writes share their first pass, which needs the workers already: the next
# test has its start refused after passes that derived rows and wrote.
LATE_STARTS = {
    "later stratum": "b(X) :- big(X), not a(X). b(X)?",
    "growing recursion": "bit(0). bit(1). r(1). r(Y) :- r(X), bit(D), Y = 2 * X + D, Y < 100000. r(X)?",
    "later aggregate": "g(K, C) :- a(K), C = #count{V : big(V)}. g(K, C)?",
}


# The sanitizers' shadow memory does not fit under the address-space limit.
@pytest.mark.release_only
@pytest.mark.parametrize("late", LATE_STARTS.values(), ids=LATE_STARTS.keys())
def test_workers_that_cannot_start_after_earlier_passes_leave_the_db_as_before(tmp_path, late):
    # The earlier passes' rows, their file and the stored predicates are taken back with the request; the threads
    # that did start are joined, and the next request, of one task a pass, answers with none.
    code = (
        "import json, os, resource, numpy, pandas, zelkordb\n"
        "def threads():\n"
        "    return len(os.listdir('/proc/self/task'))\n"
        "db = zelkordb.db({'-t': '4000'})\n"
        "db.load_df(pandas.DataFrame({'x': numpy.arange(20_000, dtype=numpy.int64)}), 'big')\n"
        "db.run('k(1). k(2). keep(X) :- k(X). keep(X)? &write_csv(\"o.csv\";single_file=1;X) :- keep(X).')\n"
        "before = threads()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
        "try:\n"
        "    db.run('s(7). keep(X) :- s(X). a(X) :- s(X). a(Y) :- a(X), Y = X + 1, Y < 5. a(X)? '\n"
        "           '&write_csv(\"o.csv\";single_file=1;X) :- a(X). &write_csv(\"n.csv\";single_file=1;X) :- a(X). '\n"
        f"           '{late}')\n"
        "    print('ANSWERED')\n"
        "except RuntimeError as error:\n"
        "    print('RAISED', error)\n"
        "stored = sorted('%s/%d' % p for p in db.get_output_predicates())\n"
        "print('KEPT', json.dumps([threads() - before, stored, sorted(db.get_table('keep', 1).tuples())]))\n"
        "db.run('z(X) :- keep(X), X > 1. z(X)?')\n"
        "print('NEXT', json.dumps(db.get_table('z', 1).tuples()))\n"
    )
    lines, result = child_tagged_lines(code, ("RAISED", "ANSWERED", "KEPT", "NEXT"), tmp_path)
    assert [line.split()[0] for line in lines] == ["RAISED", "KEPT", "NEXT"], result.stdout + result.stderr
    assert WORKERS_REFUSED.fullmatch(lines[0]), lines[0]
    assert json.loads(lines[1][len("KEPT "):]) == [0, ["big/1", "keep/1"], [[1], [2]]]
    assert json.loads(lines[2][len("NEXT "):]) == [[2]]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "zkdb.log") == ["o.csv"]
    assert (tmp_path / "o.csv").read_text().split() == ["X", "1", "2"]
    assert result.stderr.count("the worker threads could not be started") == 1


# One pipeline a pass up to the write, so every pass before it is one task and runs on the calling thread: each rule
# reads the head of the one before, and `c` reads a predicate of no rows, so its pass has no task and the write's pass
# is the write alone. The parts after it read `c`, and each needs the workers.
ONE_TASK_PASSES = ("s(7). s(7). keep(X) :- s(X). pair(X, Y) :- keep(X), Y = X + 1. z0 :- pair(X, Y), X > 4. "
                   "a(X) :- keep(X), z0. a(Y) :- a(X), Y = X + 1, Y < 12. a(X)? ")
WRITE_THEN_START = [
    ("overwrite, later stratum", '&write_csv("o.csv";single_file=1;X) :- a(X).', "b(X) :- big(X), not c(X). b(X)?"),
    ("append, growing recursion", '&write_csv("o.csv";single_file=1,mode="append";X) :- a(X).',
     "bit(0). bit(1). g(X) :- keep(X), not c(X). g(Y) :- g(X), bit(D), Y = 2 * X + D, Y < 100000. g(X)?"),
    ("new file, aggregate", '&write_csv("n.csv";single_file=1;X) :- a(X).',
     "h(K, C) :- a(K), C = #count{V : big(V), not c(V)}. h(K, C)?"),
    ("parquet, into stored", '&write_parquet("o.parquet";single_file=1;X) :- a(X).',
     "more(X) :- big(X), X > 19990, not c(X). more(X)? w0 :- big(X), X > 5000, not c(X). w0?"),
]


# The sanitizers' shadow memory does not fit under the address-space limit.
@pytest.mark.release_only
@pytest.mark.parametrize("write, start", [case[1:] for case in WRITE_THEN_START],
                         ids=[case[0] for case in WRITE_THEN_START])
def test_workers_that_cannot_start_after_passes_of_one_task_wrote_and_derived_leave_all_as_before(tmp_path, write,
                                                                                                  start):
    # The rows those passes added to stored bags of 0, 1 and 2 columns and the file their write left waiting are taken
    # back with the request. A second db given the same rows shows that those passes run without the workers.
    code = (
        "import json, os, resource, numpy, pandas, zelkordb\n"
        "def threads():\n"
        "    return len(os.listdir('/proc/self/task'))\n"
        "def stored(db):\n"
        "    return {'%s/%d' % p: sorted(map(repr, db.get_table(*p).tuples())) for p in db.get_output_predicates()}\n"
        "def files():\n"
        "    names = [n for n in sorted(os.listdir('.')) if n.endswith(('.csv', '.parquet'))]\n"
        "    return {n: open(n, 'rb').read().hex() for n in names}\n"
        "os.mkdir('alone')\n"
        "for folder in ('alone', '.'):\n"
        "    os.chdir(folder)\n"
        "    db = zelkordb.db({'-t': '4000'})\n"
        "    db.load_df(pandas.DataFrame({'x': numpy.arange(20_000, dtype=numpy.int64)}), 'big')\n"
        "    db.run('k(1). k(2). k(2). keep(X) :- k(X). keep(X)? z0. z0. z0? pair(X, Y) :- k(X), Y = X * 2. '\n"
        "           'pair(X, Y)? &write_csv(\"o.csv\";single_file=1;X) :- keep(X). '\n"
        "           '&write_parquet(\"o.parquet\";single_file=1;X) :- keep(X).')\n"
        "    if folder == 'alone':\n"
        "        alone, written = db, files()\n"
        "        resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
        f"        alone.run({json.dumps(ONE_TASK_PASSES + write)})\n"
        "        print('ALONE', json.dumps([sorted(alone.get_table('a', 1).tuples()), files() != written]))\n"
        "        os.chdir('..')\n"
        "        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))\n"
        "before = [threads(), stored(db), files()]\n"
        "resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
        "try:\n"
        f"    db.run({json.dumps(ONE_TASK_PASSES + write + ' c(X) :- none(X), a(X). ' + start)})\n"
        "    print('ANSWERED')\n"
        "except RuntimeError as error:\n"
        "    print('RAISED', error)\n"
        "print('KEPT', json.dumps([threads() == before[0], stored(db) == before[1], files() == before[2]]))\n"
        "db.run('y(X) :- keep(X), X > 1. y(X)?')\n"
        "print('NEXT', json.dumps(sorted(db.get_table('y', 1).tuples())))\n"
    )
    lines, result = child_tagged_lines(code, ("ALONE", "RAISED", "ANSWERED", "KEPT", "NEXT"), tmp_path)
    assert [line.split()[0] for line in lines] == ["ALONE", "RAISED", "KEPT", "NEXT"], result.stdout + result.stderr
    # The passes before the start derive rows, and their write changes the files, without the workers.
    assert json.loads(lines[0][len("ALONE "):]) == [[[x] for x in range(1, 12)], True]
    assert WORKERS_REFUSED.fullmatch(lines[1]), lines[1]
    assert lines[2] == "KEPT [true, true, true]", result.stdout + result.stderr
    assert json.loads(lines[3][len("NEXT "):]) == [[2], [2]]
    assert result.stderr.count("the worker threads could not be started") == 1


FACTS = [(1, 5), (1, 6), (2, 7), (3, 1), (3, 9)]


def top(rows, key, n):
    return sorted(sorted(set(rows), key=key)[:n])


# (program after the facts, head arity, expected rows under "-d"), computed from FACTS apart from the engine.
ONE_LINE_DIRECTIVES = [
    ("#limit 2 #order_by X ASC p(X) :- e(X,_). p(X)?", 1, top([(x,) for x, _ in FACTS], lambda r: r, 2)),
    ("#limit 2 #order_by X DESC p(X) :- e(X,_). p(X)?", 1, top([(x,) for x, _ in FACTS], lambda r: -r[0], 2)),
    ("#limit 1 #order_by Y desc, X asc p(X,Y) :- e(X,Y). p(X,Y)?", 2, top(FACTS, lambda r: (-r[1], r[0]), 1)),
    ("#order_by Y #limit 3 p(X,Y) :- e(X,Y). p(X,Y)?", 2, top(FACTS, lambda r: (r[1], r[0]), 3)),
    ("#limit 2 #order_by X description(X) :- e(X,_). description(X)?", 1,
     top([(x,) for x, _ in FACTS], lambda r: r, 2)),
    ("#limit 2 % the two smallest\np(X) :- e(X,_). p(X)?", 1, top([(x,) for x, _ in FACTS], lambda r: r, 2)),
]


@pytest.mark.parametrize("program, arity, rows", ONE_LINE_DIRECTIVES,
                         ids=[case[0].split(" :-")[0] for case in ONE_LINE_DIRECTIVES])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_directive_ends_at_its_value(threads, program, arity, rows):
    db = zelkordb.db({"-t": threads, "-d": ""})
    db.run(" ".join(f"e({x},{y})." for x, y in FACTS) + " " + program)
    head = program.split(" :-")[0].split()[-1].split("(")[0]
    assert sorted(db.get_table(head, arity).tuples()) == rows


@pytest.mark.parametrize("threads", ["1", "8"])
def test_readme_limit_example_on_one_line_keeps_a_repeat_without_distinct(threads):
    db = zelkordb.db({"-t": threads})
    db.run("e(1,5). e(1,6). e(2,7). #limit 2 #order_by X ASC p(X) :- e(X,_). p(X)?")
    # Without "-d" a repeat takes a place: the two smallest of 1, 1, 2.
    assert sorted(db.get_table("p", 1).tuples()) == sorted([(x,) for x in [1, 1, 2]])[:2]


def test_untyped_arithmetic_is_refused_once_by_eight_workers():
    db = zelkordb.db({"-t": "8"})
    # Enough rows for every worker to meet the assignment, were it left to evaluation.
    db.load_df(pd.DataFrame({"i": range(200000), "t": pd.Timestamp("2020-01-01")}), "ts")
    with pytest.raises(RuntimeError, match="^" + re.escape(UNTYPED) + "\nIn rule: "):
        db.run("r(I,D) :- ts(I,T), D = T / 7. r(I,D)?")
    with open("zkdb.log") as log:
        assert log.read().count(UNTYPED) == 1
