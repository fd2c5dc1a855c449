/*
 * Builds the match kernels that pair keys with probe <= build.
 */
#include "kernels/join/join_probe_kernels.hpp"

namespace zelkor {

ZELKOR_INSTANTIATE_JOIN_PROBE(Match, LessThanEquals)

} // namespace zelkor
