"""Ctrl-C during an evaluation in Python ends it as it ends Python's own blocking calls: SIGINT raises
KeyboardInterrupt while the request still evaluates (a recursion, an aggregate, a read of a file, an append or a
write), at -t 1 and -t 8, and the request is taken back as a failed one is: every stored predicate and every file as
before it, nothing hidden left beside, and the same db answers its next request. A signal that comes between
requests leaves each request whole, kept or taken back."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from child_lines import said_by, said_within, watched_child
from conftest import module_env, tree

# Given SIGINT's handler itself, so that it raises however the test runner was started (a background job starts
# its children with SIGINT ignored). Runs argv[1] (a program, or an SQL statement whose rows join kept/1) with
# argv[2] threads over stored predicates and says when SIGINT ended it (CLOCK_MONOTONIC, which every process shares),
# then what is stored and what the next request stores.
CHILD = r"""
import json, signal, sys, time, zelkordb
import pandas as pd
signal.signal(signal.SIGINT, signal.default_int_handler)
request, threads = sys.argv[1], sys.argv[2]
db = zelkordb.db({"-t": threads})
db.load_df(pd.DataFrame({"x": [-1]}), "q")
db.load_df(pd.DataFrame({"x": range(3000)}), "n")
db.run("kept(X) :- q(X). kept(X)?")
print("started", flush=True)
try:
    if request.startswith("SELECT"):
        db.sql(request, alias="kept", overwrite=False)
    else:
        db.run(request)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted %.6f" % time.monotonic(), flush=True)
stored = sorted("%s/%d" % predicate for predicate in db.get_output_predicates())
print("= " + json.dumps([stored, sorted(db.get_table("kept", 1).tuples())]), flush=True)
db.run("kept(X) :- q(X). kept(X)?")
print("= " + json.dumps(sorted(db.get_table("kept", 1).tuples())), flush=True)
"""

# Each request would change what is stored (kept/1 gets a second row) or a file once it ended, and none ends for far
# longer than the test waits: a recursion of a billion passes, or bodies of 2.7e10 rows.
KEEP = "kept(X) :- q(X). kept(X)? "
RECURSION = "c(0). c(X) :- c(Y), X = Y + 1, X < 1000000000. "
PRODUCT = "n(X), n(A), n(B), X + A + B = 3000"
PLACES = [
    ("recursion", KEEP + RECURSION + "kept(X) :- c(X)."),
    ("recursion then its append", KEEP + RECURSION + '&write_csv("data/s.csv";single_file=1,mode="append";X) :- c(X).'),
    ("aggregate", KEEP + "kept(S) :- S = #sum{A : n(A), n(B), n(C), A + B > C}."),
    ("aggregate of groups", KEEP + "kept(K) :- n(K), K < 2, S = #count{A ; K : n(K), n(A), n(B), A > B}, S < 0."),
    ("file read", KEEP + 'kept(X) :- &read_csv("data/big.csv";;X,Y), n(A), n(B), X + Y + A + B < 0.'),
    ("csv append", KEEP + '&write_csv("data/s.csv";single_file=1,mode="append";X,A,B) :- ' + PRODUCT + "."),
    ("csv write in place of a file", KEEP + '&write_csv("data/s.csv";single_file=1;X,A,B) :- ' + PRODUCT + "."),
    ("parquet write", KEEP + '&write_parquet("data/new.parquet";single_file=1;X,A,B) :- ' + PRODUCT + "."),
    ("sql statement adding to a predicate",
     "SELECT a.x FROM n(x) AS a, n(x) AS b, n(x) AS c WHERE a.x + b.x + c.x = 3000"),
]

ANSWER_DEADLINE = 20


def make_data():
    os.mkdir("data")
    with open("data/s.csv", "w") as handle:
        handle.write("x\n3\n1\n2\n")
    with open("data/big.csv", "w") as handle:
        handle.write("x,y\n" + "".join("%d,%d\n" % (i, i % 7) for i in range(200000)))


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
@pytest.mark.parametrize("request_text", [place[1] for place in PLACES], ids=[place[0] for place in PLACES])
def test_ctrl_c_ends_the_evaluation_and_takes_the_request_back(request_text, threads):
    make_data()
    before = tree("data")
    with watched_child([sys.executable, "-c", CHILD, request_text, threads], env=module_env()) as child:
        assert said_by(child) == "started\n"
        # Anywhere in its first second: planning, the first passes or chunks, or well into them.
        time.sleep(random.Random(request_text + threads).uniform(0.1, 1.0))
        assert child.poll() is None
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        said = said_within(child, ANSWER_DEADLINE)
        assert said[:1] == ["interrupted"], said
        assert float(said[1]) - sent < ANSWER_DEADLINE
        stored, kept = json.loads(said_by(child)[2:])
        assert stored == ["kept/1", "n/1", "q/1"]
        assert kept == [[-1]]
        # Nothing placed, appended or left beside: every file of the folder as it was, and no hidden one.
        assert tree("data") == before
        assert sorted(os.listdir("data")) == ["big.csv", "s.csv"]
        assert json.loads(said_by(child)[2:]) == [[-1], [-1]]
        child.wait(timeout=60)
        assert child.returncode == 0


# Requests that end in a moment, one after another: each stores its number and appends it to the file, so that
# whichever request the signal meets, or the Python code between two, what is stored and what is appended agree.
BETWEEN = r"""
import json, signal, sys, zelkordb
import pandas as pd
signal.signal(signal.SIGINT, signal.default_int_handler)
db = zelkordb.db({"-t": sys.argv[1]})
db.load_df(pd.DataFrame({"x": [0]}), "q")
print("started", flush=True)
try:
    i = 0
    while True:
        i += 1
        db.run('c(0). c(X) :- c(Y), X = Y + 1, X < 2000. p(X) :- q(Y), X = Y + %d. p(X)? '
               '&write_csv("data/s.csv";single_file=1,mode="append";X) :- q(Y), X = Y + %d.' % (i, i))
