/*
 * Checks the Value scalar through its public interface: construction, relabelling, equality,
 * ordering, printing, casting, raw reads, type bounds and the flagParameter helper built on it. A
 * Value pairs a physical type with a payload, held in an 8-byte slot for numbers and in a string
 * for text, and the early tests pin that layout with getValueUnsafe. Later tests lean on it,
 * because they compare results with operator==, which is itself checked for type strictness here.
 * Most tests walk a table of cases and label each with show, so a failure names the values
 * involved. The tests share no mutable state and can run in any order.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "core/error_handler.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::expectRaises;

// Starts from the default INTEGER zero and changes just the type tag, so the result prints as an
// empty string and never equals anything, itself included.
Value unknownValue() {
    Value value;
    value.setConstantType(PhysicalType::UNKNOWN);
    return value;
}

// Puts the type in front of the text because toString alone can't tell values apart: int32 1,
// int64 1 and the string "1" all print as 1. An UNKNOWN value prints nothing between the
// parentheses.
std::string show(const Value& value) {
    return physicalTypeToString(value.getPhysicalType()) + "(" + value.toString() + ")";
}

// NaN is needed in both widths because the float and double constructors give different physical
// types, and each must handle NaN by itself.
constexpr double NAN_DOUBLE = std::numeric_limits<double>::quiet_NaN();
constexpr float NAN_FLOAT = std::numeric_limits<float>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Reads the payload both as a number and as a string, since a default Value must have neither
// stale bits nor stale text whichever member a caller reaches for.
TEST(ValueTest, DefaultIsIntegerZeroWithZeroedSlot) {
    Value value;
    EXPECT_EQ(value.getPhysicalType(), PhysicalType::INTEGER);
    EXPECT_EQ(value.getValueUnsafe<uint64_t>(), 0u);
    EXPECT_EQ(value.getValueUnsafe<std::string>(), "");
    EXPECT_TRUE(value == Value(int32_t(0)));
}

TEST(ValueTest, EachConstructorSetsItsTypeAndPayload) {
    struct Case {
        Value value;
        PhysicalType type;
        uint64_t slot; // the whole 8-byte slot: narrow constructors leave the rest zero
    };
    // The expected slot is the bit pattern, not the number: int8 -1 is 0xff with seven zero bytes
    // above it, and 1.0f is its IEEE 754 encoding 0x3f800000. The LL and ULL literals have their
    // own rows because int64_t may be long on some platforms, which makes long long a distinct
    // type for overload resolution. A string leaves the slot at zero.
    const Case cases[] = {
        {Value(int8_t(-1)), PhysicalType::TINYINT, 0xffu},
        {Value(int16_t(-1)), PhysicalType::SMALLINT, 0xffffu},
        {Value(int32_t(-1)), PhysicalType::INTEGER, 0xffffffffu},
        {Value(int64_t(-1)), PhysicalType::BIGINT, ~uint64_t(0)},
        {Value(-1LL), PhysicalType::BIGINT, ~uint64_t(0)},
        {Value(uint8_t(200)), PhysicalType::UTINYINT, 200},
        {Value(uint16_t(60000)), PhysicalType::USMALLINT, 60000},
        {Value(uint32_t(4000000000u)), PhysicalType::UINTEGER, 4000000000u},
        {Value(uint64_t(1) << 63), PhysicalType::UBIGINT, uint64_t(1) << 63},
        {Value(7ULL), PhysicalType::UBIGINT, 7},
        {Value(1.0f), PhysicalType::FLOAT, 0x3f800000u},
        {Value(1.0), PhysicalType::DOUBLE, 0x3ff0000000000000u},
        {Value("abc"), PhysicalType::STRING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.value));
        EXPECT_EQ(c.value.getPhysicalType(), c.type);
        // Reading as uint64_t ignores the type tag and returns all eight bytes, which is what
        // exposes garbage above a narrow payload. Reading with the value's own type would hide it.
        EXPECT_EQ(c.value.getValueUnsafe<uint64_t>(), c.slot);
    }
}

TEST(ValueTest, StringConstructorsCopyMoveAndUseZelkStringLength) {
    std::string source = "moved text";
    // After the move the content of source is unspecified, so the expected text is spelled out
    // again instead of being compared with source.
    Value moved(std::move(source));
    EXPECT_EQ(moved.getValueUnsafe<std::string>(), "moved text");
    const std::string copied = "copied";
    EXPECT_EQ(Value(copied).getValueUnsafe<std::string>(), "copied");

    // The ZelkString length decides, so embedded NULs and long strings survive.
    const char bytes[] = {'a', '\0', 'b'};
    EXPECT_EQ(Value(ZelkString(bytes, 3)).getValueUnsafe<std::string>(), std::string(bytes, 3));
    // Long enough that a ZelkString can't hold all of it in its prefix, so the constructor has to
    // follow the string's pointer to get the remaining bytes.
    const std::string longText = "a string longer than the inline prefix";
    Value fromLong(ZelkString(longText.data(), static_cast<uint32_t>(longText.size())));
    EXPECT_EQ(fromLong.getPhysicalType(), PhysicalType::STRING);
    EXPECT_EQ(fromLong.getValueUnsafe<std::string>(), longText);

    // Moving a Value has to carry the type tag along with the text. If only the text moved, target
    // would keep the default INTEGER type and the first check would fail.
    Value original(std::string("payload"));
    Value target(std::move(original));
    EXPECT_EQ(target.getPhysicalType(), PhysicalType::STRING);
    EXPECT_EQ(target.getValueUnsafe<std::string>(), "payload");
}

// The bits of int32 -1 are 0xffffffff, and after relabelling the same bits read as 4294967295. The
// caller is responsible for choosing a type that fits the bits already stored, since nothing is
// recomputed.
TEST(ValueTest, SetConstantTypeRelabelsWithoutConverting) {
    Value value(int32_t(-1));
    value.setConstantType(PhysicalType::UINTEGER);
    EXPECT_EQ(value.getPhysicalType(), PhysicalType::UINTEGER);
    EXPECT_EQ(value.getValueUnsafe<uint32_t>(), 0xffffffffu);
}

TEST(ValueTest, DoubleQuotedStringNeedsQuotesAtBothEndsOfAString) {
    struct Case {
        Value value;
        bool quoted;
    };
    // A lone quote character is the edge case: it is both the first and the last character, yet it
    // must not count as a quoted string, so the length has to be at least two. The integer 34 is
    // the ASCII code of the double quote and shows that the type is checked before the content.
    const Case cases[] = {
        {Value("\"abc\""), true}, {Value("\"\""), true},      {Value("\""), false},  {Value("\"abc"), false},
        {Value("abc\""), false},  {Value("'abc'"), false},    {Value(""), false},    {Value(int32_t(34)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.isDoubleQuotedString(), c.quoted) << show(c.value);
    }
}

TEST(ValueEqualityTest, EqualityIsTypeStrictAndFollowsEachTypesRule) {
    struct Case {
        Value left;
        Value right;
        bool equal;
    };
    // Equality never converts: int32 1 differs from int64 1, and int8 -1 differs from uint8 255
    // although both hold the byte 0xff. Floats follow IEEE rules, so 0.0 equals -0.0 despite
    // different bits, which rules out a plain slot comparison. The strings with an embedded NUL
    // differ in their third byte, which a comparison stopping at the NUL would miss.
    const Case cases[] = {
        {Value(int32_t(1)), Value(int32_t(1)), true},
        {Value(int32_t(1)), Value(int64_t(1)), false},
        {Value(int8_t(-1)), Value(uint8_t(255)), false},
        {Value(uint64_t(5)), Value(uint64_t(6)), false},
        {Value(int16_t(-7)), Value(int16_t(-7)), true},
        {Value(0.0), Value(-0.0), true},
        {Value(0.0f), Value(-0.0f), true},
        {Value(1.0f), Value(1.0), false},
        {Value(NAN_DOUBLE), Value(NAN_DOUBLE), false},
        {Value(NAN_FLOAT), Value(NAN_FLOAT), false},
        {Value("ab"), Value("ab"), true},
        {Value("ab"), Value("abc"), false},
        {Value(std::string("a\0b", 3)), Value(std::string("a\0c", 3)), false},
        {Value("1"), Value(int32_t(1)), false},
        {unknownValue(), unknownValue(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.left) + " vs " + show(c.right));
        // Both operand orders are checked for symmetry, and != must be the exact negation of ==.
        // For NaN and UNKNOWN this means that != is true.
        EXPECT_EQ(c.left == c.right, c.equal);
        EXPECT_EQ(c.right == c.left, c.equal);
        EXPECT_EQ(c.left != c.right, !c.equal);
    }
    // Comparing an object with itself catches a shortcut that returns true when both addresses are
    // the same, which the table can't do because its operands are separate objects.
    Value nan(NAN_DOUBLE);
    EXPECT_FALSE(nan == nan);
    Value unknown = unknownValue();
    EXPECT_FALSE(unknown == unknown);
}

TEST(ValueEqualityTest, NarrowTypesCompareOnlyTheirOwnBytes) {
    // Stale high bytes in the slot must not make two equal TINYINTs differ.
    Value left(int8_t(5));
    // The low byte of 0x7f05 is 5, so once relabelled as TINYINT this value holds 5 with a
    // leftover 0x7f in the byte above. Comparing whole slots would see 0x05 against 0x7f05 and
    // report a difference.
    Value right(int32_t(0x7f05));
    right.setConstantType(PhysicalType::TINYINT);
    EXPECT_TRUE(left == right);
}

// Ordering: a < b, a > b, a <= b, a >= b; each case is also checked with the operands swapped.
struct OrderCase {
    Value left;
    Value right;
    bool less;
    bool greater;
    // Stated separately instead of being derived as "not greater", because for unordered operands
    // such as NaN all four results are false.
    bool lessEqual;
    bool greaterEqual;
};

// Swapping the operands must mirror the result, so right > left is checked against less and right
// >= left against lessEqual. This catches an operator that handles a type pair correctly in just
// one order.
void checkOrder(const OrderCase& c) {
    SCOPED_TRACE(show(c.left) + " vs " + show(c.right));
    EXPECT_EQ(c.left < c.right, c.less);
    EXPECT_EQ(c.left > c.right, c.greater);
    EXPECT_EQ(c.left <= c.right, c.lessEqual);
    EXPECT_EQ(c.left >= c.right, c.greaterEqual);
    EXPECT_EQ(c.right > c.left, c.less);
    EXPECT_EQ(c.right < c.left, c.greater);
    EXPECT_EQ(c.right >= c.left, c.lessEqual);
    EXPECT_EQ(c.right <= c.left, c.greaterEqual);
}

// Short names keep each row of the ordering tables on one line, with the four flags in the field
// order of OrderCase.
constexpr bool T = true;
constexpr bool F = false;

TEST(ValueOrderTest, SameTypeValuesOrderBySignednessFloatAndBytes) {
    // Signed and unsigned rows use values whose order flips under the wrong signedness: uint8 255
    // read as signed would be -1 and sort below 1. For strings a proper prefix sorts first, so "a"
    // comes before "ab", and the empty string comes before "a".
    const OrderCase cases[] = {
        {Value(int8_t(-1)), Value(int8_t(1)), T, F, T, F},
        {Value(uint8_t(255)), Value(uint8_t(1)), F, T, F, T},
        {Value(int64_t(std::numeric_limits<int64_t>::min())), Value(int64_t(0)), T, F, T, F},
        {Value(uint64_t(std::numeric_limits<uint64_t>::max())), Value(uint64_t(1)), F, T, F, T},
        {Value(uint32_t(7)), Value(uint32_t(7)), F, F, T, T},
        {Value(-1.5), Value(1.5), T, F, T, F},
        {Value(0.0), Value(-0.0), F, F, T, T},
        {Value(1.0f), Value(2.0f), T, F, T, F},
        {Value("a"), Value("ab"), T, F, T, F},
        {Value("ab"), Value("b"), T, F, T, F},
        {Value("ab"), Value("ab"), F, F, T, T},
        {Value(""), Value("a"), T, F, T, F},
        // Bytes compare unsigned: 0xe9 sorts after 'z'.
        {Value("\xe9"), Value("z"), F, T, F, T},
    };
    for (const OrderCase& c : cases) {
        checkOrder(c);
    }
}

TEST(ValueOrderTest, MixedTypesCompareByValueNotByReinterpretedBytes) {
    // Each row defeats a tempting shortcut. Converting int64 -1 to uint64 would make it equal to
    // the maximum, and uint8 200 and int8 -56 share the byte 0xc8 yet differ in value. Converting
    // 2^53 + 1 to double rounds it to 2^53, and the uint64 maximum rounds up to 2^64, so both
    // would wrongly compare equal to the double beside them. Unlike ==, ordering does cross types:
    // int32 5 and int64 5 satisfy both <= and >=.
    const OrderCase cases[] = {
        {Value(int32_t(5)), Value(int64_t(5)), F, F, T, T},
        {Value(int32_t(1)), Value(int64_t(2)), T, F, T, F},
        // Read as int32 the second payload would be -1.
        {Value(int32_t(0)), Value(int64_t(0xffffffffLL)), T, F, T, F},
        {Value(int8_t(-1)), Value(uint64_t(0)), T, F, T, F},
        {Value(int64_t(-1)), Value(uint64_t(std::numeric_limits<uint64_t>::max())), T, F, T, F},
        {Value(int64_t(std::numeric_limits<int64_t>::max())), Value(uint64_t(uint64_t(1) << 63)), T, F, T, F},
        {Value(uint8_t(200)), Value(int8_t(-56)), F, T, F, T},
        {Value(uint16_t(3)), Value(int16_t(3)), F, F, T, T},
        {Value(int32_t(2)), Value(2.5), T, F, T, F},
        {Value(int32_t(-2)), Value(-2.5), F, T, F, T},
        {Value(int32_t(-3)), Value(-2.5), T, F, T, F},
        {Value(int32_t(0)), Value(-0.0), F, F, T, T},
        {Value(int32_t(3)), Value(3.0f), F, F, T, T},
        // Integers beyond 2^53 keep their exact value against doubles.
        {Value(int64_t((int64_t(1) << 53) + 1)), Value(0x1p53), F, T, F, T},
        {Value(uint64_t(std::numeric_limits<uint64_t>::max())), Value(0x1p64), T, F, T, F},
        {Value(int64_t(std::numeric_limits<int64_t>::min())), Value(-0x1p63), F, F, T, T},
        {Value(int64_t(std::numeric_limits<int64_t>::min())), Value(-0x1p64), F, T, F, T},
        {Value(uint64_t(std::numeric_limits<uint64_t>::max())), Value(INF), T, F, T, F},
        {Value(int64_t(std::numeric_limits<int64_t>::min())), Value(-INF), F, T, F, T},
        // 0.1f is a little above 0.1.
        {Value(0.1f), Value(0.1), F, T, F, T},
        {Value(0.5f), Value(0.5), F, F, T, T},
        // Numbers sort before strings.
        {Value(int32_t(9)), Value("1"), T, F, T, F},
        {Value(1e300), Value(""), T, F, T, F},
    };
    for (const OrderCase& c : cases) {
        checkOrder(c);
    }
}

// The string operand matters here: numbers normally sort before strings, but NaN must not, so the
// unordered check has to win over that rule. The others also include NaN and UNKNOWN, so two
// unordered operands are covered as well.
TEST(ValueOrderTest, NanAndUnknownAreUnorderedAgainstEverything) {
    const Value others[] = {Value(int32_t(1)), Value(uint64_t(0)), Value(1.0), Value(NAN_DOUBLE),
                            Value(2.0f),       Value("x"),         unknownValue()};
    for (const Value& unordered : {Value(NAN_DOUBLE), Value(NAN_FLOAT), unknownValue()}) {
        for (const Value& other : others) {
            checkOrder({unordered, other, F, F, F, F});
        }
    }
}

TEST(ValueToStringTest, PrintsIntegersPlainFloatsFixedAndStringsUnchanged) {
    struct Case {
        Value value;
        const char* text;
    };
    // Floating values print with six decimals, rounded, so 0.0000004 becomes 0.000000 and text is
    // not a lossless form of a double. The 8-bit types must print as numbers, not as characters,
    // and strings keep their spaces.
    const Case cases[] = {
        {Value(int8_t(-128)), "-128"},
        {Value(uint8_t(255)), "255"},
        {Value(int16_t(-32768)), "-32768"},
        {Value(uint16_t(65535)), "65535"},
        {Value(int32_t(-2147483647 - 1)), "-2147483648"},
        {Value(uint32_t(4294967295u)), "4294967295"},
        {Value(int64_t(std::numeric_limits<int64_t>::min())), "-9223372036854775808"},
        {Value(uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Value(1.5), "1.500000"},
        {Value(-0.25f), "-0.250000"},
        {Value(1.0 / 3.0), "0.333333"},
        {Value(1e20), "100000000000000000000.000000"},
        {Value(0.0000004), "0.000000"},
        {Value(" keep  it "), " keep  it "},
        {Value(""), ""},
        {unknownValue(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.toString(), c.text);
    }
    // A fixed-size buffer that suits ordinary numbers would cut this result short, since its 308
    // characters come from magnitude and not from precision.
    EXPECT_EQ(Value(1e300).toString().size(), 301u + 7u); // 301 integer digits, ".000000"
}

TEST(ValueCastTest, NumericCastsTruncateWidenAndSaturate) {
    struct Case {
        Value source;
        PhysicalType target;
        Value expected; // compared with ==, so the result's type is checked too
    };
    // Integer narrowing keeps the low bits: 300 is 0x12c, and its low byte 0x2c is 44. Widening
    // follows the source's signedness, so int8 -5 becomes 2^64 - 5 as UBIGINT, while uint8 251,
    // the same byte, stays 251. For small targets a double first saturates to int32 and then
    // wraps: 1e300 becomes 0x7fffffff, whose low 16 bits are 0xffff, hence -1 as SMALLINT.
    // 16777217 is 2^24 + 1, which a float can't hold, so it rounds to 16777216.
    const Case cases[] = {
        // Integer narrowing wraps in two's complement.
        {Value(int32_t(300)), PhysicalType::TINYINT, Value(int8_t(44))},
        {Value(int32_t(-1)), PhysicalType::UTINYINT, Value(uint8_t(255))},
        {Value(uint64_t(0x1234567890abcdefull)), PhysicalType::USMALLINT, Value(uint16_t(0xcdef))},
        {Value(uint32_t(0x80000000u)), PhysicalType::INTEGER, Value(int32_t(-2147483647 - 1))},
        // Widening: sign extension from signed, zero extension from unsigned.
        {Value(int8_t(-5)), PhysicalType::UBIGINT, Value(uint64_t(18446744073709551611ull))},
        {Value(int8_t(-5)), PhysicalType::BIGINT, Value(int64_t(-5))},
        {Value(uint8_t(251)), PhysicalType::BIGINT, Value(int64_t(251))},
        {Value(uint64_t(std::numeric_limits<uint64_t>::max())), PhysicalType::BIGINT, Value(int64_t(-1))},
        // Integer to floating.
        {Value(int32_t(-7)), PhysicalType::DOUBLE, Value(-7.0)},
        {Value(uint64_t(std::numeric_limits<uint64_t>::max())), PhysicalType::DOUBLE, Value(0x1p64)},
        {Value(int64_t(16777217)), PhysicalType::FLOAT, Value(16777216.0f)},
        // Floating to integer truncates toward zero.
        {Value(-2.7), PhysicalType::INTEGER, Value(int32_t(-2))},
        {Value(2.7f), PhysicalType::BIGINT, Value(int64_t(2))},
        {Value(-0.5), PhysicalType::UINTEGER, Value(uint32_t(0))},
        // ... saturates at the bounds of 32- and 64-bit targets, NaN gives 0.
        {Value(1e300), PhysicalType::INTEGER, Value(int32_t(2147483647))},
        {Value(-1e300), PhysicalType::INTEGER, Value(int32_t(-2147483647 - 1))},
        {Value(NAN_DOUBLE), PhysicalType::INTEGER, Value(int32_t(0))},
        {Value(NAN_FLOAT), PhysicalType::UBIGINT, Value(uint64_t(0))},
        {Value(INF), PhysicalType::UBIGINT, Value(uint64_t(std::numeric_limits<uint64_t>::max()))},
        {Value(-INF), PhysicalType::UBIGINT, Value(uint64_t(0))},
        {Value(-3.5), PhysicalType::UINTEGER, Value(uint32_t(0))},
        {Value(0x1p63), PhysicalType::BIGINT, Value(int64_t(std::numeric_limits<int64_t>::max()))},
        {Value(0x1p63), PhysicalType::UBIGINT, Value(uint64_t(1) << 63)},
        // ... and goes through int32 for 8- and 16-bit targets, then wraps.
        {Value(300.9), PhysicalType::TINYINT, Value(int8_t(44))},
        {Value(-1.5), PhysicalType::UTINYINT, Value(uint8_t(255))},
        {Value(70000.0f), PhysicalType::USMALLINT, Value(uint16_t(4464))},
        {Value(1e300), PhysicalType::SMALLINT, Value(int16_t(-1))},
        {Value(NAN_DOUBLE), PhysicalType::TINYINT, Value(int8_t(0))},
        // Floating to floating.
        {Value(0.1), PhysicalType::FLOAT, Value(0.1f)},
        {Value(0.1f), PhysicalType::DOUBLE, Value(static_cast<double>(0.1f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.source) + " -> " + physicalTypeToString(c.target));
        Value result = c.source.cast(c.target);
        EXPECT_TRUE(result == c.expected) << show(result) << " expected " << show(c.expected);
    }
    // NaN never equals NaN, so this case can't go in the table, whose check relies on ==. The type
    // and the payload are checked separately instead.
    Value nanFloat = Value(NAN_DOUBLE).cast(PhysicalType::FLOAT);
    EXPECT_EQ(nanFloat.getPhysicalType(), PhysicalType::FLOAT);
    EXPECT_TRUE(std::isnan(nanFloat.getValueUnsafe<float>()));
}

// Casting to STRING gives the same text as toString, so even UNKNOWN succeeds and yields an empty
// string. Text is never parsed back into a number.
TEST(ValueCastTest, CastToStringPrintsAndStringSourcesOnlyCastToString) {
    EXPECT_TRUE(Value(int32_t(-12)).cast(PhysicalType::STRING) == Value("-12"));
    EXPECT_TRUE(Value(2.5f).cast(PhysicalType::STRING) == Value("2.500000"));
    EXPECT_TRUE(Value("12").cast(PhysicalType::STRING) == Value("12"));
    EXPECT_TRUE(unknownValue().cast(PhysicalType::STRING) == Value(""));

    struct Case {
        Value source;
        PhysicalType target;
        const char* message;
    };
    // The rows also fix which check comes first. A string cast to UNKNOWN reports the unsupported
    // target, not the unsupported source, so the target type is decided before the payload is
    // read.
    const Case cases[] = {
        {Value("12"), PhysicalType::INTEGER, "Term getValue not supported"},
        {Value("1.5"), PhysicalType::DOUBLE, "Term getValue not supported"},
        {unknownValue(), PhysicalType::BIGINT, "Term getValue not supported"},
        {Value(int32_t(1)), PhysicalType::UNKNOWN, "Cast not implemented."},
        {Value("x"), PhysicalType::UNKNOWN, "Cast not implemented."},
        {Value(1.0), static_cast<PhysicalType>(42), "Cast not implemented."},
    };
    for (const Case& c : cases) {
        // The trace text is built before the cast runs, so physicalTypeToString must also return
        // normally for the out-of-range value 42.
        SCOPED_TRACE(show(c.source) + " -> " + physicalTypeToString(c.target));
        expectRaises<NotImplementedException>([&] { c.source.cast(c.target); }, c.message);
    }
}

TEST(ValueCastTest, CloneCopiesEveryTypeButUnknown) {
    // The payloads are chosen so that a detour through another type would show: -(2^40) doesn't
    // fit in 32 bits, the uint64 maximum isn't exact as a double, and 1e-300 would become zero as
    // a float or as six-decimal text.
    const Value values[] = {Value(int8_t(-3)),      Value(int16_t(-300)),  Value(int32_t(-70000)),
                            Value(-(int64_t(1) << 40)), Value(uint8_t(250)), Value(uint16_t(65000)),
                            Value(uint32_t(4e9)),   Value(~uint64_t(0)),   Value(-1.25f),
                            Value(1e-300),          Value("clone me")};
    for (const Value& value : values) {
        Value copy = value.clone();
        EXPECT_TRUE(copy == value) << show(value) << " cloned to " << show(copy);
    }
    // UNKNOWN gets its own check because an UNKNOWN copy would not compare equal to its source
    // even if cloning worked.
    expectRaises<NotImplementedException>([] { unknownValue().clone(); }, "Cast not implemented.");
}

TEST(ValueCastTest, ReadsElementsFromRawStorage) {
    // Offset by one byte: row layouts need not align their elements.
    alignas(8) uint8_t buffer[1 + sizeof(ZelkString)] = {};
    // With the buffer aligned to 8, adding one guarantees an odd address, so multi-byte elements
    // are really misaligned and not just by chance. The extra byte in the buffer's size makes room
    // for this shift.
    uint8_t* data = buffer + 1;

    const Value values[] = {
        Value(int8_t(-2)),   Value(int16_t(-2000)),  Value(int32_t(-200000)), Value(-(int64_t(1) << 50)),
        Value(uint8_t(254)), Value(uint16_t(65534)), Value(uint32_t(4e9)),    Value(~uint64_t(1)),
        Value(3.25f),        Value(-6.5e100),
    };
    for (const Value& value : values) {
        SCOPED_TRACE(show(value));
        // The slot's first bytes are the element as a vector stores it.
        uint64_t slot = value.getValueUnsafe<uint64_t>();
        // Copies just the element's own width, for example two bytes for SMALLINT, as a packed row
        // would hold it.
        std::memcpy(data, &slot, getPhysicalTypeSize(value.getPhysicalType()));
        Value read = Value::cast(value.getPhysicalType(), data);
        EXPECT_TRUE(read == value) << show(read);
    }

    for (const std::string& text : {std::string("short"), std::string("long enough to live outside the prefix"),
                                   std::string("n\0l", 3)}) {
        // The explicit size is what carries the third text through, since its second character is
        // a NUL. The element must stay alive until the read below, because a long string is
        // reached through the copied pointer.
        ZelkString element(text.data(), static_cast<uint32_t>(text.size()));
        // The cast to const void* states that a bytewise copy of a class object is intended, which
        // some compilers would otherwise warn about.
        std::memcpy(data, static_cast<const void*>(&element), sizeof(ZelkString));
        Value read = Value::cast(PhysicalType::STRING, data);
        EXPECT_TRUE(read == Value(text)) << show(read);
    }
    expectRaises<NotImplementedException>([&] { Value::cast(PhysicalType::UNKNOWN, data); },
                                          "Cast not implemented.");
}

TEST(ValueLimitsTest, MinimumAndMaximumAreTheTypeBounds) {
    struct Case {
        PhysicalType type;
        Value minimum;
        Value maximum;
    };
    // The smallest signed values are written as -2147483647 - 1 because 2147483648 on its own
    // doesn't fit in an int.
    const Case cases[] = {
        {PhysicalType::TINYINT, Value(int8_t(-128)), Value(int8_t(127))},
        {PhysicalType::SMALLINT, Value(int16_t(-32768)), Value(int16_t(32767))},
        {PhysicalType::INTEGER, Value(int32_t(-2147483647 - 1)), Value(int32_t(2147483647))},
        {PhysicalType::BIGINT, Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<int64_t>::max())},
        {PhysicalType::UTINYINT, Value(uint8_t(0)), Value(uint8_t(255))},
        {PhysicalType::USMALLINT, Value(uint16_t(0)), Value(uint16_t(65535))},
        {PhysicalType::UINTEGER, Value(uint32_t(0)), Value(uint32_t(4294967295u))},
        {PhysicalType::UBIGINT, Value(uint64_t(0)), Value(std::numeric_limits<uint64_t>::max())},
        // The lowest finite value, not the smallest positive one.
        {PhysicalType::FLOAT, Value(-std::numeric_limits<float>::max()), Value(std::numeric_limits<float>::max())},
        {PhysicalType::DOUBLE, Value(-std::numeric_limits<double>::max()), Value(std::numeric_limits<double>::max())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(physicalTypeToString(c.type));
        Value minimum = Value::minimumValue(c.type);
        Value maximum = Value::maximumValue(c.type);
        // Because == is type strict, this also proves that the bound has the requested type. A
        // TINYINT minimum returned as int32 -128 would fail.
        EXPECT_TRUE(minimum == c.minimum) << show(minimum);
        EXPECT_TRUE(maximum == c.maximum) << show(maximum);
    }
    // Neither type has a numeric range, so asking for a bound raises an exception instead of
    // returning some default value.
    for (PhysicalType type : {PhysicalType::STRING, PhysicalType::UNKNOWN}) {
        expectRaises<NotImplementedException>([&] { Value::minimumValue(type); }, "Minimum value not implemented.");
        expectRaises<NotImplementedException>([&] { Value::maximumValue(type); }, "Minimum value not implemented.");
    }
}

TEST(ValueTest, FlagParameterTakesIntegersByLowestByteAndTrueFalseOneOrZeroAsText) {
    struct Case {
        Value value;
        bool expected;
    };
    // Integers needn't be 0 or 1: 2, 7 and -1 all count as true. Text is matched without regard to
    // case but is limited to four words, true, false, 1 and 0.
    const Case cases[] = {
        {Value(uint8_t(1)), true}, {Value(uint8_t(0)), false}, {Value(int8_t(-1)), true},  {Value(uint16_t(2)), true},
        {Value(int64_t(1)), true}, {Value(int64_t(0)), false}, {Value(uint64_t(7)), true}, {Value(int32_t(0)), false},
        {Value("true"), true},     {Value("false"), false},    {Value("TRUE"), true},      {Value("False"), false},
        {Value("1"), true},        {Value("0"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.value));
        EXPECT_EQ(flagParameter("&read_csv", "header", c.value), c.expected);
    }
}

TEST(ValueTest, FlagParameterRefusesEverythingElseNamingAtomAndParameter) {
    struct Case {
        // The refused value is shown in the table as the message prints it: text keeps its quotes,
        // so an empty string is still visible as "", while numbers appear bare.
        Value value;
        const char* given;
    };
    // Text is neither trimmed nor matched by prefix, so " true" and "truee" are refused. The
    // string "2" is refused although the integer 2 is accepted, and 1.0 is refused because of its
    // floating type, not its value.
    const Case cases[] = {
        {Value("yes"), "\"yes\""},     {Value("2"), "\"2\""},         {Value(""), "\"\""},
        {Value(" true"), "\" true\""}, {Value("truee"), "\"truee\""}, {Value(1.0), "1.000000"},
        {Value(0.5f), "0.500000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.value));
        // The atom and parameter names differ from those in the accepting test, which shows that
        // the message is built from the arguments.
        expectRaises<ParsingException>([&] { flagParameter("&write_csv", "single_file", c.value); },
                                       std::string("Error, &write_csv: single_file expects 0, 1, true or false, got ") +
                                           c.given + ".");
    }
}

} // namespace
} // namespace zelkor
