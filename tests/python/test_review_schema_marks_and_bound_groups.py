"""Random programs of two shapes against oracles that need no engine of their own.

Sequences of requests over one db, some of which fail (a refused rule, a file that cannot be placed, a value that
does not fit a DECIMAL no row typed, a frame alias taken): a db that ran them all must equal, after every step, a
fresh db that ran only those that succeeded, rows and column types alike. A failed request is as if it never ran.

Rules that bind an aggregate's explicit group outside it (an atom, a recursion, an equality, a second aggregate)
beside a group only the aggregate binds, against a naive evaluation by nested loops: an aggregate folds the
distinct elements of each group; the head is a bag of a row per outer row and group (a set with "-d")."""
import collections
import itertools
import json
import os
import random
import subprocess
import sys

import pandas as pd
import pytest

import zelkordb
from conftest import module_env
from parquet_int64_writer import decimal_column, write_parquet

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]


def state(db):
    """Every stored predicate: its rows as a bag and the dtypes of its frame."""
    out = {}
    for name, arity in db.get_output_predicates():
        table = db.get_table(name, arity)
        out[(name, arity)] = (collections.Counter(table.tuples()), [str(t) for t in table.to_df().dtypes])
    return out


# ---- requests that fail, against a db that never ran them ----

RULES = [
    "p(X) :- e(X,_).", "p(Y) :- e(_,Y), Y > 1.", "r(X,Y) :- e(X,Y). r(X,Z) :- r(X,Y), e(Y,Z).",
    "g(X) :- f(X).", "g(Y) :- g(X), e(X,Y).", "q(X,C) :- e(X,_), C = #count{Y : e(X,Y)}.",
    "q(X,S) :- S = #sum{Y ; X : e(X,Y)}, p(X).", "n(X) :- p(X), not g(X).", "h(X) :- e(X,_), X > 100.",
    "h(X) :- s(X).", "d(X) :- g(X).", "d(Y) :- d(X), e(X,Y).", "d(X) :- f(X).", "t(X,Y) :- e(X,Y).",
    "g(X) :- t(X,_).", "d(1.5).", "d(3).",
]
QUERIES = ["p(X)?", "r(X,Y)?", "g(X)?", "q(X,Y)?", "n(X)?", "h(X)?", "e(X,Y)?", "s(X)?", "f(X)?", "d(X)?",
           "t(X,Y)?"]
# Each fails in its own way, after the request's other rules have changed what they derive.
FAILING = [
    '&write_csv("plain/o.csv"; single_file=1; X) :- e(X,_).',
    "p(X) :- s(X).",
    "d(Y) :- d(X), Y = X*10, X < 100000000000000000.",
    "z(X) :- e(X,_), X = Y.",
]
SQL = ["SELECT x.a FROM e(a, b) AS x WHERE x.a > 0", "SELECT x.a, COUNT(x.b) FROM e(a, b) AS x GROUP BY x.a",
       "SELECT x.a FROM p(a) AS x"]


def random_requests(rng):
    def fact():
        kind = rng.randrange(5)
        return ['e(%d,%d).' % (rng.randrange(4), rng.randrange(4)), 's("%s").' % rng.choice("ab"),
                "f(%s)." % rng.choice(["1.5", "2"]), "g(%d)." % rng.randrange(4),
                "e(%d, %d..%d)." % (rng.randrange(4), rng.randrange(4), rng.randrange(4))][kind]
    requests = []
    for _ in range(rng.randint(2, 6)):
        kind = rng.random()
        if kind < 0.08:
            requests.append(("remove", rng.choice([("p", 1), ("e", 2), ("g", 1), ("r", 2)])))
        elif kind < 0.16:
            columns = {"a": [rng.randrange(4) for _ in range(3)]}
            if rng.random() < 0.5:
                columns["b"] = [rng.randrange(4) for _ in range(3)]
            requests.append(("frame", (rng.choice("etg"), columns)))
        elif kind < 0.22:
            requests.append(("empty decimal", None))
        elif kind < 0.3:
            requests.append(("sql", rng.choice(SQL)))
        else:
            parts = [fact() for _ in range(rng.randint(0, 3))] + rng.sample(RULES, rng.randint(0, 3))
            parts += rng.sample(QUERIES, rng.randint(1, 3))
            if rng.random() < 0.4:
                parts.append(rng.choice(FAILING))
            rng.shuffle(parts)
            requests.append(("run", " ".join(parts)))
    return requests


