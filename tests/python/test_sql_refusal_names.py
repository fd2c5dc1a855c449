"""A refused SQL statement is shown in its own names: columns as the statement writes them (a.name), its result
under the alias or "query", never under the names the translation writes to; the engine's own text comes first."""
import pandas as pd
import pytest

import zelkordb

EMP = pd.DataFrame({"name": ["ann", "bob", "cid"], "salary": [120, 90, 100]})

TYPES = "Unimplemented type for select operation!"
ORDER = "Unsupported order by directive without a limit."

# Statement, alias (the stored "emp" makes the result go through a temporary name), the message's first line,
# words the message holds, words it must not hold.
CASES = [
    ("SELECT a.name FROM emp(name, salary) AS a WHERE a.name = 1", "", TYPES,
     ["In rule: query(a.name) :- emp(a.name,_), a.name == 1.", "a.name: STRING in emp/2, 1: UBIGINT"], ["name.a"]),
    ("SELECT a.name FROM emp(name, salary) AS a WHERE a.name = 1", "emp", TYPES,
     ["In rule: emp(a.name) :- emp(a.name,_), a.name == 1.", "a.name: STRING in emp/2"], ["name.a", "#"]),
    ("SELECT a.name FROM emp(name, salary) AS a, emp(name, salary) AS b WHERE a.name = b.salary", "emp", TYPES,
     ["In rule: emp(a.name) :- ", "a.name: STRING in emp/2, b.salary: BIGINT in emp/2"], ["salary.b", "#"]),
    ("SELECT a.name, SUM(a.salary) AS s FROM emp(name, salary) AS a WHERE a.name = 1 GROUP BY a.name", "", TYPES,
     ["In rule: query(a.name,s) :- s = #sum{", "a.name: STRING in emp/2, 1: UBIGINT"], ["#AGG", "name.a"]),
    ("SELECT a.name, SUM(a.salary) AS s FROM emp(name, salary) AS a WHERE a.name = 1 GROUP BY a.name", "emp", TYPES,
     ["In rule: emp(a.name,s) :- s = #sum{"], ["#AGG", "#sql", "#SQL_RESULT", "name.a"]),
    ("SELECT COUNT(*) AS n FROM emp(name, salary) AS a WHERE a.name = 1", "low", TYPES,
     ["In rule: low(n) :- n = #count{"], ["#AGG", "name.a"]),
    ("SELECT b.n FROM (SELECT a.name AS n FROM emp(name, salary) AS a) AS b WHERE b.n = 1", "", TYPES,
     ["In rule: query(b.n) :- ", "b.n: STRING"], ["n.b"]),
    ("SELECT a.salary + 1, COUNT(*) AS n FROM emp(name, salary) AS a GROUP BY a.salary + 1", "",
     "aborting due to incorrect sql.", ["Group by with expression not supported: a.salary + 1"], ["#V", " AS "]),
    ("SELECT a.name FROM emp(name, salary) AS a ORDER BY a.name", "", "aborting due to incorrect sql.",
     [ORDER, "Please add LIMIT after ORDER BY"], ["#limit"]),
    ("SELECT a.name FROM emp(name, salary) AS a ORDER BY a.name", "emp", "aborting due to incorrect sql.",
     [ORDER, "Please add LIMIT after ORDER BY"], ["#limit"]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("statement, alias, first, held, absent", CASES)
def test_refusal_speaks_in_the_statements_names(capfd, threads, overwrite, statement, alias, first, held, absent):
    db = zelkordb.db({"-t": threads})
    db.load_df(EMP, "emp")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        db.sql(statement, alias=alias, overwrite=overwrite)
    message = str(raised.value)
    assert message.split("\n")[0] == first
    logged = capfd.readouterr().out
    for word in held:
        assert word in message and word in logged
    for word in absent:
        assert word not in message and word not in logged
    # Refused at planning or translation: the stored rows stay as they were.
    assert sorted(db.get_output_predicates()) == [("emp", 2)]
    assert sorted(db.get_table("emp", 2).tuples()) == sorted(map(tuple, EMP.values.tolist()))


# The same holds for a written aggregate: its refusal shows the rule it stands in, not the helper rule made for it.
AGGREGATES = [
    ('e("a", 1). q(N, S) :- S = #sum{V : e(N, V), N == 1}, e(N, _). q(N, S)?',
     "In rule: q(N,S) :- S == #sum{V:e(N,V),N == 1}, e(N,_).", "N: STRING in e/2, 1: UTINYINT"),
    ('e("a", 1). f(1). q(S) :- S = #count{V : e(N, V), f(N)}. q(S)?',
     "In rule: q(S) :- S == #count{V:e(N,V),f(N)}.", "N: STRING in e/2, UTINYINT in f/1"),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("program, rule, types", AGGREGATES)
def test_aggregate_refusal_shows_the_rule_as_written(threads, program, rule, types):
    db = zelkordb.db({"-t": threads})
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    assert str(raised.value).split("\n") == [TYPES, rule, types]
