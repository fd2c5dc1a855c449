"""A #sum (or SQL SUM) whose group's total does not fit its type is refused; when the group holds missing values
(the type's largest value, what an empty CSV field or a null reads as) the refusal says so and gives a filter that
leaves them out, and that filter gives the sum of the other values. A group that overflows without missing values
says nothing of them."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import assert_in_order

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t1-d", "t8-d"]
MISSING = "The group holds missing values"
INT64_MAX = 2 ** 63 - 1
UINT64_MAX = 2 ** 64 - 1


def changes(tmp_path):
    path = tmp_path / "changes.csv"
    path.write_text("hash,added\na,3\nb,\nc,4\n")
    return str(path)


# (program or statement with {path} for the CSV file, the filter it takes to leave the missing values out, the
# refusal's first line, the parts after it, the rows the filtered call gives).
CASES = [
    ('c(H,A) :- &read_csv("{path}";;HASH,ADDED), H = HASH, A = ADDED. s(S) :- S = #sum{{A,H : c(H,A){keep}}}. s(S)?',
     ", A < 9223372036854775807", "BIGINT",
     ["In rule: s(S) :- S == #sum{A,H:c(H,A)}.", MISSING + ": A is 9223372036854775807",
      "empty or a value is null", "A < 9223372036854775807"], [(7,)]),
    ("SELECT SUM(c.ADDED) FROM '{path}' AS c{keep}", " WHERE c.ADDED < 9223372036854775807", "BIGINT",
     ["In rule: ", MISSING + ": c.ADDED is 9223372036854775807", "c.ADDED < 9223372036854775807"], [(7,)]),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("call, keep, result_type, parts, kept", CASES, ids=["datalog", "sql"])
def test_an_overflow_from_empty_csv_fields_names_them_and_the_filter_that_leaves_them_out(tmp_path, flags, call,
                                                                                         keep, result_type, parts,
                                                                                         kept):
    path = changes(tmp_path)

    def run(text):
        db = zelkordb.db(flags)
        if text.startswith("SELECT"):
            db.sql(text, alias="q")
            return sorted(set(db.get_table("q").tuples()))
        db.run(text)
        return sorted(set(db.get_table("s").tuples()))

    with pytest.raises(RuntimeError) as raised:
        run(call.format(path=path, keep=""))
    assert_in_order(str(raised.value), "Overflow in #sum: a group's total does not fit " + result_type + "\n", parts)
    assert run(call.format(path=path, keep=keep)) == kept


# (frame column, the result type, whether the refusal speaks of missing values, the filter it names).
FRAMES = [
    (pd.array([3, None, 4], dtype="Int64"), "BIGINT", True, "A < 9223372036854775807"),
    (np.array([3, UINT64_MAX, 4], dtype=np.uint64), "UBIGINT", True, "A <= 18446744073709551614"),
    (np.array([2 ** 62, 2 ** 62, 2 ** 62], dtype=np.int64), "BIGINT", False, None),
    (np.array([INT64_MAX - 1, 5, 4], dtype=np.int64), "BIGINT", False, None),
    (np.array([UINT64_MAX - 1, 5, 4], dtype=np.uint64), "UBIGINT", False, None),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_only_a_group_that_holds_the_missing_marker_is_said_to(flags):
    for values, result_type, missing, keep in FRAMES:
        db = zelkordb.db(flags)
        db.load_df(pd.DataFrame({"h": [1, 2, 3], "a": values}), "c")
        with pytest.raises(RuntimeError) as raised:
            db.run("s(S) :- S = #sum{A,H : c(H,A)}. s(S)?")
        text = str(raised.value)
        assert text.startswith("Overflow in #sum: a group's total does not fit %s\nIn rule: s(S) :- " % result_type)
        assert (MISSING in text) == missing, text
        if missing:
            assert text.endswith(": " + keep), text
            db.run("s(S) :- S = #sum{A,H : c(H,A), %s}. s(S)?" % keep)
            assert db.get_table("s", 1).tuples() == [(7,)]