def perform(db, request):
    kind, what = request
    if kind == "run":
        db.run(what)
    elif kind == "sql":
        db.sql(what)
    elif kind == "remove":
        db.remove_table(*what)
    elif kind == "frame":
        db.load_df(pd.DataFrame(what[1]), what[0])
    else:
        # A column that a Parquet file of no rows types DECIMAL(18,2).
        db.run('d(X) :- &read_parquet("empty.parquet"; ; X). d(X)?')


@pytest.mark.parametrize("flags", FLAGS + [{"-t": "2", "-a": ""}], ids=FLAG_IDS + ["t2-a"])
def test_a_db_that_ran_failing_requests_equals_one_that_ran_only_the_others(tmp_path, monkeypatch, flags):
    monkeypatch.chdir(tmp_path)
    write_parquet("empty.parquet", [decimal_column("x", 18, 2, [], width=8)])
    # A file where a folder would go: a request writing below it fails as its output is placed.
    (tmp_path / "plain").write_text("a file")
    rng = random.Random(7 + len(flags) * 31 + int(flags["-t"]))
    failures = 0
    for _ in range(40):
        requests = random_requests(rng)
        db, replay = zelkordb.db(flags), zelkordb.db(flags)
        for request in requests:
            before = state(db)
            try:
                perform(db, request)
            except (RuntimeError, ValueError):
                failures += 1
                assert state(db) == before, request
                continue
            perform(replay, request)
            assert state(db) == state(replay), (requests, request)
    assert failures > 10


# A request over stored predicates (facts that become rows, a recursion, an aggregate, a fact waiting for a float,
# a column no row typed) whose allocation at each point in turn fails: the db is as before it, and answers the
# next request as a db that never ran it. The allocations fail through a replacement operator new preloaded into
# the child.
ALLOCATION_CHILD = r"""
import collections, ctypes, json, sys
import zelkordb
case = json.loads(sys.argv[1])
hook = ctypes.CDLL(case["library"])
hook.failing_new_arm.argtypes = [ctypes.c_int64]
hook.failing_new_disarm.restype = ctypes.c_int64
def state(db):
    return sorted((name, arity, sorted(collections.Counter(db.get_table(name, arity).tuples()).items()),
                   [str(t) for t in db.get_table(name, arity).to_df().dtypes])
                  for name, arity in db.get_output_predicates())
def made():
    db = zelkordb.db({"-t": case["threads"]})
    for request in case["setup"]:
        db.run(request)
    return db
reference = made()
reference.run(case["next"])
want = state(reference)
calls = None
point = 1
while True:
    db = made()
    before = state(db)
    hook.failing_new_arm(point if calls else 1 << 62)
    try:
        db.run(case["target"])
        failed = False
    except MemoryError:
        failed = True
    counted = hook.failing_new_disarm()
    if calls is None:
        calls = counted
        print(json.dumps({"calls": calls}), flush=True)
        if calls == 0:
            break
        continue
    if not failed:
        break
    kept = state(db) == before
    db.run(case["next"])
    print(json.dumps({"point": point, "kept": kept, "next": state(db) == want}), flush=True)
    point += max(1, calls // case["points"])
"""
SETUP = ['e(1,2). e(2,3). e(3,1). e(1,2). g(1). f(1.5). s("a"). e(X,Y)? g(X)? s(X)? f(X)?',
         "p(X) :- e(X,_). p(X)? r(X,Y) :- e(X,Y). r(X,Z) :- r(X,Y), e(Y,Z). r(X,Y)?",
         "h(X) :- e(X,_), X > 100. h(X)?"]
