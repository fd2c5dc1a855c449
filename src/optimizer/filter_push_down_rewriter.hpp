#pragma once

#include <string>
#include <vector>

#include "optimizer/rewriter.hpp"

namespace zelkor {

// Fixes the body order the physical optimizer plans in: ordinary atoms keep their order, and every builtin,
// aggregate and negated atom goes to the earliest place where its variables are bound. Decides which "="/"=="
// builtins assign a new variable ("=", variable alone on the left) and which compare bound values ("==").
// A builtin or negated atom that can never be placed makes the rule unsafe and raises.
class FilterPushDownRewriter : public Rewriter {
public:
    void rewrite(Rule& rule) override;

    // Places every pending atom that has become evaluable; pending slots are cleared when placed.
    void insertAtoms(std::vector<VariableSet>& required, std::vector<Atom*>& pending, VariableSet& bound,
                     std::vector<Atom>& newBody);
    // True when the builtin can be placed now as an assignment; brings it into assignment form if so.
    bool isAssignmentPossibleToEvaluate(const VariableSet& bound, const VariableSet& required, Atom& atom) const;

private:
    // Variables that a positive ordinary atom or an aggregate of the rule binds: a "variable = constant" over
    // one of them is a test of that atom's rows, not an assignment.
    VariableSet atomBound;
    // Variables that an aggregate of the rule binds.
    VariableSet aggregateBound;
};

} // namespace zelkor
