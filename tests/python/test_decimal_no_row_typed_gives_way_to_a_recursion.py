"""A recursion whose facts and rules are given in one request, into a head that a Parquet file of no rows typed
DECIMAL: where the DECIMAL cannot hold a value the rules derive, the request gives way and stores what a fresh db
given the same request stores; where it holds every value, the values are its own, exact."""
import collections
import decimal

import pytest

import zelkordb
from parquet_int64_writer import Column, decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]
LIMIT = 100000000000000000

# (precision, scale) of the file's column, the fact, the factor, and whether the DECIMAL holds every value the
# rules derive (it then keeps them); else the request gives way as a fresh db.
RECURSIONS = [
    (18, 2, "1", 10, False),
    (18, 2, "1", 3, False),
    (9, 3, "1", 10, False),
    (9, 3, "1", 3, False),
    (18, 0, "1", 10, False),
    (18, 0, "1", 3, True),
    (18, 2, "1.50", 3, False),
    (9, 3, "1.50", 3, False),
    (18, 0, "1.50", 10, False),
]


def written(db, arity):
    """The stored rows as the engine writes them, each a tuple of texts."""
    columns = ", ".join("V%d" % i for i in range(arity))
    db.run('&write_csv("o.csv"; single_file=1; %s) :- c(%s).' % (columns, columns))
    with open("o.csv") as f:
        return collections.Counter(tuple(line.split(",")) for line in f.read().split("\n")[1:] if line)


def state(db, arity):
    table = db.get_table("c", arity)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes], written(db, arity)


def db_after_empty_file(flags, columns):
    """A db whose `c` a file of no rows typed: `columns` are the file's columns ("i", then "x", a DECIMAL)."""
    write_parquet("empty.parquet", columns)
    db = zelkordb.db(flags)
    variables = ", ".join(["I", "X"][-len(columns):])
    db.run('c(%s) :- &read_parquet("empty.parquet"; ; %s). c(%s)?' % (variables, variables, variables))
    assert len(db.get_table("c", len(columns))) == 0
    return db


def grown(start, factor):
    """The values `c(Y) :- c(X), Y = X*factor, X < LIMIT.` derives from `c(start)`."""
    values = [start]
    while values[-1] < LIMIT:
        values.append(values[-1] * factor)
    return values


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("precision, scale, fact, factor, kept", RECURSIONS,
                         ids=["DECIMAL(%d,%d)-c(%s)-x%d" % case[:4] for case in RECURSIONS])
def test_a_recursion_into_a_decimal_no_row_typed_stores_as_a_fresh_db_or_exact_decimals(
        tmp_path, monkeypatch, precision, scale, fact, factor, kept, flags):
    monkeypatch.chdir(tmp_path)
    later = db_after_empty_file(flags, [decimal_column("x", precision, scale, [], width=8 if precision > 9 else 4)])
    request = "c(%s). c(Y) :- c(X), Y = X*%d, X < %d. c(X)?" % (fact, factor, LIMIT)
    later.run(request)
    if kept:
        # Every value fits: they are the DECIMAL's, exact as Python's decimal gives them.
        want = grown(decimal.Decimal(fact), factor)
        assert written(later, 1) == collections.Counter((str(v.quantize(decimal.Decimal(1).scaleb(-scale))),)
                                                        for v in want)
        assert [str(t) for t in later.get_table("c", 1).to_df().dtypes] == ["float64"]
        return
    fresh = zelkordb.db(flags)
    fresh.run(request)
    assert state(later, 1) == state(fresh, 1)
    # A float fact makes the column DOUBLE, an integer one an integer column, each as Python computes it.
    start = float(fact) if "." in fact else int(fact)
    assert sorted(later.get_table("c", 1).tuples()) == [(v,) for v in sorted(grown(start, factor))]


