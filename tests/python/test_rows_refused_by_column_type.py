"""A fact or a rule whose value cannot join a stored column's type is refused with the engine's text, then the fact or
the rule as written and the column with both types: what to change, not only that strings and numbers do not mix.
Nothing stored changes."""
import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

MIXED = "Type mismatch: cannot combine rows containing both strings and numbers."

# (program, the lines of the refusal after the engine's text)
CASES = [
    ('ev(9, "2020-01-01 00:00:00").',
     ['In fact: ev(9,"2020-01-01 00:00:00").',
      'Column 2 of ev/2 is TIMESTAMP; the fact gives "2020-01-01 00:00:00": STRING']),
    ('ev("9", 5).', ['In fact: ev("9",5).', 'Column 1 of ev/2 is BIGINT; the fact gives "9": STRING']),
    ('flag(3, "true").', ['In fact: flag(3,"true").', 'Column 2 of flag/2 is BOOLEAN; the fact gives "true": STRING']),
    ('g(3). ev(X, "2020-01-01 00:00:00") :- g(X).',
     ['In rule: ev(X,"2020-01-01 00:00:00") :- g(X).', "Column 2 of ev/2 is TIMESTAMP; the rule derives STRING"]),
    ('g(3, "soon"). ev(X, T) :- g(X, T).',
     ["In rule: ev(X,T) :- g(X,T).", "Column 2 of ev/2 is TIMESTAMP; the rule derives T: STRING"]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("program,details", CASES, ids=[case[0] for case in CASES])
def test_a_refused_row_names_the_column_and_both_types(program, details, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"id": [1], "t": pd.to_datetime(["2020-01-01"])}), "ev")
    db.load_df(pd.DataFrame({"id": [1], "ok": [True]}), "flag")
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    assert str(raised.value).split("\n") == [MIXED] + details
    assert snapshot(db) == before
