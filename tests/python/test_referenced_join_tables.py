"""Join tables over a distinct relation read its stored rows in place: they must see the rows as they are after
every later change of the relation (more rows, wider types, the relation removed and derived again)."""
import pandas as pd
import pytest

import zelkordb
from conftest import transitive_closure

RULES = "tc(X,Y) :- e(X,Y). tc(X,Z) :- tc(X,Y), tc(Y,Z). q(X,Z) :- tc(X,Y), tc(Y,Z). tc(X,Y)? q(X,Y)?"


def compose(pairs):
    succ = {}
    for a, b in pairs:
        succ.setdefault(a, set()).add(b)
    return {(a, c) for a, b in pairs for c in succ.get(b, ())}


def as_floats(rows):
    return {tuple(float(v) for v in row) for row in rows}


@pytest.mark.parametrize("threads", ["1", "8"])
def test_join_tables_over_a_recursive_relation_follow_its_later_changes(threads):
    # Two chains with shortcuts: tc joins itself (tables over both of its columns, grown pass by pass) and q
    # joins it once more after the recursion (a table over the complete relation, kept for the next request).
    edges = [(i, i + 1) for i in range(120)] + [(i, i + 7) for i in range(0, 120, 5)] + \
            [(i, i + 1) for i in range(1000, 1040)]
    db = zelkordb.db({"-t": threads, "-d": ""})
    db.load_df(pd.DataFrame(edges, columns=["a", "b"]), "e")
    seeds = set()

    def check(step):
        tc = transitive_closure(set(edges) | seeds)
        assert as_floats(db.get_table("tc", 2).tuples()) == as_floats(tc), step
        assert as_floats(db.get_table("q", 2).tuples()) == as_floats(compose(tc)), step

    db.run(RULES)
    check("first request")
    # A later request adds rows to the relation both tables were built over, linking the chains.
    db.run("tc(120, 1000). tc(1040, 2000). " + RULES)
    seeds |= {(120, 1000), (1040, 2000)}
    check("rows added")
    # A DOUBLE widens tc's second column: its stored rows are rebuilt with other types, elsewhere.
    db.run("tc(2000, 2000.5). " + RULES)
    seeds.add((2000, 2000.5))
    check("types widened")
    # The relation is removed and derived again from e alone.
    db.remove_table("tc", 2)
    db.remove_table("q", 2)
    seeds = set()
    db.run(RULES)
    check("relation derived again")
