"""Random stratified Datalog programs and SQL statements, plain reference evaluators for them, and the comparison
with the engine.

The Datalog reference is written for clarity, not speed: naive bottom-up evaluation over Python sets, one stratum
after the other. It follows the engine's documented semantics: an aggregate reads the distinct tuples of its
element terms (and groups) for each binding of the variables it shares with the rule, and yields no row over an
empty set; integer arithmetic is kept small enough never to wrap, but where a program's uint64 relation (a frame
or a Parquet file of values above 2^63 - 1) meets operands none negative, computed as UBIGINT, modulo 2^64; "/"
truncates toward zero and a division by zero gives 0. The bag reference counts rows as the README's Semantics states them; the SQL reference is sqlite3.

Modes (`MODES`): "sets" compares every predicate as a set; "outer" adds aggregate bodies that read variables only
the rule binds; "limit" adds "#limit"/"#order_by" rules under "-d"; "bag" compares row counts of non-recursive
programs without "-d"; "sql" runs random statements of the SQL subset against sqlite3 (some into the name of
one of their own sources); "requests" runs sequences of requests on one db over stored predicates, bags and
sets, one of them recursive, against a reference that carries the stored rows from request to request (half of
them over predicates of no, one and two columns, appended and removed between requests, read negated and in
aggregates, through recursions that fire and that cannot; a quarter over stored columns of every type met by later
facts, rules, frames and files of other types, against a model of the column types they then hold); "files"
writes a frame with "&write_csv" or "&write_parquet" (or pandas' to_csv), or writes CSV texts with plain Python,
and reads it back, comparing with the values put in. In "sets" and "bag" some atoms read their relation from a CSV
or Parquet file of its facts through a file atom, at any place of a body; "sets" and "outer" add aggregates grouped
by a key that the rule binds from a column of another type than the aggregate's key column. Features that the engine
is known to get wrong today are off unless named in `known_faults` (see `KNOWN_FAULTS`).
"""

import collections
import contextlib
import copy
import datetime
import functools
import random
import re
from dataclasses import dataclass, field
from typing import Optional, Tuple

MODES = ["sets", "outer", "limit", "bag", "sql", "requests", "files"]
# Features the engine answers wrongly today: fault -> (the mode that has it, what goes wrong). A mode generates
# them only when the fault is named in `known_faults`; "outer" is nothing but its fault.
KNOWN_FAULTS = {
    "outer_aggregates": ("outer", "an aggregate whose body reads a variable only the rule binds is refused as unsafe"),
    "limit_duplicates": ("limit", 'under "-d" a limit over a join that repeats a head row can keep fewer than N rows'),
    "anonymous_alone": ("bag", "an atom of only _ counts rows when no other positive atom binds a variable"),
    "sql_unused_source": ("sql", "a FROM source none of whose columns is used tests non-emptiness, not joins"),
    "sql_distinct_limit": ("sql", 'under "-d" LIMIT keeps N rows of the bag and drops the repeats afterwards'),
    "set_mark_outlives_recursion": ("requests", "a predicate once a recursive head stays a set in later "
                                                "requests that do not recurse over it"),
    "join_table_reappended": ("requests", "a later request joins a stored predicate that a recursion read through "
                                          "a join table appended to in every pass"),
    "csv_missing_values": ("files", "a missing value or a type maximum is written as an empty field, which "
                                    "detection reads as a string"),
    "csv_unsigned_detection": ("files", "detection reads unsigned values of 2^63 and more as DOUBLE"),
    "csv_exponent_floats": ("files", "floats written in exponent form (1e-05) are detected as integers"),
    "csv_leading_empty": ("files", "empty values first in a one-column file are taken for lines before the table"),
    "csv_nul_strings": ("files", "a string holding NUL is written to CSV, which no read then takes"),
    "parquet_nul_strings": ("files", "a string holding NUL is cut at the NUL when Parquet is read"),
    "csv_parallel_files": ("files", "a folder of one parallel write is typed by its first file"),
    "nan_min_max": ("files", "MIN/MAX over a group with NaN depend on where the NaN stands"),
    "sum_overflow": ("files", "a sum that does not fit BIGINT wraps"),
    "sql_alias_append": ("sql", "a statement with overwrite=False into its own source's name reads its own rows, "
                                "as a recursion"),
    "unfirable_rule_in_layer": ("sets", "a recursion loses rows when another recursion of its layer has a rule "
                                        "that can never fire"),
    "constant_atom_over_recursion": ("sets", "a rule whose atom of constants over a recursive predicate matches "
                                             "only in a later pass is never evaluated"),
    "two_aggregates_over_recursion": ("outer", "a recursive rule with two aggregates over its outer bindings "
                                               "misses the values of a pass"),
    "explicit_groups_beside_inferred": ("outer", "a rule with an aggregate of inferred groups joined by its rule, "
                                                 "then one of explicit groups, crashes writing its head"),
    "typed_fact_as_bytes": ("requests", "an integer fact as wide as a stored BOOLEAN, DATE or TIMESTAMP column's "
                                        "storage is stored as its bytes"),
    "typed_decimal_unscaled": ("requests", "an integer fact into a DECIMAL(18,2) column is stored unscaled"),
    "typed_decimal_wide": ("requests", "an integer past what a DECIMAL holds (of 17 digits for DECIMAL(18,2), past 9 "
                                       "for DECIMAL(18,17)) meeting it through a rule, a frame, a file or a folder is "
                                       "stored unscaled, not refused; where no row typed the column, it is "
                                       "refused or stored unscaled (beside a fact that fits, a fact too), not kept as "
                                       "its own type"),
    "typed_untyped_text": ("requests", "a text constant that a DATE or TIMESTAMP column no row typed cannot read is "
                                       "refused, not made a STRING column"),
    "typed_untyped_float32": ("requests", "a rule copying float32 values into a column no row typed stores float64"),
    "typed_fact_order": ("requests", "integer facts that meet no type of the column's integers (or DECIMAL) but "
                                     "DOUBLE, a negative one and one above 2^63 - 1 or one past DECIMAL(18,2), are "
                                     "refused where the request's float comes from a rule, not from a fact"),
    "typed_range_beside_unsigned": ("requests", "a range fact of values that are not negative, beside facts of the "
                                                "same request that made its column UBIGINT, keeps UBIGINT where every "
                                                "value fits BIGINT"),
}
MODE_NEEDS = {"outer": "outer_aggregates"}
# Faults of the list that the engine still has: their features are off unless named.
OPEN_FAULTS = set()
# Faults of the list that the engine no longer has: their features are on wherever the tests and the driver run.
FIXED_FAULTS = tuple(f for f in KNOWN_FAULTS if f not in OPEN_FAULTS)

INT_DOMAIN = list(range(-2, 4))
# Rarer values that need wider storage, so that columns of one variable get different integer types.
WIDE_DOMAIN = [300, -300, 40000, -70000, 3000000000, -3000000000]
# Beyond this an intermediate result could wrap in the engine's 64-bit arithmetic: such a program is not used.
ARITHMETIC_LIMIT = 2 ** 62
# Strings of up to 11 bytes are stored inline, longer ones point into a heap: the domain has both.
STR_DOMAIN = ["a", "b", "c", "twelve_bytes", "a_string_well_past_the_inline_size"]
# A share of programs gets one relation this large, so that an aggregate over it has more than 1,024 groups.
BIG_ROWS = (1300, 1800)
# A program whose reference evaluation would visit more bindings than this is not used.
WORK_LIMIT = 400000
COMPARISONS = ["<", "<=", ">", ">=", "==", "!="]
FUNCTIONS = ["count", "sum", "min", "max", "avg"]


# ---------------------------------------------------------------------------------------------------------------
# Program model
# ---------------------------------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Var:
    name: str


@dataclass(frozen=True)
class Anon:
    pass


@dataclass(frozen=True)
class Const:
    value: object


@dataclass(frozen=True)
class Neg:
    term: object


@dataclass(frozen=True)
class Arith:
    left: object
    op: str
    right: object


@dataclass
class Atom:
    pred: str
    terms: list
    negative: bool = False
    # "csv", "csv typed" (read with columns=, the kinds of the predicate's columns in `kinds`) or "parquet": the
    # engine reads the predicate's facts from a file of them through a file atom, which the reference takes as the
    # predicate itself.
    file: str = ""
    kinds: str = ""
    # Where such an atom's path leads (see `skipped_file_rule`): "" the file of the predicate's facts; or, in a rule
    # that cannot fire, SKIPPED_PATHS: the engine must answer whatever is there, which the reference never reads.
    path: str = ""


@dataclass
class Cmp:
    left: object
    op: str
    right: object
    # Both sides are none negative (`Generator.bounds_block`): computed as `Assign.unsigned` computes a value.
    unsigned: bool = False


@dataclass
class Assign:
    var: Var
    value: object
    # Every operand is none negative (`Generator.unsigned_block`): the engine computes the value in UBIGINT where it
    # can pass 2^63 - 1, exact up to 2^64 - 1 and wrapping beyond.
    unsigned: bool = False


@dataclass
class Agg:
    """A single aggregate (one function; `assigned` holds one variable or none when only guards test it) or a
    multi-aggregate (several functions, one assigned variable each)."""
    functions: list
    assigned: list
    elements: list  # variables aggregated (the first is the payload)
    groups: list  # explicit group variables (after ";")
    body: list
    lower: Optional[Tuple[object, str]] = None  # (term, op): term op AGG
    upper: Optional[Tuple[str, object]] = None  # (op, term): AGG op term


@dataclass
class Rule:
    head: Atom
    body: list
    limit: int = 0  # "#limit": at most this many head rows (0: none)
    order: list = field(default_factory=list)  # "#order_by": (head variable name, "ASC" or "DESC")


@dataclass
class Program:
    arities: dict  # predicate -> arity
    facts: dict  # predicate -> list of tuples
    rules: list
    distinct: bool = False
    mode: str = "sets"
    outer: bool = False  # aggregate bodies may read variables that only the rule binds
    silent: set = field(default_factory=set)  # predicates named in rules only: never queried, never defined
    shapes: set = field(default_factory=set)  # shapes the generator built on purpose, for `features`
    # Relations read from CSV files with DATE and TIMESTAMP columns (see `Generator.temporal_block`): predicate ->
    # rows, days and microseconds since 1970 as ints; `kinds` gives every column's kind of such predicates and of
    # the heads that hold their values, and `refusals` the (rule, message parts) the engine must refuse.
    temporal: dict = field(default_factory=dict)
    kinds: dict = field(default_factory=dict)
    refusals: list = field(default_factory=list)
    # Relations of one uint64 column holding values above 2^63 - 1 (see `Generator.unsigned_block`): predicate ->
    # (how the engine gets it: "frame", a frame `load_df` loads, or "parquet", a rule reading a Parquet file of
    # it; the rows).
    unsigned: dict = field(default_factory=dict)
    # Relations loaded from frames of integer columns of any dtype (see `Generator.bounds_block`): predicate ->
    # (the columns' dtypes, the rows).
    frames: dict = field(default_factory=dict)

    def predicates(self):
        return sorted(p for p in self.arities if p not in self.silent)


PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2}


def term_text(term, leading=True):
    """The term as written; `leading` when it starts an expression, where a minus sign may stand bare."""
    if isinstance(term, Neg):
        inner = term.term
        text = "-" + ("(" + term_text(inner) + ")" if isinstance(inner, Arith) else term_text(inner))
        return text if leading else "(" + text + ")"
    if isinstance(term, Var):
        return term.name
    if isinstance(term, Anon):
        return "_"
    if isinstance(term, Const):
        if isinstance(term.value, str):
            return '"' + term.value + '"'
        text = str(term.value)
        return text if leading or term.value >= 0 else "(" + text + ")"
    # A minus sign may only start an expression: a negative operand elsewhere is parenthesized.
    if isinstance(term.left, Arith) and PRECEDENCE[term.left.op] < PRECEDENCE[term.op]:
        left = "(" + term_text(term.left) + ")"
    else:
        left = term_text(term.left, leading)
    if isinstance(term.right, Arith) and PRECEDENCE[term.right.op] <= PRECEDENCE[term.op]:
        right = "(" + term_text(term.right) + ")"
    else:
        right = term_text(term.right, False)
    return left + " " + term.op + " " + right


# Stands for the folder the files of a program's file atoms are written to (`write_files`).
FILES_DIR = "@FILES@"


def file_atom_text(atom, tag):
    """The atom as a file atom over the file of its predicate's facts, whose columns are C0, C1, ...: a variable
    reads its column, "_" reads none, and a constant or a repeated variable reads a fresh variable (named after
    `tag`, the literal's place in its rule) that a comparison then ties to it."""
    names, mapping, ties = [], [], []
    for i, term in enumerate(atom.terms):
        if isinstance(term, Anon):
            continue
        if isinstance(term, Var) and term.name not in names:
            name = term.name
        else:
            name = "F%s_%d" % (tag, i)
            ties.append("%s == %s" % (name, term_text(term)))
        names.append(name)
        mapping.append("%s:C%d" % (name, i))
    parameters = 'columns_mapping="%s"' % ";".join(mapping)
    if atom.file == "csv":
        parameters = "header=1, " + parameters
    elif atom.file == "csv typed":
        kinds = atom.kinds
        parameters = 'sep=",", header=1, columns="%s", %s' % (
            ";".join("C%d:%s" % (i, "STRING" if k == "s" else "BIGINT") for i, k in enumerate(kinds)), parameters)
    extension = "parquet" if atom.file == "parquet" else "csv"
    text = '&read_%s("%s"; %s; %s)' % (extension, file_atom_path(atom, extension), parameters, ", ".join(names))
    return ", ".join([text] + ties)


# Paths of the file atoms of rules that cannot fire: nothing to read, many files, or a pattern of the predicate's file.
SKIPPED_PATHS = ["empty folder", "folder of empty folders", "many files", "pattern"]


def file_atom_path(atom, extension):
    """The path a file atom reads (see `Atom.path`), under FILES_DIR."""
    where = {"": "%s.%s" % (atom.pred, extension), "empty folder": "empty_" + extension,
             "folder of empty folders": "hollow_" + extension, "many files": "%s_many_%s" % (atom.pred, extension),
             "pattern": "%s.[%s]%s" % (atom.pred, extension[0], extension[1:])}[atom.path]
    return FILES_DIR + "/" + where


def literal_text(literal, tag="0"):
    if isinstance(literal, Atom) and literal.file:
        return file_atom_text(literal, tag)
    if isinstance(literal, Atom):
        text = literal.pred
        if literal.terms:
            text += "(" + ",".join(term_text(t) for t in literal.terms) + ")"
        return ("not " if literal.negative else "") + text
    if isinstance(literal, Cmp):
        return term_text(literal.left) + " " + literal.op + " " + term_text(literal.right)
    if isinstance(literal, Assign):
        return literal.var.name + " = " + term_text(literal.value)
    elements = ",".join(v.name for v in literal.elements)
    if literal.groups:
        elements += ";" + ",".join(v.name for v in literal.groups)
    inner = "{" + elements + " : " + ", ".join(literal_text(b, "%s_%d" % (tag, k))
                                               for k, b in enumerate(literal.body)) + "}"
    if len(literal.functions) > 1:
        names = ",".join(v.name for v in literal.assigned)
        return "(" + names + ") = #[" + ",".join(literal.functions) + "]" + inner
    text = "#" + literal.functions[0] + inner
    if literal.assigned:
        return literal.assigned[0].name + " = " + text
    if literal.lower is not None:
        text = term_text(literal.lower[0]) + " " + literal.lower[1] + " " + text
    if literal.upper is not None:
        text = text + " " + literal.upper[0] + " " + term_text(literal.upper[1])
    return text


def rule_text(rule):
    directives = ""
    if rule.limit:
        directives = "#limit %d\n" % rule.limit
        if rule.order:
            directives += "#order_by " + ", ".join(v + " " + d for v, d in rule.order) + "\n"
    return directives + literal_text(rule.head) + " :- " + ", ".join(literal_text(b, str(i))
                                                                      for i, b in enumerate(rule.body)) + "."


def value_text(value):
    return '"' + value + '"' if isinstance(value, str) else str(value)


def program_text(program, queries=True):
    if isinstance(program, (SqlCase, Sequence, TypedSequence, FilesCase, RewriteCase, SkipCase)):
        return program.description()
    lines = []
    files = file_formats(program)
    if files:
        lines.append("%% the files under %s hold the facts of %s" % (FILES_DIR, ", ".join(
            "%s (%s)" % (pred, ", ".join(sorted(formats))) for pred, formats in sorted(files.items()))))
    for pred in sorted(program.facts):
        for row in program.facts[pred]:
            lines.append(pred + ("(" + ",".join(value_text(v) for v in row) + ")" if row else "") + ".")
    for pred in sorted(program.temporal):
        lines += temporal_lines(pred, program.kinds[pred], program.temporal[pred])
    for pred in sorted(program.unsigned):
        lines += unsigned_lines(pred, *program.unsigned[pred])
    for pred in sorted(program.frames):
        lines.append(bounds_frame_line(pred, *program.frames[pred]))
    for rule in program.rules:
        lines.append(rule_text(rule))
    if queries:
        for pred in program.predicates():
            arity = program.arities[pred]
            args = "(" + ",".join("Q%d" % i for i in range(arity)) + ")" if arity else ""
            lines.append(pred + args + "?")
    return "\n".join(lines) + "\n"


def file_atoms(body):
    """The file atoms of a body and of the bodies of its aggregates."""
    for literal in body:
        if isinstance(literal, Atom) and literal.file:
            yield literal
        elif isinstance(literal, Agg):
            yield from file_atoms(literal.body)


def file_formats(program):
    """predicate -> the file formats ("csv", "parquet") its file atoms read."""
    formats = {}
    for rule in getattr(program, "rules", ()):
        for atom in file_atoms(rule.body):
            formats.setdefault(atom.pred, set()).add(atom.file.split()[0])
    return formats


def write_skipped_paths(program, folder, written):
    """What the paths of the program's skipped file atoms name (`file_atom_path`): an empty folder, a folder of empty
    folders, or a folder of many files of the predicate's facts (CSV files by plain Python, with a header, some of
    them of it alone; Parquet files by the engine, onto `written`)."""
    import csv
    import os
    for rule in getattr(program, "rules", ()):
        for atom in file_atoms(rule.body):
            extension = "parquet" if atom.file == "parquet" else "csv"
            path = file_atom_path(atom, extension).replace(FILES_DIR, folder)
            if atom.path == "empty folder":
                os.makedirs(path, exist_ok=True)
            elif atom.path == "folder of empty folders":
                os.makedirs(os.path.join(path, "a", "b"), exist_ok=True)
                os.makedirs(os.path.join(path, "c"), exist_ok=True)
            elif atom.path == "many files" and not os.path.exists(path):
                os.makedirs(path)
                rows = program.facts.get(atom.pred, [])
                names = ["C%d" % i for i in range(program.arities[atom.pred])]
                # Each row in a file of its own, and files of no row (CSV) or of them all (Parquet) besides.
                parts = [[row] for row in rows] + ([[]] * 5 if extension == "csv" else [rows] * 5)
                for i, part in enumerate(parts):
                    name = os.path.join(path, "part-%03d.%s" % (i, extension))
                    if extension == "csv":
                        with open(name, "w", newline="") as f:
                            writer = csv.writer(f, lineterminator="\n")
                            writer.writerow(names)
                            writer.writerows(part)
                        continue
                    part_pred = "%s_part%d" % (atom.pred, i)
                    written.append("".join("%s(%s). " % (part_pred, ",".join(value_text(v) for v in row))
                                           for row in part))
                    written.append('&write_parquet("%s"; single_file=1; %s) :- %s(%s). ' % (
                        name, ", ".join(names), part_pred, ", ".join(names)))


def write_files(zelkordb, program, folder):
    """Writes the facts of every predicate a file atom reads to <folder>/<predicate>.csv (plain Python, with a
    header) or .parquet (written by the engine from the facts), and what the paths of skipped file atoms name."""
    import csv
    written = []
    write_skipped_paths(program, folder, written)
    for pred, formats in sorted(file_formats(program).items()):
        rows = program.facts.get(pred, [])
        names = ["C%d" % i for i in range(program.arities[pred])]
        if "csv" in formats:
            with open("%s/%s.csv" % (folder, pred), "w", newline="") as f:
                writer = csv.writer(f, lineterminator="\n")
                writer.writerow(names)
                writer.writerows(rows)
        if "parquet" in formats:
            written.append("".join("%s(%s). " % (pred, ",".join(value_text(v) for v in row)) for row in rows))
            written.append('&write_parquet("%s/%s.parquet"; single_file=1; %s) :- %s(%s). ' % (
                folder, pred, ", ".join(names), pred, ", ".join(names)))
    if written:
        zelkordb.db({}).run("".join(written))


# ---------------------------------------------------------------------------------------------------------------
# Reference evaluator
# ---------------------------------------------------------------------------------------------------------------

class Overflow(Exception):
    """An intermediate value could wrap: the program is not used."""


class TooLarge(Overflow):
    """The reference would visit too many bindings: the program is not used."""


class Unplaceable(Exception):
    """The body has a literal whose variables nothing binds: the rule is not safe."""


def term_vars(term, out):
    if isinstance(term, Var):
        out.add(term.name)
    elif isinstance(term, Neg):
        term_vars(term.term, out)
    elif isinstance(term, Arith):
        term_vars(term.left, out)
        term_vars(term.right, out)
    return out


def literal_vars(literal):
    out = set()
    if isinstance(literal, Atom):
        for t in literal.terms:
            term_vars(t, out)
    elif isinstance(literal, Cmp):
        term_vars(literal.left, out)
        term_vars(literal.right, out)
    elif isinstance(literal, Assign):
        out.add(literal.var.name)
        term_vars(literal.value, out)
    else:
        for v in literal.assigned + literal.groups:
            out.add(v.name)
        if literal.lower is not None:
            term_vars(literal.lower[0], out)
        if literal.upper is not None:
            term_vars(literal.upper[1], out)
    return out


def agg_body_vars(agg):
    out = set()
    for literal in agg.body:
        out |= literal_vars(literal)
    return out


def agg_shared(agg, outer_vars):
    """The aggregate's inferred groups: variables of its body that the rest of the rule names."""
    return (agg_body_vars(agg) & outer_vars) - {g.name for g in agg.groups}


def outer_vars(body, head=()):
    """The variables an aggregate of the body shares with the rule: those of the head and of every literal."""
    out = set()
    for literal in body:
        out |= literal_vars(literal)
    for term in head:
        term_vars(term, out)
    return out


def evaluate_term(term, binding, unsigned=False):
    """The term's value; `unsigned`: computed as the engine computes a UBIGINT, every step modulo 2^64."""
    if isinstance(term, Var):
        return binding[term.name]
    if isinstance(term, Const):
        return term.value
    if isinstance(term, Neg):
        return -evaluate_term(term.term, binding)
    left = evaluate_term(term.left, binding, unsigned)
    right = evaluate_term(term.right, binding, unsigned)
    if term.op == "+":
        result = left + right
    elif term.op == "-":
        result = left - right
    elif term.op == "*":
        result = left * right
    elif right == 0:
        result = 0
    else:
        quotient = abs(left) // abs(right)
        result = quotient if (left >= 0) == (right >= 0) else -quotient
    if unsigned:
        # Every step is a UBIGINT one (or a BIGINT one that cannot pass 2^63 - 1): sums and products wrap.
        if result < 0:
            raise Overflow()
        return result % 2 ** 64
    if abs(result) >= ARITHMETIC_LIMIT:
        raise Overflow()
    return result


def compare(left, op, right):
    return {"<": left < right, "<=": left <= right, ">": left > right, ">=": left >= right,
            "==": left == right, "!=": left != right, "=": left == right}[op]


def is_ground_atom(literal):
    return isinstance(literal, Atom) and not literal.negative and bool(literal.terms) and all(
        isinstance(t, Const) for t in literal.terms)


def match(atom, row, binding):
    """The binding extended so that the atom's terms equal the row, or None."""
    extended = dict(binding)
    for term, value in zip(atom.terms, row):
        if isinstance(term, Anon):
            continue
        if isinstance(term, Var):
            if term.name in extended:
                if extended[term.name] != value:
                    return None
            else:
                extended[term.name] = value
            continue
        if evaluate_term(term, extended) != value:
            return None
    return extended


def aggregate_value(function, values, position):
    """The function over the distinct tuples `values`, reading the element at `position`."""
    if function == "count":
        return len(values)
    payloads = [v[position] for v in values]
    if function == "sum":
        return sum(payloads)
    if function == "min":
        return min(payloads)
    if function == "max":
        return max(payloads)
    return sum(payloads) / len(payloads)


def base_relations(program):
    """(predicate, rows) of the relations a program gets besides its rules: facts, the temporal and the uint64
    relations."""
    return list(program.facts.items()) + list(program.temporal.items()) + \
        [(pred, rows) for pred, (_, rows) in program.unsigned.items()] + \
        [(pred, rows) for pred, (_, rows) in program.frames.items()]


class Reference:
    def __init__(self, program):
        self.program = program
        self.db = {pred: set() for pred in program.arities}
        for pred, rows in base_relations(program):
            self.db[pred] |= {tuple(r) for r in rows}
        self.indexes = {}  # (predicate, positions) -> (rows indexed, {key: rows})
        self.work = 0

    def candidates(self, atom, binding):
        """The rows that can match the atom: those equal to its constants and bound variables."""
        rows = self.db[atom.pred]
        positions = tuple(i for i, t in enumerate(atom.terms)
                          if isinstance(t, Const) or (isinstance(t, Var) and t.name in binding))
        if positions:
            size, index = self.indexes.get((atom.pred, positions), (-1, None))
            if size != len(rows):
                index = {}
                for r in rows:
                    index.setdefault(tuple(r[i] for i in positions), []).append(r)
                self.indexes[(atom.pred, positions)] = (len(rows), index)
            rows = index.get(tuple(evaluate_term(atom.terms[i], binding) for i in positions), ())
        self.work += len(rows) + 1
        if self.work > WORK_LIMIT:
            raise TooLarge()
        return rows

    def ready(self, literal, bound, outer_vars):
        needed = literal_vars(literal)
        if isinstance(literal, Atom):
            return not literal.negative or needed <= bound
        if isinstance(literal, Cmp):
            return needed <= bound
        if isinstance(literal, Assign):
            return term_vars(literal.value, set()) <= bound
        guards = set()
        if literal.lower is not None:
            term_vars(literal.lower[0], guards)
        if literal.upper is not None:
            term_vars(literal.upper[1], guards)
        return agg_shared(literal, outer_vars) <= bound and guards <= bound

    def order(self, body, bound=frozenset(), head=()):
        """Atoms of constants alone first (each keeps or drops the binding as a whole), then the other positive
        atoms as written, every other literal as soon as its variables are bound."""
        outer = outer_vars(body, head)
        pending = [l for l in body if is_ground_atom(l)] + [l for l in body if not is_ground_atom(l)]
        ordered = []
        bound = set(bound)
        while pending:
            for literal in pending:
                if isinstance(literal, Atom) and not literal.negative:
                    continue
                if self.ready(literal, bound, outer):
                    break
            else:
                literal = next((l for l in pending if isinstance(l, Atom) and not l.negative), None)
                if literal is None:
                    raise Unplaceable()
            pending.remove(literal)
            ordered.append(literal)
            if isinstance(literal, (Atom, Assign, Agg)) and not getattr(literal, "negative", False):
                bound |= literal_vars(literal)
        return ordered

    def bindings(self, body, binding=None, head=()):
        ordered = self.order(body, set(binding or {}), head)
        outer = outer_vars(body, head)
        results = [dict(binding or {})]
        for literal in ordered:
            results = [b for current in results for b in self.extend(literal, current, outer)]
            if not results:
                break
        return results

    def extend(self, literal, binding, outer):
        if isinstance(literal, Atom):
            rows = self.candidates(literal, binding)
            if literal.negative:
                return [] if any(match(literal, r, binding) is not None for r in rows) else [binding]
            return [b for b in (match(literal, r, binding) for r in rows) if b is not None]
        if isinstance(literal, Cmp):
            left = evaluate_term(literal.left, binding, literal.unsigned)
            right = evaluate_term(literal.right, binding, literal.unsigned)
            return [binding] if compare(left, literal.op, right) else []
        if isinstance(literal, Assign):
            value = evaluate_term(literal.value, binding, literal.unsigned)
            if literal.var.name in binding:
                return [binding] if binding[literal.var.name] == value else []
            return [dict(binding, **{literal.var.name: value})]
        return self.extend_aggregate(literal, binding, outer)

    def extend_aggregate(self, agg, binding, outer):
        shared = sorted(agg_shared(agg, outer))
        fixed = {name: binding[name] for name in shared}
        # The distinct tuples of groups and elements, as the engine's generated predicate holds them.
        groups = {}
        for b in self.bindings(agg.body, fixed):
            key = tuple(b[g.name] for g in agg.groups)
            groups.setdefault(key, set()).add(tuple(b[v.name] for v in agg.elements) +
                                              tuple(b[g.name] for g in agg.groups))
        results = []
        for key, values in groups.items():
            extended = dict(binding)
            consistent = True
            for g, value in zip(agg.groups, key):
                if g.name in extended and extended[g.name] != value:
                    consistent = False
                extended[g.name] = value
            if not consistent:
                continue
            # The i-th function reads the i-th element, the last element serving the functions beyond it.
            outcomes = [aggregate_value(f, values, min(i, len(agg.elements) - 1))
                        for i, f in enumerate(agg.functions)]
            if agg.assigned:
                for v, outcome in zip(agg.assigned, outcomes):
                    if v.name in extended and extended[v.name] != outcome:
                        consistent = False
                    extended[v.name] = outcome
            if agg.lower is not None and not compare(evaluate_term(agg.lower[0], extended), agg.lower[1],
                                                     outcomes[0]):
                consistent = False
            if agg.upper is not None and not compare(outcomes[0], agg.upper[0],
                                                     evaluate_term(agg.upper[1], extended)):
                consistent = False
            if consistent:
                results.append(extended)
        return results

    def derive(self, rule):
        out = set()
        for b in self.bindings(rule.body, head=rule.head.terms):
            out.add(tuple(evaluate_term(t, b) for t in rule.head.terms))
        return out

    def run(self, strata):
        for rules in strata:
            changed = True
            while changed:
                changed = False
                for rule in rules:
                    new = self.derive(rule) - self.db[rule.head.pred]
                    if new:
                        self.db[rule.head.pred] |= new
                        changed = True
        return self.db


def strata_of(program):
    """Rules grouped by the stratum of their head, lowest first (the generator records the strata in the
    predicate names' order: every rule reads only its own stratum positively and lower strata otherwise)."""
    heads = {}
    for rule in program.rules:
        heads.setdefault(rule.head.pred, []).append(rule)
    order = []
    for pred in sorted(heads, key=stratum_key):
        if order and stratum_key(pred)[0] == stratum_key(order[-1][0].head.pred)[0]:
            order[-1].extend(heads[pred])
        else:
            order.append(list(heads[pred]))
    return order


def stratum_key(pred):
    # IDB predicates are named "s<stratum>p<index>".
    if pred.startswith("s"):
        stratum, index = pred[1:].split("p")
        return int(stratum), int(index)
    return -1, 0


def reference_result(program):
    db = Reference(program).run(strata_of(program))
    return {pred: {normalize(row) for row in rows} for pred, rows in db.items()}


# A bag-mode program whose reference counts more rows than this in one predicate is not used.
BAG_ROWS_LIMIT = 100000


class BagReference(Reference):
    """Row counts without "-d", for programs without recursion: facts count as often as they are written; a
    rule's binding counts the product of the counts of the rows its "join" atoms match; an atom of only "_"
    keeps the binding once when its predicate has a row; negations, comparisons, assignments and aggregates
    keep or drop a binding without counting. A predicate is "unsettled" when one of its rules has an atom
    whose count the README does not settle (see `atom_kind`), a zero-arity head, or a join atom over an
    unsettled predicate: only its set of rows is compared then."""

    def __init__(self, program, alone_multiplies=False):
        super().__init__(program)
        # Counts as the engine gives them today where an atom of only "_" has no other atom binding beside it:
        # only to keep such programs small.
        self.alone_multiplies = alone_multiplies
        self.counts = {pred: collections.Counter() for pred in program.arities}
        for pred, rows in base_relations(program):
            self.counts[pred].update(tuple(r) for r in rows)
        self.unsettled = set()

    def weighted_bindings(self, rule):
        ordered = self.order(rule.body, set(), rule.head.terms)
        outer = outer_vars(rule.body, rule.head.terms)
        results = [({}, 1)]
        for literal in ordered:
            extended = []
            if isinstance(literal, Atom) and not literal.negative:
                kind = atom_kind(rule, literal)
                if kind == "test" and self.alone_multiplies and anonymous_alone(rule):
                    kind = "join"
                counts = self.counts[literal.pred]
                for binding, weight in results:
                    matched = [(b, r) for b, r in ((match(literal, r, binding), r)
                                                   for r in self.candidates(literal, binding)) if b is not None]
                    if kind == "test":
                        if matched:
                            extended.append((binding, weight))
                    else:
                        extended += [(b, weight * counts[r]) for b, r in matched]
            else:
                for binding, weight in results:
                    extended += [(b, weight) for b in self.extend(literal, binding, outer)]
            results = extended
            self.work += len(results)
            if self.work > WORK_LIMIT:
                raise TooLarge()
        return results

    def run(self, strata):
        for rules in strata:
            for rule in rules:
                head = rule.head.pred
                derived = collections.Counter()
                for binding, weight in self.weighted_bindings(rule):
                    derived[tuple(evaluate_term(t, binding) for t in rule.head.terms)] += weight
                for literal in rule.body:
                    if isinstance(literal, Atom) and not literal.negative:
                        kind = atom_kind(rule, literal)
                        if kind == "unsettled" or (kind == "join" and literal.pred in self.unsettled):
                            self.unsettled.add(head)
                if not rule.head.terms:
                    self.unsettled.add(head)
                self.counts[head].update(derived)
                self.db[head] |= set(derived)
                if sum(self.counts[head].values()) > BAG_ROWS_LIMIT:
                    raise TooLarge()
        return self.counts


def bag_result(program, alone_multiplies=False):
    """(predicate -> Counter of normalized rows, the unsettled predicates) for a program without recursion."""
    reference = BagReference(program, alone_multiplies)
    counts = reference.run(strata_of(program))
    out = {}
    for pred, counter in counts.items():
        out[pred] = collections.Counter()
        for row, n in counter.items():
            out[pred][normalize(row)] += n
    return out, reference.unsettled


def order_comparison(rule):
    """Compares two head rows by the rule's "#order_by" keys (equal when it has none)."""
    keys = []
    for name, direction in rule.order:
        position = next(i for i, t in enumerate(rule.head.terms) if isinstance(t, Var) and t.name == name)
        keys.append((position, 1 if direction == "ASC" else -1))

    def comparison(a, b):
        for position, sign in keys:
            if a[position] != b[position]:
                return sign if a[position] > b[position] else -sign
        return 0
    return comparison


def limit_problem(rule, full, rows):
    """None when `rows` are rows a "#limit" rule may keep of the `full` set of its head rows under "-d": as many
    distinct rows as the limit allows, every row ordered before the last kept one, and none ordered after it
    (rows tied with it may be any of them), else a description."""
    comparison = order_comparison(rule)
    ranked = sorted(full, key=functools.cmp_to_key(comparison))
    kept = min(rule.limit, len(ranked))
    extra = sorted(map(repr, set(rows) - full))[:5]
    if extra:
        return "rows no rule derives %s" % extra
    if len(rows) != kept:
        return "kept %d rows where the limit keeps %d of %d" % (len(rows), kept, len(ranked))
    if kept:
        cutoff = ranked[kept - 1]
        missing = sorted(repr(r) for r in ranked if comparison(r, cutoff) < 0 and r not in set(rows))[:5]
        late = sorted(repr(r) for r in rows if comparison(r, cutoff) > 0)[:5]
        if missing or late:
            return "not the first rows by the order: missing %s, kept %s" % (missing, late)
    return None


def skipped_paths_held(body):
    """Whether a body that holds a file atom of SKIPPED_PATHS (in an aggregate's body too) also holds the atom over
    e30 that keeps its rule from firing: the engine reads what the path names only for types."""
    for literal in body:
        if isinstance(literal, Agg) and not skipped_paths_held(literal.body):
            return False
    skipped = any(isinstance(l, Atom) and l.path for l in body)
    return not skipped or any(isinstance(l, Atom) and l.pred == "e30" and not l.negative for l in body)


def is_valid(program):
    """Every rule, and every aggregate body as a rule of its own, can be ordered safely and binds its head."""
    reference = Reference(program)
    try:
        for rule in program.rules:
            if not skipped_paths_held(rule.body):
                return False
            ordered = reference.order(rule.body, head=rule.head.terms)
            bound = set()
            for literal in ordered:
                if isinstance(literal, (Atom, Assign, Agg)) and not getattr(literal, "negative", False):
                    bound |= literal_vars(literal)
            if any(isinstance(t, Anon) for t in rule.head.terms):
                return False
            for t in rule.head.terms:
                if not term_vars(t, set()) <= bound:
                    return False
            if not any((isinstance(l, Atom) and not l.negative) or isinstance(l, Assign) for l in rule.body):
                return False
            outer = outer_vars(rule.body, rule.head.terms)
            for literal in rule.body:
                if not isinstance(literal, Agg):
                    continue
                shared = agg_shared(literal, outer)
                # Outside the "outer" mode an aggregate's body must be safe on its own.
                reference.order(literal.body, shared if program.outer else frozenset())
                if (literal.groups and shared) or not shared <= bound:
                    return False
                if not any(isinstance(l, Atom) and not l.negative for l in literal.body):
                    return False
                local = set()
                for l in literal.body:
                    if isinstance(l, Atom) and not l.negative:
                        local |= literal_vars(l)
                if not {v.name for v in literal.elements + literal.groups} <= local:
                    return False
    except Unplaceable:
        return False
    return True


def normalize(row):
    out = []
    for v in row:
        if isinstance(v, float):
            v = round(v, 9)
            if v == int(v):
                v = int(v)
        out.append(v)
    return tuple(out)


# ---------------------------------------------------------------------------------------------------------------
# Relations of DATE and TIMESTAMP columns, read from CSV files
# ---------------------------------------------------------------------------------------------------------------

DAY_US = 86400 * 10 ** 6
TEMPORAL_TYPES = {"i": "BIGINT", "d": "DATE", "t": "TIMESTAMP"}
UNTYPED_ARITHMETIC = "Invalid type conversion from ConstantType"
_temporal_folder = None


def temporal_value_text(kind, value):
    """A value as the CSV file holds it: days since 1970 as a date, microseconds as a timestamp."""
    epoch = datetime.datetime(1970, 1, 1)
    if kind == "d":
        return (epoch + datetime.timedelta(days=value)).date().isoformat()
    if kind == "t":
        return (epoch + datetime.timedelta(microseconds=value)).strftime("%Y-%m-%d %H:%M:%S.%f")
    return str(value)


def temporal_csv(kinds, rows):
    lines = [",".join("C%d" % i for i in range(len(kinds)))]
    lines += [",".join(temporal_value_text(k, v) for k, v in zip(kinds, row)) for row in rows]
    return "\n".join(lines) + "\n"


