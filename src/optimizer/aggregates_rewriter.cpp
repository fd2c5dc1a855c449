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
                    sameBody(*record.atoms, atom.getAggsAtoms())) {
                    index = k;
                    break;
                }
            }
            if (index == records.size()) {
                records.emplace_back(&atom.getAggsAtoms(), groups, std::move(variables), distinct);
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
                rules.push_back(std::move(generated));
            }
            Atom& rewritten = rules[r].getBody()[b];
            rewritten.getAggsAtoms().clear();
            rewritten.getAggsAtoms().push_back(Atom::createClassicalAtom(predicate, std::move(terms)));
        }
    }
}

} // namespace zelkor