# Other shapes of one request over the same head: facts of two columns, ranges, a second recursive rule, a fact the
# rules' comparison leaves out.
SHAPES = [
    ("two-columns", "c(7, 1). c(I, Y) :- c(I, X), Y = X*10, X < %d. c(I, X)?" % LIMIT, 2),
    ("ranges", "c(7, 1). c(8, 2..4). c(I, Y) :- c(I, X), Y = X*10, X < %d. c(I, X)?" % LIMIT, 2),
    ("two-rules", "c(1). c(Y) :- c(X), Y = X*10, X < %d. c(Y) :- c(X), Y = X+1, X < 5. c(X)?" % LIMIT, 1),
    ("negative-fact", "c(1). c(-3). c(Y) :- c(X), Y = X*3, X < %d, X > 0. c(X)?" % LIMIT, 1),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("shape, request_text, arity", SHAPES, ids=[shape[0] for shape in SHAPES])
def test_requests_of_facts_and_rules_into_a_decimal_no_row_typed_store_as_a_fresh_db(tmp_path, monkeypatch, shape,
                                                                                    request_text, arity, flags):
    monkeypatch.chdir(tmp_path)
    columns = [Column("i", [])][:arity - 1] + [decimal_column("x", 18, 2, [], width=8)]
    later = db_after_empty_file(flags, columns)
    later.run(request_text)
    fresh = zelkordb.db(flags)
    fresh.run(request_text)
    # The file's other column keeps the integer type it gave, which holds the facts' values.
    assert state(later, arity)[0::2] == state(fresh, arity)[0::2]
    assert state(later, arity)[1][-1] == state(fresh, arity)[1][-1] == "int64"
    assert all(isinstance(row[-1], int) for row in later.get_table("c", arity).tuples())


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_request_given_way_and_then_refused_leaves_the_decimal_no_row_gave(tmp_path, monkeypatch, flags):
    # Run again with the column typed by its facts and rules, the request fails as its output is placed: the db
    # is as before it, and the next request meets the DECIMAL as the file left it.
    monkeypatch.chdir(tmp_path)
    later = db_after_empty_file(flags, [decimal_column("x", 18, 2, [], width=8)])
    with open("plain", "w") as f:
        f.write("a file where a folder would go")
    with pytest.raises(RuntimeError, match='Could not create directory "plain"'):
        later.run('c(1). c(Y) :- c(X), Y = X*10, X < %d. &write_csv("plain/o.csv"; single_file=1; X) :- c(X). '
                  'c(X)?' % LIMIT)
    assert len(later.get_table("c", 1)) == 0
    later.run("c(7). c(X)?")
    assert written(later, 1) == collections.Counter([("7.00",)])


# A DECIMAL no row typed, filled by the request's own facts and read in a rule body, where a value the rules compute
# from it is one no DECIMAL of 18 digits holds: the request gives way as a fresh db given it, in every head the value
# passes through. `F` stands for the factor, `L` for the recursion's bound. (name, request, head read, its arity)
BIG = 10 ** 18
BODY_READS = [
    ("product", "c(%(f)s). d(Y) :- c(X), Y = X*%(F)d. d(Y)?", "d", 1),
    ("sum", "c(%(f)s). d(Y) :- c(X), Y = X + %(F1)d. d(Y)?", "d", 1),
    ("through-a-copy", "c(%(f)s). d(X) :- c(X). e(Y) :- d(X), Y = X*%(F)d. e(Y)?", "e", 1),
    ("recursion-of-another-head", "c(%(f)s). d(X) :- c(X). d(Y) :- d(X), Y = X*10, X < %(L)d. d(Y)?", "d", 1),
    ("two-steps", "c(%(f)s). d(Z) :- c(X), Y = X + 0, Z = Y*%(F)d. d(Z)?", "d", 1),
    ("comparison", "c(%(f)s). d(X) :- c(X), X*%(F)d > 5. d(X)?", "d", 1),
    ("two-columns", "c(7, %(f)s). d(I, Y) :- c(I, X), Y = X*%(F)d. d(I, Y)?", "d", 2),
]
PRECISIONS = [(18, 2), (9, 3), (18, 0), (18, 17), (4, 2)]


def stored(db, name, arity):
    """As `state`, of any predicate."""
    table = db.get_table(name, arity)
    columns = ", ".join("V%d" % i for i in range(arity))
    db.run('&write_csv("o.csv"; single_file=1; %s) :- %s(%s).' % (columns, name, columns))
    with open("o.csv") as f:
        lines = collections.Counter(tuple(line.split(",")) for line in f.read().split("\n")[1:] if line)
    return collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes], lines


def db_of_empty_decimal(flags, precision, scale, arity, rows=()):
    """A db whose `c` a file of `rows` (unscaled) typed DECIMAL(precision, scale): none, unless given."""
    width = 8 if precision > 9 else 4
    columns = [Column("i", [7] * len(rows))][:arity - 1] + [decimal_column("x", precision, scale, list(rows),
                                                                           width=width)]
    if not rows:
        return db_after_empty_file(flags, columns)
    write_parquet("rows.parquet", columns)
    db = zelkordb.db(flags)
    variables = ", ".join(["I", "X"][-arity:])
    db.run('c(%s) :- &read_parquet("rows.parquet"; ; %s). c(%s)?' % (variables, variables, variables))
    return db


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("fact", ["1", "1.50"])
@pytest.mark.parametrize("precision, scale", PRECISIONS, ids=["DECIMAL(%d,%d)" % p for p in PRECISIONS])
@pytest.mark.parametrize("shape, request_text, head, arity", BODY_READS, ids=[shape[0] for shape in BODY_READS])
def test_a_decimal_no_row_typed_read_in_a_body_gives_way_as_a_fresh_db(tmp_path, monkeypatch, shape, request_text,
                                                                        head, arity, precision, scale, fact, flags):
    monkeypatch.chdir(tmp_path)
    request = request_text % {"f": fact, "F": BIG, "F1": BIG - 1, "L": BIG}
    later = db_of_empty_decimal(flags, precision, scale, arity)
    later.run(request)
    fresh = zelkordb.db(flags)
    fresh.run(request)
    # A fresh db keeps no predicate the request only reads: `c` is as one given its facts alone keeps it.
    facts = zelkordb.db(flags)
    facts.run(request.split(" d(")[0] + " c(%s)?" % ", ".join("V%d" % i for i in range(arity)))
    for name, want in [("c", stored(facts, "c", arity)), (head, stored(fresh, head, arity))]:
        got = stored(later, name, arity)
        # The file's integer column keeps the type it gave, which holds the fact's 7.
        assert (got[0], got[1][-1], got[2]) == (want[0], want[1][-1], want[2])
    # A float fact gives DOUBLE values, an integer one integers, as Python computes them.
    start = float(fact) if "." in fact else int(fact)
    values = [row[-1] for row in later.get_table(head, arity).tuples()]
    assert all(type(value) is type(start) for value in values)
    if shape == "recursion-of-another-head":
        assert sorted(values) == [start * 10 ** k for k in range(19)]
    elif shape != "comparison":
        assert values == [start * BIG if shape != "sum" else start + BIG - 1]


