"""SQL forms the grammar lacks are syntax errors that name the form and what to write instead, and the README's
list of what the grammar lacks names them."""
import pathlib

import pandas as pd
import pytest

import zelkordb

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Statement, the form as the README names it, the words the refusal holds.
CASES = [
    ("SELECT x.a FROM t(a, b) AS x WHERE x.a BETWEEN 2 AND 4", "BETWEEN",
     ["BETWEEN is not in the SQL grammar: write x.a >= 2 AND x.a <= 4"]),
    ("SELECT x.a FROM t(a, b) AS x WHERE x.b = 1 AND x.a between 2 and x.b", "BETWEEN",
     ["BETWEEN is not in the SQL grammar: write x.a >= 2 AND x.a <= x.b"]),
    ("SELECT x.a FROM t(a, b) AS x ORDER BY x.a LIMIT 2 OFFSET 1", "OFFSET",
     ["OFFSET is not in the SQL grammar", "keep LIMIT 3 and drop the first 1 by the order"]),
    ("SELECT x.a, x.b FROM t(a, b) AS x ORDER BY 2 LIMIT 2", "ORDER BY 1",
     ["ORDER BY takes a selected column or a select item's alias, not its position: write ORDER BY x.b"]),
    ("SELECT x.a AS first, x.b FROM t(a, b) AS x ORDER BY x.b, 1 DESC LIMIT 2", "ORDER BY 1",
     ["not its position: write ORDER BY first"]),
    ("SELECT CAST(x.a AS DOUBLE) FROM t(a, b) AS x", "CAST",
     ["CAST is not in the SQL grammar", "write x.a * 1.0"]),
    ("SELECT x.b FROM t(a, b) AS x WHERE cast(x.a AS DOUBLE) > 1", "CAST",
     ["CAST is not in the SQL grammar", "write x.a * 1.0"]),
    ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r WHERE n < 5) SELECT n FROM r", "WITH",
     ["WITH is not in the SQL grammar, WITH RECURSIVE neither: a recursive query is written as Datalog rules and run "
      "by db.run (t(1). t(M) :- t(N), N < 5, M = N + 1. t(N)?), and db.sql selects from their predicate: "
      "SELECT x.n FROM t(n) AS x"]),
    ("with recursive r(n) as (select 1) select n from r", "WITH",
     ["WITH is not in the SQL grammar, WITH RECURSIVE neither: a recursive query is written as Datalog rules"]),
    ("WITH y AS (SELECT x.a FROM t(a, b) AS x) SELECT y.a FROM y", "WITH",
     ["WITH is not in the SQL grammar: write the named query where it is used, as a derived table: "
      "FROM (SELECT ...) AS x"]),
    ("with y as (select x.a from t(a, b) as x) select y.a from y", "WITH",
     ["WITH is not in the SQL grammar: write the named query where it is used"]),
]


@pytest.mark.parametrize("statement, form, held", CASES)
def test_a_form_outside_the_grammar_is_named_with_the_way_out(statement, form, held):
    db = zelkordb.db({"-t": "2"})
    db.load_df(pd.DataFrame({"a": [1, 2, 3, 4, 5], "b": [5, 4, 3, 2, 1]}), "t")
    with pytest.raises(RuntimeError) as refused:
        db.sql(statement)
    message = str(refused.value)
    assert message.startswith("aborting due to parser errors.")
    for words in held:
        assert words in message
    assert ("query", 1) not in db.get_output_predicates()


def test_the_recursion_a_with_refusal_shows_runs_and_is_selected_as_it_says():
    db = zelkordb.db({"-t": "2"})
    db.run("t(1). t(M) :- t(N), N < 5, M = N + 1. t(N)?")
    db.sql("SELECT x.n FROM t(n) AS x")
    assert sorted(db.get_table("query").tuples()) == [(1,), (2,), (3,), (4,), (5,)]


@pytest.mark.parametrize("form", sorted({form for _, form, _ in CASES}))
def test_the_readme_lists_the_form_among_those_the_grammar_lacks(form):
    paragraphs = [" ".join(p.split()) for p in README.read_text().split("\n\n")]
    lacking = [p for p in paragraphs if "are not in the grammar" in p]
    assert len(lacking) == 1
    assert form in lacking[0]
