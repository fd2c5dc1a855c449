"""A column of numbers that detection made text because one value of one file is no number ("n/a" in one of 30
daily drops) is refused by #sum and #avg as text, and the refusal names the value, its line and file, and how to
read the column (columns= gives it a number type, all_varchar=1 reads it as text), whichever way the rows reach
the aggregate. A column of names is refused as before, with nothing to add."""
import os
import re

import pytest

import zelkordb

SUM = "Aggregate string sum not supported"
CAUSE = ('Column Q of &read_csv("daily") is text because "n/a" on line 17 of daily/day12.csv is no number: '
         'columns="D:STRING;Q:BIGINT" gives it a number type (then a value that is none is refused with its line, '
         'and an empty field is a missing value), or all_varchar=1 reads every column as text.')


def daily_drops(rows=20):
    os.mkdir("daily")
    for day in range(1, 31):
        lines = ["D,Q"] + [f"2024-01-{day:02d},{day * 100 + i}" for i in range(rows)]
        if day == 12:
            lines[16] = "2024-01-12,n/a"
        with open(f"daily/day{day:02d}.csv", "w") as f:
            f.write("\n".join(lines) + "\n")


def refusal(db, program=None, statement=None):
    with pytest.raises(RuntimeError) as error:
        if statement:
            db.sql(statement)
        else:
            db.run(program)
    return str(error.value).split("\n")


# (name, the program or SQL statement, the refusal's lines before the cause)
FORMS = [
    ("a stored predicate read by the sum",
     'd(D, Q) :- &read_csv("daily"; ; D, Q). t(S) :- S = #sum{Q, D : d(D, Q)}. t(S)?', None,
     [SUM, "In rule: t(S) :- S == #sum{Q,D:d(D,Q)}.",
      "Q: STRING in d/2; #sum and #avg take numbers, #min, #max and #count every type"]),
    ("a predicate copied from the read",
     'd(D, Q) :- &read_csv("daily"; ; D, Q). e(D, Q) :- d(D, Q). t(S) :- S = #sum{Q, D : e(D, Q)}. t(S)?', None,
     [SUM, "In rule: t(S) :- S == #sum{Q,D:e(D,Q)}.",
      "Q: STRING in e/2; #sum and #avg take numbers, #min, #max and #count every type"]),
    ("an average over the stored predicate",
     'd(D, Q) :- &read_csv("daily"; ; D, Q). t(S) :- S = #avg{Q, D : d(D, Q)}. t(S)?', None,
     ["Aggregate string avg not supported", "In rule: t(S) :- S == #avg{Q,D:d(D,Q)}.",
      "Q: STRING in d/2; #sum and #avg take numbers, #min, #max and #count every type"]),
    ("the read inside the sum", 't(S) :- S = #sum{Q, D : &read_csv("daily"; ; D, Q)}. t(S)?', None,
     [SUM, "In rule: t(S) :- S == #sum{Q,D:&read_csv(daily;;D,Q)}.",
      "Q: STRING in &read_csv; #sum and #avg take numbers, #min, #max and #count every type"]),
    ("SQL SUM over the folder", None, "SELECT SUM(f.Q) AS s FROM 'daily' AS f",
     [SUM, "In rule: query(s) :- s = #sum{f.Q,#ID:&read_csv(daily;columns_mapping=f.Q:Q;f.Q)}.",
      "f.Q: STRING in &read_csv; #sum and #avg take numbers, #min, #max and #count every type"]),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name, program, statement, lines", FORMS, ids=[f[0] for f in FORMS])
def test_the_sum_refusal_names_the_value_that_made_the_column_text(threads, name, program, statement, lines):
    daily_drops()
    db = zelkordb.db({"-t": threads})
    assert refusal(db, program, statement) == lines + [CAUSE]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_the_ways_the_cause_names_read_the_column(threads):
    daily_drops()
    db = zelkordb.db({"-t": threads})
    given = 'd(D, Q) :- &read_csv("daily"; columns="D:STRING;Q:BIGINT"; D, Q). d(D, Q)?'
    assert refusal(db, given)[0] == ('Error: Error during conversion!; in column "Q" between line 2 and 21: "n/a" is '
                                     'not a number, as BIGINT needs (file "daily/day12.csv")')
    db.run('e(D, Q) :- &read_csv("daily"; all_varchar=1; D, Q). e(D, Q)?')
    assert ("2024-01-12", "n/a") in db.get_table("e", 2).tuples()
    assert len(db.get_table("e", 2)) == 600


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_value_found_past_the_first_sample_is_named_by_its_line(threads):
    # A file this long is sampled at places spread over it: the first text value lies in one of those samples.
    os.mkdir("daily")
    lines = ["D,Q"] + [f"d{i},{i}" for i in range(200000)]
    for at in range(5000, 200000, 997):
        lines[at] = f"d{at},bad{at}"
    with open("daily/a.csv", "w") as f:
        f.write("\n".join(lines) + "\n")
    db = zelkordb.db({"-t": threads})
    cause = refusal(db, 'd(D, Q) :- &read_csv("daily"; ; D, Q). t(S) :- S = #sum{Q, D : d(D, Q)}. t(S)?')[-1]
    found = re.match(r'Column Q of &read_csv\("daily"\) is text because "(bad\d+)" on line (\d+) of daily/a.csv',
                     cause)
    assert found, cause
    value, line = found.group(1), int(found.group(2))
    assert lines[line - 1] == f"d{value[3:]},{value}"


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_column_of_names_is_refused_without_a_cause(threads):
    os.mkdir("daily")
    for day in range(1, 4):
        with open(f"daily/day{day}.csv", "w") as f:
            f.write("D,Q\n" + "".join(f"{day},name{i}\n" for i in range(20)))
    db = zelkordb.db({"-t": threads})
    assert refusal(db, 'd(D, Q) :- &read_csv("daily"; ; D, Q). t(S) :- S = #sum{Q, D : d(D, Q)}. t(S)?') == [
        SUM, "In rule: t(S) :- S == #sum{Q,D:d(D,Q)}.",
        "Q: STRING in d/2; #sum and #avg take numbers, #min, #max and #count every type"]
