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
