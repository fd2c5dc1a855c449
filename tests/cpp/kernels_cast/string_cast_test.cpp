// Text <-> number conversions of the cast kernels, one value at a time.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/date.hpp"
#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "core/vector.hpp"
#include "core/zelk_string.hpp"
#include "kernels/cast/string_cast.hpp"
#include "kernels/cast/string_cast_internal.hpp"

#include "test_support.hpp"

using namespace zelkor;
using zelkor::testing_support::ExactBytes;

namespace {

// Runs the parser on a pointer and a length, with no terminator to rely on. result holds a usable
// value only when this returns true.
template <class D> bool parseText(const std::string& text, D& result) {
    ExactBytes bytes(text);
    return StringCast::tryParse<D>(bytes.data(), bytes.size(), result);
}

// The DECIMAL counterpart of parseText. The result is the unscaled integer, so "1.5" at scale 1
// gives 15.
template <class D> bool parseDecimalText(const std::string& text, int32_t width, int32_t scale, D& result) {
    ExactBytes bytes(text);
    return StringCast::tryParseDecimal<D>(bytes.data(), bytes.size(), width, scale, result);
}

// A row of a parser table: the text and the value it gives, or nullopt when it fails.
template <class D> struct ParseRow {
    std::string text;
    std::optional<D> expected;
};

// Compares the value only for texts that should parse; what a failed parse leaves in it is not
// checked. The ASSERT leaves just this helper, so one wrong verdict skips the remaining rows of
// its table while the calling test goes on to the next table.
template <class D> void expectParses(const std::vector<ParseRow<D>>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE("text \"" + row.text + "\"");
        D value{};
        const bool ok = parseText<D>(row.text, value);
        ASSERT_EQ(ok, row.expected.has_value());
        if (ok) {
            EXPECT_EQ(value, *row.expected);
        }
    }
}

// Calls f once per numeric type with a zero of that type. Callers take the argument by value and
// recover the type with decltype(tag); the value itself is meaningless.
template <class F> void forEachNumericType(F&& f) {
    f(int8_t{});
    f(int16_t{});
    f(int32_t{});
    f(int64_t{});
    f(uint8_t{});
    f(uint16_t{});
    f(uint32_t{});
    f(uint64_t{});
    f(float{});
    f(double{});
}

// These overloads are chosen by the argument's type alone, so typeName(D{}) names D in a failure
// message.
std::string typeName(int8_t) { return "int8"; }
std::string typeName(int16_t) { return "int16"; }
std::string typeName(int32_t) { return "int32"; }
std::string typeName(int64_t) { return "int64"; }
std::string typeName(uint8_t) { return "uint8"; }
std::string typeName(uint16_t) { return "uint16"; }
std::string typeName(uint32_t) { return "uint32"; }
std::string typeName(uint64_t) { return "uint64"; }
std::string typeName(float) { return "float"; }
std::string typeName(double) { return "double"; }

