/*
 * Pairs the rows of two chunks on the first join condition, then narrows those pairs with each
 * further one. Every condition's key columns are looked up and range-checked before a kernel reads
 * them. The kernels work on the two selections and the caller's two positions, so a later call can
 * go on where this one stopped.
 */
#include "execution/nested_loop_join_inner.hpp"

#include <string>

#include "core/error_handler.hpp"
#include "kernels/nested_loop/nested_loop_join.hpp"

namespace zelkor {

namespace {

// The key columns of a condition, checked so that a planner fault raises instead of reading past a chunk.
void conditionKeys(const Expression& condition, DataChunk& left, DataChunk& right, Vector*& leftKey,
                   Vector*& rightKey) {
    const Operands& leftChain = condition.getLeft();
    const Operands& rightChain = condition.getRight();
    if (leftChain.columns.empty() || rightChain.columns.empty()) {
        ErrorHandler::errorGeneric("A join condition needs a column on each side");
    }
    uint64_t leftColumn = leftChain.columns[0];
    uint64_t rightColumn = rightChain.columns[0];
    // Positions count from 0: a chunk of 3 columns accepts 0 to 2, and 3 raises.
    if (leftColumn >= left.columns.size() || rightColumn >= right.columns.size()) {
        ErrorHandler::errorGeneric("Join condition columns " + std::to_string(leftColumn) + ", " +
                                   std::to_string(rightColumn) + " are out of range");
    }
    leftKey = &left.columns[leftColumn];
    rightKey = &right.columns[rightColumn];
}

} // namespace

uint64_t NestedLoopJoinInner::execute(uint64_t& leftPos, uint64_t& rightPos, DataChunk& left, DataChunk& right,
                                      SelectionVector& leftSel, SelectionVector& rightSel,
                                      const std::vector<Expression>& conditions) {
    if (leftPos >= left.count || rightPos >= right.count) {
        return 0;
    }
    if (conditions.empty()) {
        ErrorHandler::errorGeneric("A nested-loop join needs at least one condition");
    }
    Vector* leftKey = nullptr;
    Vector* rightKey = nullptr;
    conditionKeys(conditions[0], left, right, leftKey, rightKey);
    // Only this call looks for new pairs; it must come first because the filters below work on the
    // pairs it leaves.
    uint64_t pairs = nestedLoopMatch(*leftKey, *rightKey, left.count, right.count, leftPos, rightPos, leftSel,
                                     rightSel, 0, conditions[0].getBinop());
    // Ends early once no pair is left. A result of 0 can therefore also mean that the filters
    // dropped every pair, so a caller has to check the positions to know whether the chunks are
    // used up.
    for (uint64_t i = 1; i < conditions.size() && pairs > 0; i++) {
        conditionKeys(conditions[i], left, right, leftKey, rightKey);
        pairs = nestedLoopFilter(*leftKey, *rightKey, left.count, right.count, leftPos, rightPos, leftSel, rightSel,
                                 pairs, conditions[i].getBinop());
    }
    return pairs;
}

} // namespace zelkor
