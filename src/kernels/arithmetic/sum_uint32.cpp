// Sum with a left operand stored as uint32_t, for every right and result type.
#include "kernels/arithmetic/arithmetic_kernels.hpp"

namespace zelkor {
ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(Sum, uint32_t)
} // namespace zelkor
