"""A write whose rule derives nothing is a write of no rows: it replaces the earlier output as any write does
(a header-only CSV file, a Parquet file of no rows, for a folder that one file in place of the earlier ones),
wherever the emptiness comes from. A rule that derives nothing still types its head."""
import os
import re

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import stored_rows

OWN_NAME = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]+\.(csv|parquet)$")
FACTS = "k(1). k(2). "
# f.csv holds a row that the comparison of the rule reading it filters out.
F_CSV = "X,W\n1,1\n"

# Rule shapes whose writing rule derives nothing; WRITE stands for the writing head.
SHAPES = [
    ("an empty predicate", "e(X) :- k(X), X > 5. WRITE :- e(X)."),
    ("a filter upstream", "e(X) :- k(X), Y = X + 1, Y > 9. g(X) :- e(X). WRITE :- g(X)."),
    ("a negation", "n(X) :- k(X), not k(X). WRITE :- k(X), n(X)."),
    ("a file of no rows", 'WRITE :- k(X), &read_csv("f.csv";;X,W), W > 5.'),
    ("a ground atom not held", "WRITE :- k(X), k(7)."),
    # Skipped with no file read: X takes a type of no value.
    ("a missing file after an empty atom", 'e(W) :- k(W), W > 5. WRITE :- e(W), &read_csv("missing.csv";;X,W).'),
    ("an undefined predicate", "WRITE :- k(X), undefined(X)."),
]

# (name, head, path, what a write of no rows leaves there)
OUTPUTS = [
    ("csv file", '&write_csv("s.csv"; single_file=1; X)', "s.csv", "csv"),
    ("csv folder", '&write_csv("fo"; ; X)', "fo", "csv"),
    ("parquet file", '&write_parquet("s.parquet"; single_file=1; X)', "s.parquet", "parquet"),
    ("parquet folder", '&write_parquet("po"; ; X)', "po", "parquet"),
]


def own_files(path):
    """Every output file of the writer's naming below a folder, by its path relative to the folder."""
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs
                  if OWN_NAME.match(f))


def read_back(db, path, kind):
    # A file of its header alone is all text: detection would take the header for a row.
    db.run('back(X) :- &read_%s("%s"; %s; X). back(X)?' % (kind, path, "header=1" if kind == "csv" else ""))
    return stored_rows(db, "back")


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("output", OUTPUTS, ids=[o[0] for o in OUTPUTS])
@pytest.mark.parametrize("shape", SHAPES, ids=[s[0] for s in SHAPES])
def test_a_write_whose_rule_derives_nothing_replaces_the_earlier_output(tmp_path, shape, output, threads, distinct):
    _, head, path, kind = output
    (tmp_path / "f.csv").write_text(F_CSV)
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(FACTS + "%s :- k(X). k(X)?" % head)
    earlier = own_files(path) if os.path.isdir(path) else []
    assert os.path.exists(path)
    db.run(shape[1].replace("WRITE", head))
    if os.path.isdir(path):
        files = own_files(path)
        # One file of no rows, at the top of the folder, and none of the earlier ones.
        assert len(files) == 1 and os.sep not in files[0] and not set(files) & set(earlier), (earlier, files)
        written = os.path.join(path, files[0])
    else:
        written = path
    if kind == "csv":
        with open(written, "rb") as f:
            assert f.read() == b"X\n"
    assert read_back(db, path, kind) == []
    assert stored_rows(db, "k") == [(1,), (2,)]


# SQL statements whose answer is empty, and the header their COPY writes in place of the earlier output of c.csv.
SQL_EMPTY = [
    ("a filter", "SELECT a.COL_0 FROM k AS a WHERE a.COL_0 > 5", b"COL_0\n"),
    ("an empty predicate", "SELECT a.COL_0 FROM none AS a", b"COL_0\n"),
    # The header names the column as SQL does, without its source, though both sources have a COL_0.
    ("a join with an empty predicate", "SELECT a.COL_0 FROM k AS a, none AS b WHERE a.COL_0 = b.COL_0",
     b"COL_0\n"),
]


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("statement,header", [s[1:] for s in SQL_EMPTY], ids=[s[0] for s in SQL_EMPTY])
def test_a_copy_of_an_empty_answer_replaces_the_earlier_output(statement, header, threads):
    db = zelkordb.db({"-t": threads})
    db.run(FACTS + "none(X) :- k(X), X > 5. k(X)? none(X)?")
    db.sql("COPY (SELECT a.COL_0 FROM k AS a) TO 'c.csv' ()")
    earlier = own_files("c.csv")
    db.sql("COPY (%s) TO 'c.csv' ()" % statement)
    files = own_files("c.csv")
    assert len(files) == 1 and files != earlier, (earlier, files)
    with open(os.path.join("c.csv", files[0]), "rb") as f:
        assert f.read() == header
    assert stored_rows(db, "k") == [(1,), (2,)]


