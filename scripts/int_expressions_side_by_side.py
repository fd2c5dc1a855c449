#!/usr/bin/python3
"""Random integer arithmetic over columns of every stored integer type, in two builds of the module, against
Python's integers.

Each case is a table `t(k, a, b, c)` loaded from a DataFrame whose columns a, b and c have numpy dtypes among
int8..int64 and uint8..uint64 and hold one to three rows of values at and near each type's limits (min, min + 1,
-1, 0, 1, max - 1, max), and an expression 1 to 3 deep of `+`, `-`, `*`, integer `/` and unary minus over those
columns and constants (SQL has no unary minus nor negative literals: there it is written `(0 - e)`). Each case
runs as a Datalog rule, `r(K, V) :- t(K, A, B, C), V = <expr>.`, and as SQL,
`SELECT x.k, <expr> FROM t(k, a, b, c) AS x`, at -t 1 and -t 8, in each build. Every value is compared with the
expression evaluated on Python integers, `/` truncating toward zero and a division by zero giving 0, and classed:

  exact       the engine's value is Python's;
  refusal     the request raised (its first line is kept);
  wrong       another value (or a row missing), further told apart:
    in int64      every value on the way, and the result, fits BIGINT: nothing may wrap;
    unsigned      no difference or negation, no negative column value or constant, every value on the way
                  below 2^64: the result is UBIGINT and nothing may wrap;
    wraps         the value is what 64-bit two's-complement arithmetic gives (all signed, all unsigned, or
                  each part unsigned where it holds no difference and no negative operand): arithmetic wraps
                  in its result type;
    other         none of these.

A case whose expression reads a column value equal to its type's largest value (the missing marker, still a
value that arithmetic takes, and wraps) or the literal 2^64 - 1 is counted apart, as "marker".

A share of the cases (--aggregates) reads aggregates instead: a table `t(i, g, a, b, c)` of one to four rows
grouped by a key column g of any integer type (one or two keys, at and near the type's limits), and an expression
over the group key G and the group's S = #sum of a, M = #min or #max of b, W = #min or #max of c and N = #count of
its rows. Each runs in three forms, at -t 1 and -t 8: the aggregate in the rule that computes with it
(`r(G, V) :- S = #sum{A, I ; G : t(I, G, A, B, C)}, ..., V = <expr>.`), the same values stored by an earlier rule's
head first (`h(G, S, ...) :- ... . r(G, V) :- h(G, S, ...), V = <expr>.`), and SQL over a derived table that
groups (`SELECT x.g, <expr> FROM (SELECT y.g AS g, SUM(y.a) AS s, ... GROUP BY y.g) AS x`). Each group's value is
compared with Python's, the classes as above over the group's values (a variable counts as none negative where no
group's value is negative); the rows of a case are drawn so that every group's total fits its type (BIGINT for a
signed a, UBIGINT for an unsigned one), which the engine refuses otherwise. A marker here is a value at its type's
largest in a column a used variable reads, or a result at the largest BIGINT or UBIGINT. The report adds, per
build, the aggregate cases whose three forms do not answer alike.

The report gives the totals of each class per build, language and thread count; the cases exact in OLD and
not exact in NEW (the first --regressions of them shrunk: fewer rows, smaller expressions, unused columns
narrowed, while it still holds), with both builds' values and Python's; the cases exact only in NEW; the count
of answers that differ at all; the refusals by message; and the cases wrong in both, by class and shape, with
shrunk examples. It exits with 1 when a case is exact in OLD and not in NEW.

    PYTHONPATH= /usr/bin/python3 scripts/int_expressions_side_by_side.py \\
        --old /work/old/build/release/python --new build/release/python --cases 3000 --seed 1

Each build's module runs in a child process of its own (PYTHONPATH set to its folder, copied first to a
temporary folder so that a rebuild does not change it during the run), which takes one case a line on its
standard input and answers with one JSON line.
"""
import argparse
import ast
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
SHORT = {"int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64",
         "uint8": "u8", "uint16": "u16", "uint32": "u32", "uint64": "u64"}
