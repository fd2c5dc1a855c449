#pragma once

// The scan of the nested-loop match and the compaction of the nested-loop filter, written once for every
// comparison Cmp and pair of key storage types (L, R); the shared join element test says what one pair of keys
// does: both converted to the pair's compare type, then compared by Cmp.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/select_blocks.hpp"
#include "kernels/join/join_compare.hpp"
#include "kernels/nested_loop/nested_loop_join.hpp"

namespace zelkor {

namespace nested_loop {

// The left rows j .. j + rows - 1 whose key, in compare type Key, passes Cmp against `rightKey`, written in order to
// out[0..]; returns how many. Nothing is written at or past the count it returns. IDENTITY: the left view has no index
// array, so row j reads element j.
template <class Cmp, class L, class Key, bool IDENTITY>
inline uint64_t matchLeftRows(const L* leftData, const sel_t* leftIndex, uint64_t j, uint64_t rows, const Key& rightKey,
                              sel_t* out) {
    uint64_t found = 0;
    uint64_t i = 0;
#ifdef ZELKOR_COMPARISON_BLOCKS
    // The vector loads convert as static_cast does, so the blocks serve plain-number keys only.
    if constexpr (IDENTITY && std::is_arithmetic_v<L> && comparison::BLOCK_KEY<Key>) {
        comparison::Lanes<Key> rightLanes;
        for (int lane = 0; lane < 8; lane++) {
            rightLanes[lane] = rightKey;
        }
        const __m512i rowOffsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (; i + comparison::BLOCK_ROWS <= rows; i += comparison::BLOCK_ROWS) {
            const L* block = leftData + j + i;
            const uint32_t mask = comparison::compareKeys<Cmp, Key>(comparison::loadKeys<Key>(block), rightLanes) |
                                  comparison::compareKeys<Cmp, Key>(comparison::loadKeys<Key>(block + 8), rightLanes)
                                      << 8;
            const __m512i blockRows = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j + i)), rowOffsets);
            const unsigned passed = __builtin_popcount(mask);
            // A masked store of the packed rows: the entries past the count keep what they held.
            _mm512_mask_storeu_epi32(out + found, __mmask16((1u << passed) - 1),
                                     _mm512_maskz_compress_epi32(__mmask16(mask), blockRows));
            found += passed;
        }
    }
#endif
    for (; i < rows; i++) {
        const uint64_t row = j + i;
        const bool pass = Cmp::operation(toCompareType<Key>(leftData[IDENTITY ? row : leftIndex[row]]), rightKey);
        // Branch-free: the entry is rewritten with its own value when the row fails.
        out[found] = pass ? static_cast<sel_t>(row) : out[found];
        found += pass;
    }
    return found;
}

// A selection entry for each pair, ready to be compacted in place: a list without an index array reads as the
// identity and gets its own array holding it.
inline sel_t* pairEntries(SelectionVector& list, uint64_t pairs) {
    if (list.isIdentity()) {
        SelectionVector identity(pairs);
        for (uint64_t k = 0; k < pairs; k++) {
            identity.set(k, static_cast<sel_t>(k));
        }
        list = std::move(identity);
    }
    return list.data();
}

template <class Cmp, class L, class R, bool LEFT_IDENTITY, bool RIGHT_IDENTITY>
inline uint64_t keepPairs(const L* leftData, const sel_t* leftIndex, const R* rightData, const sel_t* rightIndex,
                          sel_t* leftPairs, sel_t* rightPairs, uint64_t pairs) {
    uint64_t kept = 0;
    for (uint64_t k = 0; k < pairs; k++) {
        const sel_t l = leftPairs[k];
        const sel_t r = rightPairs[k];
        const bool pass =
            joinCompare<Cmp>(leftData[LEFT_IDENTITY ? l : leftIndex[l]], rightData[RIGHT_IDENTITY ? r : rightIndex[r]]);
        // Branch-free and stable: entry `kept` (<= k, already read) takes the pair only when it passes.
        leftPairs[kept] = pass ? l : leftPairs[kept];
        rightPairs[kept] = pass ? r : rightPairs[kept];
        kept += pass;
    }
    return kept;
}

} // namespace nested_loop

