// Modulo with a left operand stored as uint64_t, for every right and result type.
#include "kernels/arithmetic/arithmetic_kernels.hpp"

namespace zelkor {
ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(Modulo, uint64_t)
} // namespace zelkor
