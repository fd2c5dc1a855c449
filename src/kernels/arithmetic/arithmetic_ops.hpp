#pragma once

// What one element of an arithmetic kernel does: the operator tags, the operand
// conversions into the result type, and the element functors that the
// applicators call. How vectors are walked is in arithmetic_apply.hpp.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/numeric_helper.hpp"

namespace zelkor {

// Integer arithmetic runs in an unsigned type of at least 32 bits: it wraps
// instead of overflowing, and 8/16-bit operands are not promoted to int.
template <class T> using WrapType = std::conditional_t<sizeof(T) <= 4, uint32_t, uint64_t>;

// Integer division and remainder run at 32 bits for results up to 32 bits and at
// 64 bits otherwise, in the result's signedness.
template <class Res>
using DivisionWidth = std::conditional_t<sizeof(Res) <= 4, std::conditional_t<std::is_signed_v<Res>, int32_t, uint32_t>,
                                         std::conditional_t<std::is_signed_v<Res>, int64_t, uint64_t>>;

// The range a float operand saturates to before an integer result keeps its low
// bits: int32 for results of 8 to 32 bits (uint32 for a uint32 result), else the
// result's own 64-bit range.
template <class Res>
using SaturationType =
    std::conditional_t<sizeof(Res) == 8, Res, std::conditional_t<std::is_same_v<Res, uint32_t>, uint32_t, int32_t>>;

// An operand as the result type: integers keep their low bits, floats round to
// nearest, and a float into an integer result is truncated, NaN 0, saturated, then
// narrowed.
template <class Res, class X> inline Res convertOperand(X x) {
    if constexpr (std::is_floating_point_v<X> && std::is_integral_v<Res>) {
        return static_cast<Res>(NumericHelper::floatToInteger<SaturationType<Res>>(x));
    } else {
        return static_cast<Res>(x);
    }
}

// An operand of an integer division or remainder: an integer is first taken to
// Res, while a float keeps its whole saturated value (TINYINT 100 / FLOAT 300.0 is 0).
template <class Res, class X> inline DivisionWidth<Res> divisionOperand(X x) {
    using W = DivisionWidth<Res>;
    if constexpr (std::is_floating_point_v<X>) {
        return static_cast<W>(NumericHelper::floatToInteger<SaturationType<Res>>(x));
    } else {
        return static_cast<W>(static_cast<Res>(x));
    }
}

// Operator tags. `integral` is the rule on two values of one integer type, `floating`
// on two values of one float type.
struct Sum {
    static constexpr bool DIVIDES = false;
    static constexpr bool FLOAT_READS_RIGHT = true;
    template <class T> static T integral(T a, T b) { return static_cast<T>(WrapType<T>(a) + WrapType<T>(b)); }
    template <class T> static T floating(T a, T b) { return a + b; }
};

struct Difference {
    static constexpr bool DIVIDES = false;
    static constexpr bool FLOAT_READS_RIGHT = true;
    template <class T> static T integral(T a, T b) { return static_cast<T>(WrapType<T>(a) - WrapType<T>(b)); }
    template <class T> static T floating(T a, T b) { return a - b; }
};

struct Dot {
    static constexpr bool DIVIDES = false;
    static constexpr bool FLOAT_READS_RIGHT = true;
    template <class T> static T integral(T a, T b) { return static_cast<T>(WrapType<T>(a) * WrapType<T>(b)); }
    template <class T> static T floating(T a, T b) { return a * b; }
};

struct Division {
    static constexpr bool DIVIDES = true;
    static constexpr bool FLOAT_READS_RIGHT = true;
    template <class T> static T integral(T a, T b) {
        if (b == 0) {
            return 0;
        }
        if constexpr (std::is_signed_v<T>) {
            // MIN / -1 would trap: the negation wraps back to MIN.
            if (b == T(-1)) {
                return static_cast<T>(WrapType<T>(0) - WrapType<T>(a));
            }
        }
        return static_cast<T>(a / b);
    }
    template <class T> static T floating(T a, T b) { return a / b; }
};

struct Modulo {
    static constexpr bool DIVIDES = true;
    static constexpr bool FLOAT_READS_RIGHT = true;
    template <class T> static T integral(T a, T b) {
        if (b == 0) {
            return a;
        }
        if constexpr (std::is_signed_v<T>) {
            // MIN % -1 would trap; every remainder by -1 is 0.
            if (b == T(-1)) {
                return 0;
            }
        }
        return static_cast<T>(a % b);
    }
    // fmodf for float, fmod for double: the exact remainder, with the dividend's sign.
    template <class T> static T floating(T a, T b) { return std::fmod(a, b); }
};

struct LAnd {
    static constexpr bool DIVIDES = false;
    // There is no AND of floats: a float result is the left operand.
    static constexpr bool FLOAT_READS_RIGHT = false;
    template <class T> static T integral(T a, T b) { return static_cast<T>(a & b); }
};

// Stands for an operand whose values an element rule never reads.
struct Unread {};

// The element rule for a plain (non-DECIMAL) result: each operand converted to Res,
// then one operation in Res; integer division and remainder at their own width.
template <class Op, class Res> struct PlainElement {
    static constexpr bool READS_RIGHT = std::is_integral_v<Res> || Op::FLOAT_READS_RIGHT;

    template <class X> static auto operand(const X& x) {
        if constexpr (std::is_integral_v<Res> && Op::DIVIDES) {
            return divisionOperand<Res>(x);
        } else {
            return convertOperand<Res>(x);
        }
    }
    template <class X> auto left(const X& x) const { return operand(x); }
    template <class X> auto right(const X& x) const {
        if constexpr (READS_RIGHT) {
            return operand(x);
        } else {
            return Unread{};
        }
    }
    template <class A, class B> Res combine(A a, B b) const {
        if constexpr (!READS_RIGHT) {
            return a;
        } else if constexpr (std::is_floating_point_v<Res>) {
            return Op::floating(a, b);
        } else {
            return static_cast<Res>(Op::integral(a, b));
        }
    }
};

} // namespace zelkor
