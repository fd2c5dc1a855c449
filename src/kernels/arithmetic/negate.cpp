#include <cstdint>
#include <type_traits>

#include "core/numeric_helper.hpp"
#include "kernels/arithmetic/arithmetic_apply.hpp"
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

} // namespace

namespace VectorOperations {

void negate(Vector& input, Vector& result, uint64_t count) {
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
