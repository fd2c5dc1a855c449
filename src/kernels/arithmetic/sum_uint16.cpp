// Sum with a left operand stored as uint16_t, for every right and result type.
#include "kernels/arithmetic/arithmetic_kernels.hpp"

namespace zelkor {
ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(Sum, uint16_t)
} // namespace zelkor
