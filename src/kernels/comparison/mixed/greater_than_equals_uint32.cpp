// `>=` with a UINTEGER left operand against every other plain numeric type.
#include "kernels/comparison/mixed_type_select.hpp"

ZELKOR_INSTANTIATE_RIGHT_TYPE_SWITCH(GreaterThanEquals, uint32_t)
