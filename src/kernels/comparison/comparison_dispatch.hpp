/*
 * Routes a comparison of two vectors to the kernel that fits their types, so that the operator OP
 * stays a compile-time parameter down to the row loop. Control enters at selectEntry, which
 * compares the storage types first: equal storage goes to one kernel on the stored values,
 * differing storage to a switch on the logical types. DECIMAL operands leave both routes for
 * selectDecimal, since their raw integers mean nothing without the scale. The selection vectors
 * and false_count pass through untouched, and a pair with no kernel ends in refuseSelect.
 */
#pragma once

// The entries and the two top switches of a comparison operator; included by the operator's own unit.

#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/select_kernel.hpp"

namespace zelkor::comparison {

// Picks T from the left vector alone, so both vectors must already share a storage type;
// selectEntry checks this before calling.
template <class OP>
unsigned long long selectSameTypeSwitch(Vector& left, Vector& right, const SelectionVector* sel,
                                        unsigned long long count, SelectionVector* true_sel, SelectionVector* false_sel,
                                        unsigned long long& false_count) {
    unsigned long long result = 0;
    const bool known = dispatchStorage(left.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        result = selectKernel<OP, T>(left, right, sel, count, true_sel, false_sel, false_count);
    });
    if (!known) {
        refuseSelect();
    }
    return result;
}

// STRING against a DATE, TIMESTAMP or BOOLEAN vector, the STRING vector first.
template <class OP, bool TYPED_LEFT>
unsigned long long selectStringTyped(Vector& strings, Vector& typed, const SelectionVector* sel,
                                     unsigned long long count, SelectionVector* true_sel, SelectionVector* false_sel,
                                     unsigned long long& false_count) {
    // Only the typed side is examined, so a STRING beside a plain number also arrives here and is
    // refused by the default case. That case has no return value and relies on refuseSelect not
    // returning.
    switch (typed.getType().getLogicalTypeId()) {
    case LogicalTypeId::DATE:
        return selectStringTypedKernel<OP, DateText, TYPED_LEFT>(strings, typed, sel, count, true_sel, false_sel,
                                                                 false_count);
    case LogicalTypeId::TIMESTAMP:
        return selectStringTypedKernel<OP, TimestampText, TYPED_LEFT>(strings, typed, sel, count, true_sel,
                                                                      false_sel, false_count);
    case LogicalTypeId::BOOLEAN:
        return selectStringTypedKernel<OP, BooleanText, TYPED_LEFT>(strings, typed, sel, count, true_sel, false_sel,
                                                                    false_count);
    default: refuseSelect();
    }
}

// Expects differing storage types. The order of cases matters: a DECIMAL on the left is taken
// whatever the right side is, and text pairs are settled before the number dispatch below.
template <class OP>
unsigned long long selectMixedTypeSwitch(Vector& left, Vector& right, const SelectionVector* sel,
                                         unsigned long long count, SelectionVector* true_sel,
                                         SelectionVector* false_sel, unsigned long long& false_count) {
    const LogicalTypeId leftId = left.getType().getLogicalTypeId();
    const LogicalTypeId rightId = right.getType().getLogicalTypeId();
    switch (leftId) {
    case LogicalTypeId::DECIMAL: return selectDecimal<OP>(left, right, sel, count, true_sel, false_sel, false_count);
    case LogicalTypeId::STRING: return selectStringTyped<OP, false>(left, right, sel, count, true_sel, false_sel, false_count);
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP:
        // DATE with INTEGER never gets here because their storage is equal, but DATE with a BIGINT
        // does and is refused.
        if (rightId != LogicalTypeId::STRING) {
            refuseSelect();
        }
        // The operands are swapped to put the text first, and TYPED_LEFT = true records that. For
        // DATE < STRING the kernel gets the text as its first argument yet must still test date <
        // text.
        return selectStringTyped<OP, true>(right, left, sel, count, true_sel, false_sel, false_count);
    case LogicalTypeId::BOOLEAN:
        if (rightId == LogicalTypeId::STRING) {
            return selectStringTyped<OP, true>(right, left, sel, count, true_sel, false_sel, false_count);
        }
        break;
    default: break;
    }
    unsigned long long result = 0;
    // Fixes the left type L here and leaves the right type to selectRightTypeSwitch, so two nested
    // dispatches cover the number pairs.
    const bool plainNumber = dispatchPlainNumber(left.getType(), [&](auto tag) {
        using L = typename decltype(tag)::type;
        result = selectRightTypeSwitch<OP, L>(left, right, sel, count, true_sel, false_sel, false_count);
    });
    if (!plainNumber) {
        refuseSelect();
    }
    return result;
}

// Equal storage types compare stored values natively (DATE with INTEGER, BOOLEAN with UTINYINT, ...),
// except that a DECIMAL beside another type of its storage compares by value, not by raw integers.
template <class OP>
unsigned long long selectEntry(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                               SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count) {
    const LogicalType& leftType = left.getType();
    const LogicalType& rightType = right.getType();
    if (leftType.getPhysicalType() != rightType.getPhysicalType()) {
        return selectMixedTypeSwitch<OP>(left, right, sel, count, true_sel, false_sel, false_count);
    }
    // With scale 2, 1.50 is stored as 150 and would equal a BIGINT 150 if raw integers were
    // compared. Two DECIMALs of an identical type skip this branch, as their raw integers order
    // like their values.
    if ((leftType.isDecimal() || rightType.isDecimal()) && leftType != rightType) {
        return selectDecimal<OP>(left, right, sel, count, true_sel, false_sel, false_count);
    }
    return selectSameTypeSwitch<OP>(left, right, sel, count, true_sel, false_sel, false_count);
}

template <class OP>
unsigned long long selectEntry(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                               SelectionVector* true_sel) {
    // Receives the count the full overload must write to; it is dropped because this form reports
    // only the rows in true_sel.
    unsigned long long false_count = 0;
    return selectEntry<OP>(left, right, sel, count, true_sel, nullptr, false_count);
}

} // namespace zelkor::comparison
