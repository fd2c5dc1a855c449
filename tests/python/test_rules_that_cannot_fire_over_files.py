"""A rule that cannot fire (another input of it is empty or never defined) derives nothing whatever its file atoms
would read: the request answers, also where the path names nothing to read (an empty folder, a folder of empty
folders, a pattern of no file). Where its head has no types yet, its file atoms are typed as a read types them, from
the first file that read's detection reads, of a file, a folder or a pattern alike; no other file is opened, and none
at all where the head is typed already. Expected rows and dtypes come from the programs' meaning and from pandas'
reading of the same files, not from the engine."""
import ctypes
import os
import struct

import numpy as np
import pandas as pd
import pytest

import zelkordb

NONE = "z(1). ok(1). none(X) :- z(X), X > 5. "
QUERIES = " c(A, B)? ok(X)?"

# (name, rule of c/2). `none` is empty, `never` is named in no fact or head.
NOTHING_TO_READ = [
    ("an empty folder", 'c(A, B) :- none(_), &read_csv("empty"; ; A, B).'),
    ("a folder of empty folders", 'c(A, B) :- none(_), &read_csv("hollow"; ; A, B).'),
    ("an empty folder read as Parquet", 'c(A, B) :- none(_), &read_parquet("empty"; ; A, B).'),
    ("a folder of empty folders read as Parquet", 'c(A, B) :- none(_), &read_parquet("hollow"; ; A, B).'),
    ("the file atom first", 'c(A, B) :- &read_csv("empty"; ; A, B), none(_).'),
    ("an empty input that binds a variable", 'c(A, B) :- none(A), &read_csv("hollow"; ; A, B).'),
    ("a body predicate never defined", 'c(A, B) :- never(_), &read_csv("empty"; ; A, B).'),
    ("inside an aggregate's body", 'c(A, N) :- ok(A), N = #count{B : none(_), &read_csv("empty"; ; A, B)}.'),
    ("a folder that is not there", 'c(A, B) :- none(_), &read_csv("missing"; ; A, B).'),
    ("a constant atom that no row matches", 'c(A, B) :- z(7), &read_csv("empty"; ; A, B).'),
    ("a negated predicate that holds", 'held. c(A, B) :- ok(W), not held, &read_csv("hollow"; ; A, B).'),
]


def folders_of_nothing():
    os.makedirs("empty")
    os.makedirs(os.path.join("hollow", "a", "b"))
    os.makedirs(os.path.join("hollow", "c"))


def listing():
    """What the folders hold, every level; "missing" is none of them."""
    return [(root, sorted(dirs), sorted(files)) for top in ("empty", "hollow", "missing")
            for root, dirs, files in sorted(os.walk(top))]


@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "2"}, {"-t": "8", "-d": ""}], ids=["t1", "t2", "t8 -d"])
@pytest.mark.parametrize("rule", [r[1] for r in NOTHING_TO_READ], ids=[r[0] for r in NOTHING_TO_READ])
def test_a_rule_that_cannot_fire_answers_over_a_path_of_nothing_to_read(rule, flags):
    folders_of_nothing()
    before = listing()
    db = zelkordb.db(flags)
    db.run(NONE + rule + QUERIES)
    assert db.get_table("c", 2).tuples() == []
    assert db.get_table("ok", 1).tuples() == [(1,)]
    # No file types the columns: they stay untyped, and read as text.
    assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == ["object", "object"]
    # The rule derives nothing here either; a second request over the same head answers alike (and stores the fact
    # ok(1) again, unless every predicate is a set).
    db.run(NONE + rule + QUERIES)
    assert db.get_table("c", 2).tuples() == []
    assert db.get_table("ok", 1).tuples() == [(1,)] * (1 if "-d" in flags else 2)
    # Nothing was made there.
    assert listing() == before


FOLD_CSV = "k,v,s,d\n1,2.5,abc,2020-01-02\n"


