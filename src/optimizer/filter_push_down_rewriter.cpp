#include "optimizer/filter_push_down_rewriter.hpp"

#include <utility>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {

bool isOrdinary(const Atom& atom) {
    return atom.getType() != AtomType::BUILTIN && atom.getType() != AtomType::AGGREGATION && !atom.isNegative();
}

bool allBound(const VariableSet& required, const VariableSet& bound) {
    for (const std::string& name : required) {
        if (bound.count(name) == 0) {
            return false;
        }
    }
    return true;
}

bool isEquality(Binop op) { return op == Binop::EQ || op == Binop::ASSIGN; }

// Only a lone variable can be assigned: "X = U + 1" with X bound is no way to bind U.
bool isLoneVariable(const Term& term, const std::string& name) {
    return term.type == TermType::VARIABLE && !term.anonymous && term.value.getValueUnsafe<std::string>() == name;
}

bool mentions(const Term& term, const std::string& name) {
    if (term.type == TermType::VARIABLE) {
        return !term.anonymous && term.value.getValueUnsafe<std::string>() == name;
    }
    for (const Term& operand : term.operands) {
        if (mentions(operand, name)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool FilterPushDownRewriter::isAssignmentPossibleToEvaluate(const VariableSet& bound, const VariableSet& required,
                                                            Atom& atom) const {
    if (atom.isConstantAssignment()) {
        const Term& variable = atom.terms[0].type == TermType::VARIABLE ? atom.terms[0] : atom.terms[1];
        if (atomBound.count(variable.value.getValueUnsafe<std::string>()) == 0 &&
            bound.count(variable.value.getValueUnsafe<std::string>()) == 0) {
            if (atom.terms[0].type != TermType::VARIABLE) {
                std::swap(atom.terms[0], atom.terms[1]);
            }
            atom.setBinop(Binop::ASSIGN);
            return true;
        }
        return false;
    }
    const std::string* missing = nullptr;
    for (const std::string& name : required) {
        if (bound.count(name) > 0) {
            continue;
        }
        if (missing != nullptr) {
            return false;
        }
        missing = &name;
    }
    // An aggregate gives its variables their column itself: an equality can only compare them, even before the
    // aggregate is placed. So does an ordinary atom: the equality then compares, as a join key when it follows
    // that atom, and the variable keeps the atom's type (a copy of a float would make an integer column float).
    if (missing == nullptr || atom.terms.size() != 2 || aggregateBound.count(*missing) > 0 ||
        atomBound.count(*missing) > 0) {
        return false;
    }
    // The value side must not need the variable it is to bind ("X = X + 1" binds nothing).
    if (isLoneVariable(atom.terms[0], *missing) && !mentions(atom.terms[1], *missing)) {
        atom.setBinop(Binop::ASSIGN);
        return true;
    }
    if (isLoneVariable(atom.terms[1], *missing) && !mentions(atom.terms[0], *missing)) {
        std::swap(atom.terms[0], atom.terms[1]);
        atom.setBinop(Binop::ASSIGN);
        return true;
    }
    return false;
}

void FilterPushDownRewriter::insertAtoms(std::vector<VariableSet>& required, std::vector<Atom*>& pending,
                                         VariableSet& bound, std::vector<Atom>& newBody) {
    auto place = [&](size_t slot) {
        pending[slot]->getVariables(bound);
        newBody.push_back(std::move(*pending[slot]));
        pending[slot] = nullptr;
    };
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending[i] != nullptr && pending[i]->getType() == AtomType::BUILTIN && pending[i]->isConstantAssignment() &&
            isAssignmentPossibleToEvaluate(bound, required[i], *pending[i])) {
            place(i);
        }
    }
    size_t i = 0;
    while (i < pending.size()) {
        Atom* atom = pending[i];
        bool placed = false;
        if (atom != nullptr && atom->getType() == AtomType::BUILTIN && atom->getBuiltinsSize() == 1 &&
            isEquality(atom->getBinop()) && isAssignmentPossibleToEvaluate(bound, required[i], *atom)) {
            placed = true;
        } else if (atom != nullptr && atom->getType() == AtomType::AGGREGATION && allBound(required[i], bound)) {
            // Its operators stay: the arithmetic rewriter already made it an assignment, and forcing "=" onto
            // a guard would change what it tests.
            placed = true;
        }
        if (placed) {
            place(i);
            i = 0;
            continue;
        }
        i++;
    }
    for (size_t slot = 0; slot < pending.size(); slot++) {
        Atom* atom = pending[slot];
        if (atom == nullptr || atom->getType() == AtomType::AGGREGATION || !allBound(required[slot], bound)) {
            continue;
        }
        if (atom->getType() == AtomType::BUILTIN) {
            // Every comparison of an OR builtin, not only the first, tests bound values here.
            std::vector<Binop> binops = atom->binops;
            for (Binop& op : binops) {
                if (op == Binop::ASSIGN) {
                    op = Binop::EQ;
                }
            }
            atom->setBinops(binops);
        }
        // A filter binds nothing, and a negated atom only removes rows.
        newBody.push_back(std::move(*atom));
        pending[slot] = nullptr;
    }
}

void FilterPushDownRewriter::rewrite(Rule& rule) {
    std::vector<Atom>& body = rule.getBody();
    VariableSet allVariables;
    atomBound.clear();
    aggregateBound.clear();
    for (const Atom& atom : body) {
        atom.getVariables(allVariables);
        if (isOrdinary(atom) || atom.getType() == AtomType::AGGREGATION) {
            atom.getVariables(atomBound);
        }
        if (atom.getType() == AtomType::AGGREGATION) {
            atom.getVariables(aggregateBound);
        }
    }
    std::vector<Atom*> pending;
    std::vector<VariableSet> required;
    for (Atom& atom : body) {
        if (atom.getType() == AtomType::BUILTIN || (atom.isNegative() && atom.getType() != AtomType::AGGREGATION)) {
            pending.push_back(&atom);
            required.emplace_back();
            atom.getVariables(required.back());
        } else if (atom.getType() == AtomType::AGGREGATION) {
            pending.push_back(&atom);
            required.emplace_back();
            atom.getAggSharedVariables(allVariables, required.back());
            for (const Term& assigned : atom.getAssignmentTerms()) {
                if (assigned.type == TermType::VARIABLE) {
                    required.back().erase(assigned.value.getValueUnsafe<std::string>());
                }
            }
        }
    }
    VariableSet bound;
    std::vector<Atom> newBody;
    newBody.reserve(body.size());
    for (Atom& atom : body) {
        if (!isOrdinary(atom)) {
            continue;
        }
        atom.getVariables(bound);
        newBody.push_back(std::move(atom));
        insertAtoms(required, pending, bound, newBody);
    }
    // An aggregate that reads a variable another aggregate binds comes after it: placed first, it would bind
    // the variable itself, and the later one bind it again instead of joining on it.
    while (true) {
        size_t chosen = pending.size();
        for (size_t slot = 0; slot < pending.size(); slot++) {
            Atom* atom = pending[slot];
            if (atom == nullptr || atom->getType() != AtomType::AGGREGATION) {
                continue;
            }
            if (chosen == pending.size()) {
                chosen = slot;
            }
            if (allBound(required[slot], bound)) {
                chosen = slot;
                break;
            }
        }
        if (chosen == pending.size()) {
            break;
        }
        Atom* atom = pending[chosen];
        atom->getVariables(bound);
        newBody.push_back(std::move(*atom));
        pending[chosen] = nullptr;
        insertAtoms(required, pending, bound, newBody);
    }
    for (Atom* atom : pending) {
        if (atom != nullptr) {
            // A comparison over a variable that nothing binds: dropping it would change the rule's meaning.
            std::vector<Atom> restored;
            for (Atom& placed : newBody) {
                restored.push_back(std::move(placed));
            }
            for (Atom* left : pending) {
                if (left != nullptr) {
                    restored.push_back(std::move(*left));
                }
            }
            rule.setBody(restored);
            ErrorHandler::errorParsing("--> Safety Error: " + rule.toString());
        }
    }
    rule.setBody(newBody);
}

} // namespace zelkor
