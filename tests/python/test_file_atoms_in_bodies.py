"""A reading atom ("&read_csv", "&read_parquet", "&pandas_scan") anywhere in a body joins the other atoms as a
stored predicate of the file's rows would in its place: through the variables they share, as a product without
one, after joins, negations and comparisons, two in one body, inside an aggregate and in a recursion."""
import pathlib

import pandas as pd
import pytest

import zelkordb

from conftest import stored_rows

THREADS = ["1", "8"]

# n.csv, n.parquet and the folder parts/ hold NAMES, e.csv and e.parquet hold EDGES; the program's facts are
# k(1). k(3). j(3). A row written twice is read twice.
NAMES = [(1, "ann"), (2, "bo"), (3, "cy"), (3, "cy")]
EDGES = [(1, 2), (2, 3), (3, 4), (1, 3)]
FACTS = "k(1). k(3). j(3). "

N_CSV = '&read_csv("n.csv";;ID,NAME)'
E_CSV = '&read_csv("e.csv";;SRC,DST)'

# (id, rules, queried predicate, rows as a bag; "-d" keeps each once). The recursions' heads are sets anyway.
CASES = [
    ("after an atom", "r(NAME) :- k(ID), %s." % N_CSV, "r", [("ann",), ("cy",), ("cy",)]),
    ("an equality after it", "r(NAME) :- k(I), %s, I == ID." % N_CSV, "r", [("ann",), ("cy",), ("cy",)]),
    ("no shared variable", "r(I,NAME) :- k(I), %s." % N_CSV, "r",
     [(i, name) for i in (1, 3) for _, name in NAMES]),
    ("after a negation", "r(NAME) :- k(ID), not j(ID), %s." % N_CSV, "r", [("ann",)]),
    ("a comparison after it", "r(NAME) :- k(ID), %s, ID > 1." % N_CSV, "r", [("cy",), ("cy",)]),
    ("after a comparison", "r(NAME) :- k(ID), ID > 1, %s." % N_CSV, "r", [("cy",), ("cy",)]),
    ("parquet", 'r(NAME) :- k(ID), &read_parquet("n.parquet";;ID,NAME).', "r", [("ann",), ("cy",), ("cy",)]),
    ("a folder", 'r(NAME) :- k(ID), &read_csv("parts";;ID,NAME).', "r", [("ann",), ("cy",), ("cy",)]),
    ("two after an atom",
     'r(NAME,DST) :- k(ID), %s, &read_parquet("e.parquet"; columns_mapping="ID:SRC;DST:DST"; ID,DST).' % N_CSV,
     "r", [("ann", 2), ("ann", 3), ("cy", 4), ("cy", 4)]),
    ("a second one", 'r(NAME,DST) :- %s, &read_csv("e.csv"; columns_mapping="ID:SRC;DST:DST"; ID,DST).' % N_CSV,
     "r", [("ann", 2), ("ann", 3), ("bo", 3), ("cy", 4), ("cy", 4)]),
    ("in an aggregate", "c(N) :- N = #count{DST : k(SRC), %s}." % E_CSV, "c", [(3,)]),
    ("an aggregate per outer row", "c(SRC,N) :- k(SRC), N = #count{DST : k(SRC), %s}." % E_CSV, "c",
     [(1, 2), (3, 1)]),
    # A variable only the rule binds, from the file, read inside an aggregate: one value per file row.
    ("binding an aggregate's outer variable", "c(SRC,N) :- %s, N = #count{M : k(M), M < SRC}." % E_CSV, "c",
     [(2, 1), (3, 1)]),
    ("binding it after an atom", "c(SRC,N) :- k(DST), %s, N = #count{M : k(M), M < SRC}." % E_CSV, "c",
     [(2, 1)]),
    ("in a recursion", "p(X) :- k(X). p(DST) :- p(SRC), %s." % E_CSV, "p", [(1,), (2,), (3,), (4,)]),
    # The aggregate's values per binding of the recursion, computed pass by pass.
    ("in an aggregate over a recursion's bindings",
     "p(X) :- k(X). p(Y) :- p(X), X < 5, N = #count{DST : k(DST), %s, SRC == X}, Y = X + N." % E_CSV, "p",
     [(1,), (2,), (3,)]),
    ("first in a recursion", "p(X) :- k(X). p(DST) :- %s, p(SRC)." % E_CSV, "p", [(1,), (2,), (3,), (4,)]),
]