// Right-major scan from (leftPos, rightPos): for each right row, the left rows whose key passes against it, as
// (left row, right row) pairs, at most NESTED_LOOP_PAIR_LIMIT a call. The limit is tested before each left row, in
// one test per run of min(left rows remaining, limit - pairs) rows (each row adds at most one pair), so a full
// batch leaves the positions on the first combination it did not examine.
template <class Cmp, class L, class R>
uint64_t nestedLoopMatchKernel(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                               uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t) {
    VectorData leftView;
    VectorData rightView;
    left.orrify(leftCount, leftView);
    right.orrify(rightCount, rightView);
    if (rightPos >= rightCount) {
        return 0;
    }
    const auto* leftData = reinterpret_cast<const L*>(leftView.data);
    const auto* rightData = reinterpret_cast<const R*>(rightView.data);
    const sel_t* leftIndex = leftView.sel->data();
    const sel_t* rightIndex = rightView.sel->data();
    using Key = JoinCompareType<L, R>;
    sel_t* leftOut = leftSel.data();
    sel_t* rightOut = rightSel.data();
    uint64_t n = 0;
    uint64_t j = leftPos;
    for (uint64_t b = rightPos; b < rightCount; b++, j = 0) {
        if (j >= leftCount) {
            continue;
        }
        // Converted once per right row; a string key is read in place.
        const Key& rightKey = toCompareType<Key>(rightData[rightIndex ? rightIndex[b] : b]);
        while (j < leftCount) {
            const uint64_t rows = std::min(leftCount - j, NESTED_LOOP_PAIR_LIMIT - n);
            if (rows == 0) {
                // The batch is full before left row j of right row b.
                leftPos = j;
                rightPos = b;
                return n;
            }
            const uint64_t found =
                leftIndex
                    ? nested_loop::matchLeftRows<Cmp, L, Key, false>(leftData, leftIndex, j, rows, rightKey,
                                                                     leftOut + n)
                    : nested_loop::matchLeftRows<Cmp, L, Key, true>(leftData, nullptr, j, rows, rightKey, leftOut + n);
            std::fill(rightOut + n, rightOut + n + found, static_cast<sel_t>(b));
            n += found;
            j += rows;
        }
    }
    leftPos = 0;
    rightPos = rightCount;
    return n;
}

// Keeps, stably and in place, the first `pairs` pairs whose keys pass; entries from the result on keep what they
// held. The positions are not touched.
template <class Cmp, class L, class R>
uint64_t nestedLoopFilterKernel(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t&,
                                uint64_t&, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs) {
    VectorData leftView;
    VectorData rightView;
    left.orrify(leftCount, leftView);
    right.orrify(rightCount, rightView);
    if (pairs == 0) {
        return 0;
    }
    const auto* leftData = reinterpret_cast<const L*>(leftView.data);
    const auto* rightData = reinterpret_cast<const R*>(rightView.data);
    const sel_t* leftIndex = leftView.sel->data();
    const sel_t* rightIndex = rightView.sel->data();
    sel_t* leftPairs = nested_loop::pairEntries(leftSel, pairs);
    sel_t* rightPairs = nested_loop::pairEntries(rightSel, pairs);
    if (leftIndex) {
        return rightIndex ? nested_loop::keepPairs<Cmp, L, R, false, false>(leftData, leftIndex, rightData, rightIndex,
                                                                            leftPairs, rightPairs, pairs)
                          : nested_loop::keepPairs<Cmp, L, R, false, true>(leftData, leftIndex, rightData, nullptr,
                                                                           leftPairs, rightPairs, pairs);
    }
    return rightIndex ? nested_loop::keepPairs<Cmp, L, R, true, false>(leftData, nullptr, rightData, rightIndex,
                                                                       leftPairs, rightPairs, pairs)
                      : nested_loop::keepPairs<Cmp, L, R, true, true>(leftData, nullptr, rightData, nullptr, leftPairs,
                                                                      rightPairs, pairs);
}

} // namespace zelkor
