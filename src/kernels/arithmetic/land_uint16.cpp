// LAnd with a left operand stored as uint16_t, for every right and result type.
#include "kernels/arithmetic/arithmetic_kernels.hpp"

namespace zelkor {
ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(LAnd, uint16_t)
} // namespace zelkor
