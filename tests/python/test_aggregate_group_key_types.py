"""An aggregate grouped by a variable that the rule around it binds from a column of another type than the
aggregate's own key column: each outer row gets the value of the group its key equals as a number, and a key
that no group's type can hold (300 or -1 against a UTINYINT column, 1.5 against an integer one) gets none."""
import pytest

import zelkordb

from conftest import stored_rows

THREADS = ["1", "8"]
FUNCTIONS = ["sum", "count", "min", "max", "avg"]


def aggregate(function, values):
    return {"sum": sum, "count": len, "min": min, "max": max, "avg": lambda v: sum(v) / len(v)}[function](values)


def groups_of(keys):
    """Body rows p(K, V): two values for even keys, one for odd ones, all small, so p's columns are narrow."""
    rows = []
    for i, key in enumerate(keys):
        rows.append((key, (i * 37) % 101))
        if i % 2 == 0:
            rows.append((key, (i * 53 + 7) % 97))
    return rows


def outer_of(keys, odd):
    """Outer rows r(X, Y): most groups probed, in an order of their own, the odd keys among them; a few groups
    stay unprobed. Enough keys that the aggregate table's probe meets them out of row order."""
    probed = [key for i, key in enumerate(keys) if i % 5 != 3]
    probed = probed[::-1][::2] + probed[::-1][1::2]
    for i, key in enumerate(odd):
        probed.insert((i * 7) % (len(probed) + 1), key)
    return list(enumerate(probed, 1))


def expected_rows(outer, body, function):
    rows = []
    for x, y in outer:
        values = sorted({v for k, v in body if k == y})
        if values:
            rows.append((x, y, aggregate(function, values)))
    return sorted(rows)


def facts(name, rows):
    return " ".join("%s(%r,%r)." % (name, *row) for row in rows)


# (id, the aggregate's key values, outer keys whose type differs from the key column's)
SHAPES = [
    # Wider outer keys than a UTINYINT key column: values beyond it, exactly at its end, negative, fractional,
    # and far past any 32-bit type.
    ("utinyint-300", list(range(0, 240, 2)), [300, 301]),
    ("utinyint-256", list(range(0, 240, 2)), [256, 257]),
    ("utinyint-signed", list(range(0, 240, 2)), [-1, -2]),
    ("utinyint-double", list(range(0, 240, 2)), [1.5, 2.0, 7.25]),
    ("utinyint-2^40", list(range(0, 240, 2)), [2 ** 40, 2 ** 40 + 2]),
    # A TINYINT key column against outer keys beyond it on both sides.
    ("tinyint-wider", list(range(-120, 0)), [200, -200]),
]


def program(shape, function):
    _, keys, odd = shape
    body = groups_of(keys)
    outer = outer_of(keys, odd)
    text = facts("r", outer) + " " + facts("p", body)
    text += " g(X,Y,S) :- r(X,Y), S = #%s{V : p(Y,V)}. g(X,Y,S)?" % function
    return text, expected_rows(outer, body, function)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("shape", SHAPES, ids=[shape[0] for shape in SHAPES])
def test_each_outer_row_gets_the_group_of_its_own_key(shape, function, threads, distinct):
    text, expected = program(shape, function)
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(text)
    assert stored_rows(db, "g") == expected


def steps_of(starts, steps, function, passes):
    """The fixpoint of n(0,Y) for Y in starts, n(I,S) :- n(X,Y), X < passes, I = X + 1, S = #f{V : step(Y,V)}."""
    rows = {(0, y) for y in starts}
    frontier = set(rows)
    while frontier:
        found = set()
        for x, y in frontier:
            values = sorted({v for k, v in steps if k == y})
            if x < passes and values:
                found.add((x + 1, aggregate(function, values)))
        frontier = found - rows
        rows |= found
    return sorted(rows)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("function", ["sum", "min", "max", "avg"])
def test_a_recursion_steps_through_the_groups_of_its_own_keys(function, threads, distinct):
    # Each pass looks the keys it derived up among the groups of a UTINYINT key column (0 to 127); the keys of the
    # recursion are BIGINT, and some fall below 0 or past the column (300, 1000), so every pass's probe converts
    # them, while each key the column can hold has a group. A wrong group sends the walk astray.
    steps = [(k, (k * 29 + 11) % 124 - 60) for k in range(128)] + [(k, (k * 7 + 1) % 124 - 60)
                                                                      for k in range(0, 128, 3)]
    starts = [300, 1000, -5] + list(range(0, 128, 2))
    text = " ".join("n(0,%d)." % y for y in starts) + " " + facts("step", steps)
    text += " n(I,S) :- n(X,Y), X < 6, I = X + 1, S = #%s{V : step(Y,V)}. n(X,Y)?" % function
    db = zelkordb.db({"-t": threads, **({"-d": ""} if distinct else {})})
    db.run(text)
    assert stored_rows(db, "n") == steps_of(starts, steps, function, 6)
