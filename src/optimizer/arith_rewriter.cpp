/*
 * Normalises one rule at a time so that its head and ordinary body atoms hold only distinct
 * variables. Whatever is taken out of an atom becomes a builtin in a side list, which rewrite()
 * appends to the body at the end. Each step leaves work for the next: terms and repeated variables
 * come out of the atoms first, then aggregate guards, then nested arithmetic inside the collected
 * builtins, and last the constants left in those builtins. Names for new variables come from one
 * counter that runs on from rule to rule.
 */
#include "optimizer/arith_rewriter.hpp"

#include <utility>

#include "program/predicate.hpp"

namespace zelkor {

namespace {

Atom makeBuiltin(Term&& left, Term&& right, Binop op) {
    std::vector<Term> terms;
    terms.reserve(2);
    terms.push_back(std::move(left));
    terms.push_back(std::move(right));
    return Atom::createBuiltinAtom(std::move(terms), op);
}

bool isMultiplicative(Operator op) { return op == Operator::MUL || op == Operator::DIV || op == Operator::MOD; }

// A chain that mixes "+"/"-" with "*", "/" or "%" is regrouped so that every multiplicative run becomes one
// operand of its own; the chain is then evaluated left to right without changing its meaning.
bool groupByPrecedence(Term& term) {
    bool additive = false;
    bool multiplicative = false;
    for (Operator op : term.operators) {
        (isMultiplicative(op) ? multiplicative : additive) = true;
    }
    // A chain of one precedence level needs no grouping, so a regrouped chain returns false the
    // next time. The size test protects the read of operand i + 1 in the loop.
    if (!additive || !multiplicative || term.operands.size() != term.operators.size() + 1) {
        return false;
    }
    std::vector<Term> operands;
    std::vector<Operator> operators;
    Term group;
    group.type = TermType::ARITH;
    group.parenthesized = true;
    group.operands.push_back(std::move(term.operands[0]));
    auto closeGroup = [&]() {
        // A run of one operand goes back bare; wrapped, it would later be extracted into a
        // needless builtin.
        if (group.operands.size() == 1) {
            operands.push_back(std::move(group.operands[0]));
        } else {
            operands.push_back(std::move(group));
        }
        group = Term();
        group.type = TermType::ARITH;
        group.parenthesized = true;
    };
    for (size_t i = 0; i < term.operators.size(); i++) {
        Operator op = term.operators[i];
        if (isMultiplicative(op)) {
            group.addInArithTerm(std::move(term.operands[i + 1]), op);
            continue;
        }
        closeGroup();
        operators.push_back(op);
        group.operands.push_back(std::move(term.operands[i + 1]));
    }
    // No additive operator follows the last run, so it has to be closed here or its operands would
    // be lost.
    closeGroup();
    term.operands = std::move(operands);
    term.operators = std::move(operators);
    return true;
}

} // namespace

bool isConstantAssignment(const Atom& atom, const VariableSet& bound) {
    if (!atom.isConstantAssignment()) {
        return false;
    }
    // The constant may stand on either side: for "3 = X" the variable is the second term.
    const Term& variable = atom.terms[0].type == TermType::VARIABLE ? atom.terms[0] : atom.terms[1];
    return bound.count(variable.value.getValueUnsafe<std::string>()) == 0;
}

std::string ArithRewriter::newName() {
    return std::string(Predicate::INTERNAL_VARS_PREFIX) + std::to_string(nextArithId++);
}

// Takes out one term per call, so callers repeat it while the atom still holds arithmetic or a
// constant. For example, p(X + 1, Y) becomes p(#ARITH0, Y) with #ARITH0 == X + 1.
Atom ArithRewriter::extractArith(Atom& atom) {
    for (Term& term : atom.terms) {
        if (term.type != TermType::ARITH && term.type != TermType::CONSTANT) {
            continue;
        }
        Term moved = std::move(term);
        term = Term::createVariable(newName());
        Term variable = term;
        return makeBuiltin(std::move(variable), std::move(moved), Binop::EQ);
    }
    // Reached only when there is nothing to extract; the loops in rewrite() test for that before
    // calling.
    return Atom(AtomType::BUILTIN, false);
}

bool ArithRewriter::containsSharedVariables(const Atom& atom, std::string& name) const {
    if (atom.getType() == AtomType::AGGREGATION) {
        return false;
    }
    VariableSet seen;
    for (const Term& term : atom.terms) {
        if (term.type != TermType::VARIABLE || term.anonymous) {
            continue;
        }
        const std::string& current = term.value.getValueUnsafe<std::string>();
        // The insert fails on the second sighting of a name, so p(X, Y, X) reports X. When nothing
        // repeats, `name` keeps its former value.
        if (!seen.insert(current)) {
            name = current;
            return true;
        }
    }
    return false;
}

// p(X, X, X) becomes p(X, #ARITH0, #ARITH1), with X == #ARITH0 and X == #ARITH1. Only one name is
// handled per call, so the caller asks again for the next repeated one.
std::vector<Atom> ArithRewriter::removeSharedVariables(Atom& atom, const std::string& name) {
    std::vector<Atom> result;
    bool first = true;
    for (Term& term : atom.terms) {
        if (term.type != TermType::VARIABLE || term.anonymous || term.value.getValueUnsafe<std::string>() != name) {
            continue;
        }
        if (first) {
            first = false;
            continue;
        }
        term = Term::createVariable(newName());
        Term renamed = term;
        result.push_back(makeBuiltin(Term::createVariable(std::string(name)), std::move(renamed), Binop::EQ));
    }
    return result;
}

// 1 < aggregate <= 5 becomes #ARITH0 = aggregate, 1 < #ARITH0 and #ARITH0 <= 5. The guards must be
// copied out before the terms and operators that hold them are overwritten.
std::vector<Atom> ArithRewriter::rewriteAggregate(Atom& atom) {
    std::vector<Atom> result;
    std::string name = newName();
    // Both guard slots are accessed by index below, even when the atom came with fewer terms.
    while (atom.terms.size() < 2) {
        atom.terms.emplace_back();
    }
    if (atom.getBinop(0) != Binop::NONE) {
        result.push_back(makeBuiltin(Term(atom.terms[0]), Term::createVariable(std::string(name)), atom.getBinop(0)));
    }
    if (atom.getBinop(1) != Binop::NONE) {
        result.push_back(makeBuiltin(Term::createVariable(std::string(name)), Term(atom.terms[1]), atom.getBinop(1)));
    }
    atom.setSecondBinop(Binop::NONE);
    atom.terms[1] = Term();
    atom.terms[0] = Term::createVariable(std::move(name));
    atom.setBinop(Binop::ASSIGN);
    return result;
}

void ArithRewriter::extractNestedArith(std::vector<Atom>& atoms) {
    bool changed = true;
    while (changed) {
        changed = false;
        // Builtins appended during this pass wait for the next one, which opens up their own
        // nested operands. X = a + b * c first yields X = a + #ARITH0 and #ARITH0 == b * c; the
        // passes stop once one changes nothing.
        size_t count = atoms.size();
        for (size_t a = 0; a < count; a++) {
            if (atoms[a].getType() != AtomType::BUILTIN) {
                continue;
            }
            std::vector<Atom> extracted;
            for (Term& side : atoms[a].terms) {
                if (side.type != TermType::ARITH) {
                    continue;
                }
                changed |= groupByPrecedence(side);
                for (Term& operand : side.operands) {
                    if (operand.type != TermType::ARITH) {
                        continue;
                    }
                    Term moved = std::move(operand);
                    moved.parenthesized = false;
                    operand = Term::createVariable(newName());
                    Term variable = operand;
                    extracted.push_back(makeBuiltin(std::move(variable), std::move(moved), Binop::EQ));
                    changed = true;
                }
            }
            // Appending may move the vector's storage: only after the atom's terms are no longer referenced.
            for (Atom& atom : extracted) {
                atoms.push_back(std::move(atom));
            }
        }
    }
}

// A side that is itself a constant is taken first, otherwise the first constant operand from left
// to right. Only direct operands are searched, so nested arithmetic must already have been
// flattened.
Atom ArithRewriter::extractConstantBuiltinArith(Term& left, Term& right) {
    Term* chosen = nullptr;
    if (left.type == TermType::CONSTANT) {
        chosen = &left;
    } else if (right.type == TermType::CONSTANT) {
        chosen = &right;
    } else {
        for (Term* side : {&left, &right}) {
            for (Term& operand : side->operands) {
                if (operand.type == TermType::CONSTANT) {
                    chosen = &operand;
                    break;
                }
            }
            if (chosen != nullptr) {
                break;
            }
        }
    }
    std::string name = newName();
    if (chosen == nullptr) {
        // Hands the unused number back, since the name was drawn before it was known to be needed.
        nextArithId--;
        return Atom(AtomType::BUILTIN, false);
    }
    Term moved = std::move(*chosen);
    *chosen = Term::createVariable(std::string(name));
    return makeBuiltin(Term::createVariable(std::move(name)), std::move(moved), Binop::ASSIGN);
}

void ArithRewriter::rewrite(Rule& rule) {
    std::vector<Atom> extra;
    for (Atom& head : rule.getHead()) {
        while (head.containsArith() || head.containsConstant()) {
            extra.push_back(extractArith(head));
        }
    }
    std::string shared;
    for (Atom& head : rule.getHead()) {
        while (containsSharedVariables(head, shared)) {
            for (Atom& atom : removeSharedVariables(head, shared)) {
                extra.push_back(std::move(atom));
            }
        }
    }
    std::vector<Atom> body;
    for (Atom& atom : rule.getBody()) {
        if (atom.getType() == AtomType::BUILTIN) {
            extra.push_back(std::move(atom));
        } else {
            body.push_back(std::move(atom));
        }
    }
    // Runs before the search for repeated variables; the fresh names it puts in are distinct and
    // add no repeats.
    for (Atom& atom : body) {
        while (atom.containsArith() || atom.containsConstant()) {
            extra.push_back(extractArith(atom));
        }
    }
    for (Atom& atom : body) {
        while (containsSharedVariables(atom, shared)) {
            for (Atom& builtin : removeSharedVariables(atom, shared)) {
                extra.push_back(std::move(builtin));
            }
        }
    }
    for (Atom& atom : body) {
        if (atom.getType() == AtomType::AGGREGATION && !atom.isAggregateAssignment()) {
            for (Atom& builtin : rewriteAggregate(atom)) {
                extra.push_back(std::move(builtin));
            }
        }
    }
    // Has to follow every step above that adds builtins, and precede the constant extraction
    // below, which sees one level of operands.
    extractNestedArith(extra);
    // "V = c" assigns V only while nothing else gives V a value: not a positive atom or an aggregate, and not an
    // earlier "V = c'". Any other equality with a constant is a test, whose constant gets a variable of its own.
    VariableSet bound;
    for (const Atom& atom : body) {
        // A negated atom tests its variables without giving them values, so it does not count as
        // binding.
        if (!atom.isNegative()) {
            atom.getVariables(bound);
        }
    }
    size_t count = extra.size();
    for (size_t i = 0; i < count; i++) {
        if (extra[i].getType() != AtomType::BUILTIN) {
            continue;
        }
        // With p(X) in the body, X = 3 finds X bound and becomes X = #ARITH0 plus #ARITH0 = 3.
        // Without p(X) it stays as it is and X joins `bound`, so a later X = 4 is split instead.
        if (isConstantAssignment(extra[i], bound)) {
            extra[i].getVariables(bound);
            continue;
        }
        // Terms lie in pairs, comparison c using 2c and 2c + 1. Each round removes one constant,
        // until neither side holds any.
        uint64_t comparisons = extra[i].getBuiltinsSize();
        for (uint64_t c = 0; c < comparisons; c++) {
            while (true) {
                // Re-read the pair each round: appending to `extra` may move the atom's storage.
                Term& left = extra[i].terms[2 * c];
                Term& right = extra[i].terms[2 * c + 1];
                if (!left.containsOrIsConstant() && !right.containsOrIsConstant()) {
                    break;
                }
                Atom moved = extractConstantBuiltinArith(left, right);
                extra.push_back(std::move(moved));
            }
        }
    }
    // Builtins end up after all the ordinary atoms, whatever their place in the original body.
    for (Atom& atom : extra) {
        body.push_back(std::move(atom));
    }
    rule.setBody(body);
}

} // namespace zelkor
