// `>=` between STRING and DATE, TIMESTAMP or BOOLEAN, in either order.
#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/string_typed_select.hpp"

namespace zelkor::comparison {
ZELKOR_STRING_TYPED_KERNELS(GreaterThanEquals)
} // namespace zelkor::comparison
