"""Rows with long strings that a recursive predicate keeps between requests, then a later request adds to."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = """
import json, sys
import zelkordb
threads, requests, predicate = json.loads(sys.argv[1])
db = zelkordb.db({"-t": str(threads)})
for text in requests:
    db.run(text)
print(json.dumps(sorted(list(row) for row in db.get_table(predicate).tuples())))
"""

STAMP = "2026-12-28 09:00:00"
LONG = "w" * 13
LONGER = "a string much longer than any inlined one " * 4
# (requests, predicate, its rows after the last request)
CASES = [
    (['q("a","b"). q(X,Y)?',
      'r("z", "%s") :- q(_, _). q(X, "x") :- r(X, _). r(X,Y)?' % STAMP,
      'p("a", "%s"). r(X, T) :- p(X, T).' % STAMP],
     "r", [["a", STAMP], ["z", STAMP]]),
    (['q("b", "s"). q(X,Y)?',
      'p(X, T) :- r(X, T). p(Y, T) :- p(X, T), l(X, Y). r("z", "%s") :- q(_, _). p(X,Y)?' % LONG,
      'p(X, T) :- q(X, T).'],
     "p", [["b", "s"], ["z", LONG]]),
    (['q("a","b"). q(X,Y)?',
      'r("%s", "%s") :- q(_, _). q(X, "x") :- r(X, _). r(X,Y)?' % (LONGER, LONGER),
      'p("%s", "%s"). r(X, T) :- p(X, T).' % (LONG, LONGER)],
     "r", [[LONGER, LONGER], [LONG, LONGER]]),
]


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("requests,predicate,expected", CASES, ids=["stamp", "thirteen", "longer"])
def test_a_later_request_adds_to_rows_of_long_strings(threads, requests, predicate, expected):
    # In a child, so that a crash fails this test rather than the run.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), json.dumps([threads, requests, predicate])],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout.splitlines()[-1]) == expected
