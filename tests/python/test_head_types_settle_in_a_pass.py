"""A pass of a recursion that widens a head re-types what the rules reading that head derive in the same pass: every
head must then keep those values. Each program below widens a column in a pass whose other rules copy a value of
the widened column (a -1 or a 1.5) into a column still narrower; the sink used to cast it into that column (-1 into
a UTINYINT became 0, 1.5 into an integer 1), adding a row no rule derives. The answers come from a small evaluator
below."""
import itertools
import re

import pytest

import zelkordb

CASES = [
    # A head column repeats a variable: X is copied from a column widened in the pass into one kept UTINYINT.
    ("repeated head variable", "r(0). p(-1,2,0). p(X,X,Y) :- p(Y,_,X), r(_). r(X) :- p(X,_,_). p(X,Y,Z)?"),
    ("named variable of the other head", "r(0). p(-1,2,0). p(X,X,Y) :- p(Y,_,X), r(W). r(X) :- p(X,_,_). p(X,Y,Z)?"),
    ("copy through an equality", "r(0). p(-1,2,0). p(X,Z,Y) :- p(Y,_,X), r(_), Z = X. r(X) :- p(X,_,_). p(X,Y,Z)?"),
    ("widened column read from the third", "r(0). p(-1,2,0). p(X,X,Y) :- p(Y,_,X), r(_). r(X) :- p(_,_,X). p(X,Y,Z)?"),
    # A fraction meets an integer column.
    ("double into an integer column", "r(0). p(1.5,2,0). p(X,X,Y) :- p(Y,_,X), r(_). r(X) :- p(X,_,_). p(X,Y,Z)?"),
    # q meets no new type when the pass is planned, but reads p, which the pass widens for c's -1.
    ("head without a conflict reads a widened one",
     "p(1). q(2). s(3). c(-1). p(X) :- c(X), s(_). q(X) :- p(X), s(_). s(X) :- q(X). q(X)?"),
]

STATEMENT_END = re.compile(r"\.(?=\s|$)")
ATOM = re.compile(r"(\w+)\(([^)]*)\)")


def term(text):
    text = text.strip()
    if text[0].isupper() or text[0] == "_":
        return ("var", text)
    return ("const", float(text) if "." in text else int(text))


def parse(program):
    facts, rules = set(), []
    for statement in STATEMENT_END.split(program):
        statement = statement.strip()
        if not statement or statement.endswith("?"):
            continue
        if ":-" not in statement:
            name, args = ATOM.fullmatch(statement).groups()
            facts.add((name, tuple(term(a)[1] for a in args.split(","))))
            continue
        head, body = statement.split(":-")
        name, args = ATOM.fullmatch(head.strip()).groups()
        atoms = [(pred, [term(a) for a in terms.split(",")]) for pred, terms in ATOM.findall(body)]
        equalities = re.findall(r"\b([A-Z]\w*) = ([A-Z]\w*)", body)
        rules.append(((name, [term(a)[1] for a in args.split(",")]), atoms, equalities))
    return facts, rules


def matches(atom_terms, row, binding):
    bound = dict(binding)
    for (kind, value), cell in zip(atom_terms, row):
        if kind == "const" or (kind == "var" and value != "_" and value in bound):
            if (value if kind == "const" else bound[value]) != cell:
                return None
        elif value != "_":
            bound[value] = cell
    return bound


def evaluate(program, query):
    """Naive fixpoint of a positive program of atoms and variable equalities, as sets."""
    facts, rules = parse(program)
    while True:
        derived = set(facts)
        for (head, head_vars), atoms, equalities in rules:
            relations = [[row for name, row in facts if name == atom[0]] for atom in atoms]
            for rows in itertools.product(*relations):
                binding = {}
                for (name, atom_terms), row in zip(atoms, rows):
                    binding = matches(atom_terms, row, binding)
                    if binding is None:
                        break
                if binding is None or any(binding.setdefault(l, binding[r]) != binding[r] for l, r in equalities):
                    continue
                derived.add((head, tuple(binding[v] for v in head_vars)))
        if derived == facts:
            return sorted(row for name, row in facts if name == query)
        facts = derived


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "set"])
@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("name,program", CASES, ids=[name for name, _ in CASES])
def test_a_head_keeps_what_its_rules_derive_from_a_column_widened_in_the_pass(name, program, threads, distinct):
    query = program.split()[-1]
    predicate, arity = query.split("(")[0], query.count(",") + 1
    db = zelkordb.db({"-t": str(threads), "-d": ""} if distinct else {"-t": str(threads)})
    db.run(program)
    assert sorted(db.get_table(predicate, arity).tuples()) == evaluate(program, predicate)


def test_the_evaluator_reads_the_first_program_by_hand():
    assert evaluate(CASES[0][1], "p") == [(-1, -1, 0), (-1, 2, 0), (0, 0, -1)]