COLUMNS = ["a", "b", "c"]
THREADS = [1, 8]
LANGUAGES = ["datalog", "sql"]
CONFIGS = [(language, threads) for language in LANGUAGES for threads in THREADS]
# Aggregate cases: the variables an expression reads, the column each aggregates (the key is one of its own), and
# the three forms each runs in.
AGGREGATE_VARIABLES = ["g", "s", "m", "w", "n"]
AGGREGATE_SOURCES = {"g": "g", "s": "a", "m": "b", "w": "c"}
AGGREGATE_LANGUAGES = ["aggregate", "head", "derived"]
AGGREGATE_CONFIGS = [(language, threads) for language in AGGREGATE_LANGUAGES for threads in THREADS]
U64 = 2 ** 64
I64_MIN, I64_MAX = -2 ** 63, 2 ** 63 - 1
LARGEST_LITERAL = U64 - 1
CONSTANTS = [0, 1, 2, 3, 7, 10, 100, 127, 128, 255, 256, 32767, 32768, 65535, 2 ** 31 - 1, 2 ** 31,
             2 ** 32 - 1, 2 ** 32, 2 ** 62, 2 ** 63 - 1, 2 ** 63, U64 - 2, LARGEST_LITERAL]


def limits(dtype):
    bits = int(dtype.lstrip("uint"))
    if dtype.startswith("u"):
        return 0, 2 ** bits - 1
    return -2 ** (bits - 1), 2 ** (bits - 1) - 1


def limit_values(dtype):
    low, high = limits(dtype)
    return sorted({low, low + 1, -1 if low < 0 else 0, 0, 1, high - 1, high})


# Expressions are tuples: ("col", name), ("const", value), ("neg", e), (op, left, right) with op in "+-*/".

def evaluate(node, row, wrap=None):
    """The exact value of `node` over `row` (Python integers, "/" truncating toward zero, x / 0 = 0), or, with
    `wrap`, the value each step takes when its operands and its result are wrapped by wrap(node, value)."""
    kind = node[0]
    if kind == "col":
        value = row[node[1]]
    elif kind == "const":
        value = node[1]
    elif kind == "neg":
        value = -wrapped(node, evaluate(node[1], row, wrap), wrap)
    else:
        left = wrapped(node, evaluate(node[1], row, wrap), wrap)
        right = wrapped(node, evaluate(node[2], row, wrap), wrap)
        if kind == "+":
            value = left + right
        elif kind == "-":
            value = left - right
        elif kind == "*":
            value = left * right
        elif right == 0:
            value = 0
        else:
            quotient = abs(left) // abs(right)
            value = quotient if (left >= 0) == (right >= 0) else -quotient
    return wrapped(node, value, wrap)


def wrapped(node, value, wrap):
    return wrap(node, value) if wrap else value


def values_on_the_way(node, row):
    """Every exact value the expression computes or reads."""
    found = []
    evaluate(node, row, lambda _, value: found.append(value) or value)
    return found


def signed(value):
    value %= U64
    return value - U64 if value > I64_MAX else value


def unsigned_part(node, non_negative):
    """A part that holds no difference or negation and whose operands cannot be negative."""
    kind = node[0]
    if kind == "col":
        return node[1] in non_negative
    if kind == "const":
        return node[1] >= 0
    if kind == "neg" or kind == "-":
        return False
    return unsigned_part(node[1], non_negative) and unsigned_part(node[2], non_negative)


def wrap_models(node, row, non_negative):
    """The values 64-bit arithmetic gives: all signed, all unsigned, and unsigned only in the parts that cannot
    be negative (an operand takes the type of the step that reads it)."""
    models = [lambda _, value: signed(value), lambda _, value: value % U64,
              lambda part, value: value % U64 if unsigned_part(part, non_negative) else signed(value)]
    return [evaluate(node, row, model) for model in models]


def columns_of(node):
    if node[0] == "col":
        return {node[1]}
    if node[0] == "const":
        return set()
    return set().union(*(columns_of(child) for child in node[1:]))


def constants_of(node):
    if node[0] == "const":
        return {node[1]}
    if node[0] == "col":
        return set()
    return set().union(*(constants_of(child) for child in node[1:]))


PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2}


