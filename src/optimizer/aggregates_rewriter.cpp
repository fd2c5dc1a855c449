#include "optimizer/aggregates_rewriter.hpp"

#include <algorithm>
#include <utility>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/schema.hpp"

namespace zelkor {

namespace {

bool sameBody(const std::vector<Atom>& left, const std::vector<Atom>& right) {
    if (left.empty() || left.size() != right.size()) {
        return false;
    }
    std::vector<bool> used(right.size(), false);
    for (const Atom& atom : left) {
        bool found = false;
        for (size_t j = 0; j < right.size(); j++) {
            if (!used[j] && atom == right[j]) {
                used[j] = true;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

std::string termName(const Term& term) {
    return term.type == TermType::VARIABLE ? term.value.getValueUnsafe<std::string>() : term.toString();
}

bool isEquality(Binop op) { return op == Binop::EQ || op == Binop::ASSIGN; }

bool allIn(const VariableSet& names, const VariableSet& bound) {
    for (const std::string& name : names) {
        if (bound.count(name) == 0) {
            return false;
        }
    }
    return true;
}

// The variables that `atoms` bind by themselves: those of positive classical and external atoms, then those that
// an equality assigns from bound ones, until nothing changes.
VariableSet boundVariables(const std::vector<const Atom*>& atoms) {
    VariableSet bound;
    for (const Atom* atom : atoms) {
        if ((atom->getType() == AtomType::CLASSICAL || atom->getType() == AtomType::EXTERNAL) &&
            !atom->isNegative()) {
            atom->getVariables(bound);
        }
    }
    bool changed = true;
    while (changed) {
        changed = false;
        for (const Atom* atom : atoms) {
            if (atom->getType() != AtomType::BUILTIN || atom->isOrBuiltin() || !isEquality(atom->getBinop()) ||
                atom->getTerms().size() != 2) {
                continue;
            }
            for (int side = 0; side < 2; side++) {
                const Term& target = atom->getTerms()[side];
                VariableSet sourceNames;
                atom->getTerms()[1 - side].getVariables(sourceNames);
                if (target.type == TermType::VARIABLE && !target.anonymous &&
                    bound.count(target.value.getValueUnsafe<std::string>()) == 0 && allIn(sourceNames, bound)) {
                    bound.insert(target.value.getValueUnsafe<std::string>());
                    changed = true;
                }
            }
        }
    }
    return bound;
}

// The group variables that the aggregate's own body leaves unbound: only the rule around it binds them.
std::set<std::string> outerOnlyGroups(Atom& aggregate, const std::set<std::string>& groups) {
    std::vector<const Atom*> body;
    for (const Atom& atom : aggregate.getAggsAtoms()) {
        body.push_back(&atom);
    }
    VariableSet bound = boundVariables(body);
    std::set<std::string> outer;
    for (const std::string& name : groups) {
        if (bound.count(name) == 0) {
            outer.insert(name);
        }
    }
    return outer;
}

// The atoms of the rule around an aggregate that bind `needed` without any aggregate: its positive atoms, and
// the comparisons, assignments and negations over what those bind. Empty when they cannot bind all of `needed`.
std::vector<Atom> outerBindingAtoms(const Rule& rule, const std::set<std::string>& needed) {
    std::vector<const Atom*> candidates;
    for (const Atom& atom : rule.getBody()) {
        if (atom.getType() == AtomType::CLASSICAL || atom.getType() == AtomType::BUILTIN) {
            candidates.push_back(&atom);
        }
    }
    VariableSet bound = boundVariables(candidates);
    std::vector<Atom> atoms;
    for (const std::string& name : needed) {
        if (bound.count(name) == 0) {
            return atoms;
        }
    }
    for (const Atom* atom : candidates) {
        VariableSet names;
        atom->getVariables(names);
        bool binds = atom->getType() == AtomType::CLASSICAL && !atom->isNegative();
        if (binds || (!atom->containsAnonymous() && allIn(names, bound))) {
            atoms.push_back(atom->clone());
        }
    }
    return atoms;
}

// An explicit group that an earlier aggregate of the rule already groups by is shared with it: the later
// aggregate is computed per value of it, as an inferred group is, instead of binding the variable a second time.
// Only an aggregate that shares nothing else with the rule is changed, so a refused form stays refused.
void inferGroupsGroupedBefore(Rule& rule) {
    VariableSet ruleVariables;
    rule.getVariables(ruleVariables);
    std::set<std::string> grouped;
    for (Atom& atom : rule.getBody()) {
        if (atom.getType() != AtomType::AGGREGATION || !atom.hasExplicitGroups()) {
            continue;
        }
        std::vector<Term> groups = atom.getAggGroupTerms();
        bool covered = true;
        for (const Term& term : groups) {
            covered = covered && term.type == TermType::VARIABLE && !term.anonymous &&
                      grouped.count(term.value.getValueUnsafe<std::string>()) > 0;
        }
        VariableSet shared;
        atom.getAggSharedVariables(ruleVariables, shared);
        if (covered && shared.empty()) {
            atom.terms.resize(atom.terms.size() - groups.size());
            continue;
        }
        for (const Term& term : groups) {
            if (term.type == TermType::VARIABLE && !term.anonymous) {
                grouped.insert(term.value.getValueUnsafe<std::string>());
            }
        }
    }
}

} // namespace

std::string AggInfo::createAggPredicateName(uint64_t& nextId, const std::vector<Term>& terms) {
    if (!predicateName.empty()) {
        return predicateName;
    }
    std::vector<unsigned long long> groupPositions;
    std::vector<unsigned long long> payloadPositions;
    std::vector<std::string> functionNames;
    for (size_t i = 0; i < terms.size(); i++) {
        std::string name = termName(terms[i]);
        if (groups.count(name) > 0) {
            groupPositions.push_back(i);
        }
        auto entry = payloadFunctions.find(name);
        if (entry == payloadFunctions.end()) {
            continue;
        }
        for (const std::string& function : entry->second) {
            payloadPositions.push_back(i);
            functionNames.push_back(function);
        }
    }
    Predicate::AggregatePredicateInfo info(nextId++, groupPositions, payloadPositions, functionNames, distinct);
    predicateName = Predicate::buildAggregateInternalPredicate(info);
    return predicateName;
}

void AggregatesRewriter::findAggregates(std::vector<Rule>& rules) {
    aggregateRules.clear();
    for (uint64_t i = 0; i < rules.size(); i++) {
        for (const Atom& atom : rules[i].getBody()) {
            if (atom.getType() == AtomType::AGGREGATION) {
                aggregateRules.push_back(i);
            }
        }
    }
}

void AggregatesRewriter::rewrite(std::vector<Rule>& rules) {
    findAggregates(rules);
    if (aggregateRules.empty()) {
        return;
    }
    for (uint64_t r : aggregateRules) {
        inferGroupsGroupedBefore(rules[r]);
    }
    std::vector<AggInfo> records;
    std::vector<uint64_t> aggregateIndexes;
    for (uint64_t r : aggregateRules) {
        VariableSet ruleVariables;
        rules[r].getVariables(ruleVariables);
        for (Atom& atom : rules[r].getBody()) {
            if (atom.getType() != AtomType::AGGREGATION) {
                continue;
            }
            VariableSet shared;
            atom.getAggSharedVariables(ruleVariables, shared);
            std::set<std::string> groups(shared.begin(), shared.end());
            if (atom.hasExplicitGroups()) {
                if (!groups.empty()) {
                    ErrorHandler::errorParsing(
                        "Cannot use explicit group terms when there are shared variables between the rule body and "
                        "aggregate body. Either use explicit groups without shared variables, or use inferred groups "
                        "(no semicolon syntax).");
                }
                for (const Term& term : atom.getAggGroupTerms()) {
                    if (term.type == TermType::VARIABLE && !term.anonymous) {
                        groups.insert(term.value.getValueUnsafe<std::string>());
                    }
                }
            }
            std::set<std::string> outerGroups = outerOnlyGroups(atom, groups);
            std::vector<Atom> outerAtoms;
            if (!outerGroups.empty()) {
                outerAtoms = outerBindingAtoms(rules[r], outerGroups);
                if (outerAtoms.empty()) {
                    // Nothing outside binds them either: the generated rule is refused as unsafe.
                    outerGroups.clear();
                }
            }
            std::set<std::string> variables = groups;
            bool distinct = true;
            for (const Term& term : atom.getAggTerms()) {
                std::string name = termName(term);
                if (name == Predicate::INTERNAL_ID_VAR) {
                    distinct = false;
                } else {
                    variables.insert(name);
                }
            }
            uint64_t index = records.size();
            for (uint64_t k = 0; k < records.size(); k++) {
                const AggInfo& record = records[k];
                if (record.distinct == distinct && record.groups == groups && record.variables == variables &&
                    sameBody(*record.atoms, atom.getAggsAtoms()) && record.outerGroups == outerGroups &&
                    (outerGroups.empty() || sameBody(record.outerAtoms, outerAtoms))) {
                    index = k;
                    break;
                }
            }
            if (index == records.size()) {
                records.emplace_back(&atom.getAggsAtoms(), groups, std::move(variables), distinct);
                records.back().outerGroups = std::move(outerGroups);
                records.back().outerAtoms = std::move(outerAtoms);
            }
            aggregateIndexes.push_back(index);
            // Functions beyond the last aggregated term apply to that term.
            std::vector<std::string> functions = atom.getAggregateFunctionNames();
            const std::vector<Term>& aggregated = atom.getAggTerms();
            for (size_t k = 0; k < functions.size() && !aggregated.empty(); k++) {
                const Term& term = aggregated[std::min(k, aggregated.size() - 1)];
                records[index].payloadFunctions[termName(term)].insert(functions[k]);
            }
        }
    }
    size_t visit = 0;
    for (uint64_t r : aggregateRules) {
        // Appending generated rules may move the rule list: reach the rule by index each time.
        for (size_t b = 0; b < rules[r].getBody().size(); b++) {
            if (rules[r].getBody()[b].getType() != AtomType::AGGREGATION) {
                continue;
            }
            AggInfo& record = records[aggregateIndexes[visit++]];
            std::vector<Term> terms;
            for (const std::string& name : record.variables) {
                terms.push_back(Term::createVariable(std::string(name)));
            }
            bool wasNamed = !record.predicateName.empty();
            std::string name = record.createAggPredicateName(nextAggregateId, terms);
            Predicate* predicate = context.getSchema()->createPredicate(&context, name, record.variables.size());
            predicate->setInternal(true);
            Atom& atom = rules[r].getBody()[b];
            if (!wasNamed) {
                std::vector<Term> headTerms(terms);
                Atom head = Atom::createClassicalAtom(predicate, std::move(headTerms));
                Rule generated;
                generated.addAtomInHead(std::move(head));
                generated.setBody(atom.getAggsAtoms());
                Rule bindings;
                if (!record.outerGroups.empty()) {
                    // Each group is computed for each binding of the variables only the rule binds: the body
                    // joins the set of those bindings, made by a rule of their own so that it holds each once.
                    std::vector<Term> bindingTerms;
                    for (const std::string& outer : record.outerGroups) {
                        bindingTerms.push_back(Term::createVariable(std::string(outer)));
                    }
                    std::string bindingName =
                        std::string(AggregatesRewriter::OUTER_BINDINGS_PREFIX) + std::to_string(nextBindingsId++);
                    Predicate* bindingPredicate =
                        context.getSchema()->createPredicate(&context, bindingName, bindingTerms.size());
                    bindingPredicate->setInternal(true);
                    bindingPredicate->setDistinct();
                    std::vector<Term> bodyTerms(bindingTerms);
                    generated.addAtomInBody(Atom::createClassicalAtom(bindingPredicate, std::move(bodyTerms)));
                    bindings.addAtomInHead(Atom::createClassicalAtom(bindingPredicate, std::move(bindingTerms)));
                    bindings.setBody(record.outerAtoms);
                }
                rules.push_back(std::move(generated));
                if (!bindings.getHead().empty()) {
                    rules.push_back(std::move(bindings));
                }
            }
            Atom& rewritten = rules[r].getBody()[b];
            rewritten.getAggsAtoms().clear();
            rewritten.getAggsAtoms().push_back(Atom::createClassicalAtom(predicate, std::move(terms)));
        }
    }
}

} // namespace zelkor
