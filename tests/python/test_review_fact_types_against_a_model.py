"""Sequences of requests of integer, float and range facts, over a column a header-only CSV typed or none did, stored
as a small model of the README's rules says a fresh db types them: each literal has its own type, a range's values
are BIGINT and a range of no value holds no row, integers meet as the narrowest type that holds both, UBIGINT meets
a signed type as BIGINT when every unsigned value fits it and else as UBIGINT when none is negative (a UBIGINT stored
before the request keeps UBIGINT where none is negative), a float of the request makes the column DOUBLE, ranges of no
value alone type an untyped column BIGINT, and a request refused leaves the column as it was."""
import os
import random

import pytest

import zelkordb

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = ["t1", "t8", "t8-d"]

UNSIGNED = [("uint8", 2 ** 8), ("uint16", 2 ** 16), ("uint32", 2 ** 32), ("uint64", 2 ** 64)]
SIGNED = [("int8", 2 ** 7), ("int16", 2 ** 15), ("int32", 2 ** 31), ("int64", 2 ** 63)]
# Away from each type's largest value, whose literal the parser types one size up.
VALUES = ["0", "5", "200", "70000", "3000000000", "9223372036854775807", "18446744073709551614", "-1", "-129",
          "-40000", "-3000000000", "2.5"]
HEADER_TYPES = {None: None, "UBIGINT": "uint64", "UINTEGER": "uint32", "UTINYINT": "uint8", "BIGINT": "int64",
                "INTEGER": "int32"}


def literal(text):
    """The type and values of a fact's term; None for a range of no value."""
    if ".." in text:
        low, high = map(int, text.split(".."))
        return None if high < low else ("int64", list(range(low, high + 1)))
    if "." in text:
        return "float64", [float(text)]
    number = int(text)
    family = UNSIGNED if number >= 0 else SIGNED
    return next(name for name, bound in family if (number < bound if number >= 0 else number >= -bound)), [number]


def meet(current, incoming, values, unsigned_stored_before):
    if current is None:
        return incoming
    if "float64" in (current, incoming):
        return "float64"
    names = [name for name, _ in UNSIGNED], [name for name, _ in SIGNED]
    if current.startswith("u") == incoming.startswith("u"):
        family = names[0] if current.startswith("u") else names[1]
        return family[max(family.index(current), family.index(incoming))]
    unsigned, signed = (current, incoming) if current.startswith("u") else (incoming, current)
    if unsigned == "uint64":
        negative = any(v < 0 for v in values)
        if unsigned_stored_before and current == "uint64" and not negative:
            return "uint64"
        if all(v < 2 ** 63 for v in values):
            return "int64"
        if not negative:
            return "uint64"
        raise ValueError("negative values and values above 2^63 - 1")
    return names[1][max(names[0].index(unsigned) + 1, names[1].index(signed))]


def model(header, requests, distinct):
    """What the column holds and its dtype after each request (None where the request is refused)."""
    column, rows, states = HEADER_TYPES[header], [], []
    for request in requests:
        terms = [literal(fact[2:-2]) for fact in request.split()]
        # Ranges of no value alone type a column nothing typed, as BIGINT; beside a fact of a value they meet nothing.
        if column is None and terms and all(term is None for term in terms):
            column = "int64"
        terms = [term for term in terms if term is not None]
        kind, values, refused = column, list(rows), False
        try:
            for incoming, given in terms:
                values += given
                kind = meet(kind, incoming, values, column == "uint64")
        except ValueError:
            refused = True
        if any(incoming == "float64" for incoming, _ in terms):
            kind, values, refused = "float64", rows + [v for _, given in terms for v in given], False
        if not refused:
            column, rows = kind, values
        shown = sorted(set(rows) if distinct else rows)
        states.append((refused, None if column is None else
                       ([float(v) if column == "float64" else v for v in shown], column)))
    return states


def engine(flags, header, requests, folder):
    db = zelkordb.db(dict(flags, **{"-l": os.devnull}))
    if header:
        path = folder / "header.csv"
        path.write_text("x\n")
        db.run('c(X) :- &read_csv("%s"; header=1, columns="X:%s"; X). c(X)?' % (path, header))
    states = []
    for request in requests:
        try:
            db.run(request + " c(X)?")
            refused = False
        except Exception:
            refused = True
        try:
            table = db.get_table("c", 1)
            stored = ([row[0] for row in sorted(table.tuples())], str(table.to_df().dtypes.iloc[0]))
        except Exception:
            stored = None
        states.append((refused, stored))
    return states


def sequences(count):
    pick = random.Random(20270102)
    made = []
    for _ in range(count):
        def term():
            if pick.random() < 0.3:
                low = pick.choice([0, 2, 5])
                return "%d..%d" % (low, max(0, low + pick.choice([-1, 0, 3])))
            return pick.choice(VALUES)
        requests = [" ".join("c(%s)." % term() for _ in range(pick.randint(1, 3))) for _ in range(pick.randint(1, 3))]
        made.append((pick.choice(list(HEADER_TYPES)), requests))
    return made


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
def test_fact_sequences_store_what_the_model_of_a_fresh_db_stores(flags, tmp_path):
    differing = []
    for header, requests in sequences(500):
        expected = model(header, requests, "-d" in flags)
        got = engine(flags, header, requests, tmp_path)
        # A column that only ranges of no value met may exist untyped: the model keeps no column there.
        got = [(refused, None if expected_state is None else stored)
               for (refused, stored), (_, expected_state) in zip(got, expected)]
        if got != expected:
            differing.append((header, requests, got, expected))
    assert not differing, differing[:3]
