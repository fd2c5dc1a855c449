"""The log line of a refusal starts with its kind: "Error not implemented" only for what the engine does not do yet,
"Error during parsing" for a program refused as written, "Generic error" for the rest (values whose types do not
go together among them). Python raises RuntimeError for each, with the message alone."""
import pytest

import zelkordb

CASES = [
    # Types that do not go together are refused by design: no part of the engine is missing.
    ('t("ann"). t(3).', "Generic error", "Type mismatch: cannot combine rows containing both strings and numbers."),
    ('e(1). n("a"). p(X) :- e(X), n(X).', "Generic error", "Unimplemented type for select operation!"),
    ('u("x"). s(S) :- S = #sum{X : u(X)}.', "Generic error", "Aggregate string sum not supported"),
    ('s("a"). q(D) :- s(T), D = T * 2.', "Generic error", "Invalid type conversion from ConstantType"),
    ('q(a). &like("a";;X) :- q(X).', "Error during parsing", " function '&like' cannot be used in the head of a rule."),
    # What is not built says so.
    ("e(1). p(X) :- e(X), not p(X).", "Error not implemented", "Unstratified predicates currently not supported :("),
    ("e(1). p(X) :- e(X). :- p(X).", "Error not implemented", "Constraints rules currently not supported :("),
]


@pytest.mark.parametrize("program, title, message", CASES)
def test_a_refusal_is_logged_under_its_kind_and_raised_as_runtime_error(program, title, message):
    db = zelkordb.db({"-t": "2"})
    with pytest.raises(RuntimeError) as error:
        db.run(program)
    assert str(error.value).splitlines()[0] == message
    log = open("zkdb.log").read()
    assert f"{title}: {message}" in log
    titles = ["Error not implemented", "Error during parsing", "Generic error"]
    assert [t for t in titles if f"{t}: {message}" in log] == [title]
