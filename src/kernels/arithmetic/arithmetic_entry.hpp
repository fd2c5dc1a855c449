#pragma once

// The entry of every two-operand arithmetic operation: operands and result of one
// LogicalType take the same-type kernels, anything else the mixed-type switches.
// Included by the one file per operator that defines its VectorOperations entry.

#include <cstdint>
#include <type_traits>

#include "core/zelk_string.hpp"
#include "kernels/arithmetic/arithmetic_apply.hpp"
#include "kernels/arithmetic/arithmetic_decimal.hpp"
#include "kernels/arithmetic/arithmetic_dispatch.hpp"
#include "kernels/arithmetic/arithmetic_ops.hpp"

namespace zelkor {

// A STRING "result" of any operator is the left string.
struct LeftStringElement {
    const ZelkString& left(const ZelkString& x) const { return x; }
    Unread right(const ZelkString&) const { return {}; }
    ZelkString combine(const ZelkString& a, Unread) const { return a; }
};

template <class Op, class T>
void arithmeticSameTypeGenericKernel(Vector& left, Vector& right, Vector& result, uint64_t count) {
    if constexpr (std::is_same_v<T, ZelkString>) {
        applyBinaryGeneric<T, T, T>(left, right, result, count, LeftStringElement{});
    } else {
        applyBinaryGeneric<T, T, T>(left, right, result, count, PlainElement<Op, T>{});
    }
}

template <class Op, class T>
void arithmeticSameTypeKernel(Vector& left, Vector& right, Vector& result, uint64_t count) {
    bool direct;
    if constexpr (std::is_same_v<T, ZelkString>) {
        // The result's strings point into the left operand's storage: keep it alive.
        StringVector::addHeapReference(result, left);
        direct = applyBinaryDirect<T, T, T>(left, right, result, count, LeftStringElement{});
    } else {
        direct = applyBinaryDirect<T, T, T>(left, right, result, count, PlainElement<Op, T>{});
    }
    if (!direct) {
        arithmeticSameTypeGenericKernel<Op, T>(left, right, result, count);
    }
}

// Same-type DECIMAL: products and quotients are rescaled like any DECIMAL result
// (1.50 * 2.00 = 3.00, 1.50 / 0.50 = 3.00); the other operators act on the stored integers.
// Every result is checked against the type, as a mixed-type one is.
template <class Op>
void arithmeticSameTypeDecimal(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = left.getType();
    const int32_t scale = type.getDecimalScale();
    checkDecimalScales({scale, scale, scale});
    bool known = dispatchDecimal(type, [&](auto tag) {
        using D = typename decltype(tag)::type;
        arithmeticDecimalEntry<Op, D, D, D>(left, right, result, count);
    });
    if (!known) {
        refuseArithmeticType();
    }
}

template <class Op> void arithmeticSameTypeSwitch(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = left.getType();
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::STRING: arithmeticSameTypeKernel<Op, ZelkString>(left, right, result, count); return;
    case LogicalTypeId::DECIMAL: arithmeticSameTypeDecimal<Op>(left, right, result, count); return;
    default: break;
    }
    // DATE and TIMESTAMP are their day and microsecond counts here.
    bool known = dispatchNumeric(resultStorage(type), [&](auto tag) {
        using T = typename decltype(tag)::type;
        arithmeticSameTypeKernel<Op, T>(left, right, result, count);
    });
    if (!known) {
        refuseArithmeticType();
    }
}

template <class Op> void arithmeticMixedTypeSwitch(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = left.getType();
    if (type.isDecimal()) {
        const LogicalTypeId rightId = right.getType().getLogicalTypeId();
        bool known = dispatchDecimal(type, [&](auto tag) {
            using D = typename decltype(tag)::type;
            if (rightId == LogicalTypeId::FLOAT || rightId == LogicalTypeId::DOUBLE) {
                arithmeticDecimalFloatSwitch<Op, D>(left, right, result, count);
            } else {
                arithmeticRightTypeSwitch<Op, D>(left, right, result, count);
            }
        });
        if (!known) {
            refuseArithmeticType();
        }
        return;
    }
    bool known = dispatchNumeric(operandStorage(type), [&](auto tag) {
        using L = typename decltype(tag)::type;
        arithmeticRightTypeSwitch<Op, L>(left, right, result, count);
    });
    if (!known) {
        refuseArithmeticType();
    }
}

template <class Op> void arithmeticEntry(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = left.getType();
    if (type == right.getType() && type == result.getType()) {
        arithmeticSameTypeSwitch<Op>(left, right, result, count);
    } else {
        arithmeticMixedTypeSwitch<Op>(left, right, result, count);
    }
}

} // namespace zelkor