# Where every value the rules compute fits the DECIMAL the request's facts took, the values are the DECIMAL's, exact
# as Python's decimal gives them (a float fact makes the column DOUBLE, as in a fresh db). (precision, scale, fact,
# rule computing Y from X, Python's Y from X)
KEPT = [
    (18, 2, "1", "Y = X*3", lambda x: x * 3),
    (18, 2, "1", "Y = X + 99999999999999", lambda x: x + 99999999999999),
    (9, 3, "7", "Y = X*1000000", lambda x: x * 1000000),
    (18, 0, "1", "Y = X*100000000000000000", lambda x: x * 100000000000000000),
    (18, 17, "1", "Y = X - 2", lambda x: x - 2),
    (4, 2, "1", "Y = X*4", lambda x: x * 4),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("precision, scale, fact, rule, python", KEPT,
                         ids=["DECIMAL(%d,%d)-c(%s)-%s" % case[:4] for case in KEPT])
def test_a_decimal_no_row_typed_that_holds_what_a_body_computes_keeps_exact_values(
        tmp_path, monkeypatch, precision, scale, fact, rule, python, flags):
    monkeypatch.chdir(tmp_path)
    later = db_of_empty_decimal(flags, precision, scale, 1)
    later.run("c(%s). d(Y) :- c(X), %s. d(Y)?" % (fact, rule))
    x = decimal.Decimal(fact).quantize(decimal.Decimal(1).scaleb(-scale))
    assert stored(later, "c", 1)[2] == collections.Counter([(str(x),)])
    assert stored(later, "d", 1)[2] == collections.Counter([(str(python(x)),)])


# Where a row typed the DECIMAL, the value it cannot hold is refused naming the rule, the column and the value, and
# the db is as before the request; so too where the value also comes from a DECIMAL of rows after giving way.
REFUSED = [
    ("rows", [100], "d(Y) :- c(X), Y = X*%d. d(Y)?" % BIG, "gives 1000000000000000000.00"),
    ("rows-and-facts", [100], "c(1). d(Y) :- c(X), Y = X*%d. d(Y)?" % BIG, "gives 1000000000000000000.00"),
    ("a-row-typed-operand", [], 'c(1). e(X) :- &read_parquet("e.parquet"; ; X). d(Y) :- c(X), e(E), '
                                'Y = X*E*%d. d(Y)?' % (BIG // 10), "gives 100000000000000000.00"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("shape, rows, request_text, value", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_decimal_a_row_typed_refuses_what_a_body_computes_and_keeps_the_db(tmp_path, monkeypatch, shape, rows,
                                                                             request_text, value, flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("e.parquet", [decimal_column("x", 18, 2, [100], width=8)])
    later = db_of_empty_decimal(flags, 18, 2, 1, rows)
    before = stored(later, "c", 1)
    with pytest.raises(RuntimeError) as refusal:
        later.run(request_text)
    message = str(refusal.value)
    assert "does not fit DECIMAL(18,2)" in message and value in message
    assert "In rule: d(Y) :- c(X), " in message and "(column 1 of d/1)" in message
    assert stored(later, "c", 1) == before
    later.run("c(7). c(X)?")
    assert stored(later, "c", 1)[2] == before[2] + collections.Counter([("7.00",)])


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_a_request_reading_a_decimal_no_row_typed_given_way_and_then_refused_leaves_it(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    later = db_after_empty_file(flags, [decimal_column("x", 18, 2, [], width=8)])
    with open("plain", "w") as f:
        f.write("a file where a folder would go")
    with pytest.raises(RuntimeError, match='Could not create directory "plain"'):
        later.run('c(1). d(Y) :- c(X), Y = X*%d. &write_csv("plain/o.csv"; single_file=1; Y) :- d(Y). d(Y)?' % BIG)
    assert len(later.get_table("c", 1)) == 0
    later.run("c(7). c(X)?")
    assert written(later, 1) == collections.Counter([("7.00",)])
