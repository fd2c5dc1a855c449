"""A limit under "-d" keeps N different rows: the top-N must not spend places on repeats that the head, a set,
drops afterwards. The kept rows must not depend on the thread count."""
import re
import sqlite3

import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

THREADS = ["1", "8"]

# (flags, program, queried predicate, expected rows as a sorted list)
RULES = [
    # Four rows of e give three values of X; the bag's first two rows are both 1.
    ({"-d": ""}, "e(1,5). e(1,6). e(2,7). e(3,8).\n#limit 2\n#order_by X ASC\np(X) :- e(X,_). p(V0)?", "p",
     [(1,), (2,)]),
    ({}, "e(1,5). e(1,6). e(2,7). e(3,8).\n#limit 2\n#order_by X ASC\np(X) :- e(X,_). p(V0)?", "p", [(1,), (1,)]),
    ({"-d": ""}, "e(3,5). e(3,6). e(1,7). e(1,8).\n#limit 2\n#order_by X DESC\np(X) :- e(X,_). p(V0)?", "p",
     [(1,), (3,)]),
    # No order: still two different rows, however the repeats arrive.
    ({"-d": ""}, "e(1,5). e(1,6). e(1,7). e(2,8).\n#limit 2\np(X) :- e(X,_). p(V0)?", "p", [(1,), (2,)]),
    # A join that repeats every head row (e0(_,-1) has two rows): four different values still.
    ({"-d": ""}, "e0(2,0). e0(0,2). e0(0,-1). e0(1,0). e0(0,1). e0(-1,-1). e0(3,0).\n#limit 4\n#order_by V DESC\n"
     "s(V) :- e0(V,_), e0(W,-1), W < 5. s(V0)?", "s", [(0,), (1,), (2,), (3,)]),
    # Fewer different rows than the limit: all of them, once.
    ({"-d": ""}, "e(1,5). e(1,6). e(2,7).\n#limit 5\n#order_by X ASC\np(X) :- e(X,_). p(V0)?", "p", [(1,), (2,)]),
    # A tie at the limit on the order column is settled by the other columns, ascending.
    ({"-d": ""}, "e(1,9). e(1,3). e(1,5). e(1,3). e(0,7).\n#limit 3\n#order_by X ASC\np(X,Y) :- e(X,Y). p(A,B)?", "p",
     [(0, 7), (1, 3), (1, 5)]),
    ({"-d": ""}, "e(1,9). e(1,3). e(1,5). e(1,3).\n#limit 2\n#order_by Y DESC\np(X,Y) :- e(X,Y). p(A,B)?", "p",
     [(1, 5), (1, 9)]),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("flags,program,predicate,expected", RULES)
def test_limited_rule_gives_the_right_rows(flags, program, predicate, expected, threads):
    db = zelkordb.db({"-t": threads, **flags})
    db.run(program)
    assert sorted(db.get_table(predicate).tuples()) == expected


def many_rows():
    # 60,000 rows in many chunks, so that eight threads each fill a heap; 37 * 5 different rows.
    n = 60000
    return pd.DataFrame({"x": [i % 37 for i in range(n)], "y": [(i * 7) % 5 for i in range(n)]})


@pytest.mark.parametrize("limit", [1, 30, 184, 185, 400])
def test_thread_heaps_keep_the_same_different_rows(limit):
    frame = many_rows()
    # Order by x descending; ties on x by y ascending.
    rows = sorted(set(zip(frame.x, frame.y)), key=lambda row: (-row[0], row[1]))[:limit]
    # The head drops y: every value of x comes from five rows.
    values = [(x,) for x in sorted(set(frame.x), reverse=True)[:limit]]
    for threads in ["1", "2", "8"]:
        db = zelkordb.db({"-t": threads, "-d": ""})
        db.load_df(frame, "e")
        db.run(f"#limit {limit}\n#order_by X DESC\np(X,Y) :- e(X,Y).\n"
               f"#limit {limit}\n#order_by X DESC\nq(X) :- e(X,_). p(A,B)? q(A)?")
        assert sorted(db.get_table("p").tuples()) == sorted(rows), threads
        assert sorted(db.get_table("q").tuples()) == sorted(values), threads


T0 = pd.DataFrame({"c0": [-1, -1, 0], "c1": ["ba", "a", "a"]})
# Seven different rows, but only five different (n2, n3).
T1 = pd.DataFrame({"n1": range(7), "n2": [4, 1, 4, 2, 3, 5, 2], "n3": [9, 8, 9, 8, 7, 1, 8]})


def sqlite_rows(statement):
    con = sqlite3.connect(":memory:")
    # Under "-d" the sources are sets, and so is the result: SQLite's DISTINCT comes before its LIMIT.
    T0.drop_duplicates().to_sql("t0", con, index=False)
    T1.drop_duplicates().to_sql("t1", con, index=False)
    text = re.sub(r"\b(t\d)\([^)]*\)", r"\1", statement).replace("SELECT", "SELECT DISTINCT", 1)
    return sorted(con.execute(text).fetchall())


# Each chosen so that no tie falls at the limit, where SQLite's choice is its own.
SQL = [
    "SELECT (a1.c0 + a1.c0 + a1.c0) FROM t0(c0, c1) AS a1 LIMIT 2",
    "SELECT a1.c0 FROM t0(c0, c1) AS a1 ORDER BY a1.c0 DESC LIMIT 2",
    "SELECT b.n2, b.n3 FROM t1(n1, n2, n3) AS b ORDER BY b.n3 DESC, b.n2 LIMIT 5",
    "SELECT b.n3 FROM t1(n1, n2, n3) AS b ORDER BY b.n3 DESC LIMIT 3",
    "SELECT b.n3, COUNT(*) AS n FROM t1(n1, n2, n3) AS b GROUP BY b.n3 ORDER BY n DESC, b.n3 LIMIT 2",
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("statement", SQL)
def test_sql_limit_under_distinct_matches_sqlite(statement, threads):
    db = zelkordb.db({"-t": threads, "-d": ""})
    db.load_df(T0, "t0")
    db.load_df(T1, "t1")
    db.sql(statement)
    expected = sqlite_rows(statement)
    assert len(expected) > 1
    assert sorted(db.get_table("query").tuples()) == expected


@pytest.mark.parametrize("program, message", [
    ("#limit 2000\n#order_by X ASC\np(X) :- e(X,_). p(A)?", "limit > 1024 is not currently supported :("),
    ("#limit 2\n#order_by X ASC\np(X) :- e(X,_), p(X). p(A)?", "Error, limit on recursive rule not supported."),
])
def test_refused_limit_leaves_the_stored_facts(program, message):
    db = zelkordb.db({"-t": "8", "-d": ""})
    db.run("e(1,5). e(1,6). e(2,7). p(9). e(A,B)? p(A)?")
    before = snapshot(db)
    with pytest.raises(RuntimeError) as refused:
        db.run(program)
    assert message in str(refused.value)
    assert snapshot(db) == before