def render(node, language, minimal, top=True):
    """The expression as text: fully parenthesised, or with only the parentheses precedence needs."""
    kind = node[0]
    if kind == "col":
        return node[1].upper() if language == "datalog" else "x." + node[1]
    if kind == "const":
        if node[1] >= 0:
            return str(node[1])
        return "(-%d)" % -node[1] if language == "datalog" else "(0 - %d)" % -node[1]
    if kind == "neg":
        inner = node[1]
        if language == "sql":
            text = render(inner, language, minimal, False)
            return "(0 - (%s))" % text if minimal and inner[0] in PRECEDENCE else "(0 - %s)" % text
        text = ("-" + render(inner, language, minimal, False) if inner[0] == "col"
                else "-(%s)" % render(inner, language, minimal, True))
        return text if top else "(%s)" % text
    left = render(node[1], language, minimal, False)
    right = render(node[2], language, minimal, False)
    if minimal:
        if node[1][0] in PRECEDENCE and PRECEDENCE[node[1][0]] < PRECEDENCE[kind]:
            left = "(%s)" % left
        if node[2][0] in PRECEDENCE and PRECEDENCE[node[2][0]] <= PRECEDENCE[kind]:
            right = "(%s)" % right
        return "%s %s %s" % (left, kind, right)
    text = "%s %s %s" % (left, kind, right)
    return text if top else "(%s)" % text


def value_of_text(text, row):
    """The value of a rendered expression read back by Python's own parser (same precedence and
    associativity), so that a rendering that changes the expression's meaning is caught before it runs."""

    def walk(tree):
        if isinstance(tree, ast.Expression):
            return walk(tree.body)
        if isinstance(tree, ast.Constant):
            return tree.value
        if isinstance(tree, ast.Name):
            return row[tree.id.lower()]
        if isinstance(tree, ast.Attribute):
            return row[tree.attr]
        if isinstance(tree, ast.UnaryOp) and isinstance(tree.op, ast.USub):
            return evaluate(("neg", ("const", walk(tree.operand))), row)
        ops = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/"}
        return evaluate((ops[type(tree.op)], ("const", walk(tree.left)), ("const", walk(tree.right))), row)

    return walk(ast.parse(text, mode="eval"))


def shape(node, types, extremes=None):
    kind = node[0]
    if kind == "col":
        name = node[1]
        if name in COLUMNS or extremes is None:
            return SHORT[types[name]]
        # An aggregate case's variable: what it aggregates, of which type.
        if name == "n":
            return "count"
        source = AGGREGATE_SOURCES[name]
        function = "key" if name == "g" else "sum" if name == "s" else extremes[name]
        return "%s(%s)" % (function, SHORT[types[source]])
    if kind == "const":
        return "k" if node[1] >= 0 else "-k"
    if kind == "neg":
        return "-(%s)" % shape(node[1], types, extremes)
    return "(%s %s %s)" % (shape(node[1], types, extremes), kind, shape(node[2], types, extremes))


def case_shape(case):
    return shape(case["node"], case["types"], case.get("extremes"))


def is_aggregate(case):
    return case.get("kind") == "aggregate"


def configs_of(case):
    return AGGREGATE_CONFIGS if is_aggregate(case) else CONFIGS


def groups(case):
    """An aggregate case's groups, by key: each group's key g and its s, m, w and n, as Python computes them."""
    rows = collections.defaultdict(list)
    for row in case["rows"]:
        rows[row["g"]].append(row)
    pick = {"min": min, "max": max}
    return [{"g": g, "s": sum(r["a"] for r in members), "m": pick[case["extremes"]["m"]](r["b"] for r in members),
             "w": pick[case["extremes"]["w"]](r["c"] for r in members), "n": len(members)}
            for g, members in sorted(rows.items())]


def sums_fit(case):
    """Whether every group's total fits its type: BIGINT for a signed column a, UBIGINT for an unsigned one."""
    low, high = (0, U64 - 1) if case["types"]["a"].startswith("u") else (I64_MIN, I64_MAX)
    return all(low <= group["s"] <= high for group in groups(case))


def expected_rows(case):
    """(key, values) of every row the answer must hold: a row's k and the row, or a group's key and its values."""
    if is_aggregate(case):
        return [(group["g"], group) for group in groups(case)]
    return list(enumerate(case["rows"]))


def non_negative_names(case):
    """The names none of whose values is negative: columns of the rows, or a case's aggregate variables."""
    if is_aggregate(case):
        found = groups(case)
        return {name for name in AGGREGATE_VARIABLES if all(group[name] >= 0 for group in found)}
    return {c for c in COLUMNS if all(r[c] >= 0 for r in case["rows"])}