# A rule that derives nothing types its head as the same rule with the file atom first does. {R} is the rule's
# file atom, in either place; FILE is f.csv with a row the comparison filters out.
TYPED_HEADS = [
    ("a head of its own", 'e("a",1). p(V,0) :- e(V,W), {R}, F == 5. p(X,Y)?'),
    ("a column from the file", 'e("a",1). p(V,F) :- e(V,W), {R}, F == 5. p(X,Y)?'),
    ("a head a fact fills too", 'e("a",1). p(V,F) :- e(V,W), {R}, F == 5. p("b",7). p(X,Y)?'),
    ("a head another rule fills", 'e("a",1). q("b",7). p(V,F) :- e(V,W), {R}, F == 5. p(V,F) :- q(V,F). p(X,Y)?'),
]
FILE_ATOM = '&read_csv("f.csv";;F,W)'


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("program", [c[1] for c in TYPED_HEADS], ids=[c[0] for c in TYPED_HEADS])
def test_a_rule_that_derives_nothing_still_types_its_head(tmp_path, program, threads, distinct):
    (tmp_path / "f.csv").write_text("F,W\n3,1\n")
    flags = {"-t": threads, **({"-d": ""} if distinct else {})}
    frames = []
    # The file atom after the join (the rule is skipped), then first (the rule runs and derives nothing).
    for body in ["e(V,W), " + FILE_ATOM, FILE_ATOM + ", e(V,W)"]:
        db = zelkordb.db(flags)
        db.run(program.replace("e(V,W), {R}", body))
        frames.append(db.get_table("p", 2).to_df())
    after, first = frames
    assert [str(t) for t in after.dtypes] == [str(t) for t in first.dtypes]
    assert after.values.tolist() == first.values.tolist()


@pytest.mark.parametrize("threads", ["2", "8"])
def test_a_parquet_folder_of_no_rows_is_one_file_whatever_the_tasks(threads):
    # Rows enough for a task per thread, none of which passes the comparison: no task makes a file of its own.
    import pandas as pd
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"x": range(20000)}), "big")
    db.run('&write_parquet("po"; ; X) :- big(X), X > 100000.')
    assert len(own_files("po")) == 1, own_files("po")
    assert read_back(db, "po", "parquet") == []


# A rule that derives nothing types a column only its file atom gives as reading the file types it, as when it
# derives rows (a file that is not there is not read: see "a missing file after an empty atom").
# (name, the file atom the rule reads, the file, its text, the dtype of X when the rule derives rows)
FILE_TYPES = [
    ("integers of a csv file", '&read_csv("d.csv"; ; X)', "d.csv", "X\n5\n6\n", "int64"),
    ("text of a csv file", '&read_csv("d.csv"; header=1; X)', "d.csv", "X\nab\ncd\n", "object"),
    ("integers of a parquet file", '&read_parquet("d.parquet"; ; X)', "d.parquet", None, "int64"),
]


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("name,atom,path,text,dtype", FILE_TYPES, ids=[c[0] for c in FILE_TYPES])
def test_an_empty_write_types_a_column_only_a_file_gives_as_the_file_does(tmp_path, monkeypatch, name, atom, path,
                                                                           text, dtype, threads):
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db({"-t": threads})
    if text is None:
        db.load_df(pd.DataFrame({"x": np.array([5, 6], dtype=np.int64)}), "src")
        db.run('&write_parquet("%s"; single_file=1; X) :- src(X).' % path)
    else:
        (tmp_path / path).write_text(text)
    db.load_df(pd.DataFrame({"g": np.array([], dtype=np.int16)}), "g")
    db.load_df(pd.DataFrame({"g": np.array([1], dtype=np.int16)}), "g1")
    db.load_df(pd.DataFrame({"n": np.array([5, 7], dtype=np.int64)}), "n")
    db.load_df(pd.DataFrame({"s": np.array(["ab"], dtype=object)}), "s")
    # With a row in g1 the rule writes X in the type reading the file gives it.
    db.run('&write_parquet("o1"; ; X, Y) :- %s, g1(Y).' % atom)
    db.run('b(X, Y) :- &read_parquet("o1"; ; X, Y). b(X, Y)?')
    assert str(db.get_table("b", 2).to_df().iloc[:, 0].dtype) == dtype
    # With g empty it writes no rows, in the same types: the column joins one of the type it has with rows.
    db.run('&write_parquet("o"; ; X, Y) :- %s, g(Y).' % atom)
    db.run('j(X) :- &read_parquet("o"; ; X, Y), %s(X). j(X)?' % ("n" if dtype == "int64" else "s"))
    assert stored_rows(db, "j") == []
