"""The on/off parameters of the file atoms take 0 and 1 (any integer, by its lowest byte) or the words true and
false; anything else is refused, naming the atom and the parameter, before a fact or a file changes."""
import os

import pandas as pd
import pytest

import zelkordb
from conftest import snapshot, tree


def header_file():
    open("h.csv", "w").write("X,Y\n1,2\n")


def parquet_file():
    zelkordb.db({"-t": "1"}).run('s("a"). &write_parquet("s.parquet";single_file=1;X) :- s(X).')


def rows(predicate, arity):
    return lambda db: sorted(db.get_table(predicate, arity).tuples())


def only_file_text(folder):
    def text(db):
        names = [n for n in os.listdir(folder) if n.endswith(".csv")]
        assert len(names) == 1, names
        return open(os.path.join(folder, names[0])).read()
    return text


def is_file(path):
    return lambda db: os.path.isfile(path)


# (atom, parameter, setup, program with {word}, what to look at, seen when on, seen when off)
FLAGS = [
    ("&read_csv", "header", header_file,
     'r(X,Y) :- &read_csv("h.csv";header={word},columns="X:STRING;Y:STRING";X,Y). r(X,Y)?', rows("r", 2),
     [("1", "2")], [("1", "2"), ("X", "Y")]),
    ("&read_csv", "auto_detect", header_file,
     'r(X,Y) :- &read_csv("h.csv";auto_detect={word},columns="X:STRING;Y:STRING";X,Y). r(X,Y)?', rows("r", 2),
     [("1", "2")], [("1", "2"), ("X", "Y")]),
    ("&read_csv", "all_varchar", header_file,
     'r(X,Y) :- &read_csv("h.csv";all_varchar={word};X,Y). r(X,Y)?', rows("r", 2),
     [("1", "2")], [(1, 2)]),
    ("&write_csv", "header", lambda: None,
     'n(1). &write_csv("out";header={word};X) :- n(X).', only_file_text("out"),
     "X\n1\n", "1\n"),
    ("&write_csv", "single_file", lambda: None,
     'n(1). &write_csv("out.csv";single_file={word};X) :- n(X).', is_file("out.csv"),
     True, False),
    ("&write_parquet", "single_file", lambda: None,
     'n(1). &write_parquet("out.parquet";single_file={word};X) :- n(X).', is_file("out.parquet"),
     True, False),
    # Files of this engine hold UTF-8 annotated texts, so the flag changes nothing here; its words still count.
    ("&read_parquet", "binary_as_string", parquet_file,
     'r(X) :- &read_parquet("s.parquet";binary_as_string={word};X). r(X)?', rows("r", 1),
     [("a",)], [("a",)]),
]
FLAG_IDS = [f"{atom} {parameter}" for atom, parameter, *_ in FLAGS]

ON_WORDS = ["true", "TRUE", '"True"', "1", '"1"', "2"]
OFF_WORDS = ["false", '"FALSE"', "0", '"0"']
# (as written in the program, as the message shows it)
REFUSED_WORDS = [("yes", '"yes"'), ('"on"', '"on"'), ('""', '""'), ('"2"', '"2"'), ("1.5", "1.500000")]


@pytest.mark.parametrize("word, on", [(w, True) for w in ON_WORDS] + [(w, False) for w in OFF_WORDS])
@pytest.mark.parametrize("atom, parameter, setup, program, look, seen_on, seen_off", FLAGS, ids=FLAG_IDS)
def test_flag_words(atom, parameter, setup, program, look, seen_on, seen_off, word, on):
    setup()
    db = zelkordb.db({"-t": "2"})
    db.run(program.format(word=word))
    assert look(db) == (seen_on if on else seen_off)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("word, shown", REFUSED_WORDS)
@pytest.mark.parametrize("atom, parameter, setup, program, look, seen_on, seen_off", FLAGS, ids=FLAG_IDS)
def test_refused_flag_words_change_no_fact_and_no_file(atom, parameter, setup, program, look, seen_on, seen_off,
                                                       word, shown, threads):
    setup()
    db = zelkordb.db({"-t": str(threads)})
    db.run('kept(1). kept(2). &write_csv("before";;X) :- kept(X). kept(X)?')
    facts = snapshot(db)
    files = tree()
    with pytest.raises(RuntimeError) as raised:
        db.run('n(3). m(X) :- n(X). &write_csv("earlier";;X) :- m(X). m(X)? ' + program.format(word=word))
    assert str(raised.value) == f"Error, {atom}: {parameter} expects 0, 1, true or false, got {shown}."
    assert snapshot(db) == facts
    assert tree() == files


def test_sql_export_takes_the_words_and_refuses_others():
    db = zelkordb.db({"-t": "2"})
    db.load_df(pd.DataFrame({"x": [1, 2]}), "e")
    db.sql("COPY (SELECT t.x FROM e(x) AS t) TO 'out.csv' (single_file=true, header=false)")
    assert sorted(open("out.csv").read().split()) == ["1", "2"]
    with pytest.raises(RuntimeError) as raised:
        db.sql("COPY (SELECT t.x FROM e(x) AS t) TO 'no.csv' (single_file=yes)")
    assert str(raised.value) == 'Error, &write_csv: single_file expects 0, 1, true or false, got "yes".'
    assert not os.path.exists("no.csv")
