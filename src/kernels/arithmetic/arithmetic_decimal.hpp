#pragma once

// DECIMAL results of arithmetic, and DECIMAL operands meeting FLOAT or DOUBLE.
// A DECIMAL value is its stored integer times 10^-scale; a non-DECIMAL operand
// counts with scale 0.

#include <cstdint>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/vector.hpp"
#include "kernels/arithmetic/arithmetic_apply.hpp"
#include "kernels/arithmetic/arithmetic_ops.hpp"

namespace zelkor {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// Scales of the left operand, the right operand and the result.
struct DecimalScales {
    int32_t left;
    int32_t right;
    int32_t result;
};

constexpr int32_t MAX_DECIMAL_EXPONENT = 18;

[[noreturn]] inline void refuseDecimalScale() { ErrorHandler::errorNotImplemented("DECIMAL scale > 18 not supported!"); }

// Every scale and rescale exponent must index the 19 powers of ten.
inline void checkDecimalExponent(int64_t exponent) {
    if (exponent < -MAX_DECIMAL_EXPONENT || exponent > MAX_DECIMAL_EXPONENT) {
        refuseDecimalScale();
    }
}

inline void checkDecimalScales(const DecimalScales& scales) {
    for (int32_t scale : {scales.left, scales.right, scales.result}) {
        if (scale < 0 || scale > MAX_DECIMAL_EXPONENT) {
            refuseDecimalScale();
        }
    }
}

inline UInt128 wrapMultiply128(UInt128 a, UInt128 b) { return a * b; }

// A float as a 128-bit integer: truncated, NaN 0, saturated at the 128-bit bounds.
template <class F> Int128 floatToInt128(F value) {
    if (value != value) {
        return 0;
    }
    const F bound = std::ldexp(static_cast<F>(1), 127);
    if (value >= bound) {
        return static_cast<Int128>(~UInt128(0) >> 1);
    }
    if (value < -bound) {
        return -static_cast<Int128>(~UInt128(0) >> 1) - 1;
    }
    return static_cast<Int128>(value);
}

// An operand at 128 bits by its own signedness (a uint64 of 2^63 or more stays positive).
template <class X> Int128 toInt128(const X& x) {
    if constexpr (std::is_floating_point_v<X>) {
        return floatToInt128(x);
    } else {
        return static_cast<Int128>(x);
    }
}

// Multiplication by 10^exponent (wrapping) or truncating division by 10^-exponent.
struct Rescale {
    explicit Rescale(int32_t exponent)
        : power(NumericHelper::POWERS_OF_TEN[exponent < 0 ? -exponent : exponent]), lower(exponent < 0) {}
    int64_t power;
    bool lower;
};

// Sum, Difference, LAnd and Modulo into DECIMAL: each operand is taken to D (a float
// truncated and saturated to 32 bits, or 64 for a 64-bit D, without narrowing), brought
// to the result scale in 64 bits, narrowed to D; then the operation in D.
template <class Op, class D> struct DecimalRescaleElement {
    static constexpr bool READS_RIGHT = true;

    explicit DecimalRescaleElement(const DecimalScales& scales)
        : leftRescale(scales.result - scales.left), rightRescale(scales.result - scales.right) {}
    static void check(const DecimalScales& scales) { checkDecimalScales(scales); }

    template <class X> static D rescale(const X& x, Rescale rescale) {
        int64_t value;
        if constexpr (std::is_floating_point_v<X>) {
            value = NumericHelper::floatToInteger<std::conditional_t<sizeof(D) == 8, int64_t, int32_t>>(x);
        } else {
            value = static_cast<D>(x);
        }
        const int64_t scaled =
            rescale.lower ? value / rescale.power
                          : static_cast<int64_t>(static_cast<uint64_t>(value) * static_cast<uint64_t>(rescale.power));
        return static_cast<D>(scaled);
    }
    template <class X> D left(const X& x) const { return rescale(x, leftRescale); }
    template <class X> D right(const X& x) const { return rescale(x, rightRescale); }
    D combine(D a, D b) const { return Op::integral(a, b); }

    Rescale leftRescale;
    Rescale rightRescale;
};

// Dot into DECIMAL: the exact product of the stored integers (floats truncated) in
// 128 bits, brought from scale ls + rs to the result scale, narrowed to D.
template <class D> struct DecimalProductElement {
    static constexpr bool READS_RIGHT = true;

    static int32_t exponent(const DecimalScales& scales) { return scales.result - (scales.left + scales.right); }
    explicit DecimalProductElement(const DecimalScales& scales) : rescale(exponent(scales)) {}
    static void check(const DecimalScales& scales) {
        checkDecimalScales(scales);
        checkDecimalExponent(exponent(scales));
    }

    template <class X> Int128 left(const X& x) const { return toInt128(x); }
    template <class X> Int128 right(const X& x) const { return toInt128(x); }
    D combine(Int128 a, Int128 b) const {
        UInt128 product = wrapMultiply128(a, b);
        if (rescale.lower) {
            return static_cast<D>(static_cast<Int128>(product) / rescale.power);
        }
        return static_cast<D>(wrapMultiply128(product, static_cast<UInt128>(rescale.power)));
    }

    Rescale rescale;
};

// Division into DECIMAL: the dividend times 10^(rs + t - ls) over the divisor, both
// at 128 bits, truncated; a divisor that is 0 after conversion gives D's maximum.
template <class D> struct DecimalQuotientElement {
    static constexpr bool READS_RIGHT = true;

    static int32_t exponent(const DecimalScales& scales) { return scales.right + scales.result - scales.left; }
    explicit DecimalQuotientElement(const DecimalScales& scales) : rescale(exponent(scales)) {}
    static void check(const DecimalScales& scales) {
        checkDecimalScales(scales);
        checkDecimalExponent(exponent(scales));
    }

    template <class X> Int128 left(const X& x) const {
        const Int128 value = toInt128(x);
        if (rescale.lower) {
            return value / rescale.power;
        }
        return static_cast<Int128>(wrapMultiply128(value, static_cast<UInt128>(rescale.power)));
    }
    template <class X> Int128 right(const X& x) const { return toInt128(x); }
    D combine(Int128 dividend, Int128 divisor) const {
        if (divisor == 0) {
            return NumericLimits<D>::maximum();
        }
        if (divisor == -1) {
            // The 128-bit MIN / -1 wraps to MIN instead of trapping.
            return static_cast<D>(UInt128(0) - static_cast<UInt128>(dividend));
        }
        return static_cast<D>(dividend / divisor);
    }

    Rescale rescale;
};

template <class Op, class D>
using DecimalElement =
    std::conditional_t<std::is_same_v<Op, Dot>, DecimalProductElement<D>,
                       std::conditional_t<std::is_same_v<Op, Division>, DecimalQuotientElement<D>,
                                          DecimalRescaleElement<Op, D>>>;

inline DecimalScales readDecimalScales(const Vector& left, const Vector& right, const Vector& result) {
    return {left.getType().getDecimalScale(), right.getType().getDecimalScale(), result.getType().getDecimalScale()};
}

template <class Op, class L, class R, class D>
void arithmeticDecimalGenericKernel(Vector& left, Vector& right, Vector& result, uint64_t count,
                                    const DecimalScales& scales) {
    applyBinaryGeneric<L, R, D>(left, right, result, count, DecimalElement<Op, D>(scales));
}

template <class Op, class L, class R, class D>
void arithmeticDecimalKernel(Vector& left, Vector& right, Vector& result, uint64_t count,
                             const DecimalScales& scales) {
    if (!applyBinaryDirect<L, R, D>(left, right, result, count, DecimalElement<Op, D>(scales))) {
        arithmeticDecimalGenericKernel<Op, L, R, D>(left, right, result, count, scales);
    }
}

// Scales are read and checked once per call, before anything is written.
template <class Op, class L, class R, class D>
void arithmeticDecimalEntry(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const DecimalScales scales = readDecimalScales(left, right, result);
    DecimalElement<Op, D>::check(scales);
    arithmeticDecimalKernel<Op, L, R, D>(left, right, result, count, scales);
}

// DECIMAL with FLOAT or DOUBLE, either order: the DECIMAL's value (stored / 10^scale,
// one division) and the widened float meet in one double operation.
template <class Op> struct DecimalFloatElement {
    static constexpr bool READS_RIGHT = Op::FLOAT_READS_RIGHT;

    explicit DecimalFloatElement(int32_t scale) : power(static_cast<double>(NumericHelper::POWERS_OF_TEN[scale])) {}

    // The integer side is the DECIMAL, the floating side the FLOAT or DOUBLE.
    template <class X> double operand(const X& x) const {
        if constexpr (std::is_integral_v<X>) {
            return static_cast<double>(static_cast<int64_t>(x)) / power;
        } else {
            return static_cast<double>(x);
        }
    }
    template <class X> double left(const X& x) const { return operand(x); }
    template <class X> auto right(const X& x) const {
        if constexpr (READS_RIGHT) {
            return operand(x);
        } else {
            return Unread{};
        }
    }
    template <class B> double combine(double a, B b) const {
        if constexpr (READS_RIGHT) {
            return Op::floating(a, b);
        } else {
            return a;
        }
    }

    double power;
};

template <class Op, class D, class F>
void arithmeticDecimalFloatGenericKernel(Vector& left, Vector& right, Vector& result, uint64_t count, int32_t scale) {
    applyBinaryGeneric<D, F, double>(left, right, result, count, DecimalFloatElement<Op>(scale));
}

template <class Op, class D, class F>
void arithmeticDecimalFloatKernel(Vector& left, Vector& right, Vector& result, uint64_t count, int32_t scale) {
    if (!applyBinaryDirect<D, F, double>(left, right, result, count, DecimalFloatElement<Op>(scale))) {
        arithmeticDecimalFloatGenericKernel<Op, D, F>(left, right, result, count, scale);
    }
}

template <class Op, class F, class D>
void arithmeticFloatDecimalGenericKernel(Vector& left, Vector& right, Vector& result, uint64_t count, int32_t scale) {
    applyBinaryGeneric<F, D, double>(left, right, result, count, DecimalFloatElement<Op>(scale));
}

template <class Op, class F, class D>
void arithmeticFloatDecimalKernel(Vector& left, Vector& right, Vector& result, uint64_t count, int32_t scale) {
    if (!applyBinaryDirect<F, D, double>(left, right, result, count, DecimalFloatElement<Op>(scale))) {
        arithmeticFloatDecimalGenericKernel<Op, F, D>(left, right, result, count, scale);
    }
}

// These kernels write doubles: any other result type is refused before writing.
inline int32_t decimalFloatScale(const Vector& decimal, const Vector& result) {
    if (result.getType().getLogicalTypeId() != LogicalTypeId::DOUBLE) {
        ErrorHandler::errorNotImplemented("Unimplemented type for execute operation!");
    }
    const int32_t scale = decimal.getType().getDecimalScale();
    if (scale < 0 || scale > MAX_DECIMAL_EXPONENT) {
        refuseDecimalScale();
    }
    return scale;
}

template <class Op, class D> void arithmeticDecimalFloatSwitch(Vector& left, Vector& right, Vector& result, uint64_t count) {
    switch (right.getType().getLogicalTypeId()) {
    case LogicalTypeId::DOUBLE: {
        const int32_t scale = decimalFloatScale(left, result);
        arithmeticDecimalFloatKernel<Op, D, double>(left, right, result, count, scale);
        return;
    }
    case LogicalTypeId::FLOAT: {
        const int32_t scale = decimalFloatScale(left, result);
        arithmeticDecimalFloatKernel<Op, D, float>(left, right, result, count, scale);
        return;
    }
    default: ErrorHandler::errorNotImplemented("Unimplemented right type for decimal-float operation!");
    }
}

template <class Op, class D> void arithmeticFloatDecimalSwitch(Vector& left, Vector& right, Vector& result, uint64_t count) {
    switch (left.getType().getLogicalTypeId()) {
    case LogicalTypeId::DOUBLE: {
        const int32_t scale = decimalFloatScale(right, result);
        arithmeticFloatDecimalKernel<Op, double, D>(left, right, result, count, scale);
        return;
    }
    case LogicalTypeId::FLOAT: {
        const int32_t scale = decimalFloatScale(right, result);
        arithmeticFloatDecimalKernel<Op, float, D>(left, right, result, count, scale);
        return;
    }
    default: ErrorHandler::errorNotImplemented("Unimplemented left type for float-decimal operation!");
    }
}

} // namespace zelkor
