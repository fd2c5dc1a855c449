#pragma once

// Where AVX-512 is at hand, plain numbers are compared 16 rows at a time: the block's keys are compared
// into a bit mask, and each outcome's rows are packed by one compress and stored whole.

#include <cstdint>
#include <type_traits>

#include "core/selection_vector.hpp"
#include "kernels/comparison/comparison_operators.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#include <immintrin.h>
#define ZELKOR_COMPARISON_BLOCKS 1
#endif

namespace zelkor::comparison {

#ifdef ZELKOR_COMPARISON_BLOCKS

constexpr unsigned long long BLOCK_ROWS = 16;

// The compare predicates of each operator; the float ones are ordered but for `!=`, so that a NaN
// fails every test but `!=`.
template <class OP> struct BlockPredicate;
template <> struct BlockPredicate<Equals> { static constexpr int INTEGER = _MM_CMPINT_EQ, FLOATING = _CMP_EQ_OQ; };
template <> struct BlockPredicate<NotEquals> { static constexpr int INTEGER = _MM_CMPINT_NE, FLOATING = _CMP_NEQ_UQ; };
template <> struct BlockPredicate<GreaterThan> {
    static constexpr int INTEGER = _MM_CMPINT_NLE, FLOATING = _CMP_GT_OQ;
};
template <> struct BlockPredicate<GreaterThanEquals> {
    static constexpr int INTEGER = _MM_CMPINT_NLT, FLOATING = _CMP_GE_OQ;
};
template <> struct BlockPredicate<LessThan> { static constexpr int INTEGER = _MM_CMPINT_LT, FLOATING = _CMP_LT_OQ; };
template <> struct BlockPredicate<LessThanEquals> {
    static constexpr int INTEGER = _MM_CMPINT_LE, FLOATING = _CMP_LE_OQ;
};

template <class K> constexpr bool BLOCK_KEY = std::is_arithmetic_v<K> && sizeof(K) <= 8 && !std::is_same_v<K, bool>;

// Bit j: left[j] OP right[j], for 16 keys of one type.
template <class OP, class K> inline uint32_t compareBlock(const K* left, const K* right) {
    constexpr int INTEGER = BlockPredicate<OP>::INTEGER;
    constexpr int FLOATING = BlockPredicate<OP>::FLOATING;
    if constexpr (std::is_same_v<K, double>) {
        const uint32_t low = _mm512_cmp_pd_mask(_mm512_loadu_pd(left), _mm512_loadu_pd(right), FLOATING);
        const uint32_t high = _mm512_cmp_pd_mask(_mm512_loadu_pd(left + 8), _mm512_loadu_pd(right + 8), FLOATING);
        return low | high << 8;
    } else if constexpr (std::is_same_v<K, float>) {
        return _mm512_cmp_ps_mask(_mm512_loadu_ps(left), _mm512_loadu_ps(right), FLOATING);
    } else if constexpr (sizeof(K) == 8) {
        const __m512i l0 = _mm512_loadu_si512(left), l1 = _mm512_loadu_si512(left + 8);
        const __m512i r0 = _mm512_loadu_si512(right), r1 = _mm512_loadu_si512(right + 8);
        if constexpr (std::is_signed_v<K>) {
            return uint32_t(_mm512_cmp_epi64_mask(l0, r0, INTEGER)) | uint32_t(_mm512_cmp_epi64_mask(l1, r1, INTEGER))
                                                                          << 8;
        } else {
            return uint32_t(_mm512_cmp_epu64_mask(l0, r0, INTEGER)) | uint32_t(_mm512_cmp_epu64_mask(l1, r1, INTEGER))
                                                                          << 8;
        }
    } else if constexpr (sizeof(K) == 4) {
        const __m512i l = _mm512_loadu_si512(left), r = _mm512_loadu_si512(right);
        if constexpr (std::is_signed_v<K>) {
            return _mm512_cmp_epi32_mask(l, r, INTEGER);
        } else {
            return _mm512_cmp_epu32_mask(l, r, INTEGER);
        }
    } else if constexpr (sizeof(K) == 2) {
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right));
        if constexpr (std::is_signed_v<K>) {
            return _mm256_cmp_epi16_mask(l, r, INTEGER);
        } else {
            return _mm256_cmp_epu16_mask(l, r, INTEGER);
        }
    } else {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right));
        if constexpr (std::is_signed_v<K>) {
            return _mm_cmp_epi8_mask(l, r, INTEGER);
        } else {
            return _mm_cmp_epu8_mask(l, r, INTEGER);
        }
    }
}

// Compares the rows of count - count % 16 positions and returns the true count. A store runs up to
// 15 entries past its output's count but not past the block, so never at or beyond count; and a
// block's rows are read before anything is stored, so an output may share its array with `rows`.
template <class OP, bool IDENTITY, bool HAS_TRUE, bool HAS_FALSE, class LEFT_KEY, class RIGHT_KEY>
inline unsigned long long selectBlocks(const sel_t* rows, unsigned long long count, sel_t* trueRows, sel_t* falseRows,
                                       const LEFT_KEY& leftKey, const RIGHT_KEY& rightKey) {
    using K = std::decay_t<decltype(leftKey(sel_t(0)))>;
    const __m512i rowOffsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    unsigned long long trueCount = 0;
    for (unsigned long long i = 0; i + BLOCK_ROWS <= count; i += BLOCK_ROWS) {
        alignas(64) K leftKeys[BLOCK_ROWS];
        alignas(64) K rightKeys[BLOCK_ROWS];
        __m512i blockRows;
        if constexpr (IDENTITY) {
            blockRows = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), rowOffsets);
            for (unsigned j = 0; j < BLOCK_ROWS; j++) {
                leftKeys[j] = leftKey(static_cast<sel_t>(i + j));
                rightKeys[j] = rightKey(static_cast<sel_t>(i + j));
            }
        } else {
            blockRows = _mm512_loadu_si512(rows + i);
            for (unsigned j = 0; j < BLOCK_ROWS; j++) {
                leftKeys[j] = leftKey(rows[i + j]);
                rightKeys[j] = rightKey(rows[i + j]);
            }
        }
        const uint32_t mask = compareBlock<OP>(leftKeys, rightKeys);
        if constexpr (HAS_TRUE) {
            _mm512_storeu_si512(trueRows + trueCount, _mm512_maskz_compress_epi32(__mmask16(mask), blockRows));
        }
        if constexpr (HAS_FALSE) {
            _mm512_storeu_si512(falseRows + (i - trueCount), _mm512_maskz_compress_epi32(__mmask16(~mask), blockRows));
        }
        trueCount += __builtin_popcount(mask);
    }
    return trueCount;
}

#endif

} // namespace zelkor::comparison