// The formatters take a vector because texts too long to be stored inline live in its string
// storage. The vector must therefore outlive each ZelkString made with it.
Vector stringVector() { return Vector(LogicalType(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE); }

// What a formatted value reads back as, checked also against a string made from the
// same text another way: operator== compares the 11-byte prefix of long strings first,
// so a text written in place without a fresh prefix compares unequal.
void expectText(const ZelkString& actual, const std::string& expected) {
    EXPECT_EQ(actual.getString(), expected);
    EXPECT_EQ(actual.getLength(), expected.size());
    // Besides the bytes, this catches a stale prefix: getString alone would not notice one, while
    // comparisons in the engine would.
    EXPECT_TRUE(actual == ZelkString(expected.data(), static_cast<uint32_t>(expected.size())))
        << "prefix of \"" << expected << "\" is stale";
    EXPECT_EQ(actual.c_str()[actual.getLength()], '\0') << "no NUL after \"" << expected << "\"";
}

// The reference for formatFloat. The longest text is that of -DBL_MAX, with 317 characters, so 400
// bytes hold it and the terminator. A float argument widens to double without loss.
std::string printfFixed(double value) {
    char buffer[400];
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

// ---------------------------------------------------------------------------------------
// Text -> number

TEST(StringCastParseAllTypes, NonNumbersFailForEveryType) {
    const std::vector<std::string> texts = {
        "",    "  ",   "\t\n\v\f\r", "-",     "+",   "--1", "+-1",   "-+1", "e5",    "-e5",   "+e5",  "E5",
        "1e",  "1e+",  "1e-",        "0e400", "abc", "1a",  "a1",    "1 2", "- 5",   "1-",    "0x10", "1,000",
        "1_0", "1e5x", "1e5.",       "1e1.5", "inf", "nan", "1.2.3", "++1", "1e--1", "1e+-1", "\x01", "1\xff"};
    // Each text must fail for integer and floating types alike; forms on which the two disagree,
    // such as "1.5" or "1e 5", belong in the tables further down. "0e400" fails as a float because
    // 0 times an infinite power is NaN. "inf" and "nan" fail too, although formatFloat writes
    // them.
    for (const auto& text : texts) {
        forEachNumericType([&](auto tag) {
            using D = decltype(tag);
            D value{};
            EXPECT_FALSE(parseText<D>(text, value)) << typeName(tag) << " accepted \"" << text << "\"";
        });
    }
    // A NUL inside the length is just another character.
    forEachNumericType([&](auto tag) {
        using D = decltype(tag);
        D value{};
        // The explicit length 2 is needed, since a string built from the literal alone would stop
        // at the NUL and hold just "1".
        EXPECT_FALSE(parseText<D>(std::string("1\0", 2), value)) << typeName(tag);
    });
}

TEST(StringCastParseAllTypes, SignsAndWhiteSpaceAroundZero) {
    // A sign followed by blanks reads as 0; white space of every kind surrounds a number.
    const std::vector<std::string> zeros = {"0", "+ ", "- ", "-\t\n", "-0", "+0", " 0 ", "\v\f0\r", "000", "-000  "};
    for (const auto& text : zeros) {
        forEachNumericType([&](auto tag) {
            using D = decltype(tag);
            // Starts at 1 so that a parser that returns true without storing anything is caught.
            D value = D(1);
            ASSERT_TRUE(parseText<D>(text, value)) << typeName(tag) << " \"" << text << "\"";
            EXPECT_EQ(value, D(0)) << typeName(tag) << " \"" << text << "\"";
            if constexpr (std::is_floating_point_v<D>) {
                // A minus before zero leaves no trace: in the step-by-step reading -0 is added to
                // +0, and that sum is +0.
                EXPECT_FALSE(std::signbit(value)) << typeName(tag) << " \"" << text << "\" gave -0";
            }
        });
    }
    forEachNumericType([&](auto tag) {
        using D = decltype(tag);
        D value{};
        ASSERT_TRUE(parseText<D>(" 42\t\n", value)) << typeName(tag);
        EXPECT_EQ(value, D(42)) << typeName(tag);
        ASSERT_TRUE(parseText<D>("+7", value)) << typeName(tag);
        EXPECT_EQ(value, D(7)) << typeName(tag);
        ASSERT_TRUE(parseText<D>("0099", value)) << typeName(tag);
        EXPECT_EQ(value, D(99)) << typeName(tag);
        ASSERT_TRUE(parseText<D>("1E1", value)) << typeName(tag);
        EXPECT_EQ(value, D(10)) << typeName(tag);
    });
}

TEST(StringCastParseInteger, DecimalPointFailsAndExponentMustGiveAWholeNumber) {
    // The limits are applied to the final value and not to the digits before the exponent: 12e1 is
    // 120 and fits, -13e1 is -130 and does not. Likewise 120e-1 is the whole number 12, while
    // 15e-1 is 1.5 and fails. A blank between the exponent and its digits fails here, though the
    // floating-point reader takes it.
    expectParses<int8_t>({
        {"127", 127},
        {"-128", -128},
        {"128", std::nullopt},
        {"-129", std::nullopt},
        {"1000", std::nullopt},
        {"1.0", std::nullopt},
        {"5.", std::nullopt},
        {".5", std::nullopt},
        {"1e2", 100},
        {"2e2", std::nullopt},
        // A text whose value is not a whole number is no integer; a whole one is, whatever its form.
        {"15e-1", std::nullopt},
        {"-15e-1", std::nullopt},
        {"19e-1", std::nullopt},
        {"1e-5", std::nullopt},
        {"10e-1", 1},
        {"-30e-1", -3},
        {"120e-1", 12},
        {"0e-400", 0},
        {"-0e-1", 0},
        {"1e-1 ", std::nullopt},
        {"100e-2 ", 1},
        {"1e+2", 100},
        {"1e2 ", 100},
        {"1e 5", std::nullopt},
        {"1e- 1", std::nullopt},
        {"-128e0", -128},
        {"-129e0", std::nullopt},
        {"-13e1", std::nullopt},
        {"12e1", 120},
        {"1e1 x", std::nullopt},
        // The exponent reader takes blanks after its digits, and blanks alone as exponent 0.
        {"1e ", 1},
        {"1e+ ", 1},
        {"3e- ", 3},
    });
    // "2e2" failed for int8_t only because of its range; here the same text gives 200. "1e 5"
    // still fails by its form, whatever the range.
    expectParses<int16_t>({
        {"32767", 32767},
        {"-32768", -32768},
        {"32768", std::nullopt},
        {"-32769", std::nullopt},
        {"2e2", 200},
        {"1e4 ", 10000},
        {"1e5", std::nullopt},
        {"1e 5", std::nullopt},
    });
    // A second minus inside the text ends the number, so a date is refused and not read as 2019.
    expectParses<int32_t>({
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"18000", 18000},
        {"2019-04-13", std::nullopt},
        {"99999999999", std::nullopt},
    });
    // "9223372036854775800e-2" must give 92233720368547758, which no double holds since doubles
    // are 16 apart at that size; the row thus pins an exact division. The last rows put the
    // exponent at and beyond the limits of int64_t, where only a zero before it still gives a
    // value.
    expectParses<int64_t>({
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1e18", 1000000000000000000LL},
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"1e-400", std::nullopt},
        {"9223372036854775800e-2", 92233720368547758LL},
        // 2^63 as a double passes the range test and saturates.
        {"9223372036854775807e0", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808e0", std::numeric_limits<int64_t>::min()},
        {"1e9223372036854775807", std::nullopt},
        {"1e9223372036854775808", std::nullopt},
        {"1e-9223372036854775808", std::nullopt},
        {"0e-9223372036854775808", 0},
        {"1e-9223372036854775809", std::nullopt},
    });
}

// tryParseWhole: a point is taken when the value is whole, exactly at any length and at the bounds.
template <class D> void expectWhole(const std::vector<ParseRow<D>>& rows) {
    // Same procedure as expectParses, but through tryParseWhole, so the two tables can give
    // different answers for one text: "3.0" is 3 here and fails in tryParse.
    for (const auto& row : rows) {
        SCOPED_TRACE("text \"" + row.text + "\"");
        ExactBytes bytes(row.text);
        D value{};
        const bool ok = StringCast::tryParseWhole<D>(bytes.data(), bytes.size(), value);
        ASSERT_EQ(ok, row.expected.has_value());
        if (ok) {
            EXPECT_EQ(value, *row.expected);
        }
    }
}

TEST(StringCastParseWhole, APointIsTakenWhenTheValueIsWhole) {
    // The exponent moves the point before the value is judged: 1.5e1 is 15, 0.01e1 is 0.1 and
    // fails. 1.000000000000000000001 would become 1 as a double, so its refusal shows that the
    // digits are checked exactly. An exponent too long for int64_t still has to be well formed,
    // even after a zero.
    expectWhole<int8_t>({
        {"1.5e1", 15},     {"-1.5e1", -15},  {"1.5E+1", 15},   {" +1.50e1 ", 15}, {"3.0", 3},
        {"3.", 3},         {".5e1", 5},      {"127.0", 127},   {"-128.00", -128}, {"1.28e2", std::nullopt},
        {"-1.29e2", std::nullopt},           {"1.5e0", std::nullopt},              {"1.5", std::nullopt},
        {"0.1e1", 1},      {"0.01e1", std::nullopt},           {"1.000000000000000000001", std::nullopt},
        {"100.0e-2", 1},   {"0.0", 0},       {"-0.0", 0},      {"0.0e-400", 0},   {"0.000e9223372036854775807", 0},
        {".", std::nullopt},                 {"", std::nullopt}, {"1.2.3", std::nullopt}, {"1.5e", std::nullopt},
        {"1.5e1.0", std::nullopt},           {"1.5 e1", std::nullopt},             {"x1.5e1", std::nullopt},
        {"1.5e9223372036854775807", std::nullopt},             {"1.5e-9223372036854775808", std::nullopt},
        // Exponents longer than an int64_t: the value is zero or far outside the type.
        {"0e99999999999999999999", 0},       {"0.0e-99999999999999999999", 0}, {"1e99999999999999999999", std::nullopt},
        {"1e-99999999999999999999", std::nullopt},             {"1e+99999999999999999999 ", std::nullopt},
        {"0e99999999999999999999x", std::nullopt},             {"0e--99999999999999999999", std::nullopt},
        // Plain integer texts give what tryParse gives.
        {"42", 42},        {"1e2", 100},     {"120e-1", 12},   {"15e-1", std::nullopt}, {"128", std::nullopt},
    });
    // For an unsigned type a minus is accepted only before a zero value, with or without a point.
    expectWhole<uint8_t>({{"2.55e2", 255}, {"2.56e2", std::nullopt}, {"-0.0", 0}, {"-1.0", std::nullopt}});
    expectWhole<int16_t>({{"3.2767e4", 32767}, {"-3.2768e4", -32768}, {"3.2768e4", std::nullopt}});
    // The bound is exact here: one above INT64_MAX fails when written with a point and an
    // exponent, where tryParse saturates 2^63 reached through a double.
    expectWhole<int64_t>({
        {"9.223372036854775807e18", std::numeric_limits<int64_t>::max()},
        {"-9.223372036854775808e18", std::numeric_limits<int64_t>::min()},
        {"9.223372036854775808e18", std::nullopt},
        {"9223372036854775807.000", std::numeric_limits<int64_t>::max()},
        {"1.0e18", 1000000000000000000LL},
        {"1.0e19", std::nullopt},
    });
    // 2^63 lies beyond int64_t but inside uint64_t, so the last row shows that the value is not
    // collected in a signed 64-bit integer on the way.
    expectWhole<uint64_t>({
        {"1.8446744073709551615e19", std::numeric_limits<uint64_t>::max()},
        {"1.8446744073709551616e19", std::nullopt},
        {"9.223372036854775808e18", uint64_t(1) << 63},
    });
    // isWholeNumberText judges the text without any target type, so 1.5e400 is whole although no
    // integer type could hold it. A malformed text is not whole, even with an exponent too long to
    // read as a number.
    for (const auto& [text, whole] : std::vector<std::pair<std::string, bool>>{
             {"1.5e1", true}, {"1.5e0", false}, {"1.5e400", true}, {"1e-400", false}, {"0.0e-400", true},
             {"123456789012345678901.5", false}, {"123456789012345678901.50e1", true}, {"abc", false},
             {"1e99999999999999999999", true}, {"1e-99999999999999999999", false}, {"0e-99999999999999999999", true},
             {"1e9999999999999999999x", false}}) {
        EXPECT_EQ(StringCast::isWholeNumberText(text.data(), text.size()), whole) << text;
    }
}

TEST(StringCastParseInteger, UnsignedTakesOnlyZeroAfterMinus) {
    // The minus is judged with the value and not by itself: "-0e5" is zero and passes, "-1e-1" is
    // -0.1 and fails, and "-05" fails since leading zeros do not change the 5.
    expectParses<uint8_t>({
        {"255", 255},
        {"256", std::nullopt},
        {"-0", 0},
        {"-00", 0},
        {"-5", std::nullopt},
        {"-05", std::nullopt},
        {"-0e5", 0},
        {"-1e-1", std::nullopt},
        {"255e0", 255},
        {"26e1", std::nullopt},
    });
    expectParses<uint16_t>({{"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt}});
    expectParses<uint32_t>({{"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt}});
    // 1e19 fits here but not in int64_t, and 2e19 passes the limit of about 1.8e19.
    expectParses<uint64_t>({
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", 0},
        {"18446744073709551615e0", std::numeric_limits<uint64_t>::max()},
        {"2e19", std::nullopt},
        {"1e19", 10000000000000000000ULL},
    });
}

// Every int8/int16/uint8/uint16 value and its neighbours outside the range: exactly the
// values inside parse, to themselves.
template <class D> void expectWholeRangeRoundTrips() {
    // The bounds are widened to int64_t so that the loop can step 300 values beyond either end:
    // int8_t runs from -428 to 427. For the unsigned types the lower extension covers negative
    // numbers.
    const int64_t low = static_cast<int64_t>(std::numeric_limits<D>::min());
    const int64_t high = static_cast<int64_t>(std::numeric_limits<D>::max());
    for (int64_t v = low - 300; v <= high + 300; v++) {
        D value{};
        const bool ok = parseText<D>(std::to_string(v), value);
        ASSERT_EQ(ok, v >= low && v <= high) << typeName(D{}) << " " << v;
        if (ok) {
            ASSERT_EQ(static_cast<int64_t>(value), v);
        }
    }
}

TEST(StringCastParseInteger, NarrowTypesAcceptExactlyTheirRange) {
    expectWholeRangeRoundTrips<int8_t>();
    expectWholeRangeRoundTrips<uint8_t>();
    expectWholeRangeRoundTrips<int16_t>();
    expectWholeRangeRoundTrips<uint16_t>();
}

TEST(StringCastParseInteger, WideTypesRoundTripRandomValues) {
    // A fixed seed makes each run use the same values, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; i++) {
        // The random shift spreads the values over all bit lengths. Without it nearly all of them
        // would have 19 or 20 digits and short numbers would hardly occur.
        const uint64_t bits = random() >> (random() % 64);
        int64_t signedValue = static_cast<int64_t>(bits) * ((i & 1) ? -1 : 1);
        int64_t parsedSigned = 0;
        ASSERT_TRUE(parseText<int64_t>(std::to_string(signedValue), parsedSigned)) << signedValue;
        ASSERT_EQ(parsedSigned, signedValue);
        uint64_t parsedUnsigned = 0;
        ASSERT_TRUE(parseText<uint64_t>(std::to_string(bits), parsedUnsigned)) << bits;
        ASSERT_EQ(parsedUnsigned, bits);
        // Keeps the low 32 bits, which as int32_t may come out negative, so both signs occur
        // whatever the sign of the 64-bit value.
        const auto narrow = static_cast<int32_t>(bits);
        int32_t parsed32 = 0;
        ASSERT_TRUE(parseText<int32_t>(std::to_string(narrow), parsed32)) << narrow;
        ASSERT_EQ(parsed32, narrow);
        const auto narrowUnsigned = static_cast<uint32_t>(bits);
        uint32_t parsedU32 = 0;
        ASSERT_TRUE(parseText<uint32_t>(std::to_string(narrowUnsigned), parsedU32)) << narrowUnsigned;
        ASSERT_EQ(parsedU32, narrowUnsigned);
    }
}

TEST(StringCastParseFloat, PointsSignsAndExponents) {
    // Blanks in the exponent follow their own rule: "1e 5" is 100000 and "1e+ " takes an empty
    // exponent as 0, but "1e " without a sign fails, although the integer reader accepts it as 1.
    // A lone "." counts as 0.
    expectParses<float>({
        {"1.0", 1.0f},
        {"5.", 5.0f},
        {".5", 0.5f},
        {".", 0.0f},
        {"-2.5", -2.5f},
        {"0.1", 0.1f},
        {"1e38", 1e38f},
        {"1e39", std::nullopt},
        {"-1e39", std::nullopt},
        {"1e-5", 1e-5f},
        {"1e 5", 100000.0f},
        {".e5", 0.0f},
        {"1e5 ", 100000.0f},
        {"1e 5 x", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"1e5.0", std::nullopt},
        {"2.5E+1", 25.0f},
        {"-2.5e-1", -0.25f},
        {"1e+ ", 1.0f},
        {"1e- ", 1.0f},
        {"1e ", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        // Accumulated in float, one rounding per digit, fraction digits too: the eighth
        // fraction digit here takes the sum past 2^24, where float rounds it.
        {"16777217", 16777216.0f},
        {"0.167772170", 167772160.0f / 1000000000.0f},
        // Beyond float's range digit by digit: the sum becomes infinite and fails.
        {std::string(39, '9'), std::nullopt},
        {"-" + std::string(39, '9'), std::nullopt},
    });
    // "1e-400" succeeds with 0 because the power of ten underflows, while "0e400" fails because 0
    // times infinity is NaN. 9007199254740993 is 2^53 + 1, a tie that rounds to the even 2^53.
    expectParses<double>({
        {"1.0", 1.0},
        {"1e308", 1e308},
        {"1e309", std::nullopt},
        {"-1e309", std::nullopt},
        {"1e 5", 100000.0},
        {"0e400", std::nullopt},
        {"1e-400", 0.0},
        {"123.456", 123.0 + 456.0 / 1000.0},
        {"-123.456", -123.0 - 456.0 / 1000.0},
        {"16777217", 16777217.0},
        {"9007199254740993", 9007199254740992.0},
        {"0.90071992547409930", 90071992547409920.0 / 1e17},
        // Only the first 18 of 20 fraction digits count.
        {"0.00000000000000000099", 0.0},
        {"0.00000000000000000199", 1.0 / 1e18},
        {"7.000000000000000000000001", 7.0},
    });
    // Starts as a nonzero number, so an untouched result cannot be taken for a parsed zero by
    // someone reading the failure output.
    float negativeZero = 1.0f;
    ASSERT_TRUE(parseText<float>("-0", negativeZero));
    EXPECT_FALSE(std::signbit(negativeZero)) << "-0 gives positive zero";
}

// Number-like texts of every shape: white space, signs, long digit runs, points,
// exponents with and without blanks, and now and then a stray character.
class TextGenerator {
public:
    // The seed fixes the sequence of texts. All choices draw from one generator, so adding or
    // reordering a draw in next() changes every text after it.
    explicit TextGenerator(uint64_t seed) : random(seed) {}

    std::string next() {
        std::string text;
        appendSpaces(text);
        const auto sign = below(4);
        if (sign == 1) {
            text += '-';
        } else if (sign == 2) {
            text += '+';
        }
        // The digit count can be 0, so a bare sign, a lone point and an empty text all occur,
        // beside well-formed numbers.
        appendDigits(text, digitCount());
        if (below(2) == 0) {
            text += '.';
            appendDigits(text, digitCount());
        }
        if (below(5) == 0) {
            text += below(2) == 0 ? 'e' : 'E';
            // Once in ten exponents a blank follows the letter, a form on which the integer and
            // floating-point readers differ.
            if (below(10) == 0) {
                text += ' ';
            }
            const auto exponentSign = below(3);
            if (exponentSign == 1) {
                text += '-';
            } else if (exponentSign == 2) {
                text += '+';
            }
            // Up to four digits allow exponents as large as 9999, far outside double's range, and
            // none at all gives an unfinished exponent.
            appendDigits(text, below(5));
        }
        appendSpaces(text);
        if (below(20) == 0) {
            static const char stray[] = "x.-+eE 0\t";
            // The position may be either end of the text or any place between. sizeof(stray) - 1
            // leaves the array's terminator out of the choice.
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(below(text.size() + 1)),
                        stray[below(sizeof(stray) - 1)]);
        }
        return text;
    }

private:
    // n must not be 0. The slight bias of the remainder does not matter for making test texts.
    uint64_t below(uint64_t n) { return random() % n; }
    // Mostly short, sometimes past every fast path and past 18 fraction digits.
    uint64_t digitCount() { return below(4) == 0 ? below(25) : below(10); }
    void appendDigits(std::string& text, uint64_t count) {
        for (uint64_t i = 0; i < count; i++) {
            // A third of the digits are forced to 0, which makes leading zeros and runs of zeros
            // common.
            text += static_cast<char>('0' + (below(3) == 0 ? 0 : below(10)));
        }
    }
    void appendSpaces(std::string& text) {
        static const char spaces[] = " \t\n\r";
        // Five times in six nothing is added, otherwise one to three blanks.
        for (uint64_t i = below(6) < 5 ? 0 : below(3) + 1; i > 0; i--) {
            text += spaces[below(4)];
        }
    }

    std::mt19937_64 random;
};

// The floating-point reading exactly as the engine defines it, step by step: digits folded
// in with one fused multiply-add each, at most 18 fraction digits accumulated through D, the
// fraction added once, the exponent applied through double. The parser takes shortcuts
// where they cannot change the result; this model takes none.
template <class D> bool modelParseFloat(const std::string& text, D& result) {
    // Uses the engine's own notion of white space, so the model and the parser cannot disagree
    // about which characters are blanks.
    const auto isSpace = [](char c) { return StringUtils::characterIsSpace(c); };
    const uint64_t n = text.size();
    uint64_t p = 0;
    while (p < n && isSpace(text[p])) {
        p++;
    }
    if (p == n) {
        return false;
    }
    const bool negative = text[p] == '-';
    if (text[p] == '-' || text[p] == '+') {
        p++;
        // Only a sign at the very end fails here. A sign followed by blanks goes on to the blank
        // branch of the loop and ends with value 0, so "- " reads as zero.
        if (p == n) {
            return false;
        }
    }
    // Remembers where the number began, so that an exponent with nothing before it can be refused:
    // "e5" fails, while ".e5" has moved past the point and gives 0.
    const uint64_t start = p;
    D value = 0;
    uint64_t decimal = 0;
    // Serves as state and as divisor: 0 means no point yet, 1 a point without digits after it, and
    // 10^k that k fraction digits were taken.
    uint64_t factor = 0;
    const auto applyFraction = [&] {
        // Skips the division when there is no fraction digit; at factor 0 it would be 0/0, a NaN.
        // The fraction takes the sign of the number: -2.5 is -2 with decimal 5 and factor 10, so
        // 0.5 is subtracted.
        if (factor >= 2) {
            const D fraction = static_cast<D>(decimal) / static_cast<D>(factor);
            value = negative ? value - fraction : value + fraction;
        }
    };
    const auto finish = [&](D v) {
        // Catches infinity from long digit runs as well as NaN from 0 times an infinite power.
        // result is left as it was on failure.
        if (!std::isfinite(v)) {
            return false;
        }
        result = v;
        return true;
    };
    for (; p < n; p++) {
        const char c = text[p];
        if (c >= '0' && c <= '9') {
            const D digit = static_cast<D>(c - '0');
            if (factor == 0) {
                // The digit carries the sign, so a negative number grows downwards from the first
                // digit and needs no negation at the end. "12" goes from 0 to 1 to 12, with one
                // rounding per digit.
                value = std::fma(value, D(10), negative ? -digit : digit);
            } else if (factor < 1000000000000000000ULL) {
                // Passing through D at each digit is part of the definition: with float the sum
                // starts to round above 2^24, and an integer sum would give other bits. The limit
                // of 18 digits also keeps decimal * 10 within uint64_t; later digits are read but
                // have no effect.
                decimal = static_cast<uint64_t>(static_cast<D>(decimal * 10) + digit);
                factor *= 10;
            }
        } else if (c == '.') {
            // A nonzero factor means that a point was already seen, so "1.2." fails even with
            // nothing after the second point.
            if (factor != 0) {
                return false;
            }
            factor = 1;
        } else if (isSpace(c)) {
            // After the first blank only blanks may follow, so "1 2" fails. Leaving the loop then
            // leads to the same ending as a text without blanks.
            for (p++; p < n; p++) {
                if (!isSpace(text[p])) {
                    return false;
                }
            }
            break;
        } else if (c == 'e' || c == 'E') {
            // Refuses an exponent letter that has no number before it or nothing at all after it.
            if (p == start || p + 1 == n) {
                return false;
            }
            uint64_t q = p + 1;
            while (q < n && isSpace(text[q])) {
                q++;
            }
            if (q == n) {
                return false;
            }
            int64_t exponent;
            // Both readers receive the text from the sign onwards, if there is one. The model
            // borrows them from StringCastInternal, so a comparison against it does not test the
            // reading of exponent digits independently.
            const bool read = text[q] == '-'
                                  ? StringCastInternal::parseNegativeDigits(text.data() + q, n - q, exponent)
                                  : StringCastInternal::parsePositiveDigits(text.data() + q, n - q, exponent);
            if (!read) {
                return false;
            }
            // The fraction has to be in before scaling: 2.5E+1 is (2 + 0.5) * 10 = 25.
            applyFraction();
            const double power = std::pow(10.0, static_cast<double>(exponent));
            // Refuses positive values that would pass D's maximum, before multiplying. Large
            // negative ones pass this test and are stopped in finish, where the result is
            // infinite. With power 0, as for 1e-400, the quotient is infinite and the value
            // becomes 0.
            if (static_cast<double>(value) > static_cast<double>(std::numeric_limits<D>::max()) / power) {
                return false;
            }
            return finish(static_cast<D>(power * static_cast<double>(value)));
        } else {
            return false;
        }
    }
    // Reached at the end of the text or after trailing blanks, when no exponent has applied the
    // fraction yet.
    applyFraction();
    return finish(value);
}

// Stricter than ==, which would let -0 pass for +0.
template <class D> bool sameBits(D a, D b) { return std::memcmp(&a, &b, sizeof(D)) == 0; }

TEST(StringCastParseFloat, MatchesTheStepByStepModelOnGeneratedTexts) {
    TextGenerator generator(17);
    for (int i = 0; i < 200000; i++) {
        const std::string text = generator.next();
        float single = 0, modelSingle = 0;
        const bool singleOk = parseText<float>(text, single);
        // The verdict is compared before the value, so a text that only one side accepts is
        // reported as such. Each text goes through float and double, since the two round at
        // different digits.
        ASSERT_EQ(singleOk, modelParseFloat<float>(text, modelSingle)) << "float \"" << text << "\"";
        if (singleOk) {
            ASSERT_TRUE(sameBits(single, modelSingle))
                << "float \"" << text << "\": " << single << " vs " << modelSingle;
        }
        double real = 0, modelReal = 0;
        const bool realOk = parseText<double>(text, real);
        ASSERT_EQ(realOk, modelParseFloat<double>(text, modelReal)) << "double \"" << text << "\"";
        if (realOk) {
            ASSERT_TRUE(sameBits(real, modelReal)) << "double \"" << text << "\": " << real << " vs " << modelReal;
        }
    }
}

TEST(StringCastParseFloat, ShapesAtTheEightDigitStepsMatchTheModel) {
    // Part lengths around 7, 8 and 9 digits, a point first or last, text lengths 8 to 18.
    const std::vector<std::string> texts = {
        "1234567",
        "12345678",
        "123456789",
        "1234567.",
        "12345678.",
        "123456789.",
        "1234567.1",
        "12345678.1",
        "123456789.1",
        "1.1234567",
        "1.12345678",
        "1.123456789",
        "1234567.1234567",
        "12345678.12345678",
        "-12345678.12345678",
        "12345678.123456789",
        "99999999.99999999",
        "-0.00000001",
        ".12345678",
        "0.",
        "-1.",
        "1234.5678",
        "-1234.5678",
        "00000000.00000000",
        "9999999.9999999",
        "1234567.12345678",
        "12345678.1234567",
        "1.5 ",
        "12345678.5e1",
        "1234x678.5",
        "1234.56x8",
        "12345678..",
        "12345678.-1",
    };
    // These lengths lie just below, at and just above a block of eight digits. Some texts put a
    // stray character in the middle of a block, where reading eight at a time must notice it as
    // the model's single steps do.
    for (const auto& text : texts) {
        float single = 0, modelSingle = 0;
        const bool singleOk = parseText<float>(text, single);
        ASSERT_EQ(singleOk, modelParseFloat<float>(text, modelSingle)) << "float \"" << text << "\"";
        if (singleOk) {
            EXPECT_TRUE(sameBits(single, modelSingle)) << "float \"" << text << "\"";
        }
        double real = 0, modelReal = 0;
        const bool realOk = parseText<double>(text, real);
        ASSERT_EQ(realOk, modelParseFloat<double>(text, modelReal)) << "double \"" << text << "\"";
        if (realOk) {
            EXPECT_TRUE(sameBits(real, modelReal)) << "double \"" << text << "\"";
        }
    }
}

// The eight- and sixteen-digit steps answer exactly as the character loop does.
template <class D> void expectIntegerShortcutsAgreeWithLoop(const std::string& text) {
    // Runs one text through the public entry and through the plain loop. The results are compared
    // only if both accept it, because a failed parse promises no value.
    ExactBytes bytes(text);
    D fast{}, loop{};
    const bool fastOk = StringCast::tryParse<D>(bytes.data(), bytes.size(), fast);
    const bool loopOk = StringCastInternal::parseIntegerText<D>(bytes.data(), bytes.size(), loop);
    ASSERT_EQ(fastOk, loopOk) << typeName(D{}) << " \"" << text << "\"";
    if (fastOk) {
        ASSERT_EQ(fast, loop) << typeName(D{}) << " \"" << text << "\"";
    }
}

TEST(StringCastParseInteger, ShortcutsAgreeWithTheCharacterLoop) {
    TextGenerator generator(23);
    std::mt19937_64 random(29);
    for (int i = 0; i < 100000; i++) {
        // Plain digit runs of every length near the step sizes, and generated texts.
        std::string digits = random() % 2 ? "-" : "";
        // Adds runs of 1 to 20 digits, with a minus in about half of them. The generator seldom
        // makes such long clean runs, and they are what the eight- and sixteen-digit steps work
        // on.
        digits += std::to_string(random() >> (random() % 64));
        for (const std::string& text : {generator.next(), digits}) {
            expectIntegerShortcutsAgreeWithLoop<int8_t>(text);
            expectIntegerShortcutsAgreeWithLoop<int16_t>(text);
            expectIntegerShortcutsAgreeWithLoop<int32_t>(text);
            expectIntegerShortcutsAgreeWithLoop<int64_t>(text);
            expectIntegerShortcutsAgreeWithLoop<uint8_t>(text);
            expectIntegerShortcutsAgreeWithLoop<uint16_t>(text);
            expectIntegerShortcutsAgreeWithLoop<uint32_t>(text);
            expectIntegerShortcutsAgreeWithLoop<uint64_t>(text);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Text -> DECIMAL(width, scale): the number at that scale, exactly

template <class D> struct DecimalRow {
    std::string text;
    // Width counts the digits of the stored integer and not those written in the text, so leading
    // zeros do not count against it.
    int32_t width;
    int32_t scale;
    // The unscaled integer: 1.5 at scale 1 is 15, at scale 2 it is 150.
    std::optional<D> expected;
};

template <class D> void expectDecimalParses(const std::vector<DecimalRow<D>>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\" as DECIMAL(" + std::to_string(row.width) + "," + std::to_string(row.scale) +
                     ")");
        D value{};
        const bool ok = parseDecimalText<D>(row.text, row.width, row.scale, value);
        ASSERT_EQ(ok, row.expected.has_value());
        if (ok) {
            EXPECT_EQ(value, *row.expected);
        }
    }
}

TEST(StringCastParseDecimal, ReadsTheNumberAtTheScale) {
    // The exponent shifts the value before the scale is applied, so 15e-1 and 1.5 both give 15 at
    // scale 1. The scale may exceed the width: at width 4 and scale 9, 0.000000005 is stored as 5,
    // a single digit.
    expectDecimalParses<int16_t>({
        {"1.5", 4, 1, 15},
        {"15", 4, 1, 150},
        {"-1.5", 4, 1, -15},
        {" +1.5\t", 4, 1, 15},
        {"5.", 4, 1, 50},
        {".5", 4, 1, 5},
        {"0001.5", 4, 1, 15},
        {"999.9", 4, 1, 9999},
        {"-999.9", 4, 1, -9999},
        {"1.5e1", 4, 1, 150},
        {"15e-1", 4, 1, 15},
        {"1.5E+2", 4, 1, 1500},
        {"0", 4, 2, 0},
        {"-0", 4, 2, 0},
        {"0.05", 4, 2, 5},
        {"0.000000005", 4, 9, 5},
    });
    // 1.005 at scale 2 is 100.5 and rounds to 101. The double nearest to 1.005 lies slightly below
    // it, so a reading by way of double would give 100.
    expectDecimalParses<int32_t>({
        {"-0.25", 9, 2, -25},
        {"12345.67", 9, 2, 1234567},
        {"9999999.99", 9, 2, 999999999},
        {"1.005", 9, 2, 101},
        {"42", 9, 0, 42},
    });
    expectDecimalParses<int64_t>({
        {"99999999999999.9999", 18, 4, 999999999999999999LL},
        {"-99999999999999.9999", 18, 4, -999999999999999999LL},
        {"0.000000000000000001", 18, 18, 1},
        {"123456789012345678", 18, 0, 123456789012345678LL},
    });
}

TEST(StringCastParseDecimal, ExtraFractionDigitsRoundHalfAwayFromZero) {
    // Rounding happens once, from the full text: 0.149 at scale 1 is 1.49 and gives 1, whereas
    // rounding first to 0.15 would end at 2. Negative values mirror the positive ones, so -2.5
    // gives -3.
    expectDecimalParses<int16_t>({
        {"0.05", 4, 1, 1},
        {"-0.05", 4, 1, -1},
        {"0.04", 4, 1, 0},
        {"-0.04", 4, 1, 0},
        {"0.149", 4, 1, 1},
        {"0.15", 4, 1, 2},
        {"-0.15", 4, 1, -2},
        {"0.1499999999999999999999", 4, 1, 1},
        {"2.5", 4, 0, 3},
        {"-2.5", 4, 0, -3},
        {"2.4999", 4, 0, 2},
        {"999.94", 4, 1, 9999},
        {"0.5e-1", 4, 1, 1},
        {"4.9e-2", 4, 1, 0},
        {"0.0000000005", 4, 9, 1},
    });
    // An exponent far below the scale leaves nothing to round, and the result is 0 without
    // failure.
    expectDecimalParses<int64_t>({
        {"12.345", 18, 2, 1235},
        {"-12.345", 18, 2, -1235},
        {"1e-999999999999", 18, 2, 0},
    });
}

TEST(StringCastParseDecimal, MoreDigitsThanTheWidthOrNonNumbersFail) {
    // The width is tested after scaling and rounding: 999.95 at scale 1 becomes 10000, five
    // digits, and fails, though 999.94 gives 9999. The form is stricter than for floats: "." and
    // "+ " fail here but read as 0 there.
    expectDecimalParses<int16_t>({
        {"1000", 4, 1, std::nullopt},  {"999.95", 4, 1, std::nullopt}, {"-999.95", 4, 1, std::nullopt},
        {"100", 4, 2, std::nullopt},   {"1e3", 4, 1, std::nullopt},    {"0.00001", 4, 9, std::nullopt},
        {"", 4, 1, std::nullopt},      {"  ", 4, 1, std::nullopt},     {"-", 4, 1, std::nullopt},
        {"+", 4, 1, std::nullopt},     {".", 4, 1, std::nullopt},      {"+ ", 4, 1, std::nullopt},
        {"1.5.1", 4, 1, std::nullopt}, {"1,5", 4, 1, std::nullopt},    {"1 .5", 4, 1, std::nullopt},
        {"abc", 4, 1, std::nullopt},   {"1e", 4, 1, std::nullopt},     {"1e+", 4, 1, std::nullopt},
        {"1e 1", 4, 1, std::nullopt},  {"e1", 4, 1, std::nullopt},     {"- 1", 4, 1, std::nullopt},
        {"inf", 4, 1, std::nullopt},   {"1.5x", 4, 1, std::nullopt},   {"--1", 4, 1, std::nullopt},
    });
    expectDecimalParses<int32_t>({
        {"10000000", 9, 2, std::nullopt},
        {"9999999.995", 9, 2, std::nullopt},
    });
    // A huge exponent fails only when there is a nonzero digit to shift; zero stays zero.
    expectDecimalParses<int64_t>({
        {"100000000000000", 18, 4, std::nullopt},
        {"1e999999999999", 18, 2, std::nullopt},
        {"0e999999999999", 18, 2, 0},
    });
}

TEST(StringCastParseDecimal, WidthZeroIsBoundedByTheStorageOnly) {
    expectDecimalParses<int16_t>({
        {"32767", 0, 0, 32767},
        {"-32768", 0, 0, -32768},
        {"32768", 0, 0, std::nullopt},
        {"-32769", 0, 0, std::nullopt},
    });
    // At scale 1 the text ending in .75 is 9223372036854775807.5 and rounds up past INT64_MAX,
    // while the one ending in .74 rounds down to exactly that maximum. The bound is therefore
    // checked on the rounded number.
    expectDecimalParses<int64_t>({
        {"9223372036854775807", 0, 0, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", 0, 0, std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", 0, 0, std::nullopt},
        {"922337203685477580.75", 0, 1, std::nullopt},
        {"922337203685477580.74", 0, 1, std::numeric_limits<int64_t>::max()},
    });
}

// Compares the public entry with the general reader for one text, width and scale. Verdicts must
// agree, and values too when both succeed.
template <class D> void expectDecimalShortcutAgreesWithReader(const std::string& text, int32_t width, int32_t scale) {
    ExactBytes bytes(text);
    D fast{}, general{};
    const bool fastOk = StringCast::tryParseDecimal<D>(bytes.data(), bytes.size(), width, scale, fast);
    const bool generalOk = StringCastInternal::parseDecimalText<D>(bytes.data(), bytes.size(), width, scale, general);
    ASSERT_EQ(fastOk, generalOk) << "\"" << text << "\" as DECIMAL(" << width << "," << scale << ")";
    if (fastOk) {
        ASSERT_EQ(fast, general) << "\"" << text << "\" as DECIMAL(" << width << "," << scale << ")";
    }
}

TEST(StringCastParseDecimal, ShortcutAgreesWithTheGeneralReader) {
    TextGenerator generator(31);
    for (int i = 0; i < 30000; i++) {
        const std::string text = generator.next();
        // Each text runs at the smallest scales, around 8 and 9, and at the top, 17 and 18. Width
        // 0 beside the full width covers both limits, by digit count and by storage.
        for (int32_t scale : {0, 1, 2, 4, 8, 9, 17, 18}) {
            expectDecimalShortcutAgreesWithReader<int16_t>(text, 4, scale);
            expectDecimalShortcutAgreesWithReader<int16_t>(text, 0, scale);
            expectDecimalShortcutAgreesWithReader<int32_t>(text, 9, scale);
            expectDecimalShortcutAgreesWithReader<int64_t>(text, 18, scale);
            expectDecimalShortcutAgreesWithReader<int64_t>(text, 0, scale);
        }
    }
}

TEST(StringCastParseDecimal, ScaleOutsideThePowerTableRaises) {
    for (int32_t scale : {-1, 19, 1000}) {
        int64_t value = 0;
        // The text is a plain valid number, so the exception can come only from the scale. -1 and
        // 19 are the first values outside the accepted 0 to 18. The call raises here and does not
        // return false.
        EXPECT_THROW(parseDecimalText<int64_t>("1", 18, scale, value), NotImplementedException) << scale;
    }
}

// ---------------------------------------------------------------------------------------
// Reading stays within the length

TEST(StringCastParseBounds, LongStringOverForeignBytesReadsOnlyItsLength) {
    // Twelve digits followed by more digits that belong to someone else.
    const std::string backing = "123456789012345678";
    const ZelkString text(backing.data(), 12);
    // Matters for the test: an inline string would hold its own copy of the twelve digits, and
    // reading too far would no longer meet the foreign ones.
    ASSERT_FALSE(text.isInlined());
    int64_t bigint = 0;
    ASSERT_TRUE(StringCast::tryParse<int64_t>(text.c_str(), text.getLength(), bigint));
    EXPECT_EQ(bigint, 123456789012LL);
    double real = 0;
    ASSERT_TRUE(StringCast::tryParse<double>(text.c_str(), text.getLength(), real));
    EXPECT_EQ(real, 123456789012.0);
    int64_t decimal = 0;
    ASSERT_TRUE(StringCast::tryParseDecimal<int64_t>(text.c_str(), text.getLength(), 18, 2, decimal));
    // Two zeros are appended for scale 2. Had the reader gone past the length, the digits 3 and 4
    // would follow the 2.
    EXPECT_EQ(decimal, 12345678901200LL);
    int32_t integer = 0;
    EXPECT_FALSE(StringCast::tryParse<int32_t>(text.c_str(), text.getLength(), integer)) << "too large for int32";

    // The same digits at the very end of their allocation, unterminated.
    for (const std::string& digits : {std::string("123456789012"), std::string("1234567890123 ")}) {
        SCOPED_TRACE(digits);
        // The second text ends in a blank, so the check for trailing white space also runs up to
        // the last byte.
        ExactBytes exact(digits);
        EXPECT_TRUE(StringCast::tryParse<int64_t>(exact.data(), exact.size(), bigint));
        uint64_t ubigint = 0;
        EXPECT_TRUE(StringCast::tryParse<uint64_t>(exact.data(), exact.size(), ubigint));
        float single = 0;
        EXPECT_TRUE(StringCast::tryParse<float>(exact.data(), exact.size(), single));
        // At scale 3 the two numbers take 15 and 16 digits, within the width of 18, so a failure
        // here would point to the reading and not to the range.
        EXPECT_TRUE(StringCast::tryParseDecimal<int64_t>(exact.data(), exact.size(), 18, 3, decimal));
    }
}

// ---------------------------------------------------------------------------------------
// Number -> text

template <class S> struct FormatRow {
    S value;
    std::string expected;
};

// One result vector serves all rows, so later texts are written while the vector already holds
// earlier ones.
template <class S> void expectIntegerTexts(const std::vector<FormatRow<S>>& rows) {
    Vector result = stringVector();
    for (const auto& row : rows) {
        SCOPED_TRACE(typeName(S{}) + " " + std::to_string(row.value));
        expectText(StringCast::formatInteger<S>(row.value, result), row.expected);
    }
}

TEST(StringCastFormatInteger, MinimalDigitsAndTheMarkerAsEmpty) {
    // The largest value of a type is the marker and gives an empty text; the value just below it
    // and the minimum are formatted normally. The parser has no such rule and reads "127" as 127,
    // so this one value does not survive a trip to text and back.
    expectIntegerTexts<int8_t>({{-128, "-128"}, {-1, "-1"}, {0, "0"}, {126, "126"}, {127, ""}});
    expectIntegerTexts<int16_t>({{-32768, "-32768"}, {-10, "-10"}, {32766, "32766"}, {32767, ""}});
    expectIntegerTexts<int32_t>({{std::numeric_limits<int32_t>::min(), "-2147483648"},
                                 {-1000000000, "-1000000000"},
                                 {2147483646, "2147483646"},
                                 {2147483647, ""}});
    // The minimum has no positive counterpart in int64_t, so its digits cannot come from simply
    // negating it. The values around 10^11 change the text length between 11 and 12 characters.
    expectIntegerTexts<int64_t>({{std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
                                 {-99999999999LL, "-99999999999"},
                                 {99999999999LL, "99999999999"},
                                 {100000000000LL, "100000000000"},
                                 {9223372036854775806LL, "9223372036854775806"},
                                 {std::numeric_limits<int64_t>::max(), ""}});
    // BOOLEAN is formatted through uint8.
    expectIntegerTexts<uint8_t>({{0, "0"}, {1, "1"}, {9, "9"}, {10, "10"}, {254, "254"}, {255, ""}});
    expectIntegerTexts<uint16_t>({{65534, "65534"}, {65535, ""}});
    expectIntegerTexts<uint32_t>({{4294967294u, "4294967294"}, {4294967295u, ""}});
    expectIntegerTexts<uint64_t>({{18446744073709551614ULL, "18446744073709551614"},
                                  {10000000000000000000ULL, "10000000000000000000"},
                                  {std::numeric_limits<uint64_t>::max(), ""}});
}

template <class S> void expectWholeRangeFormats() {
    Vector result = stringVector();
    // Stops before the maximum, whose text is empty. The counter is wider than S, so it cannot
    // wrap on the way.
    for (int64_t v = std::numeric_limits<S>::min(); v < std::numeric_limits<S>::max(); v++) {
        const ZelkString text = StringCast::formatInteger<S>(static_cast<S>(v), result);
        ASSERT_EQ(text.getString(), std::to_string(v));
    }
}

TEST(StringCastFormatInteger, EveryNarrowValueAndRandomWideValuesMatchToString) {
    expectWholeRangeFormats<int8_t>();
    expectWholeRangeFormats<uint8_t>();
    expectWholeRangeFormats<int16_t>();
    expectWholeRangeFormats<uint16_t>();
    Vector result = stringVector();
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; i++) {
        const uint64_t bits = random() >> (random() % 64);
        // The marker is skipped throughout this loop, because std::to_string would write its
        // digits where the formatter gives an empty text.
        if (bits != std::numeric_limits<uint64_t>::max()) {
            expectText(StringCast::formatInteger<uint64_t>(bits, result), std::to_string(bits));
        }
        const auto wide = static_cast<int64_t>(bits) * ((i & 1) ? -1 : 1);
        if (wide != std::numeric_limits<int64_t>::max()) {
            expectText(StringCast::formatInteger<int64_t>(wide, result), std::to_string(wide));
        }
        const auto narrow = static_cast<int32_t>(bits);
        if (narrow != std::numeric_limits<int32_t>::max()) {
            ASSERT_EQ(StringCast::formatInteger<int32_t>(narrow, result).getString(), std::to_string(narrow));
        }
        const auto narrowUnsigned = static_cast<uint32_t>(bits);
        if (narrowUnsigned != std::numeric_limits<uint32_t>::max()) {
            ASSERT_EQ(StringCast::formatInteger<uint32_t>(narrowUnsigned, result).getString(),
                      std::to_string(narrowUnsigned));
        }
    }
}

TEST(StringCastFormatInteger, ShortTextsStayInlineLongOnesUseTheVectorHeap) {
    Vector result = stringVector();
    // A minus and ten digits make 11 characters, which still fit inline. The next text below has
    // one digit more and is the shortest kind that needs storage.
    const ZelkString inlineText = StringCast::formatInteger<int64_t>(-9999999999LL, result);
    EXPECT_TRUE(inlineText.isInlined());
    EXPECT_EQ(result.getAuxiliary(), nullptr) << "an inline text needs no string storage";
    const ZelkString heapText = StringCast::formatInteger<int64_t>(-99999999999LL, result);
    EXPECT_FALSE(heapText.isInlined());
    // The storage comes into being with the first long text, so a vector holding only short ones
    // never allocates it.
    ASSERT_NE(result.getAuxiliary(), nullptr);
    EXPECT_EQ(result.getAuxiliary()->getKind(), VectorDataMngrType::STRING);
    // Both stay readable after more texts are added.
    for (int i = 0; i < 2000; i++) {
        // Each of these texts has 14 characters and goes to the storage. If growing it moved or
        // reused earlier bytes, heapText, which points into it, would no longer read back
        // correctly.
        StringCast::formatInteger<int64_t>(-1000000000000LL - i, result);
    }
    EXPECT_EQ(inlineText.getString(), "-9999999999");
    EXPECT_EQ(heapText.getString(), "-99999999999");
}

// DECIMAL: a reference built with string operations, not digit tables.
std::string decimalReference(int64_t value, int32_t scale) {
    // Negating as unsigned gives 2^63 for INT64_MIN, where a signed negation would overflow.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    if (scale > 0) {
        if (digits.size() < static_cast<size_t>(scale) + 1) {
            // Pads to scale + 1 digits so that one is left before the point: 5 at scale 2 becomes
            // "005" and then "0.05".
            digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        }
        digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    }
    // The sign goes on last, so it is not counted as a digit in the padding. The marker is not
    // treated specially here, so callers must skip the type's maximum.
    return (value < 0 ? "-" : "") + digits;
}

template <class S> struct DecimalFormatRow {
    S value;
    int32_t scale;
    std::string expected;
};

template <class S> void expectDecimalTexts(const std::vector<DecimalFormatRow<S>>& rows) {
    Vector result = stringVector();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.value) + " at scale " + std::to_string(row.scale));
        expectText(StringCast::formatDecimal<S>(row.value, row.scale, result), row.expected);
    }
}

TEST(StringCastFormatDecimal, IntegerPartPointAndExactlyScaleDigits) {
    // The marker gives an empty text whatever the scale, without a point or zeros. -32768 is an
    // ordinary value; at scale 18 its five digits are preceded by 13 zeros after the point.
    expectDecimalTexts<int16_t>({
        {5, 2, "0.05"},
        {-5, 2, "-0.05"},
        {0, 2, "0.00"},
        {100, 2, "1.00"},
        {-1234, 1, "-123.4"},
        {-32768, 2, "-327.68"},
        {5, 9, "0.000000005"},
        {-32768, 18, "-0.000000000000032768"},
        {32767, 0, ""},
        {32767, 2, ""},
        {32767, 18, ""},
        {0, 0, "0"},
    });
    expectDecimalTexts<int32_t>({
        {12345, 2, "123.45"},
        {7, 3, "0.007"},
        {-123, 0, "-123"},
        {-123456789, 4, "-12345.6789"},
        {2147483647, 0, ""},
        {2147483647, 9, ""},
        {std::numeric_limits<int32_t>::min(), 9, "-2.147483648"},
    });
    // The minimum is written at scales 0, 2 and 18: at the last, 18 of its 19 digits follow the
    // point and one remains before it.
    expectDecimalTexts<int64_t>({
        {std::numeric_limits<int64_t>::min(), 2, "-92233720368547758.08"},
        {std::numeric_limits<int64_t>::min(), 18, "-9.223372036854775808"},
        {std::numeric_limits<int64_t>::min(), 0, "-9223372036854775808"},
        {5, 18, "0.000000000000000005"},
        {-5, 18, "-0.000000000000000005"},
        {9223372036854775806LL, 0, "9223372036854775806"},
        {std::numeric_limits<int64_t>::max(), 0, ""},
        {std::numeric_limits<int64_t>::max(), 4, ""},
        {std::numeric_limits<int64_t>::max(), 18, ""},
    });
}

TEST(StringCastFormatDecimal, RandomValuesAtEveryScaleMatchTheReference) {
    Vector result = stringVector();
    std::mt19937_64 random(5);
    for (int i = 0; i < 5000; i++) {
        const uint64_t bits = random() >> (random() % 64);
        const int64_t wide = static_cast<int64_t>(bits) * ((i & 1) ? -1 : 1);
        // Covers the whole accepted range of scales for each value, so texts with no point, with
        // padding zeros and with a long integer part all occur.
        for (int32_t scale = 0; scale <= 18; scale++) {
            if (wide != std::numeric_limits<int64_t>::max()) {
                ASSERT_EQ(StringCast::formatDecimal<int64_t>(wide, scale, result).getString(),
                          decimalReference(wide, scale));
            }
            const auto narrow = static_cast<int32_t>(wide);
            if (narrow != std::numeric_limits<int32_t>::max()) {
                ASSERT_EQ(StringCast::formatDecimal<int32_t>(narrow, scale, result).getString(),
                          decimalReference(narrow, scale));
            }
            // The low 16 bits give a valid int16_t whatever the wide value was. At high scales
            // these few digits need the most padding.
            const auto small = static_cast<int16_t>(wide);
            if (small != std::numeric_limits<int16_t>::max()) {
                expectText(StringCast::formatDecimal<int16_t>(small, scale, result), decimalReference(small, scale));
            }
        }
    }
}

TEST(StringCastFormatDecimal, ScaleOutsideThePowerTableRaises) {
    Vector result = stringVector();
    for (int32_t scale : {-1, 19, 40}) {
        // 12345 is not the marker, so the formatter cannot return early with an empty text. As in
        // the parser, the accepted scales end at 0 and 18.
        EXPECT_THROW(StringCast::formatDecimal<int32_t>(12345, scale, result), NotImplementedException) << scale;
    }
}

TEST(StringCastFormatFloat, FixedSixDigitsAsPrintfWritesThem) {
    Vector result = stringVector();
    const float quietNan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<FormatRow<float>> floats = {
        {1.5f, "1.500000"},
        {-0.0f, "-0.000000"},
        {0.0000001f, "0.000000"},
        {0.1f, "0.100000"},
        {123456789.0f, "123456792.000000"},
        {FLT_MAX, ""},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {quietNan, "nan"},
        {-quietNan, "-nan"},
    };
    // FLT_MAX is the float marker and gives an empty text, while infinity and NaN are written out.
    // Negating the NaN flips its sign bit, which shows as "-nan". 123456789 is stored as 123456792
    // because floats are 8 apart there.
    for (const auto& row : floats) {
        SCOPED_TRACE(row.expected);
        expectText(StringCast::formatFloat<float>(row.value, result), row.expected);
    }
    const ZelkString lowestFloat = StringCast::formatFloat<float>(-FLT_MAX, result);
    // 47 characters are a minus, 39 digits, the point and 6 decimals. Only the positive maximum is
    // the marker; its negative is formatted in full.
    EXPECT_EQ(lowestFloat.getLength(), 47u);
    expectText(lowestFloat, printfFixed(-FLT_MAX));

    const double quietNanD = std::numeric_limits<double>::quiet_NaN();
    const std::vector<FormatRow<double>> doubles = {
        {0.1, "0.100000"},
        {2.5e-7, "0.000000"},
        {1e20, "100000000000000000000.000000"},
        {DBL_MAX, ""},
        {-1.0, "-1.000000"},
        // Exact ties at the sixth digit round to even, as printf does.
        {0.0078125, "0.007812"},
        {0.0234375, "0.023438"},
        {0.9999994, "0.999999"},
        {0.99999951, "1.000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {quietNanD, "nan"},
        {-quietNanD, "-nan"},
    };
    // 0.0078125 ends in a tie after 0.007812, whose last digit is even and stays; 0.0234375 ties
    // after 0.023437 and goes up to 0.023438. In 0.99999951 the carry runs through all the nines
    // into the integer part.
    for (const auto& row : doubles) {
        SCOPED_TRACE(row.expected);
        expectText(StringCast::formatFloat<double>(row.value, result), row.expected);
    }
    const ZelkString lowestDouble = StringCast::formatFloat<double>(-DBL_MAX, result);
    // A minus, 309 digits, the point and 6 decimals.
    EXPECT_EQ(lowestDouble.getLength(), 317u);
    expectText(lowestDouble, printfFixed(-DBL_MAX));
}

TEST(StringCastFormatFloat, RandomValuesAndBitPatternsMatchPrintf) {
    Vector result = stringVector();
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> ordinary(-1e7, 1e7);
    for (int i = 0; i < 100000; i++) {
        uint64_t bits = random();
        double fromBits;
        // Raw bit patterns reach what the uniform range does not: huge and tiny magnitudes,
        // infinities and NaNs of either sign, whose texts are compared as well.
        std::memcpy(&fromBits, &bits, sizeof(fromBits));
        // A middle slice of the same draw, so the float's exponent comes from other bits than the
        // double's.
        const auto floatBits = static_cast<uint32_t>(bits >> 13);
        float fromFloatBits;
        std::memcpy(&fromFloatBits, &floatBits, sizeof(fromFloatBits));
        // Dyadic values with few fraction bits land exactly on the sixth-digit ties.
        const double tie = std::ldexp(static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000), -7);
        // tie is a whole number divided by 128; an odd one has seven decimals ending in 5, as
        // 1/128 = 0.0078125 does, so rounding to six is an exact tie. The last value is an
        // ordinary one scaled down to below 10, where the fraction carries more of the digits.
        for (double value : {fromBits, ordinary(random), tie, std::ldexp(ordinary(random), -20)}) {
            // printf writes the marker's digits in full, while the formatter gives an empty text,
            // so the two cannot be compared there.
            if (value != DBL_MAX) {
                ASSERT_EQ(StringCast::formatFloat<double>(value, result).getString(), printfFixed(value))
                    << std::hexfloat << value;
            }
        }
        for (float value : {fromFloatBits, static_cast<float>(ordinary(random))}) {
            if (value != FLT_MAX) {
                ASSERT_EQ(StringCast::formatFloat<float>(value, result).getString(), printfFixed(value))
                    << std::hexfloat << value;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// DATE and TIMESTAMP -> text

TEST(StringCastFormatDate, IsoTextBcYearsAndTheMarker) {
    Vector result = stringVector();
    const std::vector<FormatRow<int32_t>> rows = {
        {0, "1970-01-01"},
        {-1, "1969-12-31"},
        {18000, "2019-04-14"},
        {2932896, "9999-12-31"},
        {2932897, "10000-01-01"},
        {-719162, "0001-01-01"},
        {-719528, "0001-01-01 (BC)"},
        {-719529, "0002-12-31 (BC)"},
        {2147483646, "5881580-07-10"},
        {std::numeric_limits<int32_t>::min(), "5877642-06-23 (BC)"},
        {2147483647, ""},
    };
    // The calendar has no year 0: day -719162 opens year 1, and the year before it is written as
    // year 1 (BC). Day -719529, one day earlier still than that year's start, falls in year 2
    // (BC). INT32_MIN is an ordinary date, INT32_MAX the marker.
    for (const auto& row : rows) {
        SCOPED_TRACE("day " + std::to_string(row.value));
        expectText(StringCast::formatDate(row.value, result), row.expected);
    }
}

TEST(StringCastFormatDate, EveryDayFromYearZeroToBeyond9999MatchesTheCoreText) {
    Vector result = stringVector();
    // 0000-01-01 (BC) to 10001-12-31: both sides of each edge of the four-digit years.
    for (int32_t day = -719528; day <= 2933626; day++) {
        const ZelkString text = StringCast::formatDate(day, result);
        const std::string expected = Date::toString(day);
        ASSERT_EQ(text.getString(), expected) << "day " << day;
        // The text comparison above does not see the stored prefix; operator== does, so both are
        // needed.
        ASSERT_TRUE(text == ZelkString(expected.data(), static_cast<uint32_t>(expected.size()))) << "day " << day;
    }
}

TEST(StringCastFormatTimestamp, DateBlankTimeWithoutTrailingZeros) {
    Vector result = stringVector();
    const std::vector<FormatRow<int64_t>> rows = {
        {0, "1970-01-01 00:00:00"},
        {1, "1970-01-01 00:00:00.000001"},
        {500000, "1970-01-01 00:00:00.5"},
        {1500000, "1970-01-01 00:00:01.5"},
        {120000, "1970-01-01 00:00:00.12"},
        {86399999999LL, "1970-01-01 23:59:59.999999"},
        {86400000000LL, "1970-01-02 00:00:00"},
        {-1, "1969-12-31 23:59:59.999999"},
        {-86400000000LL, "1969-12-31 00:00:00"},
        {-62167219200000000LL, "0001-01-01 (BC) 00:00:00"},
        {-62167219199500000LL, "0001-01-01 (BC) 00:00:00.5"},
        {std::numeric_limits<int64_t>::min(), "290309-12-21 (BC) 19:59:05.224192"},
        {std::numeric_limits<int64_t>::max() - 1, "294247-01-10 04:00:54.775806"},
        {std::numeric_limits<int64_t>::max(), ""},
    };
    // A time before 1970 belongs to the day that contains it: -1 microsecond is the last one of
    // 1969-12-31, with day -1 and a time of 86399999999, and not a negative time on day 0. The
    // fraction loses its trailing zeros, so 120000 is ".12", and disappears when it is zero. (BC)
    // stands between date and time.
    for (const auto& row : rows) {
        SCOPED_TRACE("micros " + std::to_string(row.value));
        expectText(StringCast::formatTimestamp(row.value, result), row.expected);
    }
}

} // namespace