@pytest.fixture
def files(tmp_path):
    header = "ID,NAME\n"
    pathlib.Path("n.csv").write_text(header + "".join("%d,%s\n" % row for row in NAMES))
    pathlib.Path("e.csv").write_text("SRC,DST\n" + "".join("%d,%d\n" % row for row in EDGES))
    pathlib.Path("parts").mkdir()
    pathlib.Path("parts/a.csv").write_text(header + "".join("%d,%s\n" % row for row in NAMES[:2]))
    pathlib.Path("parts/b.csv").write_text(header + "".join("%d,%s\n" % row for row in NAMES[2:]))
    writer = zelkordb.db({})
    writer.run('n(ID,NAME) :- &read_csv("n.csv";;ID,NAME). e(SRC,DST) :- &read_csv("e.csv";;SRC,DST). '
               '&write_parquet("n.parquet"; single_file=1; ID,NAME) :- n(ID,NAME). '
               '&write_parquet("e.parquet"; single_file=1; SRC,DST) :- e(SRC,DST).')
    return tmp_path


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("rules,predicate,expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_reading_atom_joins_wherever_it_stands(files, rules, predicate, expected, threads, distinct):
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(FACTS + rules + " %s(%s)?" % (predicate, ",".join("Q%d" % i for i in range(len(expected[0])))))
    assert stored_rows(db, predicate) == (sorted(set(expected)) if distinct else sorted(expected))
    # The file's rows were this request's: nothing of them is left stored.
    assert all(not name.startswith("#") for name, _ in db.get_output_predicates())


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
def test_a_frame_scan_after_an_atom_joins_on_its_variables(threads, distinct):
    frame = pd.DataFrame({"ID": [1, 2, 3, 3], "NAME": ["ann", "bo", "cy", "cy"]})
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.load_df(frame, "names")
    db.run(FACTS + "r(NAME) :- k(ID), &pandas_scan(%d;;ID,NAME). r(N)?" % id(frame))
    expected = [("ann",), ("cy",), ("cy",)]
    assert stored_rows(db, "r") == (sorted(set(expected)) if distinct else expected)


@pytest.mark.parametrize("threads", THREADS)
def test_a_reading_atom_is_refused_alike_wherever_it_stands(files, threads):
    # A text column joined with a number: refused in either position, naming the atom as written.
    refusals = []
    for body in ["%s, k(NAME)" % N_CSV, "k(NAME), %s" % N_CSV]:
        db = zelkordb.db({"-t": threads})
        with pytest.raises(RuntimeError) as refused:
            db.run(FACTS + "r(NAME) :- %s. r(N)?" % body)
        lines = str(refused.value).splitlines()
        refusals.append((lines[0], "STRING in &read_csv" in lines[2], "UTINYINT in k/1" in lines[2]))
        assert db.get_output_predicates() == []
    assert refusals == [("Unimplemented type for select operation!", True, True)] * 2


# Rules that an atom of an empty predicate (none/1 derives nothing, undefined/1 is never defined) keeps from
# deriving anything: their files are not read, as they are not with the reading atom first, so a missing file or a
# comparison the file's column cannot take refuses nothing. s/1 reads n.csv after an atom in the same request.
EMPTY_GATES = [
    ("a missing file after an empty atom", 'r(A) :- none(A), &read_csv("missing.csv";;A,B).'),
    ("after an undefined atom", 'r(A) :- undefined(A), &read_csv("missing.csv";;A,B).'),
    ("a comparison its column cannot take", 'r(ID) :- none(ID), %s, ID == "x".' % N_CSV),
    ("in an aggregate's body", 'r(N) :- k(X), N = #count{A : none(A), &read_csv("missing.csv";;A,B)}.'),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("rule", [case[1] for case in EMPTY_GATES], ids=[case[0] for case in EMPTY_GATES])
def test_a_rule_an_empty_atom_stops_reads_no_file(files, rule, threads, distinct):
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(FACTS + "none(X) :- k(X), X > 5. " + rule + " s(NAME) :- k(ID), %s. r(Q)? s(Q)?" % N_CSV)
    assert stored_rows(db, "r") == []
    expected = [(name,) for id_, name in NAMES if id_ in (1, 3)]
    assert stored_rows(db, "s") == (sorted(set(expected)) if distinct else sorted(expected))


# Two aggregates of one request whose bodies read different files (or one file mapped otherwise) with the same
# variables: each sums its own rows. f.csv and f.parquet hold OTHER_EDGES.
OTHER_EDGES = [(1, 5), (3, 7), (3, 9)]
ITS_OWN = [
    ("two files", '&read_csv("e.csv";;SRC,DST)', '&read_csv("f.csv";;SRC,DST)', EDGES, OTHER_EDGES),
    ("csv and parquet", '&read_csv("e.csv";;SRC,DST)', '&read_parquet("f.parquet";;SRC,DST)', EDGES, OTHER_EDGES),
    ("one file mapped two ways", '&read_csv("e.csv"; columns_mapping="SRC:SRC;DST:DST"; SRC,DST)',
     '&read_csv("e.csv"; columns_mapping="SRC:DST;DST:SRC"; SRC,DST)', EDGES, [(d, s) for s, d in EDGES]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("first,second,first_rows,second_rows", [case[1:] for case in ITS_OWN],
                         ids=[case[0] for case in ITS_OWN])
def test_aggregates_over_different_reads_keep_their_own_rows(files, first, second, first_rows, second_rows,
                                                             threads, distinct):
    pathlib.Path("f.csv").write_text("SRC,DST\n" + "".join("%d,%d\n" % row for row in OTHER_EDGES))
    writer = zelkordb.db({})
    writer.run('f(SRC,DST) :- &read_csv("f.csv";;SRC,DST). '
               '&write_parquet("f.parquet"; single_file=1; SRC,DST) :- f(SRC,DST).')
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(FACTS + "c(N) :- N = #sum{DST,SRC : %s}. d(N) :- N = #sum{DST,SRC : %s}. "
           "g(SRC,N) :- k(SRC), N = #sum{DST : %s}. h(SRC,N) :- k(SRC), N = #sum{DST : %s}. "
           "c(Q)? d(Q)? g(Q,W)? h(Q,W)?" % (first, second, first, second))

    def total(rows):
        return [(sum(d for _, d in set(rows)),)]

    def per_source(rows):
        return [(s, sum({d for src, d in rows if src == s})) for s in (1, 3) if any(src == s for src, _ in rows)]

    assert (stored_rows(db, "c"), stored_rows(db, "d")) == (total(first_rows), total(second_rows))
    assert (stored_rows(db, "g"), stored_rows(db, "h")) == (per_source(first_rows), per_source(second_rows))
