#pragma once

// The scan of the nested-loop match and the compaction of the nested-loop filter, written once for every
// comparison and key type; a kernel contributes only its element test.

#include <cstdint>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/comparison_operators.hpp"
#include "kernels/nested_loop/nested_loop_join.hpp"

namespace zelkor {

// Right-major scan: the limit is tested before each combination, so a full batch leaves the positions on the
// first combination it did not examine.
template <class Cmp, class T>
uint64_t nestedLoopMatchKernel(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount,
                               uint64_t& leftPos, uint64_t& rightPos, SelectionVector& leftSel,
                               SelectionVector& rightSel, uint64_t) {
    VectorData leftView;
    VectorData rightView;
    left.orrify(leftCount, leftView);
    right.orrify(rightCount, rightView);
    if (rightPos >= rightCount) {
        return 0;
    }
    const T* leftData = reinterpret_cast<const T*>(leftView.data);
    const T* rightData = reinterpret_cast<const T*>(rightView.data);
    const SelectionVector& leftIndex = *leftView.sel;
    const SelectionVector& rightIndex = *rightView.sel;
    sel_t* leftOut = leftSel.data();
    sel_t* rightOut = rightSel.data();
    uint64_t n = 0;
    uint64_t j = leftPos;
    for (uint64_t b = rightPos; b < rightCount; b++) {
        const T& rightValue = rightData[rightIndex.get(b)];
        for (; j < leftCount; j++) {
            if (n == NESTED_LOOP_PAIR_LIMIT) {
                leftPos = j;
                rightPos = b;
                return n;
            }
            if (Cmp::operation(leftData[leftIndex.get(j)], rightValue)) {
                leftOut[n] = static_cast<sel_t>(j);
                rightOut[n] = static_cast<sel_t>(b);
                n++;
            }
        }
        j = 0;
        // Leave the positions on the next right row, also when the batch filled on this row's last left row.
        leftPos = 0;
        rightPos = b + 1;
        if (n == NESTED_LOOP_PAIR_LIMIT) {
            return n;
        }
    }
    return n;
}

// Stable compaction in place: entry out is written only after entry k >= out was read.
template <class Cmp, class T>
uint64_t nestedLoopFilterKernel(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t&,
                                uint64_t&, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs) {
    VectorData leftView;
    VectorData rightView;
    left.orrify(leftCount, leftView);
    right.orrify(rightCount, rightView);
    const T* leftData = reinterpret_cast<const T*>(leftView.data);
    const T* rightData = reinterpret_cast<const T*>(rightView.data);
    const SelectionVector& leftIndex = *leftView.sel;
    const SelectionVector& rightIndex = *rightView.sel;
    sel_t* leftPairs = leftSel.data();
    sel_t* rightPairs = rightSel.data();
    uint64_t out = 0;
    for (uint64_t k = 0; k < pairs; k++) {
        const sel_t l = leftPairs[k];
        const sel_t r = rightPairs[k];
        if (Cmp::operation(leftData[leftIndex.get(l)], rightData[rightIndex.get(r)])) {
            leftPairs[out] = l;
            rightPairs[out] = r;
            out++;
        }
    }
    return out;
}

} // namespace zelkor