except KeyboardInterrupt:
    print("interrupted", flush=True)
stored = ("p", 1) in [tuple(predicate) for predicate in db.get_output_predicates()]
print("= " + json.dumps(sorted(row[0] for row in db.get_table("p", 1).tuples()) if stored else []), flush=True)
sys.stdin.readline()
db.run('p(X) :- q(X). p(X)? &write_csv("data/s.csv";single_file=1,mode="append";X) :- q(X).')
print("= " + json.dumps(sorted(row[0] for row in db.get_table("p", 1).tuples())), flush=True)
"""


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
@pytest.mark.parametrize("seed", range(3))
def test_ctrl_c_between_requests_leaves_each_whole(threads, seed):
    os.mkdir("data")
    with open("data/s.csv", "w") as handle:
        handle.write("x\n")
    with watched_child([sys.executable, "-c", BETWEEN, threads], env=module_env(), stdin=subprocess.PIPE) as child:
        assert said_by(child) == "started\n"
        time.sleep(random.Random(seed).uniform(0.3, 1.5))
        child.send_signal(signal.SIGINT)
        assert said_within(child, ANSWER_DEADLINE) == ["interrupted"]
        stored = json.loads(said_by(child)[2:])
        with open("data/s.csv") as handle:
            appended = sorted(int(line) for line in handle.read().split()[1:])
        assert appended == stored
        child.stdin.write("go\n")
        child.stdin.flush()
        assert json.loads(said_by(child)[2:]) == sorted(stored + [0])
        child.wait(timeout=60)
        with open("data/s.csv") as handle:
            assert sorted(int(line) for line in handle.read().split()[1:]) == sorted(stored + [0])
        assert sorted(os.listdir("data")) == ["s.csv"]


# A handler that only counts runs while the request goes on; one that raises ends it with its own error.
HANDLERS = r"""
import json, signal, sys, zelkordb
import pandas as pd
counted = []
def late(number, frame):
    raise TimeoutError("late")
