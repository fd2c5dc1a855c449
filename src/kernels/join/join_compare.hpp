#pragma once

// What the join kernels share: the element test, the Binop switch and the key-type dispatch with its refusals.
// A kernel family plugs in through two policies:
//
//   struct Family {   // the kernels: keys of storage types L (left) and R (right) under the op struct Cmp
//       template <class Cmp, class L, class R>
//       static uint64_t run(Vector& left, Vector& right, /* the family's further arguments */);
//   };
//   struct Entries {  // one comparison's switches, each built in the comparison's own translation unit
//       template <class Cmp, class... Args> static uint64_t sameType(Vector& left, Vector& right, Args&... rest);
//       template <class Cmp, class... Args> static uint64_t mixedType(Vector& left, Vector& right, Args&... rest);
//   };
//
// joinRoot<Entries>(binop, left, right, rest...) is a family's root; the entries are usually
// joinSameTypeSwitch<Family, Cmp> and joinMixedTypeSwitch<Family, Cmp> instantiated per Cmp. Every error is
// raised before a kernel runs, so nothing the caller owns is written.

#include <cstdint>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/comparison_operators.hpp"

namespace zelkor {

inline constexpr const char* JOIN_TYPE_ERROR = "Unimplemented type for select operation!";
inline constexpr const char* JOIN_COMPARISON_ERROR = "Error, join comparison not supported";

[[noreturn]] inline void refuseJoinKeyTypes() { ErrorHandler::errorNotImplemented(JOIN_TYPE_ERROR); }

// The type two keys are compared in: their own when they share one, else the exact integer type holding both
// (a UBIGINT of 2^63 and above beats every signed value) or double as soon as a float takes part.
template <class L, class R>
using JoinCompareType = std::conditional_t<std::is_same_v<L, R>, L, comparison::ComparisonType<L, R>>;

// A key in compare type C: the key itself when it already is one (no string copy), else its converted value.
template <class C, class T> inline decltype(auto) toCompareType(const T& value) {
    if constexpr (std::is_same_v<C, T>) {
        return (value);
    } else {
        return static_cast<C>(value);
    }
}

// The element test of every join kernel: left Cmp right, by true value. Kernels that reuse one side across many
// comparisons convert it once with toCompareType and call Cmp::operation in the compare type.
template <class Cmp, class L, class R> inline bool joinCompare(const L& left, const R& right) {
    using C = JoinCompareType<L, R>;
    return Cmp::operation(toCompareType<C>(left), toCompareType<C>(right));
}

// Calls f(TypeTag<Cmp>) with the op struct of a comparison; any other Binop is refused without calling f.
template <class F> uint64_t dispatchJoinComparison(Binop binop, F&& f) {
    switch (binop) {
    case Binop::EQ: return f(TypeTag<Equals>{});
    case Binop::NEQ: return f(TypeTag<NotEquals>{});
    case Binop::LT: return f(TypeTag<LessThan>{});
    case Binop::GT: return f(TypeTag<GreaterThan>{});
    case Binop::LTE: return f(TypeTag<LessThanEquals>{});
    case Binop::GTE: return f(TypeTag<GreaterThanEquals>{});
    default: ErrorHandler::errorNotImplemented(JOIN_COMPARISON_ERROR);
    }
}

// Key pairs whose storage would compare but whose meaning differs: a DECIMAL beside any other logical type
// (its unscaled integer is not its value), a DATE or TIMESTAMP beside another storage type (days against
// microseconds or a plain number of another width). Same-storage pairs such as DATE×INTEGER, TIMESTAMP×BIGINT,
// BOOLEAN×UTINYINT and HASH×UBIGINT compare their stored values.
inline bool joinKeyTypesRefused(const LogicalType& left, const LogicalType& right) {
    if (left == right) {
        return false;
    }
    const auto refusedBeside = [](const LogicalType& key, const LogicalType& other) {
        switch (key.getLogicalTypeId()) {
        case LogicalTypeId::DECIMAL: return true;
        case LogicalTypeId::DATE:
        case LogicalTypeId::TIMESTAMP: return key.getPhysicalType() != other.getPhysicalType();
        default: return false;
        }
    };
    return refusedBeside(left, right) || refusedBeside(right, left);
}

// Keys of one storage type: Family's kernel for (T, T), STRING included.
template <class Family, class Cmp, class... Args>
uint64_t joinSameTypeSwitch(Vector& left, Vector& right, Args&... rest) {
    uint64_t result = 0;
    const bool known = dispatchStorage(left.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        result = Family::template run<Cmp, T, T>(left, right, rest...);
    });
    if (!known) {
        refuseJoinKeyTypes();
    }
    return result;
}

// The right key's storage type for a left key of storage L; equal types belong to the same-type switch.
template <class Family, class Cmp, class L, class... Args>
uint64_t joinRightTypeSwitch(Vector& left, Vector& right, Args&... rest) {
    uint64_t result = 0;
    const bool known = dispatchNumeric(right.getPhysicalType(), [&](auto tag) {
        using R = typename decltype(tag)::type;
        if constexpr (std::is_same_v<L, R>) {
            refuseJoinKeyTypes();
        } else {
            result = Family::template run<Cmp, L, R>(left, right, rest...);
        }
    });
    if (!known) {
        refuseJoinKeyTypes();
    }
    return result;
}

// Keys of two different numeric storage types; a STRING (or unknown) key on either side is refused.
template <class Family, class Cmp, class... Args>
uint64_t joinMixedTypeSwitch(Vector& left, Vector& right, Args&... rest) {
    uint64_t result = 0;
    const bool known = dispatchNumeric(left.getPhysicalType(), [&](auto tag) {
        using L = typename decltype(tag)::type;
        result = joinRightTypeSwitch<Family, Cmp, L>(left, right, rest...);
    });
    if (!known) {
        refuseJoinKeyTypes();
    }
    return result;
}

// A family's root: the comparison first (before the types are looked at), then the logical-type refusals,
// then the same- or mixed-type entry of that comparison.
template <class Entries, class... Args>
uint64_t joinRoot(Binop binop, Vector& left, Vector& right, Args&... rest) {
    return dispatchJoinComparison(binop, [&](auto tag) -> uint64_t {
        using Cmp = typename decltype(tag)::type;
        if (joinKeyTypesRefused(left.getType(), right.getType())) {
            refuseJoinKeyTypes();
        }
        if (left.getPhysicalType() == right.getPhysicalType()) {
            return Entries::template sameType<Cmp>(left, right, rest...);
        }
        return Entries::template mixedType<Cmp>(left, right, rest...);
    });
}

} // namespace zelkor
