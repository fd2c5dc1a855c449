#pragma once

// The one shape of every comparison select kernel. An element test TEST says what one row does:
//   using Operator                     the comparison (Equals, ...)
//   using Left, Right                  element types of the two data arrays
//   using Key, PLAIN_NUMBERS           the compared type; whether the keys are static_casts of numbers
//   left(Left), right(Right)           conversion to the compared keys, hoisted out of the loop for a
//                                      CONSTANT operand
//   compare(leftKey, rightKey) -> bool the comparison itself
//   THROWS                             a test that may raise keeps false_count current after every row
// The functions below say how the rows are walked, once for every test.

#include <cstdint>
#include <type_traits>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/select_blocks.hpp"

namespace zelkor::comparison {

// One branch-free loop over positions begin .. count - 1, trueCount rows having passed before begin:
// the row index goes to every present output at that output's running count, and only the counts
// move by the outcome. Entry i of `rows` is read before anything is written for position i, and
// nothing is written above position i, so an output may share its array with `rows`. The false count
// is i - trueCount after position i, so one counter serves both outputs. leftKey(row) and
// rightKey(row) give the two compared keys of a row.
template <class TEST, bool IDENTITY, bool HAS_TRUE, bool HAS_FALSE, class LEFT_KEY, class RIGHT_KEY>
inline unsigned long long selectRows(const sel_t* rows, unsigned long long begin, unsigned long long trueCount,
                                     unsigned long long count, sel_t* trueRows, sel_t* falseRows,
                                     unsigned long long& false_count, const LEFT_KEY& leftKey,
                                     const RIGHT_KEY& rightKey) {
    for (unsigned long long i = begin; i < count; i++) {
        const sel_t row = IDENTITY ? static_cast<sel_t>(i) : rows[i];
        const bool match = TEST::compare(leftKey(row), rightKey(row));
        if constexpr (HAS_TRUE) {
            trueRows[trueCount] = row;
        }
        if constexpr (HAS_FALSE) {
            falseRows[i - trueCount] = row;
        }
        trueCount += match;
        if constexpr (TEST::THROWS) {
            // The rows before a failing one stay written and counted.
            false_count = i + 1 - trueCount;
        }
    }
    false_count = count - trueCount;
    return trueCount;
}

template <class TEST, bool IDENTITY, class LEFT_KEY, class RIGHT_KEY>
inline unsigned long long selectOutputVariant(const sel_t* rows, unsigned long long count, SelectionVector* true_sel,
                                              SelectionVector* false_sel, unsigned long long& false_count,
                                              const LEFT_KEY& leftKey, const RIGHT_KEY& rightKey) {
    if (true_sel && false_sel) {
        return selectRows<TEST, IDENTITY, true, true>(rows, 0, 0, count, true_sel->data(), false_sel->data(),
                                                      false_count, leftKey, rightKey);
    }
    if (true_sel) {
        return selectRows<TEST, IDENTITY, true, false>(rows, 0, 0, count, true_sel->data(), nullptr, false_count,
                                                       leftKey, rightKey);
    }
    if (false_sel) {
        return selectRows<TEST, IDENTITY, false, true>(rows, 0, 0, count, nullptr, false_sel->data(), false_count,
                                                       leftKey, rightKey);
    }
    return selectRows<TEST, IDENTITY, false, false>(rows, 0, 0, count, nullptr, nullptr, false_count, leftKey,
                                                    rightKey);
}

// Chooses, once per call, the loop for the selection's form and the outputs present.
template <class TEST, class LEFT_KEY, class RIGHT_KEY>
inline unsigned long long selectVariants(const SelectionVector& sel, unsigned long long count,
                                         SelectionVector* true_sel, SelectionVector* false_sel,
                                         unsigned long long& false_count, const LEFT_KEY& leftKey,
                                         const RIGHT_KEY& rightKey) {
    false_count = 0;
    const sel_t* rows = sel.data();
    if (rows) {
        return selectOutputVariant<TEST, false>(rows, count, true_sel, false_sel, false_count, leftKey, rightKey);
    }
    return selectOutputVariant<TEST, true>(rows, count, true_sel, false_sel, false_count, leftKey, rightKey);
}

// Two CONSTANT operands: one test decides every row; the output of the other outcome is not touched.
inline unsigned long long selectConstantConstant(bool match, const SelectionVector& sel, unsigned long long count,
                                                 SelectionVector* true_sel, SelectionVector* false_sel,
                                                 unsigned long long& false_count) {
    SelectionVector* output = match ? true_sel : false_sel;
    if (output && count > 0) {
        sel_t* out = output->data();
        const sel_t* rows = sel.data();
        for (unsigned long long i = 0; i < count; i++) {
            out[i] = rows ? rows[i] : static_cast<sel_t>(i);
        }
    }
    false_count = match ? 0 : count;
    return match ? count : 0;
}

template <class TEST>
unsigned long long selectConstantFlat(const typename TEST::Left* ldata, const typename TEST::Right* rdata,
                                      const SelectionVector& sel, unsigned long long count, SelectionVector* true_sel,
                                      SelectionVector* false_sel, unsigned long long& false_count) {
    const auto& constant = TEST::left(ldata[0]);
    return selectVariants<TEST>(
        sel, count, true_sel, false_sel, false_count, [&](sel_t) -> const auto& { return constant; },
        [&](sel_t row) -> decltype(auto) { return TEST::right(rdata[row]); });
}

template <class TEST>
unsigned long long selectFlatConstant(const typename TEST::Left* ldata, const typename TEST::Right* rdata,
                                      const SelectionVector& sel, unsigned long long count, SelectionVector* true_sel,
                                      SelectionVector* false_sel, unsigned long long& false_count) {
    const auto& constant = TEST::right(rdata[0]);
    return selectVariants<TEST>(
        sel, count, true_sel, false_sel, false_count,
        [&](sel_t row) -> decltype(auto) { return TEST::left(ldata[row]); },
        [&](sel_t) -> const auto& { return constant; });
}

template <class TEST>
unsigned long long selectFlatFlat(const typename TEST::Left* ldata, const typename TEST::Right* rdata,
                                  const SelectionVector& sel, unsigned long long count, SelectionVector* true_sel,
                                  SelectionVector* false_sel, unsigned long long& false_count) {
    return selectVariants<TEST>(
        sel, count, true_sel, false_sel, false_count,
        [&](sel_t row) -> decltype(auto) { return TEST::left(ldata[row]); },
        [&](sel_t row) -> decltype(auto) { return TEST::right(rdata[row]); });
}

// Reads each operand through its own view: the caller's row r maps to entry r of the view's selection.
template <class TEST>
unsigned long long selectGenericLoop(const typename TEST::Left* ldata, const typename TEST::Right* rdata,
                                     const SelectionVector& lsel, const SelectionVector& rsel,
                                     const SelectionVector& sel, unsigned long long count, SelectionVector* true_sel,
                                     SelectionVector* false_sel, unsigned long long& false_count) {
    return selectVariants<TEST>(
        sel, count, true_sel, false_sel, false_count,
        [&](sel_t row) -> decltype(auto) { return TEST::left(ldata[lsel.get(row)]); },
        [&](sel_t row) -> decltype(auto) { return TEST::right(rdata[rsel.get(row)]); });
}

// Operands of one storage type, compared natively.
template <class OP, class T> struct SameTypeTest {
    using Operator = OP;
    using Left = T;
    using Right = T;
    using Key = T;
    static constexpr bool THROWS = false;
    static constexpr bool PLAIN_NUMBERS = std::is_arithmetic_v<T>;
    static const T& left(const T& value) { return value; }
    static const T& right(const T& value) { return value; }
    static bool compare(const T& left, const T& right) { return OP::operation(left, right); }
};

// Operands of two numeric storage types, both converted to the comparison type C.
template <class OP, class L, class R, class C> struct MixedTypeTest {
    using Operator = OP;
    using Left = L;
    using Right = R;
    using Key = C;
    static constexpr bool THROWS = false;
    static constexpr bool PLAIN_NUMBERS = true;
    static C left(L value) { return static_cast<C>(value); }
    static C right(R value) { return static_cast<C>(value); }
    static bool compare(C left, C right) { return OP::operation(left, right); }
};

#ifdef ZELKOR_COMPARISON_BLOCKS
// Blocks serve the plain-number tests, whose keys are static_casts of the elements.
template <class TEST> constexpr bool IDENTITY_BLOCKS = (TEST::PLAIN_NUMBERS && BLOCK_KEY<typename TEST::Key>);

template <class TEST, bool HAS_TRUE, bool HAS_FALSE, class L, class R>
unsigned long long selectIdentityBlocksFor(const L* ldata, bool leftConstant, const R* rdata, bool rightConstant,
                                           unsigned long long count, sel_t* trueRows, sel_t* falseRows,
                                           unsigned long long& false_count) {
    L leftCopies[BLOCK_ROWS];
    R rightCopies[BLOCK_ROWS];
    for (unsigned j = 0; j < BLOCK_ROWS; j++) {
        leftCopies[j] = ldata[0];
        rightCopies[j] = rdata[0];
    }
    const unsigned long long trueCount = selectBlocks<typename TEST::Operator, typename TEST::Key, HAS_TRUE, HAS_FALSE>(
        leftConstant ? leftCopies : ldata, leftConstant ? 0 : 1, rightConstant ? rightCopies : rdata,
        rightConstant ? 0 : 1, count, trueRows, falseRows);
    return selectRows<TEST, true, HAS_TRUE, HAS_FALSE>(
        nullptr, count - count % BLOCK_ROWS, trueCount, count, trueRows, falseRows, false_count,
        [&](sel_t row) { return TEST::left(ldata[leftConstant ? 0 : row]); },
        [&](sel_t row) { return TEST::right(rdata[rightConstant ? 0 : row]); });
}

// FLAT or CONSTANT operands under the identity selection: whole blocks of 16 rows, then row by row.
template <class TEST>
unsigned long long selectIdentityBlocks(const typename TEST::Left* ldata, bool leftConstant,
                                        const typename TEST::Right* rdata, bool rightConstant, unsigned long long count,
                                        SelectionVector* true_sel, SelectionVector* false_sel,
                                        unsigned long long& false_count) {
    false_count = 0;
    if (true_sel && false_sel) {
        return selectIdentityBlocksFor<TEST, true, true>(ldata, leftConstant, rdata, rightConstant, count,
                                                         true_sel->data(), false_sel->data(), false_count);
    }
    if (true_sel) {
        return selectIdentityBlocksFor<TEST, true, false>(ldata, leftConstant, rdata, rightConstant, count,
                                                          true_sel->data(), nullptr, false_count);
    }
    if (false_sel) {
        return selectIdentityBlocksFor<TEST, false, true>(ldata, leftConstant, rdata, rightConstant, count, nullptr,
                                                          false_sel->data(), false_count);
    }
    return selectIdentityBlocksFor<TEST, false, false>(ldata, leftConstant, rdata, rightConstant, count, nullptr,
                                                       nullptr, false_count);
}
#endif

// The operands as plain arrays, each either CONSTANT (one element) or FLAT (indexed by row).
template <class TEST>
unsigned long long selectArrays(const typename TEST::Left* ldata, bool leftConstant, const typename TEST::Right* rdata,
                                bool rightConstant, const SelectionVector& sel, unsigned long long count,
                                SelectionVector* true_sel, SelectionVector* false_sel,
                                unsigned long long& false_count) {
    if (leftConstant && rightConstant) {
        // Decided before count is looked at: a string that is no date raises even for no rows.
        const bool match = TEST::compare(TEST::left(ldata[0]), TEST::right(rdata[0]));
        return selectConstantConstant(match, sel, count, true_sel, false_sel, false_count);
    }
#ifdef ZELKOR_COMPARISON_BLOCKS
    if constexpr (IDENTITY_BLOCKS<TEST>) {
        if (sel.isIdentity()) {
            return selectIdentityBlocks<TEST>(ldata, leftConstant, rdata, rightConstant, count, true_sel, false_sel,
                                              false_count);
        }
    }
#endif
    if (leftConstant) {
        return selectConstantFlat<TEST>(ldata, rdata, sel, count, true_sel, false_sel, false_count);
    }
    if (rightConstant) {
        return selectFlatConstant<TEST>(ldata, rdata, sel, count, true_sel, false_sel, false_count);
    }
    return selectFlatFlat<TEST>(ldata, rdata, sel, count, true_sel, false_sel, false_count);
}

// Rows an operand's view must cover. `sel` may name rows at or beyond count (the false rows of an
// earlier comparison fed back), and orrify materialises a sequence, or a dictionary's sequence child,
// only over the rows it is asked for.
inline uint64_t viewRowCount(const SelectionVector& sel, unsigned long long count) {
    const sel_t* rows = sel.data();
    if (!rows || count == 0) {
        return count;
    }
    sel_t highest = 0;
    for (unsigned long long i = 0; i < count; i++) {
        highest = rows[i] > highest ? rows[i] : highest;
    }
    return uint64_t(highest) + 1;
}

template <class TEST>
unsigned long long selectGeneric(Vector& left, Vector& right, const SelectionVector& sel, unsigned long long count,
                                 SelectionVector* true_sel, SelectionVector* false_sel,
                                 unsigned long long& false_count) {
    const uint64_t viewRows = viewRowCount(sel, count);
    VectorData leftView;
    left.orrify(viewRows, leftView);
    VectorData rightView;
    right.orrify(viewRows, rightView);
    return selectGenericLoop<TEST>(reinterpret_cast<const typename TEST::Left*>(leftView.data),
                                   reinterpret_cast<const typename TEST::Right*>(rightView.data), *leftView.sel,
                                   *rightView.sel, sel, count, true_sel, false_sel, false_count);
}

inline bool isDirectKind(VectorType kind) { return kind == VectorType::FLAT || kind == VectorType::CONSTANT; }

// The kernel: FLAT and CONSTANT operands are read straight from their arrays, every other kind
// through orrify. The seven arguments are those of every comparison entry.
template <class TEST>
unsigned long long selectVectors(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                 SelectionVector* true_sel, SelectionVector* false_sel,
                                 unsigned long long& false_count) {
    const SelectionVector& rows = sel ? *sel : FlatVector::INCREMENTAL_SELECTION_VECTOR;
    const VectorType leftKind = left.getVectorType();
    const VectorType rightKind = right.getVectorType();
    if (isDirectKind(leftKind) && isDirectKind(rightKind)) {
        return selectArrays<TEST>(reinterpret_cast<const typename TEST::Left*>(left.getData()),
                                  leftKind == VectorType::CONSTANT,
                                  reinterpret_cast<const typename TEST::Right*>(right.getData()),
                                  rightKind == VectorType::CONSTANT, rows, count, true_sel, false_sel, false_count);
    }
    return selectGeneric<TEST>(left, right, rows, count, true_sel, false_sel, false_count);
}

template <class OP, class T>
unsigned long long selectKernel(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                SelectionVector* true_sel, SelectionVector* false_sel,
                                unsigned long long& false_count) {
    return selectVectors<SameTypeTest<OP, T>>(left, right, sel, count, true_sel, false_sel, false_count);
}

template <class OP, class L, class R, class C>
unsigned long long selectMixedKernel(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                     SelectionVector* true_sel, SelectionVector* false_sel,
                                     unsigned long long& false_count) {
    return selectVectors<MixedTypeTest<OP, L, R, C>>(left, right, sel, count, true_sel, false_sel, false_count);
}

} // namespace zelkor::comparison