def temporal_path(pred, kinds, rows):
    """The relation's CSV file, written once per content into a folder of this process's own."""
    global _temporal_folder
    import atexit
    import hashlib
    import os
    import shutil
    import tempfile
    if _temporal_folder is None:
        _temporal_folder = tempfile.mkdtemp(prefix="zelkor-temporal-")
        atexit.register(shutil.rmtree, _temporal_folder, True)
    text = temporal_csv(kinds, rows)
    path = os.path.join(_temporal_folder, "%s-%s.csv" % (pred, hashlib.sha1(text.encode()).hexdigest()[:16]))
    if not os.path.exists(path):
        with open(path, "w") as out:
            out.write(text)
    return path


def temporal_lines(pred, kinds, rows):
    """The rule that reads the relation from its file, after comments that hold the file."""
    names = ["C%d" % i for i in range(len(kinds))]
    columns = ";".join("%s:%s" % (n, TEMPORAL_TYPES[k]) for n, k in zip(names, kinds))
    lines = ["%% %s.csv: %s" % (pred, line) for line in temporal_csv(kinds, rows).splitlines()]
    lines.append('%s(%s) :- &read_csv("%s";header=1,columns="%s";%s).' % (
        pred, ",".join(names), temporal_path(pred, kinds, rows), columns, ",".join(names)))
    return lines


def temporal_ints(program, pred, row):
    """An engine row with its DATE and TIMESTAMP values (`tuples()` gives their counts as text) as ints."""
    kinds = program.kinds.get(pred)
    if not kinds:
        return row
    return tuple(int(v) if k in ("d", "t") and isinstance(v, str) else v for v, k in zip(row, kinds))


# Values of a uint64 column, across 2^63: the engine computes with them exactly where every operand is none negative.
UNSIGNED_DOMAIN = [0, 1, 7, 2 ** 63 - 1, 2 ** 63, 2 ** 63 + 1, 2 ** 63 + 5, 2 ** 64 - 2, 2 ** 64 - 1]
BOUNDS_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
BOUNDS_CONSTANTS = [0, 1, 2, 3, 7, 2 ** 31, 2 ** 32, 10 ** 17, 2 ** 62, 2 ** 63 - 1, 2 ** 63]


def bounds_values(dtype):
    """Values none negative of an integer dtype at and near its limits: 0, 1, 2, about half its largest (two of
    which add up near the largest), and its largest less one; an unsigned type's largest too. A signed type's
    largest is its missing marker, which what is known of a column's values leaves out."""
    bits = int(dtype.lstrip("uint"))
    high = 2 ** bits - 1 if dtype.startswith("u") else 2 ** (bits - 1) - 1
    half = (high + 1) // 2
    values = {0, 1, 2, half - 5, half, high - 1}
    if dtype.startswith("u"):
        values.add(high)
    return sorted(values)


def bounds_totals_fit(dtype, rows):
    """Whether every key's total of its distinct values fits the #sum's type (BIGINT for a signed dtype, UBIGINT
    for an unsigned one; another is refused) and is not BIGINT's largest (its missing marker)."""
    totals = collections.Counter()
    for key, value in set(rows):
        totals[key] += value
    largest = 2 ** 64 - 1 if dtype.startswith("u") else 2 ** 63 - 2
    return all(total <= largest for total in totals.values())


def bounds_frame(dtypes, rows):
    import numpy as np
    import pandas as pd
    return pd.DataFrame({"c%d" % i: np.array([r[i] for r in rows], dtype=dtype) for i, dtype in enumerate(dtypes)})


def bounds_frame_line(pred, dtypes, rows):
    """A comment naming the frame's dtypes and rows (engine_db loads it)."""
    return "%% %s is a frame (load_df) of %s: %s" % (pred, ", ".join(dtypes), " ".join(
        "(%s)" % ",".join(str(v) for v in row) for row in rows))


def load_bounds_frames(db, program):
    for pred, (dtypes, rows) in sorted(program.frames.items()):
        db.load_df(bounds_frame(dtypes, rows), pred)
_unsigned_folder = None


def unsigned_frame(rows):
    import numpy as np
    import pandas as pd
    return pd.DataFrame({"c0": np.array([r[0] for r in rows], dtype=np.uint64)})


def unsigned_path(pred, rows):
    """The relation's Parquet file of one UBIGINT column, written by the engine from a uint64 frame, once per
    content into a folder of this process's own."""
    global _unsigned_folder
    import atexit
    import hashlib
    import os
    import shutil
    import tempfile
    import zelkordb
    if _unsigned_folder is None:
        _unsigned_folder = tempfile.mkdtemp(prefix="zelkor-unsigned-")
        atexit.register(shutil.rmtree, _unsigned_folder, True)
    name = hashlib.sha1(repr(sorted(rows)).encode()).hexdigest()[:16]
    path = os.path.join(_unsigned_folder, "%s-%s.parquet" % (pred, name))
    if not os.path.exists(path):
        writer = zelkordb.db({})
        writer.load_df(unsigned_frame(rows), "w")
        writer.run('&write_parquet("%s"; single_file=1; C0) :- w(C0).' % path)
    return path


def unsigned_lines(pred, form, rows):
    """For a frame, a comment naming its rows (engine_db loads it); for Parquet, the rule reading the file."""
    values = ", ".join(str(r[0]) for r in rows)
    if form == "frame":
        return ["%% %s is a uint64 frame (load_df) of %s" % (pred, values)]
    return ["%% %s.parquet: one UBIGINT column of %s" % (pred, values),
            '%s(C0) :- &read_parquet("%s"; ; C0).' % (pred, unsigned_path(pred, rows))]


def load_unsigned_frames(db, program):
    for pred, (form, rows) in sorted(program.unsigned.items()):
        if form == "frame":
            db.load_df(unsigned_frame(rows), pred)


def refusal_problem(db, program):
    """None when the engine refuses each of the program's refused rules, in a request of its own, with the
    message parts in their order (the first one starting it), else a description."""
    for text, parts in program.refusals:
        try:
            db.run(text)
        except RuntimeError as error:
            message = str(error)
            at = 0
            for part in parts:
                found = message.find(part, at)
                if found < 0 or (at == 0 and found != 0):
                    return "refused %s without %r: %s" % (text, part, message.replace("\n", " | ")[:300])
                at = found + len(part)
            continue
        return "not refused: %s" % text
    return None


# ---------------------------------------------------------------------------------------------------------------
# Generator
# ---------------------------------------------------------------------------------------------------------------

@dataclass
class Shape:
    """Which features the generator may use."""
    negation: bool = True
    comparisons: bool = True
    arithmetic: bool = True
    division: bool = True
    assignments: bool = True
    aggregates: bool = True
    aggregate_share: float = 0.3  # share of rule bodies with an aggregate
    explicit_groups: bool = True
    multi_aggregates: bool = True
    guards: bool = True
    recursion: bool = True
    strings: bool = True
    reorder: bool = True
    big: float = 0.06  # share of programs with one relation of BIG_ROWS rows
    outer_aggregates: bool = False  # aggregate bodies read variables that only the rule binds
    limit: bool = False  # one "#limit"/"#order_by" rule over everything else, under "-d"
    limit_duplicates: bool = False  # the limited rule may derive a head row more than once
    bag: bool = False  # no "-d", no recursion, atoms of only "_"
    anonymous_alone: bool = False  # an atom of only "_" in a rule where no other atom binds a variable
    ground: float = 0.2  # share of rule bodies that end with an atom of constants alone (often matching nothing)
    heavy: float = 0.15  # share of programs with a relation whose rows share one key, joined several times on it
    # Shares of programs with a top layer of several recursions of their own (see `Generator.layer`):
    unfirable_rule_in_layer: bool = False  # one recursion has a rule that can never fire
    constant_atom_over_recursion: bool = False  # a rule tests an atom of constants over a recursive predicate
    staggered_heads: bool = True  # two heads of one recursion that take rows at different passes
    layer: float = 0.0
    # Share of programs with a path recursion whose rule aggregates over its outer bindings (see `path_block`).
    path: float = 0.0
    two_aggregates_over_recursion: bool = False
    explicit_groups_beside_inferred: bool = False  # a rule's aggregates of explicit and inferred groups
    # Share of programs whose atoms over some relations read them from CSV or Parquet files (see `read_files`).
    files: float = 0.0
    # Share of programs with a rule that cannot fire over a file atom of SKIPPED_PATHS (see `skipped_file_rule`).
    skipped_files: float = 0.0
    # Share of programs with an aggregate grouped by a key of another type than its key column (see `key_types`).
    key_types: float = 0.0
    # Share of aggregates of explicit groups one of which an atom outside binds as well, often beside a group
    # only the aggregate binds (see `bind_group_outside`).
    group_keys_outside: float = 0.0
    # Share of programs with a relation of DATE and TIMESTAMP columns and rules computing with them.
    temporal: float = 0.1
    # Share of programs with a uint64 relation of values above 2^63 - 1 and rules computing with them (see
    # `unsigned_block`).
    unsigned: float = 0.15
    # Share of programs with a recursion whose pass widens a head that the pass's rules copy into another column
    # (see `widening_block`).
    widening: float = 0.0
    # Share of programs with arithmetic over the group keys and results of aggregates over frames of integer
    # columns near their types' limits (see `bounds_block`).
    bounds: float = 0.0


def shape_of(mode, known_faults=()):
    """The generator's shape for a Datalog mode, with the named known-fault features switched on."""
    shape = {"sets": Shape(layer=0.3, files=0.4, key_types=0.35, widening=0.1, bounds=0.25, skipped_files=0.2,
                           group_keys_outside=0.5),
             "outer": Shape(outer_aggregates=True, aggregate_share=0.5, path=0.3, key_types=0.4, widening=0.1,
                            bounds=0.15, group_keys_outside=0.5),
             "limit": Shape(limit=True, widening=0.1),
             "bag": Shape(bag=True, recursion=False, files=0.4, skipped_files=0.2, group_keys_outside=0.5)}[mode]
    for name in known_faults:
        if hasattr(shape, name):
            setattr(shape, name, True)
    return shape


