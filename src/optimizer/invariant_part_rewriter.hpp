#pragma once

#include <unordered_set>
#include <vector>

#include "program/rule.hpp"

namespace zelkor {

class ClientContext;
class Predicate;

// In a recursive rule, a group of body atoms linked by their variables that shares none with the rest of the body
// and reads only predicates of earlier strata gives the same rows in every pass. The group becomes a rule of its
// own, evaluated once before the recursion, whose head keeps the group's variables that the rule's head reads; the
// recursive rule reads that head instead. With no such variable the generated head has no columns and only tells
// whether the group has rows. The heads of a recursive stratum are sets, so reading the group's distinct rows
// instead of the group derives the same facts.
class InvariantPartRewriter {
public:
    // Generated heads are named from this prefix and dropped when the request ends.
    static constexpr const char PREFIX[] = "#INV";

    InvariantPartRewriter(ClientContext& context, const std::unordered_set<Predicate*>& stratumHeads)
        : context(context), stratumHeads(stratumHeads) {}

    // Rewrites the recursive rules in place and returns the rules that compute their invariant groups.
    std::vector<Rule> rewrite(std::vector<Rule>& rules);
    // Once the generated rules have run: a generated head without columns only tells whether its rule can
    // derive anything, so the rule drops that atom when it holds a row and is dropped itself when it holds none.
    // Every pass then runs without reading it.
    void resolveEmptinessTests(std::vector<Rule>& rules) const;

private:
    void rewrite(Rule& rule, std::vector<Rule>& generated);
    Predicate* newPredicate(uint32_t arity);

    ClientContext& context;
    const std::unordered_set<Predicate*>& stratumHeads;
};

} // namespace zelkor
