/*
 * Instantiates the nested-loop filter switches for LessThanEquals, over keys of one storage type
 * or two.
 */
#include "kernels/nested_loop/nested_loop_families.hpp"

namespace zelkor {
template uint64_t
    NestedLoopSwitches<nested_loop::FilterFamily>::sameType<LessThanEquals>(ZELKOR_NESTED_LOOP_PARAMETERS);
template uint64_t
    NestedLoopSwitches<nested_loop::FilterFamily>::mixedType<LessThanEquals>(ZELKOR_NESTED_LOOP_PARAMETERS);
} // namespace zelkor