def write_inputs(db):
    """fold/a.csv, and pq/a.parquet of the same columns written from a frame; k/1 an int32 frame."""
    os.makedirs("fold")
    with open(os.path.join("fold", "a.csv"), "w") as f:
        f.write(FOLD_CSV)
    db.load_df(pd.DataFrame({"k": np.array([1, 2], dtype=np.int32)}), "k")
    frame = pd.DataFrame({"k": np.array([1], dtype=np.int64), "v": [2.5], "s": ["abc"], "d": ["2020-01-02"]})
    db.load_df(frame, "pqrows")
    os.makedirs("pq")
    db.run('&write_parquet("pq/a.parquet"; single_file=1; K, V, S, D) :- pqrows(K, V, S, D).')
    # What the engine's reads must give each column, as pandas reads the same values.
    return {"csv": [str(t) for t in pd.read_csv(os.path.join("fold", "a.csv")).dtypes],
            "parquet": [str(t) for t in frame.dtypes]}


# (name, path, format)
FORMS = [
    ("a CSV pattern", "fold/*.csv", "csv"),
    ("a CSV pattern of any depth", "fold/**/*.csv", "csv"),
    ("a CSV folder", "fold", "csv"),
    ("a CSV file", "fold/a.csv", "csv"),
    ("a Parquet pattern", "pq/*.parquet", "parquet"),
    ("a Parquet folder", "pq", "parquet"),
    ("a Parquet file", "pq/a.parquet", "parquet"),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("typed_first", [True, False], ids=["k first", "the file first"])
@pytest.mark.parametrize("name,path,form", FORMS, ids=[f[0] for f in FORMS])
def test_a_rule_that_cannot_fire_types_its_head_as_the_run_over_any_form_of_path(name, path, form, typed_first,
                                                                                 threads):
    db = zelkordb.db({"-t": threads})
    expected = write_inputs(db)[form]
    if typed_first:
        # K takes the type of the atom that binds it first: the int32 frame.
        expected = ["int32"] + expected[1:]
    atoms = ["k(K)", '&read_%s("%s"; ; K, V, S, D)' % (form, path)]
    body = ", ".join(atoms if typed_first else atoms[::-1])
    db.run(NONE + "c(K, V, S, D) :- none(_), %s. r(K, V, S, D) :- %s. c(K, V, S, D)? r(K, V, S, D)?" % (body, body))
    assert db.get_table("c", 4).tuples() == []
    assert db.get_table("r", 4).tuples() == [(1, 2.5, "abc", "2020-01-02")]
    assert [str(t) for t in db.get_table("c", 4).to_df().dtypes] == expected
    assert [str(t) for t in db.get_table("r", 4).to_df().dtypes] == expected


class FileOpens:
    """Counts the opens of files in a folder as the kernel reports them (inotify), apart from the engine."""
    IN_OPEN = 0x20

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0 and libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_OPEN) >= 0

    def count(self):
        """The files opened since the last call; an open of the folder itself (a listing) has no name and counts
        not."""
        opened = 0
        while True:
            try:
                events = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return opened
            at = 0
            while at < len(events):
                _, _, _, length = struct.unpack_from("iIII", events, at)
                opened += events[at + 16:at + 16 + length].rstrip(b"\0") != b""
                at += 16 + length

    def close(self):
        os.close(self.fd)


def many_files(count):
    """A folder of `count` files "A,B" of one row each; their names in the order a listing of the folder gives."""
    os.makedirs("many")
    for i in range(count):
        with open(os.path.join("many", "f%03d.csv" % i), "w") as f:
            f.write("A,B\n%d,x%d\n" % (i, i))
    return os.listdir("many")


SKIPPED = NONE + 'c(A, B) :- none(_), &read_csv("many"; ; A, B).' + QUERIES


