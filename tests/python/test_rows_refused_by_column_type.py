"""A fact or a rule whose value cannot join a stored column's type is refused with the engine's text, then the fact or
the rule as written and the column with both types: what to change, not only that strings and numbers do not mix.
Nothing stored changes."""
import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

MIXED = "Type mismatch: cannot combine rows containing both strings and numbers."

# (program, the lines of the refusal: the engine's text, then where the value comes from and what meets there). A
# text that a TIMESTAMP column meets in a fact or a head is read as one: one that is none is refused as a
# comparison refuses it.
CASES = [
    ('ev(9, "soon").',
     ["Error parsing string to timestamp: soon", 'In fact: ev(9,"soon").',
      'Column 2 of ev/2 is TIMESTAMP; the fact gives "soon": STRING']),
    ('ev("9", 5).', [MIXED, 'In fact: ev("9",5).', 'Column 1 of ev/2 is BIGINT; the fact gives "9": STRING']),
    ('flag(3, "true").',
     [MIXED, 'In fact: flag(3,"true").', 'Column 2 of flag/2 is BOOLEAN; the fact gives "true": STRING']),
    ('g(3). ev(X, "2020-13-01 00:00:00") :- g(X).',
     ["Error parsing string to timestamp: 2020-13-01 00:00:00", 'In rule: ev(X,"2020-13-01 00:00:00") :- g(X).',
      'Column 2 of ev/2 is TIMESTAMP; the rule derives "2020-13-01 00:00:00": STRING']),
    ('g(3, "soon"). ev(X, T) :- g(X, T).',
     [MIXED, "In rule: ev(X,T) :- g(X,T).", "Column 2 of ev/2 is TIMESTAMP; the rule derives T: STRING"]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("program,lines", CASES, ids=[case[0] for case in CASES])
def test_a_refused_row_names_the_column_and_both_types(program, lines, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"id": [1], "t": pd.to_datetime(["2020-01-01"])}), "ev")
    db.load_df(pd.DataFrame({"id": [1], "ok": [True]}), "flag")
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    assert str(raised.value).split("\n") == lines
    assert snapshot(db) == before
