// Sum with a left operand stored as int8_t, for every right and result type.
#include "kernels/arithmetic/arithmetic_kernels.hpp"

namespace zelkor {
ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(Sum, int8_t)
} // namespace zelkor
