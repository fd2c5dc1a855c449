#include "optimizer/aggregates_rewriter.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "optimizer/variables_rewriter.hpp"
#include "program/predicate.hpp"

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
// an equality assigns from bound ones, until nothing changes. An equality does not bind a variable of `results`
// (an aggregate's value, which it only compares), nor what follows from one.
VariableSet boundVariables(const std::vector<const Atom*>& atoms, const VariableSet& results = VariableSet()) {
    VariableSet bound;
    for (const Atom* atom : atoms) {
        if ((atom->getType() == AtomType::CLASSICAL || atom->getType() == AtomType::EXTERNAL) && !atom->isNegative()) {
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
                    bound.count(target.value.getValueUnsafe<std::string>()) == 0 &&
                    results.count(target.value.getValueUnsafe<std::string>()) == 0 && allIn(sourceNames, bound)) {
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

// The atoms of the rule around an aggregate that bind `needed` without any aggregate: its positive atoms (file
// atoms too), and the comparisons, assignments and negations over what those bind. Empty when they cannot bind
// all of `needed`.
std::vector<Atom> outerBindingAtoms(ClientContext& context, const Rule& rule, const std::set<std::string>& needed) {
    std::vector<const Atom*> candidates;
    for (const Atom& atom : rule.getBody()) {
        const bool reading = atom.getType() == AtomType::EXTERNAL && isSourceAtom(context, atom);
        if (atom.getType() == AtomType::CLASSICAL || atom.getType() == AtomType::BUILTIN || reading) {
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
        bool binds = atom->getType() != AtomType::BUILTIN && !atom->isNegative();
        if (binds || (!atom->containsAnonymous() && allIn(names, bound))) {
            atoms.push_back(atom->clone());
        }
    }
    return atoms;
}

// A file atom reads the column its "columns_mapping" gives each variable, or without one the column of the
// variable's name: a renamed variable keeps its column.
void renameMappedColumn(Atom& atom, const std::string& from, const std::string& to) {
    if (atom.getType() != AtomType::EXTERNAL) {
        return;
    }
    std::unordered_map<std::string, Value>& parameters = atom.getNamedParamters();
    auto mapping = parameters.find("columns_mapping");
    const std::string function = atom.getExternalFunctionName();
    if (mapping == parameters.end() && (function == "&read_csv" || function == "&read_parquet")) {
        std::string identity;
        for (const Term& term : atom.getTerms()) {
            // "*" reads every column by its own name.
            if (term.type != TermType::VARIABLE ||
                (!term.anonymous && term.value.getValueUnsafe<std::string>() == "*")) {
                return;
            }
            const std::string& name = term.value.getValueUnsafe<std::string>();
            if (term.anonymous || name == "_") {
                continue;
            }
            // The atom's terms already hold the new name.
            const std::string& column = name == to ? from : name;
            identity += (identity.empty() ? "" : ";") + name + ":" + column;
        }
        parameters["columns_mapping"] = Value(std::move(identity));
        return;
    }
    if (mapping == parameters.end() || mapping->second.getPhysicalType() != PhysicalType::STRING) {
        return;
    }
    std::string renamed;
    for (const std::string& item : StringUtils::split(mapping->second.getValueUnsafe<std::string>(), ";")) {
        const size_t colon = item.find(':');
        if (!renamed.empty()) {
            renamed += ';';
        }
        if (colon != std::string::npos && StringUtils::trim(item.substr(0, colon)) == from) {
            renamed += to + item.substr(colon);
        } else {
            renamed += item;
        }
    }
    mapping->second = Value(std::move(renamed));
}

// Renames a group variable inside an aggregate: in its group terms, its aggregated terms and its body.
void renameGroup(Atom& aggregate, size_t groupCount, const std::string& from, const std::string& to) {
    for (size_t i = aggregate.terms.size() - groupCount; i < aggregate.terms.size(); i++) {
        aggregate.terms[i].replaceVariable(from, to);
    }
    for (Term& term : aggregate.getAggTerms()) {
        term.replaceVariable(from, to);
    }
    for (Atom& atom : aggregate.getAggsAtoms()) {
        atom.replaceVariable(from, to);
        renameMappedColumn(atom, from, to);
    }
}

// What becomes of the explicit groups of one aggregate of a rule.
struct GroupSettlement {
    size_t atom;
    // The group terms that stay: a constant is not a group (every row of the aggregate has that value), and a
    // variable listed twice is one group.
    std::vector<Term> groups;
    // The groups are left to inference.
    bool inferred = false;
    // Groups bound before the aggregate binds them, each given a variable of its own compared with the rule's.
    std::set<std::string> renamed;
};

// An explicit group that the rule binds outside the aggregate, or that an earlier aggregate of the rule already
// groups by, means what an inferred group means: the group's rows for each binding. When every explicit group
// is such a variable, the aggregate's groups are left to inference; otherwise each such one is renamed. An
// earlier aggregate's group is taken over only when the aggregate shares nothing else with the rule. Explicit
// groups that stay beside a variable the aggregate shares with the rule are refused; nothing is changed here.
std::vector<GroupSettlement> settlementsOf(const Rule& rule) {
    std::vector<GroupSettlement> settlements;
    const std::vector<Atom>& body = rule.getBody();
    if (std::none_of(body.begin(), body.end(), [](const Atom& atom) { return atom.hasExplicitGroups(); })) {
        return settlements;
    }
    std::vector<const Atom*> outside;
    // A comparison of an aggregate's value with a constant (`7 == V`) filters the value; it binds nothing
    // before the aggregate, nor does an equality of a group with that value.
    VariableSet results;
    for (const Atom& atom : body) {
        if (atom.getType() != AtomType::AGGREGATION) {
            outside.push_back(&atom);
        } else if (atom.isMultiAggregate() || (isEquality(atom.getBinop(0)) && atom.getBinop(1) == Binop::NONE)) {
            for (size_t i = 0; i < std::max<size_t>(1, atom.getNumAggregateFunctions()); i++) {
                atom.getTerms()[i].getVariables(results);
            }
        }
    }
    const VariableSet boundOutside = boundVariables(outside, results);
    VariableSet ruleVariables;
    rule.getVariables(ruleVariables);
    std::set<std::string> grouped;
    for (size_t b = 0; b < body.size(); b++) {
        if (!body[b].hasExplicitGroups()) {
            continue;
        }
        GroupSettlement settlement{b, {}, false, {}};
        std::set<std::string> own;
        bool covered = true;
        bool groupedBefore = false;
        for (const Term& term : body[b].getAggGroupTerms()) {
            const bool variable = term.type == TermType::VARIABLE && !term.anonymous;
            const std::string name = variable ? term.value.getValueUnsafe<std::string>() : std::string();
            if (term.type == TermType::CONSTANT || (variable && !own.insert(name).second)) {
                continue;
            }
            settlement.groups.push_back(term);
            if (variable && boundOutside.count(name) > 0) {
                settlement.renamed.insert(name);
            } else if (variable && grouped.count(name) > 0) {
                settlement.renamed.insert(name);
                groupedBefore = true;
            } else {
                covered = false;
            }
        }
        grouped.insert(own.begin(), own.end());
        VariableSet shared;
        body[b].getAggSharedVariables(ruleVariables, shared);
        settlement.inferred = covered && (!groupedBefore || shared.empty());
        if (!settlement.inferred && !shared.empty()) {
            ErrorHandler::errorParsing(
                "Cannot use explicit group terms when there are shared variables between the rule body and "
                "aggregate body. Either use explicit groups without shared variables, or use inferred groups "
                "(no semicolon syntax).");
        }
        settlements.push_back(std::move(settlement));
    }
    return settlements;
}

void settleExplicitGroups(Rule& rule, std::vector<GroupSettlement>& settlements, uint64_t& nextGroupId) {
    std::vector<Atom> comparisons;
    for (GroupSettlement& settlement : settlements) {
        Atom& atom = rule.getBody()[settlement.atom];
        atom.terms.resize(atom.terms.size() - atom.getAggGroupTerms().size());
        if (settlement.inferred) {
            continue;
        }
        const size_t groupCount = settlement.groups.size();
        for (Term& group : settlement.groups) {
            atom.terms.push_back(std::move(group));
        }
        for (const std::string& name : settlement.renamed) {
            std::string renamed = std::string(AggregatesRewriter::OWN_GROUP_PREFIX) + std::to_string(nextGroupId++);
            renameGroup(atom, groupCount, name, renamed);
            comparisons.push_back(Atom::createBuiltinAtom(
                {Term::createVariable(std::string(name)), Term::createVariable(std::move(renamed))}, Binop::EQ));
        }
    }
    for (Atom& comparison : comparisons) {
        rule.addAtomInBody(std::move(comparison));
    }
}

// The predicates whose rows depend, through any body atom of `rules`, on those of `from`.
std::unordered_set<Predicate*> dependentsOf(const std::vector<Rule>& rules, Predicate* from) {
    std::unordered_map<Predicate*, std::vector<Predicate*>> readers;
    for (const Rule& rule : rules) {
        std::unordered_set<Predicate*> body;
        std::unordered_set<Predicate*> head;
        rule.getPredicatesInBody(body);
        rule.getPredicatesInHead(head);
        for (Predicate* read : body) {
            for (Predicate* written : head) {
                readers[read].push_back(written);
            }
        }
    }
    std::unordered_set<Predicate*> reached;
    std::vector<Predicate*> pending{from};
    while (!pending.empty()) {
        Predicate* next = pending.back();
        pending.pop_back();
        for (Predicate* reader : readers[next]) {
            if (reached.insert(reader).second) {
                pending.push_back(reader);
            }
        }
    }
    return reached;
}

// The variables that take an aggregate's results ("C = #count{...}", or one per function), when nothing else
// guards it; empty otherwise.
std::vector<Term> assignedVariables(const Atom& aggregate) {
    std::vector<Term> assigned;
    const std::vector<Term>& terms = aggregate.getTerms();
    if (aggregate.isMultiAggregate()) {
        assigned = aggregate.getAssignmentTerms();
    } else if (isEquality(aggregate.getBinop(0)) && aggregate.getBinop(1) == Binop::NONE && !terms.empty()) {
        assigned.push_back(terms[0]);
    }
    if (assigned.size() != aggregate.getAggregateFunctionNames().size()) {
        return {};
    }
    for (const Term& term : assigned) {
        if (term.type != TermType::VARIABLE || term.anonymous) {
            return {};
        }
    }
    return assigned;
}

std::vector<Term> variableTerms(const std::vector<std::string>& names) {
    std::vector<Term> terms;
    terms.reserve(names.size());
    for (const std::string& name : names) {
        terms.push_back(Term::createVariable(std::string(name)));
    }
    return terms;
}

// Bindings first, then the aggregate's own rule, then the rule that reads it: the order they are computed in.
uint64_t passRank(const Rule& rule, const Predicate* values) {
    const Predicate* head = rule.getHead().empty() ? nullptr : rule.getHead()[0].getPredicate();
    if (head == values) {
        return 2;
    }
    return head && head->isAggregateInternal() ? 1 : 0;
}

} // namespace

bool AggregatesRewriter::storeGroupValues(Rule& rule, size_t atom, std::vector<Rule>& generated) {
    std::vector<Atom>& body = rule.getBody();
    Atom& aggregate = body[atom];
    std::vector<Term> columns = aggregate.getAggGroupTerms();
    std::set<std::string> names;
    for (const Term& group : columns) {
        if (group.type != TermType::VARIABLE || group.anonymous) {
            return false;
        }
        names.insert(group.value.getValueUnsafe<std::string>());
    }
    std::vector<const Atom*> others;
    for (size_t b = 0; b < body.size(); b++) {
        if (b != atom) {
            others.push_back(&body[b]);
        }
    }
    const VariableSet bound = boundVariables(others);
    std::vector<Term> assigned = assignedVariables(aggregate);
    bool compared = assigned.empty();
    for (const Term& result : assigned) {
        const std::string& name = result.value.getValueUnsafe<std::string>();
        // A value that is one of its own groups is refused when the rule is planned.
        if (names.count(name) > 0) {
            return false;
        }
        compared = compared || bound.count(name) > 0;
    }
    std::vector<Atom> comparisons;
    if (compared) {
        if (aggregate.isMultiAggregate()) {
            return false;
        }
        // A guard, or a value another atom binds: the value gets a variable of its own, which comparisons test.
        std::string value = std::string(Predicate::INTERNAL_VARS_PREFIX) + "_VALUE" + std::to_string(nextValueId++);
        for (int side = 0; side < 2; side++) {
            Binop op = aggregate.getBinop(side);
            if (op == Binop::NONE) {
                continue;
            }
            op = op == Binop::ASSIGN ? Binop::EQ : op;
            Term named = Term::createVariable(std::string(value));
            comparisons.push_back(side == 0
                                      ? Atom::createBuiltinAtom({Term(aggregate.terms[0]), std::move(named)}, op)
                                      : Atom::createBuiltinAtom({std::move(named), Term(aggregate.terms[1])}, op));
        }
        aggregate.setSecondBinop(Binop::NONE);
        aggregate.terms[1] = Term();
        aggregate.terms[0] = Term::createVariable(std::string(value));
        aggregate.setBinop(Binop::ASSIGN);
        assigned = {Term::createVariable(std::move(value))};
    }
    for (const Term& result : assigned) {
        columns.push_back(result);
    }
    const std::string name = std::string(OUTER_BINDINGS_PREFIX) + std::to_string(nextBindingsId++) + "_groups";
    Predicate* values = context.getSchema()->createPredicate(&context, name, columns.size());
    values->setInternal(true);
    Rule computed;
    computed.addAtomInHead(Atom::createClassicalAtom(values, std::vector<Term>(columns)));
    computed.addAtomInBody(std::move(aggregate));
    computed.writtenText = rule.writtenText;
    body[atom] = Atom::createClassicalAtom(values, std::move(columns));
    for (Atom& comparison : comparisons) {
        rule.addAtomInBody(std::move(comparison));
    }
    generated.push_back(std::move(computed));
    return true;
}

void AggregatesRewriter::extractPassAggregates(std::vector<Rule>& rules) {
    std::unordered_map<Predicate*, std::unordered_set<Predicate*>> dependents;
    const size_t written = rules.size();
    for (size_t r = 0; r < written; r++) {
        if (rules[r].getHead().size() != 1 || rules[r].getHead()[0].getType() != AtomType::CLASSICAL ||
            !rules[r].getHead()[0].getPredicate()) {
            continue;
        }
        Predicate* head = rules[r].getHead()[0].getPredicate();
        for (size_t b = 0; b < rules[r].getBody().size(); b++) {
            Atom& atom = rules[r].getBody()[b];
            if (atom.getType() != AtomType::AGGREGATION || atom.hasExplicitGroups()) {
                continue;
            }
            VariableSet ruleVariables;
            rules[r].getVariables(ruleVariables);
            VariableSet shared;
            atom.getAggSharedVariables(ruleVariables, shared);
            std::set<std::string> groups(shared.begin(), shared.end());
            std::set<std::string> outer = outerOnlyGroups(atom, groups);
            std::vector<Term> assigned = assignedVariables(atom);
            if (outer.empty() || assigned.empty()) {
                continue;
            }
            // The bindings carry every group, those the body binds as well: a value row is one group's.
            std::vector<Atom> outerAtoms = outerBindingAtoms(context, rules[r], groups);
            if (outerAtoms.empty()) {
                continue;
            }
            auto found = dependents.find(head);
            if (found == dependents.end()) {
                found = dependents.emplace(head, dependentsOf(rules, head)).first;
            }
            const std::unordered_set<Predicate*>& recursion = found->second;
            std::unordered_set<Predicate*> read;
            atom.getPredicates(read);
            bool ownBodyRecurses = false;
            for (Predicate* predicate : read) {
                ownBodyRecurses = ownBodyRecurses || recursion.count(predicate) > 0;
            }
            bool bindingsRecurse = false;
            for (const Atom& binder : outerAtoms) {
                bindingsRecurse = bindingsRecurse || (binder.getPredicate() && recursion.count(binder.getPredicate()));
            }
            // A body that reads the recursion has no complete input: that stays refused by stratification.
            if (ownBodyRecurses || !bindingsRecurse) {
                continue;
            }
            const std::vector<std::string> outerNames(groups.begin(), groups.end());
            std::vector<std::string> valueNames = outerNames;
            for (const Term& term : assigned) {
                valueNames.push_back(term.value.getValueUnsafe<std::string>());
            }
            const std::string base = std::string(OUTER_BINDINGS_PREFIX) + std::to_string(nextBindingsId++);
            Schema& schema = *context.getSchema();
            PassAggregate pass;
            pass.bindings = schema.createPredicate(&context, base, outerNames.size());
            pass.input = schema.createPredicate(&context, base + "_new", outerNames.size());
            pass.values = schema.createPredicate(&context, base + "_values", valueNames.size());
            for (Predicate* predicate : {pass.bindings, pass.input, pass.values}) {
                predicate->setInternal(true);
            }
            pass.bindings->setDistinct();
            pass.values->setDistinct();

            Rule bindings;
            bindings.addAtomInHead(Atom::createClassicalAtom(pass.bindings, variableTerms(outerNames)));
            bindings.setBody(outerAtoms);
            Rule standIn;
            standIn.addAtomInHead(Atom::createClassicalAtom(pass.values, variableTerms(valueNames)));
            standIn.addAtomInBody(Atom::createClassicalAtom(pass.bindings, variableTerms(outerNames)));
            // The aggregate's own inputs, read as complete: their strata come before this one.
            std::vector<Predicate*> inputs(read.begin(), read.end());
            std::sort(inputs.begin(), inputs.end(),
                      [](Predicate* a, Predicate* b) { return a->getLabel() < b->getLabel(); });
            for (Predicate* predicate : inputs) {
                std::vector<Term> anonymous(predicate->getArity(), Term::createVariable("_"));
                Atom complete = Atom::createClassicalAtom(predicate, std::move(anonymous));
                complete.setNegative(true);
                standIn.addAtomInBody(std::move(complete));
            }
            standIn.passBindings = pass.bindings;
            Rule values;
            values.addAtomInHead(Atom::createClassicalAtom(pass.values, variableTerms(valueNames)));
            values.addAtomInBody(Atom::createClassicalAtom(pass.input, variableTerms(outerNames)));
            values.addAtomInBody(atom.clone());
            pass.rules.push_back(std::move(values));

            bindings.writtenText = rules[r].writtenText;
            standIn.writtenText = rules[r].writtenText;
            pass.rules.back().writtenText = rules[r].writtenText;
            rules[r].getBody()[b] = Atom::createClassicalAtom(pass.values, variableTerms(valueNames));
            rules.push_back(std::move(bindings));
            rules.push_back(std::move(standIn));
            passAggregates.push_back(std::move(pass));
        }
    }
}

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
    const size_t passesBefore = passAggregates.size();
    // Every rule is settled before any is changed: a refusal leaves the program as it was.
    std::vector<std::vector<GroupSettlement>> settlements;
    settlements.reserve(rules.size());
    for (const Rule& rule : rules) {
        settlements.push_back(settlementsOf(rule));
    }
    std::vector<Rule> groupValues;
    for (size_t r = 0; r < rules.size(); r++) {
        settleExplicitGroups(rules[r], settlements[r], nextGroupId);
        // Read in place, an aggregate of explicit groups hands every one of its groups to each row of the rule,
        // for the comparisons of its renamed groups to filter: the rule's rows times the groups. Read as atoms,
        // its own and those of the explicit aggregates before it, whose groups it may take over, the comparisons
        // join each row with its own groups only.
        const bool compared = std::any_of(settlements[r].begin(), settlements[r].end(), [](const auto& settlement) {
            return !settlement.inferred && !settlement.renamed.empty();
        });
        for (const GroupSettlement& settlement : settlements[r]) {
            if (compared && !settlement.inferred) {
                storeGroupValues(rules[r], settlement.atom, groupValues);
            }
        }
    }
    for (Rule& rule : groupValues) {
        rules.push_back(std::move(rule));
    }
    extractPassAggregates(rules);
    rewriteAggregates(rules);
    // Each pass aggregate's rule is rewritten as a program of its own, reading its input's bindings; the names
    // it generates go on from the program's.
    for (size_t p = passesBefore; p < passAggregates.size(); p++) {
        std::vector<Rule> own = std::move(passAggregates[p].rules);
        rewriteAggregates(own);
        const Predicate* values = passAggregates[p].values;
        std::stable_sort(own.begin(), own.end(),
                         [values](const Rule& a, const Rule& b) { return passRank(a, values) < passRank(b, values); });
        passAggregates[p].rules = std::move(own);
    }
}

void AggregatesRewriter::rewriteAggregates(std::vector<Rule>& rules) {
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
                // Explicit groups beside shared variables were refused when they were settled.
                for (const Term& term : atom.getAggGroupTerms()) {
                    if (term.type == TermType::VARIABLE && !term.anonymous) {
                        groups.insert(term.value.getValueUnsafe<std::string>());
                    }
                }
            }
            std::set<std::string> outerGroups = outerOnlyGroups(atom, groups);
            std::vector<Atom> outerAtoms;
            if (!outerGroups.empty()) {
                outerAtoms = outerBindingAtoms(context, rules[r], outerGroups);
                if (outerAtoms.empty()) {
                    // Nothing outside binds them either: the generated rule is refused as unsafe.
                    outerGroups.clear();
                } else {
                    // The bindings carry every group the rule binds, those the body binds too: the body then
                    // joins them on each variable it shares with the rule, and its rows are those of the
                    // bindings' own groups, not those of every value of the outer variables.
                    std::vector<const Atom*> binders;
                    for (const Atom& binder : outerAtoms) {
                        binders.push_back(&binder);
                    }
                    VariableSet bound = boundVariables(binders);
                    for (const std::string& name : groups) {
                        if (bound.count(name) > 0) {
                            outerGroups.insert(name);
                        }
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
                // A refusal of a rule made here shows the rule it was made from, as the request wrote it.
                generated.writtenText = rules[r].writtenText;
                bindings.writtenText = rules[r].writtenText;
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
