"""Each external atom takes a fixed set of named parameters. One it does not take (misspelt, in other capitals, or
another atom's) is refused before anything runs, naming the atom, the parameter and those it takes; every
parameter it takes keeps its effect, in Datalog and through SQL."""
import csv
import os

import pandas as pd
import pytest

import zelkordb
from conftest import snapshot, tree

# The parameters each atom takes, as the user's guide lists them.
TAKES = {
    "&read_csv": ["sep", "delim", "columns", "header", "quote", "escape", "auto_detect", "all_varchar",
                  "sample_size", "sample_chunks", "compression", "columns_mapping"],
    "&write_csv": ["mode", "columns", "header", "sep", "delim", "quote", "escape", "partitions", "single_file"],
    "&read_parquet": ["binary_as_string", "columns_mapping"],
    "&write_parquet": ["mode", "codec", "single_file", "columns"],
    "&gen_id": [],
    "&like": [],
    "&pandas_scan": [],
}
FRAME = pd.DataFrame({"a": [1]})


def refusal(atom, names):
    """The first line of the refusal of `names` given to `atom`: both lists in alphabetical order."""
    given = ", ".join(f'"{name}"' for name in sorted(names))
    taken = sorted(TAKES[atom])
    takes = "it takes: " + ", ".join(taken) if taken else "it takes none"
    return f"Error, {atom} does not take the parameter{'s' if len(names) > 1 else ''} {given}; {takes}."


def header_file():
    open("h.csv", "w").write("X,Y\n1,2\n")


def parquet_file():
    zelkordb.db({"-t": "1"}).run('s("a"). &write_parquet("s.parquet";single_file=1;X) :- s(X).')


def rows(predicate, arity):
    return lambda db: sorted(db.get_table(predicate, arity).tuples())


def text_of(path):
    return lambda db: open(path, newline="").read()


def csv_rows(path):
    """The rows of a CSV file as Python's csv module reads them, header included."""
    def read(db):
        with open(path, newline="") as handle:
            return list(csv.reader(handle))
    return read


def parquet_rows(path, variables):
    def read(db):
        db.run(f'back({variables}) :- &read_parquet("{path}";;{variables}). back({variables})?')
        return sorted(db.get_table("back", variables.count(",") + 1).tuples())
    return read


def parquet_files(folder):
    return lambda db: len([name for name in os.listdir(folder) if name.endswith(".parquet")])


def sql(statement):
    return lambda db: db.sql(statement)


def datalog(program):
    return lambda db: db.run(program)


def loaded_e(db):
    db.load_df(pd.DataFrame({"x": [1, 2]}), "e")


