#pragma once

// The mixed-type kernels and their switches. Included only by the files that
// instantiate one arithmeticRightTypeSwitch<Op, L> each.

#include <cstdint>
#include <type_traits>

#include "kernels/arithmetic/arithmetic_apply.hpp"
#include "kernels/arithmetic/arithmetic_decimal.hpp"
#include "kernels/arithmetic/arithmetic_dispatch.hpp"
#include "kernels/arithmetic/arithmetic_ops.hpp"

namespace zelkor {

template <class Op, class L, class R, class Res>
void arithmeticGenericKernel(Vector& left, Vector& right, Vector& result, uint64_t count) {
    applyBinaryGeneric<L, R, Res>(left, right, result, count, PlainElement<Op, Res>{});
}

template <class Op, class L, class R, class Res>
void arithmeticKernel(Vector& left, Vector& right, Vector& result, uint64_t count) {
    if (!applyBinaryDirect<L, R, Res>(left, right, result, count, PlainElement<Op, Res>{})) {
        arithmeticGenericKernel<Op, L, R, Res>(left, right, result, count);
    }
}

template <class Op, class L, class R>
void arithmeticResultTypeSwitch(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = result.getType();
    bool known;
    if (type.isDecimal()) {
        known = dispatchDecimal(type, [&](auto tag) {
            using D = typename decltype(tag)::type;
            arithmeticDecimalEntry<Op, L, R, D>(left, right, result, count);
        });
    } else {
        known = dispatchNumeric(resultStorage(type), [&](auto tag) {
            using Res = typename decltype(tag)::type;
            if constexpr (PlainElement<Op, Res>::READS_RIGHT) {
                arithmeticKernel<Op, L, R, Res>(left, right, result, count);
            } else {
                // The right values are never read (LAnd into FLOAT or DOUBLE): one body
                // serves every right type; the right's kind still picks the path.
                arithmeticKernel<Op, L, Unread, Res>(left, right, result, count);
            }
        });
    }
    if (!known) {
        refuseArithmeticType();
    }
}

template <class Op, class L> void arithmeticRightTypeSwitch(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = right.getType();
    if constexpr (std::is_floating_point_v<L>) {
        // A float meeting a DECIMAL computes in double whatever the operator.
        if (type.isDecimal()) {
            bool known = dispatchDecimal(type, [&](auto tag) {
                using D = typename decltype(tag)::type;
                arithmeticFloatDecimalSwitch<Op, D>(left, right, result, count);
            });
            if (!known) {
                refuseArithmeticType();
            }
            return;
        }
    }
    bool known = dispatchNumeric(operandStorage(type), [&](auto tag) {
        using R = typename decltype(tag)::type;
        arithmeticResultTypeSwitch<Op, L, R>(left, right, result, count);
    });
    if (!known) {
        refuseArithmeticType();
    }
}

} // namespace zelkor
