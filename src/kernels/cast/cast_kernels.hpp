#pragma once

// The cast kernels (one element loop, one op each) and the switches that choose them.
// The switch templates are instantiated in a few translation units of their own
// (cast_switch_*.cpp, decimal_cast.cpp) so that the build spreads over several cores.

#include <cstdint>
#include <string>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector.hpp"
#include "kernels/cast/cast_loop.hpp"
#include "kernels/cast/cast_operators.hpp"

namespace zelkor {

inline constexpr const char* CAST_SOURCE_ERROR = "Unimplemented type for cast operation!";
inline constexpr const char* CAST_PAIR_ERROR = "Unimplemented type for execute operation!";

// A source type with no cast switch at all.
[[noreturn]] inline void refuseCastSource() { ErrorHandler::errorNotImplemented(CAST_SOURCE_ERROR); }
// A source switch with no case for the destination.
[[noreturn]] inline void refuseCastPair() { ErrorHandler::errorNotImplemented(CAST_PAIR_ERROR); }

// Scales index the 19 powers of ten; a hand-made type beyond them is refused before any
// element is touched rather than read past the table.
inline int32_t checkedDecimalScale(const LogicalType& type) {
    int32_t scale = type.getDecimalScale();
    if (scale < 0 || scale > 18) {
        ErrorHandler::errorNotImplemented("DECIMAL type with scale outside 0..18 not supported!");
    }
    return scale;
}

// The destinations a number converts into by value: the plain numbers but BOOLEAN, HASH and ADDRESS, which (like
// DATE and TIMESTAMP) take no numbers.
inline bool isNumberCastTarget(LogicalTypeId id) {
    return isPlainNumberId(id) && id != LogicalTypeId::BOOLEAN && id != LogicalTypeId::HASH &&
           id != LogicalTypeId::ADDRESS;
}

// Calls f(TypeTag<D>) for the storage of a DECIMAL; any other storage is refused.
template <class F> decltype(auto) dispatchDecimalStorage(PhysicalType storage, F&& f) {
    switch (storage) {
    case PhysicalType::SMALLINT: return f(TypeTag<int16_t>{});
    case PhysicalType::INTEGER: return f(TypeTag<int32_t>{});
    case PhysicalType::BIGINT: return f(TypeTag<int64_t>{});
    default: refuseCastPair();
    }
}

// ---- kernels ----

template <class S, class D>
void tryCastKernel(Vector& source, Vector& result, uint64_t count, TryCastContext& context) {
    castLoop(source, result, count, NumericCast<S, D>{}, context);
}

template <class S> void tryCastToStringKernel(Vector& source, Vector& result, uint64_t count, TryCastContext& context) {
    castLoop(source, result, count, NumberToString<S>{&result}, context);
}

// context.scale is the scale difference k = destination scale - source scale.
template <class S, class D>
void tryCastToDecimalKernel(Vector& source, Vector& result, uint64_t count, DecimalCastContext& context) {
    int32_t k = context.scale;
    if constexpr (std::is_floating_point_v<S>) {
        // A float source has scale 0, so k is the destination's scale and never negative.
        if (k > 0) {
            castLoop(source, result, count, FloatToDecimal<S, D, true>(context.width, k), context);
        } else {
            castLoop(source, result, count, FloatToDecimal<S, D, false>(context.width, 0), context);
        }
    } else if (k >= 0) {
        castLoop(source, result, count, IntegerToDecimalUp<S, D>(context.width, k), context);
    } else {
        castLoop(source, result, count, IntegerToDecimalDown<S, D>(context.width, k), context);
    }
}

// Into DECIMAL from a number (scale 0) or from a DECIMAL stored as S. False when an
// element did not fit the destination's width or storage.
template <class S, class D> bool tryCastToDecimal(Vector& source, Vector& result, uint64_t count, std::string* error) {
    int32_t sourceScale = source.getType().isDecimal() ? checkedDecimalScale(source.getType()) : 0;
    int32_t resultScale = checkedDecimalScale(result.getType());
    DecimalCastContext context{{&result, error}, result.getType().getDecimalWidth(), resultScale - sourceScale};
    tryCastToDecimalKernel<S, D>(source, result, count, context);
    return context.success;
}

// As tryCastToDecimal, within the destination's storage range alone (its width is not checked).
template <class S, class D> bool tryCastToDecimalInStorage(Vector& source, Vector& result, uint64_t count) {
    int32_t sourceScale = source.getType().isDecimal() ? checkedDecimalScale(source.getType()) : 0;
    int32_t resultScale = checkedDecimalScale(result.getType());
    DecimalCastContext context{{&result, nullptr}, 0, resultScale - sourceScale};
    tryCastToDecimalKernel<S, D>(source, result, count, context);
    return context.success;
}

// context.scale is the source's scale.
template <class D, class F>
void tryCastDecimalToFloatKernel(Vector& source, Vector& result, uint64_t count, DecimalCastContext& context) {
    if (context.scale == 0) {
        castLoop(source, result, count, DecimalToFloat<D, F, false>{1.0}, context);
    } else {
        double divisor = static_cast<double>(NumericHelper::POWERS_OF_TEN[context.scale]);
        castLoop(source, result, count, DecimalToFloat<D, F, true>{divisor}, context);
    }
}

template <class D>
void tryCastDecimalToStringKernel(Vector& source, Vector& result, uint64_t count, DecimalCastContext& context) {
    castLoop(source, result, count, DecimalToString<D>{&result, context.scale}, context);
}

// context.scale is the source's scale.
template <class D, class T>
void tryCastDecimalToIntegerKernel(Vector& source, Vector& result, uint64_t count, DecimalCastContext& context) {
    castLoop(source, result, count, DecimalToInteger<D, T>{NumericHelper::POWERS_OF_TEN[context.scale]}, context);
}

template <class D> void stringCastKernel(Vector& source, Vector& result, uint64_t count, TryCastContext& context) {
    castLoop(source, result, count, StringToNumber<D>{}, context);
}

template <class D>
void stringCastDecimalKernel(Vector& source, Vector& result, uint64_t count, DecimalCastContext& context) {
    castLoop(source, result, count, StringToDecimal<D>{context.width, context.scale}, context);
}

// ---- switches ----

// A numeric source stored as S (BOOLEAN as uint8_t, HASH and ADDRESS as uint64_t).
template <class S> bool tryCastSwitch(Vector& source, Vector& result, uint64_t count, std::string* error);
// A DECIMAL source stored as D.
template <class D> bool tryCastDecimalSwitch(Vector& source, Vector& result, uint64_t count, std::string* error);

// A DECIMAL source stored as D into an integer type (castKey alone takes this pair).
template <class D> bool tryCastDecimalToInteger(Vector& source, Vector& result, uint64_t count);

extern template bool tryCastSwitch<int8_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<int16_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<int32_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<int64_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<uint8_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<uint16_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<uint32_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<uint64_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<float>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastSwitch<double>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastDecimalSwitch<int16_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastDecimalSwitch<int32_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastDecimalSwitch<int64_t>(Vector&, Vector&, uint64_t, std::string*);
extern template bool tryCastDecimalToInteger<int16_t>(Vector&, Vector&, uint64_t);
extern template bool tryCastDecimalToInteger<int32_t>(Vector&, Vector&, uint64_t);
extern template bool tryCastDecimalToInteger<int64_t>(Vector&, Vector&, uint64_t);

} // namespace zelkor