signal.signal(signal.SIGINT, lambda number, frame: counted.append(number))
signal.signal(signal.SIGTERM, late)
db = zelkordb.db({"-t": sys.argv[1]})
db.load_df(pd.DataFrame({"x": [-1]}), "q")
print("started", flush=True)
try:
    db.run('c(0). c(X) :- c(Y), X = Y + 1, X < 1000000000. c(X)? '
           '&write_csv("data/s.csv";single_file=1,mode="append";X) :- c(X).')
    print("not interrupted", flush=True)
except TimeoutError as error:
    print("raised", error, len(counted), flush=True)
print("= " + json.dumps(sorted("%s/%d" % predicate for predicate in db.get_output_predicates())), flush=True)
"""


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
def test_a_signal_whose_handler_raises_ends_the_evaluation_with_its_error(threads):
    os.mkdir("data")
    with open("data/s.csv", "w") as handle:
        handle.write("x\n3\n")
    before = tree("data")
    with watched_child([sys.executable, "-c", HANDLERS, threads], env=module_env()) as child:
        assert said_by(child) == "started\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        time.sleep(0.5)
        assert child.poll() is None
        child.send_signal(signal.SIGTERM)
        assert said_within(child, ANSWER_DEADLINE) == ["raised", "late", "1"]
        assert json.loads(said_by(child)[2:]) == ["q/1"]
        child.wait(timeout=60)
        assert tree("data") == before


# SIGINT and SIGTERM ignored, or left to their default action, by the program (argv[1] "ignored" or "default"): a
# request about a second long (ignored) or one that does not end (default), run with argv[2] threads, and what each
# signal's disposition is after it.
UNHANDLED = r"""
import json, signal, sys, zelkordb
import pandas as pd
disposition = signal.SIG_IGN if sys.argv[1] == "ignored" else signal.SIG_DFL
signal.signal(signal.SIGINT, disposition)
signal.signal(signal.SIGTERM, disposition)
db = zelkordb.db({"-t": sys.argv[2]})
db.load_df(pd.DataFrame({"x": range(1200)}), "n")
print("started", flush=True)
if sys.argv[1] == "default":
    db.run('c(0). c(X) :- c(Y), X = Y + 1, X < 1000000000. k(X) :- c(X).')
db.run('k(S) :- S = #count{A, B : n(A), n(B), n(C), A + B = C}. k(S)? '
       '&write_csv("data/s.csv";single_file=1,mode="append";S) :- k(S).')
print("= " + json.dumps([db.get_table("k", 1).tuples(), signal.getsignal(signal.SIGINT) == disposition,
                         signal.getsignal(signal.SIGTERM) == disposition]), flush=True)
"""


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
def test_signals_the_program_ignores_leave_the_request_to_end_as_it_would(threads):
    # An ignored signal stays ignored: the request runs to its end through a storm of them, its rows stored and
    # appended, and neither disposition is changed by the module.
    os.mkdir("data")
    with open("data/s.csv", "w") as handle:
        handle.write("s\n3\n")
    with watched_child([sys.executable, "-c", UNHANDLED, "ignored", threads], env=module_env()) as child:
        assert said_by(child) == "started\n"
        sent = 0
        while child.poll() is None and sent < 400:
            child.send_signal(signal.SIGINT if sent % 2 == 0 else signal.SIGTERM)
            sent += 1
            time.sleep(0.005)
        assert json.loads(said_by(child)[2:]) == [[[720600]], True, True]
        child.wait(timeout=60)
        assert child.returncode == 0
    with open("data/s.csv") as handle:
        assert handle.read() == "s\n3\n720600\n"


@pytest.mark.parametrize("threads", ["1", "8"], ids=["t1", "t8"])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_of_its_default_action_ends_the_process_during_the_request(number, threads):
    # A program that asked for the default action is ended by the signal at once, as it would be outside a request.
    os.mkdir("data")
    with open("data/s.csv", "w") as handle:
        handle.write("s\n3\n")
    with watched_child([sys.executable, "-c", UNHANDLED, "default", threads], env=module_env()) as child:
        assert said_by(child) == "started\n"
        time.sleep(0.3)
        child.send_signal(number)
        child.wait(timeout=ANSWER_DEADLINE)
        assert child.returncode == -number
