/*
 * Turns a parsed SQL WHERE clause into atoms for a Datalog rule body by way of conjunctive normal
 * form: the outer list is a conjunction, each inner vector a disjunction. generateBinopAtoms
 * starts the work, generateCnfFromWhere combines the conditions of one nesting level, and
 * generateCnfFromCondition converts one condition, calling back for a parenthesised group.
 * Failures travel through the shared error member, not the return value, so callers test it before
 * using a result. LIKE atoms bypass the clauses through extra.
 */
#include "sql/datalog_generator.hpp"
#include "sql/sql_terms.hpp"

namespace zelkor::sql {

namespace {

// CNF of (A OR B): every clause of A joined with every clause of B.
ClauseList distributeBinopAtoms(const ClauseList& left, const ClauseList& right) {
    // Two clauses against three give six. If either side has no clauses, the result has none.
    ClauseList clauses;
    clauses.reserve(left.size() * right.size());
    for (const std::vector<Atom>& a : left) {
        for (const std::vector<Atom>& b : right) {
            std::vector<Atom> clause;
            clause.reserve(a.size() + b.size());
            for (const Atom& atom : a) {
                // Cloned, not moved, because the same atom goes into one clause for each clause of
                // the other side.
                clause.push_back(atom.clone());
            }
            for (const Atom& atom : b) {
                clause.push_back(atom.clone());
            }
            clauses.push_back(std::move(clause));
        }
    }
    return clauses;
}

// The atoms of the clauses: a clause's one atom, or one built-in holding the disjunction of its comparisons.
void appendClauses(ClauseList& clauses, std::vector<Atom>& out) {
    for (std::vector<Atom>& clause : clauses) {
        if (clause.size() == 1) {
            out.push_back(std::move(clause[0]));
        } else if (clause.size() > 1) {
            out.push_back(Atom::createOrBuiltinAtom(clause));
        }
    }
}

} // namespace

// Each atom becomes a clause of its own, so the atoms stay joined by AND.
ClauseList toBinopAtomsCnf(std::vector<Atom> atoms) {
    ClauseList clauses;
    clauses.reserve(atoms.size());
    for (Atom& atom : atoms) {
        clauses.emplace_back();
        clauses.back().push_back(std::move(atom));
    }
    return clauses;
}

void DatalogGenerator::generateBinopAtoms(std::vector<Atom>& out, Where& where) {
    if (where.items.empty()) {
        return;
    }
    std::vector<Atom> extra;
    ClauseList clauses = generateCnfFromWhere(where, false, extra);
    // On failure out is left untouched, including by LIKE atoms already collected in extra.
    if (!error.empty()) {
        return;
    }
    for (Atom& atom : extra) {
        out.push_back(std::move(atom));
    }
    appendClauses(clauses, out);
}

ClauseList DatalogGenerator::generateCnfFromWhere(Where& where, bool grouped, std::vector<Atom>& extra) {
    if (where.items.empty()) {
        return {};
    }
    // Looks at this level's operators only; a nested group works out its own.
    bool hasOr = false;
    for (SQLOperator op : where.ops) {
        hasOr = hasOr || op == SQLOperator::OR;
    }
    for (const WhereCondition& condition : where.items) {
        if (condition.index() == 0 && std::get<0>(condition).op == SQLBinop::LIKE) {
            if (grouped) {
                error = "LIKE operator inside grouped WHERE conditions is not supported";
                return {};
            }
            if (hasOr) {
                error = "LIKE operator inside OR conditions is not supported";
                return {};
            }
        }
        // A subquery adds a classical atom, which a disjunction of comparisons cannot hold.
        if (hasOr && !grouped && condition.index() == 2) {
            // Only the ungrouped case is caught here; inside a group generateCnfFromCondition
            // rejects the subquery with its own message.
            error = "Subquery predicate inside OR conditions is not supported";
            return {};
        }
        if (hasOr && !grouped && condition.index() == 3 && std::get<3>(condition).subquery) {
            error = "IN/NOT IN subquery inside OR conditions is not supported";
            return {};
        }
    }
    // AND binds tighter than OR: runs of AND-joined conditions, distributed over each other.
    ClauseList accumulated;
    // Clauses of the current AND run. For a AND b OR c the run {a},{b} ends at k = 1, where ops[1]
    // is OR, and {c} ends at the last item; distributing gives {a, c},{b, c}.
    ClauseList run;
    bool first = true;
    for (size_t k = 0; k < where.items.size(); k++) {
        ClauseList clauses = generateCnfFromCondition(where.items[k], grouped, extra);
        if (!error.empty()) {
            return {};
        }
        for (std::vector<Atom>& clause : clauses) {
            run.push_back(std::move(clause));
        }
        bool runEnds = k + 1 == where.items.size() || (k < where.ops.size() && where.ops[k] == SQLOperator::OR);
        if (!runEnds) {
            continue;
        }
        // The first run is taken as it is: distributing it over the still empty accumulated list
        // would yield no clauses and lose it.
        if (first) {
            accumulated = std::move(run);
            first = false;
        } else {
            // Checked before building: n runs of m conditions make m to the power n clauses.
            if (accumulated.size() * run.size() > MAX_CNF_CLAUSES) {
                // The product is exactly the number of clauses distributeBinopAtoms would build;
                // reaching the limit is still accepted.
                error = "WHERE clause too complex: more than 4096 clauses after distributing OR over AND";
                return {};
            }
            accumulated = distributeBinopAtoms(accumulated, run);
        }
        // After the first run the vector has been moved from; clearing gives it a known empty
        // state for the next one.
        run.clear();
    }
    return accumulated;
}

ClauseList DatalogGenerator::generateCnfFromCondition(WhereCondition& condition, bool grouped,
                                                      std::vector<Atom>& extra) {
    switch (condition.index()) {
    case 0: {
        Predicate& compared = std::get<0>(condition);
        ClauseList clauses(1);
        if (compared.op == SQLBinop::LIKE) {
            if (grouped) {
                error = "LIKE operator inside grouped WHERE conditions is not supported";
                return {};
            }
            // The atom returned on failure is a placeholder, so error is tested before it can
            // reach extra.
            Atom like = generateLikeAtom(compared);
            if (!error.empty()) {
                return {};
            }
            extra.push_back(std::move(like));
            // The one clause returned is empty, and appendClauses emits nothing for it. This holds
            // only while LIKE is barred from OR: distributed over {b}, an empty clause would
            // become {b} and make b mandatory.
            return clauses;
        }
        clauses[0].push_back(generateBuiltinFromPredCondition(compared));
        return clauses;
    }
    // The group's clauses join the caller's AND run: (a OR b) AND c gives {a, b},{c}.
    case 1: return generateCnfFromWhere(std::get<1>(condition).getWhere(), true, extra);
    case 2: {
        if (grouped) {
            error = "Subquery predicate inside grouped WHERE conditions is not supported";
            return {};
        }
        std::vector<Atom> atoms = generateScalarSubqueryAtoms(std::get<2>(condition));
        return error.empty() ? toBinopAtomsCnf(std::move(atoms)) : ClauseList();
    }
    default: {
        InPredicate& in = std::get<3>(condition);
        if (!in.subquery) {
            return generateInListClauses(in);
        }
        if (grouped) {
            error = "IN/NOT IN subquery inside grouped WHERE conditions is not supported";
            return {};
        }
        std::vector<Atom> atoms = generateInSubqueryAtoms(in);
        return error.empty() ? toBinopAtomsCnf(std::move(atoms)) : ClauseList();
    }
    }
}

Atom DatalogGenerator::generateBuiltinFromPredCondition(Predicate& compared) {
    // The cast carries the operator over by numeric value, so the comparison members of both enums
    // must keep matching values. LIKE is handled before this point.
    return comparison(generateTermFromValueExpr(compared.value1), generateTermFromValueExpr(compared.value2),
                      static_cast<Binop>(compared.op));
}

Atom DatalogGenerator::generateLikeAtom(Predicate& compared) {
    Term tested = generateTermFromValueExpr(compared.value1);
    const std::vector<ValuePrimary>& pattern = compared.value2.values;
    // The right side must be a single constant; an expression of several values is refused.
    if (pattern.size() != 1 || !pattern[0].isConstant) {
        error = "LIKE operator requires a constant string pattern on the right side";
        return Atom(AtomType::EXTERNAL, false);
    }
    std::unordered_map<std::string, Value> parameters;
    // The pattern is passed as an input of the external atom, while the tested expression is its
    // only term.
    std::vector<Value> inputs{pattern[0].value};
    std::string function = "&like";
    std::vector<Term> terms;
    terms.push_back(std::move(tested));
    return Atom::createExternalAtom(parameters, inputs, function, std::move(terms));
}

ClauseList DatalogGenerator::generateInListClauses(InPredicate& in) {
    Term tested = generateTermFromValueExpr(in.value);
    ClauseList clauses;
    // NOT IN is a conjunction: x NOT IN (1, 2) gives {x != 1},{x != 2}. An empty list gives no
    // clauses and so no restriction.
    if (in.negated) {
        for (const ValueExpr& element : in.values) {
            clauses.emplace_back();
            clauses.back().push_back(comparison(tested, generateTermFromValueExpr(element), Binop::NEQ));
        }
        return clauses;
    }
    clauses.emplace_back();
    std::vector<Atom> alternatives;
    for (const ValueExpr& element : in.values) {
        alternatives.push_back(comparison(tested, generateTermFromValueExpr(element), Binop::EQ));
    }
    // x IN (1, 2) becomes one clause holding one disjunction atom; a single element needs no
    // wrapping and stays a plain equality.
    if (alternatives.size() == 1) {
        clauses[0].push_back(std::move(alternatives[0]));
    } else if (!alternatives.empty()) {
        clauses[0].push_back(Atom::createOrBuiltinAtom(alternatives));
    }
    return clauses;
}

} // namespace zelkor::sql
