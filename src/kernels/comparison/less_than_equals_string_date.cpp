// `<=` between STRING and DATE, in either order.
#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/string_date_select.hpp"

namespace zelkor::comparison {
template unsigned long long selectStringDateKernel<LessThanEquals>(ZELKOR_SELECT_PARAMETERS);
template unsigned long long selectDateStringKernel<LessThanEquals>(ZELKOR_SELECT_PARAMETERS);
} // namespace zelkor::comparison
