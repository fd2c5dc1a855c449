// `>=`: the entries, the two top switches and the same-type kernels (numbers and strings).
#include "kernels/comparison/comparison_dispatch.hpp"
#include "kernels/comparison/vector_comparison.hpp"

namespace zelkor {
namespace comparison {
// These instantiations supply definitions that other units know only by declaration; the DECIMAL
// kernel of this operator, for one, calls selectSameTypeSwitch in its CAST domain.
template unsigned long long selectSameTypeSwitch<GreaterThanEquals>(ZELKOR_SELECT_PARAMETERS);
template unsigned long long selectMixedTypeSwitch<GreaterThanEquals>(ZELKOR_SELECT_PARAMETERS);
} // namespace comparison

namespace VectorOperations {

// This form has no output for the rows that fail the test; a caller that needs them or their count
// uses the overload with false_sel.
unsigned long long greaterThanEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                     SelectionVector* true_sel) {
    return comparison::selectEntry<GreaterThanEquals>(left, right, sel, count, true_sel);
}

unsigned long long greaterThanEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                     SelectionVector* true_sel, SelectionVector* false_sel,
                                     unsigned long long& false_count) {
    return comparison::selectEntry<GreaterThanEquals>(left, right, sel, count, true_sel, false_sel, false_count);
}

} // namespace VectorOperations
} // namespace zelkor
