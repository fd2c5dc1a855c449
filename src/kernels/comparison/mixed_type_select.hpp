#pragma once

// Plain numbers of two different storage types: the right-type switch of a left storage type L and
// its pairs. Each (operator, L) is instantiated in a unit of its own under mixed/.

#include <type_traits>

#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/select_kernel.hpp"

namespace zelkor::comparison {

// The comparison type is fixed by the two storage types, so only the kernel a pair runs is built.
template <class OP, class L, class R>
unsigned long long selectPair(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                              SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count) {
    return selectMixedKernel<OP, L, R, ComparisonType<L, R>>(left, right, sel, count, true_sel, false_sel, false_count);
}

template <class OP, class L>
unsigned long long selectRightTypeSwitch(Vector& left, Vector& right, const SelectionVector* sel,
                                         unsigned long long count, SelectionVector* true_sel,
                                         SelectionVector* false_sel, unsigned long long& false_count) {
    if (right.getType().isDecimal()) {
        return selectDecimal<OP>(left, right, sel, count, true_sel, false_sel, false_count);
    }
    unsigned long long result = 0;
    const bool plainNumber = dispatchPlainNumber(right.getType(), [&](auto tag) {
        using R = typename decltype(tag)::type;
        if constexpr (std::is_same_v<L, R>) {
            // Equal storage types never get here: the entry sends them to the same-type kernels.
            refuseSelect();
        } else {
            result = selectPair<OP, L, R>(left, right, sel, count, true_sel, false_sel, false_count);
        }
    });
    if (!plainNumber) {
        refuseSelect();
    }
    return result;
}

#define ZELKOR_INSTANTIATE_RIGHT_TYPE_SWITCH(OP, L)                                                                    \
    namespace zelkor::comparison {                                                                                     \
    template unsigned long long selectRightTypeSwitch<OP, L>(ZELKOR_SELECT_PARAMETERS);                                \
    }

} // namespace zelkor::comparison