# (id, setup, request, atom, the parameters it does not take, whether the refusal shows the rule)
UNTAKEN = [
    ("partitions of a parquet write", lambda: None,
     datalog('n(1,2). &write_parquet("pq"; partitions="D"; D, X) :- n(D, X).'), "&write_parquet", ["partitions"],
     True),
    ("csv compression given to a parquet write", lambda: None,
     datalog('n(1). &write_parquet("pq"; compression="SNAPPY"; X) :- n(X).'), "&write_parquet", ["compression"],
     True),
    ("parquet codec given to a csv write", lambda: None,
     datalog('n(1). &write_csv("out"; codec="GZIP"; X) :- n(X).'), "&write_csv", ["codec"], True),
    ("misspelt single_file", lambda: None,
     datalog('n(1). &write_csv("out.csv"; singlefile=1; X) :- n(X).'), "&write_csv", ["singlefile"], True),
    ("partition in the singular", lambda: None,
     datalog('n(1,2). &write_csv("out"; partition="X"; X, Y) :- n(X, Y).'), "&write_csv", ["partition"], True),
    ("header in capitals", header_file,
     datalog('r(X,Y) :- &read_csv("h.csv"; HEADER=1; X, Y). r(X,Y)?'), "&read_csv", ["HEADER"], True),
    ("misspelt separator", header_file,
     datalog('r(X,Y) :- &read_csv("h.csv"; seperator=",", columns="X:BIGINT;Y:BIGINT"; X, Y). r(X,Y)?'),
     "&read_csv", ["seperator"], True),
    ("two misspelt beside a right one", header_file,
     datalog('r(X,Y) :- &read_csv("h.csv"; hedaer=1, sep=",", delimiter=","; X, Y). r(X,Y)?'), "&read_csv",
     ["hedaer", "delimiter"], True),
    ("csv skip_rows", header_file,
     datalog('r(X,Y) :- &read_csv("h.csv"; skip_rows=1; X, Y). r(X,Y)?'), "&read_csv", ["skip_rows"], True),
    ("csv read inside an aggregate", header_file,
     datalog('c(N) :- N = #count{X : &read_csv("h.csv"; head=1; X, Y)}. c(N)?'), "&read_csv", ["head"], True),
    ("csv columns given to a parquet read", parquet_file,
     datalog('r(X) :- &read_parquet("s.parquet"; columns="X:STRING"; X). r(X)?'), "&read_parquet", ["columns"],
     True),
    ("csv header given to a parquet read", parquet_file,
     datalog('r(X) :- &read_parquet("s.parquet"; header=1; X). r(X)?'), "&read_parquet", ["header"], True),
    ("any parameter of an id", lambda: None,
     datalog('n(1). k(X, I) :- n(X), &gen_id(; start=10; I). k(X, I)?'), "&gen_id", ["start"], True),
    ("any parameter of a pattern", lambda: None,
     datalog('s("ab"). r(S) :- s(S), &like("a%"; case="insensitive"; S). r(S)?'), "&like", ["case"], True),
    ("any parameter of a frame scan", lambda: None,
     datalog(f'u(A) :- &pandas_scan({id(FRAME)}; rows=1; A). u(A)?'), "&pandas_scan", ["rows"], True),
    ("sql file source", header_file,
     sql("SELECT t.X FROM &read_csv('h.csv'; hedaer=1) AS t"), "&read_csv", ["hedaer"], False),
    ("sql export", lambda: None, sql("COPY (SELECT t.x FROM kept(x) AS t) TO 'out.csv' (codec='ZSTD')"),
     "&write_csv", ["codec"], True),
    # A name with a capital is a name to SQL as to Datalog, refused as "HEADER" is there.
    ("sql file source, header with a capital", header_file,
     sql("SELECT t.X FROM &read_csv('h.csv'; Header=1) AS t"), "&read_csv", ["Header"], False),
    ("sql file source of a subquery, in capitals beside a right one", header_file,
     sql("SELECT k.x FROM kept(x) AS k WHERE k.x IN (SELECT t.X FROM &read_csv('h.csv'; SEP=',', header=1, "
         "Quote='x') AS t)"), "&read_csv", ["Quote", "SEP"], False),
    ("sql export, header with a capital", lambda: None,
     sql("COPY (SELECT t.x FROM kept(x) AS t) TO 'out.csv' (Header=0)"), "&write_csv", ["Header"], True),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("setup, request_, atom, names, shows_rule", [case[1:] for case in UNTAKEN],
                         ids=[case[0] for case in UNTAKEN])
def test_parameter_an_atom_does_not_take_is_refused_naming_those_it_takes(setup, request_, atom, names, shows_rule,
                                                                          threads):
    setup()
    db = zelkordb.db({"-t": str(threads)})
    db.run("kept(1). kept(X)?")
    facts = snapshot(db)
    files = tree()
    with pytest.raises(RuntimeError) as raised:
        request_(db)
    lines = str(raised.value).split("\n")
    assert lines[0] == refusal(atom, names)
    if shows_rule:
        assert lines[1].startswith("In rule: ") and atom in lines[1], lines
    assert snapshot(db) == facts
    assert tree() == files


@pytest.mark.parametrize("threads", [1, 8])
def test_refusal_comes_before_the_first_stratum_runs(threads):
    db = zelkordb.db({"-t": str(threads)})
    # The write of first.csv and the query of m stand in a stratum before the one that reads `later`.
    program = ('n(1,2). n(3,4). c(3). m(D) :- n(D,_). m(D)? &write_csv("first.csv"; single_file=1; D) :- m(D). '
               'later(D,X) :- n(D,X), not c(D). &write_parquet("pq"; partitions="D"; D, X) :- later(D, X).')
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    assert str(raised.value).split("\n")[0] == refusal("&write_parquet", ["partitions"])
    assert not os.path.exists("first.csv")
    assert not os.path.exists("pq")
    assert "m" not in [name for name, _ in db.get_output_predicates()]


def written_before(text, path="out.csv"):
    return lambda: open(path, "w").write(text)


def parquet_folder_written():
    zelkordb.db({"-t": "1"}).run('n(5). &write_parquet("pq";;X) :- n(X).')


# (atom, parameter, setup, request with {name}, what to look at, what it shows): each documented parameter, with
# the effect it has when given.
TAKEN = [
    ("&read_csv", "sep", lambda: open("semi.csv", "w").write("X;Y\n1;2\n"),
     'r(X,Y) :- &read_csv("semi.csv"; {name}=";", header=1, columns="X:BIGINT;Y:BIGINT"; X, Y). r(X,Y)?',
     rows("r", 2), [(1, 2)]),
    ("&read_csv", "delim", lambda: open("semi.csv", "w").write("X;Y\n1;2\n"),
     'r(X,Y) :- &read_csv("semi.csv"; {name}=";", header=1, columns="X:BIGINT;Y:BIGINT"; X, Y). r(X,Y)?',
     rows("r", 2), [(1, 2)]),
    ("&read_csv", "columns", header_file,
     'r(X,Y) :- &read_csv("h.csv"; header=1, {name}="X:STRING;Y:STRING"; X, Y). r(X,Y)?', rows("r", 2),
     [("1", "2")]),
    ("&read_csv", "header", header_file,
     'r(X,Y) :- &read_csv("h.csv"; {name}=0, columns="X:STRING;Y:STRING"; X, Y). r(X,Y)?', rows("r", 2),
     [("1", "2"), ("X", "Y")]),
    ("&read_csv", "quote", lambda: open("q.csv", "w").write("X,Y\n'a,b',1\n"),
     'r(X,Y) :- &read_csv("q.csv"; sep=",", {name}="\'", header=1, columns="X:STRING;Y:BIGINT"; X, Y). r(X,Y)?',
     rows("r", 2), [("a,b", 1)]),
    ("&read_csv", "escape", lambda: open("e.csv", "w").write('X,Y\n"a#"b",1\n'),
     'r(X,Y) :- &read_csv("e.csv"; sep=",", {name}="#", header=1, columns="X:STRING;Y:BIGINT"; X, Y). r(X,Y)?',
     rows("r", 2), [('a"b', 1)]),
    ("&read_csv", "auto_detect", header_file,
     'r(X,Y) :- &read_csv("h.csv"; {name}=1, columns="X:STRING;Y:STRING"; X, Y). r(X,Y)?', rows("r", 2),
     [("1", "2")]),
    ("&read_csv", "all_varchar", header_file,
     'r(X,Y) :- &read_csv("h.csv"; {name}=1; X, Y). r(X,Y)?', rows("r", 2), [("1", "2")]),
    ("&read_csv", "sample_size", header_file,
     'r(X,Y) :- &read_csv("h.csv"; {name}=1; X, Y). r(X,Y)?', rows("r", 2), [(1, 2)]),
    ("&read_csv", "sample_chunks", header_file,
     'r(X,Y) :- &read_csv("h.csv"; {name}=1; X, Y). r(X,Y)?', rows("r", 2), [(1, 2)]),
    ("&read_csv", "compression", header_file,
     'r(X,Y) :- &read_csv("h.csv"; {name}="none"; X, Y). r(X,Y)?', rows("r", 2), [(1, 2)]),
    ("&read_csv", "columns_mapping", header_file,
     'r(A,B) :- &read_csv("h.csv"; {name}="A:Y;B:X"; A, B). r(A,B)?', rows("r", 2), [(2, 1)]),
    ("&write_csv", "mode", written_before("X\n7\n"),
     'n(1). &write_csv("out.csv"; single_file=1, {name}="append"; X) :- n(X).', text_of("out.csv"), "X\n7\n1\n"),
    ("&write_csv", "columns", lambda: None,
     'n(1). &write_csv("out.csv"; single_file=1, {name}="a"; X) :- n(X).', text_of("out.csv"), "a\n1\n"),
    ("&write_csv", "header", lambda: None,
     'n(1). &write_csv("out.csv"; single_file=1, {name}=0; X) :- n(X).', text_of("out.csv"), "1\n"),
    ("&write_csv", "sep", lambda: None,
     'n(1,2). &write_csv("out.csv"; single_file=1, {name}=":"; X, Y) :- n(X, Y).', text_of("out.csv"),
     "X:Y\n1:2\n"),
    ("&write_csv", "delim", lambda: None,
     'n(1,2). &write_csv("out.csv"; single_file=1, {name}=":"; X, Y) :- n(X, Y).', text_of("out.csv"),
     "X:Y\n1:2\n"),
    ("&write_csv", "quote", lambda: None,
     's("a,b"). &write_csv("out.csv"; single_file=1, {name}="\'"; X) :- s(X).', text_of("out.csv"),
     "X\n'a,b'\n"),
    ("&write_csv", "escape", lambda: None,
     's("a\'b"). &write_csv("out.csv"; single_file=1, quote="\'", {name}="#"; X) :- s(X).', text_of("out.csv"),
     "X\n'a#'b'\n"),
    ("&write_csv", "partitions", lambda: None,
     'n(1,2). n(3,4). &write_csv("out"; {name}="X"; X, Y) :- n(X, Y).',
     lambda db: sorted(os.listdir("out")), ["X=1", "X=3"]),
    ("&write_csv", "single_file", lambda: None,
     'n(1). &write_csv("out.csv"; {name}=1; X) :- n(X).', csv_rows("out.csv"), [["X"], ["1"]]),
    ("&write_parquet", "mode", parquet_folder_written,
     'n(1). &write_parquet("pq"; {name}="append"; X) :- n(X).', parquet_files("pq"), 2),
    ("&write_parquet", "codec", lambda: None,
     'n(1). &write_parquet("out.parquet"; single_file=1, {name}="ZSTD"; X) :- n(X).',
     parquet_rows("out.parquet", "X"), [(1,)]),
    ("&write_parquet", "single_file", lambda: None,
     'n(1). &write_parquet("out.parquet"; {name}=1; X) :- n(X).', parquet_rows("out.parquet", "X"), [(1,)]),
    ("&write_parquet", "columns", lambda: None,
     'n(1). &write_parquet("out.parquet"; single_file=1, {name}="a"; X) :- n(X).',
     parquet_rows("out.parquet", "A"), [(1,)]),
    ("&read_parquet", "binary_as_string", parquet_file,
     'r(X) :- &read_parquet("s.parquet"; {name}=1; X). r(X)?', rows("r", 1), [("a",)]),
    ("&read_parquet", "columns_mapping", parquet_file,
     'r(V) :- &read_parquet("s.parquet"; {name}="V:X"; V). r(V)?', rows("r", 1), [("a",)]),
]
TAKEN_IDS = [f"{atom} {parameter}" for atom, parameter, *_ in TAKEN]
# Every parameter the guide lists has its row.
assert sorted((atom, parameter) for atom, parameter, *_ in TAKEN) == sorted(
    (atom, parameter) for atom in TAKES for parameter in TAKES[atom])


@pytest.mark.parametrize("atom, parameter, setup, program, look, seen", TAKEN, ids=TAKEN_IDS)
def test_parameter_an_atom_takes_has_its_effect_and_its_capitals_are_refused(atom, parameter, setup, program, look,
                                                                            seen):
    setup()
    db = zelkordb.db({"-t": "2"})
    files = tree()
    with pytest.raises(RuntimeError) as raised:
        db.run(program.format(name=parameter.upper()))
    assert str(raised.value).split("\n")[0] == refusal(atom, [parameter.upper()])
    assert tree() == files
    db.run(program.format(name=parameter))
    assert look(db) == seen


# (request with {name}, atom, parameter, what to look at, what it shows): the parameters of SQL file sources and
# exports are the atoms' own.
SQL_TAKEN = [
    ("SELECT t.X FROM &read_csv('h.csv'; {name}=1) AS t", "&read_csv", "header",
     lambda db: sorted(db.get_table("query", 1).tuples()), [(1,)]),
    ("COPY (SELECT t.x FROM e(x) AS t) TO 'out.csv' (single_file=1, {name}=0)", "&write_csv", "header",
     lambda db: sorted(open("out.csv").read().split()), ["1", "2"]),
    ("COPY (SELECT t.x FROM e(x) AS t) TO 'out.csv' ({name}=1)", "&write_csv", "single_file",
     csv_rows("out.csv"), [["x"], ["1"], ["2"]]),
]


@pytest.mark.parametrize("statement, atom, parameter, look, seen", SQL_TAKEN,
                         ids=[f"{atom} {parameter}: {statement.split()[0]}" for statement, atom, parameter, *_ in
                              SQL_TAKEN])
def test_sql_passes_the_parameters_an_atom_takes_and_refuses_others(statement, atom, parameter, look, seen):
    header_file()
    db = zelkordb.db({"-t": "2"})
    loaded_e(db)
    files = tree()
    with pytest.raises(RuntimeError) as raised:
        db.sql(statement.format(name=parameter + "s"))
    assert str(raised.value).split("\n")[0] == refusal(atom, [parameter + "s"])
    assert tree() == files
    db.sql(statement.format(name=parameter))
    assert look(db) == seen
