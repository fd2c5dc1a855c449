"""SQL over CSV files as over predicates, against sqlite3 over the rows Python's csv module reads: a first row
that names the columns a statement reads from a file is that file's header, a file source serves an outer query
as it serves an inner one, and a subquery's source named as an outer one hides it."""
import csv
import io
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb

# Every column of depts.csv and files.csv is text, so detection cannot tell their header from a row; nohdr.csv
# has no header.
FILES = {
    "emp.csv": "name,dept,salary\nann,eng,120\nbob,eng,100\ncid,ops,90\ndan,ops,70\neve,hr,80\nfay,eng,150\n",
    "depts.csv": "dept,head\neng,ann\nops,dan\nhr,eve\nlaw,zed\n",
    "files.csv": "package,path\nadduser,/etc/adduser.conf\nadduser,/usr/sbin/adduser\nbash,/bin/bash\n"
                 "bash,/etc/bash.bashrc\ncoreutils,/bin/ls\n",
    "nohdr.csv": "adduser,/etc/adduser.conf\nbash,/bin/bash\n",
    "low.csv": "k,v\n1,10\n2,20\n",
    "high.csv": "k,v\n1,500\n2,600\n",
    "counts.csv": "v0,v1\n1,2\n1,3\n4,5\n",
}
# Predicates of the same rows as emp.csv and of pairs that low.csv and high.csv bound.
EMP = pd.DataFrame({"name": ["ann", "bob", "cid", "dan", "eve", "fay"],
                    "dept": ["eng", "eng", "ops", "ops", "hr", "eng"], "salary": [120, 100, 90, 70, 80, 150]})
PAIRS = pd.DataFrame({"k": [1, 2, 3], "v": [15, 25, 35]})
PREDICATES = {"@emp_p@": ("emp(name, dept, salary)", "emp"), "@pairs@": ("pairs(k, v)", "pairs")}


def reference_rows(text):
    """The rows sqlite3 gives, over tables of the files as the csv module reads them (a file's first row its
    header, but for nohdr.csv, whose columns are column0, column1) and of the predicates' frames."""
    connection = sqlite3.connect(":memory:")
    for name, content in FILES.items():
        rows = list(csv.reader(io.StringIO(content)))
        header = ["column%d" % i for i in range(len(rows[0]))] if name == "nohdr.csv" else rows.pop(0)
        table = "f_" + name[:-4]
        connection.execute("CREATE TABLE %s (%s)" % (table, ", ".join(header)))
        connection.executemany("INSERT INTO %s VALUES (%s)" % (table, ", ".join("?" * len(header))),
                               [[int(v) if v.isdigit() else v for v in row] for row in rows])
    EMP.to_sql("emp", connection, index=False)
    PAIRS.to_sql("pairs", connection, index=False)
    for placeholder, (_, table) in PREDICATES.items():
        text = text.replace(placeholder, table)
    text = re.sub(r"@(\w+)@", r"f_\1", text)
    return sorted(connection.execute(text).fetchall())


def engine_text(text, form):
    for placeholder, (source, _) in PREDICATES.items():
        text = text.replace(placeholder, source)
    quoted = "'%s.csv'" if form == "quoted" else "&read_csv('%s.csv';)"
    return re.sub(r"@(\w+)@", lambda m: quoted % m.group(1), text)


@pytest.fixture
def files(tmp_path):
    for name, content in FILES.items():
        (tmp_path / name).write_text(content)
    return tmp_path


