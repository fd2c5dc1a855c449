// `>` between STRING and DATE, in either order.
#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/string_date_select.hpp"

namespace zelkor::comparison {
template unsigned long long selectStringDateKernel<GreaterThan>(ZELKOR_SELECT_PARAMETERS);
template unsigned long long selectDateStringKernel<GreaterThan>(ZELKOR_SELECT_PARAMETERS);
} // namespace zelkor::comparison
