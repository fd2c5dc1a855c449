// `>=` with a DECIMAL operand.
#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/decimal_select.hpp"

namespace zelkor::comparison {
template unsigned long long selectDecimal<GreaterThanEquals>(ZELKOR_SELECT_PARAMETERS);
} // namespace zelkor::comparison
