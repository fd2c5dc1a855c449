/*
 * Instantiates the nested-loop match switches for Equals, over keys of one storage type or two.
 */
#include "kernels/nested_loop/nested_loop_families.hpp"

namespace zelkor {
template uint64_t NestedLoopSwitches<nested_loop::MatchFamily>::sameType<Equals>(ZELKOR_NESTED_LOOP_PARAMETERS);
template uint64_t NestedLoopSwitches<nested_loop::MatchFamily>::mixedType<Equals>(ZELKOR_NESTED_LOOP_PARAMETERS);
} // namespace zelkor
