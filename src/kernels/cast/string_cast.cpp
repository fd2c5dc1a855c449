/*
 * Converts single values between text and integers, floats, decimals, dates and timestamps. Most
 * parsing is handed straight to the inline parsers of the internal header; the whole-number reader
 * instead takes a text apart into sign, digits and a power of ten, then rebuilds the integer
 * against the bound of its type. The formatters first turn the missing-value marker into empty
 * text, and most then work out the exact length and let makeText supply the bytes to fill. Nothing
 * is kept between calls. The explicit instantiations at the end fix the types that callers can
 * link.
 */
#include "kernels/cast/string_cast.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "core/date.hpp"
#include "core/numeric_helper.hpp"
#include "kernels/cast/string_cast_internal.hpp"

namespace zelkor {
namespace StringCast {

using namespace StringCastInternal;

template <class D> bool tryParse(const char* data, uint64_t length, D& result) {
    if constexpr (std::is_floating_point_v<D>) {
        return parseFloat<D>(data, length, result);
    } else {
        return parseInteger<D>(data, length, result);
    }
}

namespace {

// A number text as a sign, its significant digits (no leading zeros; trailing zeros only while they are whole
// digits) and the power of ten that scales them to the value: "-2.50e2" is -, "25", 1. False for a text of
// another form than tryParseWhole takes.
struct DecimalDigits {
    bool negative = false;
    std::string digits;
    // Once a text is read, a negative scale with digits present means a nonzero fraction digit.
    // With no digits the value is zero and the scale says nothing: "0.00" leaves -2.
    int64_t scale = 0;
};

// An exponent of more digits than an int64_t holds ("1e99999999999999999999"): a sign, then digits, then only
// blanks; `far` with its sign. Such a value is zero or lies outside every integer type, as a far one does.
bool isLongExponent(const char* text, uint64_t length, int64_t far, int64_t& exponent) {
    uint64_t pos = 0;
    const bool negative = pos < length && text[pos] == '-';
    pos += pos < length && (text[pos] == '-' || text[pos] == '+') ? 1 : 0;
    const uint64_t first = pos;
    while (pos < length && digitValue(text[pos]) < 10) {
        pos++;
    }
    constexpr uint64_t INT64_DIGITS = 19;
    // Any 18-digit number fits an int64_t, so a shorter text that the exponent readers refused was
    // malformed, not too large.
    if (pos - first < INT64_DIGITS || !onlySpaceFrom(text, length, pos)) {
        return false;
    }
    exponent = negative ? -far : far;
    return true;
}

// Fills `number` as it goes, so its content counts only when true is returned. "12.50e1" collects
// "1250" at scale -2, the exponent makes that -1, and dropping one zero leaves "125" at scale 0.
bool readDecimalDigits(const char* data, uint64_t length, DecimalDigits& number) {
    uint64_t pos = 0;
    if (!skipSpaceAndSign(data, length, pos, number.negative)) {
        return false;
    }
    bool point = false;
    bool anyDigit = false;
    for (; pos < length; pos++) {
        const char c = data[pos];
        if (digitValue(c) < 10) {
            anyDigit = true;
            // Counts zeros that are not stored, too: "0.05" keeps the digit "5" but needs scale
            // -2.
            number.scale -= point ? 1 : 0;
            if (!number.digits.empty() || c != '0') {
                number.digits += c;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // A second point also ends up here and is then refused, being neither an exponent mark
            // nor white space.
            break;
        }
    }
    if (!anyDigit) {
        return false;
    }
    if (pos < length && (data[pos] == 'e' || data[pos] == 'E')) {
        const char* exponentText = data + pos + 1;
        const uint64_t exponentLength = length - pos - 1;
        // Far past any digit count: the sum cannot overflow, and the outcome is the same.
        constexpr int64_t FAR = int64_t(1) << 40;
        int64_t exponent;
        // The length test keeps exponentText[0] inside the text when nothing follows the mark.
        // "1e" is then refused, since isLongExponent finds no digits either.
        const bool read = exponentLength > 0 &&
                          (exponentText[0] == '-' ? parseNegativeDigits(exponentText, exponentLength, exponent)
                                                  : parsePositiveDigits(exponentText, exponentLength, exponent));
        if (!read && !isLongExponent(exponentText, exponentLength, FAR, exponent)) {
            return false;
        }
        number.scale += std::clamp(exponent, -FAR, FAR);
    } else if (!onlySpaceFrom(data, length, pos)) {
        return false;
    }
    // Runs after the exponent is added, because that decides which zeros are fraction digits:
    // "150e-1" becomes "15" at scale 0, while the zeros of "100" stay.
    while (number.scale < 0 && !number.digits.empty() && number.digits.back() == '0') {
        number.digits.pop_back();
        number.scale++;
    }
    return true;
}

} // namespace

template <class D> bool tryParseWhole(const char* data, uint64_t length, D& result) {
    static_assert(std::is_integral_v<D>);
    DecimalDigits number;
    if (!readDecimalDigits(data, length, number)) {
        return false;
    }
    // Comes before the scale test, since a zero such as "0.00" may carry a negative scale. It also
    // lets "-0" through for unsigned types.
    if (number.digits.empty()) {
        result = 0;
        return true;
    }
    // Trailing fraction zeros are gone by now, so what remains is a real fraction: "2.5" is "25"
    // at scale -1.
    if (number.scale < 0) {
        return false;
    }
    // The negative side reaches one further for signed types (128 for int8_t) and is 0 for
    // unsigned ones, where "-1" must fail.
    const uint64_t bound = number.negative ? NEGATIVE_BOUND<D> : POSITIVE_BOUND<D>;
    uint64_t magnitude = 0;
    for (char c : number.digits) {
        const unsigned d = digitValue(c);
        // Tests magnitude * 10 + d against the bound without forming it, so nothing wraps. The
        // first half keeps bound - d from going below zero. For int8_t, "128" stops at 12 > (127 -
        // 8) / 10 = 11; "-128" passes, as (128 - 8) / 10 is 12.
        if (bound < d || magnitude > (bound - d) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + d;
    }
    // The scale can be as large as 2^40, but the loop stays short: the magnitude is at least 1
    // here, and no 64-bit bound allows more than 19 multiplications by ten.
    for (int64_t raise = 0; raise < number.scale; raise++) {
        if (magnitude > bound / 10) {
            return false;
        }
        magnitude *= 10;
    }
    // Negated in unsigned arithmetic, so the signed minimum needs no positive counterpart: 128
    // wraps to 2^64 - 128, which converts to -128.
    result = number.negative ? static_cast<D>(static_cast<int64_t>(0 - magnitude)) : static_cast<D>(magnitude);
    return true;
}

// Tests no bound, so "1e30" is true here although no integer type of tryParseWhole holds it.
bool isWholeNumberText(const char* data, uint64_t length) {
    DecimalDigits number;
    return readDecimalDigits(data, length, number) && (number.digits.empty() || number.scale >= 0);
}

template <class D> bool tryParseDecimal(const char* data, uint64_t length, int32_t width, int32_t scale, D& result) {
    return parseDecimal<D>(data, length, width, scale, result);
}

template <class S> ZelkString formatInteger(S value, Vector& result) {
    static_assert(std::is_integral_v<S>);
    if (value == NumericLimits<S>::maximum()) {
        return emptyText();
    }
    const bool negative = isNegative(value);
    const auto magnitude = unsignedMagnitude(value);
    // Must be exact: the digits are written backwards from out + length and have to meet the sign
    // at out[0]. For -42 it is 3, with '4' and '2' landing in out[1] and out[2].
    const uint64_t length = static_cast<uint64_t>(NumericHelper::unsignedLength(magnitude)) + (negative ? 1 : 0);
    return makeText(result, length, [&](char* out) {
        writeDigitsBackwards(magnitude, out + length);
        if (negative) {
            out[0] = '-';
        }
    });
}

template <class S> ZelkString formatFloat(S value, Vector& result) {
    static_assert(std::is_floating_point_v<S>);
    if (value == NumericLimits<S>::maximum()) {
        return emptyText();
    }
    FixedSixText fixed;
    // fits() also computes the digits and the length, so it has to succeed before size() and
    // write() are used. Widening a float to double is exact, which lets both types share this
    // path.
    if (fixed.fits(static_cast<double>(value))) {
        return makeText(result, fixed.size(), [&](char* out) { fixed.write(out); });
    }
    // Large values, infinities and NaN. The longest text, -DBL_MAX, is 317 characters; its
    // length is only known once the digits are: format on the stack, then copy once.
    char buffer[352];
    const auto written =
        std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value), std::chars_format::fixed, 6);
    // std::to_chars writes no terminating NUL; the length comes from the end pointer it returns.
    return StringVector::addString(result, buffer, static_cast<uint64_t>(written.ptr - buffer));
}

namespace {

constexpr uint64_t powerOfTenConstant(int exponent) {
    return exponent == 0 ? 1 : 10 * powerOfTenConstant(exponent - 1);
}

// One formatter per scale, so that splitting off the fraction divides by a constant.
template <int SCALE, class U> ZelkString formatDecimalAtScale(U magnitude, bool negative, Vector& result) {
    constexpr uint64_t power = powerOfTenConstant(SCALE);
    U major = 0;
    U minor = magnitude;
    // When 10^SCALE does not fit U, any magnitude is smaller than it, so the integer part stays 0
    // and all digits belong to the fraction. For 32-bit U this starts at scale 10. Dividing there
    // would use a truncated power.
    if constexpr (power <= std::numeric_limits<U>::max()) {
        major = magnitude / static_cast<U>(power);
        minor = magnitude % static_cast<U>(power);
    }
    const uint64_t length =
        (negative ? 1 : 0) + static_cast<uint64_t>(NumericHelper::unsignedLength(major)) + (SCALE > 0 ? SCALE + 1 : 0);
    return makeText(result, length, [&](char* out) {
        // Filled from the back: fraction, point, integer part, sign. For -12345 at scale 2 the
        // length is 7: "45" goes to out[5], the point to out[4], "123" to out[1] and '-' to
        // out[0].
        char* end = out + length;
        if constexpr (SCALE > 0) {
            writeFixedDigitsBackwards<SCALE>(minor, end);
            end -= SCALE + 1;
            *end = '.';
        }
        writeDigitsBackwards(major, end);
        if (negative) {
            out[0] = '-';
        }
    });
}

template <class U> using DecimalFormatter = ZelkString (*)(U, bool, Vector&);

// Expands the sequence into a table whose entry i is the formatter for scale i, so the sequence
// has to start at 0 and run without gaps.
template <class U, int... SCALES> constexpr auto decimalFormatters(std::integer_sequence<int, SCALES...>) {
    return std::array<DecimalFormatter<U>, sizeof...(SCALES)>{&formatDecimalAtScale<SCALES, U>...};
}

} // namespace

template <class S> ZelkString formatDecimal(S value, int32_t scale, Vector& result) {
    static_assert(std::is_same_v<S, int16_t> || std::is_same_v<S, int32_t> || std::is_same_v<S, int64_t>);
    using U = FormatUnsigned<S>;
    // Nineteen entries, for scales 0 to 18; the range check below must match this count.
    static constexpr auto formatters = decimalFormatters<U>(std::make_integer_sequence<int, 19>());
    // Tested before the scale, so a marker gives empty text even with a scale that would otherwise
    // raise.
    if (value == NumericLimits<S>::maximum()) {
        return emptyText();
    }
    // Guards the table index; unsupportedDecimalScale does not return.
    if (scale < 0 || scale > 18) {
        unsupportedDecimalScale(scale);
    }
    return formatters[static_cast<size_t>(scale)](unsignedMagnitude(value), value < 0, result);
}

ZelkString formatDate(int32_t date, Vector& result) {
    if (date == NumericLimits<int32_t>::maximum()) {
        return emptyText();
    }
    int parts[3];
    Date::convert(date, parts[0], parts[1], parts[2]);
    // isoDateText has room for exactly four year digits and no BC suffix, so other years take the
    // general writer.
    if (parts[0] >= 1 && parts[0] <= 9999) {
        // The common YYYY-MM-DD, assembled in registers: the string value then reads it from
        // one store instead of stalling on the pieces a byte-wise writer leaves.
        return isoDateText(parts[0], parts[1], parts[2]);
    }
    uint64_t yearLength;
    bool addBC;
    // Also sets yearLength and addBC, which Date::format needs, so it has to run first.
    const uint64_t length = Date::length(parts, yearLength, addBC);
    return makeText(result, length, [&](char* out) { Date::format(out, parts, yearLength, addBC); });
}

ZelkString formatTimestamp(int64_t timestamp, Vector& result) {
    if (timestamp == NumericLimits<int64_t>::maximum()) {
        return emptyText();
    }
    int32_t day;
    int64_t timeOfDay;
    // Splits off the day first; the two parts are then broken down separately, by Date::convert
    // and by the four-part overload of Timestamp::convert.
    Timestamp::convert(timestamp, day, timeOfDay);
    int dateParts[3];
    Date::convert(day, dateParts[0], dateParts[1], dateParts[2]);
    int timeParts[4];
    Timestamp::convert(timeOfDay, timeParts[0], timeParts[1], timeParts[2], timeParts[3]);

    uint64_t yearLength;
    bool addBC;
    const uint64_t dateLength = Date::length(dateParts, yearLength, addBC);
    char microDigits[6];
    // Fills microDigits as well as giving the length; Timestamp::format reads both afterwards.
    const uint64_t timeLength = Timestamp::length(timeParts, microDigits);
    const uint64_t length = dateLength + 1 + timeLength;

    // Each writer gets its own stretch, so the two lengths must be those computed above. A
    // four-digit year with whole seconds takes 10 + 1 + 8 = 19 bytes, and the time starts at
    // out[11].
    return makeText(result, length, [&](char* out) {
        Date::format(out, dateParts, yearLength, addBC);
        out[dateLength] = ' ';
        Timestamp::format(out + dateLength + 1, timeLength, timeParts, microDigits);
    });
}

#define ZELKOR_STRING_CAST_PARSE(D) template bool tryParse<D>(const char*, uint64_t, D&);
// Integers get tryParseWhole on top of tryParse; its static_assert would reject float and double,
// which therefore use the plain macro.
#define ZELKOR_STRING_CAST_PARSE_INTEGER(D)                                                                            \
    ZELKOR_STRING_CAST_PARSE(D)                                                                                        \
    template bool tryParseWhole<D>(const char*, uint64_t, D&);
ZELKOR_STRING_CAST_PARSE_INTEGER(int8_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(int16_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(int32_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(int64_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(uint8_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(uint16_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(uint32_t)
ZELKOR_STRING_CAST_PARSE_INTEGER(uint64_t)
ZELKOR_STRING_CAST_PARSE(float)
ZELKOR_STRING_CAST_PARSE(double)
#undef ZELKOR_STRING_CAST_PARSE_INTEGER
#undef ZELKOR_STRING_CAST_PARSE

#define ZELKOR_STRING_CAST_DECIMAL(D)                                                                                  \
    template bool tryParseDecimal<D>(const char*, uint64_t, int32_t, int32_t, D&);                                     \
    template ZelkString formatDecimal<D>(D, int32_t, Vector&);
ZELKOR_STRING_CAST_DECIMAL(int16_t)
ZELKOR_STRING_CAST_DECIMAL(int32_t)
ZELKOR_STRING_CAST_DECIMAL(int64_t)
#undef ZELKOR_STRING_CAST_DECIMAL

#define ZELKOR_STRING_CAST_FORMAT_INTEGER(S) template ZelkString formatInteger<S>(S, Vector&);
ZELKOR_STRING_CAST_FORMAT_INTEGER(int8_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(int16_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(int32_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(int64_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(uint8_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(uint16_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(uint32_t)
ZELKOR_STRING_CAST_FORMAT_INTEGER(uint64_t)
#undef ZELKOR_STRING_CAST_FORMAT_INTEGER

template ZelkString formatFloat<float>(float, Vector&);
template ZelkString formatFloat<double>(double, Vector&);

} // namespace StringCast
} // namespace zelkor
