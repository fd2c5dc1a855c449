#pragma once

// Inline pieces of the text <-> number conversions. string_cast.cpp instantiates the
// public entry points from these; an element loop that wants the parser inlined into
// its own loop may include this header directly.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/string_util.hpp"
#include "core/vector.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {
namespace StringCastInternal {

inline bool isSpace(char c) { return StringUtils::characterIsSpace(c); }

// The digit value of c, or a number >= 10 for any other byte.
inline unsigned digitValue(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// Skips white space from pos on; true when only white space remains.
inline bool onlySpaceFrom(const char* data, uint64_t length, uint64_t pos) {
    for (; pos < length; pos++) {
        if (!isSpace(data[pos])) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Exponent readers, shared by the integer and floating-point parsers. Both take the text
// to its end: digits, then optionally white space only.

inline bool parsePositiveDigits(const char* data, uint64_t length, int64_t& value) {
    value = 0;
    uint64_t pos = 0;
    if (pos < length && data[pos] == '+') {
        pos++;
    }
    if (pos == length) {
        return false;
    }
    constexpr int64_t maximum = std::numeric_limits<int64_t>::max();
    for (; pos < length; pos++) {
        const unsigned d = digitValue(data[pos]);
        if (d < 10) {
            if ((maximum - static_cast<int64_t>(d)) / 10 < value) {
                return false;
            }
            value = value * 10 + static_cast<int64_t>(d);
            continue;
        }
        return isSpace(data[pos]) && onlySpaceFrom(data, length, pos + 1);
    }
    return true;
}

// data[0] is the '-'.
inline bool parseNegativeDigits(const char* data, uint64_t length, int64_t& value) {
    value = 0;
    if (length < 2) {
        return false;
    }
    constexpr int64_t minimum = std::numeric_limits<int64_t>::min();
    for (uint64_t pos = 1; pos < length; pos++) {
        const unsigned d = digitValue(data[pos]);
        if (d < 10) {
            if (value < (minimum + static_cast<int64_t>(d)) / 10) {
                return false;
            }
            value = value * 10 - static_cast<int64_t>(d);
            continue;
        }
        return isSpace(data[pos]) && onlySpaceFrom(data, length, pos + 1);
    }
    return true;
}

// The exponent's power of ten in double: 0 far below the range, infinity far above it.
inline double powerOfTen(int64_t exponent) { return std::pow(10.0, static_cast<double>(exponent)); }

// ---------------------------------------------------------------------------------------
// Eight digits at a time

// The n bytes at p (1 <= n <= 8) in the low bytes of a little-endian word, p[0] lowest,
// reading nothing outside [p, p + n).
inline uint64_t loadUpToEight(const char* p, uint64_t n) {
    if (n >= 4) {
        uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << (8 * (n - 4)));
    }
    const auto byte = [&](uint64_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
}

inline uint64_t loadEight(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// n text bytes (1..8) as eight, with '0's in front.
inline uint64_t padWithLeadingZeros(uint64_t word, uint64_t n) {
    const uint64_t shift = 8 * (8 - n);
    return (word << shift) | (0x3030303030303030ULL & ((uint64_t(1) << shift) - 1));
}

inline bool isEightDigits(uint64_t word) {
    return ((word & 0xF0F0F0F0F0F0F0F0ULL) | (((word + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
           0x3333333333333333ULL;
}

// The value of eight digit characters, the first in the lowest byte.
inline uint64_t eightDigitsValue(uint64_t word) {
    word -= 0x3030303030303030ULL;
    word = word * 10 + (word >> 8);
    constexpr uint64_t mask = 0x000000FF000000FFULL;
    constexpr uint64_t hundredAndMillion = 100 + (1000000ULL << 32);
    constexpr uint64_t oneAndTenThousand = 1 + (10000ULL << 32);
    return (((word & mask) * hundredAndMillion) + (((word >> 16) & mask) * oneAndTenThousand)) >> 32;
}

// The value of 1 to 8 digits; false when a byte is not a digit.
inline bool tryShortDigitsValue(const char* p, uint64_t n, uint64_t& value) {
    const uint64_t word = padWithLeadingZeros(loadUpToEight(p, n), n);
    if (!isEightDigits(word)) {
        return false;
    }
    value = eightDigitsValue(word);
    return true;
}

// The value of 9 to 16 digits; false when a byte is not a digit.
inline bool tryLongDigitsValue(const char* p, uint64_t n, uint64_t& value) {
    const uint64_t head = padWithLeadingZeros(loadUpToEight(p, n - 8), n - 8);
    const uint64_t tail = loadEight(p + n - 8);
    if (!isEightDigits(head) || !isEightDigits(tail)) {
        return false;
    }
    value = eightDigitsValue(head) * 100000000ULL + eightDigitsValue(tail);
    return true;
}

// ---------------------------------------------------------------------------------------
// Integers

// Applies an exponent of zero or more to a parsed integer through double: fails outside D's
// range (and on the NaN of 0 times an infinite power), saturates at 64-bit bounds. The text
// parser gives it only a zero: other magnitudes are scaled exactly on the integer.
template <class D> bool applyIntegerExponent(D base, int64_t exponent, D& result) {
    const double x = static_cast<double>(base) * powerOfTen(exponent);
    constexpr double lowest = static_cast<double>(NumericLimits<D>::minimum());
    constexpr double highest = static_cast<double>(NumericLimits<D>::maximum());
    if (!(x >= lowest && x <= highest)) {
        return false;
    }
    result = NumericHelper::floatToInteger<D>(x);
    return true;
}

// Leading white space and one sign: false when no character is left after them.
inline bool skipSpaceAndSign(const char* data, uint64_t length, uint64_t& pos, bool& negative) {
    while (pos < length && isSpace(data[pos])) {
        pos++;
    }
    if (pos < length && (data[pos] == '-' || data[pos] == '+')) {
        negative = data[pos] == '-';
        pos++;
    }
    return pos < length;
}

template <class D> constexpr uint64_t POSITIVE_BOUND = static_cast<uint64_t>(NumericLimits<D>::maximum());
// An unsigned type takes a negative number only when it is zero.
template <class D>
constexpr uint64_t NEGATIVE_BOUND = std::is_signed_v<D> ? static_cast<uint64_t>(NumericLimits<D>::maximum()) + 1 : 0;

// A negative exponent applied to digits read: the text is a whole number only when the digits
// dropped are zeros, decided on the integer, since a power of ten below one is not exact in
// double. `magnitude` is within the bound of the sign's side, and so is what is left of it.
template <class D> bool dropExponentDigits(uint64_t magnitude, int64_t exponent, bool negative, D& result) {
    for (int64_t drop = exponent; drop < 0 && magnitude != 0; drop++) {
        if (magnitude % 10 != 0) {
            return false;
        }
        magnitude /= 10;
    }
    result = negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
    return true;
}

// The digit at `pos` took the magnitude read before it past the bound: the text still names a
// number of D when that digit and the ones after it are zeros that a negative exponent drops
// (7480e-1 or 74800e-2 for a SMALLINT).
template <class D>
[[gnu::noinline]] bool parseZerosPastBound(const char* data, uint64_t length, uint64_t pos, uint64_t magnitude,
                                           bool negative, D& result) {
    int64_t zeros = 0;
    while (pos < length && data[pos] == '0') {
        zeros++;
        pos++;
    }
    if (zeros == 0 || pos + 1 >= length || (data[pos] != 'e' && data[pos] != 'E') || data[pos + 1] != '-') {
        return false;
    }
    int64_t exponent;
    if (!parseNegativeDigits(data + pos + 1, length - pos - 1, exponent) || exponent > -zeros) {
        return false;
    }
    return dropExponentDigits<D>(magnitude, exponent + zeros, negative, result);
}

// The character loop for every text. The magnitude is accumulated unsigned against the
// bound of the sign's side, so no step can overflow: a value fails exactly when it leaves
// D's range.
template <class D> [[gnu::noinline]] bool parseIntegerText(const char* data, uint64_t length, D& result) {
    static_assert(std::is_integral_v<D>);
    constexpr uint64_t positiveBound = POSITIVE_BOUND<D>;
    constexpr uint64_t negativeBound = NEGATIVE_BOUND<D>;
    uint64_t pos = 0;
    bool negative = false;
    if (!skipSpaceAndSign(data, length, pos, negative)) {
        return false;
    }

    const uint64_t bound = negative ? negativeBound : positiveBound;
    const uint64_t boundTenth = bound / 10;
    const unsigned boundLastDigit = static_cast<unsigned>(bound % 10);

    const uint64_t digitsStart = pos;
    uint64_t magnitude = 0;
    for (; pos < length; pos++) {
        const char c = data[pos];
        const unsigned d = digitValue(c);
        if (d < 10) {
            if constexpr (sizeof(D) < sizeof(uint64_t)) {
                // Bounds below 2^32: one step past the bound cannot wrap a 64-bit value.
                const uint64_t next = magnitude * 10 + d;
                if (next > bound) {
                    return parseZerosPastBound<D>(data, length, pos, magnitude, negative, result);
                }
                magnitude = next;
            } else {
                if (magnitude > boundTenth || (magnitude == boundTenth && d > boundLastDigit)) {
                    return parseZerosPastBound<D>(data, length, pos, magnitude, negative, result);
                }
                magnitude = magnitude * 10 + d;
            }
            continue;
        }
        if (isSpace(c)) {
            // Also with no digit before it: a sign followed by blanks reads as 0.
            if (!onlySpaceFrom(data, length, pos + 1)) {
                return false;
            }
            break;
        }
        if ((c == 'e' || c == 'E') && pos != digitsStart && pos + 1 < length) {
            const char* exponentText = data + pos + 1;
            const uint64_t exponentLength = length - pos - 1;
            int64_t exponent;
            const bool read = exponentText[0] == '-' ? parseNegativeDigits(exponentText, exponentLength, exponent)
                                                     : parsePositiveDigits(exponentText, exponentLength, exponent);
            if (!read) {
                return false;
            }
            if (exponent < 0) {
                return dropExponentDigits<D>(magnitude, exponent, negative, result);
            }
            if (magnitude == 0) {
                // Zero, or a failure when the power of ten is beyond double's range.
                return applyIntegerExponent<D>(0, exponent, result);
            }
            // Scaled up on the integer too, against the bound: through double, a value of more than 53 bits
            // would come back rounded. A magnitude of at least one leaves the range within 20 steps.
            for (int64_t raise = 0; raise < exponent; raise++) {
                if (magnitude > boundTenth) {
                    return false;
                }
                magnitude *= 10;
            }
            break;
        }
        // A decimal point, an exponent mark without digits before or after it, anything else.
        return false;
    }
    result = negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
    return true;
}

// Nine to sixteen digits, optionally after '-', as two groups of eight; any other text
// goes on to the character loop.
template <class D> [[gnu::noinline]] bool parseLongInteger(const char* data, uint64_t length, D& result) {
    if constexpr (sizeof(D) >= sizeof(uint32_t)) {
        if (length - 9 < 9) {
            const bool negative = data[0] == '-';
            const uint64_t digits = length - (negative ? 1 : 0);
            uint64_t magnitude;
            if (digits - 9 < 8 && tryLongDigitsValue(data + (negative ? 1 : 0), digits, magnitude)) {
                if (magnitude > (negative ? NEGATIVE_BOUND<D> : POSITIVE_BOUND<D>)) {
                    return false;
                }
                result = negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
                return true;
            }
        }
    }
    return parseIntegerText<D>(data, length, result);
}

template <class D> inline bool parseInteger(const char* data, uint64_t length, D& result) {
    // The common text, an optional '-' and 1 to 8 digits, in one step. Every other text
    // takes the out-of-line paths, whose character loop gives the same answer for this one.
    if (length - 1 < 9) {
        const bool negative = data[0] == '-';
        const uint64_t digits = length - (negative ? 1 : 0);
        uint64_t magnitude;
        if (digits - 1 < 8 && tryShortDigitsValue(data + (negative ? 1 : 0), digits, magnitude)) {
            if (magnitude > (negative ? NEGATIVE_BOUND<D> : POSITIVE_BOUND<D>)) {
                return false;
            }
            result = negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
            return true;
        }
    }
    return parseLongInteger<D>(data, length, result);
}

// ---------------------------------------------------------------------------------------
// FLOAT and DOUBLE. Digit by digit in D's own precision: not correctly rounded, but fast
// and the same on every platform.

constexpr uint64_t MAX_FRACTION_FACTOR = 1000000000000000000ULL; // 18 fraction digits count

// Up to this value, x * 10 + digit is an integer that D holds exactly.
template <class D> constexpr uint64_t EXACT_APPEND_LIMIT = ((uint64_t(1) << std::numeric_limits<D>::digits) - 9) / 10;

// decimal * 10 + d, the sum formed in D and truncated back. While the sum stays within D's
// exact integers the integer arithmetic gives the same value without the round trip.
template <class D> inline uint64_t appendFractionDigit(uint64_t decimal, unsigned d) {
    if (decimal <= EXACT_APPEND_LIMIT<D>) {
        return decimal * 10 + d;
    }
    return static_cast<uint64_t>(static_cast<D>(decimal * 10) + static_cast<D>(d));
}

template <class D> inline void applyFraction(D& value, uint64_t decimal, uint64_t factor, bool negative) {
    if (factor >= 2) {
        const D fraction = static_cast<D>(decimal) / static_cast<D>(factor);
        value = negative ? value - fraction : value + fraction;
    }
}

template <class D> inline bool finishFloat(D value, D& result) {
    if (!std::isfinite(value)) {
        return false;
    }
    result = value;
    return true;
}

template <class D> [[gnu::noinline]] bool parseFloatText(const char* data, uint64_t length, D& result) {
    static_assert(std::is_floating_point_v<D>);
    uint64_t pos = 0;
    bool negative = false;
    if (!skipSpaceAndSign(data, length, pos, negative)) {
        return false;
    }

    const uint64_t start = pos;
    // The integer digits: value = value * 10 +/- d with one rounding each (fused explicitly;
    // the build forbids implicit contraction). While every step is exact, that chain equals
    // the integer `whole` with the sign (0 stays +0), which is kept in integers instead.
    uint64_t whole = 0;
    bool wholeExact = true;
    const auto wholeValue = [&]() -> D {
        if (whole == 0) {
            return D(0);
        }
        return negative ? -static_cast<D>(whole) : static_cast<D>(whole);
    };
    D value = 0;
    uint64_t decimal = 0;
    uint64_t factor = 0; // 0 until the point, then 10^(fraction digits counted)
    for (; pos < length; pos++) {
        const char c = data[pos];
        const unsigned d = digitValue(c);
        if (d < 10) {
            if (factor == 0) {
                if (wholeExact) {
                    if (whole <= EXACT_APPEND_LIMIT<D>) {
                        whole = whole * 10 + d;
                        continue;
                    }
                    value = wholeValue();
                    wholeExact = false;
                }
                const D digit = static_cast<D>(d);
                value = std::fma(value, static_cast<D>(10), negative ? -digit : digit);
            } else if (factor < MAX_FRACTION_FACTOR) {
                decimal = appendFractionDigit<D>(decimal, d);
                factor *= 10;
            }
            continue;
        }
        if (c == '.') {
            if (factor != 0) {
                return false;
            }
            factor = 1;
            continue;
        }
        if (wholeExact) {
            value = wholeValue();
            wholeExact = false;
        }
        if (isSpace(c)) {
            if (!onlySpaceFrom(data, length, pos + 1)) {
                return false;
            }
            break;
        }
        if (c == 'e' || c == 'E') {
            if (pos == start || pos + 1 == length) {
                return false;
            }
            uint64_t exponentStart = pos + 1;
            while (exponentStart < length && isSpace(data[exponentStart])) {
                exponentStart++;
            }
            if (exponentStart == length) {
                return false;
            }
            const char* exponentText = data + exponentStart;
            const uint64_t exponentLength = length - exponentStart;
            int64_t exponent;
            const bool read = exponentText[0] == '-' ? parseNegativeDigits(exponentText, exponentLength, exponent)
                                                     : parsePositiveDigits(exponentText, exponentLength, exponent);
            if (!read) {
                return false;
            }
            applyFraction(value, decimal, factor, negative);
            const double power = powerOfTen(exponent);
            if (static_cast<double>(value) > static_cast<double>(NumericLimits<D>::maximum()) / power) {
                return false;
            }
            // A negative value beyond the range becomes an infinity here and fails below.
            return finishFloat(static_cast<D>(power * static_cast<double>(value)), result);
        }
        return false;
    }
    if (wholeExact) {
        value = wholeValue();
    }
    applyFraction(value, decimal, factor, negative);
    return finishFloat(value, result);
}

// Index of the first '.' among the 8 low bytes of word, or 8 when there is none.
inline unsigned firstPointIn(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    const uint64_t x = word ^ (ones * '.');
    // The lowest zero byte of x is exact; borrows only mark bytes above it.
    const uint64_t zeros = (x - ones) & ~x & (ones * 0x80);
    return zeros == 0 ? 8 : static_cast<unsigned>(std::countr_zero(zeros)) / 8;
}

// Splits digits[.digits] (n bytes, no sign) into its integer and fraction digits, each part
// at most MAX_PART digits and the fraction, when there is a point, at least one digit.
// False for any other text.
template <uint64_t MAX_PART>
[[gnu::always_inline]] inline bool splitPlainNumber(const char* p, uint64_t n, uint64_t& whole, uint64_t& decimal,
                                                    uint64_t& fractionDigits) {
    static_assert(MAX_PART >= 7 && MAX_PART <= 8);
    if (n <= 8) {
        // The whole text in one word.
        const uint64_t word = loadUpToEight(p, n);
        const unsigned point = firstPointIn(word);
        if (point >= n) {
            const uint64_t digits = padWithLeadingZeros(word, n);
            if (n > MAX_PART || !isEightDigits(digits)) {
                return false;
            }
            whole = eightDigitsValue(digits);
            fractionDigits = 0;
            return true;
        }
        fractionDigits = n - point - 1;
        if (point == 0 || fractionDigits == 0) {
            return false;
        }
        const uint64_t integerWord = padWithLeadingZeros(word & ((uint64_t(1) << (8 * point)) - 1), point);
        const uint64_t fractionWord = padWithLeadingZeros(word >> (8 * (point + 1)), fractionDigits);
        if (!isEightDigits(integerWord) || !isEightDigits(fractionWord)) {
            return false;
        }
        whole = eightDigitsValue(integerWord);
        decimal = eightDigitsValue(fractionWord);
        return true;
    }
    // Longer: the point must come within the first MAX_PART + 1 bytes.
    const uint64_t word = loadEight(p);
    unsigned point = firstPointIn(word);
    if (point == 8 && !(MAX_PART == 8 && p[8] == '.')) {
        return false;
    }
    fractionDigits = n - point - 1;
    if (point == 0 || point > MAX_PART || fractionDigits == 0 || fractionDigits > MAX_PART) {
        return false;
    }
    const uint64_t integerWord =
        point == 8 ? word : padWithLeadingZeros(word & ((uint64_t(1) << (8 * point)) - 1), point);
    if (!isEightDigits(integerWord) || !tryShortDigitsValue(p + point + 1, fractionDigits, decimal)) {
        return false;
    }
    whole = eightDigitsValue(integerWord);
    return true;
}

template <class D> inline bool parseFloat(const char* data, uint64_t length, D& result) {
    // The common texts [-]digits and [-]digits.digits, with parts short enough that every
    // step of the digit-by-digit reading is exact: then that reading is the integers
    // themselves, combined the same way. Every other text takes the character loop.
    constexpr uint64_t maxPart = std::is_same_v<D, float> ? 7 : 8;
    if (length - 1 < 2 * maxPart + 2) {
        const bool negative = data[0] == '-';
        const uint64_t n = length - (negative ? 1 : 0);
        uint64_t whole;
        uint64_t decimal;
        uint64_t fractionDigits;
        if (n - 1 < 2 * maxPart + 1 &&
            splitPlainNumber<maxPart>(data + (negative ? 1 : 0), n, whole, decimal, fractionDigits)) {
            D value = whole == 0 ? D(0) : (negative ? -static_cast<D>(whole) : static_cast<D>(whole));
            if (fractionDigits > 0) {
                applyFraction(value, decimal, static_cast<uint64_t>(NumericHelper::POWERS_OF_TEN[fractionDigits]),
                              negative);
            }
            result = value;
            return true;
        }
    }
    return parseFloatText<D>(data, length, result);
}

// ---------------------------------------------------------------------------------------
// DECIMAL(width, scale): the text as a decimal number, scaled exactly, without a detour
// through double.

[[noreturn]] inline void unsupportedDecimalScale(int32_t scale) {
    ErrorHandler::errorNotImplemented("DECIMAL scale " + std::to_string(scale) + " outside 0..18 not supported!");
}

// The largest magnitude DECIMAL(width, ...) stored as D takes: below 10^width, and always
// within the storage (a width of 0, the bare DECIMAL, or one beyond the storage's digits is
// bounded by the storage only).
template <class D> inline uint64_t decimalBound(int32_t width, bool negative) {
    const uint64_t storageBound = static_cast<uint64_t>(NumericLimits<D>::maximum()) + (negative ? 1 : 0);
    if (width > 0 && width <= 18) {
        return std::min(storageBound, static_cast<uint64_t>(NumericHelper::POWERS_OF_TEN[width]) - 1);
    }
    return storageBound;
}

// Grammar: [space] [+|-] digits [. [digits]] | . digits, then [e|E [+|-] digits] [space].
// At least one mantissa digit. Fraction digits past the scale round half away from zero.
// The scale has been checked.
template <class D>
[[gnu::noinline]] bool parseDecimalText(const char* data, uint64_t length, int32_t width, int32_t scale, D& result) {
    static_assert(std::is_same_v<D, int16_t> || std::is_same_v<D, int32_t> || std::is_same_v<D, int64_t>);
    uint64_t pos = 0;
    while (pos < length && isSpace(data[pos])) {
        pos++;
    }
    bool negative = false;
    if (pos < length && (data[pos] == '-' || data[pos] == '+')) {
        negative = data[pos] == '-';
        pos++;
    }
    const uint64_t integerStart = pos;
    while (pos < length && digitValue(data[pos]) < 10) {
        pos++;
    }
    const uint64_t integerEnd = pos;
    uint64_t fractionStart = pos;
    uint64_t fractionEnd = pos;
    if (pos < length && data[pos] == '.') {
        pos++;
        fractionStart = pos;
        while (pos < length && digitValue(data[pos]) < 10) {
            pos++;
        }
        fractionEnd = pos;
    }
    const int64_t integerDigits = static_cast<int64_t>(integerEnd - integerStart);
    const int64_t fractionDigits = static_cast<int64_t>(fractionEnd - fractionStart);
    if (integerDigits == 0 && fractionDigits == 0) {
        return false;
    }
    int64_t exponent = 0;
    if (pos < length && (data[pos] == 'e' || data[pos] == 'E')) {
        pos++;
        bool exponentNegative = false;
        if (pos < length && (data[pos] == '-' || data[pos] == '+')) {
            exponentNegative = data[pos] == '-';
            pos++;
        }
        if (pos == length || digitValue(data[pos]) >= 10) {
            return false;
        }
        // Beyond a billion the answer no longer depends on the exponent (0 or too wide);
        // capping keeps the position arithmetic below far from overflow.
        constexpr int64_t cap = 1000000000;
        for (; pos < length && digitValue(data[pos]) < 10; pos++) {
            exponent = std::min<int64_t>(exponent * 10 + digitValue(data[pos]), cap);
        }
        if (exponentNegative) {
            exponent = -exponent;
        }
    }
    if (!onlySpaceFrom(data, length, pos)) {
        return false;
    }

    const uint64_t bound = decimalBound<D>(width, negative);
    const uint64_t boundTenth = bound / 10;
    const unsigned boundLastDigit = static_cast<unsigned>(bound % 10);
    uint64_t magnitude = 0;
    auto push = [&](unsigned d) {
        if (magnitude > boundTenth || (magnitude == boundTenth && d > boundLastDigit)) {
            return false;
        }
        magnitude = magnitude * 10 + d;
        return true;
    };
    // The mantissa digits as one sequence; the scaled value's point falls after `point` of them.
    const int64_t totalDigits = integerDigits + fractionDigits;
    auto digitAt = [&](int64_t i) {
        return digitValue(i < integerDigits ? data[integerStart + i] : data[fractionStart + (i - integerDigits)]);
    };
    const int64_t point = integerDigits + exponent + scale;
    const int64_t kept = std::clamp<int64_t>(point, 0, totalDigits);
    for (int64_t i = 0; i < kept; i++) {
        if (!push(digitAt(i))) {
            return false;
        }
    }
    if (point > totalDigits && magnitude != 0) {
        // Terminates: a nonzero magnitude passes any bound within 19 steps.
        for (int64_t i = totalDigits; i < point; i++) {
            if (!push(0)) {
                return false;
            }
        }
    }
    if (point >= 0 && point < totalDigits && digitAt(point) >= 5) {
        if (magnitude == bound) {
            return false;
        }
        magnitude++;
    }
    result = negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
    return true;
}

template <class D>
inline bool parseDecimal(const char* data, uint64_t length, int32_t width, int32_t scale, D& result) {
    if (scale < 0 || scale > 18) {
        unsupportedDecimalScale(scale);
    }
    // The common text [-]digits[.digits], parts of at most 8 digits and no more fraction
    // digits than the scale: the value is exact without rounding. Every other text takes
    // the general reader.
    if (length - 1 < 18) {
        const bool negative = data[0] == '-';
        const uint64_t n = length - (negative ? 1 : 0);
        uint64_t whole;
        uint64_t decimal = 0;
        uint64_t fractionDigits;
        if (n - 1 < 17 && splitPlainNumber<8>(data + (negative ? 1 : 0), n, whole, decimal, fractionDigits) &&
            fractionDigits <= static_cast<uint64_t>(scale)) {
            __extension__ typedef unsigned __int128 Wide;
            const Wide scaled =
                static_cast<Wide>(whole) * static_cast<uint64_t>(NumericHelper::POWERS_OF_TEN[scale]) +
                (fractionDigits == 0
                     ? 0
                     : static_cast<Wide>(decimal) *
                           static_cast<uint64_t>(
                               NumericHelper::POWERS_OF_TEN[scale - static_cast<int32_t>(fractionDigits)]));
            if (scaled > decimalBound<D>(width, negative)) {
                return false;
            }
            const auto magnitude = static_cast<uint64_t>(scaled);
            result = negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
            return true;
        }
    }
    return parseDecimalText<D>(data, length, width, scale, result);
}

// ---------------------------------------------------------------------------------------
// Formatting

inline ZelkString emptyText() { return ZelkString("", 0); }

// A text of known length: `write` fills exactly `length` bytes. A short text is built on
// the stack and becomes the inline value itself; a long one is reserved in the vector's
// string storage and written there in place, then its prefix is taken.
template <class Write> inline ZelkString makeText(Vector& result, uint64_t length, Write&& write) {
    if (ZelkString::isInlined(static_cast<uint32_t>(length))) {
        char bytes[ZelkString::PREFIX_LENGTH];
        write(bytes);
        return ZelkString(bytes, static_cast<uint32_t>(length));
    }
    ZelkString text = StringVector::emptyString(result, length);
    char* out = text.getDataWriteable();
    write(out);
    out[length] = '\0';
    text.finalize();
    return text;
}

// The two characters of value (0..99) as a 16-bit number, the first in the low byte.
inline uint64_t digitPair(int value) {
    uint16_t pair;
    std::memcpy(&pair, NumericHelper::digits + value * 2, 2);
    return pair;
}

// The ten-character text of a date with a year of 1 to 9999, as the core's date formatting
// writes it: year zero-padded to four digits, '-', month, '-', day.
inline ZelkString isoDateText(int year, int month, int day) {
    using Pair = uint64_t __attribute__((vector_size(16)));
    const Pair text = {digitPair(year / 100) | (digitPair(year % 100) << 16) | (uint64_t('-') << 32) |
                           (digitPair(month) << 40) | (uint64_t('-') << 56),
                       digitPair(day)};
    char bytes[16];
    std::memcpy(bytes, &text, sizeof(bytes));
    return ZelkString(bytes, 10);
}

// Writes the decimal digits of value so that they end just before `end`, two per table
// lookup; returns where they start.
template <class U> inline char* writeDigitsBackwards(U value, char* end) {
    static_assert(std::is_unsigned_v<U>);
    while (value >= 100) {
        const auto pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        end -= 2;
        std::memcpy(end, NumericHelper::digits + pair, 2);
    }
    if (value >= 10) {
        end -= 2;
        std::memcpy(end, NumericHelper::digits + static_cast<unsigned>(value) * 2, 2);
    } else {
        *--end = static_cast<char>('0' + static_cast<unsigned>(value));
    }
    return end;
}

// Writes exactly COUNT digits of value (below 10^COUNT), zero-padded, ending just before `end`.
template <int COUNT, class U> inline void writeFixedDigitsBackwards(U value, char* end) {
    static_assert(std::is_unsigned_v<U>);
    for (int i = 0; i + 2 <= COUNT; i += 2) {
        end -= 2;
        std::memcpy(end, NumericHelper::digits + static_cast<unsigned>(value % 100) * 2, 2);
        value /= 100;
    }
    if constexpr (COUNT % 2 == 1) {
        *--end = static_cast<char>('0' + static_cast<unsigned>(value));
    }
}

// The unsigned type in which S's magnitude is formatted: 32 bits for the narrow types keep
// the divisions cheap.
template <class S> using FormatUnsigned = std::conditional_t<(sizeof(S) <= sizeof(uint32_t)), uint32_t, uint64_t>;

// |value| as an unsigned number, exact also for the signed minimum.
template <class S> inline FormatUnsigned<S> unsignedMagnitude(S value) {
    using U = FormatUnsigned<S>;
    if constexpr (std::is_signed_v<S>) {
        return value < 0 ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    } else {
        return static_cast<U>(value);
    }
}

template <class S> inline bool isNegative(S value) {
    if constexpr (std::is_signed_v<S>) {
        return value < 0;
    } else {
        return false;
    }
}

// The "%f" text of a finite double below 2^43 in magnitude, without the general formatter:
// x * 10^6 is rounded to an integer exactly (ties to even, as printf rounds), then written
// as integer part, point and six digits. False for other values, which are left to it.
class FixedSixText {
    __extension__ typedef unsigned __int128 Wide;

public:
    bool fits(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        negative = (bits >> 63) != 0;
        const auto biasedExponent = static_cast<int>((bits >> 52) & 0x7FF);
        if (biasedExponent >= 1023 + 43) {
            return false; // large, infinite or NaN
        }
        const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
        // value = mantissa / 2^shift; below 2^43 the shift is at least 10.
        const uint64_t mantissa = biasedExponent == 0 ? fraction : fraction | (uint64_t(1) << 52);
        const int shift = biasedExponent == 0 ? 1074 : 1075 - biasedExponent;
        // mantissa * 10^6 < 2^73: with a larger shift the scaled value is below one half.
        micros = 0;
        if (shift < 74) {
            const Wide scaled = static_cast<Wide>(mantissa) * 1000000u;
            micros = static_cast<uint64_t>(scaled >> shift);
            const Wide rest = scaled & ((static_cast<Wide>(1) << shift) - 1);
            const Wide half = static_cast<Wide>(1) << (shift - 1);
            if (rest > half || (rest == half && (micros & 1) != 0)) {
                micros++;
            }
        }
        integerPart = micros / 1000000;
        length = (negative ? 1 : 0) + static_cast<uint64_t>(NumericHelper::unsignedLength(integerPart)) + 7;
        return true;
    }

    uint64_t size() const { return length; }

    void write(char* out) const {
        if (negative) {
            out[0] = '-';
        }
        char* point = out + length - 7;
        writeDigitsBackwards(integerPart, point);
        *point = '.';
        const auto sixDigits = static_cast<unsigned>(micros % 1000000);
        std::memcpy(point + 1, NumericHelper::digits + (sixDigits / 10000) * 2, 2);
        std::memcpy(point + 3, NumericHelper::digits + (sixDigits / 100 % 100) * 2, 2);
        std::memcpy(point + 5, NumericHelper::digits + (sixDigits % 100) * 2, 2);
    }

private:
    bool negative = false;
    uint64_t micros = 0;
    uint64_t integerPart = 0;
    uint64_t length = 0;
};

} // namespace StringCastInternal
} // namespace zelkor
