"""An aggregate of explicit groups one of which an atom outside binds many times (`depc(L, _)`, a row per
dependency of each library L, repeated), beside a group only the aggregate binds: each outer row meets the groups
of its key. Every form is checked against a plain evaluation of the rule over the facts (heads are bags without
"-d": a row per outer row and group), at each number of repeats, at several thread counts and with "-d"."""
import random

import pytest

import zelkordb

rng = random.Random(116)
LIBS = 40
DEPS = [(lib, dep) for lib in range(LIBS) for dep in rng.sample(range(2 * LIBS), 3)]
DEFINES = [(dep, rng.randrange(60)) for dep in range(2 * LIBS) for _ in range(rng.randint(0, 3))]
WEIGHT = [(sym, sym % 7 + 1) for sym in range(60)]
LINK = [(lib, lib + 1) for lib in range(0, LIBS - 1, 2)]
FLAGS = [{"-t": t, **d} for t in ("1", "8") for d in ({}, {"-d": ""})]
AGG_BODY = "depc(L, D), defines(D, Sym)"


def facts(repeats):
    rows = ["depc(%d,%d)." % r for r in DEPS] * repeats
    # Repeated across all three columns, and across two of them.
    rows += ["depx(%d,%d,%d)." % (lib, dep, k % 2) for k in range(repeats) for (lib, dep) in DEPS]
    rows += ["defines(%d,%d)." % r for r in DEFINES] + ["weight(%d,%d)." % r for r in WEIGHT]
    rows += ["link(%d,%d)." % r for r in LINK] + ["small(1).", "small(2)."]
    return " ".join(rows)


def groups(function):
    """(L, D) -> the aggregate's value over the distinct elements of the group."""
    elements = {}
    weights = dict(WEIGHT)
    for (lib, dep) in set(DEPS):
        for (d, sym) in set(DEFINES):
            if d == dep:
                elements.setdefault((lib, dep), set()).add((weights[sym], sym) if function == "#sum" else sym)
    values = {}
    for key, items in elements.items():
        if function == "#count":
            values[key] = (len(items),)
        elif function == "#sum":
            values[key] = (sum(w for (w, _) in items),)
        elif function == "#min":
            values[key] = (min(items),)
        elif function == "#max":
            values[key] = (max(items),)
        elif function == "#[count,max]":
            values[key] = (len(items), max(items))
        elif function == "guard" and len(items) > 1:
            values[key] = (1,)
        elif function == "value bound outside" and len(items) in (1, 2):
            values[key] = (len(items),)
    return values


def outer_keys(binder, repeats):
    """The key of each row the atoms outside the aggregate give, as often as they give it."""
    if binder in ("atom", "equality", "file atom", "file atom, mapped"):
        return [lib for (lib, _) in DEPS] * repeats
    if binder == "atom repeated across columns":
        return [lib for _ in range(repeats) for (lib, _) in DEPS]
    if binder == "earlier aggregate":
        return sorted({lib for (lib, _) in DEPS})
    # The closure from 0 over link: a set, as a recursion's heads are.
    reached = {0}
    while True:
        more = reached | {b for (a, b) in LINK if a in reached}
        if more == reached:
            return sorted(reached)
        reached = more


def expected_rows(function, binder, repeats, distinct):
    values = groups(function)
    rows = [(lib,) + value for lib in outer_keys(binder, repeats) for (key, value) in sorted(values.items())
            if key[0] == lib]
    return sorted(set(rows)) if distinct else sorted(rows)


def written(function):
    if function == "#sum":
        return "S = #sum{W, Sym ; L, D : %s, weight(Sym, W)}" % AGG_BODY
    if function == "#[count,max]":
        return "(S, M) = #[count,max]{Sym ; L, D : %s}" % AGG_BODY
    if function == "guard":
        return "#count{Sym ; L, D : %s} > 1, S = 1" % AGG_BODY
    if function == "value bound outside":
        return "small(S), S = #count{Sym ; L, D : %s}" % AGG_BODY
    return "S = %s{Sym ; L, D : %s}" % (function, AGG_BODY)


BINDERS = {
    "atom": "depc(L, _)",
    "atom repeated across columns": "depx(L, _, _)",
    "equality": "depc(L2, _), L = L2",
    "closure": "reach(L)",
    # A group of an earlier aggregate of the rule, which binds each key once.
    "earlier aggregate": "T = #count{X ; L : depc(L, X)}",
    "file atom": "depc(L, _)",
    "file atom, mapped": "depc(L, _)",
}
# Aggregates assigned, and compared: a guard, and a value that another atom binds.
FUNCTIONS = ["#count", "#sum", "#min", "#max", "#[count,max]", "guard", "value bound outside"]


def program(function, binder, repeats, folder):
    head = "n(L, S, M)" if function == "#[count,max]" else "n(L, S)"
    aggregate = written(function)
    if binder.startswith("file atom"):
        mapping = 'columns_mapping="L:LIB;D:DEP"' if binder.endswith("mapped") else ""
        columns = "LIB,DEP" if mapping else "L,D"
        path = folder / ("deps_%s.csv" % ("mapped" if mapping else "named"))
        path.write_text(columns + "\n" + "".join("%d,%d\n" % r for r in DEPS))
        aggregate = aggregate.replace("depc(L, D)", '&read_csv("%s"; header=1%s; L, D)' % (
            path, ", " + mapping if mapping else ""))
    # Outer atom first, then after the aggregate.
    rules = "%s :- %s, %s." % (head, BINDERS[binder], aggregate)
    rules += " reach(0). reach(Y) :- reach(X), link(X, Y)."
    return facts(repeats) + " " + rules + " " + head.replace("L, S", "A, B").replace("M", "C") + "?"


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("binder", list(BINDERS))
def test_each_outer_row_meets_the_groups_of_its_key(function, binder, tmp_path):
    arity = 3 if function == "#[count,max]" else 2
    for repeats in (1, 2, 4):
        text = program(function, binder, repeats, tmp_path)
        for flags in FLAGS:
            db = zelkordb.db(flags)
            db.run(text)
            got = sorted(db.get_table("n", arity).tuples())
            want = expected_rows(function, binder, repeats, "-d" in flags)
            assert want and got == want, (repeats, flags)


def test_the_aggregate_after_its_outer_atom_and_before_it_agree():
    # The outer atom after the aggregate too, and a second aggregate grouped by the same key before it.
    for function in FUNCTIONS:
        arity = 3 if function == "#[count,max]" else 2
        head = "n(L, S, M)" if function == "#[count,max]" else "n(L, S)"
        query = " n(%s)?" % ",".join("V%d" % i for i in range(arity))
        answers = []
        for body in ("depc(L, _), %s" % written(function), "%s, depc(L, _)" % written(function),
                     "T = #count{D2 ; L : depc(L, D2)}, %s, depc(L, _), T > 0" % written(function)):
            db = zelkordb.db({"-t": "4"})
            db.run(facts(2) + " %s :- %s." % (head, body) + query)
            answers.append(sorted(db.get_table("n", arity).tuples()))
        assert answers[0] == answers[1] == answers[2] == expected_rows(function, "atom", 2, False), function
