#pragma once

// A DECIMAL against another type compares exact values. The operands are sliced by the selection
// (the rows saved for mapping back), converted into keys over positions 0 .. count - 1, compared
// with the operator, and the positions mapped back to the caller's rows.

#include <cstdint>
#include <memory>

#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/select_kernel.hpp"

namespace zelkor::comparison {

class DecimalOperands {
public:
    // How the two sides meet: EXACT as twice the value at the larger scale in 128 bits (a string's key
    // adds one when its digits go beyond that scale); FLOATING as doubles, a float side taking part;
    // CAST for a DATE or TIMESTAMP side, handed to the cast service.
    enum class Domain : uint8_t { EXACT, FLOATING, CAST };

    // Raises every refusal before the caller writes an output.
    DecimalOperands(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count);
    DecimalOperands(const DecimalOperands&) = delete;
    DecimalOperands& operator=(const DecimalOperands&) = delete;
    ~DecimalOperands();

    Domain getDomain() const { return domain; }
    template <class K> const K* keys(bool leftSide) const;
    bool isConstant(bool leftSide) const { return leftSide ? leftConstant : rightConstant; }
    // CAST: the DECIMAL copy and the cast target, in the caller's order.
    Vector& castLeft() { return decimalLeft ? leftCopy : *castTarget; }
    Vector& castRight() { return decimalLeft ? *castTarget : rightCopy; }

    // Positions 0 .. count - 1 in the outputs become the caller's rows.
    void mapBack(SelectionVector* true_sel, unsigned long long trueCount, SelectionVector* false_sel,
                 unsigned long long falseCount) const;

private:
    void fillExactKeys(Vector& operand, int32_t commonScale, int128_t* out, bool& constant);
    void fillFloatingKeys(Vector& operand, double* out, bool& constant);

    unsigned long long count;
    bool decimalLeft;
    Domain domain = Domain::EXACT;
    std::unique_ptr<sel_t[]> savedRows;
    Vector leftCopy;
    Vector rightCopy;
    std::unique_ptr<Vector> castTarget;
    std::unique_ptr<int128_t[]> exactKeys;
    std::unique_ptr<double[]> floatingKeys;
    bool leftConstant = false;
    bool rightConstant = false;
};

template <> inline const int128_t* DecimalOperands::keys<int128_t>(bool leftSide) const {
    const uint64_t rows = count > 0 ? count : 1;
    return exactKeys.get() + (leftSide ? 0 : rows);
}

template <> inline const double* DecimalOperands::keys<double>(bool leftSide) const {
    const uint64_t rows = count > 0 ? count : 1;
    return floatingKeys.get() + (leftSide ? 0 : rows);
}

template <class OP, class K>
unsigned long long selectDecimalKeys(const DecimalOperands& operands, unsigned long long count,
                                     SelectionVector* true_sel, SelectionVector* false_sel,
                                     unsigned long long& false_count) {
    return selectArrays<SameTypeTest<OP, K>>(operands.keys<K>(true), operands.isConstant(true), operands.keys<K>(false),
                                             operands.isConstant(false), FlatVector::INCREMENTAL_SELECTION_VECTOR,
                                             count, true_sel, false_sel, false_count);
}

template <class OP>
unsigned long long selectDecimal(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                 SelectionVector* true_sel, SelectionVector* false_sel,
                                 unsigned long long& false_count) {
    DecimalOperands operands(left, right, sel, count);
    unsigned long long result = 0;
    switch (operands.getDomain()) {
    case DecimalOperands::Domain::EXACT:
        result = selectDecimalKeys<OP, int128_t>(operands, count, true_sel, false_sel, false_count);
        break;
    case DecimalOperands::Domain::FLOATING:
        result = selectDecimalKeys<OP, double>(operands, count, true_sel, false_sel, false_count);
        break;
    case DecimalOperands::Domain::CAST:
        result = selectSameTypeSwitch<OP>(operands.castLeft(), operands.castRight(), nullptr, count, true_sel,
                                          false_sel, false_count);
        break;
    }
    operands.mapBack(true_sel, result, false_sel, false_count);
    return result;
}

} // namespace zelkor::comparison
