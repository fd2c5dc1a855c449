"""A range fact of no value holds no row: beside a text fact and a rule of rows that reads a DATE or TIMESTAMP column,
the text is read as that type, as it is without the range, in whichever order the facts and the rule stand."""
import pytest

import zelkordb

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

DATES = 'c(X) :- &read_csv("d.csv"; columns="X:DATE"; X).'
TIMESTAMPS = 'c(H, T) :- &read_csv("t.csv"; columns="H:STRING;T:TIMESTAMP"; H, T).'

# (the text fact, the range fact of no value beside it, the rule, the query)
CASES = [
    ('c("2026-12-29").', "c(5..4).", DATES, "c(X)?"),
    ('c("m", "2026-12-29 10:00:00").', "c(5..4, 5..4).", TIMESTAMPS, "c(X, Y)?"),
    ('c("m", "2026-12-29 10:00:00").', 'c("q", 5..4).', TIMESTAMPS, "c(X, Y)?"),
]
CASE_IDS = ["date", "timestamp of no value", "timestamp beside a text"]


def stored(flags, request, arity):
    with open("d.csv", "w") as handle:
        handle.write("x\n2026-12-28\n")
    with open("t.csv", "w") as handle:
        handle.write("h,t\nx,2026-12-28 09:00:00\n")
    db = zelkordb.db(flags)
    db.run(request)
    table = db.get_table("c", arity)
    return sorted(table.tuples()), [str(t) for t in table.to_df().dtypes]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("order", [(0, 1, 2), (1, 0, 2), (2, 0, 1)], ids=["text first", "range first", "rule first"])
@pytest.mark.parametrize("text, empty, rule, query", CASES, ids=CASE_IDS)
def test_a_text_fact_beside_a_range_of_no_value_is_read_as_the_rules_type(flags, order, text, empty, rule, query):
    arity = 2 if "Y" in query else 1
    parts = [text, empty, rule]
    together = stored(flags, " ".join(parts[i] for i in order) + " " + query, arity)
    assert together == stored(flags, text + " " + rule + " " + query, arity)
    assert together[1][-1] == "datetime64[ns]"