# (name, what the first files listed hold, the dtypes their values take): detection reads the first file of rows,
# and a column that no value of it types takes the type of the next file's values.
FIRST_FILES = [
    ("a file of rows", ["A,B\n1,x\n"], ["int64", "object"]),
    ("a header alone, then rows", ["A,B\n", "A,B\n1,2.5\n"], ["int64", "float64"]),
    ("a file of no byte, then rows", ["", "A,B\n1,x\n"], ["int64", "object"]),
    ("a column of no value, then its values", ["A,B\n1,\n", "A,B\n2,2.5\n"], ["int64", "float64"]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("first,dtypes", [c[1:] for c in FIRST_FILES], ids=[c[0] for c in FIRST_FILES])
def test_a_rule_that_cannot_fire_reads_only_the_first_files_of_a_folder(first, dtypes, threads):
    names = many_files(40)
    # Every later file has columns a read of the folder refuses beside the first's: only the first are read.
    for i, name in enumerate(names):
        with open(os.path.join("many", name), "w") as f:
            f.write(first[i] if i < len(first) else "A,C\n1,2\n")
    db = zelkordb.db({"-t": threads})
    db.run(SKIPPED)
    assert db.get_table("c", 2).tuples() == [] and db.get_table("ok", 1).tuples() == [(1,)]
    assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == dtypes
    with pytest.raises(RuntimeError, match="its header differs"):
        db.run('r(A, B) :- &read_csv("many"; ; A, B). r(A, B)?')


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_rule_that_cannot_fire_opens_no_file_where_its_head_is_typed_already(threads):
    names = many_files(3)
    db = zelkordb.db({"-t": threads})
    db.run(SKIPPED)
    assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == ["int64", "object"]
    # A line longer than detection takes: any detection of these files fails.
    for name in names:
        with open(os.path.join("many", name), "w") as f:
            f.write("A,B\n1," + "x" * (1 << 20) + "\n")
    opens = FileOpens("many")
    db.run(SKIPPED)
    assert opens.count() == 0
    opens.close()
    assert db.get_table("c", 2).tuples() == [] and db.get_table("ok", 1).tuples() == [(1,), (1,)]
    assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == ["int64", "object"]
    with pytest.raises(RuntimeError, match="Maximum line size"):
        db.run('r(A, B) :- &read_csv("many"; ; A, B). r(A, B)?')


# (name, rule of c/2 over bad.csv, whose second row a read refuses and detection does not look at)
CANNOT_FIRE = [
    ("an empty predicate", 'c(A, B) :- none(_), &read_csv("bad.csv"; ; A, B).'),
    ("a constant atom that no row matches", 'c(A, B) :- z(7), &read_csv("bad.csv"; ; A, B).'),
    ("a negated predicate that holds", 'held. c(A, B) :- ok(W), not held, &read_csv("bad.csv"; ; A, B).'),
    ("the file atom first", 'c(A, B) :- &read_csv("bad.csv"; ; A, B), z(7).'),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("rule", [r[1] for r in CANNOT_FIRE], ids=[r[0] for r in CANNOT_FIRE])
def test_a_rule_that_cannot_fire_reads_no_row_of_its_files(rule, threads):
    with open("bad.csv", "wb") as f:
        f.write(b"A,B\n1,x\n2,\xff\xfe\n")
    db = zelkordb.db({"-t": threads})
    db.run(NONE + rule + QUERIES)
    assert db.get_table("c", 2).tuples() == [] and db.get_table("ok", 1).tuples() == [(1,)]
    assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == ["int64", "object"]
    with pytest.raises(RuntimeError, match="not valid UTF8"):
        db.run('r(A, B) :- &read_csv("bad.csv"; ; A, B). r(A, B)?')


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("path", ["f.csv", "empty"])
def test_a_rule_that_cannot_fire_among_a_recursions_exit_rules_leaves_its_head_to_the_recursion(path, threads):
    # The file types s's first column as text; the recursion derives numbers there.
    with open("f.csv", "w") as f:
        f.write("K0,K1\na,1\n")
    os.makedirs("empty")
    e, f_ = [(10, 11), (11, 12)], [(1, 10)]
    db = zelkordb.db({"-t": threads})
    db.run("".join("e(%d,%d). " % row for row in e) + "".join("f(%d,%d). " % row for row in f_) +
           "p(X,Y) :- f(X,Y). s(X,Y) :- p(X,Z), e(Z,Y). p(X,Y) :- s(X,Y). "
           's(K0,K1) :- &read_csv("%s"; ; K0, K1), never(_). p(A,B)? s(A,B)?' % path)
    # p: f, then every step along e from what p holds; s: one step along e from p.
    p, s = set(f_), set()
    while True:
        s_new = {(x, y) for x, z in p for z2, y in e if z == z2}
        p_new = p | s_new
        if p_new == p and s_new == s:
            break
        p, s = p_new, s_new
    assert sorted(db.get_table("s", 2).tuples()) == sorted(s)
    assert sorted(db.get_table("p", 2).tuples()) == sorted(p)


# (name, rule of c/2 and what reads it, the files each of two requests opens): only what sees c's types (a query, or a
# rule that reads c) has them read, from the first file only; a queried c is kept typed, so a later request reads
# nothing for it.
SEEN_OR_NOT = [
    ("no query and no reader", 'c(A, B) :- none(_), &read_csv("many"; ; A, B). ok(X)?', [0, 0]),
    ("a query", 'c(A, B) :- none(_), &read_csv("many"; ; A, B). c(A, B)? ok(X)?', [1, 0]),
    ("a rule that reads it", 'c(A, B) :- none(_), &read_csv("many"; ; A, B). e(A) :- c(A, _). e(A)? ok(X)?', [1, 1]),
    ("a rule that reads it in an aggregate",
     'c(A, B) :- none(_), &read_csv("many"; ; A, B). e(N) :- ok(_), N = #count{A : c(A, _)}. e(N)? ok(X)?', [1, 1]),
]


@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8", "-d": ""}], ids=["t1", "t8 -d"])
@pytest.mark.parametrize("program,expected_opens", [c[1:] for c in SEEN_OR_NOT], ids=[c[0] for c in SEEN_OR_NOT])
def test_a_rule_that_cannot_fire_opens_a_file_only_where_its_head_types_are_seen(program, expected_opens, flags):
    many_files(5)
    opens = FileOpens("many")
    db = zelkordb.db(flags)
    counted = []
    for _ in expected_opens:
        db.run(NONE + program)
        assert db.get_table("ok", 1).tuples()[:1] == [(1,)]
        counted.append(opens.count())
    assert counted == expected_opens
    opens.close()
    listed = dict(db.get_output_predicates())
    if "c" in listed:
        assert db.get_table("c", 2).tuples() == []
        assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == ["int64", "object"]
    if "e" in listed and "#count" not in program:
        assert db.get_table("e", 1).tuples() == []
        assert [str(t) for t in db.get_table("e", 1).to_df().dtypes] == ["int64"]


def corrupt_parquet():
    with open(os.path.join("first", "a.parquet"), "wb") as f:
        f.write(b"PAR1" + bytes(range(60)))


def overlong_csv():
    with open(os.path.join("first", "a.csv"), "w") as f:
        f.write("A,B\n1," + "x" * (1 << 20) + "\n")


# (name, what makes the folder's first file one a read refuses, the atom, what the read says)
REFUSED_FIRST_FILES = [
    ("a Parquet file of no footer", corrupt_parquet, '&read_parquet("first"; ; A, B)', "No magic bytes"),
    ("a CSV line longer than detection takes", overlong_csv, '&read_csv("first"; ; A, B)', "Maximum line size"),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("make,atom,refusal", [c[1:] for c in REFUSED_FIRST_FILES],
                         ids=[c[0] for c in REFUSED_FIRST_FILES])
def test_a_rule_that_cannot_fire_answers_where_a_read_would_refuse_its_first_file(make, atom, refusal, threads,
                                                                                   capfd):
    os.makedirs("first")
    make()
    db = zelkordb.db({"-t": threads})
    capfd.readouterr()
    db.run(NONE + "c(A, B) :- none(_), %s. e(A) :- c(A, _). c(A, B)? e(A)? ok(X)?" % atom)
    assert db.get_table("c", 2).tuples() == [] and db.get_table("e", 1).tuples() == []
    assert db.get_table("ok", 1).tuples() == [(1,)]
    # Nothing types them, and nothing is said of the file: the request read none of it.
    assert [str(t) for t in db.get_table("c", 2).to_df().dtypes] == ["object", "object"]
    assert "rror" not in "".join(capfd.readouterr())
    with pytest.raises(RuntimeError, match=refusal):
        db.run("r(A, B) :- %s. r(A, B)?" % atom)
