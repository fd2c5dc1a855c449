// `!=` with a TINYINT left operand against every other plain numeric type.
#include "kernels/comparison/mixed_type_select.hpp"

ZELKOR_INSTANTIATE_RIGHT_TYPE_SWITCH(NotEquals, int8_t)
