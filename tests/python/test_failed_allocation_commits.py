"""One allocation failing at each point of a request that stores rows, reads files, loads a frame or replaces a
stored predicate by a SQL result, in turn: the request either succeeds with its whole answer, or raises MemoryError
with every stored row, every frame alias and every file as they were, and a retry then gives the answer once.
Steps past the commit could run out of memory (dropping the request's internal predicates, renaming a SQL result
after the stored predicate was deleted), a fact copied in part shifted the queued facts after it, and a load_df
could fail with its alias registered: the request raised with its rows stored, so that the retry stored them twice,
stored wrong rows, lost the predicate, or was refused for good. The allocations are made to fail by a replacement
operator new preloaded into the children; under the sanitizers their own operator new comes first, and the test is
skipped."""
import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from conftest import module_env

CHILD = r"""
import ctypes, json, os, re, sys
import pandas as pd
import zelkordb

case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.failing_new_arm.argtypes = [ctypes.c_int64]
hook.failing_new_disarm.restype = ctypes.c_int64
request = case["request"]
FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [1.5, 2.5, 3.5]})
FRAMES = {"plain": FRAME,
          "strings, datetimes and missing values":
              pd.DataFrame({"s": ["a", "bb", None], "i": [1, 2, 3], "f": [0.5, None, 2.0],
                            "t": pd.to_datetime(["2020-01-01", "2021-02-03 04:05:06", "1999-12-31"])})}
# The random part of a folder output's file name.
RANDOM = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(_[0-9]+)?")


def store(db):
    state = {}
    for name, arity in db.get_output_predicates():
        state["%s/%d" % (name, arity)] = sorted(map(repr, db.get_table(name, arity).tuples()))
    try:
        db.load_df(pd.DataFrame({"z": [0]}), "big")
        db.remove_table("big", 1)
    except RuntimeError as refused:
        state["alias big"] = str(refused)
    return state


def files():
    # Names and bytes; of a folder output's files, whose names hold a random part, the headers and the rows,
    # whichever file holds which.
    state = {}
    for directory, folders, names in os.walk("."):
        for name in folders:
            state[os.path.join(directory, name) + "/"] = ""
        headers, rows = set(), []
        for name in names:
            if name == "zkdb.log":
                continue
            with open(os.path.join(directory, name), "rb") as handle:
                data = handle.read()
            shown = RANDOM.sub("*", name)
            if shown == name:
                state[os.path.join(directory, name)] = data.hex()
                continue
            state[os.path.join(directory, shown)] = ""
            lines = data.decode().splitlines()
            headers.update(lines[:1])
            rows += lines[1:]
        if headers:
            state[directory + " rows"] = sorted(headers) + sorted(rows)
    return state


def setUp(db):
    if "setup" in request:
        db.run(request["setup"])
    if request.get("frame alias"):
        db.load_df(FRAME, request["frame alias"])
    for name, text in request.get("inputs", {}).items():
        with open(name, "w") as handle:
            handle.write(text)


def call(db):
    if request["kind"] == "run":
        db.run(request["text"])
    elif request["kind"] == "sql":
        db.sql(request["text"], request["alias"], True)
    else:
        db.load_df(FRAMES[request.get("frame", "plain")], "big")


def state(db):
    return {"store": store(db), "files": files()}


root = os.getcwd()
for point in case["points"]:
    folder = os.path.join(root, str(point))
    os.mkdir(folder)
    os.chdir(folder)
    db = zelkordb.db(dict(request.get("flags", {}), **{"-t": str(case["threads"])}))
    setUp(db)
    before = state(db)
    hook.failing_new_arm(point)
    try:
        call(db)
        outcome = "done"
    except MemoryError:
        outcome = "MemoryError"
    calls = hook.failing_new_disarm()
    now = state(db)
    retried = None
    if outcome == "MemoryError":
        try:
            call(db)
            retried = state(db)
        except RuntimeError as refused:
            retried = str(refused)
    del db
    print(json.dumps({"point": point, "outcome": outcome, "calls": calls, "before": before, "now": now,
                      "retried": retried}), flush=True)
"""

