"""Random stratified Datalog programs, a plain reference evaluator for them, and the comparison with the engine.

The reference is written for clarity, not speed: naive bottom-up evaluation over Python sets, one stratum after
the other. It follows the engine's documented semantics: an aggregate reads the distinct tuples of its element
terms (and groups) and yields no row over an empty set; integer arithmetic is kept small enough never to wrap;
"/" truncates toward zero and a division by zero gives 0.
"""

import copy
import random
from dataclasses import dataclass
from typing import Optional, Tuple

INT_DOMAIN = list(range(-2, 4))
# Rarer values that need wider storage, so that columns of one variable get different integer types.
WIDE_DOMAIN = [300, -300, 40000, -70000, 3000000000, -3000000000]
# Beyond this an intermediate result could wrap in the engine's 64-bit arithmetic: such a program is not used.
ARITHMETIC_LIMIT = 2 ** 62
STR_DOMAIN = ["a", "b", "c"]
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


@dataclass
class Cmp:
    left: object
    op: str
    right: object


@dataclass
class Assign:
    var: Var
    value: object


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


@dataclass
class Program:
    arities: dict  # predicate -> arity
    facts: dict  # predicate -> list of tuples
    rules: list
    distinct: bool = False

    def predicates(self):
        return sorted(self.arities)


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


def literal_text(literal):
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
    inner = "{" + elements + " : " + ", ".join(literal_text(b) for b in literal.body) + "}"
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
    return literal_text(rule.head) + " :- " + ", ".join(literal_text(b) for b in rule.body) + "."


def value_text(value):
    return '"' + value + '"' if isinstance(value, str) else str(value)


def program_text(program, queries=True):
    lines = []
    for pred in sorted(program.facts):
        for row in program.facts[pred]:
            lines.append(pred + ("(" + ",".join(value_text(v) for v in row) + ")" if row else "") + ".")
    for rule in program.rules:
        lines.append(rule_text(rule))
    if queries:
        for pred in program.predicates():
            arity = program.arities[pred]
            args = "(" + ",".join("Q%d" % i for i in range(arity)) + ")" if arity else ""
            lines.append(pred + args + "?")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------------------------
# Reference evaluator
# ---------------------------------------------------------------------------------------------------------------

class Overflow(Exception):
    """An intermediate value could wrap: the program is not used."""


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


def evaluate_term(term, binding):
    if isinstance(term, Var):
        return binding[term.name]
    if isinstance(term, Const):
        return term.value
    if isinstance(term, Neg):
        return -evaluate_term(term.term, binding)
    left = evaluate_term(term.left, binding)
    right = evaluate_term(term.right, binding)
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
    if abs(result) >= ARITHMETIC_LIMIT:
        raise Overflow()
    return result


def compare(left, op, right):
    return {"<": left < right, "<=": left <= right, ">": left > right, ">=": left >= right,
            "==": left == right, "!=": left != right, "=": left == right}[op]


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


class Reference:
    def __init__(self, program):
        self.program = program
        self.db = {pred: set() for pred in program.arities}
        for pred, rows in program.facts.items():
            self.db[pred] |= {tuple(r) for r in rows}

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
        """Positive atoms first as written, every other literal as soon as its variables are bound."""
        outer = outer_vars(body, head)
        pending = list(body)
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
            rows = self.db[literal.pred]
            if literal.negative:
                return [] if any(match(literal, r, binding) is not None for r in rows) else [binding]
            return [b for b in (match(literal, r, binding) for r in rows) if b is not None]
        if isinstance(literal, Cmp):
            left = evaluate_term(literal.left, binding)
            right = evaluate_term(literal.right, binding)
            return [binding] if compare(left, literal.op, right) else []
        if isinstance(literal, Assign):
            value = evaluate_term(literal.value, binding)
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


def is_valid(program):
    """Every rule, and every aggregate body as a rule of its own, can be ordered safely and binds its head."""
    reference = Reference(program)
    try:
        for rule in program.rules:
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
                reference.order(literal.body)
                shared = agg_shared(literal, outer)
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
    explicit_groups: bool = True
    multi_aggregates: bool = True
    guards: bool = True
    recursion: bool = True
    strings: bool = True
    reorder: bool = True


