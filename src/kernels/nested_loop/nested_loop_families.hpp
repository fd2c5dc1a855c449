/*
 * Supplies the bodies of the NestedLoopSwitches members, which forward to the shared switches;
 * these resolve both storage types and then call the family's run. Positions and selections travel
 * by reference, so a kernel's changes to them reach the caller.
 */
#pragma once

// The two nested-loop families plugged into the shared join key-type dispatch; included only by the translation
// units that instantiate their switches, one per family and comparison.

#include <cstdint>

#include "kernels/join/join_compare.hpp"
#include "kernels/nested_loop/nested_loop_kernels.hpp"
#include "kernels/nested_loop/nested_loop_switch.hpp"

namespace zelkor {

namespace nested_loop {

// run is a variable template holding the kernel, which the switches call with the same syntax as a
// static member function.
struct MatchFamily {
    template <class Cmp, class L, class R> static constexpr auto run = nestedLoopMatchKernel<Cmp, L, R>;
};

struct FilterFamily {
    template <class Cmp, class L, class R> static constexpr auto run = nestedLoopFilterKernel<Cmp, L, R>;
};

} // namespace nested_loop

template <class Family>
template <class Cmp>
uint64_t NestedLoopSwitches<Family>::sameType(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount,
                                              uint64_t& leftPos, uint64_t& rightPos, SelectionVector& leftSel,
                                              SelectionVector& rightSel, uint64_t pairs) {
    // The counts and pairs are by-value parameters bound to Args&, so a change to them would end
    // with this call.
    return joinSameTypeSwitch<Family, Cmp>(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel,
                                           pairs);
}

template <class Family>
template <class Cmp>
uint64_t NestedLoopSwitches<Family>::mixedType(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount,
                                               uint64_t& leftPos, uint64_t& rightPos, SelectionVector& leftSel,
                                               SelectionVector& rightSel, uint64_t pairs) {
    // Expects differing storage types: the right-key switch refuses a pair such as INTEGER beside
    // INTEGER.
    return joinMixedTypeSwitch<Family, Cmp>(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel,
                                            pairs);
}

} // namespace zelkor
