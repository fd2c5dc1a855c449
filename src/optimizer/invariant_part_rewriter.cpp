/*
 * Cuts each recursive rule into groups of body atoms by union-find and moves the groups that read
 * no head of the stratum into rules of their own. The public rewrite() collects those rules, the
 * private one edits a single rule, and newPredicate() supplies the head that links the two.
 * resolveEmptinessTests() belongs to a later moment: it looks at row counts, so the generated
 * rules must have been evaluated before it is called. Both steps recognise a generated head by
 * PREFIX, which therefore has to stay the same for both.
 */
#include "optimizer/invariant_part_rewriter.hpp"

#include <cstring>
#include <numeric>
#include <string>

#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "program/variable_set.hpp"

namespace zelkor {

namespace {

// Union-find over body positions.
uint64_t findRoot(std::vector<uint64_t>& parent, uint64_t i) {
    while (parent[i] != i) {
        // Hangs the node under its grandparent while walking up, which shortens later walks
        // without changing any root.
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

} // namespace

std::vector<Rule> InvariantPartRewriter::rewrite(std::vector<Rule>& rules) {
    std::vector<Rule> generated;
    for (Rule& rule : rules) {
        rewrite(rule, generated);
    }
    return generated;
}

void InvariantPartRewriter::resolveEmptinessTests(std::vector<Rule>& rules) const {
    Schema& schema = *context.getSchema();
    std::vector<Rule> kept;
    kept.reserve(rules.size());
    for (Rule& rule : rules) {
        std::vector<Atom>& body = rule.getBody();
        bool holds = true;
        std::vector<Atom> remaining;
        remaining.reserve(body.size());
        for (Atom& atom : body) {
            const Predicate* predicate = atom.getType() == AtomType::CLASSICAL ? atom.getPredicate() : nullptr;
            // The strncmp length is sizeof(PREFIX) - 1 = 4, which leaves out the terminating zero
            // so that "#INV0" and "#INV17" both match. A generated head with columns fails the
            // arity test and stays in the body, because its rows are still joined.
            const bool test = predicate && predicate->getArity() == 0 && !atom.isNegative() &&
                              std::strncmp(predicate->getName(), PREFIX, sizeof(PREFIX) - 1) == 0;
            if (!test) {
                remaining.push_back(std::move(atom));
                continue;
            }
            // A predicate without a table counts as empty. Several tests in one body must all
            // hold, so a single empty one drops the rule.
            const PredicateTables* table = schema.findPredicateTable(predicate->getName(), 0);
            holds = holds && table && table->getCount() > 0;
        }
        body = std::move(remaining);
        if (holds) {
            kept.push_back(std::move(rule));
        }
    }
    rules = std::move(kept);
}

Predicate* InvariantPartRewriter::newPredicate(uint32_t arity) {
    Schema& schema = *context.getSchema();
    // The lookup includes the arity, so "#INV0" without columns does not block "#INV0" with two.
    // Creating the predicate is what makes the next call move on to another id.
    for (uint64_t id = 0;; id++) {
        const std::string name = std::string(PREFIX) + std::to_string(id);
        if (!schema.findPredicateTable(name.c_str(), arity)) {
            Predicate* predicate = schema.createPredicate(&context, name, arity);
            predicate->setInternal(true);
            predicate->setDistinct();
            return predicate;
        }
    }
}

void InvariantPartRewriter::rewrite(Rule& rule, std::vector<Rule>& generated) {
    std::vector<Atom>& body = rule.getBody();
    // Leaves the rule untouched when there is nothing to separate: one atom alone cannot be split
    // from a rest.
    if (rule.getHead().size() != 1 || body.size() < 2) {
        return;
    }
    for (const Atom& atom : body) {
        if (atom.getType() != AtomType::CLASSICAL && atom.getType() != AtomType::BUILTIN) {
            return;
        }
    }
    // Atoms that share a variable are in one group.
    std::vector<uint64_t> parent(body.size());
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<VariableSet> variables(body.size());
    // Each atom is compared with the earlier ones, and links add up: in p(X,Y), q(Y,Z), r(Z), s(W)
    // the first three share one root and s keeps its own. One common name is enough to merge,
    // hence the break.
    for (uint64_t i = 0; i < body.size(); i++) {
        body[i].getVariables(variables[i]);
        for (uint64_t j = 0; j < i; j++) {
            for (const std::string& name : variables[i]) {
                if (variables[j].contains(name)) {
                    parent[findRoot(parent, i)] = findRoot(parent, j);
                    break;
                }
            }
        }
    }
    // A group is invariant unless it reads a head of the stratum; it needs an atom that gives rows.
    std::vector<bool> variant(body.size(), false);
    std::vector<bool> givesRows(body.size(), false);
    std::vector<uint64_t> sizes(body.size(), 0);
    for (uint64_t i = 0; i < body.size(); i++) {
        const uint64_t root = findRoot(parent, i);
        sizes[root]++;
        const Atom& atom = body[i];
        // Negated atoms over a stratum head count here too, since their answer can also change
        // between passes.
        if (atom.getType() == AtomType::CLASSICAL && stratumHeads.count(atom.getPredicate())) {
            variant[root] = true;
        }
        // A group made of builtins and negated atoms alone has no atom to start a rule from, so it
        // stays in the recursive rule.
        if (atom.getType() == AtomType::CLASSICAL && !atom.isNegative()) {
            givesRows[root] = true;
        }
    }
    VariableSet headVariables;
    rule.getVariablesInHead(headVariables);
    std::vector<Atom> rewritten;
    std::vector<bool> done(body.size(), false);
    for (uint64_t i = 0; i < body.size(); i++) {
        const uint64_t root = findRoot(parent, i);
        if (done[root]) {
            continue;
        }
        // From here on atoms are moved out of `body`; the later steps use `variables`, `sizes` and
        // `parent`, which were filled before and stay valid.
        if (variant[root] || !givesRows[root]) {
            rewritten.push_back(std::move(body[i]));
            continue;
        }
        // The group's variables that the head reads, in the order the body names them.
        std::vector<std::string> kept;
        VariableSet keptSet;
        for (uint64_t j = i; j < body.size(); j++) {
            if (findRoot(parent, j) != root) {
                continue;
            }
            for (const std::string& name : variables[j]) {
                if (headVariables.contains(name) && keptSet.insert(name)) {
                    kept.push_back(name);
                }
            }
        }
        // A single atom whose columns the head reads is its own cached table already.
        if (sizes[root] == 1 && !kept.empty()) {
            rewritten.push_back(std::move(body[i]));
            continue;
        }
        done[root] = true;
        // The new atom takes the place of the group's first atom. With e outside the stratum,
        // h(X,Z) :- h(X,Y), e(Y,W), a(Z,V), b(V) becomes h(X,Z) :- h(X,Y), e(Y,W), #INV0(Z) plus
        // #INV0(Z) :- a(Z,V), b(V), if id 0 is free.
        Predicate* predicate = newPredicate(static_cast<uint32_t>(kept.size()));
        std::vector<Atom> group;
        for (uint64_t j = i; j < body.size(); j++) {
            if (findRoot(parent, j) == root) {
                group.push_back(std::move(body[j]));
            }
        }
        std::vector<Term> headTerms;
        std::vector<Term> readTerms;
        for (const std::string& name : kept) {
            headTerms.push_back(Term::createVariable(std::string(name)));
            readTerms.push_back(Term::createVariable(std::string(name)));
        }
        Rule part;
        part.addAtomInHead(Atom::createClassicalAtom(predicate, std::move(headTerms)));
        part.setBody(group);
        generated.push_back(std::move(part));
        rewritten.push_back(Atom::createClassicalAtom(predicate, std::move(readTerms)));
    }
    // Every atom not taken out was moved into `rewritten` in its place.
    body = std::move(rewritten);
}

} // namespace zelkor