class Generator:
    def __init__(self, seed, shape=None):
        self.rng = random.Random(seed)
        self.shape = shape or Shape()
        self.counter = 0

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
            types[pred] = self.column_types(rng.choice([0, 1, 1, 2, 2, 2, 3]))
        idb = []
        stratum = 0
        for i in range(rng.randint(1, 4)):
            if i > 0 and (not self.shape.recursion or rng.random() < 0.65):
                stratum += 1
            pred = "s%dp%d" % (stratum, i)
            idb.append(pred)
            types[pred] = self.column_types(rng.choice([0, 1, 1, 2, 2, 2, 3]), averages=self.shape.aggregates)
        facts = {}
        for pred in edb:
            if rng.random() < 0.1:
                continue  # named in rules only: an empty predicate
            wide = 0.08 if rng.random() < 0.3 else 0.0
            rows = [tuple(self.constant(k, wide).value for k in types[pred]) for _ in range(rng.randint(0, 9))]
            if not types[pred]:
                rows = rows[:1]
            facts[pred] = rows
        for pred in idb:
            if rng.random() < 0.15 and types[pred]:
                facts[pred] = [tuple(self.constant(k).value for k in types[pred]) for _ in range(rng.randint(1, 2))]
        self.types = types
        self.edb = edb
        rules = []
        for pred in idb:
            for _ in range(rng.choice([1, 1, 2, 2, 3])):
                rule = self.rule(pred, idb)
                if rule is not None:
                    rules.append(rule)
        arities = {p: len(t) for p, t in types.items()}
        return Program(arities, facts, rules, distinct=rng.random() < 0.3)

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

    def aggregate(self, head, idb, bound):
        rng = self.rng
        sources = self.lower(head, idb)
        sources = [p for p in sources if self.types[p]]
        if not sources:
            return None, {}
        body = []
        local = {}
        explicit = self.shape.explicit_groups and rng.random() < 0.25
        share = {} if explicit else bound
        for _ in range(rng.randint(1, 2)):
            pred = rng.choice(sources)
            terms, new = self.atom_terms(pred, dict(share, **local))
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
        if self.shape.guards and not groups and result_kind == "i" and rng.random() < 0.3:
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

    def rule(self, head, idb):
        rng = self.rng
        positives = self.edb + [p for p in idb if stratum_key(p)[0] <= stratum_key(head)[0]]
        if not self.shape.recursion:
            positives = self.lower(head, idb)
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
        if self.shape.aggregates and rng.random() < 0.3:
            agg, new = self.aggregate(head, idb, bound)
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
        head_terms = []
        for kind in self.types[head]:
            choices = [v for v, k in bound.items() if k == kind]
            if choices and rng.random() < 0.85:
                head_terms.append(Var(rng.choice(choices)))
            else:
                head_terms.append(self.constant(kind))
        if self.shape.reorder and rng.random() < 0.3:
            rng.shuffle(body)
        return Rule(Atom(head, head_terms), body)


def generate(seed, shape=None, attempts=20):
    """A valid program for the seed (the generator retries with derived seeds until the program is safe)."""
    for attempt in range(attempts):
        program = Generator(seed * 1000 + attempt, shape).program()
        if program.rules and is_valid(program):
            try:
                reference_result(program)
            except Overflow:
                continue
            return program
    return None


# ---------------------------------------------------------------------------------------------------------------
# Engine side
# ---------------------------------------------------------------------------------------------------------------

def engine_result(zelkordb, program, threads):
    flags = {"-t": str(threads)}
    if program.distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    db.run(program_text(program))
    listed = set(db.get_output_predicates())
    result = {}
    duplicates = []
    for pred in program.predicates():
        key = (pred, program.arities[pred])
        rows = db.get_table(*key).tuples() if key in listed else []
        normalized = [normalize(r) for r in rows]
        result[pred] = set(normalized)
        if program.distinct and len(normalized) != len(result[pred]):
            duplicates.append(pred)
    return result, duplicates


def check(zelkordb, program, threads_list=(1, 4)):
    """None when the engine agrees with the reference at every thread count, else a description."""
    expected = reference_result(program)
    for threads in threads_list:
        try:
            actual, duplicates = engine_result(zelkordb, program, threads)
        except Exception as error:  # a refused valid program is a mismatch too
            return "-t %d: %s: %s" % (threads, type(error).__name__, str(error).splitlines()[0] if str(error) else "")
        if duplicates:
            return "-t %d: duplicate rows under -d in %s" % (threads, ", ".join(duplicates))
        for pred in program.predicates():
            if actual[pred] != expected[pred]:
                missing = sorted(map(repr, expected[pred] - actual[pred]))[:5]
                extra = sorted(map(repr, actual[pred] - expected[pred]))[:5]
                return "-t %d: %s missing %s extra %s" % (threads, pred, missing, extra)
    return None


# ---------------------------------------------------------------------------------------------------------------
# Minimization
# ---------------------------------------------------------------------------------------------------------------

def candidates(program):
    """Smaller variants of the program: without a rule, a fact, a body literal, a literal of an aggregate's body,
    "-d" or the predicates no rule names."""
    for i in range(len(program.rules)):
        smaller = copy.deepcopy(program)
        del smaller.rules[i]
        yield smaller
    for pred in sorted(program.facts):
        for i in range(len(program.facts[pred])):
            smaller = copy.deepcopy(program)
            del smaller.facts[pred][i]
            yield smaller
    if program.distinct:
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
            if not is_valid(smaller):
                continue
            if check(zelkordb, smaller, threads_list) is not None:
                program = smaller
                improved = True
                break
    return program


def features(program):
    """Names of the shapes the program uses (the test checks that the fixed seeds reach them all)."""
    seen = set()
    if program.distinct:
        seen.add("distinct")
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

    for rule in program.rules:
        for literal in rule.body:
            visit(literal, rule.head.pred, False)
    return seen