# Each request with what the store and the folder hold before it. The folder gets the inputs before the request.
REQUESTS = {
    "facts, rules and a query":
        {"kind": "run", "setup": "e(0,1). e(X,Y)?",
         "text": "e(1,2). e(2,3). t(X,Y) :- e(X,Y). t(X,Z) :- t(X,Y), e(Y,Z). t(X,Y)?"},
    "sets (-d) over stored rows":
        {"kind": "run", "flags": {"-d": ""}, "setup": "e(0,1). e(5,5). e(X,Y)?",
         "text": "e(1,2). e(2,3). e(5,5). t(X,Y) :- e(X,Y). t(X,Z) :- t(X,Y), e(Y,Z). t(X,Y)? e(X,Y)?"},
    "an undefined predicate": {"kind": "run", "text": "p(X) :- nothing(X). q(1). q(2). q(X)?"},
    "writes beside stored facts":
        {"kind": "run", "setup": '&write_csv("o.csv";single_file=1;X) :- k(X). k(1).',
         "text": '&write_csv("o.csv";single_file=1;X) :- k(X). k(2). k(3). '
                 '&write_parquet("p.parquet";single_file=1;X) :- k(X). k(X)?'},
    "reading file atoms":
        {"kind": "run", "inputs": {"in.csv": "A,B\n8,x\n10,y\n"},
         "setup": '&write_parquet("in.parquet";single_file=1;X,Y) :- f(X,Y). f(7,8). f(9,10).',
         "text": 'r(A,B) :- &read_csv("in.csv";;A,B). r(A,B)? '
                 'm(X,Z) :- &read_parquet("in.parquet";;X,Y), r(Y,Z). n(X,Y) :- &read_parquet("in.parquet";;X,Y). '
                 'm(X,Y)? n(X,Y)?'},
    "load_df": {"kind": "load_df"},
    "load_df into stored rows": {"kind": "load_df", "setup": 'big(0,"w",0.5). big(A,B,C)?'},
    "sql over a stored name": {"kind": "sql", "setup": "s(1,2). s(5,6). s(X,Y)?", "alias": "s",
                               "text": "SELECT a + 1 AS a, b FROM s(a, b)"},
    "sql over a name stored at three arities":
        {"kind": "sql", "setup": "s(1,2). s(5,6). s(7). s(1,2,3). s(X,Y)? s(X)? s(X,Y,Z)?", "alias": "s",
         "text": "SELECT a + 1 AS a, b FROM s(a, b)"},
    "sql over a loaded frame": {"kind": "sql", "frame alias": "f", "setup": 'f(9,"q",0.5).', "alias": "f",
                                "text": "SELECT a, c FROM f(a, b, c) WHERE a > 1"},
    "load_df of strings, datetimes and missing values":
        {"kind": "load_df", "frame": "strings, datetimes and missing values"},
    "aggregates over outer variables and recursion":
        {"kind": "run", "setup": "x(1). x(2). v(1,10). v(2,5). w(0,0). w(X,Y)?",
         "text": "o(0,0). o(S,C) :- o(R,_), R < 2, C = #count{M : x(M), M <= R + 1}, S = R + 1. o(A,B)? "
                 "w(K,S) :- v(K,_), S = #sum{V : v(K,V)}. w(K,S)? n(1). n(X) :- n(Y), x(Z), X = Y + Z, X < 9. n(X)?"},
}

CHILDREN = 4


def library():
    import zelkordb
    return os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                        "libzelkor_failing_new.so")


def run_child(folder, request, threads, points):
    os.makedirs(folder, exist_ok=True)
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library()] if p)
    case = {"library": library(), "threads": threads, "points": points, "request": REQUESTS[request]}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                          timeout=600, env=env, cwd=folder)
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, done.stderr, results


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("request_name", list(REQUESTS))
def test_a_request_failing_at_any_allocation_keeps_everything_or_commits_all(tmp_path, request_name, threads):
    code, err, counted = run_child(str(tmp_path / "whole"), request_name, threads, [1 << 62])
    assert code == 0, err[-3000:]
    whole = counted[0]
    if whole["calls"] == 0:
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    assert whole["outcome"] == "done" and whole["now"] != whole["before"], whole
    calls = whole["calls"]
    # Every point, and a few past the last: a request on eight threads makes a few more or fewer calls from run to run.
    points = list(range(1, calls + 5))
    shares = [points[i::CHILDREN] for i in range(CHILDREN)]
    with concurrent.futures.ThreadPoolExecutor(CHILDREN) as pool:
        runs = list(pool.map(lambda n: run_child(str(tmp_path / str(n)), request_name, threads, shares[n]),
                             range(CHILDREN)))
    failed = 0
    for share, (code, err, results) in zip(shares, runs):
        done = [r["point"] for r in results]
        assert code == 0, "after points %s, point %s: exit %d\n%s" % (done[-3:], share[len(done):][:1], code,
                                                                      err[-3000:])
        assert done == share
        for r in results:
            assert r["before"] == whole["before"], r
            if r["outcome"] == "done":
                assert r["now"] == whole["now"], r
            else:
                failed += 1
                assert r["now"] == whole["before"], r
                assert r["retried"] == whole["now"], r
    # The request's own allocations fail it: most points raise.
    assert failed > calls // 2
