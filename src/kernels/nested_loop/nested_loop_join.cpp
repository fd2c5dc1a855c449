/*
 * Routes both nested-loop entry points into one shared join dispatch; only the family tag decides
 * whether pairs are scanned for or compacted in place.
 */
#include "kernels/nested_loop/nested_loop_join.hpp"

#include "kernels/join/join_compare.hpp"
#include "kernels/nested_loop/nested_loop_switch.hpp"

namespace zelkor {

// `pairs` is here to fit the nine-argument signature both families share: the match kernel ignores
// it and counts its output from 0.
uint64_t nestedLoopMatch(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                         uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                         Binop binop) {
    return joinRoot<NestedLoopSwitches<nested_loop::MatchFamily>>(binop, left, right, leftCount, rightCount, leftPos,
                                                                  rightPos, leftSel, rightSel, pairs);
}

// With `pairs` 0 the filter kernel returns 0 before an identity selection is given an array.
uint64_t nestedLoopFilter(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                          uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                          Binop binop) {
    return joinRoot<NestedLoopSwitches<nested_loop::FilterFamily>>(binop, left, right, leftCount, rightCount, leftPos,
                                                                   rightPos, leftSel, rightSel, pairs);
}

} // namespace zelkor
