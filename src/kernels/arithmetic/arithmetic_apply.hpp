#pragma once

// How an arithmetic kernel walks its vectors, once for every element rule.
// An element functor f offers f.left(l), f.right(r) (each operand prepared once,
// so a CONSTANT operand is converted once per call) and f.combine(a, b).

#include <cstdint>

#include "core/vector.hpp"

namespace zelkor {

// Ends a loop body that is to stay scalar. Loops through selections gain nothing from
// SIMD (gathers are tuned off), while vectorising them would double the family's
// code and compile time.
inline void keepLoopScalar() { __asm__ volatile("" ::: "memory"); }

// Both operands CONSTANT or FLAT: a CONSTANT result of one element (written whatever
// the count), or a FLAT result over rows 0..count-1 by loops over the raw arrays.
// Returns false, touching nothing, for any other pair of kinds.
template <class L, class R, class Res, class F>
bool applyBinaryDirect(Vector& left, Vector& right, Vector& result, uint64_t count, const F& f) {
    const VectorType leftKind = left.getVectorType();
    const VectorType rightKind = right.getVectorType();
    const bool leftConstant = leftKind == VectorType::CONSTANT;
    const bool rightConstant = rightKind == VectorType::CONSTANT;
    if ((!leftConstant && leftKind != VectorType::FLAT) || (!rightConstant && rightKind != VectorType::FLAT)) {
        return false;
    }
    const L* l = FlatVector::getData<const L>(left);
    const R* r = FlatVector::getData<const R>(right);
    if (leftConstant && rightConstant) {
        result.setVectorType(VectorType::CONSTANT);
        FlatVector::getData<Res>(result)[0] = f.combine(f.left(l[0]), f.right(r[0]));
        return true;
    }
    result.setVectorType(VectorType::FLAT);
    Res* out = FlatVector::getData<Res>(result);
    // Plain loops: the compiler vectorises them behind a run-time overlap test and
    // keeps the row-by-row loop when the result overlaps an operand.
    if (leftConstant) {
        const auto a = f.left(l[0]);
        for (uint64_t i = 0; i < count; i++) {
            out[i] = f.combine(a, f.right(r[i]));
        }
    } else if (rightConstant) {
        const auto b = f.right(r[0]);
        for (uint64_t i = 0; i < count; i++) {
            out[i] = f.combine(f.left(l[i]), b);
        }
    } else {
        for (uint64_t i = 0; i < count; i++) {
            out[i] = f.combine(f.left(l[i]), f.right(r[i]));
        }
    }
    return true;
}

// Any kinds, through orrify views (left first); the result is FLAT and dense. The
// result's kind is set only once both views exist, so a failing view leaves it as it was.
template <class L, class R, class Res, class F>
void applyBinaryGeneric(Vector& left, Vector& right, Vector& result, uint64_t count, const F& f) {
    VectorData leftData;
    VectorData rightData;
    left.orrify(count, leftData);
    right.orrify(count, rightData);
    result.setVectorType(VectorType::FLAT);
    const L* l = reinterpret_cast<const L*>(leftData.data);
    const R* r = reinterpret_cast<const R*>(rightData.data);
    const SelectionVector& leftSel = *leftData.sel;
    const SelectionVector& rightSel = *rightData.sel;
    Res* out = FlatVector::getData<Res>(result);
    for (uint64_t i = 0; i < count; i++) {
        out[i] = f.combine(f.left(l[leftSel.get(i)]), f.right(r[rightSel.get(i)]));
        keepLoopScalar();
    }
}

// The unary shape of negate: CONSTANT gives a CONSTANT element, FLAT a loop, any
// other kind an orrify view.
template <class T, class Res, class F> void applyUnary(Vector& input, Vector& result, uint64_t count, const F& f) {
    switch (input.getVectorType()) {
    case VectorType::CONSTANT:
        result.setVectorType(VectorType::CONSTANT);
        FlatVector::getData<Res>(result)[0] = f(FlatVector::getData<const T>(input)[0]);
        return;
    case VectorType::FLAT: {
        result.setVectorType(VectorType::FLAT);
        const T* in = FlatVector::getData<const T>(input);
        Res* out = FlatVector::getData<Res>(result);
        for (uint64_t i = 0; i < count; i++) {
            out[i] = f(in[i]);
        }
        return;
    }
    default: {
        VectorData data;
        input.orrify(count, data);
        result.setVectorType(VectorType::FLAT);
        const T* in = reinterpret_cast<const T*>(data.data);
        const SelectionVector& sel = *data.sel;
        Res* out = FlatVector::getData<Res>(result);
        for (uint64_t i = 0; i < count; i++) {
            out[i] = f(in[sel.get(i)]);
            keepLoopScalar();
        }
        return;
    }
    }
}

} // namespace zelkor
