#pragma once

// DECIMAL results of arithmetic, and DECIMAL operands meeting FLOAT or DOUBLE.
// A DECIMAL value is its stored integer times 10^-scale; a non-DECIMAL operand
// counts with scale 0.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/vector.hpp"
#include "kernels/arithmetic/arithmetic_apply.hpp"
#include "kernels/arithmetic/arithmetic_ops.hpp"
#include "kernels/arithmetic/decimal_overflow.hpp"

namespace zelkor {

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

// Multiplication or truncating division by 10^|exponent|; `none` for the exponent 0.
struct Rescale {
    explicit Rescale(int32_t exponent)
        : power(NumericHelper::POWERS_OF_TEN[exponent < 0 ? -exponent : exponent]), lower(exponent < 0),
          none(exponent == 0) {}
    int64_t power;
    bool lower;
    bool none;
};

// Every DECIMAL element works out the exact result of its row in 128 bits (`refuses` says whether the result
// DECIMAL cannot hold it, and what it is) and stores it narrowed to D. A refused row only sets `overflowed`,
// without a branch, so the loops stay as they were; the entry then refuses the chunk once, naming the first
// such value. No wrapped value leaves the kernel.
template <class D> struct DecimalNarrowing {
    static constexpr bool READS_RIGHT = true;

    explicit DecimalNarrowing(const DecimalLimits& limits) : limits(limits) {}
    template <class A, class B, class Element> D narrow(const Element& element, A a, B b) const {
        bool exact = true;
        Int128 value = 0;
        overflowed |= element.refuses(a, b, exact, value);
        return static_cast<D>(value);
    }

    DecimalLimits limits;
    mutable bool overflowed = false;
};

// Sum, Difference, LAnd and Modulo into DECIMAL: each operand (a float truncated and saturated to 32 bits, or 64
// for a 64-bit D) brought exactly to the result scale, then the operation on the exact values.
template <class Op, class D> struct DecimalRescaleElement : DecimalNarrowing<D> {
    DecimalRescaleElement(const DecimalScales& scales, const DecimalLimits& limits)
        : DecimalNarrowing<D>(limits), leftRescale(scales.result - scales.left),
          rightRescale(scales.result - scales.right) {}
    static void check(const DecimalScales& scales) { checkDecimalScales(scales); }

    // At most 2^64 times 10^18: always within 128 bits.
    template <class X> static Int128 rescale(const X& x, Rescale rescale) {
        Int128 value;
        if constexpr (std::is_floating_point_v<X>) {
            value = NumericHelper::floatToInteger<std::conditional_t<sizeof(D) == 8, int64_t, int32_t>>(x);
        } else {
            value = static_cast<Int128>(x);
        }
        if (rescale.none) {
            return value;
        }
        return rescale.lower ? value / rescale.power : value * rescale.power;
    }
    template <class X> Int128 left(const X& x) const { return rescale(x, leftRescale); }
    template <class X> Int128 right(const X& x) const { return rescale(x, rightRescale); }

    bool refuses(Int128 a, Int128 b, bool& exact, Int128& value) const {
        exact = true;
        if constexpr (std::is_same_v<Op, Sum>) {
            value = a + b;
        } else if constexpr (std::is_same_v<Op, Difference>) {
            value = a - b;
        } else if constexpr (std::is_same_v<Op, LAnd>) {
            value = a & b;
        } else {
            // A remainder by 0 is the dividend, by -1 zero.
            value = b == 0 ? a : b == -1 ? Int128(0) : a % b;
        }
        return !this->limits.holds(value);
    }
    D combine(Int128 a, Int128 b) const { return this->narrow(*this, a, b); }

    Rescale leftRescale;
    Rescale rightRescale;
};

// An integer operand of a product: int64 where that holds every value of its type, so that two such operands
// multiply without an overflow test; a uint64 or a float (truncated) at 128 bits.
template <class X>
using ProductOperand = std::conditional_t<std::is_integral_v<X> && (std::is_signed_v<X> || sizeof(X) < 8), int64_t,
                                          Int128>;

// Dot into DECIMAL: the exact product of the stored integers (floats truncated), brought from scale ls + rs to
// the result scale.
template <class D> struct DecimalProductElement : DecimalNarrowing<D> {
    static int32_t exponent(const DecimalScales& scales) { return scales.result - (scales.left + scales.right); }
    DecimalProductElement(const DecimalScales& scales, const DecimalLimits& limits)
        : DecimalNarrowing<D>(limits), rescale(exponent(scales)) {}
    static void check(const DecimalScales& scales) {
        checkDecimalScales(scales);
        checkDecimalExponent(exponent(scales));
    }

    template <class X> ProductOperand<X> left(const X& x) const { return static_cast<ProductOperand<X>>(toInt128(x)); }
    template <class X> ProductOperand<X> right(const X& x) const {
        return static_cast<ProductOperand<X>>(toInt128(x));
    }

    template <class A, class B> bool refuses(A a, B b, bool& exact, Int128& value) const {
        Int128 product;
        if constexpr (std::is_same_v<A, int64_t> && std::is_same_v<B, int64_t>) {
            product = static_cast<Int128>(a) * b;
            exact = true;
        } else {
            exact = !__builtin_mul_overflow(static_cast<Int128>(a), static_cast<Int128>(b), &product);
        }
        if (rescale.none) {
            value = product;
        } else if (rescale.lower) {
            value = product / rescale.power;
        } else {
            exact &= !__builtin_mul_overflow(product, static_cast<Int128>(rescale.power), &value);
        }
        return !exact || !this->limits.holds(value);
    }
    template <class A, class B> D combine(A a, B b) const { return this->narrow(*this, a, b); }

    Rescale rescale;
};

// Division into DECIMAL: the dividend times 10^(rs + t - ls) over the divisor, both at 128 bits, truncated; a
// divisor that is 0 after conversion gives D's maximum, the missing value.
template <class D> struct DecimalQuotientElement : DecimalNarrowing<D> {
    // A dividend with no 128-bit value at the result scale (a float near 2^127 scaled up): no true dividend is
    // near it, as the others are below 2^125.
    static constexpr Int128 NO_DIVIDEND = -static_cast<Int128>(~UInt128(0) >> 1) - 1;

    static int32_t exponent(const DecimalScales& scales) { return scales.right + scales.result - scales.left; }
    DecimalQuotientElement(const DecimalScales& scales, const DecimalLimits& limits)
        : DecimalNarrowing<D>(limits), rescale(exponent(scales)) {}
    static void check(const DecimalScales& scales) {
        checkDecimalScales(scales);
        checkDecimalExponent(exponent(scales));
    }

    template <class X> Int128 left(const X& x) const {
        const Int128 value = toInt128(x);
        if (rescale.none) {
            return value;
        }
        if (rescale.lower) {
            return value / rescale.power;
        }
        Int128 scaled;
        return __builtin_mul_overflow(value, static_cast<Int128>(rescale.power), &scaled) ? NO_DIVIDEND : scaled;
    }
    template <class X> Int128 right(const X& x) const { return toInt128(x); }

    bool refuses(Int128 dividend, Int128 divisor, bool& exact, Int128& value) const {
        if (divisor == 0) {
            value = NumericLimits<D>::maximum();
            exact = true;
            return false;
        }
        exact = dividend != NO_DIVIDEND;
        // The quotient by -1 is the negation: no 128-bit MIN / -1 trap, as no true dividend is MIN.
        value = !exact ? Int128(0) : divisor == -1 ? -dividend : dividend / divisor;
        return !exact || !this->limits.holds(value);
    }
    D combine(Int128 dividend, Int128 divisor) const { return this->narrow(*this, dividend, divisor); }

    Rescale rescale;
};

// The 64-bit pass that runs first where every operand value fits int64 and no operand is brought down a scale:
// wrapping int64 steps whose branch-free overflow tests vectorise. A row whose steps may have wrapped, or whose
// result the type cannot hold, only sets `suspect`; the chunk is then computed again by the exact elements, which
// decide. Sum, Difference and LAnd rescale each operand; Dot forms the product, with a double estimate telling
// where the 64-bit product is exact.
template <class X>
constexpr bool FITS_INT64 = std::is_integral_v<X> && (std::is_signed_v<X> || sizeof(X) < sizeof(int64_t));

template <class Op, class L, class R>
constexpr bool HAS_FAST_DECIMAL = FITS_INT64<L> && FITS_INT64<R> &&
                                  (std::is_same_v<Op, Sum> || std::is_same_v<Op, Difference> ||
                                   std::is_same_v<Op, LAnd> || std::is_same_v<Op, Dot>);

// LEFT_SCALES, RIGHT_SCALES: the operand (for Dot, the product) is multiplied by a power of ten; one that is not
// costs no multiplication and no test.
template <class Op, class D, bool LEFT_SCALES, bool RIGHT_SCALES> struct DecimalFastElement {
    static constexpr bool READS_RIGHT = true;
    static constexpr bool PRODUCT = std::is_same_v<Op, Dot>;
    // Below 2^62 a double estimate of a product leaves no doubt that the true product is below 2^63.
    static constexpr double EXACT_BOUND = 4611686018427387904.0;

    static bool takes(const DecimalScales& scales) {
        if constexpr (PRODUCT) {
            return scales.result >= scales.left + scales.right;
        } else {
            return scales.result >= scales.left && scales.result >= scales.right;
        }
    }
    static int64_t power(int32_t exponent) { return NumericHelper::POWERS_OF_TEN[exponent]; }
    DecimalFastElement(const DecimalScales& scales, const DecimalLimits& limits)
        : leftPower(PRODUCT ? 1 : power(scales.result - scales.left)),
          rightPower(PRODUCT ? 1 : power(scales.result - scales.right)),
          productPower(PRODUCT ? power(scales.result - scales.left - scales.right) : 1),
          leftCap(INT64_MAX / leftPower), rightCap(INT64_MAX / rightPower), low(static_cast<int64_t>(limits.low)),
          span(static_cast<uint64_t>(static_cast<int64_t>(limits.high)) - static_cast<uint64_t>(low)) {}

    static int64_t scaled(int64_t value, int64_t power) {
        return static_cast<int64_t>(static_cast<uint64_t>(value) * static_cast<uint64_t>(power));
    }
    template <class X> int64_t left(const X& x) const {
        const int64_t value = static_cast<int64_t>(x);
        if constexpr (LEFT_SCALES && !PRODUCT) {
            suspect |= static_cast<uint64_t>(value > leftCap) | static_cast<uint64_t>(value < -leftCap);
            return scaled(value, leftPower);
        }
        return value;
    }
    template <class X> int64_t right(const X& x) const {
        const int64_t value = static_cast<int64_t>(x);
        if constexpr (RIGHT_SCALES && !PRODUCT) {
            suspect |= static_cast<uint64_t>(value > rightCap) | static_cast<uint64_t>(value < -rightCap);
            return scaled(value, rightPower);
        }
        return value;
    }
    D combine(int64_t a, int64_t b) const {
        const uint64_t ua = static_cast<uint64_t>(a);
        const uint64_t ub = static_cast<uint64_t>(b);
        int64_t value;
        bool wrapped;
        if constexpr (std::is_same_v<Op, Sum>) {
            value = static_cast<int64_t>(ua + ub);
            wrapped = ((a ^ value) & (b ^ value)) < 0;
        } else if constexpr (std::is_same_v<Op, Difference>) {
            value = static_cast<int64_t>(ua - ub);
            wrapped = ((a ^ b) & (a ^ value)) < 0;
        } else if constexpr (std::is_same_v<Op, LAnd>) {
            value = a & b;
            wrapped = false;
        } else {
            double estimate = static_cast<double>(a) * static_cast<double>(b);
            value = static_cast<int64_t>(ua * ub);
            if constexpr (LEFT_SCALES) {
                estimate *= static_cast<double>(productPower);
                value = scaled(value, productPower);
            }
            wrapped = !(std::fabs(estimate) < EXACT_BOUND);
        }
        // One test for both limits: below low wraps past the span.
        suspect |= static_cast<uint64_t>(wrapped) | static_cast<uint64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(low) > span);
        return static_cast<D>(value);
    }

