"""An ordinary mistake is refused with the system's own text first, then what to change: the rule, the variable
and its types, the path and why it failed, the flag and its value. A refusal leaves every stored fact as it was,
at one thread or eight."""
import os

import pytest

import zelkordb
from conftest import snapshot, stored_rows

TYPES_FILE = os.path.join(os.path.dirname(__file__), "..", "data", "parquet", "types_snappy.parquet")
# The date, text, timestamp and DECIMAL(9,2) columns of the fixture, under the names it gives them.
TYPED = f'd(D,S,TS,DEC1) :- &read_parquet("{TYPES_FILE}";;D,S,TS,DEC1). '
SELECT = "Unimplemented type for select operation!"
EXECUTE = "Unimplemented type for execute operation!"

# (id, call, exception, parts): the message starts with the first part and holds the others in their order.
REFUSALS = [
    ("string joined with a number", lambda db: db.run('edge(1,2). name("a","b"). p(X,Y) :- edge(X,Y), name(X,Y). '
                                                      'p(X,Y)?'), RuntimeError,
     [SELECT, "p(X,Y) :- edge(X,Y), name(X,Y).", "X: UTINYINT in edge/2, STRING in name/2"]),
    ("number compared with a string", lambda db: db.run('e(1). s("x"). q(X) :- e(X), s(Y), X < Y. q(X)?'),
     RuntimeError, [SELECT, "q(X) :- e(X), s(Y), X < Y.", "X: UTINYINT in e/1, Y: STRING in s/1"]),
    ("string compared with a number constant", lambda db: db.run('s("x"). q(X) :- s(X), X >= 5. q(X)?'),
     RuntimeError, [SELECT, "q(X) :- s(X), X >= 5.", "X: STRING in s/1, 5: UTINYINT"]),
    ("string and number under one variable of an atom", lambda db: db.run('e(1,"a"). q(X) :- e(X,X). q(X)?'),
     RuntimeError, [SELECT, "q(X) :- e(X,X).", "X: UTINYINT in e/2, STRING in e/2"]),
    ("string tested against a negated number", lambda db: db.run('s("a"). n(1). q(X) :- s(X), not n(X). q(X)?'),
     RuntimeError, [SELECT, "q(X) :- s(X), not n(X).", "X: STRING in s/1, UTINYINT in n/1"]),
    ("string as the group of a count", lambda db: db.run('e(1,2). s("a"). q(X,C) :- s(X), C = #count{Y : e(X,Y)}. '
                                                         'q(X,C)?'), RuntimeError,
     [SELECT, "q(X,C) :- s(X), C == #count{Y:e(X,Y)}.", "X: STRING in s/1, UTINYINT in the groups of #count"]),
    ("arithmetic compared with a string", lambda db: db.run('e(1). s("x"). q(X) :- e(X), s(Y), X + 1 < Y. q(X)?'),
     RuntimeError, [SELECT, "X+1: BIGINT, Y: STRING in s/1"]),
    ("date joined with a number", lambda db: db.run(TYPED + "n(-1). q(D) :- d(D,_,_,_), n(D). q(D)?"), RuntimeError,
     [EXECUTE, "q(D) :- d(D,_,_,_), n(D).", "D: DATE in d/4, TINYINT in n/1"]),
    ("timestamp joined with a string", lambda db: db.run(TYPED + 'x("1970-01-01"). q(T) :- d(_,_,T,_), x(T). q(T)?'),
     RuntimeError, [SELECT, "T: TIMESTAMP in d/4, STRING in x/1"]),
    ("decimal compared with a date", lambda db: db.run(TYPED + "q(C) :- d(D,_,_,C), C < D. q(C)?"), RuntimeError,
     [EXECUTE, "C: DECIMAL(9,2) in d/4, D: DATE in d/4"]),
    ("variable no atom binds", lambda db: db.run("e(1). p(X, Y) :- e(X)."), RuntimeError,
     ["aborting due to unsafe rule.", "Safety Error: p(X,Y) :- e(X). No positive atom binds Y"]),
    ("variables only a negated atom or a comparison reads", lambda db: db.run("e(1). p(X) :- e(X), not r(X,Y), Z < X."),
     RuntimeError, ["aborting due to unsafe rule.", "No positive atom binds Y, Z"]),
    ("aggregated variable nothing binds", lambda db: db.run("r(1,2). t(S) :- S = #sum{QTY : r(_,Q)}."),
     RuntimeError, ["aborting due to unsafe rule.", "Safety Error: t(S) :- S == #sum{QTY:r(_,Q)}. No positive atom "
                    "binds QTY"]),
    ("aggregated variable only a negated atom of the aggregate reads",
     lambda db: db.run("r(1,2). t(S) :- S = #min{V : r(_,Q), not r(V,_)}."), RuntimeError,
     ["aborting due to unsafe rule.", "No positive atom binds V"]),
    ("second aggregated term nothing binds", lambda db: db.run("r(1,2). t(C) :- C = #count{X, W : r(X,_)}."),
     RuntimeError, ["aborting due to unsafe rule.", "No positive atom binds W"]),
    ("csv path that does not exist", lambda db: db.run('p(X) :- &read_csv("nope.csv";;X). p(X)?'), RuntimeError,
     ["No files found in the folder: nope.csv", '"nope.csv": No such file or directory']),
    ("parquet path below a file", lambda db: db.run(f'r(X) :- &read_parquet("{TYPES_FILE}/x";;X). r(X)?'),
     RuntimeError, ["No files found in the folder: ", f'"{TYPES_FILE}/x": Not a directory']),
    ("program file that does not exist", lambda db: db.run_file("nope.dl"), RuntimeError,
     ["aborting due to parser errors.", "Can't open input", '"nope.dl": No such file or directory']),
    ("thread count that is no number", lambda db: zelkordb.db({"-t": "abc"}), ValueError,
     ['-t expects a number of threads, got "abc"']),
    ("negative thread count", lambda db: zelkordb.db({"-t": "-3"}), ValueError,
     ['-t expects a number of threads, got "-3"']),
    ("log in a folder that does not exist", lambda db: zelkordb.db({"-l": "no/such/zkdb.log"}), ValueError,
     ['Could not open log file "no/such/zkdb.log"', "No such file or directory"]),
    ("sql table that exists in no arity", lambda db: db.sql("SELECT n FROM kepts(n)"), RuntimeError,
     ["aborting due to incorrect sql.", "no such table: kepts"]),
    ("sql table of a subquery that exists in no arity",
     lambda db: db.sql("SELECT n FROM kept(n) WHERE n IN (SELECT m FROM nope/1)"), RuntimeError,
     ["aborting due to incorrect sql.", "no such table: nope"]),
    ("string compared with a number in sql", lambda db: db.sql('SELECT n FROM kept(n) WHERE n < "a"'), RuntimeError,
     [SELECT, "kept/1", "STRING"]),
]


