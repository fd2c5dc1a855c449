#pragma once

#include <vector>

#include "optimizer/rewriter.hpp"

namespace zelkor {

class ClientContext;

// Replaces variables used once by "_" and prunes the atoms written as nothing but "_" (the planner still checks
// that their predicates are not empty). A body left without any source gets the one-row atom "#FASO".
class VariablesRewriter : public Rewriter {
public:
    explicit VariablesRewriter(ClientContext& context) : context(context) {}

    void rewrite(Rule& rule) override;
    void pushAnonymous(Rule& rule);
    // `tests` marks the body atoms that only test their predicate for rows.
    void verifyAndPruneAtoms(Rule& rule, const std::vector<bool>& tests);

    // The predicates of the atoms pruned from the last rule: the rule yields nothing while one of them is
    // empty, so the planner still checks them before running the rule.
    const std::vector<Predicate*>& getPrunedPredicates() const { return prunedPredicates; }

    ClientContext& context;

private:
    std::vector<Predicate*> prunedPredicates;
};

// Refuses external atoms that cannot serve where they stand and puts a classical atom in front of an external
// atom that cannot produce rows by itself.
class ExtAtomRewriter : public Rewriter {
public:
    explicit ExtAtomRewriter(ClientContext& context) : context(context) {}

    void rewrite(Rule& rule) override;

    ClientContext& context;
};

// An atom that produces rows by itself: a positive classical atom, an external atom of a reading function or
// an aggregate with explicit groups. A negated atom only filters the rows of others.
bool isSourceAtom(ClientContext& context, const Atom& atom);

} // namespace zelkor