def aggregate_programs(case, text):
    """The three forms of an aggregate case, with the expression `text` in each language: (how it runs, the
    program, the predicate that answers)."""
    used = columns_of(case["node"]) - {"g"} or {"n"}
    source = "t(I, G, A, B, C)"
    terms = {"s": "S = #sum{A, I ; G : %s}" % source,
             "m": "M = #%s{B, I ; G : %s}" % (case["extremes"]["m"], source),
             "w": "W = #%s{C, I ; G : %s}" % (case["extremes"]["w"], source),
             "n": "N = #count{I ; G : %s}" % source}
    names = [name for name in AGGREGATE_VARIABLES[1:] if name in used]
    aggregates = ", ".join(terms[name] for name in names)
    stored = ", ".join(["G"] + [name.upper() for name in names])
    items = {"s": "SUM(y.a)", "m": "%s(y.b)" % case["extremes"]["m"].upper(),
             "w": "%s(y.c)" % case["extremes"]["w"].upper(), "n": "COUNT(y.i)"}
    derived = ", ".join(["y.g AS g"] + ["%s AS %s" % (items[name], name) for name in names])
    return {
        "aggregate": ("run", "r(G, V) :- %s, V = %s. r(G, V)?" % (aggregates, text["datalog"]), "r"),
        "head": ("run", "h(%s) :- %s. r(G, V) :- h(%s), V = %s. r(G, V)?" % (stored, aggregates, stored,
                                                                         text["datalog"]), "r"),
        "derived": ("sql", "SELECT x.g, %s FROM (SELECT %s FROM t(i, g, a, b, c) AS y GROUP BY y.g) AS x"
                    % (text["sql"], derived), "query"),
    }


