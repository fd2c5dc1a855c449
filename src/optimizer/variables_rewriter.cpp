#include "optimizer/variables_rewriter.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"

namespace zelkor {

namespace {

std::shared_ptr<PredFunction> findExternalFunction(ClientContext& context, const Atom& atom) {
    std::shared_ptr<Function> function =
        context.getFunctionRegister().getFunction(atom.getExternalFunctionName(), atom.getInputValuesType());
    // An external atom always names an external function, which the registry holds as a PredFunction.
    return std::static_pointer_cast<PredFunction>(function);
}

bool onlyAnonymous(const Atom& atom) {
    const std::vector<Term>& terms = atom.getTerms();
    return !terms.empty() &&
           std::all_of(terms.begin(), terms.end(), [](const Term& term) { return term.isAnonymous(); });
}

// A set-valued head, or a distinct aggregate's table, which drops rows it has seen.
bool headIgnoresDuplicates(const Rule& rule) {
    if (rule.getHead().empty()) {
        return false;
    }
    for (const Atom& head : rule.getHead()) {
        const Predicate* predicate = head.getPredicate();
        if (head.getType() != AtomType::CLASSICAL || predicate == nullptr) {
            return false;
        }
        bool distinct = predicate->isDistinct() ||
                        (predicate->isAggregateInternal() &&
                         Predicate::parseAggregateInternalPredicate(predicate->getName()).distinct);
        if (!distinct) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isSourceAtom(ClientContext& context, const Atom& atom) {
    switch (atom.getType()) {
    case AtomType::CLASSICAL: return !atom.isNegative();
    case AtomType::AGGREGATION: return atom.hasExplicitGroups();
    case AtomType::EXTERNAL: {
        if (atom.isNegative()) {
            return false;
        }
        auto function = findExternalFunction(context, atom);
        return function != nullptr && function->canBeSource();
    }
    default: return false;
    }
}

void VariablesRewriter::rewrite(Rule& rule) {
    // Only what the rule's author wrote as "_" is a test: a named variable, even one used once, binds a row
    // and multiplies the rule's rows. Where the head keeps no duplicates, the count of rows cannot show, and
    // an atom whose variables nothing else reads may be a test as well.
    std::vector<bool> tests;
    tests.reserve(rule.getBody().size());
    for (const Atom& atom : rule.getBody()) {
        tests.push_back(onlyAnonymous(atom));
    }
    pushAnonymous(rule);
    if (headIgnoresDuplicates(rule)) {
        for (size_t i = 0; i < tests.size(); i++) {
            tests[i] = tests[i] || onlyAnonymous(rule.getBody()[i]);
        }
    }
    verifyAndPruneAtoms(rule, tests);
}

void VariablesRewriter::pushAnonymous(Rule& rule) {
    VariableSet keep;
    rule.getVariablesInHead(keep);
    VariableSet bodyVariables;
    for (const Atom& atom : rule.getBody()) {
        atom.getVariables(bodyVariables);
    }
    std::unordered_map<std::string, uint64_t> uses;
    std::vector<std::string> termVariables;
    for (const Atom& atom : rule.getBody()) {
        for (const Term& term : atom.getTerms()) {
            termVariables.clear();
            term.getVariablesList(termVariables);
            // A variable named twice inside one term counts once for it.
            if (termVariables.size() > 1) {
                std::sort(termVariables.begin(), termVariables.end());
                termVariables.erase(std::unique(termVariables.begin(), termVariables.end()), termVariables.end());
            }
            for (const std::string& name : termVariables) {
                uses[name]++;
                // A variable that only a builtin mentions is either assigned there or unbound: renaming it
                // would hide an unsafe comparison instead of reporting it. An aggregate's result, guards and
                // groups stay too: "_ = #min{...}" would drop the aggregate, which fails over an empty set.
                if (atom.getType() == AtomType::BUILTIN || atom.getType() == AtomType::AGGREGATION) {
                    keep.insert(name);
                }
            }
        }
        if (atom.getType() == AtomType::AGGREGATION) {
            VariableSet shared;
            atom.getAggSharedVariables(bodyVariables, shared);
            for (const std::string& name : shared) {
                uses[name]++;
            }
        }
    }
    for (const auto& [name, count] : uses) {
        if (count > 1 || Predicate::isRowVariable(name)) {
            keep.insert(name);
        }
    }
    for (const std::string& name : bodyVariables) {
        if (keep.count(name) == 0) {
            rule.replaceVariable(name, "_");
        }
    }
}

void VariablesRewriter::verifyAndPruneAtoms(Rule& rule, const std::vector<bool>& tests) {
    prunedPredicates.clear();
    std::vector<Atom>& body = rule.getBody();
    bool hasSource = false;
    for (const Atom& atom : body) {
        if (isSourceAtom(context, atom)) {
            hasSource = true;
            break;
        }
    }
    if (!hasSource) {
        std::vector<Term> terms;
        terms.push_back(Term::createVariable(Predicate::INTERNAL_SOURCE_ONE_ROW));
        rule.addAtomInBody(Atom::createClassicalAtom(context.getSchema()->getFASOPredicate(), std::move(terms)));
        return;
    }
    for (const Atom& head : rule.getHead()) {
        if (head.containsAnonymous()) {
            ErrorHandler::errorParsing(
                "Error while rewriting rule with VariablesRewriter. Anonymous variable in head atom. Please report the "
                "issue.");
        }
    }
    std::vector<bool> prune(body.size(), false);
    uint64_t sources = 0;
    for (size_t i = 0; i < body.size(); i++) {
        const Atom& atom = body[i];
        if (atom.getType() == AtomType::BUILTIN && atom.containsAnonymous()) {
            // "_" in a comparison can never be bound: the rule has no meaning that keeps it or drops it.
            ErrorHandler::errorParsing("--> Safety Error: " + rule.toString());
        }
        // An atom of nothing but "_" is just a test that its predicate is not empty; a constant in it is a
        // condition on the rows.
        bool prunable = !atom.isNegative() && atom.getType() == AtomType::CLASSICAL && i < tests.size() &&
                        tests[i] && onlyAnonymous(atom);
        prune[i] = prunable;
        if (!prunable && isSourceAtom(context, atom)) {
            sources++;
        }
    }
    // When only tests remain, the rule holds once, not once per row of their product: the one-row atom gives
    // its row and the planner checks the tested predicates.
    bool oneRow = sources == 0;
    std::vector<Atom> kept;
    kept.reserve(body.size());
    for (size_t i = 0; i < body.size(); i++) {
        if (prune[i]) {
            if (body[i].getPredicate() != nullptr) {
                prunedPredicates.push_back(body[i].getPredicate());
            }
            continue;
        }
        kept.push_back(std::move(body[i]));
    }
    rule.setBody(kept);
    if (oneRow) {
        std::vector<Term> terms;
        terms.push_back(Term::createVariable(Predicate::INTERNAL_SOURCE_ONE_ROW));
        rule.addAtomInBody(Atom::createClassicalAtom(context.getSchema()->getFASOPredicate(), std::move(terms)));
    }
}

void ExtAtomRewriter::rewrite(Rule& rule) {
    for (const Atom& head : rule.getHead()) {
        if (head.getType() != AtomType::EXTERNAL) {
            continue;
        }
        auto function = findExternalFunction(context, head);
        if (function == nullptr || !function->canBeSink()) {
            ErrorHandler::errorParsing(" function '" + head.getExternalFunctionName() +
                                       "' cannot be used in the head of a rule.");
        }
    }
    std::vector<Atom>& body = rule.getBody();
    if (body.empty() || body[0].getType() != AtomType::EXTERNAL || isSourceAtom(context, body[0])) {
        return;
    }
    for (size_t i = 1; i < body.size(); i++) {
        if (body[i].getType() == AtomType::CLASSICAL && !body[i].isNegative()) {
            std::swap(body[0], body[i]);
            return;
        }
    }
    ErrorHandler::errorParsing("function '" + body[0].getExternalFunctionName() +
                               "' cannot be used in this rule because it contains no classical atoms.");
}

} // namespace zelkor
