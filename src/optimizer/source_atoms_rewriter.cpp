/*
 * Turns reading atoms that cannot be the source of their rule's pipeline into joins over generated
 * predicates. Each rule's body is walked once from left to right; a reading atom met past the
 * source position is replaced where it stands, and the rule that fills its predicate is collected
 * for the caller. The text of the fill's body is the key under which the predicate is remembered,
 * so state carries over from rule to rule and from call to call. Before the first replacement in a
 * rule, stored row counts and constant atoms are consulted, so that a rule bound to derive nothing
 * causes no read.
 */
#include "optimizer/source_atoms_rewriter.hpp"

#include <cstring>

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "optimizer/variables_rewriter.hpp"
#include "program/variable_set.hpp"

namespace zelkor {

std::vector<Rule> SourceAtomsRewriter::rewrite(std::vector<Rule>& rules, bool everyPosition) {
    std::vector<Rule> fills;
    for (Rule& rule : rules) {
        rewrite(rule, everyPosition, fills);
    }
    return fills;
}

std::string SourceAtomsRewriter::readingFunctionOf(const Predicate& predicate) {
    const char* name = predicate.getName();
    // The size of PREFIX counts its terminating zero, hence the minus one. Only the "#" is cut off
    // below and the number dropped from the end: "#&read_csv12" gives "&read_csv".
    if (std::strncmp(name, PREFIX, sizeof(PREFIX) - 1) != 0) {
        return std::string();
    }
    std::string function(name + 1);
    while (!function.empty() && function.back() >= '0' && function.back() <= '9') {
        function.pop_back();
    }
    return function;
}

Predicate* SourceAtomsRewriter::newPredicate(const std::string& function, uint32_t arity) {
    Schema& schema = *context.getSchema();
    // The function's name starts with "&": the prefix's "#" is put in front of it.
    for (uint64_t id = 0;; id++) {
        const std::string name = "#" + function + std::to_string(id);
        // Names are looked up together with the arity, so fills of two and of three columns may
        // both end in 0. The first free number is taken.
        if (!schema.findPredicateTable(name.c_str(), arity)) {
            Predicate* predicate = schema.createPredicate(&context, name, arity);
            predicate->setInternal(true);
            if (context.distinctAll) {
                predicate->setDistinct();
            }
            return predicate;
        }
    }
}

bool SourceAtomsRewriter::derivesNothing(const Rule& rule) const {
    Schema& schema = *context.getSchema();
    for (const Atom& atom : rule.getBody()) {
        if (atom.getType() != AtomType::CLASSICAL || !atom.getPredicate()) {
            continue;
        }
        const std::unique_ptr<PredicateTables>& tables = schema.getPredicateTable(atom.getPredicate());
        // A predicate without tables proves nothing here, so the rule is not given up because of
        // it.
        if (!tables) {
            continue;
        }
        const std::vector<Term>& terms = atom.getTerms();
        if (atom.isNegative() && terms.empty()) {
            // "not q": the rule holds only while q holds no row.
            if (tables->getCount() > 0) {
                return true;
            }
            continue;
        }
        if (!atom.isNegative() && tables->getCount() == 0) {
            return true;
        }
        // An atom of constants alone that no row matches, or a negated one that a row matches, as planning tests
        // them (PhysicalOptimizer::canBeSkipped).
        std::vector<Value> row;
        for (const Term& term : terms) {
            if (term.type != TermType::CONSTANT) {
                break;
            }
            row.push_back(term.value);
        }
        // The loop stops at the first term that is no constant, so a shorter row means the atom
        // has something to bind and cannot be tested as one row.
        if (terms.empty() || row.size() != terms.size()) {
            continue;
        }
        if (atom.isNegative() ? tables->holdsRow(row) : !tables->mayHoldRow(row, ScanSource::FULL)) {
            return true;
        }
    }
    return false;
}

void SourceAtomsRewriter::rewrite(Rule& rule, bool everyPosition, std::vector<Rule>& fills) {
    std::vector<Atom>& body = rule.getBody();
    bool sourceSeen = false;
    // Starting as checked in a recursion keeps derivesNothing from being asked there: a predicate
    // empty now may gain rows in a later pass.
    bool checked = everyPosition;
    for (uint64_t b = 0; b < body.size(); b++) {
        Atom& atom = body[b];
        const bool source = isSourceAtom(context, atom);
        const bool reading = source && atom.getType() == AtomType::EXTERNAL;
        const bool pipelineSource = source && !sourceSeen && !everyPosition;
        sourceSeen = sourceSeen || source;
        if (!reading || pipelineSource) {
            continue;
        }
        // Planning skips such a rule, whatever its files hold, as it does with the reading atom first: reading
        // them would only cost the time, and refuse what that atom never meets (a missing file, a copied
        // comparison). Nothing of the rule is rewritten yet.
        if (!checked && derivesNothing(rule)) {
            return;
        }
        // Asked once per rule, before any replacement: a generated predicate put into the body has
        // no rows until its fill runs, and could make the rule look as if it derives nothing.
        checked = true;
        VariableSet variables;
        atom.getVariables(variables);
        Rule fill;
        fill.writtenText = rule.writtenText;
        std::string text = atom.toString(true);
        fill.addAtomInBody(atom.clone());
        for (const Atom& other : body) {
            if (other.getType() != AtomType::BUILTIN) {
                continue;
            }
            VariableSet read;
            other.getVariables(read);
            // A comparison without variables is not copied. With X and Y from the atom, "X < Y" is
            // copied and "X < Z" is not; both stay in the body as well.
            bool within = !read.empty();
            for (const std::string& name : read) {
                within = within && variables.contains(name);
            }
            if (within) {
                text += ", " + other.toString(true);
                fill.addAtomInBody(other.clone());
            }
        }
        auto made = filled.find(text);
        Predicate* predicate = nullptr;
        if (made != filled.end()) {
            predicate = made->second;
        } else {
            predicate = newPredicate(atom.getExternalFunctionName(), static_cast<uint32_t>(variables.size()));
            std::vector<Term> headTerms;
            for (const std::string& name : variables) {
                headTerms.push_back(Term::createVariable(std::string(name)));
            }
            fill.addAtomInHead(Atom::createClassicalAtom(predicate, std::move(headTerms)));
            fills.push_back(std::move(fill));
            filled.emplace(std::move(text), predicate);
        }
        std::vector<Term> terms;
        // Walks the same set as the fill's head, so each variable meets its own column. A variable
        // repeated in the atom takes one column.
        for (const std::string& name : variables) {
            terms.push_back(Term::createVariable(std::string(name)));
        }
        // This overwrites what `atom` refers to, so its text, clone and variables have to be taken
        // before. The other atoms keep their positions.
        body[b] = Atom::createClassicalAtom(predicate, std::move(terms));
    }
}

} // namespace zelkor