@pytest.fixture(params=["1", "8"], ids=["t1", "t8"])
def db(request):
    db = zelkordb.db({"-t": request.param})
    db.run("kept(1). kept(2). kept(X)?")
    return db


@pytest.mark.parametrize("call, error, parts", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_mistake_is_refused_saying_what_to_change(db, call, error, parts):
    before = snapshot(db)
    with pytest.raises(error) as raised:
        call(db)
    text = str(raised.value)
    assert text.startswith(parts[0]), text
    at = len(parts[0])
    for part in parts[1:]:
        assert text.find(part, at) >= 0, f"{part!r} not after {text[:at]!r} in {text!r}"
        at = text.find(part, at) + len(part)
    assert snapshot(db) == before
    # The db goes on working, and a refused log path made no folder.
    db.run("z(1). z(X)?")
    assert db.get_table("z", 1).tuples() == [(1,)]
    assert not os.path.exists("no")


def test_types_no_kernel_compares_are_reported_once_by_eight_workers():
    db = zelkordb.db({"-t": "8"})
    # Enough rows for every worker to meet the comparison.
    facts = " ".join(f"e({i})." for i in range(200000))
    with pytest.raises(RuntimeError):
        db.run(facts + ' s("x"). q(X) :- e(X), s(Y), X < Y. q(X)?')
    with open("zkdb.log") as log:
        assert log.read().count(SELECT) == 1


@pytest.mark.parametrize("program, rows", [
    # A text against a date is read as a date, whichever side it stands on.
    ('x("1970-01-01"). q(D,X) :- d(D,_,_,_), x(X), D < X. q(D,X)?', [("-1", "1970-01-01")]),
    ('x("1970-01-01"). q(D,X) :- x(X), d(D,_,_,_), X > D. q(D,X)?', [("-1", "1970-01-01")]),
    # Numbers of different types meet by value.
    ("n(1). f(1.0). q(X) :- n(X), f(X). q(X)?", [(1,)]),
])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_types_the_kernels_compare_are_not_refused(threads, program, rows):
    db = zelkordb.db({"-t": threads})
    db.run(TYPED + program)
    assert sorted(db.get_table("q").tuples()) == rows


@pytest.mark.parametrize("program, warned, rows", [
    ("q(X) :- kept(X), emps(X, Y). q(X)?", ["emps/2"], []),
    # Another arity is another predicate; a negated or aggregated atom matches nothing as well.
    ("q(X) :- kept(X), not kept(X, 1). q(X)?", ["kept/2"], [(1,), (2,)]),
    ("q(C) :- C = #count{X : gone(X)}. q(C)?", ["gone/1"], []),
    # Defined by a rule, by facts of the request, or stored before it (even without rows): no warning.
    ("r(X) :- kept(X), X > 1. q(X) :- r(X). q(X)?", [], [(2,)]),
    ("f(2). q(X) :- kept(X), not f(X). q(X)?", [], [(1,)]),
    ("q(X) :- kept(X), empty(X). q(X)?", [], []),
])
def test_an_undefined_predicate_matches_nothing_with_a_warning_naming_it(program, warned, rows):
    db = zelkordb.db({"-t": "2"})
    db.run("kept(1). kept(2). kept(X)? empty(X) :- kept(X), X > 9. empty(X)?")
    before = open("zkdb.log").read()
    db.run(program)
    logged = open("zkdb.log").read()[len(before):]
    named = [line.split("Predicate ")[1].split(" ")[0] for line in logged.splitlines()
             if "is not defined: its atoms match nothing" in line]
    assert named == warned
    assert "ERROR" not in logged
    assert stored_rows(db, "q") == rows