class Generator:
    def __init__(self, seed, aggregates=0.0):
        self.random = random.Random(seed)
        # Whether a case reads aggregates comes from a generator of its own, so that the other cases of a seed stay
        # what they were.
        self.aggregates = aggregates
        self.kinds = random.Random("aggregates %d" % seed)

    def value(self, dtype):
        r = self.random
        low, high = limits(dtype)
        if r.random() < 0.1:
            return r.randint(low, high)
        if r.random() < 0.05:
            return r.choice([2, 3, 7]) if high > 7 else 1
        return r.choice(limit_values(dtype))

    def constant(self):
        r = self.random
        value = r.choice(CONSTANTS[:-1] if r.random() < 0.97 else CONSTANTS)
        if r.random() < 0.2 and 0 < value <= 2 ** 63:
            value = -value
        return ("const", value)

    def expression(self, depth, names=COLUMNS, none_negative=False):
        """A random expression; `none_negative`: of sums, products and quotients of the names and constants none
        negative alone, the chains the engine types UBIGINT where they can pass 2^63 - 1."""
        r = self.random
        if depth == 0:
            if r.random() < 0.7:
                return ("col", r.choice(names))
            constant = self.constant()
            return ("const", abs(constant[1])) if none_negative else constant
        if not none_negative and r.random() < 0.15:
            return ("neg", self.expression(depth - 1, names))
        op = r.choice("+*/" if none_negative else "+-*/")
        deep = self.expression(depth - 1, names, none_negative)
        other = self.expression(r.randint(0, depth - 1), names, none_negative)
        return (op, deep, other) if r.random() < 0.5 else (op, other, deep)

    def aggregated_value(self, dtype):
        """A value at or near a limit, or near half the largest, so that two of them total near it."""
        r = self.random
        low, high = limits(dtype)
        if high > 1000 and r.random() < 0.3:
            half = (high + 1) // 2
            return r.choice([half, half - 1, half - 10, half + 7, high // 3])
        return self.value(dtype)

    def aggregate_case(self):
        r = self.random
        columns = ["g"] + COLUMNS
        if r.random() < 0.3:
            types = dict.fromkeys(columns, r.choice(TYPES))
        else:
            types = {column: r.choice(TYPES) for column in columns}
        keys = sorted({self.value(types["g"]) for _ in range(r.randint(1, 2))})
        names = r.sample(AGGREGATE_VARIABLES, r.randint(1, 3))
        extremes = {"m": r.choice(["min", "max"]), "w": r.choice(["min", "max"])}
        none_negative = r.random() < 0.5
        while True:
            node = self.expression(r.randint(1, 3), names, none_negative)
            if columns_of(node):
                break
        while True:
            rows = [dict({"g": r.choice(keys)}, **{c: self.aggregated_value(types[c]) for c in COLUMNS})
                    for _ in range(r.randint(1, 4))]
            case = {"kind": "aggregate", "types": types, "rows": rows, "node": node, "extremes": extremes,
                    "minimal": r.random() < 0.5}
            if sums_fit(case):
                return case

    def case(self):
        if self.kinds.random() < self.aggregates:
            return self.aggregate_case()
        r = self.random
        if r.random() < 0.3:
            types = dict.fromkeys(COLUMNS, r.choice(TYPES))
        else:
            types = {column: r.choice(TYPES) for column in COLUMNS}
        rows = [{column: self.value(types[column]) for column in COLUMNS} for _ in range(r.randint(1, 3))]
        while True:
            node = self.expression(r.randint(1, 3))
            if columns_of(node):
                break
        return {"types": types, "rows": rows, "node": node, "minimal": r.random() < 0.5}


def texts(case):
    return {language: render(case["node"], language, case["minimal"]) for language in LANGUAGES}


def programs(case):
    """What each language of the case runs: (how, the program or statement, the predicate that answers)."""
    text = texts(case)
    if is_aggregate(case):
        return aggregate_programs(case, text)
    return {"datalog": ("run", "r(K, V) :- t(K, A, B, C), V = %s. r(K, V)?" % text["datalog"], "r"),
            "sql": ("sql", "SELECT x.k, %s FROM t(k, a, b, c) AS x" % text["sql"], "query")}


def is_marker(case, row):
    used = columns_of(case["node"])
    if LARGEST_LITERAL in constants_of(case["node"]):
        return True
    if is_aggregate(case):
        # A result takes the markers of every row of its group; one at the largest of its own type wraps as one.
        read = {AGGREGATE_SOURCES[name] for name in used if name in AGGREGATE_SOURCES}
        members = [r for r in case["rows"] if r["g"] == row["g"]]
        return (any(r[c] == limits(case["types"][c])[1] for r in members for c in read)
                or any(row[name] in (I64_MAX, U64 - 1) for name in used))
    return any(row[c] == limits(case["types"][c])[1] for c in used)


def case_is_marker(case):
    return any(is_marker(case, row) for _, row in expected_rows(case))


def classify(case, row, got):
    """exact, or the kind of wrong value (see the module's text)."""
    node = case["node"]
    expected = evaluate(node, row)
    if got == expected:
        return "exact"
    if not isinstance(got, int) or isinstance(got, bool):
        return "wrong: other"
    steps = values_on_the_way(node, row)
    if all(I64_MIN <= v <= I64_MAX for v in steps):
        return "wrong: in int64"
    non_negative = non_negative_names(case)
    if unsigned_part(node, non_negative) and all(0 <= v < U64 for v in steps):
        return "wrong: unsigned"
    if any((got - model) % U64 == 0 for model in wrap_models(node, row, non_negative)):
        return "wrong: wraps"
    return "wrong: other"


def outcome(case, answer):
    """(class, detail) of one build's answer for one configuration: the class of its first row that is not
    exact (a row missing or repeated is "wrong: other"), and its values by k or its refusal."""
    if "error" in answer:
        return "refusal", answer["error"]
    got = collections.defaultdict(list)
    for k, value in answer["rows"]:
        got[k].append(value)
    classes = []
    expected = expected_rows(case)
    for k, row in expected:
        values = got.get(k, [])
        classes.append(classify(case, row, values[0]) if len(values) == 1 else "wrong: other")
    if len(got) != len(expected):
        classes.append("wrong: other")
    wrong = [c for c in classes if c != "exact"]
    return (wrong[0] if wrong else "exact"), {k: v for k, v in got.items()}


# ---- the child: one build's module ----

def child():
    # The module prints its log lines to standard output: answers go to a copy of it, the log lines nowhere,
    # and the log file to a folder of its own.
    records = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    with tempfile.TemporaryDirectory(prefix="intcheck-") as folder:
        os.chdir(folder)
        answer_requests(sys.stdin, records)


def answer_requests(requests, records):
    import numpy as np
    import pandas as pd
    import zelkordb
    for line in requests:
        request = json.loads(line)
        types, rows = request["types"], request["rows"]
        if request["aggregate"]:
            frame = pd.DataFrame({"i": np.arange(len(rows), dtype=np.int64),
                                  **{c: np.array([row[c] for row in rows], dtype=types[c]) for c in ["g"] + COLUMNS}})
        else:
            frame = pd.DataFrame({"k": np.arange(len(rows), dtype=np.int64),
                                  **{c: np.array([row[c] for row in rows], dtype=types[c]) for c in COLUMNS}})
        answers = {}
        for language, threads in request["configs"]:
            db = zelkordb.db({"-t": str(threads)})
            db.load_df(frame, "t")
            how, text, name = request["programs"][language]
            try:
                if how == "run":
                    db.run(text)
                else:
                    db.sql(text)
                stored = (name, 2) in db.get_output_predicates()
                answer = {"rows": [list(t) for t in db.get_table(name, 2).tuples()] if stored else []}
            except Exception as error:  # every refusal is a result to count
                lines = str(error).splitlines()
                answer = {"error": "%s: %s" % (type(error).__name__, lines[0] if lines else "")}
            answers["%s/%d" % (language, threads)] = answer
            del db
        records.write(json.dumps(answers) + "\n")
        records.flush()


class Build:
    """A child process running one build's module, restarted after a crash."""

    def __init__(self, python_dir):
        self.python_dir = python_dir
        self.process = None

    def start(self):
        env = dict(os.environ, PYTHONPATH=self.python_dir)
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child"], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)

    def send(self, case, configs):
        if self.process is None or self.process.poll() is not None:
            self.start()
        request = {"types": case["types"], "rows": case["rows"], "aggregate": is_aggregate(case),
                   "programs": programs(case), "configs": configs}
        try:
            self.process.stdin.write(json.dumps(request) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # the child has ended: receive() reports it

    def receive(self, configs):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            self.process = None
            return {"%s/%d" % c: {"error": "crash: the process ended"} for c in configs}
        return json.loads(line)

    def stop(self):
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait()


def answer_of(answer, language, threads):
    """One configuration's answer as compared between forms: its rows in order, or its refusal."""
    found = answer["%s/%d" % (language, threads)]
    return sorted(found["rows"]) if "rows" in found else found["error"]


def run_both(builds, case, configs):
    for build in builds:
        build.send(case, configs)
    return [build.receive(configs) for build in builds]


# ---- shrinking ----

def smaller_nodes(node):
    kind = node[0]
    if kind == "const":
        for value in (0, 1, 2):
            if abs(node[1]) > value:
                yield ("const", value)
        return
    if kind == "col":
        return
    for child in node[1:]:
        yield child
    for i, child in enumerate(node[1:], start=1):
        for smaller in smaller_nodes(child):
            yield node[:i] + (smaller,) + node[i + 1:]


def smaller_cases(case):
    rows = case["rows"]
    aggregate = is_aggregate(case)
    for i in range(len(rows)):
        if len(rows) > 1:
            smaller = dict(case, rows=rows[:i] + rows[i + 1:])
            if not aggregate or sums_fit(smaller):
                yield smaller
    for node in smaller_nodes(case["node"]):
        if columns_of(node):
            yield dict(case, node=node)
    if aggregate:
        read = {AGGREGATE_SOURCES[name] for name in columns_of(case["node"]) if name in AGGREGATE_SOURCES} | {"g"}
        unused = set(COLUMNS) - read
    else:
        unused = set(COLUMNS) - columns_of(case["node"])
    for column in sorted(unused):
        if case["types"][column] != "int8" or any(row[column] != 0 for row in rows):
            yield dict(case, types=dict(case["types"], **{column: "int8"}),
                       rows=[dict(row, **{column: 0}) for row in rows])
    if case["minimal"]:
        yield dict(case, minimal=False)


def shrink(builds, case, config, holds, budget=200):
    """The smallest case found, step by step, for which holds(old class, new class) is still true."""
    for _ in range(budget):
        for smaller in smaller_cases(case):
            old, new = run_both(builds, smaller, [config])
            key = "%s/%d" % config
            if holds(outcome(smaller, old[key])[0], outcome(smaller, new[key])[0]):
                case = smaller
                break
        else:
            return case
    return case


def describe(builds, case, config):
    old, new = run_both(builds, case, [config])
    key = "%s/%d" % config
    columns = ["g"] + COLUMNS if is_aggregate(case) else COLUMNS
    lines = ["    %s -t %d: %s" % (config[0], config[1], programs(case)[config[0]][1]),
             "      columns: %s" % ", ".join("%s %s" % (c, case["types"][c]) for c in columns)]
    if is_aggregate(case):
        for row in case["rows"]:
            lines.append("      row %s" % " ".join("%s=%d" % (c, row[c]) for c in columns))
    for k, row in expected_rows(case):
        values = " ".join("%s=%d" % (name, row[name]) for name in (AGGREGATE_VARIABLES if is_aggregate(case)
                                                                    else COLUMNS))
        lines.append("      %s=%d %s  python %d%s" % ("g" if is_aggregate(case) else "k", k, values,
                                                     evaluate(case["node"], row),
                                                     "  (reads a marker)" if is_marker(case, row) else ""))
    for name, answer in (("old", old[key]), ("new", new[key])):
        kind, detail = outcome(case, answer)
        lines.append("      %s: %s %s" % (name, kind, detail))
    return "\n".join(lines)


def copy_build(python_dir, where):
    target = os.path.join(where, os.path.basename(os.path.normpath(python_dir)) + "-%d" % len(os.listdir(where)))
    shutil.copytree(python_dir, target)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", required=True, help="the python folder of the older build")
    parser.add_argument("--new", required=True, help="the python folder of the newer build")
    parser.add_argument("--cases", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--examples", type=int, default=6,
                        help="shrunk examples per class of wrong in both, one per shape")
    parser.add_argument("--no-copy", action="store_true",
                        help="run the folders as they are (when nothing rebuilds them during the run)")
    parser.add_argument("--shrunk", type=int, default=20, help="cases shrunk per class of wrong in both")
    parser.add_argument("--regressions", type=int, default=40, help="regressions shrunk and shown at most")
    parser.add_argument("--aggregates", type=float, default=0.5,
                        help="share of the cases over aggregates grouped by a key (0 for none)")
    args = parser.parse_args()

    copies = tempfile.mkdtemp(prefix="intcheck-builds-")
    try:
        folders = [args.old, args.new] if args.no_copy else [copy_build(d, copies) for d in (args.old, args.new)]
        return compare(args, [Build(os.path.abspath(folder)) for folder in folders])
    finally:
        shutil.rmtree(copies, ignore_errors=True)


def compare(args, builds):
    generator = Generator(args.seed, args.aggregates)
    totals = collections.Counter()
    regressions, improvements = [], []
    both_wrong = collections.defaultdict(list)
    refusals = collections.defaultdict(list)
    differing = collections.Counter()
    # Aggregate cases whose aggregate form answers otherwise than another form, per build and form, and the
    # first few of the new build.
    forms_differ = collections.Counter()
    aggregate_cases = 0
    forms_examples = []
    try:
        for number in range(args.cases):
            case = generator.case()
            for text in texts(case).values():
                assert all(value_of_text(text, row) == evaluate(case["node"], row)
                           for _, row in expected_rows(case)), text
            configs = configs_of(case)
            answers = run_both(builds, case, configs)
            if is_aggregate(case):
                aggregate_cases += 1
                for name, answer in zip(("old", "new"), answers):
                    for other in AGGREGATE_LANGUAGES[1:]:
                        differs = [threads for threads in THREADS
                                   if answer_of(answer, "aggregate", threads) != answer_of(answer, other, threads)]
                        if differs:
                            forms_differ[(name, other)] += 1
                            if name == "new" and len(forms_examples) < args.examples:
                                forms_examples.append((number, case, differs[0], other))
            for config in configs:
                key = "%s/%d" % config
                (old, old_detail), (new, new_detail) = (outcome(case, answer[key]) for answer in answers)
                if old_detail != new_detail:
                    differing[(key, old, new)] += 1
                for name, kind, detail in (("old", old, old_detail), ("new", new, new_detail)):
                    if kind == "refusal":
                        refusals[(name, detail)].append((number, case, config))
                marker = case_is_marker(case)
                for name, kind in (("old", old), ("new", new)):
                    totals[(name, key, "marker" if marker else "plain", kind)] += 1
                if old == "exact" and new != "exact":
                    regressions.append((number, case, config))
                elif new == "exact" and old != "exact":
                    improvements.append((number, case, config, old))
                elif old.startswith("wrong") and new.startswith("wrong"):
                    both_wrong[("marker" if marker else "plain", new)].append((number, case, config))

        print("Cases: %d (seed %d), %d over aggregates; each in %s, one over aggregates in %s." % (
            args.cases, args.seed, aggregate_cases, ", ".join("%s -t %d" % c for c in CONFIGS),
            ", ".join("%s -t %d" % c for c in AGGREGATE_CONFIGS)))
        print("\nTotals per class (cases):")
        kinds = sorted({key[3] for key in totals})
        header = "%-5s %-12s %-7s" % ("build", "config", "values") + "".join(" %16s" % k for k in kinds)
        print(header)
        for name in ("old", "new"):
            for config in CONFIGS + (AGGREGATE_CONFIGS if aggregate_cases else []):
                key = "%s/%d" % config
                for marker in ("plain", "marker"):
                    print("%-5s %-12s %-7s" % (name, key, marker)
                          + "".join(" %16d" % totals[(name, key, marker, k)] for k in kinds))

        print("\nExact in OLD, not exact in NEW: %d" % len(regressions))
        for number, case, config in regressions[:args.regressions]:
            small = shrink(builds, case, config, lambda old, new: old == "exact" and new != "exact")
            print("  case %d, shrunk:\n%s" % (number, describe(builds, small, config)))

        print("\nExact in NEW, not exact in OLD: %d" % len(improvements))
        by_old = collections.Counter((config, old) for _, _, config, old in improvements)
        for (config, old), count in sorted(by_old.items()):
            print("  %s -t %d, old %s: %d" % (config[0], config[1], old, count))
        for number, case, config, old in improvements[:args.examples]:
            print("  case %d:\n%s" % (number, describe(builds, case, config)))

        print("\nAggregate cases whose aggregate form answers otherwise than another form at a thread count, of %d:"
              % aggregate_cases)
        for other, text in (("head", "the earlier head"), ("derived", "the SQL derived table")):
            print("  than %s: old %d, new %d" % (text, forms_differ[("old", other)], forms_differ[("new", other)]))
        for number, case, threads, other in forms_examples:
            print("  case %d:" % number)
            for language in ("aggregate", other):
                print(describe(builds, case, (language, threads)))

        print("\nAnswers (values or refusals) that differ between the builds: %d" % sum(differing.values()))
        for (key, old, new), count in sorted(differing.items()):
            print("  %s: old %s, new %s: %d" % (key, old, new, count))

        print("\nRefusals, by build and message:")
        for (name, message), found in sorted(refusals.items()):
            number, case, config = found[0]
            print("  %s: %d: %s\n    first: case %d, %s -t %d: %s" % (
                name, len(found), message, number, config[0], config[1], programs(case)[config[0]][1]))

        print("\nWrong in both: %d" % sum(len(v) for v in both_wrong.values()))
        for (marker, kind), found in sorted(both_wrong.items()):
            shapes = collections.Counter(case_shape(case) for _, case, _ in found)
            configs = collections.Counter("%s/%d" % config for _, _, config in found)
            print("  %s values, %s: %d (%s)" % (marker, kind, len(found),
                                                ", ".join("%s %d" % c for c in sorted(configs.items()))))
            # One configuration per case is shrunk: the others of the same case mostly shrink alike.
            firsts = list({number: (number, case, config) for number, case, config in reversed(found)}.values())
            shrunk = collections.Counter()
            examples = {}
            for number, case, config in sorted(firsts)[:args.shrunk]:
                small = shrink(builds, case, config,
                               lambda old, new, kind=kind: old.startswith("wrong") and new == kind, budget=50)
                small_shape = case_shape(small)
                shrunk[small_shape] += 1
                examples.setdefault(small_shape, (number, small, config))
            print("    most common shapes: %s" % "; ".join("%s %d" % s for s in shapes.most_common(5)))
            print("    shapes of the first %d cases, shrunk: %s" % (
                sum(shrunk.values()), "; ".join("%s %d" % s for s in shrunk.most_common(10))))
            for small_shape, _ in shrunk.most_common(args.examples):
                number, small, config = examples[small_shape]
                print("    case %d, shrunk:\n%s" % (number, describe(builds, small, config)))
    finally:
        for build in builds:
            build.stop()
    return 1 if regressions else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        child()
    else:
        sys.exit(main())
