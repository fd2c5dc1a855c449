#pragma once

// Where AVX-512 is at hand, FLAT and CONSTANT plain numbers under the identity selection are compared
// 16 rows at a time: the block's keys are compared into a bit mask, and each outcome's rows are packed
// by one compress and stored whole.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/selection_vector.hpp"
#include "kernels/comparison/comparison_operators.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__)
#include <immintrin.h>
#define ZELKOR_COMPARISON_BLOCKS 1
#endif

namespace zelkor::comparison {

#ifdef ZELKOR_COMPARISON_BLOCKS

constexpr unsigned long long BLOCK_ROWS = 16;

// Keys that fit the vector compares: plain numbers of up to 8 bytes (not 128-bit ones).
template <class K> constexpr bool BLOCK_KEY = std::is_arithmetic_v<K> && sizeof(K) <= 8 && !std::is_same_v<K, bool>;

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

// Eight values of type T in one register.
template <class T> struct EightLanes { typedef T type __attribute__((vector_size(8 * sizeof(T)))); };
template <class T> using Lanes = typename EightLanes<T>::type;

// Eight consecutive elements as keys; the conversion is the one static_cast makes (integers widened,
// 64-bit integers rounded to the nearest double).
template <class K, class E> inline Lanes<K> loadKeys(const E* data) {
    Lanes<E> elements;
    std::memcpy(&elements, data, sizeof(elements));
    if constexpr (std::is_same_v<K, E>) {
        return elements;
    } else {
        return __builtin_convertvector(elements, Lanes<K>);
    }
}

// Bit j: left[j] OP right[j].
template <class OP, class K> inline uint32_t compareKeys(Lanes<K> left, Lanes<K> right) {
    constexpr int INTEGER = BlockPredicate<OP>::INTEGER;
    constexpr int FLOATING = BlockPredicate<OP>::FLOATING;
    if constexpr (std::is_same_v<K, double>) {
        return _mm512_cmp_pd_mask(__m512d(left), __m512d(right), FLOATING);
    } else if constexpr (std::is_same_v<K, float>) {
        return _mm256_cmp_ps_mask(__m256(left), __m256(right), FLOATING);
    } else if constexpr (sizeof(K) == 8) {
        return std::is_signed_v<K> ? _mm512_cmp_epi64_mask(__m512i(left), __m512i(right), INTEGER)
                                   : _mm512_cmp_epu64_mask(__m512i(left), __m512i(right), INTEGER);
    } else if constexpr (sizeof(K) == 4) {
        return std::is_signed_v<K> ? _mm256_cmp_epi32_mask(__m256i(left), __m256i(right), INTEGER)
                                   : _mm256_cmp_epu32_mask(__m256i(left), __m256i(right), INTEGER);
    } else if constexpr (sizeof(K) == 2) {
        return std::is_signed_v<K> ? _mm_cmp_epi16_mask(__m128i(left), __m128i(right), INTEGER)
                                   : _mm_cmp_epu16_mask(__m128i(left), __m128i(right), INTEGER);
    } else {
        int64_t leftBytes, rightBytes;
        std::memcpy(&leftBytes, &left, 8);
        std::memcpy(&rightBytes, &right, 8);
        const __m128i l = _mm_cvtsi64_si128(leftBytes), r = _mm_cvtsi64_si128(rightBytes);
        return (std::is_signed_v<K> ? _mm_cmp_epi8_mask(l, r, INTEGER) : _mm_cmp_epu8_mask(l, r, INTEGER)) & 0xFF;
    }
}

// Rows 0 .. count - count % 16 - 1, 16 at a time; returns the true count. A side reads its elements
// at data + i * step, so a CONSTANT side is 16 copies with step 0. A store runs up to 15 entries past
// its output's count but never past the block, so never at or beyond count.
template <class OP, class K, bool HAS_TRUE, bool HAS_FALSE, class L, class R>
inline unsigned long long selectBlocks(const L* left, unsigned long long leftStep, const R* right,
                                       unsigned long long rightStep, unsigned long long count, sel_t* trueRows,
                                       sel_t* falseRows) {
    const __m512i rowOffsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    unsigned long long trueCount = 0;
    for (unsigned long long i = 0; i + BLOCK_ROWS <= count; i += BLOCK_ROWS) {
        const L* l = left + i * leftStep;
        const R* r = right + i * rightStep;
        const uint32_t mask = compareKeys<OP, K>(loadKeys<K>(l), loadKeys<K>(r)) |
                              compareKeys<OP, K>(loadKeys<K>(l + 8), loadKeys<K>(r + 8)) << 8;
        const __m512i blockRows = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), rowOffsets);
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
