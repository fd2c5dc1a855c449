#include <cstdint>
#include <type_traits>

#include "core/numeric_helper.hpp"
#include "kernels/arithmetic/arithmetic_apply.hpp"
#include "kernels/arithmetic/arithmetic_decimal.hpp"
#include "kernels/arithmetic/arithmetic_dispatch.hpp"
#include "kernels/arithmetic/arithmetic_ops.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

namespace zelkor {

namespace {

// Convert to Res, then negate in Res. A float into an integer result is truncated to
// int32 (int64 for an int64 result), NaN 0, saturated, negated with wrap-around, and
// narrowed; an integer into a float result is rounded once and its sign flipped.
template <class T, class Res> struct NegateElement {
    Res operator()(const T& x) const {
        if constexpr (std::is_floating_point_v<Res>) {
            return -static_cast<Res>(x);
        } else {
            using Wide = std::conditional_t<sizeof(Res) == 8, int64_t, int32_t>;
            Wide value;
            if constexpr (std::is_floating_point_v<T>) {
                value = NumericHelper::floatToInteger<Wide>(x);
            } else {
                value = static_cast<Wide>(static_cast<Res>(x));
            }
            return static_cast<Res>(WrapType<Res>(0) - static_cast<WrapType<Res>>(value));
        }
    }
};

template <class T, class Res> void negateKernel(Vector& input, Vector& result, uint64_t count) {
    applyUnary<T, Res>(input, result, count, NegateElement<T, Res>{});
}

template <class T> void negateResultTypeSwitch(Vector& input, Vector& result, uint64_t count) {
    switch (result.getPhysicalType()) {
    case PhysicalType::TINYINT: negateKernel<T, int8_t>(input, result, count); return;
    case PhysicalType::SMALLINT: negateKernel<T, int16_t>(input, result, count); return;
    case PhysicalType::INTEGER: negateKernel<T, int32_t>(input, result, count); return;
    case PhysicalType::BIGINT: negateKernel<T, int64_t>(input, result, count); return;
    case PhysicalType::FLOAT: negateKernel<T, float>(input, result, count); return;
    case PhysicalType::DOUBLE: negateKernel<T, double>(input, result, count); return;
    default: refuseArithmeticType();
    }
}

// Negation into DECIMAL: the operand brought exactly to the result's scale (an integer counts with scale 0, a
// float is truncated and saturated to 64 bits), then negated. As the binary DECIMAL elements do, a row whose
// value the result cannot hold only sets `overflowed`; the chunk is refused once, naming the first one.
template <class T, class D> struct DecimalNegateElement {
    DecimalNegateElement(int32_t exponent, const DecimalLimits& limits) : rescale(exponent), limits(limits) {}

    bool refuses(const T& x, bool& exact, Int128& value) const {
        Int128 operand;
        if constexpr (std::is_floating_point_v<T>) {
            operand = NumericHelper::floatToInteger<int64_t>(x);
        } else {
            operand = static_cast<Int128>(x);
        }
        if (!rescale.none) {
            operand = rescale.lower ? operand / rescale.power : operand * rescale.power;
        }
        value = -operand;
        exact = true;
        return !limits.holds(value);
    }
    D operator()(const T& x) const {
        bool exact = true;
        Int128 value = 0;
        overflowed |= refuses(x, exact, value);
        return static_cast<D>(value);
    }

    Rescale rescale;
    DecimalLimits limits;
    mutable bool overflowed = false;
};

template <class T, class D>
[[gnu::noinline, gnu::cold]] void refuseNegatedDecimal(Vector& input, const Vector& result, uint64_t count,
                                                       const DecimalNegateElement<T, D>& f) {
    VectorData data;
    input.orrify(count, data);
    const T* in = reinterpret_cast<const T*>(data.data);
    for (uint64_t i = 0; i < count; i++) {
        bool exact = true;
        Int128 value = 0;
        if (f.refuses(in[data.sel->get(i)], exact, value)) {
            raiseDecimalOverflow(result.getType(), exact, value);
        }
    }
    raiseDecimalOverflow(result.getType(), false, 0);
}

template <class T> void negateIntoDecimal(Vector& input, Vector& result, uint64_t count) {
    const int32_t inputScale = input.getType().getDecimalScale();
    const int32_t resultScale = result.getType().getDecimalScale();
    checkDecimalScales({inputScale, inputScale, resultScale});
    bool known = dispatchDecimal(result.getType(), [&](auto tag) {
        using D = typename decltype(tag)::type;
        const DecimalNegateElement<T, D> f(resultScale - inputScale,
                                           DecimalLimits::of<D>(result.getType().getDecimalWidth()));
        applyUnary<T, D>(input, result, count, f);
        if (f.overflowed && count > 0) {
            refuseNegatedDecimal<T, D>(input, result, count, f);
        }
    });
    if (!known) {
        refuseArithmeticType();
    }
}

} // namespace

namespace VectorOperations {

void negate(Vector& input, Vector& result, uint64_t count) {
    if (result.getType().isDecimal()) {
        bool known = dispatchNumeric(input.getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            negateIntoDecimal<T>(input, result, count);
        });
        if (!known) {
            refuseArithmeticType();
        }
        return;
    }
    bool known = dispatchNumeric(input.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        negateResultTypeSwitch<T>(input, result, count);
    });
    if (!known) {
        refuseArithmeticType();
    }
}

} // namespace VectorOperations
} // namespace zelkor
