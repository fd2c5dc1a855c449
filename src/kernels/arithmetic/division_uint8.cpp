// Division with a left operand stored as uint8_t, for every right and result type.
#include "kernels/arithmetic/arithmetic_kernels.hpp"

namespace zelkor {
ZELKOR_ARITHMETIC_INSTANTIATE_SWITCH(Division, uint8_t)
} // namespace zelkor