class Generator:
    def __init__(self, seed, shape=None):
        self.rng = random.Random(seed)
        # The files and the key types are chosen from a generator of their own, so that the rest of a seed's
        # program stays what it was before they came.
        self.extra = random.Random("extra %d" % seed)
        self.skipping = random.Random("skipped files %d" % seed)
        self.group_keys = random.Random("group keys outside %d" % seed)
        self.shape = shape or Shape()
        self.counter = 0
        self.seen_layer = set()  # the kinds of recursion layer made, for `features`
        self.temporal = {}  # see Program.temporal
        self.kinds = {}
        self.refusals = []
        # Drawn from a generator of its own, so that the rest of a seed's program stays what it was before it came.
        self.unsigned_rng = random.Random("unsigned %d" % seed)
        self.unsigned = {}  # see Program.unsigned
        self.bounds_rng = random.Random("bounds %d" % seed)
        self.frames = {}  # see Program.frames

    def fresh(self, prefix="V"):
        self.counter += 1
        return Var("%s%d" % (prefix, self.counter))

    def constant(self, kind, wide=0.0):
        if kind == "s":
            return Const(self.rng.choice(STR_DOMAIN))
        return Const(self.rng.choice(WIDE_DOMAIN if self.rng.random() < wide else INT_DOMAIN))

    def program(self):
        rng = self.rng
        types = {}
        edb = ["e%d" % i for i in range(rng.randint(1, 3))]
        for pred in edb:
            types[pred] = self.column_types(self.arity())
        idb = []
        stratum = 0
        for i in range(rng.randint(1, 4)):
            if i > 0 and (not self.shape.recursion or rng.random() < 0.65):
                stratum += 1
            pred = "s%dp%d" % (stratum, i)
            idb.append(pred)
            types[pred] = self.column_types(self.arity(), averages=self.shape.aggregates)
        facts = {}
        big = rng.random() < self.shape.big
        big_pred = None
        for pred in edb:
            if rng.random() < 0.1:
                continue  # named in rules only: an empty predicate
            wide = 0.08 if rng.random() < 0.3 else 0.0
            rows = [tuple(self.constant(k, wide).value for k in types[pred]) for _ in range(rng.randint(0, 9))]
            if big and types[pred]:
                big = False
                big_pred = pred
                rows += self.big_rows(types[pred])
            if not types[pred]:
                rows = rows[:1]
            facts[pred] = rows
        for pred in idb:
            if rng.random() < 0.15 and types[pred]:
                facts[pred] = [tuple(self.constant(k).value for k in types[pred]) for _ in range(rng.randint(1, 2))]
        self.heavy = None
        keyed = [p for p in edb if len(types[p]) >= 2 and p in facts and p != big_pred]
        if keyed and rng.random() < self.shape.heavy:
            self.heavy = rng.choice(keyed)
            kinds = types[self.heavy]
            key = self.constant(kinds[0]).value
            for n in range(rng.randint(20, 40)):
                facts[self.heavy].append((key,) + tuple("h%d" % n if k == "s" else 100 + n for k in kinds[1:]))
        self.types = types
        self.edb = edb
        self.facts = facts
        rules = []
        for pred in idb:
            for _ in range(rng.choice([1, 1, 2, 2, 3])):
                rule = self.rule(pred, idb)
                if rule is not None:
                    rules.append(rule)
        silent = set()
        if rng.random() < self.shape.layer:
            made = self.layer(stratum + 1, idb, types, facts, rules, silent)
            stratum += made
        if rng.random() < self.shape.path:
            stratum += self.path_block(stratum + 1, idb, types, facts, rules)
        if rng.random() < self.shape.temporal:
            stratum += self.temporal_block(stratum + 1, idb, types, rules)
        if rng.random() < self.shape.widening:
            stratum += self.widening_block(stratum + 1, idb, types, facts, rules)
        if self.unsigned_rng.random() < self.shape.unsigned:
            stratum += self.unsigned_block(stratum + 1, types, facts, rules)
        if self.bounds_rng.random() < self.shape.bounds:
            stratum += self.bounds_block(stratum + 1, types, rules)
        if big_pred is not None and not self.shape.limit:
            pred = "s%dp%d" % (stratum + 1, len(idb))
            idb.append(pred)
            rules.append(self.group_rule(pred, big_pred))
        distinct = rng.random() < 0.3
        if big_pred is not None:
            # Without "-d" a zero-arity predicate derived from the large relation holds a row per binding, and
            # a rule joining it with itself multiplies them (the bag mode bounds its sizes by its reference).
            distinct = True
        if self.shape.limit:
            distinct = True
            pred = "s%dp%d" % (stratum + 1, len(idb))
            rule = self.limited_rule(pred, idb)
            if rule is not None:
                idb.append(pred)
                rules.append(rule)
        if self.shape.bag:
            distinct = False
        if self.extra.random() < self.shape.key_types:
            top = max([stratum_key(p)[0] for p in idb] + [stratum])
            self.key_types(top + 1, idb, types, facts, rules)
        if self.extra.random() < self.shape.files:
            self.read_files(rules, facts, types)
        if self.skipping.random() < self.shape.skipped_files:
            self.skipped_file_rule(rules, facts, types, idb, silent)
        arities = {p: len(t) for p, t in types.items()}
        mode = "limit" if self.shape.limit else "bag" if self.shape.bag else "sets"
        return Program(arities, facts, rules, distinct=distinct, mode=mode, outer=self.shape.outer_aggregates,
                       silent=silent, shapes=set(self.seen_layer), temporal=self.temporal, kinds=self.kinds,
                       refusals=self.refusals, unsigned=self.unsigned, frames=self.frames)

    def layer(self, stratum, idb, types, facts, rules, silent):
        """A layer of recursions over edges of their own, none reading another (1 if made, else 0):
        with `unfirable_rule_in_layer` one recursion has a rule that can never fire (its predicate empty or
        named nowhere else, "not n" while n holds, an atom of constants that matches nothing); with
        `constant_atom_over_recursion` a rule tests an atom of constants over its recursive predicate (or over
        the other predicate of a mutual recursion), which may match only after some passes."""
        rng = self.rng
        kinds = [k for k, on in (("unfirable", self.shape.unfirable_rule_in_layer),
                                 ("constant", self.shape.constant_atom_over_recursion),
                                 ("staggered", self.shape.staggered_heads)) if on]
        if not kinds:
            return 0
        nodes = [0, 1, 2, 3, 4, 5, 10, 11]
        edges = {}
        for name in ("e5", "e6"):
            # A chain, so that a closure takes several passes, and a few edges besides.
            chain = rng.sample(nodes[:6], rng.randint(4, 6))
            edges[name] = sorted(set(zip(chain, chain[1:])) |
                                 {(rng.choice(nodes[:6]), rng.choice(nodes[:6])) for _ in range(rng.randint(0, 3))})
            if rng.random() < 0.5:
                edges[name].append((10, 11))
            types[name] = ["i", "i"]
            facts[name] = list(edges[name])
        X, Y, Z = Var("X"), Var("Y"), Var("Z")

        def new_head(arity):
            pred = "s%dp%d" % (stratum, len(idb))
            idb.append(pred)
            types[pred] = ["i"] * arity
            return pred

        def closure(edge):
            """A transitive closure or a reachability from a fact: (head, its two rules)."""
            if rng.random() < 0.5:
                head = new_head(2)
                return head, [Rule(Atom(head, [X, Y]), [Atom(edge, [X, Y])]),
                              Rule(Atom(head, [X, Y]), [Atom(head, [X, Z]), Atom(edge, [Z, Y])])]
            head = new_head(1)
            facts[head] = [(rng.choice(nodes[:4]),)]
            return head, [Rule(Atom(head, [Y]), [Atom(head, [X]), Atom(edge, [X, Y])])]

        def staggered():
            """A closure that grows every pass and a second head of its recursion that grows only when the
            closure reaches a marked node: each joins the other's full rows, so that a join table over one misses
            the passes where the other has no delta, and the other's rotates without rows."""
            edge = rng.choice(["e5", "e6"])
            fast, slow = new_head(2), new_head(1)
            types["e12"] = ["i"]
            facts["e12"] = [(v,) for v in sorted(rng.sample(nodes[:6], rng.randint(1, 3)))]
            facts[slow] = [(rng.choice(nodes[:4]),)]
            self.seen_layer.add("staggered heads")
            return fast, [Rule(Atom(fast, [X, Y]), [Atom(edge, [X, Y])]),
                          Rule(Atom(fast, [X, Y]), [Atom(fast, [X, Z]), Atom(edge, [Z, Y])]),
                          Rule(Atom(fast, [X, Y]), [Atom(slow, [X]), Atom(edge, [X, Y])]),
                          Rule(Atom(slow, [Y]), [Atom(slow, [X]), Atom(fast, [X, Y]), Atom("e12", [Y])])]

        # Which rows a skipped rule costs depends on how many pipelines its layer has: one, two or three
        # recursions of their own beside it.
        recursions = [closure(e) for e in rng.choice([["e5"], ["e6"], ["e5", "e6"]])]
        if rng.random() < 0.2:
            recursions.append(closure(rng.choice(["e5", "e6"])))
        for kind in kinds:
            if kind == "staggered":
                if rng.random() < 0.5:
                    recursions.append(staggered())
                continue
            head, own = rng.choice(recursions)
            if kind == "unfirable" and rng.random() < 0.7:
                # A recursion whose only recursive rule is the one that cannot fire, beside the live ones.
                arity = rng.choice([1, 2])
                head = new_head(arity)
                edge = rng.choice(["e5", "e6"])
                own = [Rule(Atom(head, [X, Y] if arity == 2 else [X]), [Atom(edge, [X, Y])])]
                recursions.append((head, own))
            arity = len(types[head])
            if kind == "unfirable":
                blocker = rng.choice(["empty", "undefined", "not n", "no match"])
                self.seen_layer.add("unfirable " + blocker)
                if blocker == "empty":
                    types["e7"] = ["i"]
                    facts.pop("e7", None)
                    dead = Atom("e7", [Y])
                elif blocker == "undefined":
                    types["e8"] = ["i"]
                    silent.add("e8")
                    dead = Atom("e8", [Y])
                elif blocker == "not n":
                    types["e9"] = []
                    facts["e9"] = [()]
                    dead = Atom("e9", [], negative=True)
                else:
                    edge = rng.choice(["e5", "e6"])
                    missing = [(a, b) for a in nodes for b in nodes if (a, b) not in edges[edge]]
                    dead = Atom(edge, [Const(v) for v in rng.choice(missing)])
                # The rule would derive rows of its own if it fired: the same recursion step, one more atom.
                terms = [X, Y] if arity == 2 else [Y]
                body = [Atom(head, [X, Z] if arity == 2 else [X]),
                        Atom(rng.choice(["e5", "e6"]), [Z, Y] if arity == 2 else [X, Y]), dead]
                rng.shuffle(body)
                own.append(Rule(Atom(head, terms), body))
            else:
                if rng.random() < 0.5:
                    # Mutual recursion: the head's rows feed a second predicate that feeds them back.
                    other = new_head(arity)
                    edge = rng.choice(["e5", "e6"])
                    pair = [X, Y] if arity == 2 else [Y]
                    own.append(Rule(Atom(other, pair), [Atom(head, [X, Z] if arity == 2 else [X]),
                                                        Atom(edge, [Z, Y] if arity == 2 else [X, Y])]))
                    own.append(Rule(Atom(head, pair), [Atom(other, pair)]))
                    tested, target = rng.choice([(other, head), (head, other)])
                    self.seen_layer.add("constant atom mutual")
                else:
                    tested = target = head
                    self.seen_layer.add("constant atom recursive")
                body = [Atom(tested, [Const(rng.choice(nodes)) for _ in range(arity)])]
                if rng.random() < 0.4:
                    edge = rng.choice(["e5", "e6"])
                    body.append(Atom(edge, [Const(v) for v in rng.choice(edges[edge])]))
                own.append(Rule(Atom(target, [Const(rng.choice(nodes)) for _ in range(arity)]), body))
        for _, own in recursions:
            rules.extend(own)
        return 1

    def path_block(self, stratum, idb, types, facts, rules):
        """A path recursion with a counter, one rule of which aggregates over its outer binding X (once, or
        twice with `two_aggregates_over_recursion`), and a second recursive rule beside it:
            r(Y,C,L) :- r(X,_,L0), L0 < 4, e(X,Y), C0 = #count{M0 : x(M0), M0 <= X + 2}, L = L0 + 1, C = C0.
            r(Y,0,L) :- r(X,_,L0), L0 < 3, e(Y,X), L = L0 + 2.
        Returns 1 if made."""
        rng = self.rng
        nodes = list(range(7))
        types["e5"] = ["i", "i"]
        facts["e5"] = sorted({(rng.choice(nodes), rng.choice(nodes)) for _ in range(rng.randint(3, 8))})
        types["e6"] = ["i"]
        facts["e6"] = sorted({(rng.choice(nodes),) for _ in range(rng.randint(1, 4))})
        head = "s%dp%d" % (stratum, len(idb))
        idb.append(head)
        types[head] = ["i", "i", "i"]
        facts[head] = [(rng.choice(facts["e5"])[0], 0, 0)]
        X, Y, L, L0 = Var("X"), Var("Y"), Var("L"), Var("L0")
        body = [Atom(head, [X, Anon(), L0]), Cmp(L0, "<", Const(rng.randint(2, 4))), Atom("e5", [X, Y])]
        count = 2 if self.shape.two_aggregates_over_recursion and rng.random() < 0.5 else 1
        results = []
        for i in range(count):
            m = Var("M%d" % i)
            function = rng.choice(["count", "count", "sum", "min", "max"])
            op = rng.choice(["<", "<=", ">", ">="])
            test = Cmp(m, op, Arith(X, rng.choice(["+", "-"]), Const(rng.randint(0, 3))))
            result = Var("C%d" % i)
            body.append(Agg([function], [result], [m], [], [Atom("e6", [m]), test]))
            results.append(result)
        self.seen_layer.add("path aggregates %d" % count)
        total = results[0] if count == 1 else Arith(results[0], "+", results[1])
        body += [Assign(L, Arith(L0, "+", Const(1))), Assign(Var("C"), total)]
        rng.shuffle(body)
        rules.append(Rule(Atom(head, [Y, Var("C"), L]), body))
        back = [Atom(head, [X, Anon(), L0]), Cmp(L0, "<", Const(rng.randint(1, 3))), Atom("e5", [Y, X]),
                Assign(L, Arith(L0, "+", Const(2)))]
        rules.append(Rule(Atom(head, [Y, Const(0), L]), back))
        return 1

    def read_files(self, rules, facts, types):
        """Some relations of the program are also files of their facts, and some atoms over them, in rules and
        in aggregates, read the file instead (`Atom.file`); in half of the bodies with one, one such atom moves to
        any place of its body."""
        rng = self.extra
        preds = [p for p in self.edb if types[p]]
        if not preds:
            return
        formats = {}
        for pred in rng.sample(preds, rng.randint(1, len(preds))):
            # Detection and Parquet need rows to type the columns: an empty relation is read with columns=.
            formats[pred] = ["csv", "csv typed", "parquet", "parquet"] if facts.get(pred) else ["csv typed"]

        def mark(body):
            marked = []
            for i, literal in enumerate(body):
                if isinstance(literal, Agg):
                    mark(literal.body)
                elif (isinstance(literal, Atom) and not literal.negative and literal.pred in formats and
                      any(isinstance(t, Var) for t in literal.terms) and rng.random() < 0.7):
                    literal.file = rng.choice(formats[literal.pred])
                    if literal.file == "csv typed":
                        literal.kinds = "".join(types[literal.pred])
                    marked.append(i)
            if marked and rng.random() < 0.5:
                atom = body.pop(rng.choice(marked))
                body.insert(rng.randrange(len(body) + 1), atom)

        for rule in rules:
            mark(rule.body)

    def skipped_file_rule(self, rules, facts, types, idb, silent):
        """A rule that cannot fire, as it reads e30, which nothing defines (as a test, `e30(_)`, or binding a
        variable), over a file atom whose path (`Atom.path`) names nothing to read, many files or a pattern of a
        relation's file, before or after that atom or inside an aggregate's body:
            h(K1, K0) :- e30(_), &read_csv("<many files of e0>"; ...; K0, K1).
            h(K0, N) :- e0(K0, _), N = #count{K1 : &read_parquet("<an empty folder>"; ...; K0, K1), e30(Z)}.
        Its head is new, or one other rules derive, whose types the file's may widen or not meet: it derives
        nothing either way, so no row of the program changes, and the request must not fail."""
        rng = self.skipping
        preds = [p for p in self.edb if types[p] and facts.get(p)]
        if not preds:
            return
        pred = rng.choice(preds)
        kinds = types[pred]
        terms = [Var("K%d" % i) for i in range(len(kinds))]
        form = rng.choice(["csv", "csv typed", "parquet"])
        atom = Atom(pred, terms, file=form, kinds="".join(kinds) if form == "csv typed" else "",
                    path=rng.choice(SKIPPED_PATHS))
        types["e30"] = ["i"]
        silent.add("e30")
        dead = Atom("e30", [rng.choice([Anon(), Var("Z")])])
        placement = rng.choice(["first", "after the file atom", "in an aggregate"] if len(terms) > 1 else
                               ["first", "after the file atom"])
        if placement == "in an aggregate":
            inner = [dead, atom] if rng.random() < 0.5 else [atom, dead]
            head_terms = [terms[0], Var("N")]
            head_kinds = [kinds[0], "i"]
            # Grouped by K0, which the atom outside binds: its groups meet no row of the aggregate.
            body = [Atom(pred, [terms[0]] + [Anon()] * (len(terms) - 1)),
                    Agg([rng.choice(["count", "min", "max"]) if kinds[1] == "i" else "count"], [Var("N")],
                        [terms[1]], [], inner)]
        else:
            head_terms = rng.sample(terms, rng.randint(1, len(terms)))
            head_kinds = [kinds[terms.index(t)] for t in head_terms]
            body = [dead, atom] if placement == "first" else [atom, dead]
        heads = [p for p in idb if len(types[p]) == len(head_terms)]
        if heads and rng.random() < 0.4:
            head = rng.choice(heads)
            self.seen_layer.add("skipped file rule into a derived head")
        else:
            top = max([stratum_key(p)[0] for p in idb] + [0])
            head = "s%dp%d" % (top + 1, len(idb))
            idb.append(head)
            types[head] = head_kinds
        rules.append(Rule(Atom(head, head_terms), body))
        self.seen_layer.add("skipped file rule: " + atom.path)
        self.seen_layer.add("skipped file rule: e30 " + placement)

    def key_types(self, stratum, idb, types, facts, rules):
        """An aggregate grouped by a key that its rule binds from a column of another type than the aggregate's
        key column, in a plain rule or in a recursion whose keys are the aggregate's values:
            h(X,K,S) :- e11(X,K), S = #f{V : e10(K,V)}.
            h(I,S) :- h(X,K), X < 3, I = X + 1, S = #f{V : e10(K,V)}.  with facts h(0,K)
        e10's keys are of one storage type and e11's (or h's) of another: wider, narrower, signed against
        unsigned, integer against float, some beyond the key column's type; some groups no outer row probes."""
        rng = self.extra
        category = rng.choice(["wider", "narrower", "signed against unsigned", "integer against float"])
        body_kind, outer_kind = rng.choice({
            "wider": [("utinyint", "wider"), ("utinyint", "far"), ("tinyint", "wider")],
            "narrower": [("usmallint", "narrower")], "signed against unsigned": [("utinyint", "signed")],
            "integer against float": [("utinyint", "float"), ("double", "integer")]}[category])
        domain = {"utinyint": range(0, 100), "tinyint": range(-100, 0), "usmallint": range(0, 1000),
                  "double": range(0, 100)}[body_kind]
        keys = rng.sample(domain, rng.randint(8, 40))
        if body_kind == "usmallint":
            keys.append(rng.randint(300, 999))  # the column holds values past a UTINYINT
            probe_pool = list(range(256))
        else:
            probe_pool = list(keys)
        if body_kind == "double":
            keys = [k + 0.5 for k in keys[1:]] + [float(keys[0])]
        odd = {"wider": [300, 256, 70000, -300], "signed": [-1, -3], "float": [1.5, 2.0, 0.25], "far": [2 ** 40],
               "narrower": [], "integer": []}[outer_kind]
        if body_kind == "tinyint":
            odd = [200, -200, 1000]
        if body_kind == "double":
            probe_pool = [int(keys[-1])] + list(range(0, 100))
        payload = list(range(-5, 60))
        body_rows = [(k, rng.choice(payload)) for k in keys for _ in range(rng.randint(1, 2))]
        types["e10"] = ["f" if body_kind == "double" else "i", "i"]
        facts["e10"] = body_rows
        function = rng.choice(FUNCTIONS)
        result_kind = "f" if function == "avg" else "i"
        recursive = self.shape.recursion and rng.random() < 0.4 and outer_kind not in ("float", "integer")
        K, V, S, X = Var("K"), Var("V"), Var("S"), Var("X")
        head = "s%dp%d" % (stratum, len(idb))
        idb.append(head)
        agg = Agg([function], [S], [V], [], [Atom("e10", [K, V])])
        probes = rng.sample(probe_pool, min(len(probe_pool), rng.randint(5, 30))) + rng.sample(odd, min(len(odd),
                                                                                                   rng.randint(1, 3)))
        rng.shuffle(probes)
        if recursive:
            # The values are keys again: each pass probes with the keys the last one derived, some beyond the
            # key column, while the ones it holds have a group.
            facts["e10"] = [(k, rng.choice(list(keys) + odd)) for k, _ in body_rows]
            types[head] = ["i", "i"]
            facts[head] = [(0, k) for k in probes]
            I = Var("I")
            body = [Atom(head, [X, K]), Cmp(X, "<", Const(3)), Assign(I, Arith(X, "+", Const(1))), agg]
            agg.functions = [rng.choice(["min", "max"])]
            rules.append(Rule(Atom(head, [I, S]), body))
        else:
            outer_column = "f" if outer_kind == "float" or body_kind == "double" else "i"
            types["e11"] = ["i", outer_column]
            facts["e11"] = [(i, k) for i, k in enumerate(probes)]
            types[head] = ["i", outer_column, result_kind]
            rules.append(Rule(Atom(head, [X, K, S]), [Atom("e11", [X, K]), agg]))
        self.seen_layer |= {"key types " + category, "key types in a recursion" if recursive else "key types plain"}
        low, high = {"utinyint": (0, 255), "tinyint": (-128, 127), "usmallint": (0, 65535),
                     "double": (-2 ** 53, 2 ** 53)}[body_kind]
        if any(k != int(k) or not low <= k <= high for k in probes):
            self.seen_layer.add("key types beyond the column")

    def unsigned_block(self, stratum, types, facts, rules):
        """A relation ub0 of one uint64 column with values above 2^63 - 1 (a frame or a Parquet file), and rules
        where parts computed on their own (a product, a parenthesised group, a value of an earlier rule, a
        recursion's counter) meet it: none negative, so the engine computes them in UBIGINT, exactly; a head
        that such a value and ub0's rows meet in; comparisons of the values. Returns the strata taken."""
        rng = self.unsigned_rng
        source = "ub0"
        form = rng.choice(["frame", "parquet"])
        self.unsigned[source] = (form, [(v,) for v in sorted(rng.sample(UNSIGNED_DOMAIN, rng.randint(1, 5)))])
        types[source] = ["i"]
        self.seen_layer.add("unsigned " + form)
        small = "un0"
        types[small] = ["i"]
        facts[small] = [(v,) for v in rng.sample([0, 1, 2, 3, 300, 40000, 3000000000], rng.randint(1, 4))]
        computed = "s%dp2000" % stratum
        types[computed] = ["i", "i"]
        rules.append(Rule(Atom(computed, [Var("X"), Var("Y")]),
                          [Atom(small, [Var("X")]), Assign(Var("Y"), self.unsigned_part([Var("X")]), unsigned=True)]))
        sources = [([], "unsigned constants"), ([Atom(small, [Var("X")])], "unsigned computed part"),
                   ([Atom(computed, [Var("W"), Var("X")])], "unsigned earlier rule")]
        if self.shape.recursion:
            counter = "s%dp2001" % stratum
            types[counter] = ["i"]
            facts[counter] = [(0,)]
            rules.append(Rule(Atom(counter, [Var("Y")]), [Atom(counter, [Var("X")]), Cmp(Var("X"), "<", Const(3)),
                                                           Assign(Var("Y"), Arith(Var("X"), "+", Const(1)))]))
            sources.append(([Atom(counter, [Var("X")])], "unsigned recursion"))
        made = []
        for j in range(rng.randint(1, 3)):
            head = "s%dp%d" % (stratum + 1, 2010 + j)
            atoms, shape = rng.choice(sources)
            bound = [Var("X")] if atoms else []
            part = self.unsigned_part(bound)
            u = Var("U")
            value = rng.choice([Arith(u, "+", part), Arith(part, "+", u), Arith(u, "/", Arith(part, "+", Const(1))),
                                Arith(Arith(u, "+", part), "/", Const(rng.choice([2, 3]))),
                                Arith(Arith(u, "*", Const(1)), "+", part)])
            types[head] = ["i", "i"]
            rules.append(Rule(Atom(head, [u, Var("V")]), [Atom(source, [u])] + copy.deepcopy(atoms) +
                              [Assign(Var("V"), value, unsigned=True)]))
            self.seen_layer.add(shape)
            made.append(head)
        mixed = "s%dp2020" % (stratum + 1)
        types[mixed] = ["i"]
        if rng.random() < 0.3:
            least = Agg([rng.choice(["min", "max"])], [Var("M")], [Var("Y")], [], [Atom(computed, [Var("X"), Var("Y")])])
            rules.append(Rule(Atom(mixed, [Var("M")]), [Atom(small, [Var("X0")]), least]))
        else:
            rules.append(Rule(Atom(mixed, [Var("Y")]), [Atom(small, [Var("X")]),
                                                         Assign(Var("Y"), self.unsigned_part([Var("X")]),
                                                                unsigned=True)]))
        rules.append(Rule(Atom(mixed, [Var("U")]), [Atom(source, [Var("U")])]))
        self.seen_layer.add("unsigned head mix")
        compared = "s%dp2030" % (stratum + 2)
        types[compared] = ["i"]
        threshold = Const(rng.choice([7, 2 ** 63 - 1, 2 ** 63, 2 ** 63 + 3, 2 ** 64 - 2]))
        read = rng.choice(made + [mixed])
        rules.append(Rule(Atom(compared, [Var("V")]),
                          [Atom(read, [Var("V")] if read == mixed else [Var("U"), Var("V")]),
                           Cmp(Var("V"), rng.choice(COMPARISONS), threshold)]))
        self.seen_layer.add("unsigned compared")
        return 3

    def unsigned_part(self, bound):
        """A term none negative over the variables `bound` and small literals: sums, products and quotients."""
        rng = self.unsigned_rng

        def leaf():
            if bound and rng.random() < 0.6:
                return rng.choice(bound)
            return Const(rng.choice([0, 1, 2, 3, 7]))

        term = leaf()
        for _ in range(rng.randint(0, 2)):
            op = rng.choice(["+", "*", "/"])
            right = leaf() if rng.random() < 0.7 else Arith(leaf(), rng.choice(["+", "*"]), leaf())
            term = Arith(term, op, right) if rng.random() < 0.5 else Arith(right, op, term)
        return term

    def bounds_block(self, stratum, types, rules):
        """A frame bf0 of a key and a value column of integer dtypes (signed or not) whose values are none
        negative, at and near the types' limits, and rules that compute with its aggregates' group keys and
        results: #sum, #min, #max and #count grouped by the key, in the rule that aggregates, after an earlier
        rule's head stored them, with two aggregates joined on their key, and compared. Every operand is none
        negative, so the engine computes each part in UBIGINT where its operands' bounds let it pass 2^63 - 1 (a
        key keeps its column's bounds, a result those of the values it took), exactly up to 2^64 - 1 and wrapping
        beyond, and in BIGINT where they do not. Returns the strata taken."""
        rng = self.bounds_rng
        source = "bf0"
        dtypes = [rng.choice(BOUNDS_DTYPES), rng.choice(BOUNDS_DTYPES)]
        keys = sorted({rng.choice(bounds_values(dtypes[0])) for _ in range(rng.randint(1, 3))})
        while True:
            rows = sorted({(rng.choice(keys), rng.choice(bounds_values(dtypes[1]))) for _ in range(rng.randint(1, 6))})
            if bounds_totals_fit(dtypes[1], rows):
                break
        self.frames[source] = (dtypes, rows)
        types[source] = ["i", "i"]
        self.seen_layer.add("bounds " + ("signed" if dtypes[0].startswith("i") else "unsigned") + " key")
        k, x = Var("K"), Var("X")

        def aggregate(function, assigned):
            return Agg([function], [assigned], [Var("V")], [k], [Atom(source, [k, Var("V")])])

        made = []
        for j in range(rng.randint(1, 3)):
            function = rng.choice(["sum", "min", "max", "count"])
            head = "s%dp%d" % (stratum, 3000 + j)
            types[head] = ["i", "i"]
            rules.append(Rule(Atom(head, [k, Var("Z")]), [aggregate(function, x),
                                                          Assign(Var("Z"), self.bounds_part([k, x]), unsigned=True)]))
            self.seen_layer.add("bounds " + function)
            made.append(head)
        function = rng.choice(["sum", "min", "max", "count"])
        stored = "s%dp3010" % stratum
        types[stored] = ["i", "i"]
        rules.append(Rule(Atom(stored, [k, Var("T")]), [aggregate(function, x), Assign(Var("T"), x)]))
        later = "s%dp3011" % (stratum + 1)
        types[later] = ["i", "i"]
        rules.append(Rule(Atom(later, [k, Var("Z")]), [Atom(stored, [k, x]),
                                                       Assign(Var("Z"), self.bounds_part([k, x]), unsigned=True)]))
        self.seen_layer.add("bounds earlier head")
        joined = "s%dp3020" % stratum
        types[joined] = ["i", "i"]
        y = Var("Y")
        rules.append(Rule(Atom(joined, [k, Var("Z")]), [aggregate("sum", x), aggregate(rng.choice(["count", "max"]), y),
                                                        Assign(Var("Z"), self.bounds_part([k, x, y]), unsigned=True)]))
        self.seen_layer.add("bounds two aggregates")
        compared = "s%dp3030" % stratum
        types[compared] = ["i"]
        threshold = Const(rng.choice([0, 7, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 2]))
        # (A rule of an aggregate and comparisons alone is no valid program here: W takes the key's value.)
        rules.append(Rule(Atom(compared, [Var("W")]), [aggregate(rng.choice(["sum", "min", "max", "count"]), x),
                                                       Cmp(self.bounds_part([k, x]), rng.choice(COMPARISONS),
                                                           threshold, unsigned=True), Assign(Var("W"), k)]))
        self.seen_layer.add("bounds compared")
        return 2

    def bounds_part(self, bound):
        """A term none negative over the variables `bound` and literals up to 2^63 and past it: sums, products and
        quotients, a variable at least once."""
        rng = self.bounds_rng

        def leaf():
            if rng.random() < 0.6:
                return rng.choice(bound)
            return Const(rng.choice(BOUNDS_CONSTANTS))

        term = rng.choice(bound)
        for _ in range(rng.randint(1, 3)):
            op = rng.choice(["+", "*", "*", "/"])
            right = leaf() if rng.random() < 0.7 else Arith(leaf(), rng.choice(["+", "*"]), leaf())
            term = Arith(term, op, right) if rng.random() < 0.5 else Arith(right, op, term)
        return term

    def temporal_block(self, stratum, idb, types, rules):
        """A relation tm0 of an integer key and DATE and TIMESTAMP columns (before 1970 as after, timestamps to
        the microsecond), read from a CSV file, and rules over it in two strata: the difference of two columns of
        one kind (a BIGINT of days or microseconds) assigned, in longer arithmetic or compared, the values
        compared and joined on, then #min, #max, #count of the values and #sum, #avg of the differences. One rule
        the engine must refuse when it is planned goes to `refusals`. Returns the strata taken."""
        rng = self.rng
        pred = "tm0"
        kinds = ["i"] + [rng.choice("dt") for _ in range(rng.randint(2, 4))]
        if not any(kinds.count(k) >= 2 for k in "dt"):
            kinds.append(kinds[1])  # a difference needs two columns of one kind
        dates = [rng.choice([0, -1, rng.randint(-800, -2), rng.randint(1, 20500)]) for _ in range(4)]
        # Timestamps within 60 days: the sums and means of their differences stay exact in a double.
        first = rng.choice([-40, 18250])
        stamps = [(first + rng.randint(0, 60)) * DAY_US + rng.choice([0, rng.randrange(DAY_US)]) for _ in range(4)]
        keys = rng.sample(range(-3, 12), rng.randint(1, 8))
        rows = [(k,) + tuple(rng.choice(dates if c == "d" else stamps) for c in kinds[1:]) for k in keys]
        types[pred] = kinds
        self.temporal[pred] = rows
        self.kinds[pred] = kinds
        self.seen_layer |= {"date" if k == "d" else "timestamp" for k in kinds[1:]}
        made = []
        for j in range(rng.randint(1, 3)):
            head = "s%dp%d" % (stratum, 1000 + j)
            rules.append(self.temporal_rule(head, pred, types, idb))
            made.append(head)
        for j in range(rng.randint(0, 2)):
            head = "s%dp%d" % (stratum + 1, 1100 + j)
            rules.append(self.temporal_aggregate(head, rng.choice([pred] + made), types))
        self.temporal_refusal(pred, kinds)
        return 2

    def temporal_rule(self, head, pred, types, idb):
        rng = self.rng
        kinds = types[pred]
        names = [self.fresh() for _ in kinds]
        bound = {v.name: k for v, k in zip(names, kinds)}
        body = [Atom(pred, list(names))]
        r = rng.random()
        if r < 0.25:
            # Joined with itself on a DATE or TIMESTAMP column.
            column = rng.randrange(1, len(kinds))
            other = [names[c] if c == column else self.fresh() for c in range(len(kinds))]
            bound.update({v.name: k for v, k in zip(other, kinds)})
            body.append(Atom(pred, other))
            self.seen_layer.add("temporal join")
        elif r < 0.45:
            sources = [p for p in self.lower(head, idb) if "i" in self.types[p]]
            if sources:
                source = rng.choice(sources)
                terms, new = self.atom_terms(source, {names[0].name: "i"})
                bound.update(new)
                body.append(Atom(source, terms))
        pairs = [(a, b) for a in bound for b in bound if a != b and bound[a] == bound[b] and bound[a] in "dt"]
        a, b = rng.choice(pairs)
        kind = bound[a]
        difference = Arith(Var(a), "-", Var(b))
        ints = {n: k for n, k in bound.items() if k == "i"}
        head_terms, head_kinds = [names[0]], ["i"]
        r = rng.random()
        if r < 0.7:
            v = self.fresh()
            body.append(Assign(v, self.temporal_value(difference, bound, ints)))
            head_terms.append(v)
            head_kinds.append("i")
            if rng.random() < 0.3:
                body.append(Cmp(v, rng.choice(COMPARISONS), self.temporal_threshold(kind)))
        elif r < 0.85:
            body.append(Cmp(self.temporal_value(difference, bound, ints), rng.choice(COMPARISONS),
                            self.temporal_threshold(kind)))
            self.seen_layer.add("temporal difference compared")
        else:
            body.append(Cmp(Var(a), rng.choice(COMPARISONS), Var(b)))
            self.seen_layer.add("temporal comparison")
        if rng.random() < 0.5:
            value = rng.choice([n for n in bound if bound[n] in "dt"])
            head_terms.append(Var(value))
            head_kinds.append(bound[value])
        types[head] = head_kinds
        self.kinds[head] = head_kinds
        if self.shape.reorder and rng.random() < 0.3:
            rng.shuffle(body)
        return Rule(Atom(head, head_terms), body)

    def temporal_value(self, difference, bound, ints):
        """The difference alone, or in longer arithmetic: with an integer term, scaled, divided, less another
        difference of one kind, negated."""
        rng = self.rng
        self.seen_layer.add("temporal difference")
        r = rng.random()
        if r < 0.35:
            return difference
        self.seen_layer.add("temporal arithmetic")
        if r < 0.55:
            return Arith(difference, rng.choice(["+", "-"]), self.int_term(ints, 1))
        if r < 0.7:
            return Arith(Const(rng.randint(1, 3)), "*", difference)
        if r < 0.8:
            return Arith(difference, "/", Const(rng.choice([1, 2, 7, 1000000, 3600 * 10 ** 6])))
        if r < 0.9:
            c, d = rng.choice([(x, y) for x in bound for y in bound if bound[x] == bound[y] and bound[x] in "dt"])
            return Arith(difference, "-", Arith(Var(c), "-", Var(d)))
        return Neg(difference)

    def temporal_threshold(self, kind):
        """A constant to compare a difference of that kind with."""
        if kind == "d":
            return Const(self.rng.choice([0, 1, -1, 30, 365, self.rng.randint(-500, 500)]))
        return Const(self.rng.choice([0, 1, DAY_US, -DAY_US, 3600 * 10 ** 6, 30 * DAY_US]))

    def temporal_aggregate(self, head, source, types):
        """#min, #max or #count of a column of `source` (#sum and #avg too of a difference), per key or over all
        rows."""
        rng = self.rng
        kinds = types[source]
        column = rng.randrange(1, len(kinds)) if len(kinds) > 1 else 0
        numeric = kinds[column] == "i"
        function = rng.choice(["sum", "avg", "min", "max", "count"] if numeric else ["min", "max", "count"])
        names = [self.fresh() for _ in kinds]
        elements = [names[column]]
        if rng.random() < 0.4 and column != 0 and (function == "count" or numeric):
            elements.append(names[0])
        result = self.fresh("A")
        kind = "f" if function == "avg" else kinds[column] if function in ("min", "max") else "i"
        self.seen_layer.add("temporal aggregate")
        if rng.random() < 0.6:
            # Per key: the key is shared with the rule's own atom.
            key = self.fresh("K")
            inner = [key] + names[1:]
            agg = Agg([function], [result], [key if v == names[0] else v for v in elements], [],
                      [Atom(source, inner)])
            body = [Atom(source, [key] + [Anon()] * (len(kinds) - 1)), agg]
            terms, head_kinds = [key, result], ["i", kind]
        else:
            body = [Atom(source, [Anon()] * len(kinds)), Agg([function], [result], elements, [], [Atom(source, names)])]
            terms, head_kinds = [result], [kind]
        types[head] = head_kinds
        self.kinds[head] = head_kinds
        return Rule(Atom(head, terms), body)

    def temporal_refusal(self, pred, kinds):
        """One rule the engine must refuse when it is planned: other arithmetic between two DATEs or TIMESTAMPs,
        a DATE with a TIMESTAMP, one with a number (assigned or compared), a #sum or #avg of one."""
        rng = self.rng
        names = ["R%d" % i for i in range(len(kinds))]
        atom = "%s(%s)" % (pred, ",".join(names))
        shown = ["%s: %s in %s/%d" % (n, TEMPORAL_TYPES[k], pred, len(kinds)) for n, k in zip(names, kinds)]
        columns = range(1, len(kinds))
        same = [(a, b) for a in columns for b in columns if a != b and kinds[a] == kinds[b]]
        mixed = [(a, b) for a in columns for b in columns if kinds[a] != kinds[b]]
        a, b = rng.choice(same)
        options = [
            ("zz_refused(X) :- %s, X = %s %s %s." % (atom, names[a], rng.choice(["+", "*", "/"]), names[b]),
             [UNTYPED_ARITHMETIC, "In rule: zz_refused(X) :- ", shown[a], shown[b]]),
            ("zz_refused(X) :- %s, X = %s + %d." % (atom, names[a], rng.randint(0, 2)),
             [UNTYPED_ARITHMETIC, "In rule: zz_refused(X) :- ", shown[a]]),
            ("zz_refused(R0) :- %s, %s * %s > R0." % (atom, names[a], names[b]),
             [UNTYPED_ARITHMETIC, "In rule: zz_refused(R0) :- ", shown[a], shown[b]]),
            ("zz_refused(S) :- S = #%s{%s : %s}." % (rng.choice(["sum", "avg"]), names[a], atom),
             ["Unimplemented type for", "In rule: zz_refused(S) :- ", shown[a]]),
        ]
        if mixed:
            c, d = rng.choice(mixed)
            options.append(("zz_refused(X) :- %s, X = %s - %s." % (atom, names[c], names[d]),
                            [UNTYPED_ARITHMETIC, "In rule: zz_refused(X) :- ", shown[c], shown[d]]))
        self.refusals.append(rng.choice(options))
        self.seen_layer.add("temporal refusal")

    def widening_block(self, stratum, idb, types, facts, rules):
        """A recursion whose first pass widens a head while its rules copy values between columns of different
        integer types, the rows the pass itself derives included (returns 1). Facts mixing negative (TINYINT)
        and non-negative (UTINYINT) values make planning widen the head in that pass; a head column filled from
        a widened column must then hold what it gives (the -1 of a column just made BIGINT). Either
            r(0). p(-1,2,0). p(X,X,Y) :- p(Y,_,X), r(_). r(X) :- p(X,_,_).
        with the value copied by a repeated head variable or by an assignment C = X, and r read as a test, a
        variable of its own or a join; or a head that meets no new type but reads one that is widened:
            p(1). q(2). s(3). c(-1). p(X) :- c(X), s(_). q(X) :- p(X), s(_). s(X) :- q(X)."""
        rng = self.rng

        def new_head(arity):
            pred = "s%dp%d" % (stratum, len(idb))
            idb.append(pred)
            types[pred] = ["i"] * arity
            return pred

        def non_negative():
            return rng.choice([v for v in INT_DOMAIN if v >= 0])

        if rng.random() < 0.3:
            self.seen_layer.add("widening read by another head")
            low, mid, top = new_head(1), new_head(1), new_head(1)
            types["e13"] = ["i"]
            facts["e13"] = [(rng.choice([v for v in INT_DOMAIN if v < 0]),)]
            for pred in (low, mid, top):
                facts[pred] = [(non_negative(),)]
            X = Var("X")
            rules.append(Rule(Atom(low, [X]), [Atom("e13", [X]), Atom(top, [Anon()])]))
            rules.append(Rule(Atom(mid, [X]), [Atom(low, [X]), Atom(top, [Anon()])]))
            rules.append(Rule(Atom(top, [X]), [Atom(mid, [X])]))
            return 1
        arity = rng.choice([3, 3, 4])
        head, test = new_head(arity), new_head(1)
        # The fact's negative column n is read by Y and moved to column m, which the copied variable X reads:
        # once a row of the pass holds the negative at m, X copies it into column k, which holds only values
        # above 0 (a value cast into it would be 0 and show) and which no rule gave a signed type before.
        n, m, k = rng.sample(range(arity), 3)
        facts[head] = []
        for _ in range(rng.choice([1, 1, 2])):
            row = [rng.randint(1, max(INT_DOMAIN)) for _ in range(arity)]
            row[n] = rng.choice(INT_DOMAIN)
            facts[head].append(tuple(row))
        facts[head][0] = tuple(rng.choice([v for v in INT_DOMAIN if v < 0]) if c == n else v
                               for c, v in enumerate(facts[head][0]))
        if rng.random() < 0.8:
            facts[test] = [(non_negative(),)]
        X, Y = Var("X"), Var("Y")
        read = [Anon() for _ in range(arity)]
        read[n], read[m] = Y, X
        for c in range(arity):
            if c not in (n, m):
                read[c] = Var("Z%d" % c) if rng.random() < 0.3 else Anon()
        bound = [t for t in read if isinstance(t, Var)]
        terms = [rng.choice(bound) for _ in range(arity)]
        terms[m], terms[k] = Y, X
        body = [Atom(head, read)]
        r = rng.random()
        body.append(Atom(test, [Anon() if r < 0.5 else Var("W") if r < 0.8 else rng.choice(bound)]))
        if rng.random() < 0.5:
            self.seen_layer.add("widening copied by an assignment")
            body.append(Assign(Var("C"), X))
            terms[k] = Var("C")
        else:
            self.seen_layer.add("widening repeated head variable")
            terms[n] = X
        # The variant that reads the delta of the head comes first when its atom does: the next one reads every
        # row, those the first derived in this pass included.
        if rng.random() < 0.2:
            # Any placement of the variables and atoms, for the neighbours of the shape.
            rng.shuffle(read)
            rng.shuffle(terms)
            rng.shuffle(body)
        rules.append(Rule(Atom(head, terms), body))
        column = rng.randrange(arity)
        rules.append(Rule(Atom(test, [Var("X")]), [Atom(head, [Var("X") if c == column else Anon()
                                                               for c in range(arity)])]))
        return 1

    def arity(self):
        arity = self.rng.choice([0, 1, 1, 2, 2, 2, 3])
        # Zero-arity atoms leave counts unsettled: the bag mode has fewer.
        return 1 if arity == 0 and self.shape.bag and self.rng.random() < 0.7 else arity

    def group_rule(self, head, big):
        """An aggregate grouped by a column of the large relation: more than 1,024 groups."""
        rng = self.rng
        kinds = self.types[big]
        i = rng.randrange(len(kinds))
        j = rng.choice([c for c in range(len(kinds)) if c != i] or [i])
        key = self.fresh("K")
        payload = key if j == i else self.fresh("P")
        terms = [key if c == i else payload if c == j else Anon() for c in range(len(kinds))]
        functions = ["count"] + (["sum", "min", "max"] if kinds[j] == "i" else ["min", "max"])
        function = rng.choice(functions)
        assigned = self.fresh("A")
        if j != i and rng.random() < 0.5:
            body = [Agg([function], [assigned], [payload], [key], [Atom(big, terms)])]
        else:
            outer = Atom(big, [key if c == i else Anon() for c in range(len(kinds))])
            body = [outer, Agg([function], [assigned], [payload], [], [Atom(big, terms)])]
        self.types[head] = [kinds[i], kinds[j] if function in ("min", "max") else "i"]
        return Rule(Atom(head, [key, assigned]), body)

    def big_rows(self, kinds):
        """Many rows over wide domains: long strings and integers with about as many values as rows."""
        rng = self.rng
        count = rng.randint(*BIG_ROWS)
        out = []
        for _ in range(count):
            row = []
            for k in kinds:
                n = rng.randrange(4 * count)  # mostly distinct: most values are a group of their own
                row.append("group_key_%05d_long" % n if k == "s" else n)
            out.append(tuple(row))
        return out

    def limited_rule(self, head, idb):
        """A rule with "#limit" (and often "#order_by") over every lower predicate; nothing reads its head.
        Without `limit_duplicates` its head holds every variable the body binds and no atom has "_", so no head
        row is derived twice and the limit cannot meet a repeat."""
        rng = self.rng
        self.types[head] = []
        for _ in range(5):
            made = self.body(head, idb + [head], limited=True)
            if made is None:
                continue
            body, bound, _ = made
            if not self.shape.limit_duplicates:
                for literal in body:
                    if isinstance(literal, Atom) and not literal.negative:
                        for i, t in enumerate(literal.terms):
                            if isinstance(t, Anon):
                                v = self.fresh()
                                bound[v.name] = self.types[literal.pred][i]
                                literal.terms[i] = v
                names = list(bound)
                rng.shuffle(names)
            else:
                names = [rng.choice(list(bound)) for _ in range(rng.randint(1, 3))] if bound else []
            if not names:
                continue
            self.types[head] = [bound[n] for n in names]
            order = []
            if rng.random() < 0.8:
                for n in rng.sample(sorted(set(names)), rng.randint(1, min(3, len(set(names))))):
                    order.append((n, rng.choice(["ASC", "DESC"])))
            return Rule(Atom(head, [Var(n) for n in names]), body, limit=rng.randint(1, 5), order=order)
        del self.types[head]
        return None

    def column_types(self, arity, averages=False):
        """"i" integers, "s" strings, "f" averages (kept apart: "/" on them would divide exactly)."""
        kinds = []
        for _ in range(arity):
            r = self.rng.random()
            kinds.append("s" if self.shape.strings and r < 0.2 else "f" if averages and r < 0.3 else "i")
        return kinds

    def lower(self, head, idb):
        stratum = stratum_key(head)[0]
        return self.edb + [p for p in idb if stratum_key(p)[0] < stratum]

    def same(self, head, idb):
        stratum = stratum_key(head)[0]
        return [p for p in idb if stratum_key(p)[0] == stratum]

    def atom_terms(self, pred, bound, negative=False):
        """Terms for an atom: bound variables of the column's type, new variables, constants, "_"."""
        terms = []
        new = {}
        for kind in self.types[pred]:
            choices = [v for v, k in bound.items() if k == kind] + [v for v, k in new.items() if k == kind]
            r = self.rng.random()
            if choices and r < 0.5:
                terms.append(Var(self.rng.choice(choices)))
            elif r < 0.85 and not negative:
                v = self.fresh()
                new[v.name] = kind
                terms.append(v)
            elif r < 0.93 or negative:
                # "_" in a negated atom makes the rule unsafe, by the language's rule.
                terms.append(self.constant(kind))
            else:
                terms.append(Anon())
        return terms, new

    def int_term(self, bound, depth=0):
        rng = self.rng
        ints = [v for v, k in bound.items() if k == "i"]
        r = rng.random()
        if self.shape.arithmetic and depth < 2 and r < 0.3:
            ops = ["+", "-", "*"] + (["/"] if self.shape.division else [])
            return Arith(self.int_term(bound, depth + 1), rng.choice(ops), self.int_term(bound, depth + 1))
        if ints and r < 0.75:
            variable = Var(rng.choice(ints))
            return Neg(variable) if self.shape.arithmetic and rng.random() < 0.05 else variable
        if self.shape.arithmetic and depth < 2 and r < 0.78:
            return Neg(self.int_term(bound, depth + 1))
        return self.constant("i", 0.03)

    def comparison(self, bound):
        kinds = set(k for k in bound.values() if k in ("i", "s", "f"))
        if "s" in kinds and self.rng.random() < 0.2:
            strings = [v for v, k in bound.items() if k == "s"]
            right = Var(self.rng.choice(strings)) if self.rng.random() < 0.5 else self.constant("s")
            return Cmp(Var(self.rng.choice(strings)), self.rng.choice(COMPARISONS), right)
        left = self.int_term(bound)
        right = self.int_term(bound)
        return Cmp(left, self.rng.choice(COMPARISONS), right)

    def aggregate(self, head, idb, bound, recursive=False, explicit_groups=True):
        rng = self.rng
        sources = self.lower(head, idb)
        sources = [p for p in sources if self.types[p]]
        if not sources:
            return None, {}
        body = []
        local = {}
        explicit = self.shape.explicit_groups and explicit_groups and rng.random() < 0.25
        outer = self.shape.outer_aggregates and not explicit and bound and rng.random() < 0.7
        share = {} if explicit else bound
        # Most bodies that read outer variables join the rule on a variable too (a group within which they rank).
        join = outer and rng.random() < 0.6
        for _ in range(rng.randint(1, 2)):
            pred = rng.choice(sources)
            terms, new = self.atom_terms(pred, dict(share, **local))
            for _ in range(4 if join else 0):
                if any(isinstance(t, Var) and t.name in share for t in terms):
                    break
                terms, new = self.atom_terms(pred, dict(share, **local))
            join = False
            local.update(new)
            body.append(Atom(pred, terms))
        positive = set()
        for atom in body:
            positive |= literal_vars(atom)
        visible = {v: k for v, k in dict(share, **local).items() if v in positive}
        if self.shape.negation and rng.random() < 0.3:
            pred = rng.choice(self.lower(head, idb))
            terms, _ = self.atom_terms(pred, visible, negative=True)
            body.append(Atom(pred, terms, negative=True))
        if self.shape.comparisons and rng.random() < 0.2:
            body.append(self.comparison(visible))
        # In a recursive rule the outer bindings may come from the head's own stratum: each binding's value is
        # computed once, from the lower strata the aggregate's body reads.
        if outer:
            body += self.outer_literals(head, idb, bound, visible)
        ints = [v for v, k in local.items() if k == "i"]
        if not local:
            return None, {}
        function = rng.choice(FUNCTIONS)
        strings = [v for v, k in local.items() if k == "s"]
        if function in ("min", "max") and strings and (not ints or rng.random() < 0.3):
            payload = rng.choice(strings)
        elif function != "count" and not ints:
            function = "count"
            payload = rng.choice(list(local))
        else:
            payload = rng.choice(ints) if function != "count" else rng.choice(list(local))
        elements = [Var(payload)]
        others = [v for v in local if v != payload]
        if function != "count":
            others = [v for v in others if local[v] == local[payload]]
        if rng.random() < 0.25 and others:
            elements.append(Var(rng.choice(others)))
        groups = []
        if explicit:
            candidates = [v for v in local if v != payload]
            if rng.random() < 0.3:
                candidates.append(payload)
            if not candidates:
                return None, {}
            groups = [Var(rng.choice(candidates))]
        result_kind = "f" if function == "avg" else local[payload] if function in ("min", "max") else "i"
        new = {g.name: local[g.name] for g in groups}
        if self.shape.multi_aggregates and rng.random() < 0.2 and local[payload] == "i" and function != "count":
            functions = [function] + rng.sample([f for f in FUNCTIONS if f != function], rng.randint(1, 2))
            assigned = [self.fresh("A") for _ in functions]
            for f, v in zip(functions, assigned):
                new[v.name] = "f" if f == "avg" else "i"
            return Agg(functions, assigned, elements, groups, body), new
        # A guard takes the place of an assigned result, which a recursion's outer bindings need.
        if self.shape.guards and not groups and result_kind == "i" and not (recursive and outer) and \
                rng.random() < 0.3:
            agg = Agg([function], [], elements, groups, body)
            if rng.random() < 0.6:
                agg.lower = (self.constant("i") if rng.random() < 0.7 else self.int_term(bound, 2),
                             rng.choice(["<", "<="]))
            if agg.lower is None or rng.random() < 0.5:
                agg.upper = (rng.choice(["<", "<="] if agg.lower else ["<", "<=", ">", ">=", "=", "!="]),
                             self.constant("i"))
            return agg, {}
        assigned = self.fresh("A")
        new[assigned.name] = result_kind
        return Agg([function], [assigned], elements, groups, body), new

    def bind_group_outside(self, head, idb, agg, body, bound):
        """An atom outside an aggregate of explicit groups that binds its first group too, at any place of the body,
        often beside a second group that only the aggregate binds: each row of the atom meets the groups of its
        key, however many rows share that key. Returns whether the atom reads the head's own stratum."""
        rng = self.group_keys
        kinds = {}
        for inner in agg.body:
            if isinstance(inner, Atom) and not inner.negative:
                for term, kind in zip(inner.terms, self.types[inner.pred]):
                    if isinstance(term, Var):
                        kinds.setdefault(term.name, kind)
        key = agg.groups[0]
        if key.name not in kinds:
            return False
        taken = {g.name for g in agg.groups} | {v.name for v in agg.assigned}
        others = [name for name in kinds if name not in taken]
        if others and rng.random() < 0.7:
            second = rng.choice(others)
            agg.groups.append(Var(second))
            bound[second] = kinds[second]
        preds = self.lower(head, idb) + (self.same(head, idb) if self.shape.recursion else [])
        preds = [p for p in preds if kinds[key.name] in self.types[p]]
        if not preds:
            return False
        pred = rng.choice(preds)
        columns = [c for c, kind in enumerate(self.types[pred]) if kind == kinds[key.name]]
        place = rng.choice(columns)
        terms = []
        for c, kind in enumerate(self.types[pred]):
            if c == place:
                terms.append(key)
            elif rng.random() < 0.5:
                v = self.fresh()
                bound[v.name] = kind
                terms.append(v)
            else:
                terms.append(Anon())
        body.insert(rng.randrange(len(body) + 1), Atom(pred, terms))
        return pred in self.same(head, idb)

    def outer_literals(self, head, idb, outer, visible):
        """Literals of an aggregate's body that read variables the rule binds outside it: a comparison, a
        negation or an assignment tested by a comparison."""
        rng = self.rng
        reach = dict(visible, **outer)
        # Variables the body does not bind itself: only the rule's bindings give them values.
        only = [v for v in outer if v not in visible]
        out = []
        for _ in range(rng.randint(1, 2)):
            r = rng.random()
            if r < 0.4:
                name = rng.choice(only if only and rng.random() < 0.7 else list(outer))
                kind = outer[name]
                same = [v for v, k in visible.items() if k == kind]
                right = Var(rng.choice(same)) if same and rng.random() < 0.8 else self.constant(kind)
                if kind == "f":
                    right = self.constant("i")
                sides = [Var(name), right]
                rng.shuffle(sides)
                out.append(Cmp(sides[0], rng.choice(COMPARISONS), sides[1]))
            elif r < 0.7 and self.shape.negation:
                pred = rng.choice(self.lower(head, idb))
                terms, _ = self.atom_terms(pred, reach, negative=True)
                out.append(Atom(pred, terms, negative=True))
            elif self.shape.assignments:
                ints = {n: k for n, k in reach.items() if k == "i"}
                if not ints:
                    continue
                if any(n in ints for n in only) and rng.random() < 0.5:
                    # Arithmetic over an outer-only variable beside those the body binds.
                    ints = {n: k for n, k in ints.items() if n in only or rng.random() < 0.5}
                v = self.fresh("T")
                out.append(Assign(v, self.int_term(ints) if self.shape.arithmetic else Var(rng.choice(list(ints)))))
                out.append(Cmp(Var(v.name), rng.choice(COMPARISONS), self.int_term(dict(ints, **{v.name: "i"}))))
        return out

    def rule(self, head, idb):
        rng = self.rng
        sources = [p for p in self.lower(head, idb) if self.types[p]]
        if self.shape.anonymous_alone and sources and rng.random() < 0.25:
            # Nothing but atoms of only "_": each is a test, so the head is derived once.
            body = [Atom(p, [Anon() for _ in self.types[p]]) for p in
                    (rng.choice(sources) for _ in range(rng.randint(1, 2)))]
            return Rule(Atom(head, [self.constant(k) for k in self.types[head]]), body)
        made = self.body(head, idb)
        if made is None:
            return None
        body, bound, _ = made
        if self.shape.bag and rng.random() < 0.3:
            sources = [p for p in self.lower(head, idb) if self.types[p]]
            if sources:
                pred = rng.choice(sources)
                body.insert(rng.randrange(len(body) + 1), Atom(pred, [Anon() for _ in self.types[pred]]))
        uses = collections.Counter()
        for literal in body:
            uses.update(literal_vars(literal) if not isinstance(literal, Agg) else
                        literal_vars(literal) | agg_body_vars(literal))
        head_terms = []
        for kind in self.types[head]:
            choices = [v for v, k in bound.items() if k == kind]
            once = [v for v in choices if uses[v] == 1]
            if self.shape.bag and once and rng.random() < 0.7:
                # A variable named nowhere else leaves its atom's count unsettled: the head names it.
                head_terms.append(Var(rng.choice(once)))
                uses[head_terms[-1].name] += 1
            elif choices and rng.random() < 0.85:
                head_terms.append(Var(rng.choice(choices)))
            else:
                head_terms.append(self.constant(kind))
        rule = Rule(Atom(head, head_terms), body)
        if self.shape.bag and not self.shape.anonymous_alone and anonymous_alone(rule):
            return None
        if self.shape.reorder and rng.random() < 0.3:
            rng.shuffle(body)
        return rule

    def body(self, head, idb, limited=False):
        """A rule body for the head: (literals, the variables it binds with their kinds, whether it recurses)."""
        rng = self.rng
        positives = self.edb + [p for p in idb if stratum_key(p)[0] <= stratum_key(head)[0]]
        if limited or not self.shape.recursion:
            positives = self.lower(head, idb)
        if limited and rng.random() < 0.7:
            positives = self.edb  # rows to limit: derived predicates are often empty
        if not positives:
            return None
        recursive = False
        body = []
        bound = {}
        for _ in range(rng.choice([1, 1, 2, 2, 3, 4])):
            pred = rng.choice(positives)
            if pred in self.same(head, idb):
                recursive = True
            terms, new = self.atom_terms(pred, bound)
            bound.update(new)
            body.append(Atom(pred, terms))
        if self.heavy is not None and self.heavy in positives and not limited and rng.random() < 0.4:
            # The same key in every atom: a product of the heavy rows, which an atom matching nothing empties.
            kinds = self.types[self.heavy]
            key = self.fresh("K")
            bound[key.name] = kinds[0]
            for _ in range(rng.randint(2, 4)):
                terms = [key]
                for kind in kinds[1:]:
                    v = self.fresh()
                    bound[v.name] = kind
                    terms.append(v)
                body.append(Atom(self.heavy, terms))
        if self.shape.aggregates and rng.random() < self.shape.aggregate_share:
            before = dict(bound)
            agg, new = self.aggregate(head, idb, bound, recursive)
            if agg is not None:
                body.append(agg)
                bound.update(new)
                if agg.groups and self.group_keys.random() < self.shape.group_keys_outside:
                    recursive = self.bind_group_outside(head, idb, agg, body, bound) or recursive
                # A second aggregate over the same bindings of the rule; reading the first one's results would
                # make it unsafe.
                mixed = self.shape.explicit_groups_beside_inferred
                if self.shape.outer_aggregates and (mixed or not agg.groups) and rng.random() < 0.3:
                    agg, new = self.aggregate(head, idb, before, recursive, mixed)
                    if agg is not None:
                        body.append(agg)
                        bound.update(new)
        if self.shape.assignments and rng.random() < 0.3:
            v = self.fresh()
            if recursive or not self.shape.arithmetic or rng.random() < 0.3:
                value = self.constant("i")
            else:
                value = self.int_term({n: k for n, k in bound.items() if k == "i"})
            body.append(Assign(v, value))
            bound[v.name] = "i"
        if self.shape.negation and rng.random() < 0.35:
            lower = self.lower(head, idb)
            if lower:
                pred = rng.choice(lower)
                terms, _ = self.atom_terms(pred, bound, negative=True)
                body.append(Atom(pred, terms, negative=True))
        if self.shape.comparisons:
            for _ in range(rng.choice([0, 0, 1, 1, 2])):
                body.append(self.comparison(bound))
        ground = [p for p in positives if self.types[p]]
        if any(isinstance(l, Agg) for l in body):
            # An aggregate's outer bindings are taken from every positive atom of the rule: over the head's own
            # stratum they would recurse through the aggregate, which the engine refuses.
            ground = [p for p in ground if p not in self.same(head, idb)]
        if ground and rng.random() < self.shape.ground:
            pred = rng.choice(ground)
            rows = self.facts.get(pred, [])
            if rows and rng.random() < 0.4:
                terms = [Const(v) for v in rng.choice(rows)]
            else:
                terms = [self.constant(k) for k in self.types[pred]]
            if pred in self.same(head, idb):
                recursive = True
            body.append(Atom(pred, terms))
        return body, bound, recursive


def choose_limits(program, result, rng):
    """Sets each limit below the number of rows its rule derives, mostly, so that the limit chooses; False (try
    another program) for most limited rules that derive nothing."""
    for rule in program.rules:
        if not rule.limit:
            continue
        rows = len(result[rule.head.pred])
        if rows == 0 and rng.random() < 0.9:
            return False
        rule.limit = rng.randint(1, min(rows - 1, 1024)) if rows > 1 and rng.random() < 0.8 else rng.randint(1, 5)
    return True


def anonymous_alone(rule):
    """Whether the rule has an atom of only "_" and no positive atom with a variable named elsewhere in it."""
    atoms = [l for l in rule.body if isinstance(l, Atom) and not l.negative]
    if not any(a.terms and all(isinstance(t, Anon) for t in a.terms) for a in atoms):
        return False
    return not any(atom_kind(rule, a) == "join" for a in atoms)


def atom_kind(rule, atom):
    """How a positive atom counts in bag semantics: "test" (only "_": its predicate is not empty), "join" (a
    variable it binds is named elsewhere in the rule: each matching row counts) or "unsettled" (no arguments,
    or only constants and variables named nowhere else, which the README does not settle)."""
    if atom.terms and all(isinstance(t, Anon) for t in atom.terms):
        return "test"
    elsewhere = outer_vars([l for l in rule.body if l is not atom], rule.head.terms)
    for l in rule.body:
        if isinstance(l, Agg):
            elsewhere |= agg_body_vars(l)
    names = {t.name for t in atom.terms if isinstance(t, Var)}
    return "join" if names & elsewhere else "unsettled"


def check_arities(program):
    """The reference keys relations by name alone: two blocks of the generator that pick one name for predicates
    of two arities would make it join what the engine keeps apart."""
    def atoms(literals):
        for literal in literals:
            if isinstance(literal, Atom):
                yield literal
            elif isinstance(literal, Agg):
                yield from atoms(literal.body)

    for rule in program.rules:
        for atom in [rule.head, *atoms(rule.body)]:
            arity = program.arities.get(atom.pred, len(atom.terms))
            if len(atom.terms) != arity:
                raise AssertionError("generator: %s has arity %d and %d" % (atom.pred, arity, len(atom.terms)))
    for pred, rows in program.facts.items():
        if any(len(row) != program.arities.get(pred, len(row)) for row in rows):
            raise AssertionError("generator: the facts of %s do not have its arity" % pred)


def generate(seed, shape=None, attempts=20, mode="sets", known_faults=()):
    """A valid program for the seed (the generator retries with derived seeds until the program is safe)."""
    if mode == "sql":
        return generate_sql(seed, known_faults)
    if mode == "requests":
        return generate_requests(seed, known_faults)
    if mode == "files":
        if random.Random("skipped rule %d" % seed).random() < 0.15:
            return skip_case(random.Random("skipped rule case %d" % seed))
        if random.Random(seed * 1000 + 7).random() < 0.2:
            return rewrite_case(random.Random(seed * 1000 + 8))
        return FilesGenerator(seed * 1000, known_faults).case()
    shape = shape or shape_of(mode, known_faults)
    for attempt in range(attempts):
        program = Generator(seed * 1000 + attempt, shape).program()
        check_arities(program)
        if program.rules and is_valid(program):
            try:
                result = reference_result(program)
                if program.mode == "bag":
                    bag_result(program)
                    if shape.anonymous_alone:
                        bag_result(program, alone_multiplies=True)  # what the engine would store today
            except Overflow:
                continue
            if program.mode == "limit" and not choose_limits(program, result, random.Random(seed * 1000 + attempt)):
                continue
            return program
    return None


# ---------------------------------------------------------------------------------------------------------------
# Engine side
# ---------------------------------------------------------------------------------------------------------------

FOLLOW_UP_GROUPS = 1500
_follow_up_frame = None


def follow_up(db):
    """A later request that allocates: loads a frame of long strings and groups it into more than 1,024 groups
    (rows freed by the earlier request are reused by this one)."""
    global _follow_up_frame
    if _follow_up_frame is None:
        import numpy as np
        import pandas as pd
        count = 2 * FOLLOW_UP_GROUPS
        _follow_up_frame = pd.DataFrame({
            "s": ["follow_up_key_%05d_which_overwrites" % (i % FOLLOW_UP_GROUPS) for i in range(count)],
            "x": np.arange(count, dtype=np.int64)})
    db.load_df(_follow_up_frame, "zz_follow")
    db.run("zz_groups(S, C) :- C = #count{X ; S : zz_follow(S, X)}. zz_groups(S, C)?")
    groups = db.get_table("zz_groups", 2).tuples()
    if len(groups) != FOLLOW_UP_GROUPS or any(c != 2 for _, c in groups):
        return "the follow-up aggregate gave %d groups" % len(groups)
    return None


def read_tables(db, keys):
    """predicate key -> the rows `tuples()` gives, [] for a predicate the engine does not list. A listed
    predicate of no rows is read by `to_df()` too, which raises unless it gives the predicate's columns and no
    row, however little typed them (the caller reports an exception as a mismatch)."""
    listed = set(db.get_output_predicates())
    tables = {key: db.get_table(*key).tuples() if key in listed else [] for key in keys}
    for key, rows in tables.items():
        if key in listed and not rows:
            frame = db.get_table(*key).to_df()
            columns = ["COL_%d" % i for i in range(key[1])]
            if list(frame.columns) != columns or len(frame) != 0:
                raise AssertionError("%s/%d of no rows: to_df() gave columns %s and %d rows, not %s and none" % (
                    key[0], key[1], list(frame.columns), len(frame), columns))
    return tables


def engine_db(zelkordb, program, threads):
    """A db that has run the program, its file atoms reading files of their facts."""
    import os
    import shutil
    import tempfile
    flags = {"-t": str(threads)}
    if program.distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    load_unsigned_frames(db, program)
    load_bounds_frames(db, program)
    text = program_text(program)
    if file_formats(program):
        folder = tempfile.mkdtemp(prefix="files-", dir=os.getcwd())
        try:
            write_files(zelkordb, program, folder)
            db.run(text.replace(FILES_DIR, folder))
        finally:
            shutil.rmtree(folder)
    else:
        db.run(text)
    return db


