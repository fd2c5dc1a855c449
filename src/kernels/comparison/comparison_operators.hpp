#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/zelk_string.hpp"

namespace zelkor {

namespace comparison {

__extension__ using int128_t = __int128;

// Strings compare by their bytes, never by the stored prefix: a long string whose bytes were written
// after it was built may carry a stale one.
inline bool stringEquals(const ZelkString& left, const ZelkString& right) {
    return left.getLength() == right.getLength() && std::memcmp(left.c_str(), right.c_str(), left.getLength()) == 0;
}

// Byte order (unsigned bytes, NUL included) over the shorter length; then the longer string is greater.
inline int stringCompare(const ZelkString& left, const ZelkString& right) {
    const uint32_t leftLength = left.getLength();
    const uint32_t rightLength = right.getLength();
    const int bytes = std::memcmp(left.c_str(), right.c_str(), leftLength < rightLength ? leftLength : rightLength);
    if (bytes != 0) {
        return bytes;
    }
    return (leftLength > rightLength) - (leftLength < rightLength);
}

} // namespace comparison

// The six comparisons as element tests on two values of one type. Floats use the IEEE operators
// as they are: a NaN fails every test but `!=`, and -0.0 equals +0.0 (so `>=` is never `!(<)`).
struct Equals {
    template <class T> static bool operation(const T& left, const T& right) { return left == right; }
    static bool operation(const ZelkString& left, const ZelkString& right) {
        return comparison::stringEquals(left, right);
    }
};

struct NotEquals {
    template <class T> static bool operation(const T& left, const T& right) { return left != right; }
    static bool operation(const ZelkString& left, const ZelkString& right) {
        return !comparison::stringEquals(left, right);
    }
};

struct GreaterThan {
    template <class T> static bool operation(const T& left, const T& right) { return left > right; }
    static bool operation(const ZelkString& left, const ZelkString& right) {
        return comparison::stringCompare(left, right) > 0;
    }
};

struct GreaterThanEquals {
    template <class T> static bool operation(const T& left, const T& right) { return left >= right; }
    static bool operation(const ZelkString& left, const ZelkString& right) {
        return comparison::stringCompare(left, right) >= 0;
    }
};

struct LessThan {
    template <class T> static bool operation(const T& left, const T& right) { return left < right; }
    static bool operation(const ZelkString& left, const ZelkString& right) {
        return comparison::stringCompare(left, right) < 0;
    }
};

struct LessThanEquals {
    template <class T> static bool operation(const T& left, const T& right) { return left <= right; }
    static bool operation(const ZelkString& left, const ZelkString& right) {
        return comparison::stringCompare(left, right) <= 0;
    }
};

namespace comparison {

template <std::size_t BYTES> struct SignedOfSize;
template <> struct SignedOfSize<2> { using type = int16_t; };
template <> struct SignedOfSize<4> { using type = int32_t; };
template <> struct SignedOfSize<8> { using type = int64_t; };
template <> struct SignedOfSize<16> { using type = int128_t; };

template <class L, class R, bool = std::is_floating_point_v<L> || std::is_floating_point_v<R>,
          bool = std::is_signed_v<L> == std::is_signed_v<R>>
struct ComparisonTypeOf;

// A float side: both sides as double (64-bit integers rounded to nearest, ties to even).
template <class L, class R, bool SAME_SIGNEDNESS> struct ComparisonTypeOf<L, R, true, SAME_SIGNEDNESS> {
    using type = double;
};

// Two integers of one signedness: the wider of the two holds both exactly.
template <class L, class R> struct ComparisonTypeOf<L, R, false, true> {
    using type = std::conditional_t<(sizeof(L) >= sizeof(R)), L, R>;
};

// Signed against unsigned: a signed type twice as wide as the unsigned side, so every value keeps
// its true value; a uint64 side thus compares in 128 bits (2^63 and above beat every signed value).
template <class L, class R> struct ComparisonTypeOf<L, R, false, false> {
    using Unsigned = std::conditional_t<std::is_signed_v<L>, R, L>;
    using Signed = std::conditional_t<std::is_signed_v<L>, L, R>;
    static constexpr std::size_t BYTES = 2 * sizeof(Unsigned) > sizeof(Signed) ? 2 * sizeof(Unsigned) : sizeof(Signed);
    using type = typename SignedOfSize<BYTES>::type;
};

// The type in which two different numeric storage types are compared: always exact for integers,
// double as soon as a float takes part. The narrowest exact type keeps the loops SIMD-friendly.
template <class L, class R> using ComparisonType = typename ComparisonTypeOf<L, R>::type;

} // namespace comparison
} // namespace zelkor