    int64_t leftPower;
    int64_t rightPower;
    int64_t productPower;
    int64_t leftCap;
    int64_t rightCap;
    int64_t low;
    uint64_t span;
    // A word rather than a bool: the OR of the rows' tests then vectorises.
    mutable uint64_t suspect = 0;
};

template <class Op, class D>
using DecimalElement =
    std::conditional_t<std::is_same_v<Op, Dot>, DecimalProductElement<D>,
                       std::conditional_t<std::is_same_v<Op, Division>, DecimalQuotientElement<D>,
                                          DecimalRescaleElement<Op, D>>>;

inline DecimalScales readDecimalScales(const Vector& left, const Vector& right, const Vector& result) {
    return {left.getType().getDecimalScale(), right.getType().getDecimalScale(), result.getType().getDecimalScale()};
}

// The first row of a refused chunk, found again from the operands, raises the refusal with its exact value.
// Cold: a chunk reaches it at most once, and then the request fails.
template <class L, class R, class F>
[[gnu::noinline, gnu::cold]] void refuseDecimalOverflow(Vector& left, Vector& right, const Vector& result,
                                                        uint64_t count, const F& f) {
    VectorData leftData;
    VectorData rightData;
    left.orrify(count, leftData);
    right.orrify(count, rightData);
    const L* l = reinterpret_cast<const L*>(leftData.data);
    const R* r = reinterpret_cast<const R*>(rightData.data);
    for (uint64_t i = 0; i < count; i++) {
        bool exact = true;
        Int128 value = 0;
        if (f.refuses(f.left(l[leftData.sel->get(i)]), f.right(r[rightData.sel->get(i)]), exact, value)) {
            raiseDecimalOverflow(result.getType(), exact, value);
        }
    }
    // The result overlapped an operand and took its row's place: the value is gone, the refusal stays.
    raiseDecimalOverflow(result.getType(), false, 0);
}

