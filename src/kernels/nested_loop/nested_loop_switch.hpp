#pragma once

// The type switches of the two nested-loop families (the match and the filter), declared for each comparison Cmp
// (Equals, NotEquals, GreaterThan, GreaterThanEquals, LessThan, LessThanEquals) and instantiated in a translation
// unit of their own per family and comparison, so that the kernels build in parallel.

#include <cstdint>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/comparison_operators.hpp"

namespace zelkor {

namespace nested_loop {
struct MatchFamily;
struct FilterFamily;
} // namespace nested_loop

#define ZELKOR_NESTED_LOOP_PARAMETERS                                                                                  \
    Vector&, Vector&, uint64_t, uint64_t, uint64_t&, uint64_t&, SelectionVector&, SelectionVector&, uint64_t

// One family's entries into the shared join dispatch: keys of one storage type (STRING included), and keys of two
// different numeric storage types. Each takes the nine arguments of the roots.
template <class Family> struct NestedLoopSwitches {
    template <class Cmp> static uint64_t sameType(ZELKOR_NESTED_LOOP_PARAMETERS);
    template <class Cmp> static uint64_t mixedType(ZELKOR_NESTED_LOOP_PARAMETERS);
};

#define ZELKOR_DECLARE_NESTED_LOOP(Family, Cmp)                                                                        \
    extern template uint64_t NestedLoopSwitches<nested_loop::Family>::sameType<Cmp>(ZELKOR_NESTED_LOOP_PARAMETERS);    \
    extern template uint64_t NestedLoopSwitches<nested_loop::Family>::mixedType<Cmp>(ZELKOR_NESTED_LOOP_PARAMETERS);

#define ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(Cmp)                                                                       \
    ZELKOR_DECLARE_NESTED_LOOP(MatchFamily, Cmp)                                                                       \
    ZELKOR_DECLARE_NESTED_LOOP(FilterFamily, Cmp)

ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(Equals)
ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(NotEquals)
ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(LessThan)
ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(GreaterThan)
ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(LessThanEquals)
ZELKOR_DECLARE_NESTED_LOOP_FAMILIES(GreaterThanEquals)

#undef ZELKOR_DECLARE_NESTED_LOOP_FAMILIES
#undef ZELKOR_DECLARE_NESTED_LOOP

} // namespace zelkor
