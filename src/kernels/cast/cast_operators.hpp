#pragma once

// What one element of each cast does. Every conversion is an op: a small struct whose
// call operator takes a source value and the loop's failure flag and returns the
// destination value. An op that cannot represent a value sets the flag and returns its
// type's failure value; the element loop (cast_loop.hpp) runs the failure protocol once
// afterwards, so the per-element work stays branch-free and the FLAT loops vectorise.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/numeric_helper.hpp"
#include "core/vector.hpp"
#include "core/zelk_string.hpp"
#include "kernels/cast/string_cast.hpp"

namespace zelkor {

// Nonzero once an element did not convert. An integer, not a bool: the compiler
// vectorises an OR reduction of integers but not of bools.
using CastFailed = uint32_t;

// The record a cast switch hands to one kernel call.
struct TryCastContext {
    Vector* result;
    std::string* error; // the caller's, may be null
    bool success = true;

    // The failure protocol: the message replaces what the string held, so it stands
    // there once however many elements failed; nothing ever sets success back.
    void fail() {
        if (error) {
            *error = "Error during conversion!";
        }
        success = false;
    }
};

// Casts into and out of DECIMAL also carry a width and a scale: for a DECIMAL source its
// own, for a DECIMAL destination the destination's width and the scale difference.
struct DecimalCastContext : TryCastContext {
    int32_t width = 0;
    int32_t scale = 0;
};

// What a failed element holds: the minimum of an integer type, a quiet NaN for floats.
template <class D> constexpr D failureValue() {
    if constexpr (std::is_floating_point_v<D>) {
        return std::numeric_limits<D>::quiet_NaN();
    } else {
        return NumericLimits<D>::minimum();
    }
}

// Numeric storage to numeric storage. The general rule: the value when D holds it
// exactly, else a failure. The branches below are the pairs that bend it.
template <class S, class D> inline D tryCastValue(S value, CastFailed& failed) {
    if constexpr (std::is_same_v<S, D>) {
        return value;
    } else if constexpr (std::is_integral_v<S> && std::is_floating_point_v<D>) {
        // One rounding straight from the integer (unsigned read as unsigned); never fails.
        return static_cast<D>(value);
    } else if constexpr (std::is_integral_v<S>) {
        // Compared as mathematical integers: -1 is never a large unsigned value.
        bool fits = std::in_range<D>(value);
        failed |= !fits;
        return fits ? static_cast<D>(value) : failureValue<D>();
    } else if constexpr (std::is_integral_v<D>) {
        // The bounds are D's limits rounded into S and tested before truncating, so a
        // fraction past a bound fails; a value equal to a rounded-up bound saturates
        // (FLOAT 2^31 gives INT32_MAX). NaN passes both tests and converts to 0.
        constexpr S low = static_cast<S>(NumericLimits<D>::minimum());
        constexpr S high = static_cast<S>(NumericLimits<D>::maximum());
        // '&' and an unconditional conversion: with nothing to speculate the compiler
        // vectorises the loop. floatToInteger is defined for every input.
        bool fits = !(value < low) & !(value > high);
        failed |= !fits;
        D converted = NumericHelper::floatToInteger<D, S>(value);
        return fits ? converted : failureValue<D>();
    } else if constexpr (sizeof(D) < sizeof(S)) {
        // DOUBLE to FLOAT: beyond the largest finite float fails even where rounding
        // would land on it; NaN passes.
        constexpr double low = NumericLimits<float>::minimum();
        constexpr double high = NumericLimits<float>::maximum();
        bool fits = !(value < low) & !(value > high);
        failed |= !fits;
        D narrowed = static_cast<D>(value);
        return fits ? narrowed : failureValue<D>();
    } else {
        // FLOAT to DOUBLE: exact.
        return static_cast<D>(value);
    }
}

template <class S, class D> struct NumericCast {
    using Source = S;
    using Result = D;
    // Same storage: the element loop moves the FLAT array as one block, NaN payloads intact.
    static constexpr bool IS_COPY = std::is_same_v<S, D>;

    D operator()(S value, CastFailed& failed) const { return tryCastValue<S, D>(value, failed); }
};

// ---- into DECIMAL ----

// The raw values a DECIMAL(width, ·) stored as D may hold: below 10^width in magnitude
// when it has a width (1..18), else the storage range alone.
template <class D> struct DecimalBounds {
    int64_t low;
    int64_t high;

    explicit DecimalBounds(int32_t width) : low(NumericLimits<D>::minimum()), high(NumericLimits<D>::maximum()) {
        if (width >= 1 && width <= 18) {
            int64_t limit = NumericHelper::POWERS_OF_TEN[width] - 1;
            low = std::max(low, -limit);
            high = std::min(high, limit);
        }
    }
};

// Integer or DECIMAL raw value times 10^k, k >= 0, exact. The bound is tested on the
// source value, so the product never leaves int64 and nothing wraps. A source's missing
// marker (its type's largest value) that the DECIMAL cannot hold stays missing: the
// DECIMAL's own marker, as a Parquet null read into the DECIMAL is.
template <class S, class D> struct IntegerToDecimalUp {
    using Source = S;
    using Result = D;

    S low;
    S high;
    int64_t factor;

    IntegerToDecimalUp(int32_t width, int32_t k) : factor(NumericHelper::POWERS_OF_TEN[k]) {
        DecimalBounds<D> bounds(width);
        // Division truncates toward zero: a ceiling for the negative bound, a floor for the positive one.
        int64_t lowSource = bounds.low / factor;
        int64_t highSource = bounds.high / factor;
        low = std::in_range<S>(lowSource) ? static_cast<S>(lowSource) : NumericLimits<S>::minimum();
        high = std::in_range<S>(highSource) ? static_cast<S>(highSource) : NumericLimits<S>::maximum();
    }

    D operator()(S value, CastFailed& failed) const {
        bool fits = value >= low && value <= high;
        bool missing = value == NumericLimits<S>::maximum();
        failed |= !fits & !missing;
        return fits      ? static_cast<D>(static_cast<int64_t>(value) * factor)
               : missing ? NumericLimits<D>::maximum()
                         : failureValue<D>();
    }
};

// Integer or DECIMAL raw value divided by 10^-k, k < 0, rounded half away from zero on
// the unsigned magnitude, so the storage minimum has no sign trouble.
template <class S, class D> struct IntegerToDecimalDown {
    using Source = S;
    using Result = D;

    uint64_t divisor;
    uint64_t positiveLimit;
    uint64_t negativeLimit; // the largest magnitude a negative result may have

    IntegerToDecimalDown(int32_t width, int32_t k) : divisor(NumericHelper::POWERS_OF_TEN[-k]) {
        DecimalBounds<D> bounds(width);
        positiveLimit = static_cast<uint64_t>(bounds.high);
        negativeLimit = 0 - static_cast<uint64_t>(bounds.low);
    }

    D operator()(S value, CastFailed& failed) const {
        bool negative = false;
        uint64_t magnitude = static_cast<uint64_t>(value);
        if constexpr (std::is_signed_v<S>) {
            negative = value < 0;
            magnitude =
                negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
        }
        uint64_t quotient = magnitude / divisor;
        uint64_t remainder = magnitude % divisor;
        quotient += remainder >= divisor - remainder; // 2 * remainder >= divisor, without overflow
        bool fits = quotient <= (negative ? negativeLimit : positiveLimit);
        failed |= !fits;
        if (!fits) {
            return failureValue<D>();
        }
        // Modular conversion: a magnitude of 2^63 becomes INT64_MIN.
        return static_cast<D>(static_cast<int64_t>(negative ? 0 - quotient : quotient));
    }
};

// FLOAT or DOUBLE into DECIMAL: the value times 10^k in double, rounded half away from
// zero; with k = 0 truncated instead. NaN, infinities and results too wide fail.
template <class S, class D, bool ROUND> struct FloatToDecimal {
    using Source = S;
    using Result = D;

    double factor;
    double widthLimit;                                                 // 10^width, exclusive
    static constexpr double STORAGE_LOW = NumericLimits<D>::minimum(); // -2^(bits-1), exact
    static constexpr double STORAGE_END = -STORAGE_LOW;                // 2^(bits-1), exclusive

    FloatToDecimal(int32_t width, int32_t k)
        : factor(static_cast<double>(NumericHelper::POWERS_OF_TEN[k])),
          widthLimit(width >= 1 && width <= 18 ? static_cast<double>(NumericHelper::POWERS_OF_TEN[width])
                                               : std::numeric_limits<double>::infinity()) {}

    D operator()(S value, CastFailed& failed) const {
        double scaled = static_cast<double>(value);
        double rounded;
        if constexpr (ROUND) {
            scaled *= factor;
            rounded = std::trunc(scaled);
            double fraction = scaled - rounded; // exact
            rounded += static_cast<double>(fraction >= 0.5) - static_cast<double>(fraction <= -0.5);
        } else {
            rounded = std::trunc(scaled);
        }
        // Ordered comparisons, so NaN fails; '&' as in tryCastValue, for the vectoriser.
        bool fits =
            (rounded > -widthLimit) & (rounded < widthLimit) & (rounded >= STORAGE_LOW) & (rounded < STORAGE_END);
        failed |= !fits;
        D converted = NumericHelper::floatToInteger<D, double>(rounded);
        return fits ? converted : failureValue<D>();
    }
};

// ---- out of DECIMAL ----

// With a scale the quotient is formed in double, so FLOAT rounds twice; without one the
// raw integer converts in a single rounding.
template <class D, class F, bool SCALED> struct DecimalToFloat {
    using Source = D;
    using Result = F;

    double divisor;

    F operator()(D value, CastFailed&) const {
        if constexpr (SCALED) {
            return static_cast<F>(static_cast<double>(value) / divisor);
        } else {
            return static_cast<F>(value);
        }
    }
};

// A DECIMAL raw value of scale `10^scale = divisor` as an integer of type T: a whole value that T holds converts,
// any other fails (2.50 into BIGINT, 300.00 into TINYINT). Only keys take this cast: their rows that fail are left
// out by the caller's comparison, so no value is ever rounded.
template <class D, class T> struct DecimalToInteger {
    using Source = D;
    using Result = T;

    int64_t divisor;

    T operator()(D value, CastFailed& failed) const {
        const int64_t raw = static_cast<int64_t>(value);
        const int64_t whole = raw / divisor;
        const bool fits = (raw % divisor == 0) & std::in_range<T>(whole);
        failed |= !fits;
        return fits ? static_cast<T>(whole) : failureValue<T>();
    }
};

template <class D> struct DecimalToString {
    using Source = D;
    using Result = ZelkString;

    Vector* result;
    int32_t scale;

    ZelkString operator()(D value, CastFailed&) const { return StringCast::formatDecimal<D>(value, scale, *result); }
};

// ---- text ----

template <class S> struct NumberToString {
    using Source = S;
    using Result = ZelkString;

    Vector* result;

    ZelkString operator()(S value, CastFailed&) const {
        if constexpr (std::is_floating_point_v<S>) {
            return StringCast::formatFloat<S>(value, *result);
        } else {
            return StringCast::formatInteger<S>(value, *result);
        }
    }
};

struct DateToString {
    using Source = int32_t;
    using Result = ZelkString;

    Vector* result;

    ZelkString operator()(int32_t value, CastFailed&) const { return StringCast::formatDate(value, *result); }
};

struct TimestampToString {
    using Source = int64_t;
    using Result = ZelkString;

    Vector* result;

    ZelkString operator()(int64_t value, CastFailed&) const { return StringCast::formatTimestamp(value, *result); }
};

// The parsers read exactly the string's length, in place; only the failure value is ours.
template <class D> struct StringToNumber {
    using Source = ZelkString;
    using Result = D;

    D operator()(const ZelkString& text, CastFailed& failed) const {
        D value;
        if (StringCast::tryParse<D>(text.c_str(), text.getLength(), value)) {
            return value;
        }
        failed = 1;
        return failureValue<D>();
    }
};

template <class D> struct StringToDecimal {
    using Source = ZelkString;
    using Result = D;

    int32_t width;
    int32_t scale;

    D operator()(const ZelkString& text, CastFailed& failed) const {
        D value;
        if (StringCast::tryParseDecimal<D>(text.c_str(), text.getLength(), width, scale, value)) {
            return value;
        }
        failed = 1;
        return failureValue<D>();
    }
};

} // namespace zelkor
