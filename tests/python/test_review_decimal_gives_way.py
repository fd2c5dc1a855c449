"""A DECIMAL that no row typed (a Parquet file of no rows), filled by a request's facts and read through an aggregate:
where a value computed from the aggregate's key or result does not fit the DECIMAL, the request gives way as a fresh
db given it; where a row typed the DECIMAL, the value is refused and the db stays as it was."""
import collections

import pytest

import zelkordb
from parquet_int64_writer import Column, decimal_column, write_parquet
from test_decimal_no_row_typed_gives_way_to_a_recursion import stored

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]
BIG = 10 ** 18


def db_of_decimal(flags, arity, rows=()):
    """A db whose `c` a Parquet file of `rows` (unscaled DECIMAL(18,2) values) typed; the key column is BIGINT."""
    columns = [Column("k", list(range(len(rows))))][:arity - 1] + [decimal_column("x", 18, 2, list(rows), width=8)]
    write_parquet("c.parquet", columns)
    db = zelkordb.db(flags)
    variables = ", ".join(["K", "X"][-arity:])
    db.run('c(%s) :- &read_parquet("c.parquet"; ; %s). c(%s)?' % (variables, variables, variables))
    return db


# (name, the request, the predicates compared, arity of `c`, the head a refusal names)
THROUGH_AGGREGATES = [
    ("sum", "c(1). c(2). d(Y) :- S = #sum{X : c(X)}, Y = S*%d. d(Y)?" % BIG, [("d", 1)], 1, "d/1"),
    ("min", "c(1). c(2). d(Y) :- S = #min{X : c(X)}, Y = S*%d. d(Y)?" % BIG, [("d", 1)], 1, "d/1"),
    ("max-into-a-head", "c(1). c(2). m(S) :- S = #max{X : c(X)}. d(Y) :- m(S), Y = S + %d. d(Y)? m(S)?" % (BIG - 1),
     [("m", 1), ("d", 1)], 1, "d/1"),
    ("sum-of-a-copy", "c(1). c(2). e(X) :- c(X). d(Y) :- S = #sum{X : e(X)}, Y = S*%d. d(Y)?" % BIG, [("d", 1)], 1,
     "d/1"),
    ("grouped-sum", "c(1, 5). c(2, 7). d(K, Y) :- c(K, _), S = #sum{V; K : c(K, V)}, Y = S*%d. d(K, Y)?" % BIG,
     [("d", 2)], 2, "d/2"),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("shape, request_text, compared, arity, head", THROUGH_AGGREGATES,
                         ids=[case[0] for case in THROUGH_AGGREGATES])
def test_a_value_computed_from_an_aggregate_of_a_decimal_no_row_typed_gives_way(tmp_path, monkeypatch, shape,
                                                                                 request_text, compared, arity, head,
                                                                                 flags):
    monkeypatch.chdir(tmp_path)
    later = db_of_decimal(flags, arity)
    later.run(request_text)
    fresh = zelkordb.db(flags)
    fresh.run(request_text)
    for name, width in compared:
        got, want = stored(later, name, width), stored(fresh, name, width)
        # The file's key column keeps the BIGINT it gave, which holds the facts' keys.
        assert (got[0], got[1][-1], got[2]) == (want[0], want[1][-1], want[2])
    # `c` holds the facts as integers, as a fresh db given them alone, and a later request meets that type there.
    assert all(type(row[-1]) is int for row in later.get_table("c", arity).tuples())
    assert stored(later, "c", arity)[1][-1] == "uint8"
    query = " c(%s)?" % ", ".join(["K", "X"][-arity:])
    # (A fresh db keeps no predicate a request only reads: it is given the facts again to hold them.)
    fresh.run(request_text.split(" d(")[0].split(" m(")[0].split(" e(")[0] + query)
    for db in (later, fresh):
        db.run("c(%s300)." % ("9, " if arity == 2 else "") + query)
    got, want = stored(later, "c", arity), stored(fresh, "c", arity)
    assert (got[1][-1], got[2]) == (want[1][-1], want[2])
    # Where a row typed the DECIMAL, the same request is refused, naming the rule and the column, and stores nothing.
    typed = db_of_decimal(flags, arity, [100])
    before = stored(typed, "c", arity)
    with pytest.raises(RuntimeError) as refusal:
        typed.run(request_text)
    assert "does not fit DECIMAL(18,2)" in str(refusal.value) and "(column %d of %s)" % (arity, head) in str(
        refusal.value)
    assert "In rule: " in str(refusal.value)
    assert stored(typed, "c", arity) == before


# Products and quotients whose scale no DECIMAL holds (DECIMAL(18,17) times itself has 34 digits after the point),
# over DECIMALs no row typed: a fresh db computes them over the integers the facts hold. (name, the tables a file of
# no rows types as (name, scale), the request, the predicates compared)
PAST_THE_SCALE = [
    ("square", [("c", 17)], "c(1). d(Y) :- c(X), Y = X*X. d(Y)?", ["d"]),
    ("compared", [("c", 17)], "c(1). c(2). d(X) :- c(X), X*X > 1. d(X)?", ["d"]),
    ("two-tables", [("c", 17), ("e", 17)], "c(1). e(3). d(Y) :- c(X), e(Z), Y = X*Z. d(Y)?", ["d"]),
    ("beside-a-file-of-rows", [("c", 17)],
     'c(1). e(X) :- &read_parquet("rows.parquet"; ; X). d(Y) :- c(X), e(Z), Y = X*Z. d(Y)?', ["d"]),
    ("quotient", [("c", 17), ("e", 4)], "c(1). e(2). d(Y) :- c(X), e(Z), Y = Z/X. d(Y)?", ["d"]),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("shape, tables, request_text, compared", PAST_THE_SCALE,
                         ids=[case[0] for case in PAST_THE_SCALE])
def test_a_scale_past_a_decimal_of_no_row_gives_way_as_a_fresh_db(tmp_path, monkeypatch, shape, tables,
                                                                   request_text, compared, flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("rows.parquet", [decimal_column("x", 18, 17, [10 ** 17], width=8)])
    later = zelkordb.db(flags)
    for name, scale in tables:
        write_parquet("%s.parquet" % name, [decimal_column("x", 18, scale, [], width=8)])
        later.run('%s(X) :- &read_parquet("%s.parquet"; ; X). %s(X)?' % (name, name, name))
    later.run(request_text + " c(X)?")
    fresh = zelkordb.db(flags)
    fresh.run(request_text + " c(X)?")
    for name in compared + ["c"]:
        assert stored(later, name, 1) == stored(fresh, name, 1)
    # A DECIMAL a row typed refuses the product as before, naming the rule, and keeps its rows.
    typed = zelkordb.db(flags)
    write_parquet("typed.parquet", [decimal_column("x", 18, 17, [10 ** 17], width=8)])
    typed.run('c(X) :- &read_parquet("typed.parquet"; ; X). c(X)?')
    with pytest.raises(RuntimeError, match=r"digits after the point, and a DECIMAL holds at most 18\nIn rule: d\("):
        typed.run("c(1). d(Y) :- c(X), Y = X*X. d(Y)?")
    assert stored(typed, "c", 1)[2] == collections.Counter([("1.00000000000000000",)])


# A file the request writes before the value that gives way is computed holds what a fresh db writes, once.
WRITTEN_BEFORE = [
    ("scale", 17, '&write_csv("w.csv"; single_file=1; X) :- c(X). e(X) :- c(X). d(Y) :- e(X), Y = X*X. d(Y)?'),
    ("aggregate", 2, '&write_csv("w.csv"; single_file=1; Y) :- S = #sum{X : c(X)}, Y = S*%d.' % BIG),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("shape, scale, rules", WRITTEN_BEFORE, ids=[case[0] for case in WRITTEN_BEFORE])
def test_a_file_written_by_a_request_that_gives_way_is_a_fresh_dbs(tmp_path, monkeypatch, shape, scale, rules,
                                                                   flags):
    written = []
    for folder, typed in [("later", True), ("fresh", False)]:
        (tmp_path / folder).mkdir()
        monkeypatch.chdir(tmp_path / folder)
        db = zelkordb.db(flags)
        if typed:
            write_parquet("c.parquet", [decimal_column("x", 18, scale, [], width=8)])
            db.run('c(X) :- &read_parquet("c.parquet"; ; X). c(X)?')
        db.run("c(1). c(2). " + rules)
        with open("w.csv") as f:
            written.append(sorted(f.read().split("\n")))
    assert written[0] == written[1]


@pytest.mark.xfail(strict=True, reason="a #sum of DECIMAL(18,2) values stores a total of 19 digits in the "
                                       "DECIMAL(18,2) head, where it is refused if a row typed the column and gives "
                                       "way as a fresh db if none did; so does the tree before this change")
@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("rows", [[], [100]], ids=["no-row", "a-row"])
def test_a_sum_of_a_decimal_past_its_digits_is_refused_or_gives_way(tmp_path, monkeypatch, rows, flags):
    monkeypatch.chdir(tmp_path)
    request_text = "c(9000000000000000). c(9000000000000001). d(S) :- S = #sum{X : c(X)}. d(S)?"
    later = db_of_decimal(flags, 1, rows)
    if rows:
        with pytest.raises(RuntimeError, match=r"does not fit DECIMAL\(18"):
            later.run(request_text)
        return
    later.run(request_text)
    fresh = zelkordb.db(flags)
    fresh.run(request_text)
    assert stored(later, "d", 1) == stored(fresh, "d", 1)