def engine_result(zelkordb, program, threads):
    """(predicate -> normalized rows as the engine lists them, a description of what a later request changed
    or None)."""
    db = engine_db(zelkordb, program, threads)
    keys = [(pred, program.arities[pred]) for pred in program.predicates()]
    first = read_tables(db, keys)
    changed = refusal_problem(db, program) or follow_up(db) or stored_change(first, read_tables(db, keys))
    return {key[0]: [normalize(temporal_ints(program, key[0], r)) for r in rows] for key, rows in first.items()}, \
        changed


def stored_change(first, again):
    for key in first:
        if first[key] != again[key]:
            return "%s/%d changed under a later request: %d rows, then %d %s" % (
                key[0], key[1], len(first[key]), len(again[key]),
                sorted(map(repr, set(again[key]) - set(first[key])))[:3])
    return None


def counts_text(expected, actual):
    diff = []
    for row in sorted(set(expected) | set(actual), key=repr):
        if expected[row] != actual[row]:
            diff.append("%r: %d not %d" % (row, actual[row], expected[row]))
    return ", ".join(diff[:5])


def check(zelkordb, program, threads_list=(1, 4)):
    """None when the engine agrees with the reference at every thread count, else a description."""
    if isinstance(program, SqlCase):
        return check_sql(zelkordb, program, threads_list)
    if isinstance(program, Sequence):
        return check_requests(zelkordb, program, threads_list)
    if isinstance(program, TypedSequence):
        return check_typed(zelkordb, program, threads_list)
    if isinstance(program, FilesCase):
        return check_files(zelkordb, program, threads_list)
    if isinstance(program, RewriteCase):
        return check_rewrite(zelkordb, program, threads_list)
    if isinstance(program, SkipCase):
        return check_skip(zelkordb, program, threads_list)
    expected = reference_result(program)
    bag = bag_result(program) if program.mode == "bag" else None
    limited = {rule.head.pred: rule for rule in program.rules if rule.limit}
    for threads in threads_list:
        try:
            actual, changed = engine_result(zelkordb, program, threads)
        except Exception as error:  # a refused valid program is a mismatch too
            return "-t %d: %s: %s" % (threads, type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        if changed:
            return "-t %d: %s" % (threads, changed)
        duplicates = [p for p in program.predicates() if len(actual[p]) != len(set(actual[p]))]
        if program.distinct and duplicates:
            return "-t %d: duplicate rows under -d in %s" % (threads, ", ".join(duplicates))
        for pred in program.predicates():
            if pred in limited:
                problem = limit_problem(limited[pred], expected[pred], actual[pred])
                if problem:
                    return "-t %d: %s %s" % (threads, pred, problem)
                continue
            rows = set(actual[pred])
            if rows != expected[pred]:
                missing = sorted(map(repr, expected[pred] - rows))[:5]
                extra = sorted(map(repr, rows - expected[pred]))[:5]
                return "-t %d: %s missing %s extra %s" % (threads, pred, missing, extra)
            if bag is not None and pred not in bag[1]:
                counted = collections.Counter(actual[pred])
                if counted != bag[0][pred]:
                    return "-t %d: %s counts (engine not reference) %s" % (threads, pred,
                                                                          counts_text(bag[0][pred], counted))
    return None


# ---------------------------------------------------------------------------------------------------------------
# Minimization
# ---------------------------------------------------------------------------------------------------------------

def candidates(program):
    """Smaller variants of the program: without a rule, a fact, a body literal, a literal of an aggregate's body,
    "-d" or the predicates no rule names (for a SQL case: without a row of a table)."""
    if isinstance(program, SqlCase):
        yield from sql_candidates(program)
        return
    if isinstance(program, Sequence):
        yield from sequence_candidates(program)
        return
    if isinstance(program, TypedSequence):
        yield from typed_candidates(program)
        return
    if isinstance(program, FilesCase):
        yield from files_candidates(program)
        return
    if isinstance(program, RewriteCase):
        yield from rewrite_candidates(program)
        return
    if isinstance(program, SkipCase):
        yield from skip_candidates(program)
        return
    for i in range(len(program.rules)):
        smaller = copy.deepcopy(program)
        del smaller.rules[i]
        yield smaller
    for pred in sorted(program.facts):
        rows = program.facts[pred]
        if len(rows) > 8:  # a large relation shrinks by halves first
            for part in (rows[:len(rows) // 2], rows[len(rows) // 2:]):
                smaller = copy.deepcopy(program)
                smaller.facts[pred] = list(part)
                yield smaller
    for pred in sorted(program.facts):
        for i in range(len(program.facts[pred])):
            smaller = copy.deepcopy(program)
            del smaller.facts[pred][i]
            yield smaller
    if program.distinct and program.mode != "limit":
        smaller = copy.deepcopy(program)
        smaller.distinct = False
        yield smaller
    for r, rule in enumerate(program.rules):
        for b in range(len(rule.body)):
            smaller = copy.deepcopy(program)
            del smaller.rules[r].body[b]
            if smaller.rules[r].body:
                yield smaller
            literal = rule.body[b]
            if isinstance(literal, Agg):
                for k in range(len(literal.body)):
                    smaller = copy.deepcopy(program)
                    del smaller.rules[r].body[b].body[k]
                    yield smaller
    # Drop unused predicates.
    used = set()
    for rule in program.rules:
        used.add(rule.head.pred)
        for literal in rule.body:
            if isinstance(literal, Atom):
                used.add(literal.pred)
            if isinstance(literal, Agg):
                used |= {l.pred for l in literal.body if isinstance(l, Atom)}
    unused = [p for p in program.arities if p not in used]
    if unused:
        smaller = copy.deepcopy(program)
        for p in unused:
            del smaller.arities[p]
            smaller.facts.pop(p, None)
            smaller.temporal.pop(p, None)
            smaller.unsigned.pop(p, None)
            smaller.frames.pop(p, None)
        yield smaller


def minimize(zelkordb, program, threads_list=(1, 4), budget=400):
    """Greedily shrinks the program while it stays valid and still fails."""
    improved = True
    while improved and budget > 0:
        improved = False
        for smaller in candidates(program):
            budget -= 1
            if budget <= 0:
                break
            if not isinstance(smaller, (SqlCase, Sequence, TypedSequence, FilesCase, RewriteCase, SkipCase)) and \
                    not is_valid(smaller):
                continue
            try:
                failing = check(zelkordb, smaller, threads_list) is not None
            except Overflow:  # without a literal a value could wrap, or the reference grows too large
                continue
            if failing:
                program = smaller
                improved = True
                break
    return program


def features(program):
    """Names of the shapes the program uses (the test checks that the fixed seeds reach them all)."""
    if isinstance(program, SqlCase):
        return sql_features(program)
    if isinstance(program, (Sequence, TypedSequence, FilesCase, RewriteCase, SkipCase)):
        return set(program.shapes)
    seen = set(program.shapes)
    if program.distinct:
        seen.add("distinct")
    for rows in program.facts.values():
        if len(rows) > 1024:
            seen.add("big relation")
        if any(isinstance(v, str) and len(v) > 11 for r in rows for v in r):
            seen.add("long string")
    if any(a == 0 for a in program.arities.values()):
        seen.add("zero arity")

    def visit_term(term):
        if isinstance(term, Arith):
            seen.add("arithmetic")
        if isinstance(term, Const) and isinstance(term.value, str):
            seen.add("string")

    def visit(literal, head_pred, inside):
        if isinstance(literal, Atom):
            if literal.negative:
                seen.add("aggregate negation" if inside else "negation")
            elif stratum_key(literal.pred)[0] == stratum_key(head_pred)[0] and literal.pred.startswith("s"):
                seen.add("recursion")
            names = [t.name for t in literal.terms if isinstance(t, Var)]
            if len(names) != len(set(names)):
                seen.add("repeated variable")
            for t in literal.terms:
                if isinstance(t, Anon):
                    seen.add("anonymous")
                if isinstance(t, Const):
                    seen.add("constant in atom")
                visit_term(t)
        elif isinstance(literal, Cmp):
            seen.add("comparison")
            visit_term(literal.left)
            visit_term(literal.right)
        elif isinstance(literal, Assign):
            seen.add("assignment")
            visit_term(literal.value)
        else:
            seen.add("aggregate")
            if literal.groups:
                seen.add("explicit groups")
            if len(literal.functions) > 1:
                seen.add("multi-aggregate")
            if literal.lower is not None or literal.upper is not None:
                seen.add("guard")
            for inner in literal.body:
                visit(inner, head_pred, True)

    def visit_files(body, inside, recursive):
        atoms = [i for i, literal in enumerate(body) if isinstance(literal, Atom) and literal.file]
        if len(atoms) > 1:
            seen.add("two file atoms")
        for i in atoms:
            atom = body[i]
            seen.add("file " + atom.file.split()[0])
            if atom.file == "csv typed":
                seen.add("file csv columns=")
            before = body[:i]
            seen.add("file atom first" if i == 0 else "file atom later")
            if any(isinstance(l, Atom) and not l.negative for l in before):
                seen.add("file atom after a join")
            if any(isinstance(l, Atom) and l.negative for l in before):
                seen.add("file atom after a negation")
            if any(isinstance(l, (Cmp, Assign)) for l in before):
                seen.add("file atom after a comparison")
            others = set()
            for literal in body:
                if literal is not atom:
                    others |= literal_vars(literal) | (agg_body_vars(literal) if isinstance(literal, Agg) else set())
            seen.add("file atom sharing a variable" if literal_vars(atom) & others else "file atom sharing none")
            if inside:
                seen.add("file atom in an aggregate")
            if recursive:
                seen.add("file atom in a recursion")
        for literal in body:
            if isinstance(literal, Agg):
                visit_files(literal.body, True, recursive)

    for rule in program.rules:
        recursive = any(isinstance(l, Atom) and l.pred.startswith("s") and
                        stratum_key(l.pred)[0] == stratum_key(rule.head.pred)[0] for l in rule.body)
        visit_files(rule.body, False, recursive)
        if rule.limit:
            seen.add("limit")
            seen.add("order_by" if rule.order else "limit without order")
        for literal in rule.body:
            visit(literal, rule.head.pred, False)
            if isinstance(literal, Atom) and not literal.negative and program.mode == "bag":
                seen.add("bag " + atom_kind(rule, literal))
            if isinstance(literal, Agg):
                shared = agg_shared(literal, outer_vars(rule.body, rule.head.terms))
                outer = set(shared)
                for inner in literal.body:
                    if isinstance(inner, Atom) and not inner.negative:
                        outer -= literal_vars(inner)
                for inner in literal.body:
                    if not (isinstance(inner, Atom) and not inner.negative) and literal_vars(inner) & outer:
                        seen.add("outer " + ("negation" if isinstance(inner, Atom) else type(inner).__name__.lower()))
                if outer:
                    # The body joins the rule's bindings on the groups it binds itself as well.
                    joined = " and joined group" if shared - outer else ""
                    seen.add("outer aggregate" + joined + (" in a recursion" if recursive else ""))
        aggregates = [literal for literal in rule.body if isinstance(literal, Agg)]
        outside = set()
        for literal in rule.body:
            if isinstance(literal, Atom) and not literal.negative:
                outside |= literal_vars(literal)
        for agg in aggregates:
            keys = [g for g in agg.groups if g.name in outside]
            if keys:
                seen.add("group key bound outside" + (" beside its own group" if len(keys) < len(agg.groups) else
                                                      "") + (" in a recursion" if recursive else ""))
        if len(aggregates) > 1:
            seen.add("two aggregates")
            if any(agg.groups for agg in aggregates) and not all(agg.groups for agg in aggregates):
                seen.add("explicit groups beside inferred")
    return seen


# ---------------------------------------------------------------------------------------------------------------
# SQL mode: random statements of the SQL subset against sqlite3
# ---------------------------------------------------------------------------------------------------------------

SQL_COMPARISONS = ["=", "<>", "<", ">", "<=", ">="]
# The operator of a comparison whose sides swap places.
SQL_MIRRORED = {"=": "=", "<>": "<>", "<": ">", ">": "<", "<=": ">=", ">=": "<="}
SQL_INTS = [0, 1, 2, 3]  # literals: the grammar has no negative numbers (data may be negative)


@dataclass
class SqlTable:
    name: str
    kinds: list  # "i" or "s" per column c0, c1, ...
    rows: list
    file: str = ""  # "" a frame loaded as a predicate; else a CSV file of the rows, read as SQL_FILE_SOURCES says

    def engine_source(self):
        if self.file:
            return sql_file_source(self)
        return "%s(%s)" % (self.name, ", ".join("c%d" % i for i in range(len(self.kinds))))


@dataclass
class SqlCase:
    """A statement over tables loaded with `load_df`. Table sources are written "@name@" in `statement`."""
    tables: list
    statement: str
    distinct: bool = False
    limit: int = 0
    order: list = field(default_factory=list)  # (position in the select list, "ASC" or "DESC")
    seen: set = field(default_factory=set)  # features, for the coverage test
    tail: str = ""  # ORDER BY and LIMIT: SQLite's rows are read without them, to check which rows were kept
    mode: str = "sql"
    alias: str = ""  # the statement's rows go to this table, one of its own sources
    overwrite: bool = True
    # COPY ... TO a CSV file: per select item its text when it is a lone column without AS, else None
    copy_columns: Optional[list] = None

    def text(self, engine=True):
        # SQLite gives one row for an aggregate without GROUP BY over no rows, the engine none.
        out = self.statement.replace("@HAVING@", "" if engine else " HAVING COUNT(*) > 0")
        if engine:
            out += self.tail
        for table in self.tables:
            out = out.replace("@%s@" % table.name, table.engine_source() if engine else table.name)
        return out

    def description(self):
        lines = ["-- flags: " + ("-d" if self.distinct else "(none)")]
        if self.alias:
            lines.append("-- alias=%s, overwrite=%s" % (self.alias, self.overwrite))
        if self.copy_columns is not None:
            lines.append("-- copied: COPY (statement) TO 'out.csv' ()")
        for table in self.tables:
            kinds = ", ".join("c%d %s" % (i, "int" if k == "i" else "str") for i, k in enumerate(table.kinds))
            lines.append("-- %s(%s)%s: %r" % (table.name, kinds, " in a CSV file" if table.file else "", table.rows))
        lines.append(self.text())
        return "\n".join(lines) + "\n"


class SqlGenerator:
    def __init__(self, seed, known_faults=()):
        self.rng = random.Random(seed)
        self.known = set(known_faults)
        self.aliases = 0
        self.seen = set()
        # Draws whether a case is a COPY of its own: the other kinds keep the cases their seeds gave before.
        self.copy_draws = random.Random(seed * 7 + 3)
        # Likewise whether it reads a derived table whose items share names or are aggregates without AS.
        self.derived_draws = random.Random(seed * 11 + 5)
        # Likewise whether it reads a derived table over a join by names its sources share, and whether a
        # statement's conditions compare two scalar subqueries.
        self.joined_derived_draws = random.Random(seed * 13 + 7)
        self.compared_draws = random.Random(seed * 17 + 11)

    def alias(self, prefix):
        self.aliases += 1
        return "%s%d" % (prefix, self.aliases)

    def level(self, sources, hidden=()):
        """One statement's sources as name scopes see them: (alias, column names, whether its columns may go
        unqualified). A file of text columns alone is always named by alias: its header is its first row only
        when the statement names a column of it so."""
        files = {"@%s@" % t.name for t in self.tables if t.file and "i" not in t.kinds}
        return [(alias, {c.split(".")[1] for c, _ in columns}, source.split(" AS ")[0] not in files)
                for source, alias, columns in sources if alias not in hidden]

    def named(self, text, scopes):
        """`text` with some column references unqualified where SQL finds the same column by its name alone: the
        innermost statement that has a column of that name has it in this source only."""
        def one(match):
            alias, column = match.group(1), match.group(2)
            for level in scopes:
                owners = [(a, free) for a, columns, free in level if column in columns]
                if owners:
                    if owners == [(alias, True)] and self.rng.random() < 0.4:
                        self.seen.add("unqualified name" if level is scopes[0] and len(scopes) == 1 else
                                      "unqualified name in a subquery" if level is scopes[0] else
                                      "unqualified outer name in a subquery")
                        return column
                    break
            return match.group(0)
        if not scopes:
            return text
        return re.sub(r"\b([ad]\d+)\.([ck]\d+)\b", one, text)

    def value(self, kind):
        return self.rng.choice(STR_DOMAIN) if kind == "s" else self.rng.choice(INT_DOMAIN)

    def literal(self, kind):
        return "'%s'" % self.rng.choice(STR_DOMAIN) if kind == "s" else str(self.rng.choice(SQL_INTS))

    def case(self):
        rng = self.rng
        self.tables = []
        for t in range(rng.randint(2, 3)):
            kinds = ["s" if rng.random() < 0.3 else "i" for _ in range(rng.randint(1, 3))]
            rows = [tuple(self.value(k) for k in kinds) for _ in range(rng.randint(1, 8))]
            self.tables.append(SqlTable("t%d" % t, kinds, rows))
        self.file_tables()
        self.distinct = rng.random() < 0.25
        if self.distinct:
            self.seen.add("distinct")
        if self.joined_derived_draws.random() < 0.08:
            return self.joined_derived_case()
        if self.copy_draws.random() < 0.12:
            return self.copy_case()
        if self.derived_draws.random() < 0.1:
            return self.derived_columns_case()
        if rng.random() < 0.15:
            return self.alias_case()
        if rng.random() < 0.25:
            return self.joined_aggregate_case()
        text, outputs, aggregated = self.select(0)
        limit, order, tail = 0, [], ""
        if rng.random() < 0.3 and (not self.distinct or "sql_distinct_limit" in self.known):
            limit = rng.randint(1, 5)
            if rng.random() < 0.8:
                positions = rng.sample(range(len(outputs)), rng.randint(1, min(2, len(outputs))))
                order = [(p, rng.choice(["ASC", "DESC"])) for p in positions]
                names = []
                for p, _ in order:
                    name = self.bare_order_name(p)
                    if name and rng.random() < 0.5:
                        # The item loses its AS name: ORDER BY names it by its column's name alone.
                        text = text.replace("%s AS o%d" % (self.top_items[p], p), self.top_items[p], 1)
                        self.seen.add("order by a bare name")
                    else:
                        name = "o%d" % p
                    names.append(name)
                tail += " ORDER BY " + ", ".join("%s %s" % (n, d) for n, (_, d) in zip(names, order))
                self.seen.add("order by")
            tail += " LIMIT %d" % limit
            self.seen.add("limit")
        return SqlCase(self.tables, text, self.distinct, limit, order, self.seen, tail)

    def bare_order_name(self, position):
        """The column name alone by which ORDER BY finds the top select item at `position` once it has no AS name,
        or None: the item is a column that no other item selects, and no other source of the statement has a
        column of that name (SQL would find it ambiguous)."""
        item = self.top_items[position]
        match = re.fullmatch(r"(?:([ad]\d+)\.)?([ck]\d+)", item)
        if not match:
            return None
        column = match.group(2)
        owners = [alias for alias, columns, _ in self.top_level if column in columns]
        if len(owners) != 1 or (match.group(1) and owners[0] != match.group(1)):
            return None
        others = [t for i, t in enumerate(self.top_items)
                  if i != position and re.fullmatch(r"(?:[ad]\d+\.)?%s" % column, t)]
        return None if others else column

    def alias_case(self):
        """A statement whose alias is one of its own sources, with the same columns: with overwrite its rows
        replace the table, without it they are added to the old rows; either way it reads the old rows only."""
        rng = self.rng
        target = rng.choice(self.tables)
        if target.file:
            raise Unplaceable()  # the statement's rows go to a predicate
        overwrite = "sql_alias_append" not in self.known or rng.random() < 0.5
        self.seen.add("alias overwrite" if overwrite else "alias append")
        alias = self.alias("a")
        sources = [("@%s@ AS %s" % (target.name, alias), alias,
                    [("%s.c%d" % (alias, i), k) for i, k in enumerate(target.kinds)])]
        if rng.random() < 0.4:
            sources.append(self.source(1))
        scope = [c for _, _, columns in sources for c in columns]
        conditions = self.conditions(sources, scope, 2)
        ints = [c for c, k in scope if k == "i"]
        items = []
        for kind in target.kinds:
            # Appending, a statement that reads its own rows recurses, and with arithmetic never ends: its items
            # stay columns while that fault is open.
            if kind == "i" and (overwrite or "sql_alias_append" in FIXED_FAULTS) and rng.random() < 0.3:
                items.append((self.int_expr(ints), "i"))
                self.seen.add("select arithmetic")
            else:
                items.append(rng.choice([c for c in scope if c[1] == kind]))
        text = "SELECT " + ", ".join("%s AS o%d" % (t, i) for i, (t, _) in enumerate(items))
        text += " FROM " + ", ".join(t for t, _, _ in sources)
        if conditions:
            text += " WHERE " + " AND ".join(conditions)
        if not self.unused_allowed(text, sources, items):
            raise Unplaceable()
        return SqlCase(self.tables, text, self.distinct, 0, [], self.seen, "", alias=target.name,
                       overwrite=overwrite)

    def spelled(self, text):
        """`text` as a user may write it: blanks around operators or none, function names in any case."""
        rng = self.rng
        text = re.sub(r" ([-+*/]) ", lambda m: rng.choice([" %s " % m.group(1), m.group(1), "  %s " % m.group(1)]),
                      text)
        return re.sub(r"\b(COUNT|SUM|MIN|MAX|AVG)\(", lambda m: rng.choice([m.group(1), m.group(1).lower(),
                                                                          m.group(1).capitalize()]) + "(", text)

    def copy_items(self, scope, aggregated):
        """Select items of every kind, each (text, the text when the item is a lone column without AS or None):
        columns, columns named by AS (some by the name of another column), arithmetic, constants, aggregates."""
        rng = self.rng
        ints = [c for c, k in scope if k == "i"]
        names = sorted({c.split(".")[1] for c, _ in scope})
        items, group = [], []
        if aggregated:
            group = rng.sample(scope, rng.randint(0, min(2, len(scope))))
            items = [(c, c) for c, _ in group]
            for _ in range(rng.randint(1, 2)):
                text = self.aggregate(scope)[0]
                items.append((self.spelled(text), None))
                self.seen.add("copy aggregate")
        for _ in range(rng.randint(0 if items else 1, 3)):
            r = rng.random()
            if r < 0.15:
                items.append((rng.choice([str(rng.choice(SQL_INTS)), self.literal("s")]), None))
                self.seen.add("copy constant")
            elif r < 0.35 and ints and not aggregated:
                text = self.spelled(self.int_expr(ints))
                items.append((text, text if text in ints else None))
                self.seen.add("copy arithmetic")
            elif r < 0.55 and (not aggregated or group):
                column = rng.choice(group or scope)[0]
                items.append(("%s AS %s" % (column, rng.choice(names + ["n%d" % len(items)])), None))
                self.seen.add("copy alias")
            elif not aggregated or group:
                column = rng.choice(group or scope)[0]
                items.append((column, column))
                self.seen.add("copy column")
        return items, group

    def copy_case(self):
        """COPY ... TO of a statement whose header the check compares with the names sqlite3 gives its columns,
        each read back by Python's csv; some read a derived table with SELECT *, whose columns its items name."""
        rng = self.rng
        sources = [self.source(1) for _ in range(rng.choice([1, 1, 2]))]
        scope = [c for _, _, columns in sources for c in columns]
        aggregated = rng.random() < 0.3
        items, group = self.copy_items(scope, aggregated)
        if not items:
            raise Unplaceable()
        text = "SELECT " + ", ".join(t for t, _ in items)
        text += " FROM " + ", ".join(t for t, _, _ in sources)
        conditions = self.conditions(sources, scope, 2)
        if conditions:
            text += " WHERE " + " AND ".join(conditions)
        if group:
            text += " GROUP BY " + ", ".join(c for c, _ in group)
        elif aggregated:
            text += "@HAVING@"
        if not self.unused_allowed(text, sources, items):
            raise Unplaceable()
        columns = [column for _, column in items]
        if rng.random() < 0.25:
            # The star reads the derived table's columns by their names, the order is the engine's own.
            text = "SELECT * FROM (%s) AS %s" % (text, self.alias("d"))
            columns = [None] * len(items)
            self.seen.add("copy of a derived table")
        return SqlCase(self.tables, text, self.distinct, 0, [], self.seen, "", copy_columns=columns)

    def derived_columns_case(self):
        """SELECT * of a derived table whose items are each a column of their own: aggregates without AS, names
        written twice, a column named by AS as another item's column is; or, by a name its first item writes
        with AS, which reads that item where later ones share the name."""
        rng = self.rng
        sources = [self.source(1) for _ in range(rng.choice([1, 1, 2]))]
        scope = [c for _, _, columns in sources for c in columns]
        aggregated = rng.random() < 0.5
        group = rng.sample(scope, rng.randint(0, min(2, len(scope)))) if aggregated else []
        items = [c for c, _ in group] if aggregated else [rng.choice(scope)[0] for _ in range(rng.randint(2, 4))]
        if aggregated:
            items += [self.aggregate(scope)[0] for _ in range(rng.randint(1, 3))]
        names = sorted({c.split(".")[1] for c, _ in scope})
        written = []
        for i, item in enumerate(items):
            if "(" not in item and rng.random() < 0.4:
                written.append(rng.choice(names + written))
                items[i] = "%s AS %s" % (item, written[-1])
        # The names sqlite3 gives the items: an alias, a lone column's name, else the item's text.
        given = [item.split(" AS ")[1] if " AS " in item else item if "(" in item else item.split(".")[1]
                 for item in items]
        if len(set(given)) < len(given):
            self.seen.add("derived table, repeated name")
        if aggregated:
            self.seen.add("derived table, unaliased aggregate")
        text = "SELECT " + ", ".join(items) + " FROM " + ", ".join(t for t, _, _ in sources)
        conditions = self.conditions(sources, scope, 2)
        if conditions:
            text += " WHERE " + " AND ".join(conditions)
        if group:
            text += " GROUP BY " + ", ".join(c for c, _ in group)
        elif aggregated:
            text += "@HAVING@"
        if not self.unused_allowed(text, sources, [(item, None) for item in items]):
            raise Unplaceable()
        alias = self.alias("d")
        if " AS " in items[0] and rng.random() < 0.4:
            self.seen.add("derived table, first of a name")
            return SqlCase(self.tables, "SELECT %s.%s AS o0 FROM (%s) AS %s" % (alias, given[0], text, alias),
                           self.distinct, 0, [], self.seen, "")
        return SqlCase(self.tables, "SELECT * FROM (%s) AS %s" % (text, alias), self.distinct, 0, [], self.seen,
                       "")

    def joined_aggregate_case(self):
        """Aggregates over two sources that a WHERE equality joins (half of them one table twice, where every
        column name is shared), with and without GROUP BY: over a joined column, over the grouping column itself,
        over any column; select items with and without an AS name, since an item's own name is derived from its
        column."""
        rng = self.rng
        left = rng.choice(self.tables)
        self_join = rng.random() < 0.5
        right = left if self_join else rng.choice(self.tables)
        first, second = self.alias("a"), self.alias("a")
        columns = [[("%s.c%d" % (alias, i), k) for i, k in enumerate(table.kinds)]
                   for alias, table in ((first, left), (second, right))]
        pairs = [(a, b) for a in columns[0] for b in columns[1] if a[1] == b[1]]
        if not pairs:
            raise Unplaceable()
        # Mostly columns of the same name: the alias an unnamed item takes is then table.column.
        named_alike = [(a, b) for a, b in pairs if a[0].split(".")[1] == b[0].split(".")[1]]
        joined = rng.choice(named_alike if named_alike and rng.random() < 0.8 else pairs)
        scope = columns[0] + columns[1]
        conditions = ["%s = %s" % (joined[0][0], joined[1][0])]
        if rng.random() < 0.3:
            conditions.append(self.simple_condition(scope))
        group = []
        if rng.random() < 0.5:
            group = [rng.choice(list(joined) + scope)]
        self.seen.add("self-join aggregate" if self_join else "joined aggregate")
        self.seen.add("joined aggregate, group by" if group else "joined aggregate, no group by")
        functions = ["MIN", "MAX"] if self.distinct else ["COUNT", "SUM", "MIN", "MAX", "AVG"]
        items = list(group) if group and rng.random() < 0.85 else []
        for _ in range(rng.randint(1, 2)):
            r = rng.random()
            column = rng.choice(group if group and r < 0.4 else list(joined) if r < 0.8 else scope)
            if group and column == group[0]:
                self.seen.add("aggregate over group column")
            elif column in joined:
                self.seen.add("aggregate over join key")
            function = rng.choice(functions if column[1] == "i" else ["COUNT", "MIN", "MAX"][self.distinct:])
            self.seen.add("aggregate " + function)
            items.append(("%s(%s)" % (function, column[0]), "f" if function == "AVG" else
                          "i" if function in ("COUNT", "SUM") else column[1]))
        named = rng.random() < 0.5
        if not named:
            self.seen.add("unaliased aggregate")
        text = "SELECT " + ", ".join(t + (" AS o%d" % i if named else "") for i, (t, _) in enumerate(items))
        text += " FROM @%s@ AS %s, @%s@ AS %s" % (left.name, first, right.name, second)
        text += " WHERE " + " AND ".join(conditions)
        text += " GROUP BY " + group[0][0] if group else "@HAVING@"
        return SqlCase(self.tables, text, self.distinct, 0, [], self.seen, "")

    def source(self, depth):
        """(FROM text, alias, [(column reference, kind)])."""
        rng = self.rng
        if depth == 0 and rng.random() < 0.2:
            text, outputs, _ = self.select(depth + 1)
            alias = self.alias("d")
            if rng.random() < 0.3:
                # Named like one of its own sources, whose name its statement keeps.
                alias = rng.choice(self.last_sources)
                self.seen.add("derived table named like its source")
            self.seen.add("derived table")
            return "(%s) AS %s" % (text, alias), alias, [("%s.k%d" % (alias, i), k) for i, k in enumerate(outputs)]
        table = rng.choice(self.tables)
        alias = self.alias("a")
        columns = [("%s.c%d" % (alias, i), k) for i, k in enumerate(table.kinds)]
        return "@%s@ AS %s" % (table.name, alias), alias, columns

    def int_expr(self, ints, depth=0):
        rng = self.rng
        r = rng.random()
        if depth < 2 and r < 0.3:
            op = rng.choice(["+", "-", "*", "+", "-", "/"])
            if op == "/":
                return "(%s / %d)" % (self.int_expr(ints, depth + 1), rng.randint(1, 3))
            return "(%s %s %s)" % (self.int_expr(ints, depth + 1), op, self.int_expr(ints, depth + 1))
        if ints and r < 0.85:
            return rng.choice(ints)
        return str(rng.choice(SQL_INTS))

    def select(self, depth):
        """(statement text, kinds of the select list, whether it aggregates). The select list is named o0, o1, ...
        at the top and k0, k1, ... in a derived table."""
        rng = self.rng
        sources = [self.source(depth) for _ in range(rng.choice([1, 1, 2, 2, 3] if depth == 0 else [1, 1, 2]))]
        if len(sources) > 1:
            self.seen.add("join %d" % len(sources))
        scope = [c for _, _, columns in sources for c in columns]
        scopes = [self.level(sources)]
        conditions = self.conditions(sources, scope, depth, scopes)
        name = "o" if depth == 0 else "k"
        items = []
        aggregated = False
        group = []
        r = rng.random()
        if r < 0.4:
            aggregated = True
            if rng.random() < 0.8:
                group = rng.sample(scope, rng.randint(1, min(2, len(scope))))
                self.seen.add("group by")
            for column in group:
                if rng.random() < 0.85:
                    items.append(column)
            for _ in range(rng.randint(1, 2)):
                items.append(self.aggregate(scope))
        if not items:
            aggregated = False
            group = []
            ints = [c for c, k in scope if k == "i"]
            for _ in range(rng.randint(1, 3)):
                if ints and rng.random() < 0.3:
                    items.append((self.int_expr(ints), "i"))
                    self.seen.add("select arithmetic")
                else:
                    items.append(rng.choice(scope))
        written = [self.named(t, scopes) for t, _ in items]
        text = "SELECT " + ", ".join("%s AS %s%d" % (t, name, i) for i, t in enumerate(written))
        text += " FROM " + ", ".join(t for t, _, _ in sources)
        if conditions:
            text += " WHERE " + " AND ".join(conditions)
        if group:
            text += " GROUP BY " + ", ".join(self.named(c, scopes) for c, _ in group)
        elif aggregated:
            text += "@HAVING@"
            self.seen.add("aggregate without group by")
        if not self.unused_allowed(text, sources, items):
            raise Unplaceable()
        self.last_sources = [alias for _, alias, _ in sources]
        # The last select made is the top one: ORDER BY may name its items by their columns.
        self.top_items = written
        self.top_level = scopes[0]
        return text, [k for _, k in items], aggregated

    def unused_allowed(self, text, sources, items):
        """Whether every source of the select names a column (unless that known fault is asked for)."""
        if not self.file_sources_named(text, sources):
            return False
        unused = [alias for _, alias, _ in sources if not re.search(r"\b%s\." % alias, text)]
        if unused:
            self.seen.add("unused source")
        if not unused or "sql_unused_source" in self.known:
            return True
        # COUNT(*) over a single source counts its rows.
        return len(sources) == 1 and any(t == "COUNT(*)" for t, _ in items)

    def aggregate(self, scope):
        rng = self.rng
        ints = [c for c, k in scope if k == "i"]
        functions = ["MIN", "MAX"] if self.distinct else ["COUNT", "SUM", "MIN", "MAX", "AVG"]
        function = rng.choice(functions)
        if function in ("SUM", "AVG") and not ints:
            function = "COUNT"
        self.seen.add("aggregate " + function)
        if function == "COUNT":
            return "COUNT(*)", "i"
        if function == "SUM":
            return "SUM(%s)" % (self.int_expr(ints) if rng.random() < 0.3 else rng.choice(ints)), "i"
        if function == "AVG":
            return "AVG(%s)" % rng.choice(ints), "f"
        column, kind = rng.choice(scope)
        return "%s(%s)" % (function, column), kind

    def conditions(self, sources, scope, depth, scopes=()):
        rng = self.rng
        out = []
        for i in range(1, len(sources)):
            if rng.random() < 0.7:
                left = [c for c in sources[i][2]]
                right = [c for s in sources[:i] for c in s[2]]
                pairs = [(a, b) for a in left for b in right if a[1] == b[1]]
                if pairs:
                    a, b = rng.choice(pairs)
                    out.append(self.named("%s = %s" % (a[0], b[0]), scopes))
        if depth <= 1 and self.compared_draws.random() < 0.25:
            compared = self.compared_subqueries(scope)
            if compared:
                out.append(compared)
        for _ in range(rng.choice([0, 1, 1, 2])):
            r = rng.random()
            if depth <= 1 and r < (0.3 if depth == 0 else 0.25):
                condition = self.subquery_condition(scope, scopes)
                if condition:
                    if depth == 1:
                        self.seen.add("subquery in a derived table")
                    out.append(condition)
                continue
            if r < 0.45:
                a = self.named(self.simple_condition(scope), scopes)
                b = self.named(self.simple_condition(scope), scopes)
                out.append("(%s OR %s)" % (a, b))
                self.seen.add("or")
            else:
                out.append(self.named(self.simple_condition(scope), scopes))
        return out

    def simple_condition(self, scope):
        rng = self.rng
        column, kind = rng.choice(scope)
        r = rng.random()
        if r < 0.25:
            values = sorted(set(self.literal(kind) for _ in range(rng.randint(1, 3))))
            self.seen.add("in list")
            return "%s %s (%s)" % (column, rng.choice(["IN", "NOT IN"]), ", ".join(values))
        same = [c for c, k in scope if k == kind and c != column]
        if same and r < 0.45:
            right = rng.choice(same)
        elif kind == "i" and r < 0.6:
            right = self.int_expr([c for c, k in scope if k == "i"])
        else:
            right = self.literal(kind)
        return "%s %s %s" % (column, rng.choice(SQL_COMPARISONS), right)

    def subquery_condition(self, scope, scopes=(), nesting=0, further=()):
        """IN/NOT IN with a subquery, or a comparison with a scalar aggregate subquery; sometimes correlated
        through "=" with a column of the outer query, sometimes holding a subquery of its own. Names go
        unqualified where SQL finds the same column by its name alone (`scopes`: the statements around it,
        innermost first; `further`: columns of a statement further out it may be correlated with too)."""
        rng = self.rng
        column, kind = rng.choice(scope)
        table = rng.choice(self.tables)
        alias, visible = self.subquery_alias(scope, column)
        visible = visible + [c for c in further if c[0].split(".")[0] != alias]
        inner = [("%s.c%d" % (alias, i), k) for i, k in enumerate(table.kinds)]
        # An outer source the subquery's own alias hides still takes its unqualified names in SQL: it stays in the
        # scopes, so that a name it shares is left qualified.
        own = [[(alias, {c.split(".")[1] for c, _ in inner}, not table.file or "i" in table.kinds)]] + list(scopes)
        where = []
        correlated = False
        if rng.random() < 0.4:
            a, k = rng.choice(inner)
            outer = [c for c, ok in visible if ok == k]
            if outer and rng.random() < 0.6:
                where.append("%s = %s" % (a, rng.choice(outer)))
                self.seen.add("correlated subquery")
                correlated = True
            else:
                where.append("%s %s %s" % (a, rng.choice(SQL_COMPARISONS), self.literal(k)))
        if nesting == 0 and rng.random() < 0.15:
            # A subquery inside the subquery: its outer columns are this one's, or the outer statement's.
            nested = self.subquery_condition(inner, own, 1, visible if rng.random() < 0.5 else [])
            if nested:
                self.seen.add("nested subquery")
                where.append(nested)
        if nesting == 0 and self.compared_draws.random() < 0.15:
            # Correlated with this subquery's source or with the statement around it.
            compared = self.compared_subqueries(inner + visible)
            if compared:
                self.seen.add("two subqueries compared in a subquery")
                where.append(compared)
        where = [self.named(condition, own) if "SELECT" not in condition else condition for condition in where]
        tail = " FROM @%s@ AS %s" % (table.name, alias) + (" WHERE " + " AND ".join(where) if where else "")
        # The subquery's own names of its source: the outer statement's names and a nested subquery's, which may
        # hide the source again, are no names of it.
        own_text = " ".join(condition for condition in where if "SELECT" not in condition)
        if table.file:
            self.seen.add("file source in a subquery")
        compared = self.named(column, scopes)
        same = [c for c, k in inner if k == kind]
        if rng.random() < 0.5:
            if not same:
                return None
            self.seen.add("in subquery")
            return "%s %s (SELECT %s%s)" % (compared, rng.choice(["IN", "NOT IN"]), self.named(rng.choice(same), own),
                                            tail)
        # An aggregate over no rows is NULL in SQLite and in the engine: the comparison keeps no row. COUNT of
        # no rows is 0 in both, for each outer row.
        if not self.distinct and rng.random() < 0.5:
            pairs = [(a, c) for a, k in inner for c, ok in visible if ok == k]
            if not correlated and pairs and rng.random() < 0.8:
                # Mostly correlated: the outer rows without rows of their own count 0.
                a, c = rng.choice(pairs)
                correlation = self.named("%s = %s" % (a, c), own)
                tail += (" AND " if where else " WHERE ") + correlation
                own_text += " " + correlation
                correlated = True
            self.seen.add("count subquery" + (", correlated" if correlated else ""))
            if kind != "i":
                ints = [c for c, k in scope if k == "i"]
                compared = self.named(rng.choice(ints), scopes) if ints and rng.random() < 0.5 else \
                    str(rng.choice(SQL_INTS))
            counted = "*" if rng.random() < 0.5 else self.named(rng.choice(inner)[0], own)
            if counted == "*" and table.file and "i" not in table.kinds and \
                    not re.search(r"\b%s\." % alias, own_text):
                # Detection cannot tell the header of a file of text columns alone: a name of it decides.
                counted = inner[0][0]
            return self.scalar_comparison(compared, "(SELECT COUNT(%s)%s)" % (counted, tail), "count subquery")
        if not same:
            return None
        functions = ["MIN", "MAX"] if self.distinct or kind == "s" else ["MIN", "MAX", "SUM", "AVG"]
        self.seen.add("scalar subquery")
        return self.scalar_comparison(compared, "(SELECT %s(%s)%s)" % (rng.choice(functions),
                                                                      self.named(rng.choice(same), own), tail),
                                      "scalar subquery")

    def scalar_comparison(self, value, subquery, feature):
        """`value op subquery`, or now and then its mirror `subquery op' value` (`>` for `<`)."""
        op = self.rng.choice(SQL_COMPARISONS)
        if self.rng.random() < 0.35:
            self.seen.add(feature + " on the left")
            return "%s %s %s" % (subquery, SQL_MIRRORED[op], value)
        return "%s %s %s" % (value, op, subquery)

    def compared_subqueries(self, scope):
        """Two scalar aggregate subqueries compared with each other, `(SELECT MAX(a.c0) ...) op (SELECT MIN(...)
        ...)`, each over a source of its own, correlated through "=" with an outer column or not; both of integers
        or both of strings. COUNT gives 0 to an outer row without rows of its own, the others no value (NULL),
        which keeps the row for no operator."""
        rng = self.rng
        kind = "s" if rng.random() < 0.25 else "i"
        sides = []
        for _ in range(2):
            side = self.compared_side(scope, kind)
            if side is None:
                return None
            sides.append(side)
        self.seen.add("two subqueries compared")
        return "%s %s %s" % (sides[0], rng.choice(SQL_COMPARISONS), sides[1])

    def compared_side(self, scope, kind):
        """One side of `compared_subqueries`: a subquery whose one item is an aggregate of `kind`, or None."""
        rng = self.rng
        table = rng.choice(self.tables)
        alias = self.alias("a")
        inner = [("%s.c%d" % (alias, i), k) for i, k in enumerate(table.kinds)]
        same = [c for c, k in inner if k == kind]
        where = []
        pairs = [(a, c) for a, k in inner for c, ok in scope if ok == k]
        if pairs and rng.random() < 0.6:
            where.append("%s = %s" % rng.choice(pairs))
            self.seen.add("two subqueries compared, correlated")
        if rng.random() < 0.3:
            column, k = rng.choice(inner)
            where.append("%s %s %s" % (column, rng.choice(SQL_COMPARISONS), self.literal(k)))
        # A bag's COUNT, SUM and AVG count repeated rows, which "-d" makes one: sets compare MIN and MAX only.
        functions = ["MIN", "MAX"] if self.distinct or kind == "s" else ["COUNT", "SUM", "MIN", "MAX", "AVG"]
        function = rng.choice(functions)
        if function == "COUNT":
            self.seen.add("two subqueries compared, count")
            counted = "*" if rng.random() < 0.5 else rng.choice(inner)[0]
            # Detection cannot tell the header of a file of text columns alone: a name of it decides.
            if counted == "*" and table.file and "i" not in table.kinds and not where:
                counted = inner[0][0]
            item = "COUNT(%s)" % counted
        elif not same:
            return None
        else:
            item = "%s(%s)" % (function, rng.choice(same))
        return "(SELECT %s FROM @%s@ AS %s%s)" % (item, table.name, alias,
                                                  " WHERE " + " AND ".join(where) if where else "")

    def joined_derived_case(self):
        """A derived table over a join whose items are lone columns without AS (mostly of names both sources
        have, `a1.c0, a2.c0`), some named by AS as another column is, or `*`, read by those names, qualified or
        not: a name reads the first item of it, as SQL names a lone column by its name alone."""
        rng = self.rng
        sources = [self.source(1) for _ in range(rng.choice([2, 2, 3]))]
        scope = [c for _, _, columns in sources for c in columns]
        conditions = []
        for i in range(1, len(sources)):
            # Joined on a column of the same name where there is one.
            pairs = [(a, b) for a in sources[i][2] for b in sources[i - 1][2]
                     if a[1] == b[1] and a[0].split(".")[1] == b[0].split(".")[1]]
            pairs = pairs or [(a, b) for a in sources[i][2] for b in sources[i - 1][2] if a[1] == b[1]]
            if pairs and rng.random() < 0.8:
                a, b = rng.choice(pairs)
                conditions.append("%s = %s" % (a[0], b[0]))
        if rng.random() < 0.3:
            conditions.append(self.simple_condition(scope))
        if rng.random() < 0.2:
            items = None
            given = [(c.split(".")[1], k) for c, k in scope]
            self.seen.add("derived join, star")
        else:
            names = sorted({c.split(".")[1] for c, _ in scope})
            items, given = [], []
            for _ in range(rng.randint(2, 4)):
                column, kind = rng.choice(scope)
                if rng.random() < 0.2:
                    name = rng.choice(names)
                    items.append("%s AS %s" % (column, name))
                else:
                    name = column.split(".")[1]
                    items.append(column)
                given.append((name, kind))
        if len(set(n for n, _ in given)) < len(given):
            self.seen.add("derived join, shared name")
        text = "SELECT %s FROM %s" % ("*" if items is None else ", ".join(items), ", ".join(t for t, _, _ in sources))
        if conditions:
            text += " WHERE " + " AND ".join(conditions)
        if not self.unused_allowed(text, sources, [(item, None) for item in items or []]):
            raise Unplaceable()
        alias = self.alias("d")
        # The first item of each name: the one the name reads.
        first = {}
        for name, kind in given:
            first.setdefault(name, kind)
        read = rng.sample(sorted(first), rng.randint(1, min(3, len(first))))
        unqualified = rng.random() < 0.3
        if unqualified:
            self.seen.add("derived join, unqualified name")
        columns = [name if unqualified else "%s.%s" % (alias, name) for name in read]
        outer = "SELECT %s FROM (%s) AS %s" % (", ".join("%s AS o%d" % (c, i) for i, c in enumerate(columns)), text,
                                               alias)
        if rng.random() < 0.4:
            column = rng.choice(read)
            outer += " WHERE %s %s %s" % (column if unqualified else "%s.%s" % (alias, column),
                                          rng.choice(SQL_COMPARISONS), self.literal(first[column]))
        self.seen.add("derived join")
        return SqlCase(self.tables, outer, self.distinct, 0, [], self.seen, "")

    def file_tables(self):
        """Marks some tables as CSV files, each read one way wherever the statement names it."""
        for table in self.tables:
            if self.rng.random() < 0.35:
                table.file = self.rng.choice(SQL_FILE_SOURCES)
                self.seen.add("file source " + table.file)
                if "i" not in table.kinds:
                    self.seen.add("file source of text columns")

    def file_sources_named(self, text, sources):
        """Whether every file source of text columns alone has a column named in `text`: the header of such a
        file is its first row only when the statement names a column of it."""
        files = {"@%s@" % t.name for t in self.tables if t.file and "i" not in t.kinds}
        for source, alias, _ in sources:
            if source.split(" AS ")[0] in files and not re.search(r"\b%s\." % alias, outside_hiding(text, alias)):
                return False
        return True

    def subquery_alias(self, scope, compared):
        """(the alias of a WHERE subquery's source, the outer columns it can correlate with): now and then the
        alias of the outer column `compared` with it, which hides that outer source inside the subquery (the outer
        source stays named outside it)."""
        if self.rng.random() < 0.2:
            alias = compared.split(".")[0]
            self.seen.add("subquery source hides an outer one")
            return alias, [(c, k) for c, k in scope if c.split(".")[0] != alias]
        return self.alias("a"), scope


def outside_hiding(text, alias):
    """The text without the subqueries that name a source of their own `alias`: there the name is that source's,
    not the outer one's."""
    kept, at = [], 0
    while True:
        start = text.find("(SELECT ", at)
        if start < 0:
            return "".join(kept) + text[at:]
        depth, end = 0, start
        for end in range(start, len(text)):
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            if depth == 0:
                break
        span = text[start:end + 1]
        if re.search(r"\bAS %s\b" % re.escape(alias), span):
            kept.append(text[at:start])
        else:
            kept.append(text[at:start + 1])
            end = start
        at = end + 1


# File sources: a table may be a CSV file of its rows (header c0, c1, ...), read in FROM as a quoted path or by
# "&read_csv". A file of text columns alone has a header that detection cannot tell; the statement's names
# decide it, so such a source is always named.
SQL_FILE_SOURCES = ["quoted", "read_csv"]


def sql_file_source(table):
    path = "%s/%s.csv" % (FILES_DIR, table.name)
    return "'%s'" % path if table.file == "quoted" else "&read_csv('%s';)" % path


def write_sql_files(case, folder):
    import csv
    import os
    for table in case.tables:
        if table.file:
            with open(os.path.join(folder, table.name + ".csv"), "w", newline="") as out:
                writer = csv.writer(out, lineterminator="\n")
                writer.writerow(["c%d" % i for i in range(len(table.kinds))])
                writer.writerows(table.rows)


def generate_sql(seed, known_faults=(), attempts=20):
    """A case for the seed: most statements that give no row are replaced by another, and a LIMIT is set below
    the number of rows, mostly, so that it chooses."""
    for attempt in range(attempts):
        rng = random.Random(seed * 1000 + attempt)
        try:
            case = SqlGenerator(seed * 1000 + attempt, known_faults).case()
        except Unplaceable:
            continue
        rows = len(sqlite_rows(case))
        if rows == 0 and rng.random() < 0.6 and attempt + 1 < attempts:
            continue
        if case.limit:
            case.limit = rng.randint(1, min(rows - 1, 1024)) if rows > 1 and rng.random() < 0.8 else case.limit
            case.tail = re.sub(r"LIMIT \d+$", "LIMIT %d" % case.limit, case.tail)
        return case
    return None


def sqlite_rows(case):
    """The rows SQLite gives for the case (over the tables' distinct rows under "-d")."""
    import sqlite3
    connection = sqlite3.connect(":memory:")
    for table in case.tables:
        columns = ", ".join("c%d %s" % (i, "INTEGER" if k == "i" else "TEXT") for i, k in enumerate(table.kinds))
        connection.execute("CREATE TABLE %s (%s)" % (table.name, columns))
        rows = sorted(set(table.rows)) if case.distinct else table.rows
        connection.executemany("INSERT INTO %s VALUES (%s)" % (table.name, ", ".join("?" * len(table.kinds))),
                               rows)
    return [normalize(r) for r in connection.execute(case.text(engine=False)).fetchall()]


def sql_engine_result(zelkordb, case, threads):
    """(the engine's rows of `query`, normalized, a description of what a later request changed or None)."""
    with sql_files(case) as folder:
        db, keys = sql_engine_db(zelkordb, case, threads, folder)
        first = read_tables(db, keys)
        changed = follow_up(db) or stored_change(first, read_tables(db, keys))
        return [normalize(r) for key in keys for r in first[key]], changed


@contextlib.contextmanager
def sql_files(case):
    """A folder holding the case's tables that are read from files, removed at the end."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="zelkor_sql_files_")
    try:
        write_sql_files(case, folder)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def sql_engine_db(zelkordb, case, threads, folder, copy_to=""):
    """(a db that has loaded the case's tables and run its statement, the keys of the statement's result); with
    `copy_to`, the statement is copied to that CSV path instead, and there are no keys."""
    import numpy as np
    import pandas as pd
    flags = {"-t": str(threads)}
    if case.distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    for table in case.tables:
        if table.file:
            continue
        frame = pd.DataFrame({"c%d" % i: np.array([r[i] for r in table.rows], dtype=np.int64 if k == "i" else object)
                              for i, k in enumerate(table.kinds)})
        db.load_df(frame, table.name)
    text = case.text().replace(FILES_DIR, folder)
    if copy_to:
        db.sql("COPY (%s) TO '%s' ()" % (text, copy_to))
        return db, []
    if case.alias:
        db.sql(text, alias=case.alias, overwrite=case.overwrite)
        keys = [key for key in db.get_output_predicates() if key[0] == case.alias]
    else:
        db.sql(text)
        keys = [key for key in db.get_output_predicates() if key[0] == "query"]
    return db, keys


def sql_problem(case, expected, actual):
    """None when the engine's rows are SQLite's (as bags; as sets under "-d"), or rows a LIMIT may keep of them:
    as many as the limit allows, every row ordered before the last kept one as often as SQLite has it, none
    ordered after it (rows tied with it may be any of them)."""
    if case.distinct and len(actual) != len(set(actual)):
        return "duplicate rows under -d"
    full = collections.Counter(set(expected) if case.distinct else expected)
    got = collections.Counter(actual)
    if not case.limit:
        return None if got == full else "rows (engine not sqlite) " + counts_text(full, got)
    keys = [(p, 1 if d == "ASC" else -1) for p, d in case.order]

    def comparison(a, b):
        for position, sign in keys:
            if a[position] != b[position]:
                return sign if a[position] > b[position] else -sign
        return 0
    ranked = sorted(full.elements(), key=functools.cmp_to_key(comparison))
    kept = min(case.limit, len(ranked))
    extra = got - full
    if extra:
        return "rows sqlite does not give %s" % sorted(map(repr, extra))[:5]
    if len(actual) != kept:
        return "kept %d rows where LIMIT keeps %d of %d" % (len(actual), kept, len(ranked))
    if kept:
        cutoff = ranked[kept - 1]
        before = collections.Counter(r for r in ranked if comparison(r, cutoff) < 0)
        missing = before - got
        late = [r for r in got if comparison(r, cutoff) > 0]
        if missing or late:
            return "not the first rows by the order: missing %s, kept %s" % (sorted(map(repr, missing))[:5],
                                                                          sorted(map(repr, late))[:5])
    return None


def alias_rows(case):
    """The rows the alias's table holds after the statement: the statement's rows, after the old rows without
    overwrite."""
    rows = sqlite_rows(case)
    if case.overwrite:
        return rows
    old = next(t for t in case.tables if t.name == case.alias).rows
    return [normalize(r) for r in old] + rows


def copy_names(case):
    """The header of the case's COPY: sqlite3's names of the columns (cursor.description); where two columns
    share one, a lone column without AS keeps it only if no other item (an AS name, an item's text) has it and no
    earlier column kept it, and is named by its text otherwise (`x.b` beside `x.a AS b`; `x.a, y.a` as `a, y.a`,
    as earlier versions wrote it)."""
    import sqlite3
    connection = sqlite3.connect(":memory:")
    for table in case.tables:
        columns = ", ".join("c%d" % i for i in range(len(table.kinds)))
        connection.execute("CREATE TABLE %s (%s)" % (table.name, columns))
    names = [d[0] for d in connection.execute(case.text(engine=False)).description]
    given = collections.Counter(name for name, text in zip(names, case.copy_columns) if text is None)
    kept = set()
    header = []
    for name, text in zip(names, case.copy_columns):
        if text is not None and (given[name] or name in kept):
            header.append(text)
        else:
            kept.add(name)
            header.append(name)
    return header


def csv_field(text):
    """A field of a written CSV file as the engine's value: an integer, a number, else the text."""
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    if re.fullmatch(r"-?\d+\.\d+", text):
        return normalize((float(text),))[0]
    return text


def copy_result(zelkordb, case, threads, names):
    """(the rows the case's COPY wrote, ordered as `names`, read with Python's csv, or a description of a fault)."""
    import csv
    import glob
    import os
    with sql_files(case) as folder:
        sql_engine_db(zelkordb, case, threads, folder, copy_to=os.path.join(folder, "out.csv"))
        rows = []
        for path in sorted(glob.glob(os.path.join(folder, "out.csv", "*.csv"))):
            with open(path, newline="") as f:
                lines = list(csv.reader(f))
            header = lines[0] if lines else []
            ordered = header if case.statement.startswith("SELECT * ") else names
            if sorted(header) != sorted(names) or header != ordered:
                return None, "header %r, not %r" % (header, names)
            rows += [normalize(tuple(csv_field(line[header.index(n)]) for n in names)) for line in lines[1:]]
        return rows, None


def check_copy(zelkordb, case, threads_list):
    names = copy_names(case)
    if len(set(names)) != len(names) or any(":" in name for name in names):
        # Two columns named alike also by their texts are numbered, and sqlite3 numbers those of a derived
        # table its own way.
        return None
    expected = sqlite_rows(case)
    for threads in threads_list:
        try:
            actual, problem = copy_result(zelkordb, case, threads, names)
        except Exception as error:  # a refused valid statement is a mismatch too
            return "-t %d: %s: %s" % (threads, type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        problem = problem or sql_problem(case, expected, actual)
        if problem:
            return "-t %d: COPY: %s" % (threads, problem)
    return None


def check_sql(zelkordb, case, threads_list):
    if case.copy_columns is not None:
        return check_copy(zelkordb, case, threads_list)
    expected = alias_rows(case) if case.alias else sqlite_rows(case)
    for threads in threads_list:
        try:
            actual, changed = sql_engine_result(zelkordb, case, threads)
        except Exception as error:  # a refused valid statement is a mismatch too
            return "-t %d: %s: %s" % (threads, type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        if changed:
            return "-t %d: %s" % (threads, changed)
        problem = sql_problem(case, expected, actual)
        if problem:
            return "-t %d: %s" % (threads, problem)
    return None


def sql_candidates(case):
    """The case without one row of a table (every table keeps a row: an empty frame has no column types)."""
    for t, table in enumerate(case.tables):
        if len(table.rows) < 2:
            continue
        if len(table.rows) > 4:
            for part in (table.rows[:len(table.rows) // 2], table.rows[len(table.rows) // 2:]):
                smaller = copy.deepcopy(case)
                smaller.tables[t].rows = list(part)
                yield smaller
        for i in range(len(table.rows)):
            smaller = copy.deepcopy(case)
            del smaller.tables[t].rows[i]
            yield smaller


def sql_features(case):
    seen = set(case.seen)
    if any(isinstance(v, str) and len(v) > 11 for t in case.tables for r in t.rows for v in r):
        seen.add("long string")
    return seen


# ---------------------------------------------------------------------------------------------------------------
# Requests mode: sequences of requests on one db over stored predicates
# ---------------------------------------------------------------------------------------------------------------

@dataclass
class Request:
    facts: dict  # predicate -> rows, each stored as often as written
    layers: list  # lists of rules, lowest first; a layer whose rules read their own heads is a recursion
    queried: list  # the predicates kept after the request besides those stored before it
    # Before the request: the predicates `remove_table` deletes, then predicate -> rows of a frame `load_df` adds
    # to what the predicate stores (under its own name as the alias).
    removed: list = field(default_factory=list)
    frames: dict = field(default_factory=dict)


@dataclass
class Sequence:
    """Requests run one after the other on one db; after each, every queried predicate is compared (as bags
    without "-d"). A predicate is a set in a request whose recursion makes it one, and keeps the rows it then
    holds, once each; later requests that do not recurse over it add and derive rows as into any bag."""
    arities: dict
    requests: list
    distinct: bool = False
    shapes: set = field(default_factory=set)
    mode: str = "requests"

    def request_text(self, request):
        lines = []
        for pred in sorted(request.facts):
            for row in request.facts[pred]:
                lines.append(pred + ("(" + ",".join(value_text(v) for v in row) + ")" if row else "") + ".")
        lines += [rule_text(rule) for layer in request.layers for rule in layer]
        for pred in request.queried:
            arity = self.arities[pred]
            lines.append(pred + ("(" + ",".join("Q%d" % i for i in range(arity)) + ")" if arity else "") + "?")
        return "\n".join(lines) + "\n"

    def description(self):
        out = ["% flags: " + ("-d" if self.distinct else "(none)")]
        for i, request in enumerate(self.requests):
            out.append("%% request %d:" % (i + 1))
            for pred in request.removed:
                out.append("%% db.remove_table(%r, %d)" % (pred, self.arities[pred]))
            for pred, rows in sorted(request.frames.items()):
                out.append("%% db.load_df(frame of %r, %r)" % (rows, pred))
            out.append(self.request_text(request).rstrip("\n"))
        return "\n".join(out) + "\n"


def is_recursion(layer):
    heads = {rule.head.pred for rule in layer}
    return any(isinstance(l, Atom) and l.pred in heads for rule in layer for l in rule.body)


def sequence_results(sequence):
    """For each request, predicate -> Counter of the rows stored after it (counts 1 under "-d")."""
    stored = {}
    out = []
    for request in sequence.requests:
        for pred in request.removed:
            stored.pop(pred, None)
        for pred, rows in request.frames.items():
            stored.setdefault(pred, collections.Counter()).update(tuple(r) for r in rows)
        before = set(stored)
        for pred, rows in request.facts.items():
            stored.setdefault(pred, collections.Counter()).update(tuple(r) for r in rows)
        for layer in request.layers:
            program = Program(dict(sequence.arities), {}, layer, mode="sets" if sequence.distinct else "bag")
            heads = {rule.head.pred for rule in layer}
            if sequence.distinct or is_recursion(layer):
                reference = Reference(program)
                for pred, counts in stored.items():
                    reference.db[pred] = set(counts)
                reference.run([layer])
                for pred in heads:
                    stored[pred] = collections.Counter(reference.db[pred])
            else:
                reference = BagReference(program)
                for pred, counts in stored.items():
                    reference.counts[pred] = collections.Counter(counts)
                    reference.db[pred] = set(counts)
                reference.run([layer])
                for pred in heads:
                    stored[pred] = reference.counts[pred]
        if sequence.distinct:
            stored = {pred: collections.Counter(set(counts)) for pred, counts in stored.items()}
        # A predicate stored before stays, queried or not; one the request made stays only when queried, and a
        # queried one is stored even without rows.
        stored = {pred: counts for pred, counts in stored.items() if pred in request.queried or pred in before}
        for pred in request.queried:
            stored.setdefault(pred, collections.Counter())
        out.append({pred: collections.Counter({normalize(r): n for r, n in counts.items()})
                    for pred, counts in stored.items()})
    return out


class RequestGenerator:
    """Stored e0/2, e1/1 and p/1 over a few small integers; requests add facts, join stored predicates into new
    heads (or again into an earlier one), or recurse: over the stored p, or into a closure of their own, with a
    rule that never fires beside it."""

    def __init__(self, seed, known_faults=()):
        self.rng = random.Random(seed)
        self.known = set(known_faults)
        self.arities = {"e0": 2, "e1": 1, "p": 1}
        self.shapes = set()
        self.stored = []
        self.recursive_heads = set()  # heads of an earlier recursion
        self.recursion_reads = set()  # predicates an earlier recursion read

    def rows(self, pred, count):
        return [tuple(self.rng.randint(0, 5) for _ in range(self.arities[pred])) for _ in range(count)]

    def facts(self):
        rng = self.rng
        out = {}
        for pred in rng.sample(["e0", "e1", "p"], rng.randint(1, 3)):
            if pred in self.recursive_heads and "set_mark_outlives_recursion" not in self.known:
                continue
            rows = self.rows(pred, rng.randint(1, 5))
            rows += [rng.choice(rows) for _ in range(rng.randint(0, 2))]  # repeats: a bag counts them
            out[pred] = rows
            if pred in self.recursive_heads:
                self.shapes.add("bag after recursion")
        return out

    def readable(self):
        out = [p for p in self.stored if p not in self.recursion_reads or "join_table_reappended" in self.known]
        if "set_mark_outlives_recursion" not in self.known:
            out = [p for p in out if p not in self.recursive_heads]
        return out

    def join(self, index):
        """A non-recursive rule over stored predicates, every variable named twice (each row counts)."""
        rng = self.rng
        readable = self.readable()
        binary = [p for p in readable if self.arities[p] == 2]
        unary = [p for p in readable if self.arities[p] == 1]
        X, Y, Z = Var("X"), Var("Y"), Var("Z")
        shapes = []
        if binary and unary:
            shapes.append(([Atom(rng.choice(binary), [X, Y]), Atom(rng.choice(unary), [X])], [X, Y]))
            shapes.append(([Atom(rng.choice(unary), [X]), Atom(rng.choice(binary), [X, Y])], [X, Y]))
            shapes.append(([Atom(rng.choice(binary), [X, Y]), Atom(rng.choice(unary), [Y]),
                            Atom(rng.choice(unary), [X], negative=True)], [X, Y]))
        if binary:
            shapes.append(([Atom(rng.choice(binary), [X, Y]), Atom(rng.choice(binary), [Y, Z])], [X, Z]))
        if len(unary) >= 1:
            shapes.append(([Atom(rng.choice(unary), [X]), Atom(rng.choice(unary), [X])], [X]))
        if not shapes:
            return None
        body, head_terms = rng.choice(shapes)
        earlier = [p for p in self.stored if p.startswith("q") and self.arities[p] == len(head_terms) and
                   p not in self.recursive_heads and all(l.pred != p for l in body)]
        if earlier and rng.random() < 0.3:
            head = rng.choice(earlier)  # derived again: its rows grow
            self.shapes.add("derive again")
        else:
            head = "q%d" % index
            self.arities[head] = len(head_terms)
        self.shapes.add("join request")
        if any(l.pred in self.recursive_heads for l in body):
            self.shapes.add("bag after recursion")
        return [[Rule(Atom(head, head_terms), body)]]

    def recursion(self, index):
        rng = self.rng
        X, Y, Z = Var("X"), Var("Y"), Var("Z")
        layers = []
        if "set_mark_outlives_recursion" in self.known and rng.random() < 0.6:
            head = "p"
            own = [Rule(Atom("p", [Y]), [Atom("p", [X]), Atom("e0", [X, Y])])]
            self.shapes.add("recursion over a stored bag")
        elif rng.random() < 0.5:
            head = "t%d" % index
            self.arities[head] = 2
            own = [Rule(Atom(head, [X, Y]), [Atom("e0", [X, Y])]),
                   Rule(Atom(head, [X, Y]), [Atom(head, [X, Z]), Atom("e0", [Z, Y])])]
            self.shapes.add("closure request")
        else:
            # Reachability from a fact of the request itself.
            head = "t%d" % index
            self.arities[head] = 1
            own = [Rule(Atom(head, [Y]), [Atom(head, [X]), Atom("e0", [X, Y])])]
            self.start = {head: [(rng.randint(0, 2),)]}
            self.shapes.add("reach request")
        if rng.random() < 0.6:
            # A rule that never fires: its helper is empty (no edge reaches past 5).
            helper = "z%d" % index
            self.arities[helper] = 1
            layers.append([Rule(Atom(helper, [X]), [Atom("e0", [X, Y]), Cmp(Y, ">", Const(50))])])
            terms = [X] if head == "p" else [X, Y]
            own.append(Rule(Atom(head, terms), [Atom(head, terms), Atom(helper, [X])]))
            self.shapes.add("unfirable rule in a request")
        layers.append(own)
        self.recursive_heads.add(head)
        self.recursion_reads.add("e0")
        self.shapes.add("recursive request")
        return layers

    def sequence(self):
        rng = self.rng
        distinct = rng.random() < 0.3
        requests = []
        # Until those faults are fixed, later requests keep off the recursion's heads and what it read.
        recursive_at = rng.randint(1, 3) if rng.random() < 0.8 else -1
        for index in range(rng.randint(3, 5)):
            earlier = set(self.stored)
            facts = self.facts() if index == 0 or rng.random() < 0.6 else {}
            layers = []
            if index == recursive_at:
                self.start = {}
                layers = self.recursion(index)
                facts.update(self.start)
                if rng.random() < 0.5:
                    # A chain given with the recursion: one pass per edge over a predicate complete from the start.
                    facts["e0"] = facts.get("e0", []) + [(n, n + 1) for n in range(5)]
                    self.shapes.add("chain with the recursion")
            elif index > 0 and rng.random() < 0.7:
                layers = self.join(index) or []
            for pred in facts:
                if pred not in self.stored:
                    self.stored.append(pred)
            heads = [r.head.pred for layer in layers for r in layer]
            for pred in heads:
                if pred not in self.stored and not pred.startswith("z"):
                    self.stored.append(pred)
            for rule in (r for layer in layers for r in layer):
                for literal in rule.body:
                    if isinstance(literal, Atom) and literal.pred not in self.stored and \
                            not literal.pred.startswith("z"):
                        self.stored.append(literal.pred)
            # Every predicate the request makes is queried; one stored before stays without.
            queried = [p for p in self.stored if p not in earlier or rng.random() < 0.7] or self.stored[:1]
            requests.append(Request(facts, layers, queried))
        if len(requests) >= 2:
            self.shapes.add("sequence")
        if distinct:
            self.shapes.add("distinct")
        return Sequence(dict(self.arities), requests, distinct, set(self.shapes))


class StoredRowsGenerator:
    """Requests over stored predicates of no, one and two columns (f0, g0; a1, b1; e2), stated with repeats, derived
    (again into an earlier head too), appended (facts, a frame) and removed between requests; later requests read
    them first, second, negated (a negated fact too) and in aggregate bodies, and recurse over them: recursions that
    cannot fire (their other atom is empty: `f0 :- f0, z0.`), recursions whose heads read a 0-ary predicate second
    (`g0 :- g0, f0.`), and recursions that fire (a closure, a reach from a stored bag, a 0-ary head one of whose
    rules fires)."""

    STATED = ["f0", "g0", "a1", "b1", "e2"]

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.arities = {"f0": 0, "g0": 0, "a1": 1, "b1": 1, "e2": 2, "z0": 0, "z1": 1, "z2": 2}
        self.shapes = set()
        self.stored = []
        self.loaded = set()  # aliases a frame holds until remove_table frees them
        self.index = 0

    def rows(self, pred, count):
        arity = self.arities[pred]
        return [tuple(self.rng.randint(0, 4) for _ in range(arity)) for _ in range(count)]

    def facts(self):
        rng = self.rng
        out = {}
        for pred in rng.sample(self.STATED, rng.randint(1, 4)):
            rows = self.rows(pred, 1 if self.arities[pred] == 0 else rng.randint(1, 5))
            rows += [rng.choice(rows) for _ in range(rng.randint(0, 2))]
            out[pred] = rows
            if pred in self.stored:
                self.shapes.add("appended facts")
            if len(rows) > len(set(rows)):
                self.shapes.add("repeated %d-ary fact" % self.arities[pred])
        return out

    def new_head(self, arity):
        self.index += 1
        head = "d%d_%d" % (arity, self.index)
        self.arities[head] = arity
        return head

    def readers(self):
        """Non-recursive rules over what is stored (or was never stated), each of one of the reading shapes."""
        rng = self.rng
        X, Y = Var("X"), Var("Y")
        zero = rng.choice(["f0", "g0"])
        one = rng.choice(["a1", "b1"])
        other = "b1" if one == "a1" else "a1"
        shapes = {
            "0-ary read first": ([Atom(zero, []), Atom(one, [X])], [X]),
            "0-ary read second": ([Atom(one, [X]), Atom(zero, [])], [X]),
            "0-ary read between": ([Atom("e2", [X, Y]), Atom(zero, []), Atom(one, [Y])], [X, Y]),
            "0-ary negated": ([Atom(one, [X]), Atom(zero, [], negative=True)], [X]),
            "1-ary negated": ([Atom("e2", [X, Y]), Atom(one, [Y], negative=True)], [X, Y]),
            "negated fact": ([Atom(one, [X]), Atom(other, [Const(rng.randint(0, 4))], negative=True)], [X]),
            "negated 2-ary fact": ([Atom(one, [X]), Atom("e2", [Const(rng.randint(0, 2)), Const(rng.randint(0, 2))],
                                                         negative=True)], [X]),
            "1-ary read second": ([Atom("e2", [X, Y]), Atom(one, [Y])], [X, Y]),
            "0-ary head": ([Atom(one, [X]), Atom("e2", [X, Y]), Atom(other, [Y])], []),
            "0-ary head of 0-ary atoms": ([Atom(zero, []), Atom("g0" if zero == "f0" else "f0", [])], []),
        }
        rules = []
        for _ in range(rng.randint(1, 2)):
            label = rng.choice(sorted(shapes))
            body, head_terms = shapes[label]
            earlier = [p for p in self.stored if p.startswith("d%d_" % len(head_terms))]
            if earlier and rng.random() < 0.3:
                head = rng.choice(earlier)
                self.shapes.add("derive again")
            else:
                head = self.new_head(len(head_terms))
            self.shapes.add(label)
            rules.append(Rule(Atom(head, head_terms), copy.deepcopy(body)))
        if rng.random() < 0.4:
            rules.append(self.aggregate())
        return [rules]

    def aggregate(self):
        rng = self.rng
        X, Y, N = Var("X"), Var("Y"), Var("N")
        zero = rng.choice(["f0", "g0"])
        one = rng.choice(["a1", "b1"])
        function = rng.choice(["count", "sum", "min", "max"])
        forms = [
            ("0-ary in aggregate first", [], Agg([function], [N], [X], [], [Atom(zero, []), Atom(one, [X])])),
            ("0-ary in aggregate second", [], Agg([function], [N], [X], [], [Atom(one, [X]), Atom(zero, [])])),
            ("0-ary negated in aggregate", [], Agg([function], [N], [X], [],
                                                   [Atom(one, [X]), Atom(zero, [], negative=True)])),
            ("grouped aggregate", [X], Agg([function], [N], [Y], [X], [Atom("e2", [X, Y]), Atom(zero, [])])),
        ]
        label, groups, agg = rng.choice(forms)
        self.shapes.add(label)
        head = self.new_head(len(groups) + 1)
        return Rule(Atom(head, groups + [N]), [agg])

    def recursion(self):
        rng = self.rng
        X, Y, Z = Var("X"), Var("Y"), Var("Z")
        forms = ["cannot fire", "0-ary reads 0-ary", "closure", "reach from a stored bag", "0-ary head fires"]
        label = rng.choice(forms)
        if label == "cannot fire":
            pred = rng.choice(["f0", "g0", "a1", "e2"])
            terms = [X, Y][:self.arities[pred]]
            # Never stated, so empty: z0, or z1(X) beside a head of columns.
            empty = Atom("z1", [X]) if terms and rng.random() < 0.5 else Atom("z0", [])
            body = [empty, Atom(pred, terms)] if rng.random() < 0.5 else [Atom(pred, terms), empty]
            self.shapes.add("recursion that cannot fire over %d-ary" % self.arities[pred])
            layer = [Rule(Atom(pred, terms), body)]
            if rng.random() < 0.4:
                # A second recursion of the same request whose head reads the first one second.
                other = "g0" if pred == "f0" else "f0"
                layer.append(Rule(Atom(other, []), [Atom(other, []), Atom(pred, terms)]))
                self.shapes.add("second 0-ary recursion reads it")
            return [layer]
        if label == "0-ary reads 0-ary":
            head, read = rng.sample(["f0", "g0"], 2)
            self.shapes.add(label)
            return [[Rule(Atom(head, []), [Atom(head, []), Atom(read, [])])]]
        if label == "closure":
            head = self.new_head(2)
            self.shapes.add(label)
            body = [Atom(head, [X, Y]), Atom("e2", [Y, Z])]
            if rng.random() < 0.5:
                body.insert(rng.randint(1, 2), Atom(rng.choice(["f0", "g0"]), []))
                self.shapes.add("0-ary read in a recursion that fires")
            return [[Rule(Atom(head, [X, Y]), [Atom("e2", [X, Y])]), Rule(Atom(head, [X, Z]), body)]]
        if label == "reach from a stored bag":
            head = rng.choice(["a1", "b1"])
            self.shapes.add(label)
            return [[Rule(Atom(head, [Y]), [Atom(head, [X]), Atom("e2", [X, Y])])]]
        head = rng.choice(["f0", "g0"])
        self.shapes.add(label)
        return [[Rule(Atom(head, []), [Atom(rng.choice(["a1", "b1"]), [X]), Atom("e2", [X, Y])]),
                 Rule(Atom(head, []), [Atom(head, []), Atom("f0" if head == "g0" else "g0", [])])]]

    def sequence(self):
        rng = self.rng
        distinct = rng.random() < 0.3
        requests = []
        for index in range(rng.randint(3, 5)):
            removed = []
            frames = {}
            if index > 0 and self.stored and rng.random() < 0.2:
                pred = rng.choice(self.stored)
                removed.append(pred)
                self.stored.remove(pred)
                self.loaded.discard(pred)
                self.shapes.add("removed")
            if index > 0 and not distinct and rng.random() < 0.15:
                pred = rng.choice(["a1", "b1", "e2"])
                if pred not in self.loaded and pred not in removed:
                    frames[pred] = self.rows(pred, rng.randint(1, 3))
                    self.loaded.add(pred)
                    self.shapes.add("appended frame")
            earlier = set(self.stored) | set(frames)
            facts = self.facts() if index == 0 or rng.random() < 0.6 else {}
            # A reader of a predicate that the request's recursion derives reads it as the recursion leaves it: the
            # readers come after the recursion.
            layers = []
            if index > 0 and rng.random() < 0.6:
                layers += self.recursion()
            if index > 0 and rng.random() < 0.7:
                layers += self.readers()
            for pred in list(facts) + list(frames):
                if pred not in self.stored:
                    self.stored.append(pred)
            for rule in (r for layer in layers for r in layer):
                if rule.head.pred not in self.stored:
                    self.stored.append(rule.head.pred)
            queried = [p for p in self.stored if p not in earlier or rng.random() < 0.7] or self.stored[:1]
            requests.append(Request(facts, layers, queried, removed, frames))
        self.shapes.add("stored rows sequence")
        if distinct:
            self.shapes.add("distinct")
        return Sequence(dict(self.arities), requests, distinct, set(self.shapes))


# The share of the requests mode's sequences that StoredRowsGenerator makes.
STORED_ROWS_SHARE = 0.5


def generate_requests(seed, known_faults=(), attempts=20):
    """A sequence whose results the reference can compute: one whose bags grow past its limit (a request joining a
    bag with itself again and again) is made again from a derived seed."""
    if random.Random("typed columns %d" % seed).random() < TYPED_SHARE:
        return TypedGenerator(seed * 1000, known_faults).sequence()
    stored_rows = random.Random("stored rows %d" % seed).random() < STORED_ROWS_SHARE
    for attempt in range(attempts):
        if stored_rows:
            sequence = StoredRowsGenerator(seed * 1000 + attempt).sequence()
            check_arities_of(sequence)
        else:
            sequence = RequestGenerator(seed * 1000 + attempt, known_faults).sequence()
        try:
            sequence_results(sequence)
        except Overflow:
            continue
        return sequence
    return None


def check_arities_of(sequence):
    program = Program(dict(sequence.arities), {}, [r for q in sequence.requests for l in q.layers for r in l])
    for request in sequence.requests:
        for pred, rows in request.facts.items():
            program.facts.setdefault(pred, []).extend(rows)
    check_arities(program)


def request_frame(rows, arity):
    import numpy as np
    import pandas as pd
    return pd.DataFrame({"c%d" % c: np.array([r[c] for r in rows], dtype=np.int64) for c in range(arity)})


def check_requests(zelkordb, sequence, threads_list):
    expected = sequence_results(sequence)
    for threads in threads_list:
        flags = {"-t": str(threads)}
        if sequence.distinct:
            flags["-d"] = ""
        try:
            db = zelkordb.db(flags)
            for i, request in enumerate(sequence.requests):
                for pred in request.removed:
                    db.remove_table(pred, sequence.arities[pred])
                for pred, rows in sorted(request.frames.items()):
                    db.load_df(request_frame(rows, sequence.arities[pred]), pred)
                db.run(sequence.request_text(request))
                keys = [(pred, sequence.arities[pred]) for pred in sorted(set(request.queried) | set(expected[i]))]
                tables = read_tables(db, keys)
                for (pred, _), rows in tables.items():
                    got = collections.Counter(normalize(r) for r in rows)
                    want = expected[i].get(pred, collections.Counter())
                    if got != want:
                        return "-t %d: after request %d %s (engine not reference) %s" % (
                            threads, i + 1, pred, counts_text(want, got))
            changed = follow_up(db) or stored_change(tables, read_tables(db, keys))
            if changed:
                return "-t %d: %s" % (threads, changed)
        except Exception as error:
            return "-t %d: %s: %s" % (threads, type(error).__name__, str(error).splitlines()[0] if str(error) else "")
    return None


def sequence_candidates(sequence):
    """The sequence without a request (not the last), a layer or a fact."""
    for i in range(len(sequence.requests) - 1):
        smaller = copy.deepcopy(sequence)
        del smaller.requests[i]
        yield smaller
    for i, request in enumerate(sequence.requests):
        for l in range(len(request.layers)):
            smaller = copy.deepcopy(sequence)
            del smaller.requests[i].layers[l]
            yield smaller
        for pred in sorted(request.facts):
            for k in range(len(request.facts[pred])):
                smaller = copy.deepcopy(sequence)
                del smaller.requests[i].facts[pred][k]
                yield smaller


# ---------------------------------------------------------------------------------------------------------------
# Requests mode over typed columns: a stored column of any type met by later facts, rules, frames and files
# ---------------------------------------------------------------------------------------------------------------

INT_RANGES = {"TINYINT": (-2 ** 7, 2 ** 7 - 1), "SMALLINT": (-2 ** 15, 2 ** 15 - 1), "INTEGER": (-2 ** 31, 2 ** 31 - 1),
              "BIGINT": (-2 ** 63, 2 ** 63 - 1), "UTINYINT": (0, 2 ** 8 - 1), "USMALLINT": (0, 2 ** 16 - 1),
              "UINTEGER": (0, 2 ** 32 - 1), "UBIGINT": (0, 2 ** 64 - 1)}
SIGNED_TYPES = ["TINYINT", "SMALLINT", "INTEGER", "BIGINT"]
UNSIGNED_TYPES = ["UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT"]
# The types whose columns take only rows of their own type.
OWN_TYPE_ONLY = {"STRING", "DATE", "TIMESTAMP", "BOOLEAN"}
TYPED_DTYPES = {"TINYINT": "int8", "SMALLINT": "int16", "INTEGER": "int32", "BIGINT": "int64", "UTINYINT": "uint8",
                "USMALLINT": "uint16", "UINTEGER": "uint32", "UBIGINT": "uint64", "FLOAT": "float32",
                "DOUBLE": "float64", "DECIMAL": "float64", "BOOLEAN": "bool", "DATE": "datetime64[ns]",
                "TIMESTAMP": "datetime64[ns]", "STRING": "object", "DECIMAL(18,17)": "float64"}
# The frame dtype of each type a frame can hold (DATE and the DECIMALs have none).
FRAME_TYPES = {t: d for t, d in TYPED_DTYPES.items() if t not in ("DATE", "DECIMAL", "DECIMAL(18,17)")}
DECIMAL_SCALE = 100  # DECIMAL(18,2): values are held unscaled
DECIMAL_LIMIT = 10 ** 18
DECIMAL_MISSING = 2 ** 63 - 1  # a DECIMAL's missing marker, unscaled
# The scale of each DECIMAL type: "DECIMAL" is DECIMAL(18,2); DECIMAL(18,17) holds no integer past 9, so the range
# facts and small integers that meet it can be past it.
DECIMAL_SCALES = {"DECIMAL": DECIMAL_SCALE, "DECIMAL(18,17)": 10 ** 17}
# Its values (unscaled) are halves and quarters, which the engine's division by the scale gives exactly.
DECIMAL17_VALUES = [150000000000000000, -225000000000000000, 975000000000000000, 0]
EPOCH = datetime.datetime(1970, 1, 1)
# Values of each type, held as the model holds them: DECIMAL unscaled, DATE in days, TIMESTAMP in microseconds.
# No type's largest value (its missing-value marker) is among them.
TYPED_VALUES = {
    "TINYINT": [-128, -5, -1, 0, 3], "SMALLINT": [-32768, -300, 2], "INTEGER": [-2147483648, -70000, 1],
    "BIGINT": [-9223372036854775808, -3000000000, 4], "UTINYINT": [0, 5, 127, 254], "USMALLINT": [300, 65534, 1],
    "UINTEGER": [3000000000, 4294967294, 2], "UBIGINT": [9223372036854775813, 18446744073709551614, 7],
    "FLOAT": [0.5, -1.25, 0.1, 3.0e38], "DOUBLE": [2.5, -0.5, 0.1, 1e300], "DECIMAL": [150, -250, 999999999999999, 0],
    "BOOLEAN": [True, False], "DATE": [18263, -1, -98615], "TIMESTAMP": [1577934245000000, -500000, 7289568000000000],
    "STRING": ["ann", "a_string_well_past_the_inline_size", "2020-01-02"],
}
# Fact literals: integers of every width and sign (a literal is the narrowest type that holds it, unsigned when not
# negative, and the largest value of a type is its marker, so 255 is USMALLINT), floats and texts, dates among them.
LITERAL_POOL = [0, 1, 5, 127, 254, 255, 300, 65535, -1, -5, -128, -129, -300, -32768, -70000, 3000000000,
                4294967295, -3000000000, -2147483649, -9223372036854775808, 2 ** 63 + 5, 2 ** 64 - 2,
                2.5, -0.5, 123456.75, "ann", "2020-01-02", "2021-03-04 05:06:07", "1969-12-31", "soon"]


# Literals aimed at a column of a type: integers as wide as its storage, texts of dates, integers for DECIMAL.
AIMED_LITERALS = {"BOOLEAN": [0, 1, 5, 254], "DATE": [-70000, -1, 40000, "2020-01-02", "1969-12-31", "soon",
                                                   "2021-03-04 05:06:07"],
                  "TIMESTAMP": [-3000000000, -1, 3000000000, "2020-01-02", "2021-03-04 05:06:07", "soon"],
                  "DECIMAL": [5, 300, -3000000000, -9223372036854775808, 2 ** 63 + 5, 2.5],
                  "FLOAT": [2.5, 5, -1, 3000000000]}


class TypeRefused(Exception):
    pass


def float32(value):
    import numpy as np
    return float(np.float32(value))


def literal_type(value):
    if isinstance(value, str):
        return "STRING"
    if isinstance(value, float):
        return "DOUBLE"
    for name in (UNSIGNED_TYPES if value >= 0 else SIGNED_TYPES):
        low, high = INT_RANGES[name]
        if low <= value < high:
            return name
    raise ValueError(value)


def meet_all(typed, unknown_ubigint=False, unknown_signed=False):
    """The one type that rows of (type, value) pairs take together in a column, or TypeRefused: a STRING, DATE,
    TIMESTAMP or BOOLEAN only with its own type, integers and floats as DOUBLE (FLOAT alone stays FLOAT), integers
    and DECIMAL(18,2) as DECIMAL when each integer fits it, and integers as the narrowest type that holds them all:
    UBIGINT with a signed type as BIGINT when every UBIGINT value fits it, as UBIGINT when no signed value is
    negative. Where UBIGINT values are not known when the rule is planned (read from a file) or the column stores
    UBIGINT already (`unknown_ubigint`), it is UBIGINT when no signed value is negative, else BIGINT, which refuses
    a value past it; signed values read from a file (`unknown_signed`) make it BIGINT where every UBIGINT value fits
    it."""
    kinds = {t for t, v in typed}
    if len(kinds) == 1:
        return kinds.pop()
    if kinds & OWN_TYPE_ONLY:
        raise TypeRefused(" and ".join(sorted(kinds)))
    if kinds & {"FLOAT", "DOUBLE"}:
        return "DOUBLE"
    ints = [(t, v) for t, v in typed if t in INT_RANGES]
    decimals = kinds & set(DECIMAL_SCALES)
    if len(decimals) > 1:
        raise ValueError("the generator does not meet two DECIMAL types")
    if decimals:
        decimal = decimals.pop()
        # An integer's missing marker stays missing where a row typed the DECIMAL (convert); where none did, it
        # refuses the DECIMAL as any value past it does, and the rows keep their own type.
        typed_by_rows = any(t == decimal and v is not None for t, v in typed)
        if any(abs(v) * DECIMAL_SCALES[decimal] >= DECIMAL_LIMIT and not (typed_by_rows and missing_marker(t, v))
               for t, v in ints):
            raise TypeRefused("an integer past " + decimal)
        return decimal
    signed = [t for t in kinds if t in SIGNED_TYPES]
    unsigned = [t for t in kinds if t in UNSIGNED_TYPES]
    widest_signed = max(signed, key=SIGNED_TYPES.index) if signed else None
    widest_unsigned = max(unsigned, key=UNSIGNED_TYPES.index) if unsigned else None
    if not signed or not unsigned:
        return widest_signed or widest_unsigned
    if widest_unsigned == "UBIGINT":
        fits = all(v <= INT_RANGES["BIGINT"][1] for t, v in ints if t == "UBIGINT")
        if fits and not unknown_ubigint:
            return "BIGINT"
        if all(v >= 0 for t, v in ints if t in SIGNED_TYPES) and not (unknown_signed and fits):
            return "UBIGINT"
        if fits:
            return "BIGINT"
        raise TypeRefused("negative values and values above 9223372036854775807")
    wider = SIGNED_TYPES[UNSIGNED_TYPES.index(widest_unsigned) + 1]
    return max(widest_signed, wider, key=SIGNED_TYPES.index)


def missing_marker(kind, value):
    """Whether `value` of the integer type `kind` is its missing marker (the type's largest value)."""
    return kind in INT_RANGES and value == INT_RANGES[kind][1]


def convert(value, source, target):
    if source == target:
        return value
    if target in DECIMAL_SCALES:
        if missing_marker(source, value) and value * DECIMAL_SCALES[target] >= DECIMAL_LIMIT:
            return DECIMAL_MISSING  # the DECIMAL's own marker: a missing value stays missing
        return value * DECIMAL_SCALES[target]
    if target == "DOUBLE":
        return value / DECIMAL_SCALES[source] if source in DECIMAL_SCALES else float(value)
    return value  # a wider integer


def text_as(text, target):
    """A text constant read as a DATE (days) or TIMESTAMP (microseconds), as a column of that type reads it."""
    match = TIMESTAMP_TEXT.match(text)
    if not match or (target == "DATE" and match.group(4) is not None):
        raise TypeRefused("Error parsing string: " + text)
    day = (datetime.datetime(int(match.group(1)), int(match.group(2)), int(match.group(3))) - EPOCH).days
    if target == "DATE":
        return day
    seconds = 0
    if match.group(4) is not None:
        seconds = int(match.group(4)) * 3600 + int(match.group(5)) * 60 + int(match.group(6))
    fraction = int((match.group(7) or "0").ljust(6, "0")[:6])
    return day * DAY_US + seconds * 10 ** 6 + fraction


@dataclass
class TypedColumn:
    type: str
    values: list  # as the model holds them (see TYPED_VALUES)


def without_value(kind):
    """A type that no value comes with, as meet_all weighs it: an integer type as one that holds no negative value
    and none past BIGINT."""
    return kind, 0 if kind in INT_RANGES else None


def typed_meet(column, items, unknown_ubigint=False, unknown_signed=False, types=()):
    """The column after rows join it: `items` are (type, value, is a text constant) triples of one request, `types`
    those of its rules that derive no row and still stand (a type with no value). Raises TypeRefused. A stored
    column that holds no row refuses none: the rows then keep their own type, as in a fresh db, and meet the
    column's type only where they can. A text constant meeting a DATE or TIMESTAMP column is read as that type;
    where no row typed the column, texts it cannot all read make it STRING."""
    if column is not None and column.type is None:
        column = None  # no row and no typed source ever typed it: as a new column
    texts = [v for t, v, constant in items if constant]
    rows = [(t, v) for t, v, constant in items if not constant]
    typed = rows + [without_value(kind) for kind in types]
    stored = [(column.type, v) for v in column.values] if column is not None else []
    if stored:
        result = meet_all(stored + typed, unknown_ubigint, unknown_signed)
    elif not typed:
        result = None
    elif column is not None:
        try:
            result = meet_all(typed + [without_value(column.type)], unknown_ubigint, unknown_signed)
        except TypeRefused:
            result = meet_all(typed, unknown_ubigint, unknown_signed)
    else:
        result = meet_all(typed, unknown_ubigint, unknown_signed)
    values = [convert(v, t, result) for t, v in stored + rows]
    if texts:
        if result is None:
            # Texts alone: a column no row typed, DATE and TIMESTAMP too, holds them as texts, as a fresh db does.
            result = "STRING"
        if result in ("DATE", "TIMESTAMP"):
            values += [text_as(v, result) for v in texts]
        elif result == "STRING":
            values += texts
        else:
            raise TypeRefused("texts and %s" % result)
    return TypedColumn(result, values)


def typed_output(column, sets=False):
    """(sorted tuples() rows, dtypes) as the engine shows the column; `sets`: each row once, as under "-d"."""
    def shown(value):
        if column.type in DECIMAL_SCALES:
            return value / DECIMAL_SCALES[column.type]
        if column.type == "BOOLEAN":
            return "1" if value else "0"
        if column.type in ("DATE", "TIMESTAMP"):
            return str(value)
        return value
    rows = [(shown(v),) for v in column.values]
    # A column that nothing typed reads as the text a write of it gives.
    return sorted(set(rows) if sets else rows, key=repr), [TYPED_DTYPES.get(column.type, "object")]


@dataclass
class TypedSource:
    """Values of one type given to the engine: a frame, or a CSV (`columns=`) or Parquet (a DECIMAL or an integer
    width) file; a file of a Parquet folder may hold missing values (None)."""
    type: str
    values: list
    form: str  # "frame", "csv" or "parquet"


# Range facts at the edges of the integer widths (a range's values are BIGINT), and one of no value. A bound of a
# range is a number or a negative lower bound.
TYPED_RANGES = [(-3, 2), (0, 3), (125, 129), (-129, 0), (65533, 65537), (2147483645, 2147483647), (5, 4)]
# Range facts at the edge of what DECIMAL(18,17) holds (no integer past 9; an upper bound is not negative), and
# the facts aimed at it.
DECIMAL17_RANGES = [(8, 11), (5, 9), (-9, 0), (-10, 1), (9, 10), (-2, 3)]
DECIMAL17_LITERALS = [3, 9, 10, -9, -10, 2.5, 300]
# The integer widths of a Parquet file: physical type, converted type and struct format of a value.
PARQUET_WIDTHS = {"TINYINT": ("INT32", 15, "<i"), "SMALLINT": ("INT32", 16, "<i"), "INTEGER": ("INT32", 17, "<i"),
                  "BIGINT": ("INT64", 18, "<q"), "UTINYINT": ("INT32", 11, "<I"), "USMALLINT": ("INT32", 12, "<I"),
                  "UINTEGER": ("INT32", 13, "<I"), "UBIGINT": ("INT64", 14, "<Q")}
# The facts of one request whose type is DOUBLE only once the float among them is seen, in whatever order.
ORDERED_FACTS = [-32768, 2 ** 63 + 5, 123456.75]


@dataclass
class TypedStep:
    """One call on the db: `load_df` of `frame` into `target`, or a request of `facts` (literals), a rule copying
    `copy` (a stored source predicate) and a rule reading `file` (a TypedSource), all into `target`, queried."""
    target: str
    frame: Optional[TypedSource] = None
    facts: list = field(default_factory=list)
    copy: Optional[str] = None
    file: Optional[TypedSource] = None
    # Range facts `target(lo..hi).`, as (lo, hi): BIGINT values, none where hi < lo.
    ranges: list = field(default_factory=list)
    # A rule reading a file of no row (a TypedSource with no value) beside the step's rules of rows.
    empty: Optional[TypedSource] = None
    # A rule reading a Parquet folder of these files (integers of several widths, some missing, some of no row),
    # written with statistics or without, or (`by_engine`) those of rows by the engine's own writer from a frame.
    folder: list = field(default_factory=list)
    statistics: bool = False
    by_engine: bool = False
    # The facts (and range facts) stated after the rules.
    facts_last: bool = False
    # Rules copying a source of no row (NoRowRule), each put at its place among the step's other rules.
    no_row: list = field(default_factory=list)
    no_row_places: list = field(default_factory=list)


@dataclass
class NoRowRule:
    """A rule that derives no row: it copies `source`, a stored predicate of no row (a frame or a CSV file of a
    header alone read before), or where `source` is None reads a CSV file of a header alone of `type` itself; with
    `text`, it writes that text constant instead, its body `source` alone."""
    type: str
    source: Optional[str] = None
    text: Optional[str] = None


@dataclass
class TypedSequence:
    """Sources `s0`, `s1`, ... loaded first, then steps on one db into the columns `c0` and `c1`; after each step
    every stored predicate's rows and dtypes are compared with the model, and a step the model refuses must be
    refused and leave every row as it was."""
    sources: dict  # name -> TypedSource with form "frame" or "csv"/"parquet"
    steps: list
    shapes: set = field(default_factory=set)
    mode: str = "requests"

    def step_text(self, index, step, reverse=False):
        """The request of a step; `reverse` states its facts in the opposite order, its range facts first."""
        facts = ["%s(%s)." % (step.target, literal_text_of(v)) for v in step.facts]
        facts += ["%s(%d..%d)." % (step.target, lo, hi) for lo, hi in step.ranges]
        if reverse:
            facts.reverse()
        rules = []
        if step.copy:
            rules.append("%s(X) :- %s(X)." % (step.target, step.copy))
        if step.file:
            rules.append("%s(X) :- %s." % (step.target, typed_atom(step.file, "%s/step%d" % (FILES_DIR, index))))
        if step.folder:
            rules.append('%s(X) :- &read_parquet("%s/step%d_folder";;X).' % (step.target, FILES_DIR, index))
        if step.empty:
            rules.append("%s(X) :- %s." % (step.target, typed_atom(step.empty, "%s/step%d_empty" % (FILES_DIR,
                                                                                                    index))))
        # The rules of no row come the other way round too, in the runs that turn the facts round.
        placed = list(zip(step.no_row, step.no_row_places, range(len(step.no_row))))
        for rule, place, k in reversed(placed) if reverse else placed:
            body = '%s(Z), X = "%s"' % (rule.source, rule.text) if rule.text else "%s(X)" % rule.source \
                if rule.source else typed_atom(TypedSource(rule.type, [], "csv"), "%s/step%d_none%d" % (FILES_DIR,
                                                                                                     index, k))
            rules.insert(min(place, len(rules)), "%s(X) :- %s." % (step.target, body))
        lines = rules if step.facts_last else facts + rules
        if step.facts_last:
            lines += facts
        return "\n".join(lines + ["%s(X)?" % step.target]) + "\n"

    def description(self):
        out = []
        for name, source in sorted(self.sources.items()):
            out.append("%% %s: %s of %s %r" % (name, source.form, source.type, source.values))
        for i, step in enumerate(self.steps):
            out.append("%% step %d:" % (i + 1))
            if step.frame:
                out.append("%% db.load_df(frame of %s %r, %r)" % (step.frame.type, step.frame.values, step.target))
            else:
                if step.file:
                    out.append("%% %s/step%d holds %s %r" % (FILES_DIR, i, step.file.type, step.file.values))
                if step.empty:
                    out.append("%% %s/step%d_empty is a %s file of %s and no row" % (FILES_DIR, i, step.empty.form,
                                                                                   step.empty.type))
                for k, rule in enumerate(step.no_row):
                    if rule.source is None:
                        out.append("%% %s/step%d_none%d is a csv file of %s and no row" % (FILES_DIR, i, k, rule.type))
                if len(step.no_row) > 1:
                    out.append("% (at the second thread count, and the fourth, the rules of no row come in reverse "
                               "order)")
                for k, source in enumerate(step.folder):
                    how = " (written by the engine)" if step.by_engine and source.values else \
                        " (with statistics)" if step.statistics else ""
                    out.append("%% %s/step%d_folder/f%d.parquet holds %s %r%s" % (
                        FILES_DIR, i, k, source.type, source.values, how))
                if len(step.facts) + len(step.ranges) > 1:
                    out.append("% (at the second thread count, and the fourth, the facts come in reverse order)")
                out.append(self.step_text(i, step).rstrip("\n"))
        return "\n".join(out) + "\n"


def literal_text_of(value):
    if isinstance(value, str):
        return '"%s"' % value
    return repr(value)


def typed_value_text(kind, value):
    if kind == "BOOLEAN":
        return "true" if value else "false"
    if kind == "DATE":
        return (EPOCH + datetime.timedelta(days=value)).strftime("%Y-%m-%d")
    if kind == "TIMESTAMP":
        return (EPOCH + datetime.timedelta(microseconds=value)).strftime("%Y-%m-%d %H:%M:%S.%f")
    return repr(value) if isinstance(value, float) else str(value)


def typed_atom(source, stem):
    if source.form == "parquet":
        return '&read_parquet("%s.parquet";;X)' % stem
    return '&read_csv("%s.csv"; header=1, columns="X:%s"; X)' % (stem, source.type)


def typed_parquet_column(kind, values):
    """A Parquet column of a DECIMAL or an integer width, written independently of the engine."""
    import struct
    from parquet_int64_writer import _INT32, Column, decimal_column
    if kind in DECIMAL_SCALES:
        return decimal_column("x", 18, 2 if kind == "DECIMAL" else 17, values)
    physical, converted, form = PARQUET_WIDTHS[kind]

    def annotate(element):
        element.i32(6, converted)
    if physical == "INT32":
        return Column("x", values, _INT32, 4, annotate, lambda value: struct.pack(form, value))
    return Column("x", values, annotate=annotate, encode=lambda value: struct.pack(form, value))


def write_typed_source(source, stem, statistics=False):
    if source.form == "parquet":
        from parquet_int64_writer import write_parquet
        write_parquet(stem + ".parquet", [typed_parquet_column(source.type, source.values)], statistics=statistics)
        return
    with open(stem + ".csv", "w") as f:
        f.write("x\n" + "".join(typed_value_text(source.type, v) + "\n" for v in source.values))


def write_by_engine(zelkordb, source, stem):
    """The file as the engine writes a frame's integers: a missing value is the dtype's largest, written as a
    null, and the file's type is the frame's."""
    import numpy as np
    import pandas as pd
    largest = INT_RANGES[source.type][1]
    values = [largest if v is None else v for v in source.values]
    db = zelkordb.db({})
    db.load_df(pd.DataFrame({"x": np.array(values, dtype=FRAME_TYPES[source.type])}), "w")
    db.run('&write_parquet("%s.parquet"; single_file=1; X) :- w(X).' % stem)


def typed_frame(source):
    import numpy as np
    import pandas as pd
    if source.type == "TIMESTAMP":
        return pd.DataFrame({"x": np.array([v * 1000 for v in source.values], dtype="datetime64[ns]")})
    return pd.DataFrame({"x": np.array(source.values, dtype=FRAME_TYPES[source.type])})


def typed_source_column(source):
    values = [float32(v) for v in source.values] if source.type == "FLOAT" else list(source.values)
    return TypedColumn(source.type, values)


def folder_column(files):
    """What a Parquet read of the files gives, as the README states it: their types meet as rows do, by the files'
    values, where a file of no row types nothing and a missing value is no value; a missing value then reads as
    the missing value (the largest value) of the type they meet in. Raises TypeRefused."""
    typed = []
    for source in files:
        present = [v for v in source.values if v is not None]
        typed += [(source.type, v) for v in present]
        if source.values and not present:
            typed.append((source.type, 0))  # its type, and no value to weigh
    kind = meet_all(typed)
    missing = INT_RANGES[kind][1]
    return TypedColumn(kind, [missing if v is None else v for source in files for v in source.values])


def typed_step_items(step, columns):
    items = [(literal_type(v), v, isinstance(v, str)) for v in step.facts]
    if step.folder:
        folder = folder_column(step.folder)
        items += [(folder.type, v, False) for v in folder.values]
    items += [("BIGINT", v, False) for lo, hi in step.ranges for v in range(lo, hi + 1)]
    for source in (step.frame, step.file):
        if source is not None:
            items += [(source.type, v, False) for v in typed_source_column(source).values]
    if step.copy:
        column = columns[step.copy]
        items += [(column.type, v, False) for v in column.values]
    return items


def type_kind(kind):
    """The kinds of type that refuse each other: numbers, BOOLEAN, STRING, DATE and TIMESTAMP."""
    return kind if kind in OWN_TYPE_ONLY else "number"


def no_row_outcome(step, met, columns):
    """Which of the step's rules of no row stand, given `met`, the column's type after its stored rows and the
    request's facts meet (None where the column holds no row and the request has no fact for it): (left out, given
    way, standing), lists of indexes. A rule of no row is left out, as if it were not there, where `met` or the type
    of a rule of rows is of another kind, and where it reads a file of no row beside a rule of rows; of the rest, one
    gives way where another one not left out is of another kind. The order the rules are written in decides
    nothing."""
    rows_kinds = [type_kind(kind) for kind in step_rule_types(step, columns)]
    # A text constant written into a DATE or TIMESTAMP column that holds rows is that type where it reads as one,
    # and is refused by it where it does not: either way it changes nothing there, as if it were not there. Into a
    # column that holds no row it is a text, as any rule of STRING.
    held = columns.get(step.target) is not None and bool(columns[step.target].values)
    left_out = [k for k, rule in enumerate(step.no_row)
                if (rule.text is not None and held) or (met is not None and type_kind(met) != type_kind(rule.type)) or
                (rule.source is None and rows_kinds) or any(kind != type_kind(rule.type) for kind in rows_kinds)]
    kept = [k for k in range(len(step.no_row)) if k not in left_out]
    given_way = [k for k in kept
                 if any(type_kind(step.no_row[j].type) != type_kind(step.no_row[k].type) for j in kept if j != k)]
    return left_out, given_way, [k for k in kept if k not in given_way]


def step_rule_types(step, columns):
    """The types of the step's rules of rows (the rule over a file of no row beside them gives way to them)."""
    kinds = [step.file.type] if step.file is not None and step.file.values else []
    if step.folder:
        try:
            kinds.append(folder_column(step.folder).type)
        except TypeRefused:
            pass
    return kinds + ([columns[step.copy].type] if step.copy and columns[step.copy].values else [])


def typed_results(sequence, outcomes=None):
    """For each step: (refused or not, name -> TypedColumn of every stored predicate after it). The rules of a step
    that derive no row (see no_row_outcome) do not refuse the request; the types of those that stand then meet the
    column with the request's rows and facts as a rule's types do with no values: floats make an integer column
    DOUBLE, also where the rows' types alone would be refused there (as a later float fact makes it), but not where
    the request's facts refuse each other or the stored rows. `outcomes`, a list, gets each step's no_row_outcome
    (None for a refused step)."""
    columns = {name: typed_source_column(source) for name, source in sequence.sources.items()}
    out = []
    for step in sequence.steps:
        try:
            column = columns.get(step.target)
            read = [step.file.type] if step.file is not None else []
            if step.folder:
                read.append(folder_column(step.folder).type)
            # A column that stores UBIGINT already, or a file's UBIGINT values, keep it where no value is negative.
            # A UBIGINT no row gave is stored for facts, frames and rules of unsigned values, not beside rules of
            # signed values: those meet it as their own types do, as in a fresh db given their rows.
            ruled = read + ([columns[step.copy].type] if step.copy else [])
            items = typed_step_items(step, columns)
            stores_ubigint = column is not None and column.type == "UBIGINT" and \
                (column.values or not set(ruled) & set(SIGNED_TYPES))
            try:
                after = typed_meet(column, items, "UBIGINT" in read or stores_ubigint,
                                   bool(set(read) & set(SIGNED_TYPES)))
            except TypeRefused:
                if not step.no_row:
                    raise
                after = None
            facts = typed_step_items(TypedStep(step.target, facts=step.facts, ranges=step.ranges), columns)
            try:
                met = typed_meet(column, facts).type
            except TypeRefused:
                if after is None:
                    raise  # facts the rows' types do not save: a rule of no row gives them no float
                met = after.type  # integers that meet as DOUBLE only beside the rows' floats: numbers still
            outcome = no_row_outcome(step, met, columns)
            standing = [step.no_row[k] for k in outcome[2]]
            if not standing and after is None:
                raise TypeRefused("the rows' types")
            if standing:
                read += [rule.type for rule in standing if rule.source is None]
                ruled += [rule.type for rule in standing]
                stores_ubigint = column is not None and column.type == "UBIGINT" and \
                    (column.values or not set(ruled) & set(SIGNED_TYPES))
                after = typed_meet(column, items, "UBIGINT" in read or stores_ubigint,
                                   bool(set(read) & set(SIGNED_TYPES)), [rule.type for rule in standing])
        except TypeRefused:
            out.append((True, dict(columns)))
            if outcomes is not None:
                outcomes.append(None)
            continue
        if outcomes is not None:
            outcomes.append(outcome)
        if after.type is None:
            # No row, and rules of no row that all gave way: the column keeps its type. A new one (or one nothing
            # typed) takes the type of the file of no row read, else of a range fact of no value (BIGINT); one that
            # nothing types stays untyped.
            fresh = step.file.type if step.file is not None else "BIGINT" if step.ranges else None
            old = columns.get(step.target)
            after = old if old is not None and old.type is not None else TypedColumn(fresh, [])
        columns = dict(columns)
        columns[step.target] = after
        out.append((False, columns))
    return out


# The share of meeting steps that take rules of no row (and of sequences that make a column of them alone), and of
# meeting steps followed by a step of such rules alone.
NO_ROW_SHARE = 0.15
NO_ROW_ALONE_SHARE = 0.05
# The types of the sources of no row that rules copy.
NO_ROW_TYPES = SIGNED_TYPES + UNSIGNED_TYPES + ["FLOAT", "DOUBLE", "BOOLEAN", "DATE", "TIMESTAMP", "STRING"]


class TypedGenerator:
    """A sequence over stored columns of every type: a column made from a frame, a CSV file read with `columns=`,
    a DECIMAL(18,2) or DECIMAL(18,17) Parquet file or a Parquet folder, with rows or (from a file of its header
    alone) none, then met by facts of integers of every width, floats and texts (shuffled), by range facts, by
    rules copying a source of any type, by frames, by files and by Parquet folders of integers of several widths
    with missing values, a rule over a file of no row now and then beside the rules of rows."""

    TARGETS = ["c0", "c1"]

    def __init__(self, seed, known_faults=()):
        self.rng = random.Random(seed)
        self.known = set(known_faults)
        self.shapes = set()
        self.aliased = set()  # targets a frame was loaded into: no second frame goes there
        self.kinds = {}  # target -> the type it was made with
        self.untyped = set()  # targets made with no row and not met since
        # Whether a request of facts takes a range fact too: drawn apart, so that a seed's other draws stay.
        self.range_draws = random.Random(seed * 17 + 11)
        # DECIMAL(18,17) columns, empty-file rules, Parquet folders and the order of facts: drawn apart too.
        self.more = random.Random(seed * 29 + 3)
        # Rules of integers past a DECIMAL no row typed beside facts it holds: drawn apart too.
        self.beside = random.Random(seed * 37 + 5)
        # Whether the floats beside integers that meet as nothing but DOUBLE come from a rule of no row: apart too.
        self.float_draws = random.Random(seed * 31 + 7)
        # Whether a new column's request takes a range fact of no value too: apart as well.
        self.no_value = random.Random(seed * 41 + 9)
        # Rules copying sources of no row among a step's rules, and the stored sources of no row: apart too.
        self.no_row = random.Random(seed * 43 + 13)
        self.no_row_sources = {}  # (type, form) -> name of a stored predicate of no row
        # Whether a rule of no row writes a text constant into a DATE or TIMESTAMP column: drawn apart too.
        self.no_row_texts = random.Random(seed * 47 + 17)

    def values(self, kind, count):
        return [self.rng.choice(TYPED_VALUES[kind]) for _ in range(count)]

    def source(self, kind=None, rows=True, frame_ok=True):
        rng = self.rng
        kind = kind or rng.choice(sorted(TYPED_VALUES))
        if kind == "DECIMAL":
            form = "parquet"
        elif kind == "DATE" or not frame_ok:
            form = "csv"
        else:
            form = rng.choice(["frame", "csv"])
        return TypedSource(kind, self.values(kind, rng.randint(1, 3)) if rows else [], form)

    def creation(self, target):
        rng = self.rng
        # The column types the earlier faults concern come first more often.
        kind = rng.choice(["BOOLEAN", "DATE", "TIMESTAMP", "DECIMAL", "FLOAT"] * 2 + sorted(TYPED_VALUES))
        rows = rng.random() < 0.7
        source = self.source(kind, rows, frame_ok=rows)
        more = self.more
        if more.random() < 0.2:
            source = TypedSource("DECIMAL(18,17)", [more.choice(DECIMAL17_VALUES) for _ in range(more.randint(1, 3))]
                                 if rows else [], "parquet")
            kind = source.type
        elif rows and source.form != "frame" and more.random() < 0.12:
            self.kinds[target] = "folder"
            self.shapes.add("typed column from a Parquet folder")
            return self.folder_step(target)
        self.kinds[target] = kind
        if not rows:
            self.untyped.add(target)
        self.shapes.add("typed %s column" % kind)
        self.shapes.add("typed column from a %s%s" % (source.form, "" if rows else " of no row"))
        if source.form == "frame":
            self.aliased.add(target)
            return TypedStep(target, frame=source)
        step = TypedStep(target, file=source)
        if self.no_value.random() < 0.25:
            # A range fact of no value holds no row: beside the rule that types the new column it types nothing.
            step.ranges = [(5, 4)]
            step.facts_last = self.no_value.random() < 0.5
            self.shapes.add("typed new column beside a range fact of no value")
        if rows:
            self.empty_beside(step)
        return step

    def empty_beside(self, step):
        """Now and then a rule of the step's head over a file of no row, of any type: it gives way to the rows."""
        more = self.more
        if more.random() >= 0.3 or step.empty is not None:
            return
        if more.random() < 0.5:
            kind = more.choice(sorted(PARQUET_WIDTHS) + sorted(DECIMAL_SCALES))
            step.empty = TypedSource(kind, [], "parquet")
        else:
            step.empty = TypedSource(more.choice(sorted(t for t in TYPED_VALUES if t != "DECIMAL")), [], "csv")
        self.shapes.add("typed empty %s rule beside rows" % step.empty.form)

    def folder_step(self, target):
        """A rule over a Parquet folder of two or three files of integer widths and signs, some values missing,
        now and then a file of no row."""
        more = self.more
        files = []
        for _ in range(more.randint(2, 3)):
            kind = more.choice(sorted(PARQUET_WIDTHS))
            values = [] if more.random() < 0.15 else \
                [None if more.random() < 0.25 else more.choice(TYPED_VALUES[kind]) for _ in range(more.randint(1, 3))]
            files.append(TypedSource(kind, values, "parquet"))
        if not any(source.values for source in files):
            files[0].values = [more.choice(TYPED_VALUES[files[0].type])]
        step = TypedStep(target, folder=files, statistics=more.random() < 0.5)
        if more.random() < 0.3:
            step.by_engine = True
            self.shapes.add("typed Parquet folder written by the engine")
        if any(None in source.values for source in files):
            self.shapes.add("typed Parquet folder with missing values")
        if any(not source.values for source in files):
            self.shapes.add("typed Parquet folder with a file of no row")
        if len({source.type for source in files if source.values}) > 1:
            self.shapes.add("typed Parquet folder of several widths")
        try:
            folder_column(files)
        except TypeRefused:
            self.shapes.add("typed Parquet folder refused")
        return step

    def meeting(self, target, sources):
        if target in self.untyped and self.kinds[target] in DECIMAL_SCALES and self.beside.random() < 0.5:
            self.untyped.discard(target)
            return self.wide_beside_facts(target, sources)
        step = self.meeting_step(target, sources)
        more = self.more
        if self.kinds.get(target) == "DECIMAL(18,17)":
            # Integers and floats meet it, and range facts past it; no DECIMAL(18,2) does.
            if step.frame is None and more.random() < 0.7:
                step.facts = [more.choice(DECIMAL17_LITERALS) for _ in range(more.randint(0, 2))]
                step.ranges = [more.choice(DECIMAL17_RANGES)] if more.random() < 0.7 else []
                if step.ranges and more.random() < 0.5:
                    # The range alone, so that nothing else of the request decides whether it is refused.
                    step.facts, step.copy, step.file = [], None, None
                if step.ranges:
                    self.shapes.add("typed DECIMAL(18,17) met by a range fact")
            if step.copy and sources[step.copy].type == "DECIMAL":
                step.copy = None
            if step.file is not None and step.file.type == "DECIMAL":
                step.file = None
            if step.frame is None and not (step.facts or step.ranges or step.copy or step.file):
                step.facts = [more.choice(DECIMAL17_LITERALS)]
            if not (step.copy or step.file):
                # A rule over a file of no row stands only beside a rule of rows.
                step.empty = None
        elif step.frame is None and more.random() < 0.1:
            step = self.folder_step(target)
        if step.frame is None and more.random() < 0.1:
            step.facts = ORDERED_FACTS + step.facts
        if len(step.facts) > 1:
            more.shuffle(step.facts)
            self.shapes.add("typed facts in another order")
        if step.copy or step.file or step.folder:
            self.empty_beside(step)
        return step

    def wide_beside_facts(self, target, sources):
        """A rule of integers past what a DECIMAL column no row typed holds, copied from a source or read from a
        file, beside facts of the same request that the DECIMAL holds (a range fact now and then), before the rule
        or after it: the request stores what a fresh db given its rows stores."""
        draw = self.beside
        kind = draw.choice(["BIGINT", "UBIGINT"])
        scale = DECIMAL_SCALES[self.kinds[target]]
        values = [draw.choice([v for v in TYPED_VALUES[kind] if abs(v) * scale >= DECIMAL_LIMIT])]
        values += [draw.choice(TYPED_VALUES[kind]) for _ in range(draw.randint(0, 1))]
        step = TypedStep(target, facts=[draw.choice([5, -5, 0, 3, 9, -9]) for _ in range(draw.randint(1, 2))],
                         facts_last=draw.random() < 0.5)
        if draw.random() < 0.3:
            step.ranges = [draw.choice([(-2, 3), (0, 3), (5, 4)])]
        if draw.random() < 0.5:
            name = "s%d" % len(sources)
            sources[name] = TypedSource(kind, values, draw.choice(["frame", "csv"]))
            step.copy = name
        else:
            step.file = TypedSource(kind, values, draw.choice(["csv", "parquet"]))
        self.shapes.add("typed DECIMAL no row typed met by a wide rule beside facts")
        return step

    def meeting_step(self, target, sources):
        rng = self.rng
        forms = ["facts", "facts", "rule", "facts and rule", "file"]
        if target not in self.aliased:
            forms.append("frame")
        form = rng.choice(forms)
        if target in self.untyped and rng.random() < 0.6:
            # What a column no row typed is met by where the rows' type must win: texts, float32 values.
            self.untyped.discard(target)
            self.shapes.add("typed met where no row typed the column")
            if self.kinds[target] in ("DATE", "TIMESTAMP") and rng.random() < 0.5:
                return TypedStep(target, facts=[rng.choice(["2020-01-02", "ann", "1969-12-31"])])
            floats = [name for name, source in sorted(sources.items()) if source.type == "FLOAT"]
            if not floats:
                floats = ["s%d" % len(sources)]
                sources[floats[0]] = self.source("FLOAT")
            return TypedStep(target, copy=floats[0])
        self.untyped.discard(target)
        kind = self.kinds.get(target)
        if kind in ("FLOAT", "DECIMAL") and rng.random() < 0.3:
            # Rows of the column's own type: float32 stays float32, DECIMAL(18,2) stays DECIMAL.
            self.shapes.add("typed met by its own type")
            return TypedStep(target, file=self.source(kind, frame_ok=False))
        if kind == "DECIMAL(18,17)" and self.more.random() < 0.2:
            self.shapes.add("typed met by its own type")
            return TypedStep(target, file=TypedSource(kind, [self.more.choice(DECIMAL17_VALUES)], "parquet"))
        if kind == "DECIMAL" and rng.random() < 0.2:
            # The widest integers, some past DECIMAL(18,2).
            self.shapes.add("typed DECIMAL met by the widest integers")
            return TypedStep(target, file=self.source(rng.choice(["BIGINT", "UBIGINT"]), frame_ok=False))
        self.shapes.add("typed met by " + form)
        step = TypedStep(target)
        if "facts" in form:
            pool = AIMED_LITERALS.get(self.kinds.get(target), LITERAL_POOL) if rng.random() < 0.5 else LITERAL_POOL
            step.facts = [rng.choice(pool) for _ in range(rng.randint(1, 3))]
            if self.range_draws.random() < 0.3:
                step.ranges = [self.range_draws.choice(TYPED_RANGES)]
                self.shapes.add("typed met by a range fact")
        if "rule" in form:
            step.copy = rng.choice(sorted(sources))
        if form != "frame" and self.range_draws.random() < 0.15:
            # Integers that meet as nothing but DOUBLE, beside a rule's floats.
            floats = [name for name, source in sorted(sources.items()) if source.type in ("FLOAT", "DOUBLE")]
            if not floats:
                floats = ["s%d" % len(sources)]
                sources[floats[0]] = self.source("DOUBLE", frame_ok=False)
            step.copy = floats[0]
            step.facts = [-1, 2 ** 63 + 5]
            self.shapes.add("typed integers meeting as DOUBLE beside a rule's floats")
            if self.float_draws.random() < 0.3:
                # The floats' rule reads a file of no row beside a rule of integers: its type gives way, and the
                # facts meet nothing but integers.
                integers = [name for name, source in sorted(sources.items()) if source.type in INT_RANGES]
                if not integers:
                    integers = ["s%d" % len(sources)]
                    sources[integers[0]] = self.source("BIGINT", frame_ok=False)
                step.copy = integers[0]
                step.empty = TypedSource(self.float_draws.choice(["DOUBLE", "FLOAT"]), [], "csv")
                self.shapes.add("typed integers meeting as DOUBLE beside a float rule of no row")
        if form == "file":
            step.file = self.source(frame_ok=False)
        if form == "frame":
            step.frame = self.source(rng.choice(sorted(FRAME_TYPES)))
            step.frame.form = "frame"
            self.aliased.add(target)
        return step

    def no_row_rule(self):
        """A rule copying a stored frame or CSV file of no row, or reading a CSV file of a header alone itself."""
        draw = self.no_row
        kind = draw.choice(NO_ROW_TYPES)
        form = draw.choice(["frame", "csv", "file"] if kind in FRAME_TYPES else ["csv", "file"])
        self.shapes.add("typed rule of no row over a " + form)
        if form == "file":
            return NoRowRule(kind)
        name = self.no_row_sources.setdefault((kind, form), "z%d" % len(self.no_row_sources))
        return NoRowRule(kind, name)

    def add_no_row(self, steps):
        """Now and then (drawn apart) one to three rules of no row among the last step's rules, the facts before or
        after them; now and then a step after it of such rules alone, beside a fact or none."""
        draw = self.no_row
        step = steps[-1]
        chance = draw.random()
        if step.frame is None and chance < NO_ROW_SHARE:
            self.place_no_row(step)
        elif chance < NO_ROW_SHARE + NO_ROW_ALONE_SHARE:
            alone = TypedStep(step.target)
            if draw.random() < 0.5:
                pool = AIMED_LITERALS.get(self.kinds.get(step.target), LITERAL_POOL)
                alone.facts = [draw.choice(pool if draw.random() < 0.5 else LITERAL_POOL)]
            self.no_row_range(alone)
            self.place_no_row(alone)
            steps.append(alone)

    def place_no_row(self, step):
        draw = self.no_row
        rules = sum(1 for rule in (step.copy, step.file, step.empty) if rule) + bool(step.folder)
        for _ in range(draw.randint(1, 3)):
            step.no_row.append(self.no_row_rule())
            step.no_row_places.append(draw.randint(0, rules + len(step.no_row) - 1))
        texts = self.no_row_texts
        kind = self.kinds.get(step.target)
        if kind in ("DATE", "TIMESTAMP") and not (step.facts or step.ranges) and texts.random() < 0.8:
            # A text constant the column reads, or one it cannot: neither is written, so neither refuses.
            source = self.no_row_sources.setdefault(("UTINYINT", "frame"), "z%d" % len(self.no_row_sources))
            text = texts.choice(["soon", "2020-01-02", "2020-01-02 10:00:00", "1969-12-31"])
            step.no_row.append(NoRowRule("STRING", source, text))
            step.no_row_places.append(texts.randint(0, rules + len(step.no_row) - 1))
            self.shapes.add("typed rule of no row writing a text into a %s column of rows" % kind)
        step.facts_last = draw.random() < 0.5
        beside = "rules of rows" if rules else "facts" if step.facts or step.ranges else "nothing"
        self.shapes.add("typed rules of no row beside " + beside)

    def no_row_range(self, step):
        """Now and then a range fact beside rules of no row, of no value among them: that one types a new column
        only where none of the rules does."""
        if self.no_row.random() < 0.3:
            step.ranges = [self.no_row.choice(TYPED_RANGES)]
            self.shapes.add("typed rules of no row beside a range fact" + (" of no value" if step.ranges[0] == (5, 4)
                                                                           else ""))

    def new_column_of_no_row(self):
        """Rules of no row into a new column, facts beside them or none, then now and then a fact of it."""
        draw = self.no_row
        target = "c%d" % len(self.TARGETS)
        step = TypedStep(target)
        if draw.random() < 0.4:
            step.facts = [draw.choice(LITERAL_POOL)]
        self.no_row_range(step)
        self.place_no_row(step)
        self.shapes.add("typed rules of no row into a new column")
        later = [TypedStep(target, facts=[draw.choice([1, -1, 2.5, "ann"])])] if draw.random() < 0.5 else []
        return [step] + later

    def sequence(self):
        rng = self.rng
        sources = {"s%d" % i: self.source() for i in range(rng.randint(1, 3))}
        if rng.random() < 0.3:
            sources["s%d" % len(sources)] = self.source("FLOAT")
        steps = []
        made = []
        for _ in range(rng.randint(3, 6)):
            fresh = [t for t in self.TARGETS if t not in made]
            if fresh and (not made or rng.random() < 0.3):
                target = fresh[0]
                made.append(target)
                steps.append(self.creation(target))
            else:
                steps.append(self.meeting(rng.choice(made), sources))
                self.add_no_row(steps)
        if self.no_row.random() < NO_ROW_SHARE:
            place = self.no_row.randint(0, len(steps))
            steps[place:place] = self.new_column_of_no_row()
        for (kind, form), name in self.no_row_sources.items():
            sources[name] = TypedSource(kind, [], form)
        sequence = TypedSequence(sources, steps)
        while True:
            faulty = [i for i, faults in enumerate(typed_faults(sequence)) if faults - self.known]
            if not faulty:
                break
            del sequence.steps[faulty[0]]
        for faults in typed_faults(sequence):
            self.shapes |= {"typed fault " + f for f in faults}
        self.label(sequence)
        sequence.shapes = set(self.shapes) | sequence.shapes
        return sequence

    @staticmethod
    def label(sequence):
        """Names what the model does at each step, for the per-shape tallies."""
        before = {name: typed_source_column(source) for name, source in sequence.sources.items()}
        outcomes = []
        for step, (refused, after), outcome in zip(sequence.steps, typed_results(sequence, outcomes), outcomes):
            old, new = before.get(step.target), after.get(step.target)
            if outcome is not None and step.no_row:
                left_out, given_way, standing = outcome
                if left_out:
                    sequence.shapes.add("typed rule of no row left out")
                if given_way:
                    sequence.shapes.add("typed rule of no row giving way to another rule")
                if standing:
                    sequence.shapes.add("typed rule of no row typing the column")
                if any(step.no_row[k].type in ("FLOAT", "DOUBLE") for k in standing) and \
                        old is not None and old.type in INT_RANGES:
                    sequence.shapes.add("typed integers widened to DOUBLE by a rule of no row")
                if new.type is None:
                    sequence.shapes.add("typed column left untyped by rules of no row")
            if old is not None and old.type is None:
                before = after
                continue
            empty = old is not None and not old.values
            if refused:
                sequence.shapes.add("typed refused" + (" where no row typed the column" if empty else ""))
            past = [v for lo, hi in step.ranges for v in range(lo, hi + 1) if abs(v) >= 10]
            if old is not None and old.type == "DECIMAL(18,17)" and past:
                sequence.shapes.add("typed range fact past DECIMAL(18,17)%s%s" % (
                    " where no row typed it" if empty else "", ", refused" if refused else ""))
            elif empty and new.type != old.type:
                sequence.shapes.add("typed no row: the rows' type wins" if meet_or_none(old.type, new.type) is None
                                    else "typed no row: met as usual")
            elif old is not None and old.type != new.type:
                sequence.shapes.add("typed widened to " + ("DOUBLE" if new.type == "DOUBLE" else "an integer")
                                    if new.type in INT_RANGES or new.type == "DOUBLE" else "typed widened")
            if not refused and old is not None and old.values and old.type == "DECIMAL" and new.type == "DECIMAL" \
                    and len(new.values) > len(old.values):
                scaled = any(t in INT_RANGES for t, v, c in typed_step_items(step, before))
                sequence.shapes.add("typed DECIMAL scaled" if scaled else "typed DECIMAL met")
            if not refused and new is not None and new.type in DECIMAL_SCALES and DECIMAL_MISSING in new.values:
                sequence.shapes.add("typed missing integer kept missing in a DECIMAL")
            if not refused and new is not None and new.type == "FLOAT" and old is not None:
                sequence.shapes.add("typed float32 kept")
            if not refused and old is not None and old.values and old.type in ("DATE", "TIMESTAMP") and \
                    any(isinstance(v, str) for v in step.facts):
                sequence.shapes.add("typed text read as " + old.type)
            before = after


STORAGE_WIDTHS = {"BOOLEAN": "UTINYINT", "DATE": "INTEGER", "TIMESTAMP": "BIGINT"}


def typed_faults(sequence):
    """For each step, the known faults (KNOWN_FAULTS) whose features it has."""
    columns = {name: typed_source_column(source) for name, source in sequence.sources.items()}
    out = []
    for step, (refused, after) in zip(sequence.steps, typed_results(sequence)):
        column = columns.get(step.target)
        try:
            items = typed_step_items(step, columns)
        except TypeRefused:
            items = typed_step_items(TypedStep(step.target, facts=step.facts, ranges=step.ranges, copy=step.copy,
                                               file=step.file, frame=step.frame), columns)
        kinds = {literal_type(v) for v in step.facts}
        everything = items + ([(column.type, v, False) for v in column.values] if column is not None else [])
        decimals = [t for t, v, c in items if t in DECIMAL_SCALES]
        if column is not None and column.type in DECIMAL_SCALES:
            decimals.append(column.type)
        decimal = bool(decimals)
        untyped = column is not None and not column.values
        faults = set()
        if column is not None and STORAGE_WIDTHS.get(column.type) in kinds:
            faults.add("typed_fact_as_bytes")
        if decimal and kinds & set(INT_RANGES):
            faults.add("typed_decimal_unscaled")
        # A range fact's values past the DECIMAL are refused as a fact's are (or, where no row typed the column,
        # keep their type): they are no part of this fault.
        ranged = {v for lo, hi in step.ranges for v in range(lo, hi + 1)}
        scale = max((DECIMAL_SCALES[t] for t in decimals), default=DECIMAL_SCALE)
        wide = [v for t, v, c in everything if t in INT_RANGES and abs(v) * scale >= DECIMAL_LIMIT and
                v not in ranged]
        # Where no row typed the column, the values keep their own types as in a fresh db, beside facts of the
        # request that the DECIMAL holds too: no part of this fault.
        if decimal and not untyped and set(wide) - set(step.facts):
            faults.add("typed_decimal_wide")
        if untyped and column.type in ("DATE", "TIMESTAMP") and "STRING" in kinds:
            faults.add("typed_untyped_text")
        if untyped and column.type in OWN_TYPE_ONLY and not step.frame and any(t == "FLOAT" for t, v, c in items):
            faults.add("typed_untyped_float32")
        floats_first = column is not None and column.values and column.type in ("FLOAT", "DOUBLE")
        ints_before = [(column.type, v) for v in column.values] if column is not None and \
            (column.type in INT_RANGES or column.type in DECIMAL_SCALES) else []
        float_fact = any(isinstance(v, float) for v in step.facts)
        for v in step.facts if not floats_first and not float_fact else []:
            if isinstance(v, int):
                ints_before.append((literal_type(v), v))
        if not floats_first and not float_fact:
            ints_before += [("BIGINT", v) for lo, hi in step.ranges for v in (lo, hi) if lo <= hi]
        if not refused and meet_or_none_of(ints_before) is None:
            faults.add("typed_fact_order")
        if any(lo >= 0 and lo <= hi for lo, hi in step.ranges) and "UBIGINT" in kinds and \
                (column is None or column.type != "UBIGINT"):
            faults.add("typed_range_beside_unsigned")
        out.append(faults)
        columns = after
    return out


def meet_or_none_of(typed):
    try:
        return meet_all(typed) if typed else "none"
    except TypeRefused:
        return None


def meet_or_none(a, b):
    try:
        return meet_all([(a, 0), (b, 0)])
    except TypeRefused:
        return None


TYPED_SHARE = 0.25  # of the requests mode's sequences


def check_typed(zelkordb, sequence, threads_list, sets=False):
    """`sets`: under "-d", where every stored predicate is a set."""
    import os
    import shutil
    import tempfile
    expected = typed_results(sequence)
    folder = tempfile.mkdtemp(prefix="zelkor_typed_")
    try:
        for name, source in sequence.sources.items():
            if source.form != "frame":
                write_typed_source(source, "%s/%s" % (folder, name))
        for i, step in enumerate(sequence.steps):
            if step.file:
                write_typed_source(step.file, "%s/step%d" % (folder, i))
            if step.empty:
                write_typed_source(step.empty, "%s/step%d_empty" % (folder, i))
            for k, rule in enumerate(step.no_row):
                if rule.source is None:
                    write_typed_source(TypedSource(rule.type, [], "csv"), "%s/step%d_none%d" % (folder, i, k))
            if step.folder:
                os.mkdir("%s/step%d_folder" % (folder, i))
                for k, source in enumerate(step.folder):
                    stem = "%s/step%d_folder/f%d" % (folder, i, k)
                    if step.by_engine and source.values:
                        write_by_engine(zelkordb, source, stem)
                    else:
                        write_typed_source(source, stem, step.statistics)
        for n, threads in enumerate(threads_list):
            # Every other run states each request's facts the other way round: the stored type is the same.
            reverse = n % 2 == 1
            problem = typed_problem(zelkordb, sequence, threads, folder, expected, reverse, sets)
            if problem:
                return "-t %d%s%s: %s" % (threads, " -d" if sets else "", ", facts reversed" if reverse else "",
                                          problem)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return None


def typed_problem(zelkordb, sequence, threads, folder, expected, reverse=False, sets=False):
    db = zelkordb.db(dict({"-t": str(threads)}, **({"-d": ""} if sets else {})))
    try:
        for name, source in sorted(sequence.sources.items()):
            if source.form == "frame":
                db.load_df(typed_frame(source), name)
            else:
                db.run("%s(X) :- %s. %s(X)?" % (name, typed_atom(source, "%s/%s" % (folder, name)), name))
        for i, (step, (refused, columns)) in enumerate(zip(sequence.steps, expected)):
            try:
                if step.frame:
                    db.load_df(typed_frame(step.frame), step.target)
                else:
                    db.run(sequence.step_text(i, step, reverse).replace(FILES_DIR, folder))
                got_refused = None
            except (RuntimeError, ValueError) as error:
                got_refused = str(error).splitlines()[0] if str(error) else type(error).__name__
            if refused != (got_refused is not None):
                return "step %d %s (engine %s)" % (i + 1, "refused by the model, not by the engine" if refused else
                                                   "refused by the engine, not by the model", got_refused)
            stored = {name for name, arity in db.get_output_predicates()}
            if stored != set(columns):
                return "after step %d the engine stores %s, the model %s" % (i + 1, sorted(stored), sorted(columns))
            for name in sorted(columns):
                table = db.get_table(name, 1)
                got = (sorted(table.tuples(), key=repr), [str(d) for d in table.to_df().dtypes])
                want = typed_output(columns[name], sets)
                if got != want:
                    return "after step %d %s is %s, the model %s" % (i + 1, name, got, want)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, str(error).splitlines()[0] if str(error) else "")
    return None


def typed_candidates(sequence):
    """The sequence without a step (its first creation kept), a fact or a source no step copies."""
    for i in range(len(sequence.steps)):
        smaller = copy.deepcopy(sequence)
        del smaller.steps[i]
        yield smaller
    for i, step in enumerate(sequence.steps):
        for k in range(len(step.ranges)):
            smaller = copy.deepcopy(sequence)
            del smaller.steps[i].ranges[k]
            yield smaller
        for k in range(len(step.facts) if len(step.facts) > 1 or step.copy or step.file else 0):
            smaller = copy.deepcopy(sequence)
            del smaller.steps[i].facts[k]
            yield smaller
        for source in (step.frame, step.file):
            if source is not None and len(source.values) > 1:
                for k in range(len(source.values)):
                    smaller = copy.deepcopy(sequence)
                    del (smaller.steps[i].frame or smaller.steps[i].file).values[k]
                    yield smaller
        if step.empty and (step.copy or step.file or step.folder):
            smaller = copy.deepcopy(sequence)
            smaller.steps[i].empty = None
            yield smaller
        for k in range(len(step.no_row)):
            smaller = copy.deepcopy(sequence)
            del smaller.steps[i].no_row[k]
            del smaller.steps[i].no_row_places[k]
            yield smaller
        for k, source in enumerate(step.folder if len(step.folder) > 1 else []):
            smaller = copy.deepcopy(sequence)
            del smaller.steps[i].folder[k]
            if any(rest.values for rest in smaller.steps[i].folder):
                yield smaller
        for k, source in enumerate(step.folder):
            for j in range(len(source.values) if len(source.values) > 1 else 0):
                smaller = copy.deepcopy(sequence)
                del smaller.steps[i].folder[k].values[j]
                yield smaller
    for name in sorted(sequence.sources):
        if not any(step.copy == name or name in [rule.source for rule in step.no_row] for step in sequence.steps):
            smaller = copy.deepcopy(sequence)
            del smaller.sources[name]
            yield smaller


# ---------------------------------------------------------------------------------------------------------------
# Files mode: a frame written by "&write_csv" or "&write_parquet" and read back
# ---------------------------------------------------------------------------------------------------------------

INT64_MAX = 2 ** 63 - 1
# Column kinds: dtype for the frame, type for `columns=`. A timestamp is held as nanoseconds since 1970 (None for
# NaT). The kinds of HAND_KINDS, "ts_text" and "bool_text" are only ever written by plain Python, as texts; those
# of PARQUET_UNITS only by parquet_int64_writer, as INT64 timestamps of their unit.
FILE_KINDS = {"int": ("int64", "BIGINT"), "int_na": ("Int64", "BIGINT"), "uint": ("uint64", "UBIGINT"),
              "float": ("float64", "DOUBLE"), "str": (object, "STRING"), "bool": ("bool", "BOOLEAN"),
              "ts": ("datetime64[ns]", "TIMESTAMP"), "i8": ("int8", "TINYINT"), "i16": ("int16", "SMALLINT"),
              "signs": (object, "DOUBLE"), "ts_num": (object, "STRING"), "bool_num": (object, "STRING"),
              "ts_text": (object, "TIMESTAMP"), "bool_text": (object, "BOOLEAN"),
              "ts_ns": (None, "TIMESTAMP"), "ts_us": (None, "TIMESTAMP"), "ts_ms": (None, "TIMESTAMP")}
# The unit in the annotation of each Parquet timestamp kind, and its nanoseconds.
PARQUET_UNITS = {"ts_ns": ("NANOS", 1), "ts_us": ("MICROS", 1000), "ts_ms": ("MILLIS", 10 ** 6)}
BOOLEAN_TEXTS = ["true", "false", "TRUE", "False"]
# Rows of a file far past what detection samples (75 samples of 1,024 rows, then jumps), and where in its last
# rows the odd value may stand.
LATE_ROWS = (100000, 130000)
DAY_NS = 86400 * 10 ** 9
# Columns whose values fit one type in the first rows and only a wider one later: (values of the first rows,
# values that only come later, the shape's name). Small negatives beside values of 2^63 and more fit DOUBLE
# alone; timestamps or booleans beside numbers fit nothing but STRING, so they read back as the texts.
HAND_KINDS = {
    "signs": ([-5, -4, -3, -2, -1], [2 ** 63, 2 ** 63 + 1, 2 ** 64 - 2, 2 ** 64 - 1, 10 ** 19], "sign, 2^63"),
    "ts_num": (["2020-01-02 03:04:05", "1969-07-20T20:17:40", "2021-03-04 05:06:07.891",
                "1900-01-01 00:00:00.000001"], ["17", "-3", "2.5", "0"], "ts, number"),
    "bool_num": (["true", "false", "TRUE", "False"], ["1", "0", "2", "-1"], "bool, number"),
}
# Enough rows that the first values fill a sample of their own and the later ones lie in another.
HAND_ROWS = (2100, 3000)
# Texts that detection must not take for numbers, dates or booleans; some need quoting.
FILE_STRINGS = ["ann", "bo", "x y", "a,b", 'say "hi"', "semi;colon", "a_string_well_past_the_inline_size"]
FILE_FLOATS = [0.5, -1.25, 2.25, 0.1, 1234.5678, -0.3, 7.0]
# Without a point (a column of only these is what detection took for integers), then with one.
EXPONENT_FLOATS = [1e-05, 2e-06, 5e-324, 3e-07]
POINTED_EXPONENTS = [1.5e-07, 3.25e-10, 1.25e+22]
WHOLE_EXPONENT_FLOATS = [1e+18, -1e+16, 3e+17]
# Enough rows that each of 8 threads writes a file of its own.
PARALLEL_ROWS = 40000


@dataclass
class FilesCase:
    """A frame loaded as t, written by one file atom and read back (with detection or `columns=`): the rows
    read must be the frame's rows. With `groups`, a frame g(K, I, V, W) is aggregated per K: #min and #max of
    the floats V (NaN ranks above every number) and #sum of the integers W (exact, or refused when it does not
    fit)."""
    kinds: list
    columns: list  # values per column
    format: str = "csv"
    single_file: bool = False
    header: bool = True
    typed: bool = False  # read with columns= instead of detection
    pandas: bool = False  # the file is written by pandas' to_csv, not by "&write_csv"
    hand: bool = False  # the file is written by plain Python (a folder of two files when not single_file)
    split: int = 0  # with `hand` and a folder: the rows of the first file
    groups: list = field(default_factory=list)  # (K, I, V, W) rows
    shapes: set = field(default_factory=set)
    mode: str = "files"
    reruns: list = field(default_factory=list)  # later writes to the same path (RERUN_SHAPES), see rerun_problem
    rerun_distinct: bool = False  # the re-runs run with "-d"

    def rows(self):
        return list(zip(*self.columns))

    def description(self):
        writer = " by pandas" if self.pandas else " by Python" if self.hand else ""
        if self.hand and self.format == "parquet":
            writer = " by parquet_int64_writer"
        lines = ["%% %s%s, single_file=%d, header=%d, %s" % (self.format, writer, self.single_file, self.header,
                                                               "columns=" if self.typed else "detection")]
        if self.hand and not self.single_file:
            lines.append("%% the first %d rows in one file, the others in another" % self.split)
        lines.append("%% t: %s" % ", ".join(self.kinds))
        shown = [[ts_text(v) for v in c] if k == "ts" else c for k, c in zip(self.kinds, self.columns)]
        rows = list(zip(*shown))
        lines += ["%% %r" % (r,) for r in rows[:40]]
        if len(rows) > 40:
            lines.append("%% ... %d rows" % len(rows))
        if self.groups:
            lines.append("%% g(K, I, V, W): %r" % (self.groups[:60],))
        lines += rerun_lines(self)
        return "\n".join(lines) + "\n"


class FilesGenerator:
    def __init__(self, seed, known_faults=()):
        self.rng = random.Random(seed)
        self.known = set(known_faults)

    def timestamp(self, midnight=False):
        """Nanoseconds since 1970 within datetime64[ns]'s range, before 1970 as after, at midnight, to the second,
        to the microsecond or to the nanosecond."""
        rng = self.rng
        day = rng.choice([0, -1, rng.randint(-100000, -2), rng.randint(1, 100000)])
        if midnight:
            return day * DAY_NS
        clock = rng.choice([0, rng.randrange(86400) * 10 ** 9, rng.randrange(86400 * 10 ** 6) * 1000,
                            rng.randrange(DAY_NS), DAY_NS - rng.randint(1, 999)])
        return day * DAY_NS + clock

    def values(self, kind, count):
        rng = self.rng
        if kind == "bool":
            self.shapes.add("boolean")
            return [rng.random() < 0.5 for _ in range(count)]
        if kind in ("i8", "i16"):
            high = 127 if kind == "i8" else 32767
            pool = list(range(-3, 4)) + [-high - 1, high - 1, 100 if kind == "i8" else 30000]
            if "csv_missing_values" in self.known and rng.random() < 0.4:
                pool.append(high)  # the type's missing value
                self.shapes.add("narrow type maximum")
            self.shapes.add("tinyint" if kind == "i8" else "smallint")
            return [rng.choice(pool) for _ in range(count)]
        if kind == "ts":
            # pandas writes a column of only midnights as dates.
            midnight = self.pandas and rng.random() < 0.4
            pool = [self.timestamp(midnight) for _ in range(rng.randint(1, 5))]
            if rng.random() < 0.35:
                pool.append(None)
            values = [rng.choice(pool) for _ in range(count)]
            self.shapes.add("timestamp")
            if None in values:
                self.shapes.add("missing timestamp")
            if any(v is not None and v < 0 for v in values):
                self.shapes.add("timestamp before 1970")
            if any(v is not None and v % 1000 for v in values):
                self.shapes.add("timestamp nanoseconds")
            if any(v is not None and v % DAY_NS == 0 for v in values):
                self.shapes.add("timestamp at midnight")
            if self.pandas and all(v is None or v % DAY_NS == 0 for v in values):
                self.shapes.add("pandas dates only")
            return values
        if kind == "int":
            pool = list(range(-5, 6)) + [300, -70000, 3000000000]
            if "csv_missing_values" in self.known and rng.random() < 0.3:
                pool.append(INT64_MAX)
                self.shapes.add("type maximum")
            return [rng.choice(pool) for _ in range(count)]
        if kind == "int_na":
            self.shapes.add("missing value")
            return [None if rng.random() < 0.3 else rng.randint(-5, 5) for _ in range(count)]
        if kind == "uint":
            self.shapes.add("unsigned 2^63")
            return [rng.choice([1, 2, 2 ** 63, 2 ** 63 + 1, 2 ** 64 - 2]) for _ in range(count)]
        if kind == "float":
            pool = list(FILE_FLOATS)
            if self.pandas:
                pool = EXPONENT_FLOATS + ([] if rng.random() < 0.5 else POINTED_EXPONENTS + pool)
                self.shapes.add("exponent float")
            elif not self.hand and rng.random() < 0.3:
                # Whole values whose shortest text is in exponent form: "&write_csv" keeps a point in them.
                pool = WHOLE_EXPONENT_FLOATS + ([] if rng.random() < 0.5 else pool)
                self.shapes.add("whole float in exponent form")
            if "csv_missing_values" in self.known and not self.hand and rng.random() < 0.3:
                pool.append(float("nan"))
                self.shapes.add("missing value")
            return [rng.choice(pool) for _ in range(count)]
        # Unquoted by pandas or Python's csv, a ";" could be taken for the delimiter.
        pool = [v for v in FILE_STRINGS if not (self.pandas or self.hand) or ";" not in v]
        if self.pandas or self.hand:
            return [rng.choice(pool) for _ in range(count)]
        nul = "csv_nul_strings" if self.format == "csv" else "parquet_nul_strings"
        if nul in self.known and rng.random() < 0.4:
            pool.append("nul\x00mid")
            self.shapes.add("NUL string")
        return [rng.choice(pool) for _ in range(count)]

    def groups(self):
        """Rows (K, I, V, W) of g: floats V for #min/#max and integers W for #sum per K, I a row number."""
        rng = self.rng
        floats = [0.5, 2.0, -1.0, 0.125]
        if "nan_min_max" in self.known:
            floats.append(float("nan"))
            self.shapes.add("NaN in MIN/MAX")
        integers = list(range(-3, 10))
        if "sum_overflow" in self.known and rng.random() < 0.5:
            integers += [INT64_MAX - 1, INT64_MAX - 2, -INT64_MAX]
            self.shapes.add("sum past the type")
        rows = []
        for k in range(rng.randint(1, 4)):
            rows += [(k, rng.choice(floats), rng.choice(integers)) for _ in range(rng.randint(1, 5))]
        if "nan_min_max" in self.known and rng.random() < 0.25:
            # One group larger than a thread's share: partial states that begin with NaN are merged.
            big = [0.5] * 20000 + [float("nan")] * 64 + [0.125]
            rng.shuffle(big)
            rows += [(9, v, 1) for v in big]
            self.shapes.add("large NaN group")
        rng.shuffle(rows)
        self.shapes.add("min/max/sum groups")
        return [(k, i, v, w) for i, (k, v, w) in enumerate(rows)]

    def hand_case(self):
        """A CSV file written by plain Python whose one column fits a type in its first rows (at least a sample's
        worth) that a value later on does not, the first rows and the later ones in one file or in two files of
        a folder: detection must take the type that every value fits."""
        rng = self.rng
        self.format, self.pandas, self.hand = "csv", False, True
        kinds = ["ts_num", "bool_num"] + (["signs"] if "csv_unsigned_detection" in self.known else [])
        kind = rng.choice(kinds)
        first, later, name = HAND_KINDS[kind]
        if rng.random() < 0.4:
            first, later = later, first
        count = rng.randint(*HAND_ROWS)
        split = rng.randint(1024, count - 1)
        column = [rng.choice(first) for _ in range(split)] + [rng.choice(first + later) for _ in range(count - split)]
        column[rng.randrange(split, count)] = rng.choice(later)
        chosen, columns = [kind], [column]
        if rng.random() < 0.5:
            other = rng.choice(["int", "float", "str"])
            chosen.append(other)
            columns.append(self.values(other, count))
        case = FilesCase(chosen, columns, "csv", single_file=rng.random() < 0.5, header=rng.random() < 0.7,
                         hand=True, split=split)
        case.typed = rng.random() < 0.35
        self.shapes.add("samples disagree: " + name)
        self.shapes.add("samples disagree in a file" if case.single_file else "samples disagree across files")
        case.shapes = set(self.shapes) | {"csv", "detection" if not case.typed else "columns="}
        return case

    def timestamp_text(self):
        """A timestamp as a text of its own: ' ' or 'T' between date and time, no fraction or one of 1 to 9
        digits."""
        rng = self.rng
        seconds, fraction = divmod(self.timestamp(), 10 ** 9)
        moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
        separator = rng.choice(" T")
        digits = rng.choice([0, 1, 3, 6, 7, 9])
        text = moment.strftime("%Y-%m-%d") + separator + moment.strftime("%H:%M:%S")
        return text + ("." + ("%09d" % fraction)[:digits] if digits else "")

    def text_pool(self, kind, typed):
        """Texts of one column kind: timestamps in the forms columns= takes, or booleans by name or digit; blanks,
        and to detection alone n/a and time zones, which columns= refuses; dates alone among timestamps."""
        rng = self.rng
        if kind == "bool_text":
            pool = rng.sample(BOOLEAN_TEXTS, rng.randint(1, 4)) + (["1", "0"] if rng.random() < 0.3 else [])
        else:
            pool = [self.timestamp_text() for _ in range(rng.randint(1, 5))]
            if not typed and rng.random() < 0.3:
                pool.append(self.timestamp_text() + rng.choice(["Z", "+01:00", "-0530"]))
            if rng.random() < 0.3:
                pool.append(self.timestamp_text()[:10])
        if rng.random() < 0.3:
            pool.append("")
        if not typed and rng.random() < 0.25:
            pool.append("n/a")
        return pool

    def note_texts(self, kinds, columns):
        texts = {v for k, c in zip(kinds, columns) if k == "ts_text" for v in c}
        if texts:
            self.shapes.add("timestamp texts")
        if any(v[10:11] == "T" for v in texts):
            self.shapes.add("timestamp T separator")
        if any(len(v) > 26 and v[26:29].strip("0") for v in texts if v[-1:].isdigit()):
            self.shapes.add("timestamp past microseconds")
        if any(v[19:20] in ("Z", "+", "-") or v[-6:-5] in ("+", "-") and len(v) > 19 for v in texts):
            self.shapes.add("timestamp with a zone")
        if any(len(v) == 10 for v in texts):
            self.shapes.add("date among timestamps")
        if any(k == "bool_text" for k in kinds):
            self.shapes.add("boolean texts")
        every = {v for k, c in zip(kinds, columns) if k in ("ts_text", "bool_text") for v in c}
        if "n/a" in every:
            self.shapes.add("n/a among texts")
        if "" in every:
            self.shapes.add("blank texts")

    def timestamp_texts_case(self):
        """A CSV file written by plain Python with columns of timestamp or boolean texts, some blank, with n/a, a
        time zone or a date alone among them: detection keeps every text as written, columns= reads the types."""
        rng = self.rng
        self.format, self.pandas, self.hand = "csv", False, True
        typed = rng.random() < 0.35
        kind = rng.choice(["ts_text", "ts_text", "bool_text"])
        pool = self.text_pool(kind, typed)
        count = rng.randint(1, 12)
        chosen, columns = [kind], [[rng.choice(pool) for _ in range(count)]]
        if rng.random() < 0.4:
            other = rng.choice(["int", "str", "ts_text", "bool_text"])
            chosen.append(other)
            columns.append([rng.choice(self.text_pool(other, typed)) for _ in range(count)]
                           if other in ("ts_text", "bool_text") else self.values(other, count))
        self.note_texts(chosen, columns)
        case = FilesCase(chosen, columns, "csv", single_file=rng.random() < 0.6, header=rng.random() < 0.7,
                         typed=typed, hand=True, split=rng.randint(0, count))
        case.shapes = set(self.shapes) | {"csv", "detection" if not case.typed else "columns="}
        return case

    def late_value_case(self):
        """A CSV file written by plain Python, far larger than the samples, of timestamp or boolean texts with one
        odd value near its end (n/a, a zone, a digit among names, a date alone, a blank): one reading holds for
        the whole file."""
        rng = self.rng
        self.format, self.pandas, self.hand = "csv", False, True
        typed = rng.random() < 0.35
        kind = rng.choice(["ts_text", "bool_text"])
        if kind == "bool_text":
            pool, odd = rng.sample(BOOLEAN_TEXTS, 2), ["1", "0", ""] + ([] if typed else ["n/a", "yes"])
        else:
            pool = [self.timestamp_text() for _ in range(3)]
            odd = [pool[0][:10], ""] + ([] if typed else ["n/a", pool[1] + "+01:00"])
        count = rng.randint(*LATE_ROWS)
        column = [rng.choice(pool) for _ in range(count)]
        column[count - rng.randint(1, 50)] = rng.choice(odd)
        chosen, columns = [kind], [column]
        if rng.random() < 0.5:
            chosen.append("int")
            columns.append(self.values("int", count))
        self.note_texts(chosen, columns)
        case = FilesCase(chosen, columns, "csv", single_file=rng.random() < 0.7, header=rng.random() < 0.7,
                         typed=typed, hand=True, split=rng.randint(1024, count - 1))
        self.shapes.add("odd value past the samples")
        case.shapes = set(self.shapes) | {"csv", "detection" if not case.typed else "columns="}
        return case

    def parquet_units_case(self):
        """A Parquet file (or a folder of two) written by parquet_int64_writer: INT64 timestamps annotated with
        their unit, nanoseconds among them, with nulls, beside plain INT64 values."""
        rng = self.rng
        self.format, self.pandas, self.hand = "parquet", False, True
        count = rng.randint(1, 12)
        chosen, columns = [], []
        for _ in range(rng.randint(1, 3)):
            kind = rng.choice(["ts_ns", "ts_ns", "ts_us", "ts_ms", "int"])
            chosen.append(kind)
            if kind == "int":
                columns.append(self.values("int", count))
                continue
            nanos = [self.timestamp() for _ in range(rng.randint(1, 4))] + ([None] if rng.random() < 0.4 else [])
            unit = PARQUET_UNITS[kind][1]
            values = [None if v is None else v // unit for v in (rng.choice(nanos) for _ in range(count))]
            self.shapes.add("parquet nanoseconds" if kind == "ts_ns" else "parquet micro- or milliseconds")
            if None in values:
                self.shapes.add("parquet null timestamp")
            columns.append(values)
        case = FilesCase(chosen, columns, "parquet", single_file=rng.random() < 0.6, hand=True,
                         split=rng.randint(0, count))
        case.shapes = set(self.shapes) | {"parquet", "detection"}
        return case

    def case(self):
        rng = self.rng
        self.shapes = set()
        self.hand = False
        pick = rng.random()
        if pick < 0.12:
            return self.hand_case()
        if pick < 0.24:
            return self.timestamp_texts_case()
        if pick < 0.28:
            return self.late_value_case()
        if pick < 0.36:
            return self.parquet_units_case()
        self.format = "parquet" if rng.random() < 0.3 else "csv"
        kinds = ["int", "float", "str", "bool", "ts", "i8", "i16"]
        if "csv_missing_values" in self.known:
            kinds.append("int_na")
        if "csv_unsigned_detection" in self.known:
            kinds.append("uint")
        count = rng.randint(1, 3)
        chosen = [rng.choice(kinds) for _ in range(count)]
        if "csv_leading_empty" in self.known and rng.random() < 0.15:
            self.format, count, chosen = "csv", 1, ["str"]
        # Python's str() and pandas write small floats in exponent form: such files are written by pandas.
        self.pandas = self.format == "csv" and "csv_exponent_floats" in self.known and rng.random() < 0.45
        rows = rng.randint(1, 12)
        columns = [self.values(k, rows) for k in chosen]
        if self.format == "csv" and count == 1 and chosen[0] == "str" and "csv_leading_empty" in self.known and \
                rng.random() < 0.6:
            columns[0] = [""] * rng.randint(1, 3) + columns[0]
            self.shapes.add("empty values first")
        if "csv_parallel_files" in self.known and rng.random() < 0.1:
            # Integral doubles except at the end: a file of only the first rows would type them as integers.
            n = PARALLEL_ROWS
            chosen.append("float")
            columns = [[c[i % len(c)] for i in range(n)] for c in columns]
            columns.append([float(i) for i in range(n - 500)] + [i + 0.5 for i in range(500)])
            self.shapes.add("one file per thread")
            if rng.random() < 0.5:
                # NaT but at the end: the files of the first rows hold nothing but empty fields there.
                chosen.append("ts")
                columns.append([None] * (n - 200) + [self.timestamp() for _ in range(200)])
                self.shapes.add("files of only NaT")
        case = FilesCase(chosen, columns, self.format, single_file=self.pandas or rng.random() < 0.4,
                         header=rng.random() < 0.7, pandas=self.pandas)
        case.typed = self.format == "csv" and rng.random() < (0.4 if case.header else 0.5)
        if rng.random() < 0.3:
            case.groups = self.groups()
        case.shapes = set(self.shapes) | {self.format, "detection" if not case.typed else "columns="}
        self.choose_reruns(case)
        return case

    def choose_reruns(self, case):
        """Some cases the engine writes are written again by later requests to the same path: with the rows again,
        or by a rule that derives nothing (RERUN_SHAPES)."""
        rng = self.rng
        if case.pandas or rng.random() >= 0.35:
            return
        case.reruns = [rng.choice(list(RERUN_SHAPES)) for _ in range(rng.randint(1, 3))]
        case.rerun_distinct = rng.random() < 0.5
        case.shapes.add("re-run over earlier outputs")
        case.shapes |= {"empty write: " + step for step in case.reruns if step != "rows again"}


def value_key(value):
    """A value compared exactly, NaN equal to NaN (a missing integer is its type's largest value)."""
    if value is None:
        return INT64_MAX
    if isinstance(value, float) and value != value:
        return "NaN"
    return value


def row_key(value):
    """value_key that tells a float from an integer of the same value: a column read back as BIGINT where DOUBLE
    was due (or the reverse) differs even where every value is integral."""
    return ("double", value_key(value)) if isinstance(value, float) else value_key(value)


def rows_counted(case, rows):
    """The rows as a bag; a float read back is a float, as "&write_csv" and pandas write an integral one with a
    fraction digit."""
    return collections.Counter(tuple(row_key(v) for v in row) for row in rows)


def nan_min_max(values):
    """MIN and MAX with NaN above every number: MIN skips it unless all are NaN, MAX gives NaN."""
    numbers = [v for v in values if v == v]
    low = min(numbers) if numbers else float("nan")
    high = float("nan") if len(numbers) < len(values) else max(numbers)
    return low, high


DOUBLE_MAX = 1.7976931348623157e+308


def pandas_read_back(kind, values, typed):
    """What a column pandas wrote reads back as: pandas leaves a missing value an empty field, which is the
    missing value (largest) of the column's number type; a column of nothing but empty fields is text when
    detection types it."""
    empty = [v is None or (isinstance(v, float) and v != v) or v == "" for v in values]
    if all(empty) and not typed:
        return [""] * len(values)
    if kind == "float":
        return [DOUBLE_MAX if e else v for v, e in zip(values, empty)]
    return values


def ts_text(ns):
    """A timestamp of the frame, readable: date, time and nine digits of fraction (or NaT)."""
    if ns is None:
        return "NaT"
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(microseconds=ns // 1000)
    return "%s.%09d" % (moment.strftime("%Y-%m-%d %H:%M:%S"), ns % 10 ** 9)


def engine_timestamp_text(ns):
    """A timestamp as "&write_csv" writes it: date, time, and the microseconds floored without trailing zeros
    (none when zero); NaT as an empty field."""
    if ns is None:
        return ""
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(microseconds=ns // 1000)
    fraction = ("%06d" % moment.microsecond).rstrip("0")
    return moment.strftime("%Y-%m-%d %H:%M:%S") + ("." + fraction if fraction else "")


def pandas_texts(kind, values):
    """The texts pandas' to_csv writes for a column, read back with Python's csv module: detection keeps them as
    they are."""
    import csv
    import io
    import pandas as pd
    text = pd.DataFrame({"v": frame_column(kind, values)}).to_csv(index=False, header=False)
    return [row[0] if row else "" for row in csv.reader(io.StringIO(text))]


def timestamps_read_back(case, values):
    """What tuples() gives for a column of timestamps: with detection of a CSV file the texts written (NaT
    empty), which stay text; otherwise the microseconds since 1970, floored, as text, and the largest int64 for
    NaT (an empty field under columns=)."""
    if case.format == "csv" and not case.typed:
        return pandas_texts("ts", values) if case.pandas else [engine_timestamp_text(v) for v in values]
    return [str(INT64_MAX) if v is None else str(v // 1000) for v in values]


TIMESTAMP_TEXT = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)?$")


def timestamp_of_text(text):
    """(microseconds since 1970, floored; whether the text is a date alone) for a text of the forms the files
    generator writes, or None for another text (one with a time zone)."""
    found = TIMESTAMP_TEXT.match(text)
    if not found:
        return None
    year, month, day, hour, minute, second, fraction = found.groups()
    days = (datetime.date(int(year), int(month), int(day)) - datetime.date(1970, 1, 1)).days
    clock = 0 if hour is None else int(hour) * 3600 + int(minute) * 60 + int(second)
    nanos = (days * 86400 + clock) * 10 ** 9 + int((fraction or "").ljust(9, "0"))
    return nanos // 1000, hour is None


def timestamp_texts_read_back(case, values):
    """A column of texts read back: detection leaves it text, as written; `columns=` takes a date alone as
    midnight and an empty field as the missing timestamp."""
    if not case.typed:
        return list(values)
    return [str(INT64_MAX) if v == "" else str(timestamp_of_text(v)[0]) for v in values]


def boolean_texts_read_back(case, values):
    """Boolean texts read back: detection leaves them as written, unless every one that is not empty is a digit:
    that column is of numbers, an empty field the missing BIGINT; `columns=` takes true/false in any case and
    1/0, and an empty field as the missing boolean (255)."""
    if not case.typed:
        filled = [v for v in values if v != ""]
        if filled and all(v in ("0", "1") for v in filled):
            return [INT64_MAX if v == "" else int(v) for v in values]
        return list(values)
    return ["255" if v == "" else "1" if v.lower() in ("true", "1") else "0" for v in values]


def parquet_units_read_back(kind, values):
    """INT64 timestamps of a unit read back as microseconds, floored; a null as the largest int64."""
    unit = PARQUET_UNITS[kind][1]
    return [str(INT64_MAX) if v is None else str(v * unit // 1000) for v in values]


def column_read_back(case, kind, values):
    if kind == "ts_text":
        return timestamp_texts_read_back(case, values)
    if kind == "bool_text":
        return boolean_texts_read_back(case, values)
    if kind in PARQUET_UNITS:
        return parquet_units_read_back(kind, values)
    if kind == "bool":
        if case.format == "csv" and not case.typed:
            # Texts to detection: the engine writes true/false, pandas and Python's csv True/False.
            return ["True" if v else "False" for v in values] if case.pandas or case.hand else \
                ["true" if v else "false" for v in values]
        return ["1" if v else "0" for v in values]
    if kind == "ts":
        return timestamps_read_back(case, values)
    if kind == "signs":
        return [float(v) for v in values]
    if case.pandas:
        return pandas_read_back(kind, values, case.typed)
    return values


def files_expected(case):
    columns = [column_read_back(case, k, c) for k, c in zip(case.kinds, case.columns)]
    return rows_counted(case, zip(*columns))


def frame_column(kind, values):
    import numpy as np
    import pandas as pd
    if kind == "int_na":
        return pd.array(values, dtype="Int64")
    if kind == "ts":
        return np.array([-2 ** 63 if v is None else v for v in values], dtype=np.int64).view("datetime64[ns]")
    return np.array(values, dtype=FILE_KINDS[kind][0])


def write_hand(case, path, names):
    """The rows as plain Python's csv writes them, or as parquet_int64_writer writes them: one file, or the first
    `split` rows in one file of the folder and the others in a second."""
    import csv
    import os
    rows = case.rows()
    if case.single_file:
        parts = [(path, rows)]
    else:
        os.makedirs(path)
        parts = [(os.path.join(path, "part-%d.%s" % (i, case.format)), part) for i, part in
                 enumerate([rows[:case.split], rows[case.split:]]) if part]
    for name, part in parts:
        if case.format == "parquet":
            from parquet_int64_writer import write_int64_parquet
            write_int64_parquet(name, [(n, PARQUET_UNITS[k][0] if k in PARQUET_UNITS else None, list(c))
                                       for n, k, c in zip(names, case.kinds, zip(*part))])
            continue
        with open(name, "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            if case.header:
                writer.writerow(names)
            writer.writerows(part)


def write_head(case, path, names):
    """The file atom that writes the case's rows of `names` to `path`."""
    options = []
    if case.single_file:
        options.append("single_file=1")
    if case.format == "csv" and not case.header:
        options.append("header=0")
    return '&write_%s("%s"; %s; %s)' % (case.format, path, ", ".join(options), ", ".join(names))


def read_options(case, names, typed=None):
    """The options of the file atom that reads the case's file back (with `columns=` when `typed`, by default
    the case's choice)."""
    if case.format != "csv":
        return ""
    if case.typed if typed is None else typed:
        # The delimiter turns detection off, which would otherwise still look for a header line.
        return 'sep=",", header=%d, columns="%s"' % (case.header, ";".join(
            "%s:%s" % (n, FILE_KINDS[k][1]) for n, k in zip(names, case.kinds)))
    if case.header:
        return "header=1"
    return 'header=0, columns_mapping="%s"' % ";".join("%s:column%d" % (n, i) for i, n in enumerate(names))


def files_engine(zelkordb, case, threads, folder):
    import numpy as np
    import pandas as pd
    db = zelkordb.db({"-t": str(threads)})
    names = ["V%d" % i for i in range(len(case.kinds))]
    variables = ", ".join(names)
    path = folder + "/o" + ("." + case.format if case.single_file else "")
    if not case.hand:
        frame = pd.DataFrame({"c%d" % i: frame_column(k, values) for i, (k, values) in
                              enumerate(zip(case.kinds, case.columns))})
        db.load_df(frame, "t")
    if case.hand:
        write_hand(case, path, names)
    elif case.pandas:
        frame.set_axis(names, axis=1).to_csv(path, index=False, header=case.header)
    else:
        db.run('%s :- t(%s).' % (write_head(case, path, names), variables))
    db.run('r(%s) :- &read_%s("%s"; %s; %s). r(%s)?' % (variables, case.format, path, read_options(case, names),
                                                        variables, variables))
    rows = db.get_table("r", len(names)).tuples()
    aggregates = None
    if case.groups:
        columns = list(zip(*case.groups))
        db.load_df(pd.DataFrame({"k": np.array(columns[0], dtype=np.int64), "i": np.array(columns[1], dtype=np.int64),
                                 "v": np.array(columns[2], dtype=np.float64),
                                 "w": np.array(columns[3], dtype=np.int64)}), "g")
        # The row number makes every element distinct: each row takes part.
        db.run("lo(K, M) :- M = #min{V, I ; K : g(K, I, V, _)}. hi(K, M) :- M = #max{V, I ; K : g(K, I, V, _)}. "
               "lo(K, M)? hi(K, M)?")
        aggregates = [db.get_table("lo", 2).tuples(), db.get_table("hi", 2).tuples()]
        try:
            db.run("su(K, S) :- S = #sum{W, I ; K : g(K, I, _, W)}. su(K, S)?")
            aggregates.append(db.get_table("su", 2).tuples())
        except RuntimeError as error:
            aggregates.append(error)
    return rows, aggregates


def group_sums(groups):
    sums = {}
    for k, _, _, w in groups:
        sums[k] = sums.get(k, 0) + w
    return sums


def sum_problem(groups, got):
    """None when the sums are exact, or refused while one of them does not fit BIGINT (never wrapped)."""
    want = group_sums(groups)
    if isinstance(got, Exception):
        if any(abs(v) > INT64_MAX for v in want.values()):
            return None
        return "#sum refused: %s" % str(got).splitlines()[0]
    found = {k: v for k, v in got}
    if found != want:
        return "#sum per group %s not %s" % (sorted(found.items()), sorted(want.items()))
    return None


def check_files(zelkordb, case, threads_list):
    import shutil
    import tempfile
    expected = files_expected(case)
    for threads in threads_list:
        folder = tempfile.mkdtemp(prefix="zelkor-files-", dir=".")
        try:
            rows, aggregates = files_engine(zelkordb, case, threads, folder)
        except Exception as error:
            return "-t %d: %s: %s" % (threads, type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        got = rows_counted(case, rows)
        if got != expected:
            return "-t %d: rows read back (read not written) %s" % (threads, counts_text(expected, got))
        if aggregates is not None:
            by_group = {}
            for k, _, v, _ in case.groups:
                by_group.setdefault(k, []).append(v)
            want = {k: tuple(value_key(x) for x in nan_min_max(values)) for k, values in by_group.items()}
            low = {k: value_key(m) for k, m in aggregates[0]}
            high = {k: value_key(m) for k, m in aggregates[1]}
            for k in sorted(want):
                if (low.get(k), high.get(k)) != want[k]:
                    return "-t %d: #min/#max of group %d: %r, %r not %r" % (threads, k, low.get(k), high.get(k),
                                                                         want[k])
            if set(low) != set(want) or set(high) != set(want):
                return "-t %d: #min/#max groups %s" % (threads, sorted(set(low) | set(high)))
            problem = sum_problem(case.groups, aggregates[2])
            if problem:
                return "-t %d: %s" % (threads, problem)
        problem = rerun_problem(zelkordb, case, threads) if case.reruns else None
        if problem:
            return "-t %d: %s" % (threads, problem)
    return None


# Requests that write the case's path again, after its first write: WRITE stands for the case's writing atom,
# VARS for its variables, NONE for a CSV file of a header alone. All but the first derive nothing, each in its
# own way, so each must leave a write of no rows in place of the earlier output.
RERUN_SHAPES = {
    "rows again": "WRITE :- t(VARS).",
    "an empty predicate": "e(VARS) :- t(VARS), z(Z), Z > 5. WRITE :- e(VARS).",
    "a filter in the rule": "WRITE :- t(VARS), z(Z), Z > 5.",
    "a negation": "n(VARS) :- t(VARS), z(Z), not z(Z). WRITE :- n(VARS).",
    "a file of no rows": 'WRITE :- t(VARS), &read_csv("NONE"; header=1; Q).',
    "a ground atom not held": "WRITE :- t(VARS), z(7).",
    "a gate": "y(Z) :- z(Z), Z > 5. WRITE :- t(VARS), y(_).",
}
OWN_OUTPUT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]+\.(csv|parquet)$")


def rerun_lines(case):
    if not case.reruns:
        return []
    return ["%% then, in later requests%s: %s" % (" with -d" if case.rerun_distinct else "", "; ".join(case.reruns))]


def rerun_problem(zelkordb, case, threads):
    """None when every request of the case's re-runs leaves exactly its own output: the rows again, or a write
    of no rows (a header-only CSV file, a Parquet file of no rows; in a folder one such file) in place of the
    earlier files. Every output is read back."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="zelkor-reruns-", dir=".")
    try:
        return rerun_steps(zelkordb, case, threads, folder)
    except Exception as error:
        return "re-runs: %s: %s" % (type(error).__name__, str(error).splitlines()[0] if str(error) else "")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def rerun_steps(zelkordb, case, threads, folder):
    import os
    import pandas as pd
    flags = {"-t": str(threads), **({"-d": ""} if case.rerun_distinct else {})}
    db = zelkordb.db(flags)
    names = ["V%d" % i for i in range(len(case.kinds))]
    path = folder + "/o" + ("." + case.format if case.single_file else "")
    with open(folder + "/none.csv", "w") as f:
        f.write("Q\n")
    db.load_df(pd.DataFrame({"c%d" % i: frame_column(k, values) for i, (k, values) in
                             enumerate(zip(case.kinds, case.columns))}), "t")
    db.run("z(1). z(Z)?")
    every = files_expected(case)
    header = (",".join(names) + "\n").encode() if case.header else b""
    earlier = set()
    for step, shape in enumerate(["rows again"] + case.reruns):
        rule = RERUN_SHAPES[shape].replace("WRITE", write_head(case, path, names)).replace("VARS", ", ".join(names))
        db.run(rule.replace("NONE", folder + "/none.csv"))
        what = "request %d (%s)" % (step + 1, shape)
        empty = shape != "rows again"
        if case.single_file:
            files = [path]
        else:
            names_now = sorted(f for f in os.listdir(path) if OWN_OUTPUT.match(f))
            if set(names_now) & earlier:
                return "%s: the earlier files %s are still there" % (what, sorted(set(names_now) & earlier))
            if empty and len(names_now) != 1:
                return "%s: %d files, not one of no rows" % (what, len(names_now))
            earlier = set(names_now)
            files = [os.path.join(path, f) for f in names_now]
        if empty and case.format == "csv":
            for name in files:
                with open(name, "rb") as f:
                    text = f.read()
                if text != header:
                    return "%s: %s holds %r, not %r" % (what, os.path.basename(name), text[:60], header)
        # Detection cannot read a file of no bytes (a write of no rows without a header): the types are given.
        typed = True if empty and case.format == "csv" and not case.header else None
        predicate = "rb%d" % step
        db.run('%s(%s) :- &read_%s("%s"; %s; %s). %s(%s)?' % (
            predicate, ", ".join(names), case.format, path, read_options(case, names, typed), ", ".join(names),
            predicate, ", ".join(names)))
        got = rows_counted(case, db.get_table(predicate, len(names)).tuples())
        want = collections.Counter() if empty else every
        if case.rerun_distinct:
            got, want = set(got), set(want)
        if got != want:
            if isinstance(got, set):
                return "%s: rows read back %s, not %s" % (what, sorted(got, key=repr)[:5], sorted(want, key=repr)[:5])
            return "%s: rows read back (read not written) %s" % (what, counts_text(want, got))
    return None


def rerun_candidates(case):
    """The case without one of its re-runs."""
    for i in range(len(case.reruns)):
        smaller = copy.deepcopy(case)
        del smaller.reruns[i]
        yield smaller


def hand_mixed(case):
    """Whether a written-by-Python column still holds values of both of its kinds (without, the expected
    reading is not the one HAND_KINDS tells)."""
    for kind, values in zip(case.kinds, case.columns):
        if kind in HAND_KINDS:
            first, later, _ = HAND_KINDS[kind]
            if not (any(v in first for v in values) and any(v in later for v in values)):
                return False
    return True


def files_candidates(case):
    """The case without a row (a large one by halves), or without a group row (many by halves), or without a
    re-run."""
    yield from rerun_candidates(case)
    count = len(case.columns[0])
    rows = []
    if count > 8:
        rows += [(slice(0, count // 2), min(case.split, count // 2)),
                 (slice(count // 2, count), max(case.split - count // 2, 0))]
    rows += [(i, case.split - (i < case.split)) for i in range(count if count > 1 else 0)]
    for part, split in rows:
        smaller = copy.deepcopy(case)
        if isinstance(part, slice):
            smaller.columns = [c[part] for c in smaller.columns]
        else:
            smaller.columns = [c[:part] + c[part + 1:] for c in smaller.columns]
        smaller.split = split
        if not case.hand or hand_mixed(smaller):
            yield smaller
    count = len(case.groups)
    if count > 8:
        for part in (slice(0, count // 2), slice(count // 2, count)):
            smaller = copy.deepcopy(case)
            smaller.groups = smaller.groups[part]
            yield smaller
    for i in range(count if count <= 40 else 0):
        smaller = copy.deepcopy(case)
        del smaller.groups[i]
        yield smaller


# Re-runs over earlier outputs: a partitioned folder overwritten by rows of fewer partitions (or of none), and
# appends onto a single file whose last line may have no line break (written by plain Python, CRLF or quoted, or
# by an earlier append).

REWRITE_PARTITIONS = ["a", "b", "c", "d", "e"]


@dataclass
class RewriteCase:
    """Two requests write one target, the second over the output of the first. "partitions": `first` and `second`
    are rows (P, X) written with partitions="P", the second an overwrite; every earlier file of the folder must go,
    the user's own file stay. "append": `first` are the values of a file written by plain Python (its line
    breaks `newline`, its last line ended or not, its values quoted or not) or by the engine (`engine_first`),
    `second` the values the second request appends; the bytes of the file must keep the first part, add a line
    break where it had none, then hold the appended rows. Every written file is read back."""
    kind: str
    first: list
    second: list
    newline: str = "\n"
    ended: bool = True
    quoted: bool = False
    engine_first: bool = False
    shapes: set = field(default_factory=set)
    mode: str = "files"

    def description(self):
        if self.kind == "partitions":
            return "%% partitions=\"P\" written with %r, then overwritten with %r\n" % (self.first, self.second)
        source = "an append by the engine" if self.engine_first else "plain Python (%s, %s, %s)" % (
            "CRLF" if self.newline == "\r\n" else "LF", "last line ended" if self.ended else "no final line break",
            "quoted" if self.quoted else "unquoted")
        return "%% single file of %r by %s, then %r appended\n" % (self.first, source, self.second)


def rewrite_case(rng):
    """A RewriteCase of either kind, its shapes named."""
    def values(count):
        return [rng.randint(-50, 50) for _ in range(count)]

    if rng.random() < 0.5:
        first = [(rng.choice(REWRITE_PARTITIONS), v) for v in values(rng.randint(1, 8))]
        earlier = sorted({p for p, _ in first})
        # Fewer partitions than the first write had, some of them new, or no rows at all.
        kept = rng.sample(earlier, rng.randint(0, len(earlier) - 1)) if len(earlier) > 1 else []
        pool = kept + ([rng.choice(REWRITE_PARTITIONS)] if rng.random() < 0.4 else [])
        second = [(rng.choice(pool), v) for v in values(rng.randint(1, 6))] if pool and rng.random() < 0.85 else []
        case = RewriteCase("partitions", first, second)
        case.shapes = {"partitioned overwrite"}
        if not second:
            case.shapes.add("partitioned overwrite with no rows")
        elif len({p for p, _ in second}) < len(earlier):
            case.shapes.add("partitioned overwrite with fewer partitions")
        return case
    case = RewriteCase("append", values(rng.randint(0, 5)), values(rng.randint(1, 6)))
    case.engine_first = rng.random() < 0.2
    if not case.engine_first:
        case.newline = rng.choice(["\n", "\r\n"])
        case.ended = rng.random() < 0.3
        case.quoted = rng.random() < 0.3
    case.shapes = {"append onto a file by the engine" if case.engine_first else
                   "append onto a file without a final line break" if not case.ended else
                   "append onto a file with a final line break"}
    if case.newline == "\r\n":
        case.shapes.add("append onto CRLF")
    if case.quoted:
        case.shapes.add("append onto quoted values")
    return case


def hand_text(case):
    """The bytes plain Python writes for an append case's first file: a header and the values."""
    cells = ['"%d"' % v if case.quoted else str(v) for v in case.first]
    text = case.newline.join(["X"] + cells)
    return (text + case.newline if case.ended else text).encode()


def written_csv_rows(path):
    """The header and rows of one written CSV file, read with Python's csv module."""
    import csv
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return rows[0], [tuple(r) for r in rows[1:]]


def check_partitioned_rewrite(zelkordb, case, threads, folder):
    import os
    target = os.path.join(folder, "pp")
    write = '&write_csv("%s";partitions="P";P,X) :- q(P,X), X < 100.' % target
    for rows in (case.first, case.second):
        facts = " ".join('q("%s",%d).' % row for row in rows) + ' q("z",500).'
        zelkordb.db({"-t": str(threads)}).run(facts + " " + write)
        if rows is case.first:
            os.makedirs(os.path.join(target, "P=b"), exist_ok=True)
            with open(os.path.join(target, "P=b", "notes.txt"), "w") as handle:
                handle.write("mine")
    own = re.compile(r"^[0-9a-f-]{36}_[0-9]+\.csv$")
    found = collections.Counter()
    for directory, _, names in os.walk(target):
        for name in names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, target)
            if relative == os.path.join("P=b", "notes.txt"):
                continue
            if not own.match(name):
                return "a file no write made: %s" % relative
            header, rows = written_csv_rows(path)
            level = os.path.dirname(relative)
            if header != ["P", "X"] or any(level != "P=" + p for p, _ in rows):
                return "%s holds %r under %r" % (relative, rows[:3], header)
            found.update((p, int(x)) for p, x in rows)
    if found != collections.Counter(case.second):
        return "the folder holds %s" % counts_text(collections.Counter(case.second), found)
    if not os.path.exists(os.path.join(target, "P=b", "notes.txt")):
        return "the user's file in P=b is gone"
    if case.second:
        db = zelkordb.db({"-t": str(threads)})
        db.run('r(P,X) :- &read_csv("%s";;P,X). r(P,X)?' % target)
        back = collections.Counter(db.get_table("r", 2).tuples())
        if back != collections.Counter(case.second):
            return "read back %s" % counts_text(collections.Counter(case.second), back)
    return None


def check_append_rewrite(zelkordb, case, threads, folder):
    import os
    path = os.path.join(folder, "a.csv")
    append = '&write_csv("%s";single_file=1,mode="append";X) :- k(X).' % path
    if case.engine_first:
        with open(path, "w") as handle:
            handle.write("X\n")
        if case.first:
            zelkordb.db({"-t": str(threads)}).run(" ".join("k(%d)." % v for v in case.first) + " " + append)
        with open(path, "rb") as handle:
            before = handle.read()
        if before.count(b"\n") != len(case.first) + 1:
            return "the engine's first append wrote %r" % before[:80]
    else:
        before = hand_text(case)
        with open(path, "wb") as handle:
            handle.write(before)
    zelkordb.db({"-t": str(threads)}).run(" ".join("k(%d)." % v for v in case.second) + " " + append)
    with open(path, "rb") as handle:
        after = handle.read()
    kept = before if before.endswith(b"\n") else before + b"\n"
    if not after.startswith(kept):
        return "the file begins %r, not %r" % (after[:len(kept) + 10], kept)
    added = after[len(kept):].split(b"\n")
    if added[-1] != b"" or collections.Counter(added[:-1]) != collections.Counter(b"%d" % v for v in case.second):
        return "appended %r for %r" % (after[len(kept):][:80], case.second)
    db = zelkordb.db({"-t": str(threads)})
    db.run('r(X) :- &read_csv("%s";header=1;X). r(X)?' % path)
    back = collections.Counter(v for (v,) in db.get_table("r", 1).tuples())
    want = collections.Counter(case.first + case.second)
    if back != want:
        return "read back %s" % counts_text(want, back)
    return None


def first_problem_in_folders(prefix, threads_list, problem_of):
    """The first problem `problem_of(threads, folder)` finds (an exception is one), each thread count in a new
    folder of its own, removed after it."""
    import shutil
    import tempfile
    for threads in threads_list:
        folder = tempfile.mkdtemp(prefix=prefix, dir=".")
        try:
            problem = problem_of(threads, folder)
        except Exception as error:
            problem = "%s: %s" % (type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        if problem:
            return "-t %d: %s" % (threads, problem)
    return None


def check_rewrite(zelkordb, case, threads_list):
    check_one = check_partitioned_rewrite if case.kind == "partitions" else check_append_rewrite
    return first_problem_in_folders("zelkor-rewrite-", threads_list,
                                    lambda threads, folder: check_one(zelkordb, case, threads, folder))


def rewrite_candidates(case):
    """The case without one row of either write."""
    for name in ("first", "second"):
        rows = getattr(case, name)
        for i in range(len(rows)):
            smaller = copy.deepcopy(case)
            setattr(smaller, name, rows[:i] + rows[i + 1:])
            yield smaller


# Rules that cannot fire over a file atom: the request answers whatever the path names, and the head is typed as a
# rule that fires over the same atom types it, from what the files hold.

# How `c` is kept from firing: its body's other literal, and the facts and rules that make it so.
SKIP_INPUTS = {
    "an empty predicate": ("none(_)", "none(X) :- z(X), X > 5."),
    "an empty predicate binding a variable": ("none(W)", "none(X) :- z(X), X > 5."),
    "a predicate never defined": ("never(_)", ""),
    "a fact not held": ("z(7)", ""),
    "a negated predicate that holds": ("not held", "held."),
    "inside an aggregate's body": ("none(_)", "none(X) :- z(X), X > 5."),
}
# Paths that name files, and paths that name nothing to read.
SKIP_PATHS_READ = ["file", "folder", "pattern", "pattern of any depth", "many files"]
SKIP_PATHS_NONE = ["empty folder", "folder of empty folders", "missing", "pattern of nothing"]
SKIP_DTYPES = {"int": "int64", "float": "float64", "str": "object"}
# What a frame loaded as `c` first gives its columns: a head typed already keeps them.
SKIP_FRAME_DTYPES = {"int": "int16", "float": "float32", "str": "object"}


@dataclass
class SkipCase:
    """`c` reads a file atom (of columns V0, V1, ... of `kinds`) and an input that keeps it from firing
    (SKIP_INPUTS), before or after the atom; the path (SKIP_PATHS_*) names `files` (rows per file, CSV files
    with a header, Parquet files written from frames) or nothing. The request must answer, `c` hold no row and `ok`
    its fact, and `c` read with the dtypes the files' values take (SKIP_DTYPES; STRING, so object, where no CSV file
    holds a row, and none at all where nothing is read), as `r`, which fires over the same atom, reads with them and
    holds every row of the files. With `typed_head` `c` is a frame loaded first, which keeps its rows, and its dtypes
    unless the rule is the aggregate's: that one reads no file itself and types the head from ok/1 and the count,
    as it would with rows. A second request of the same program answers alike."""
    format: str
    kinds: list
    files: list
    path: str
    empty: str
    file_first: bool
    typed_head: bool = False
    distinct: bool = False
    shapes: set = field(default_factory=set)
    mode: str = "files"

    def description(self):
        lines = ["%% a rule that cannot fire (%s) over a %s %s%s, %s, -d: %s" % (
            self.empty, self.format, self.path, ", the file atom first" if self.file_first else "",
            "c a frame first" if self.typed_head else "c untyped", self.distinct)]
        lines.append("%% columns: %s" % ", ".join(self.kinds))
        lines += ["%% file %d: %r" % (i, rows) for i, rows in enumerate(self.files[:20])]
        if len(self.files) > 20:
            lines.append("%% ... %d files" % len(self.files))
        return "\n".join(lines) + "\n"


def skip_case(rng):
    """A SkipCase, its shapes named."""
    kinds = [rng.choice(list(SKIP_DTYPES)) for _ in range(rng.randint(1, 3))]
    path = rng.choice(SKIP_PATHS_READ * 2 + SKIP_PATHS_NONE)
    count = {"file": 1, "many files": rng.randint(20, 120)}.get(path, rng.randint(1, 4))
    if path in SKIP_PATHS_NONE:
        count = 0

    def value(kind, n):
        return {"int": n - 40, "float": n + 0.5, "str": "s%d" % n}[kind]

    files = [[tuple(value(k, rng.randint(0, 80)) for k in kinds) for _ in range(rng.choice([0, 1, 1, 2, 3]))]
             for _ in range(count)]
    if files and rng.random() < 0.12:
        files = [[] for _ in files]
    elif files and not any(files):
        files[rng.randrange(len(files))] = [tuple(value(k, rng.randint(0, 80)) for k in kinds)]
    case = SkipCase(rng.choice(["csv", "csv", "parquet"]), kinds, files, path, rng.choice(list(SKIP_INPUTS)),
                    rng.random() < 0.4, typed_head=rng.random() < 0.25, distinct=rng.random() < 0.3)
    if case.empty == "inside an aggregate's body" and len(kinds) < 2:
        case.empty = "an empty predicate"
    case.shapes = {"skipped rule over " + path, "skipped rule: " + case.empty, "skipped rule over " + case.format}
    if files and not any(files):
        case.shapes.add("skipped rule over files of no row")
    if case.typed_head:
        case.shapes.add("skipped rule into a typed head")
    return case


def skip_path(case, folder):
    """The path the case's file atom reads, and the files to write there as (path, rows)."""
    import os
    extension = case.format
    top = os.path.join(folder, "d")
    paths = {"file": os.path.join(top, "part-000." + extension), "folder": top,
             "pattern": os.path.join(top, "*." + extension), "pattern of any depth": os.path.join(top, "**", "*." +
                                                                                                   extension),
             "many files": top, "empty folder": top, "folder of empty folders": top,
             "missing": os.path.join(folder, "nope"), "pattern of nothing": os.path.join(top, "none-*." + extension)}
    deep = case.path in ("pattern of any depth", "folder")
    files = [(os.path.join(top, "sub" if deep and i % 2 else "", "part-%03d.%s" % (i, extension)), rows)
             for i, rows in enumerate(case.files)]
    return paths[case.path], files


def write_skip_files(zelkordb, case, folder):
    import csv
    import os
    import numpy as np
    import pandas as pd
    path, files = skip_path(case, folder)
    top = os.path.join(folder, "d")
    if case.path != "missing":
        os.makedirs(top)
    if case.path == "folder of empty folders":
        os.makedirs(os.path.join(top, "a", "b"))
        os.makedirs(os.path.join(top, "c"))
    names = ["V%d" % i for i in range(len(case.kinds))]
    for name, rows in files:
        os.makedirs(os.path.dirname(name), exist_ok=True)
        if case.format == "csv":
            with open(name, "w", newline="") as f:
                writer = csv.writer(f, lineterminator="\n")
                writer.writerow(names)
                writer.writerows(rows)
    if case.format == "parquet" and files:
        rows = [(i,) + row for i, (_, part) in enumerate(files) for row in part]
        columns = list(zip(*rows)) if rows else [()] * (len(case.kinds) + 1)
        frame = {"i": np.array(columns[0], dtype=np.int64)}
        for k, (kind, values) in enumerate(zip(case.kinds, columns[1:])):
            frame["v%d" % k] = np.array(values, dtype={"int": np.int64, "float": np.float64, "str": object}[kind])
        db = zelkordb.db({})
        db.load_df(pd.DataFrame(frame), "src")
        variables = ", ".join(names)
        db.run(" ".join('&write_parquet("%s"; single_file=1; %s) :- src(I, %s), I = %d.' % (name, variables,
                                                                                            variables, i)
                        for i, (name, _) in enumerate(files)))
    return path


def skip_expected_dtypes(case):
    if not case.files:
        return ["object"] * len(case.kinds)
    if case.format == "csv" and not any(case.files):
        return ["object"] * len(case.kinds)
    return [SKIP_DTYPES[k] for k in case.kinds]


def skip_problem(zelkordb, case, threads, folder):
    import numpy as np
    import pandas as pd
    path = write_skip_files(zelkordb, case, folder)
    names = ["V%d" % i for i in range(len(case.kinds))]
    variables = ", ".join(names)
    options = "header=1" if case.format == "csv" else ""
    atom = '&read_%s("%s"; %s; %s)' % (case.format, path, options, variables)
    blocker, helpers = SKIP_INPUTS[case.empty]
    if case.empty == "inside an aggregate's body":
        inner = ", ".join([atom, blocker] if case.file_first else [blocker, atom])
        rule = "c(V0, N) :- ok(V0), N = #count{V1 : %s}." % inner
        arity = 2
    else:
        rule = "c(%s) :- %s." % (variables, ", ".join([atom, blocker] if case.file_first else [blocker, atom]))
        arity = len(names)
    reads = bool(case.files) and case.empty != "inside an aggregate's body"
    program = "z(1). ok(1). %s %s c(%s)? ok(X)?" % (helpers, rule, ", ".join("Q%d" % i for i in range(arity)))
    if reads:
        program += " r(%s) :- %s. r(%s)?" % (variables, atom, variables)
    db = zelkordb.db({"-t": str(threads), **({"-d": ""} if case.distinct else {})})
    frame_rows = []
    file_dtypes = skip_expected_dtypes(case)
    if case.typed_head:
        kinds = case.kinds if arity == len(case.kinds) else [case.kinds[0], "int"]
        frame_rows = [tuple({"int": 7, "float": 0.25, "str": "f"}[k] for k in kinds)]
        db.load_df(pd.DataFrame({"c%d" % i: np.array([r[i] for r in frame_rows], dtype=SKIP_FRAME_DTYPES[k])
                                 for i, k in enumerate(kinds)}), "c")
        # The aggregate's rule reads no file itself: it types the head from ok/1 and the count, as it would with rows.
        want_dtypes = None if case.empty == "inside an aggregate's body" else [SKIP_FRAME_DTYPES[k] for k in kinds]
    elif case.empty == "inside an aggregate's body":
        want_dtypes = None  # typed by ok/1 and the count
    else:
        want_dtypes = file_dtypes
    every = collections.Counter(row for part in case.files for row in part)
    for request in (1, 2):
        db.run(program)
        c = db.get_table("c", arity)
        if collections.Counter(c.tuples()) != collections.Counter(frame_rows):
            return "request %d: c holds %r" % (request, c.tuples()[:5])
        ok = db.get_table("ok", 1).tuples()
        if ok != [(1,)] * (1 if case.distinct else request):
            return "request %d: ok holds %r" % (request, ok)
        dtypes = [str(t) for t in c.to_df().dtypes]
        if want_dtypes is not None and dtypes != want_dtypes:
            return "request %d: c reads as %s, not %s" % (request, dtypes, want_dtypes)
        if reads:
            r = db.get_table("r", len(names))
            got = collections.Counter(r.tuples())
            want = collections.Counter(set(every)) if case.distinct else \
                collections.Counter({row: n * request for row, n in every.items()})
            if got != want:
                return "request %d: r read %s" % (request, counts_text(want, got))
            ran = [str(t) for t in r.to_df().dtypes]
            if ran != file_dtypes:
                return "request %d: r, which fires, reads as %s, not %s" % (request, ran, file_dtypes)
    return None


def check_skip(zelkordb, case, threads_list):
    return first_problem_in_folders("zelkor-skip-", threads_list,
                                    lambda threads, folder: skip_problem(zelkordb, case, threads, folder))


def skip_candidates(case):
    """The case without a file (many by halves), a row, the frame first or "-d"."""
    count = len(case.files)
    parts = [slice(0, count // 2), slice(count // 2, count)] if count > 8 else []
    for part in parts + [slice(i, i + 1) for i in range(count if count <= 8 else 0)]:
        smaller = copy.deepcopy(case)
        del smaller.files[part]
        if smaller.files or case.path not in SKIP_PATHS_READ:
            yield smaller
    for i, rows in enumerate(case.files):
        for j in range(len(rows)):
            smaller = copy.deepcopy(case)
            del smaller.files[i][j]
            yield smaller
    for flag in ("typed_head", "distinct"):
        if getattr(case, flag):
            smaller = copy.deepcopy(case)
            setattr(smaller, flag, False)
            yield smaller