// Walks the rows with a copy of the element of the walk's own: its constants then stay in registers beside the
// result's stores (which could alias the caller's element) and the loops vectorise; what the copy noted is handed
// back to `f`.
template <class L, class R, class D, class F>
[[gnu::flatten]] void applyDecimal(Vector& left, Vector& right, Vector& result, uint64_t count, F& f) {
    F own = f;
    if (!applyBinaryDirect<L, R, D>(left, right, result, count, own)) {
        applyBinaryGeneric<L, R, D>(left, right, result, count, own);
    }
    f = own;
}

template <class Op, class L, class R, class D>
void arithmeticDecimalKernel(Vector& left, Vector& right, Vector& result, uint64_t count,
                             const DecimalScales& scales) {
    const DecimalLimits limits = DecimalLimits::of<D>(result.getType().getDecimalWidth());
    if constexpr (HAS_FAST_DECIMAL<Op, L, R>) {
        if (DecimalFastElement<Op, D, false, false>::takes(scales)) {
            // For Dot, LEFT_SCALES stands for the product's power.
            const bool leftScales = std::is_same_v<Op, Dot> ? scales.result != scales.left + scales.right
                                                            : scales.result != scales.left;
            const bool rightScales = !std::is_same_v<Op, Dot> && scales.result != scales.right;
            auto fastPass = [&](auto element) {
                applyDecimal<L, R, D>(left, right, result, count, element);
                return element.suspect == 0;
            };
            bool done;
            if (leftScales && rightScales) {
                done = fastPass(DecimalFastElement<Op, D, true, true>(scales, limits));
            } else if (leftScales) {
                done = fastPass(DecimalFastElement<Op, D, true, false>(scales, limits));
            } else if (rightScales) {
                done = fastPass(DecimalFastElement<Op, D, false, true>(scales, limits));
            } else {
                done = fastPass(DecimalFastElement<Op, D, false, false>(scales, limits));
            }
            if (done) {
                return;
            }
        }
    }
    DecimalElement<Op, D> f(scales, limits);
    applyDecimal<L, R, D>(left, right, result, count, f);
    if (f.overflowed && count > 0) {
        refuseDecimalOverflow<L, R>(left, right, result, count, f);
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