TARGETS = {
    "rules over stored rows": 'e(4,5). g(7). g(X) :- f(X). p(Y) :- e(_,Y). q(X,C) :- e(X,_), '
                              'C = #count{Y ; X : e(X,Y)}. r(X,Z) :- r(X,Y), e(Y,Z). h("b"). p(X)? q(X,Y)? g(X)? '
                              'r(X,Y)? h(X)?',
    "a negation and a float": "e(9,9). n(X) :- p(X), not g(X). n(X)? d(X) :- g(X). d(1.5). d(X)?",
}
NEXT = "p(X) :- e(X,_). n(X) :- p(X), not g(X). p(X)? n(X)? e(7,7). e(X,Y)?"


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("target", list(TARGETS))
def test_a_request_whose_allocation_fails_leaves_every_stored_predicate_as_before(threads, target):
    import zelkordb as module
    library = os.path.join(os.path.dirname(os.path.abspath(module.__file__)), "..", "preload",
                           "libzelkor_failing_new.so")
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library] if p)
    case = {"library": library, "threads": threads, "setup": SETUP, "target": TARGETS[target], "next": NEXT,
            "points": 150}
    done = subprocess.run([sys.executable, "-c", ALLOCATION_CHILD, json.dumps(case)], capture_output=True,
                          text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if lines[0]["calls"] == 0:
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    failed = lines[1:]
    assert len(failed) > 50
    assert [r["point"] for r in failed if not (r["kept"] and r["next"])] == []


# ---- explicit groups bound outside their aggregate, against nested loops ----

def rows_of(db, name, arity):
    if (name, arity) not in db.get_output_predicates():
        return collections.Counter()
    return collections.Counter(db.get_table(name, arity).tuples())


def closure(links):
    reached = {0}
    while True:
        more = reached | {b for (a, b) in links if a in reached}
        if more == reached:
            return reached
        reached = more


def fold(function, elements):
    values = [e[-1] for e in elements]
    if function == "#count":
        return len(elements)
    if function == "#sum":
        return sum(values)
    return min(values) if function == "#min" else max(values)


# Bodies of the aggregate over groups (G, K) and element E, as text and as the matches they give.
AGG_BODIES = {
    "atom": ("a(G,K,E)", lambda f: [(g, k, e) for (g, k, e) in f["a"]]),
    "negation": ("a(G,K,E), not b(K,E)", lambda f: [(g, k, e) for (g, k, e) in f["a"] if (k, e) not in f["b"]]),
    "comparison": ("a(G,K,E), E > 0", lambda f: [(g, k, e) for (g, k, e) in f["a"] if e > 0]),
    "recursive group": ("r(G), a(G,K,E)", lambda f: [(g, k, e) for (g, k, e) in f["a"] if g in f["r"]]),
    "recursive key": ("a(G,K,E), r(K)", lambda f: [(g, k, e) for (g, k, e) in f["a"] if k in f["r"]]),
}
BINDERS = {
    "atom": ("c(G)", lambda f: [g for (g,) in f["c"]]),
    "wide atom": ("a(G,_,_)", lambda f: [g for (g, _, _) in f["a"]]),
    "recursion": ("r(G)", lambda f: sorted(f["r"])),
    "equality": ("c(G2), G = G2", lambda f: [g for (g,) in f["c"]]),
    "negated": ("b(G,_), not c(G)", lambda f: [g for (g, _) in f["b"] if (g,) not in f["c"]]),
    "earlier aggregate": ("T = #count{Z ; G : b(G,Z)}", lambda f: sorted({g for (g, _) in f["b"]})),
}
FUNCTIONS = ["#count", "#sum", "#min", "#max"]


def aggregate_text(function, form, group, value, body):
    groups = {"plain": "G, %s", "swapped": "%s, G", "repeated": "G, %s, %s"}[form[0]]
    groups = groups % ((group,) * groups.count("%s"))
    written = "%s{E ; %s : %s}" % (function, groups, body.replace("K", group))
    if form[1] == "guard":
        return "%s > %d" % (written, form[2])
    if form[1] == "bound outside":
        return "c(%s), %s = %s" % (value, value, written)
    return "%s = %s" % (value, written)


def naive_rows(f, binder, aggregates, distinct, shared):
    """aggregates: (function, form, body) each; the head is G then each aggregate's group and value."""
    rows = []
    for g in BINDERS[binder][1](f):
        choices = []
        for (function, form, body) in aggregates:
            groups = collections.defaultdict(set)
            for (gg, k, e) in AGG_BODIES[body][1](f):
                groups[(gg, k)].add((e,))
            options = []
            for (gg, k), elements in sorted(groups.items()):
                if gg != g:
                    continue
                v = fold(function, sorted(elements))
                if form[1] == "guard":
                    if v > form[2]:
                        options.append([(k, g)])
                elif form[1] == "bound outside":
                    options.append([(k, v)] * f["c"].count((v,)))
                else:
                    options.append([(k, v)])
            choices.append([x for option in options for x in option])
        for combination in itertools.product(*choices):
            # A group one aggregate takes over from another agrees with it.
            if shared and combination[0][0] != combination[1][0]:
                continue
            rows.append((g,) + tuple(x for pair in combination for x in pair))
    return collections.Counter(set(rows) if distinct else rows)


def random_facts(rng):
    f = {"a": [(rng.randrange(3), rng.randrange(3), rng.randrange(4)) for _ in range(rng.randint(3, 12))],
         "b": [(rng.randrange(3), rng.randrange(4)) for _ in range(rng.randint(1, 5))],
         "c": [(rng.randrange(4),) for _ in range(rng.randint(1, 4))],
         "l": rng.choice([[(0, 1), (1, 2), (2, 0), (2, 3)], [(0, 1)], [(1, 2)]])}
    for name in ("a", "b", "c"):
        # Repeated facts: a bag of each.
        f[name] += f[name][:rng.randint(0, len(f[name]))]
    f["r"] = closure(f["l"])
    text = " ".join("%s(%s)." % (name, ",".join(map(str, row))) for name in "abcl" for row in f[name])
    return f, text + " r(0). r(Y) :- r(X), l(X,Y)."


@pytest.mark.parametrize("flags", FLAGS + [{"-t": "1", "-d": ""}], ids=FLAG_IDS + ["t1-d"])
def test_groups_bound_outside_their_aggregate_give_the_rows_of_nested_loops(flags):
    rng = random.Random(116 + int(flags["-t"]) + 50 * len(flags))
    forms = [(layout, kind, limit) for layout in ("plain", "swapped", "repeated")
             for kind in ("assigned", "guard", "bound outside") for limit in (0, 1)]
    checked = 0
    for _ in range(120):
        f, text = random_facts(rng)
        binder = rng.choice(list(BINDERS))
        aggregates = [(rng.choice(FUNCTIONS), rng.choice(forms), rng.choice(list(AGG_BODIES)))
                      for _ in range(rng.randint(1, 2))]
        shared = len(aggregates) == 2 and rng.random() < 0.4
        parts = [BINDERS[binder][0]] + [aggregate_text(fn, form, "K%d" % (0 if shared else i), "V%d" % i,
                                                       AGG_BODIES[body][0])
                                        for i, (fn, form, body) in enumerate(aggregates)]
        if rng.random() < 0.3:
            parts.reverse()
        head = ["G"]
        for i, (_, form, _) in enumerate(aggregates):
            head += ["K%d" % (0 if shared else i), "G" if form[1] == "guard" else "V%d" % i]
        rule = "h(%s) :- %s." % (", ".join(head), ", ".join(parts))
        query = "h(%s)?" % ", ".join("X%d" % i for i in range(len(head)))
        db = zelkordb.db(flags)
        # The facts stay too, for the same rule in a later request.
        db.run(text + " " + rule + " " + query + " a(A,B,C)? b(A,B)? c(A)? l(A,B)? r(A)?")
        want = naive_rows(f, binder, aggregates, "-d" in flags, shared)
        assert rows_of(db, "h", len(head)) == want, rule + "\n" + text
        # Run again over the stored facts, the rule adds its rows to the bag (a set with "-d" keeps them once).
        db.run(rule + " " + query)
        again = want if "-d" in flags else want + want
        assert rows_of(db, "h", len(head)) == again, rule + "\n" + text
        checked += bool(want)
    assert checked > 40


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("function, limit", [("#count", 0), ("#count", 1), ("#sum", 2), ("#max", 1), ("#min", 0)])
def test_a_recursion_guarded_by_an_aggregate_of_its_own_key_reaches_what_nested_loops_reach(flags, function, limit):
    rng = random.Random(len(function) * 10 + limit)
    for _ in range(30):
        f, text = random_facts(rng)
        groups = collections.defaultdict(set)
        for (g, k, e) in f["a"]:
            groups[(g, k)].add((e,))
        passing = {g for (g, _), elements in groups.items() if fold(function, sorted(elements)) > limit}
        reached = {0}
        while True:
            more = reached | {b for (a, b) in f["l"] if a in reached and a in passing}
            if more == reached:
                break
            reached = more
        db = zelkordb.db(flags)
        db.run(text + " s(0). s(Y) :- s(X), l(X,Y), %s{E ; X, K : a(X,K,E)} > %d. s(A)?" % (function, limit))
        assert rows_of(db, "s", 1) == collections.Counter((x,) for x in reached), text


# A group bound outside, read inside from a file: by the columns' own names or through a mapping in any order and
# spacing; the rows are those nested loops over the file's rows give.
FILE_ROWS = [(0, 1, 1), (0, 1, 2), (0, 2, 2), (1, 1, 3)]
FILE_ATOMS = {
    "named": '&read_csv("a.csv"; header=1; G, K, E)',
    "mapped": '&read_csv("m.csv"; header=1, columns_mapping="G:LIB;K:KEY;E:VAL"; G, K, E)',
    "mapped out of order": '&read_csv("m.csv"; header=1, columns_mapping="E:VAL;G:LIB;K:KEY"; G, K, E)',
    "mapped with spaces": '&read_csv("m.csv"; header=1, columns_mapping="G:LIB; K:KEY; E:VAL"; G, K, E)',
}
FILE_RULES = [
    # (binder, aggregate with {file} for the atom, the function, elements kept, value kept)
    ("c(G)", "V = #count{E ; G, K : {file}}", "#count", lambda e: True, lambda v: True),
    ("c(G)", "V = #sum{E ; K, G : {file}}", "#sum", lambda e: True, lambda v: True),
    ("c(G)", "V = #max{E ; G, K : {file}, E > 1}, V > 1", "#max", lambda e: e > 1, lambda v: v > 1),
    ('&read_csv("a.csv"; header=1; G, _, _)', "V = #min{E ; G, K : {file}}", "#min", lambda e: True,
     lambda v: True),
]


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("atom", list(FILE_ATOMS))
def test_a_group_bound_outside_keeps_its_file_column_inside(tmp_path, monkeypatch, flags, atom):
    monkeypatch.chdir(tmp_path)
    lines = "".join("%d,%d,%d\n" % row for row in FILE_ROWS)
    (tmp_path / "a.csv").write_text("G,K,E\n" + lines)
    (tmp_path / "m.csv").write_text("LIB,KEY,VAL\n" + lines)
    outer = [0, 0, 1, 5]
    for binder, aggregate, function, element_kept, value_kept in FILE_RULES:
        db = zelkordb.db(flags)
        facts = " ".join("c(%d)." % g for g in outer)
        db.run("%s h(G,K,V) :- %s, %s. h(A,B,C)?" % (facts, binder, aggregate.replace("{file}", FILE_ATOMS[atom])))
        groups = collections.defaultdict(set)
        for (g, k, e) in FILE_ROWS:
            if element_kept(e):
                groups[(g, k)].add((e,))
        keys = outer if binder == "c(G)" else [g for (g, _, _) in FILE_ROWS]
        rows = [(g, k, fold(function, sorted(elements))) for g in keys for (gg, k), elements in sorted(groups.items())
                if gg == g]
        rows = [row for row in rows if value_kept(row[2])]
        want = collections.Counter(set(rows) if "-d" in flags else rows)
        assert rows_of(db, "h", 3) == want, (binder, aggregate)