def engine_rows(text, form, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(EMP, "emp")
    db.load_df(PAIRS, "pairs")
    db.sql(engine_text(text, form), alias="r")
    return sorted(db.get_table("r").tuples())


STATEMENTS = [
    # The first row holds every name the statement gives the source: it is the header.
    "SELECT l.package, COUNT(l.path) AS n FROM @files@ AS l GROUP BY l.package",
    "SELECT package, path FROM @files@ WHERE package = 'bash'",
    "SELECT d.head, e.salary FROM @emp@ AS e, @depts@ AS d WHERE e.dept = d.dept",
    "SELECT e.name FROM @emp_p@ AS e WHERE e.name IN (SELECT d.head FROM @depts@ AS d WHERE d.dept = e.dept)",
    # Unqualified names of a subquery over one file, held by its first row, name that file's columns, as they
    # would a predicate's, before those of the statement around it.
    "SELECT e.name FROM @emp_p@ AS e WHERE 1 < (SELECT COUNT(*) FROM @files@ WHERE package = 'bash')",
    "SELECT l.package FROM @files@ AS l WHERE l.path = (SELECT MIN(path) FROM @files@)",
    # A file source outside a correlated subquery, its columns read inside it.
    "SELECT e.name FROM @emp@ AS e WHERE e.salary > (SELECT AVG(f.salary) FROM @emp_p@ AS f WHERE f.dept = e.dept)",
    "SELECT e.name FROM @emp@ AS e WHERE e.salary = (SELECT MAX(f.salary) FROM @emp@ AS f WHERE f.dept = e.dept)",
    "SELECT d.dept FROM @depts@ AS d WHERE d.head IN (SELECT e.name FROM @emp_p@ AS e WHERE e.dept = d.dept)",
    "SELECT d.dept FROM @depts@ AS d WHERE 1 < (SELECT COUNT(*) FROM @emp@ AS e WHERE e.dept = d.dept)",
    "SELECT e.name, d.head FROM @emp_p@ AS e, @depts@ AS d WHERE e.dept = d.dept AND "
    "e.salary >= (SELECT MAX(f.salary) FROM @emp@ AS f WHERE f.dept = d.dept)",
    # A subquery over a file whose first row holds the names it qualifies with the file's alias reads that row as
    # the header, also beside an unqualified name of the statement around it.
    "SELECT e.name FROM @emp_p@ AS e WHERE e.dept IN (SELECT d.dept FROM @depts@ AS d WHERE d.head = name)",
    "SELECT e.name FROM @emp_p@ AS e WHERE 0 < (SELECT COUNT(d.head) FROM @depts@ AS d WHERE d.dept = dept)",
    # A subquery's source named as an outer one hides it.
    "SELECT e.name, e.salary FROM @emp_p@ AS e WHERE e.salary = (SELECT MAX(e.salary) FROM @emp_p@ AS e)",
    "SELECT d.dept, e.name FROM @depts@ AS d, @emp_p@ AS e WHERE d.dept = e.dept AND "
    "e.salary = (SELECT MAX(e.salary) FROM @emp@ AS e WHERE e.dept = d.dept)",
    "SELECT e.name FROM @emp_p@ AS e WHERE e.name IN (SELECT e.head FROM @depts@ AS e)",
    # Later file sources of one alias, in two subqueries and around one: each reads its own file.
    "SELECT a.k FROM @pairs@ AS a WHERE a.v > (SELECT MAX(b.v) FROM @pairs@ AS c, @low@ AS b WHERE b.k = a.k) "
    "AND a.v < (SELECT MIN(b.v) FROM @pairs@ AS c, @high@ AS b WHERE b.k = a.k)",
    "SELECT a.k, b.v FROM @pairs@ AS a, @low@ AS b WHERE a.k = b.k AND "
    "a.v < (SELECT MIN(b.v) FROM @pairs@ AS c, @high@ AS b WHERE b.k = a.k)",
    # A derived table's star over a file has the file's columns, read by the names its header gives them; where
    # a source after it has a column of such a name, the name reads the file's, the first.
    "SELECT d.k, d.v FROM (SELECT * FROM @low@ AS a) AS d",
    "SELECT k, v FROM (SELECT * FROM @high@ AS a) AS d WHERE v > 500",
    "SELECT d.k, d.v FROM (SELECT * FROM @low@ AS a, @pairs@ AS b WHERE a.k = b.k) AS d",
    "SELECT e.v FROM (SELECT * FROM (SELECT * FROM @high@ AS a) AS d) AS e",
    "SELECT d.k FROM (SELECT * FROM @low@ AS a) AS d WHERE d.v < (SELECT MIN(p.v) FROM @pairs@ AS p WHERE p.k = d.k)",
    "SELECT p.k FROM @pairs@ AS p WHERE p.v > (SELECT MAX(d.v) FROM (SELECT * FROM @low@ AS a) AS d "
    "WHERE d.k = p.k)",
    # A file's column named in capitals as the file names it, beside an aggregate whose drawn name ("#V0")
    # no reference reaches.
    "SELECT d.v0 FROM (SELECT COUNT(*), a.V0 FROM @counts@ AS a GROUP BY a.V0) AS d",
]


@pytest.mark.parametrize("threads", ["1", "2", "8"])
@pytest.mark.parametrize("form", ["quoted", "read_csv"])
@pytest.mark.parametrize("text", STATEMENTS)
def test_file_sources_give_sqlites_rows(files, text, form, threads):
    expected = reference_rows(text)
    assert expected, "a statement whose answer is empty tells little"
    assert engine_rows(text, form, threads) == expected


@pytest.mark.parametrize("form", ["quoted", "read_csv"])
def test_a_file_without_header_keeps_its_first_row_when_the_statement_names_its_columns_as_detection_did(
        files, form):
    text = "SELECT l.column0, l.column1 FROM @nohdr@ AS l"
    assert engine_rows(text, form, "1") == reference_rows(text) == [("adduser", "/etc/adduser.conf"),
                                                                   ("bash", "/bin/bash")]


def test_a_header_given_is_kept_whatever_the_statement_names(files):
    db = zelkordb.db({"-t": "1"})
    db.sql("SELECT l.column0 FROM &read_csv('files.csv'; header=0) AS l", alias="r")
    assert sorted(db.get_table("r").tuples()) == sorted([(row.split(",")[0],)
                                                         for row in FILES["files.csv"].splitlines()])
    with pytest.raises(RuntimeError) as refused:
        db.sql("SELECT l.package FROM &read_csv('files.csv'; header=0) AS l", alias="r")
    assert "Column package does not exist or is in conflict with other tables." in str(refused.value)
    assert "first row" not in str(refused.value)


@pytest.mark.parametrize("form", ["quoted", "read_csv"])
@pytest.mark.parametrize("text, lacked", [
    # Neither read names size.
    ("SELECT l.package, l.size FROM @files@ AS l", "Column size does not exist or is in conflict with other "
     "tables.\nThe file source l (files.csv) was read without a header, as the columns column0, column1; its "
     "first row (package, path) does not name \"size\" either."),
    # The read without a header lacks package, the first row column0: each is named as what its read lacks.
    ("SELECT l.column0 FROM @files@ AS l WHERE l.package = 'bash'", "Column package does not exist or is in "
     "conflict with other tables.\nThe file source l (files.csv) was read without a header, as the columns "
     "column0, column1; its first row (package, path) does not name \"column0\"."),
    # A column called name is named as a name.
    ("SELECT l.package, l.name FROM @files@ AS l", "Column name does not exist or is in conflict with other "
     "tables.\nThe file source l (files.csv) was read without a header, as the columns column0, column1; its "
     "first row (package, path) does not name \"name\" either."),
])
def test_a_first_row_that_lacks_a_name_is_named_in_the_refusal_with_header_1(files, form, text, lacked):
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(RuntimeError) as refused:
        db.sql(engine_text(text, form), alias="r")
    message = str(refused.value)
    assert message.startswith("aborting due to incorrect sql.")
    assert ("Error: " + lacked + " A first row that names every column the statement reads from the source is "
            "its header; &read_csv('files.csv'; header=1) always reads the first row as the header.") in message
    assert ("r", 2) not in db.get_output_predicates()
