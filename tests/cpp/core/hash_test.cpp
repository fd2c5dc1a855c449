/*
 * Pins hash values, numeric limits, decimal-length counts, lookup tables and float-to-integer
 * conversion to exact expected results. Hashes are compared with fixed constants, so a change to
 * the algorithm shows up even if it is consistent with itself. The conversion tests feed typed
 * tables and special values through two template helpers, which repeat the same checks for
 * different integer widths and signs. Floating-point results are compared by bit pattern where
 * ordinary equality would hide a difference, as with NaN.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>

#include "core/numeric_helper.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {
namespace {

// Copies the bytes with memcpy, since reading a float through an integer pointer is undefined. A
// 4-byte value is zero-extended, so -1.0f gives 0xbf800000 with a clear upper half. Any other size
// goes to the 8-byte branch, so T must be 4 or 8 bytes wide.
template <class T> uint64_t bitsOf(T value) {
    if constexpr (sizeof(T) == 4) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    } else {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
}

// Signedness matters only for bytes from 0x80 up. "abc" hashes the same either way, so the single
// byte 0xe9 is the case that tells the two apart. Empty input leaves the zero start state
// unchanged, hence 0.
TEST(HashTest, JenkinsHashAddsBytesSignExtended) {
    struct Case {
        std::string bytes;
        uint32_t hash;
    };
    const Case cases[] = {
        {"abc", 0xed131f5bu},
        // 0xe9 adds -23; adding 233 would give 0x7d4b7a55.
        {"\xe9", 0x409848ffu},
        {"", 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JenkinsOneAtATimeHash(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes;
    }
}

// The 32-bit Jenkins result is widened and multiplied modulo 2^64: 0xed131f5b for "abc" becomes
// 0x05e0a7f24eea0fc3. A Jenkins hash of 0, as for empty input, stays 0.
TEST(HashTest, ByteHashIsJenkinsTimesTheMultiplier) {
    EXPECT_EQ(Hash("abc", 3), 0x05e0a7f24eea0fc3ull);
    EXPECT_EQ(Hash("", 0), 0u);
    EXPECT_EQ(Hash("a", 1), 0x4c754d3b09102db2ull);
    EXPECT_EQ(HASH_MULTIPLIER, 0xbf58476d1ce4e5b9ull);
}

// The product wraps at 64 bits. 1 gives the multiplier itself, 2 gives its double with the carry
// dropped, and -1 gives its two's complement negation. Signed and unsigned values with equal bits
// must hash alike.
TEST(HashTest, IntegerHashIsOneMultiplicationForEveryWideIntegerSpelling) {
    struct Case {
        long long value;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0xbf58476d1ce4e5b9ull},
        {-1, 0x40a7b892e31b1a47ull},
        {2, 0x7eb08eda39c9cb72ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Hash<long long>(c.value), c.hash);
        // long and long long are distinct types even when both have 64 bits, and int64_t is an
        // alias for one of them, so each spelling is checked by name.
        EXPECT_EQ(Hash<long>(static_cast<long>(c.value)), c.hash);
        EXPECT_EQ(Hash<int64_t>(static_cast<int64_t>(c.value)), c.hash);
        auto asUnsigned = static_cast<unsigned long long>(c.value);
        EXPECT_EQ(Hash<unsigned long long>(asUnsigned), c.hash);
        EXPECT_EQ(Hash<unsigned long>(static_cast<unsigned long>(asUnsigned)), c.hash);
        EXPECT_EQ(Hash<uint64_t>(static_cast<uint64_t>(asUnsigned)), c.hash);
    }
}

// 0.0 and -0.0 compare equal but differ in the sign bit, so hashing raw bits would give equal keys
// different hashes. Unlike integers, floats are not multiplied: 1.0f hashes to its plain bits
// 0x3f800000.
TEST(HashTest, FloatHashIsTheBitPatternWithZeroForBothZeros) {
    EXPECT_EQ(Hash<float>(0.0f), 0u);
    EXPECT_EQ(Hash<float>(-0.0f), 0u);
    EXPECT_EQ(Hash<double>(0.0), 0u);
    EXPECT_EQ(Hash<double>(-0.0), 0u);
    EXPECT_EQ(Hash<float>(1.0f), 0x3f800000u);
    EXPECT_EQ(Hash<float>(-1.0f), 0xbf800000u); // zero-extended, not sign-extended
    EXPECT_EQ(Hash<double>(1.0), 0x3ff0000000000000ull);
    EXPECT_EQ(Hash<double>(-2.5), 0xc004000000000000ull);

    // NaNs hash to their own encodings, so differently encoded NaNs differ.
    double quiet = std::numeric_limits<double>::quiet_NaN();
    // Negation flips the sign bit of the NaN, which gives a second encoding to compare.
    double negativeQuiet = -quiet;
    EXPECT_EQ(Hash<double>(quiet), bitsOf(quiet));
    EXPECT_EQ(Hash<double>(negativeQuiet), bitsOf(negativeQuiet));
    EXPECT_NE(Hash<double>(quiet), Hash<double>(negativeQuiet));
    float quietFloat = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(Hash<float>(quietFloat), bitsOf(quietFloat));
}

TEST(HashTest, StringHashesCoverTheirLengthOrStopAtNul) {
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would be just "a".
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(Hash<std::string>(withNul), Hash(withNul.data(), 3));
    EXPECT_EQ(Hash<std::string>(withNul), 0x185faf9d66ceace6ull);
    // A bare pointer has no length, so hashing stops at the NUL and equals the hash of "a".
    EXPECT_EQ(Hash<const char*>(withNul.c_str()), Hash("a", 1));
    char mutableText[] = "abc";
    EXPECT_EQ(Hash<char*>(mutableText), 0x05e0a7f24eea0fc3ull);
    EXPECT_EQ(Hash<std::string>(std::string("abc")), 0x05e0a7f24eea0fc3ull);

    // ZelkString: inline and pointed-to bytes both hash over the stored length.
    const std::string longText = "longer than the eleven inline bytes";
    // Two texts of 3 bytes, one with an embedded NUL, take the inline form, and the 35-byte text
    // takes the pointed-to form. The hash must not depend on which form holds the bytes.
    for (const std::string& text : {withNul, std::string("abc"), longText}) {
        ZelkString element(text.data(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(Hash<ZelkString>(element), Hash(text.data(), text.size())) << text;
    }
}

TEST(NumericLimitsTest, BoundsOfTheTenNumericTypes) {
    EXPECT_EQ(NumericLimits<int8_t>::minimum(), -128);
    EXPECT_EQ(NumericLimits<int8_t>::maximum(), 127);
    EXPECT_EQ(NumericLimits<int16_t>::minimum(), -32768);
    EXPECT_EQ(NumericLimits<int16_t>::maximum(), 32767);
    // Written as a subtraction because 2147483648 does not fit in int and the minus sign is
    // applied only after the literal has a type. The 64-bit minimum below follows the same
    // pattern.
    EXPECT_EQ(NumericLimits<int32_t>::minimum(), -2147483647 - 1);
    EXPECT_EQ(NumericLimits<int32_t>::maximum(), 2147483647);
    EXPECT_EQ(NumericLimits<int64_t>::minimum(), -9223372036854775807LL - 1);
    EXPECT_EQ(NumericLimits<int64_t>::maximum(), 9223372036854775807LL);
    EXPECT_EQ(NumericLimits<uint8_t>::minimum(), 0);
    EXPECT_EQ(NumericLimits<uint8_t>::maximum(), 255);
    EXPECT_EQ(NumericLimits<uint16_t>::minimum(), 0);
    EXPECT_EQ(NumericLimits<uint16_t>::maximum(), 65535);
    EXPECT_EQ(NumericLimits<uint32_t>::minimum(), 0u);
    EXPECT_EQ(NumericLimits<uint32_t>::maximum(), 4294967295u);
    EXPECT_EQ(NumericLimits<uint64_t>::minimum(), 0u);
    EXPECT_EQ(NumericLimits<uint64_t>::maximum(), 18446744073709551615ull);
    // Floats: the lowest finite value, not the smallest positive one.
    EXPECT_EQ(bitsOf(NumericLimits<float>::minimum()), 0xff7fffffu);
    // The maximum differs from the minimum only in the sign bit: 0x7f7fffff against 0xff7fffff.
    EXPECT_EQ(bitsOf(NumericLimits<float>::maximum()), 0x7f7fffffu);
    EXPECT_EQ(bitsOf(NumericLimits<double>::minimum()), 0xffefffffffffffffull);
    EXPECT_EQ(bitsOf(NumericLimits<double>::maximum()), 0x7fefffffffffffffull);
}

// Both types need their own limits even where they have the same width. The casts bring each pair
// to one type before comparing.
TEST(NumericLimitsTest, LongAndLongLongAgree) {
    EXPECT_EQ(static_cast<long long>(NumericLimits<long>::minimum()), NumericLimits<long long>::minimum());
    EXPECT_EQ(static_cast<long long>(NumericLimits<long>::maximum()), NumericLimits<long long>::maximum());
    EXPECT_EQ(static_cast<unsigned long long>(NumericLimits<unsigned long>::maximum()),
              NumericLimits<unsigned long long>::maximum());
    EXPECT_EQ(NumericLimits<unsigned long>::minimum(), 0u);
}

TEST(UnsignedLengthTest, CountsDecimalDigitsAtEveryPowerOfTen) {
    // Each power of ten and the number just below it, across all twenty lengths.
    unsigned long long power = 1;
    for (int digits = 1; digits <= 20; digits++) {
        SCOPED_TRACE(digits);
        EXPECT_EQ(NumericHelper::unsignedLength<unsigned long long>(power), digits);
        EXPECT_EQ(NumericHelper::unsignedLength<unsigned long>(power), digits);
        // Skipped for one digit, because power - 1 is then 0, which still counts as one digit. For
        // three digits the pair is 100 with length 3 and 99 with length 2.
        if (digits > 1) {
            EXPECT_EQ(NumericHelper::unsignedLength<unsigned long long>(power - 1), digits - 1);
            EXPECT_EQ(NumericHelper::unsignedLength<unsigned long>(power - 1), digits - 1);
        }
        // 10^19 is the largest power of ten in 64 unsigned bits; one more multiplication would
        // wrap.
        if (digits < 20) {
            power *= 10;
        }
    }
    struct Case {
        unsigned long long value;
        int length;
    };
    const Case cases[] = {{0, 1}, {9, 1}, {10, 2}, {18446744073709551615ull, 20}, {12345678901ull, 11}};
    for (const Case& c : cases) {
        EXPECT_EQ(NumericHelper::unsignedLength<unsigned long long>(c.value), c.length) << c.value;
        EXPECT_EQ(NumericHelper::unsignedLength<unsigned long>(c.value), c.length) << c.value;
    }
    // Narrow types get their largest values too, such as 255 with 3 digits and 65535 with 5.
    EXPECT_EQ(NumericHelper::unsignedLength<unsigned char>(0), 1);
    EXPECT_EQ(NumericHelper::unsignedLength<unsigned char>(255), 3);
    EXPECT_EQ(NumericHelper::unsignedLength<unsigned short>(65535), 5);
    EXPECT_EQ(NumericHelper::unsignedLength<unsigned short>(9999), 4);
    EXPECT_EQ(NumericHelper::unsignedLength<unsigned int>(4294967295u), 10);
    EXPECT_EQ(NumericHelper::unsignedLength<unsigned int>(999999999u), 9);
}

TEST(NumericHelperTest, PowerAndDigitTablesHoldTheirValues) {
    int64_t power = 1;
    for (int i = 0; i < 19; i++) {
        EXPECT_EQ(NumericHelper::POWERS_OF_TEN[i], power) << i;
        // Entry 18 holds 10^18, the last power of ten that fits in int64_t. Multiplying once more
        // would be signed overflow, which is undefined.
        if (i < 18) {
            power *= 10;
        }
    }
    for (int i = 0; i < 40; i++) {
        // The expected value is parsed from text, "1e23" for example, because repeated
        // multiplication by 10 is no longer exact in a double beyond 10^22 and could collect
        // rounding errors.
        EXPECT_EQ(NumericHelper::DOUBLE_POWERS_OF_TEN[i], std::stod("1e" + std::to_string(i))) << i;
    }
    for (int n = 0; n < 100; n++) {
        char expected[12]; // room for any int, though n < 100 always gives two digits
        std::snprintf(expected, sizeof(expected), "%02d", n);
        // The table packs two characters per number, so n = 42 is read from offsets 84 and 85. The
        // explicit length is needed because the pairs follow each other without terminators.
        EXPECT_EQ(std::string(NumericHelper::digits + 2 * n, 2), expected);
    }
}

// One input with its expected result. `expected` has the target type itself, so a bound is
// compared without widening or a change of sign.
template <class I, class F> struct FloatCase {
    F input;
    I expected;
};

// Callers name both types, since template arguments cannot be deduced from nested braces. The
// trace prints the input in hexadecimal floating point, which shows the exact value even for
// neighbours that would look alike in rounded decimal.
template <class I, class F> void checkFloatToInteger(std::initializer_list<FloatCase<I, F>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << c.input << " to " << sizeof(I) * 8
                                        << (std::is_signed_v<I> ? "-bit signed" : "-bit unsigned"));
        EXPECT_EQ(NumericHelper::floatToInteger<I>(c.input), c.expected);
    }
}

TEST(FloatToIntegerTest, TruncatesTowardZeroAndSaturatesAtEachTargetsBounds) {
    // 127.9 truncates to 127 and is in range, while 128.0 is out of range and saturates to the
    // same 127. At the lower end -128.9 truncates to -128 and -129.0 saturates there.
    checkFloatToInteger<int8_t, double>({{127.0, 127}, {127.9, 127}, {128.0, 127}, {-128.0, -128},
                                         {-128.9, -128}, {-129.0, -128}, {-2.9, -2}, {2.9, 2}});
    // Values between -1 and 0 truncate to 0 and so are in range even for an unsigned target; -1.0
    // is the first whole number that saturates.
    checkFloatToInteger<uint8_t, double>({{255.9, 255}, {256.0, 255}, {-0.5, 0}, {-0.9, 0}, {-1.0, 0}, {1.5, 1}});
    checkFloatToInteger<int16_t, double>({{32767.5, 32767}, {32768.0, 32767}, {-32768.5, -32768}, {-32769.0, -32768}});
    checkFloatToInteger<uint16_t, double>({{65535.5, 65535}, {65536.0, 65535}, {-0.5, 0}});
    // A double can hold every 32-bit integer plus a fraction, so 2147483647.5 is a real input that
    // must truncate and not overflow.
    checkFloatToInteger<int32_t, double>({{2147483647.0, 2147483647},
                                          {2147483647.5, 2147483647},
                                          {2147483648.0, 2147483647},
                                          {-2147483648.5, -2147483647 - 1},
                                          {-2147483649.0, -2147483647 - 1},
                                          {-2.7, -2}});
    // 2147483520 is the largest float below 2^31.
    checkFloatToInteger<int32_t, float>({{2147483520.0f, 2147483520},
                                         {2147483648.0f, 2147483647},
                                         {-2147483648.0f, -2147483647 - 1},
                                         {-2147483904.0f, -2147483647 - 1}});
    checkFloatToInteger<uint32_t, double>({{4294967295.5, 4294967295u}, {4294967296.0, 4294967295u}, {-0.5, 0u}});
    // The largest doubles and floats below 2^63 and 2^64 convert exactly.
    checkFloatToInteger<int64_t, double>({{9223372036854774784.0, 9223372036854774784LL},
                                          {0x1p63, std::numeric_limits<int64_t>::max()},
                                          {-0x1p63, std::numeric_limits<int64_t>::min()},
                                          {-9223372036854777856.0, std::numeric_limits<int64_t>::min()}});
    // The 64-bit maxima have no exact float or double form and round up to 2^63 or 2^64. A range
    // check written as "greater than the maximum" would let exactly that power through to an
    // undefined cast, so the power itself is tested alongside its lower neighbour.
    checkFloatToInteger<int64_t, float>({{9223371487098961920.0f, 9223371487098961920LL},
                                         {0x1p63f, std::numeric_limits<int64_t>::max()},
                                         {-0x1p63f, std::numeric_limits<int64_t>::min()}});
    checkFloatToInteger<uint64_t, double>({{18446744073709549568.0, 18446744073709549568ull},
                                           {0x1p64, std::numeric_limits<uint64_t>::max()},
                                           {-0.5, 0u},
                                           {-1e300, 0u}});
    checkFloatToInteger<uint64_t, float>({{18446742974197923840.0f, 18446742974197923840ull},
                                          {0x1p64f, std::numeric_limits<uint64_t>::max()},
                                          {-0.5f, 0u}});
}

// Runs the inputs that have no ordinary truncated result, plus huge and tiny ones, for one target
// type. For unsigned types `lowest` is 0, so negative infinity and -1e300 give 0.
template <class I> void checkSpecialFloats() {
    SCOPED_TRACE(testing::Message() << sizeof(I) * 8 << (std::is_signed_v<I> ? "-bit signed" : "-bit unsigned"));
    constexpr I lowest = std::numeric_limits<I>::min();
    constexpr I highest = std::numeric_limits<I>::max();
    // Both signs of NaN are tried, as a double and as a float, so the result may not depend on the
    // sign bit.
    for (double input : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(NumericHelper::floatToInteger<I>(input), I(0));
        EXPECT_EQ(NumericHelper::floatToInteger<I>(static_cast<float>(input)), I(0));
    }
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(NumericHelper::floatToInteger<I>(inf), highest);
    EXPECT_EQ(NumericHelper::floatToInteger<I>(-inf), lowest);
    EXPECT_EQ(NumericHelper::floatToInteger<I>(std::numeric_limits<float>::infinity()), highest);
    EXPECT_EQ(NumericHelper::floatToInteger<I>(-std::numeric_limits<float>::infinity()), lowest);
    // Finite but far beyond any integer type here. It is passed only as a double, because 1e300
    // does not fit in a float.
    EXPECT_EQ(NumericHelper::floatToInteger<I>(1e300), highest);
    EXPECT_EQ(NumericHelper::floatToInteger<I>(-1e300), lowest);
    EXPECT_EQ(NumericHelper::floatToInteger<I>(-0.0), I(0));
    EXPECT_EQ(NumericHelper::floatToInteger<I>(0.999), I(0));
}

// Each instantiation reports failures at the same source lines, so the trace inside the helper
// names the width and signedness.
TEST(FloatToIntegerTest, NanGivesZeroAndInfinitiesGiveTheBounds) {
    checkSpecialFloats<int8_t>();
    checkSpecialFloats<int16_t>();
    checkSpecialFloats<int32_t>();
    checkSpecialFloats<int64_t>();
    checkSpecialFloats<uint8_t>();
    checkSpecialFloats<uint16_t>();
    checkSpecialFloats<uint32_t>();
    checkSpecialFloats<uint64_t>();
}

} // namespace
} // namespace zelkor
