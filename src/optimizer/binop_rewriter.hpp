#pragma once

#include <cstdint>
#include <unordered_set>

#include "optimizer/rewriter.hpp"

namespace zelkor {

// Removes comparisons that a rule states twice, and OR builtins implied by a comparison the body states alone.
// Comparisons are matched as written (a flipped comparison counts as the same one), never evaluated.
class BinopRewriter : public Rewriter {
public:
    void rewrite(Rule& rule) override;
};

// Of equal comparisons inside one OR builtin only the last stays.
void removeDuplicates(Atom& atom);
// Keeps the comparisons whose index is not listed, in their order.
void removeBuiltins(Atom& atom, const std::unordered_set<uint64_t>& indexes);
// One round over the body; true when something was removed.
bool removeDuplicatesBinops(Rule& rule);

} // namespace zelkor
