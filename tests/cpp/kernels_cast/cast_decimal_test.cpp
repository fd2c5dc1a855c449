// Casts into and out of DECIMAL: rescaling, rounding, the width test, the text form and join keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cast_test_support.hpp"
#include "core/value.hpp"
#include "kernels/cast/vector_cast.hpp"

using namespace zelkor;
using namespace zelkor::cast_testing;

namespace {

// Checks casts that read or write DECIMAL by comparing the unscaled integer each element stores.
// Casts into DECIMAL share one runner, which tests the success flag, the error text and the stored
// raw value; casts out of it, join keys and text have their own tables. A failed element holds the
// minimum of its storage, but that minimum can also be a valid value, so flag and raw value are
// checked together. The largest stored value marks a missing one, which is neither a failure nor
// always out of range.
LogicalType decimal(int width, int scale) { return LogicalType::createDecimal(width, scale); }

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The raw value is always given as 64 bits, whatever the DECIMAL's storage: INT16_MIN is the
// failure value at width 4, INT32_MIN at width 9 and INT64_MIN at width 18.
struct IntoDecimalCase {
    LogicalType from;
    Value value; // in the source's storage
    LogicalType to;
    int64_t raw; // the stored integer, or the storage minimum for a failure
    bool ok;
};

// Each case alone in a FLAT vector of one row.
void runIntoDecimal(const std::vector<IntoDecimalCase>& cases) {
    for (const IntoDecimalCase& c : cases) {
        SCOPED_TRACE(c.from.toString() + " " + c.value.toString() + " -> DECIMAL(" +
                     std::to_string(c.to.getDecimalWidth()) + "," + std::to_string(c.to.getDecimalScale()) + ")");
        Vector source(c.from, STANDARD_VECTOR_SIZE);
        source.setValue(0, c.value);
        Vector result(c.to, STANDARD_VECTOR_SIZE);
        // A success must leave this text as it is, and a failure must replace it.
        std::string error = "earlier text";
        EXPECT_EQ(VectorOperations::tryCast(source, result, 1, &error), c.ok);
        EXPECT_EQ(error, c.ok ? "earlier text" : "Error during conversion!");
        // The stored element is widened to BIGINT first, so one expected column serves 16-, 32-
        // and 64-bit storage.
        EXPECT_EQ(result.getValue(0).cast(PhysicalType::BIGINT), Value(c.raw)) << result.getValue(0).toString();
    }
}

TEST(IntoDecimalTest, IntegersScaleUpExactly) {
    // The raw value is the integer times 10 to the scale: 5 at scale 2 is 500, and BOOLEAN 1 at
    // scale 3 is 1000. 9999 fills DECIMAL(4,0) exactly and is the last value that fits.
    const LogicalType INTEGER = typeOf(LogicalTypeId::INTEGER), BIGINT = typeOf(LogicalTypeId::BIGINT);
    runIntoDecimal({
        {INTEGER, Value(int32_t(5)), decimal(9, 2), 500, true},
        {INTEGER, Value(int32_t(-5)), decimal(9, 2), -500, true},
        {INTEGER, Value(int32_t(9999)), decimal(4, 0), 9999, true},
        {INTEGER, Value(int32_t(-9999)), decimal(4, 0), -9999, true},
        // 2^53 + 1 has no double: the rescale never goes through one.
        {BIGINT, Value(int64_t(9007199254740993)), decimal(18, 1), 90071992547409930, true},
        {INTEGER, Value(INT32_MAX), decimal(18, 8), 214748364700000000, true},
        {typeOf(LogicalTypeId::UBIGINT), Value(uint64_t(999999999999999999)), decimal(18, 0), 999999999999999999, true},
        {typeOf(LogicalTypeId::BOOLEAN), Value(uint8_t(1)), decimal(4, 3), 1000, true},
        // A DECIMAL without a width is bounded by its storage alone.
        {BIGINT, Value(INT64_MIN), typeOf(LogicalTypeId::DECIMAL), INT64_MIN, true},
        {typeOf(LogicalTypeId::UBIGINT), Value(uint64_t(INT64_MAX)), typeOf(LogicalTypeId::DECIMAL), INT64_MAX, true},
    });
}

// More digits than the width, or beyond the storage: a failure with the storage minimum,
// never the low bits of the product.
TEST(IntoDecimalTest, ValuesWiderThanTheWidthFail) {
    // The sources use their largest value minus 1, because the largest itself is the missing
    // marker and follows another rule. The width is tested apart from the storage: (INT32_MAX - 1)
    // at scale 9 is 2147483646000000000, which 64 bits can hold, yet it has 19 digits and
    // DECIMAL(18,9) refuses it. 12345 at scale 2 becomes 1234500, too long for width 4.
    const LogicalType INTEGER = typeOf(LogicalTypeId::INTEGER);
    runIntoDecimal({
        {INTEGER, Value(int32_t(100000)), decimal(4, 0), INT16_MIN, false},
        {INTEGER, Value(int32_t(10000)), decimal(4, 0), INT16_MIN, false},
        {INTEGER, Value(int32_t(-10000)), decimal(4, 0), INT16_MIN, false},
        {INTEGER, Value(int32_t(12345)), decimal(4, 2), INT16_MIN, false},
        {typeOf(LogicalTypeId::USMALLINT), Value(uint16_t(65534)), decimal(4, 0), INT16_MIN, false},
        {INTEGER, Value(INT32_MAX - 1), decimal(18, 9), INT64_MIN, false},
        {typeOf(LogicalTypeId::UBIGINT), Value(UINT64_MAX - 1), decimal(18, 0), INT64_MIN, false},
        {typeOf(LogicalTypeId::BIGINT), Value(INT64_MAX - 1), decimal(18, 2), INT64_MIN, false},
        {typeOf(LogicalTypeId::UBIGINT), Value(uint64_t(1) << 63), typeOf(LogicalTypeId::DECIMAL), INT64_MIN, false},
        {decimal(9, 2), Value(int32_t(10000)), decimal(4, 2), INT16_MIN, false},
    });
}

// A source's missing marker (its type's largest value) that the width cannot hold is the DECIMAL's own marker, the
// storage's largest value; one the width holds is the number it says, as a wider integer type keeps it.
TEST(IntoDecimalTest, AMissingMarkerBeyondTheWidthStaysMissing) {
    // INTEGER's largest value shows both outcomes. Into DECIMAL(18,9) it would need 19 digits, so
    // INT64_MAX is stored as missing; into DECIMAL(18,2) it is 214748364700, which fits and is
    // stored as an ordinary number. Neither counts as a failure.
    const LogicalType INTEGER = typeOf(LogicalTypeId::INTEGER), BIGINT = typeOf(LogicalTypeId::BIGINT);
    runIntoDecimal({
        {BIGINT, Value(INT64_MAX), decimal(18, 2), INT64_MAX, true},
        {BIGINT, Value(INT64_MAX), decimal(18, 0), INT64_MAX, true},
        {typeOf(LogicalTypeId::UBIGINT), Value(UINT64_MAX), decimal(18, 0), INT64_MAX, true},
        {typeOf(LogicalTypeId::USMALLINT), Value(uint16_t(65535)), decimal(4, 0), INT16_MAX, true},
        {INTEGER, Value(INT32_MAX), decimal(18, 9), INT64_MAX, true},
        {INTEGER, Value(INT32_MAX), decimal(9, 2), INT32_MAX, true},
        {INTEGER, Value(INT32_MAX), decimal(18, 2), 214748364700, true},
        {decimal(18, 2), Value(INT64_MAX), decimal(18, 4), INT64_MAX, true},
        {decimal(9, 2), Value(INT32_MAX), decimal(18, 2), INT32_MAX, true},
    });
}

TEST(IntoDecimalTest, FloatsRoundHalfAwayFromZeroOrTruncateAtScaleZero) {
    // 0.125 at scale 2 is 12.5 and rounds to 13, while at scale 0 the fraction is cut, so 2.7
    // gives 2. The width is tested after rounding: 99.994 becomes 9999 and fits, 99.996 becomes
    // 10000 and fails. -2^63 is exactly the 64-bit minimum and succeeds, where 2^63 is one too
    // large and fails with the same stored value. NaN and the infinities fail; they are not taken
    // as missing.
    const LogicalType DOUBLE = typeOf(LogicalTypeId::DOUBLE), FLOAT = typeOf(LogicalTypeId::FLOAT);
    runIntoDecimal({
        {DOUBLE, Value(0.125), decimal(4, 2), 13, true},
        {DOUBLE, Value(-0.125), decimal(4, 2), -13, true},
        {DOUBLE, Value(1.005), decimal(4, 2), 100, true}, // 100.49999999999999 in double
        {DOUBLE, Value(2.7), decimal(4, 0), 2, true},
        {DOUBLE, Value(-2.7), decimal(4, 0), -2, true},
        {DOUBLE, Value(0.27), decimal(4, 1), 3, true},
        {FLOAT, Value(0.1f), decimal(9, 2), 10, true},
        {DOUBLE, Value(99.994), decimal(4, 2), 9999, true},
        {DOUBLE, Value(99.996), decimal(4, 2), INT16_MIN, false},
        {DOUBLE, Value(-99.996), decimal(4, 2), INT16_MIN, false},
        {DOUBLE, Value(-9223372036854775808.0), typeOf(LogicalTypeId::DECIMAL), INT64_MIN, true},
        {DOUBLE, Value(9223372036854775808.0), typeOf(LogicalTypeId::DECIMAL), INT64_MIN, false},
        {DOUBLE, Value(NaN), decimal(18, 2), INT64_MIN, false},
        {DOUBLE, Value(INF), decimal(18, 2), INT64_MIN, false},
        {DOUBLE, Value(-INF), decimal(9, 0), INT32_MIN, false},
        {FLOAT, Value(std::numeric_limits<float>::quiet_NaN()), decimal(4, 1), INT16_MIN, false},
        {FLOAT, Value(std::numeric_limits<float>::infinity()), decimal(4, 0), INT16_MIN, false},
    });
}

TEST(IntoDecimalTest, DecimalsRescaleExactlyAndRoundHalfAwayFromZero) {
    // Going from scale 4 to 2 divides by 100: 12350 is 123.5 and becomes 124, 12349 is 123.49 and
    // becomes 123, and negative values mirror this. The rows at scale 18 divide by 10^18 with the
    // remainder on the half and just below it. INT64_MIN can be scaled down, but times 10 it
    // leaves the storage and fails.
    runIntoDecimal({
        {decimal(9, 4), Value(int32_t(12345)), decimal(9, 2), 123, true},
        {decimal(9, 4), Value(int32_t(12350)), decimal(9, 2), 124, true},
        {decimal(9, 4), Value(int32_t(-12350)), decimal(9, 2), -124, true},
        {decimal(9, 4), Value(int32_t(12349)), decimal(9, 2), 123, true},
        {decimal(9, 4), Value(int32_t(-12349)), decimal(9, 2), -123, true},
        {decimal(4, 2), Value(int16_t(1234)), decimal(18, 4), 123400, true},
        {decimal(9, 2), Value(int32_t(9999)), decimal(4, 2), 9999, true},
        {decimal(18, 0), Value(int64_t(9007199254740993)), decimal(18, 1), 90071992547409930, true},
        {decimal(18, 18), Value(int64_t(500000000000000000)), decimal(18, 0), 1, true},
        {decimal(18, 18), Value(int64_t(499999999999999999)), decimal(18, 0), 0, true},
        {decimal(18, 18), Value(int64_t(-500000000000000000)), decimal(4, 0), -1, true},
        // The storage minimum has a magnitude no signed 64-bit value holds.
        {decimal(18, 2), Value(INT64_MIN), decimal(18, 0), -92233720368547758, true},
        {typeOf(LogicalTypeId::DECIMAL), Value(INT64_MIN), decimal(18, 1), INT64_MIN, false},
    });
}

// Failures neither stop the loop nor touch the elements around them.
TEST(IntoDecimalTest, AFailingElementLeavesItsNeighboursConverted) {
    // 12, -99 and 7 become 120, -990 and 70, while 100000 and 10000 exceed four digits at scale 1.
    // One bad element is enough for the whole call to report failure, yet the elements after it
    // are still converted.
    auto r = castValues<int16_t, int32_t>(typeOf(LogicalTypeId::INTEGER), {12, 100000, -99, 10000, 7}, decimal(4, 1));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Error during conversion!");
    EXPECT_EQ(r.values, (std::vector<int16_t>{120, INT16_MIN, -990, INT16_MIN, 70}));
}

// ---- out of DECIMAL ----

TEST(FromDecimalTest, ToFloatAndDoubleDivideInDouble) {
    // The raw value is in the source's storage type, and the expected one carries the
    // destination's type, as the two are compared without a cast.
    struct Case {
        LogicalType from;
        Value raw;
        LogicalTypeId to;
        Value expected;
    };
    // 12345 at scale 2 is divided in DOUBLE to 123.45 and only then narrowed to FLOAT. At scale 0
    // there is nothing to divide: 18014399583223809 is 2^54 + 2^30 + 1, just above the midpoint
    // between two FLOAT values, and must round up to 2^54 + 2^31. A stop in DOUBLE would lose the
    // last 1 and leave a tie that rounds down to 2^54.
    const Case cases[] = {
        {decimal(9, 2), Value(int32_t(12345)), LogicalTypeId::FLOAT, Value(123.4499969482421875f)},
        {decimal(9, 2), Value(int32_t(12345)), LogicalTypeId::DOUBLE, Value(123.45)},
        {decimal(18, 18), Value(int64_t(1)), LogicalTypeId::DOUBLE, Value(1e-18)},
        {decimal(4, 0), Value(int16_t(-7)), LogicalTypeId::FLOAT, Value(-7.0f)},
        {decimal(18, 0), Value(int64_t(16777217)), LogicalTypeId::FLOAT, Value(16777216.0f)},
        // Scale 0 rounds once, straight from the integer.
        {decimal(18, 0), Value(int64_t(18014399583223809)), LogicalTypeId::FLOAT, Value(18014400656965632.0f)},
        {decimal(18, 1), Value(int64_t(18014399583223809)), LogicalTypeId::DOUBLE, Value(18014399583223809.0 / 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.toString() + " -> " + logicalTypeToString(c.to));
        Vector source(c.from, STANDARD_VECTOR_SIZE);
        source.setValue(0, c.raw);
        Vector result(typeOf(c.to), STANDARD_VECTOR_SIZE);
        std::string error = "earlier text";
        EXPECT_TRUE(VectorOperations::tryCast(source, result, 1, &error));
        EXPECT_EQ(error, "earlier text");
        EXPECT_EQ(result.getValue(0), c.expected) << result.getValue(0).toString();
    }
}

TEST(FromDecimalTest, ToTextWritesTheScaleAndBlanksTheStorageMaximum) {
    struct Case {
        LogicalType from;
        std::vector<int64_t> raws;
        std::vector<std::string> texts;
    };
    // The sign has to be written even where the whole part is 0, as in -0.05, and zeros pad the
    // fraction up to the scale, also when the scale exceeds the width. Raw values with more digits
    // than the width, such as -32768 at width 4, are still written in full. Only the storage
    // maximum turns into empty text.
    const Case cases[] = {
        {decimal(4, 2), {5, -5, 0, 100, -32768, 32767}, {"0.05", "-0.05", "0.00", "1.00", "-327.68", ""}},
        {decimal(18, 2), {INT64_MIN, INT64_MAX, 12345}, {"-92233720368547758.08", "", "123.45"}},
        {decimal(4, 9), {5}, {"0.000000005"}},
        {decimal(9, 4), {-123456789, INT32_MAX}, {"-12345.6789", ""}},
        {decimal(9, 0), {-123, INT32_MAX}, {"-123", ""}},
        {decimal(18, 18), {5, INT64_MAX}, {"0.000000000000000005", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.from.getDecimalScale()));
        Vector source(c.from, STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < c.raws.size(); i++) {
            // The raws are listed as 64 bits and narrowed to the column's storage, so each must
            // fit it.
            source.setValue(i, Value(c.raws[i]).cast(c.from.getPhysicalType()));
        }
        Vector result(typeOf(LogicalTypeId::STRING), STANDARD_VECTOR_SIZE);
        // Blank texts for missing values still count as success, and no error string is needed.
        EXPECT_TRUE(VectorOperations::tryCast(source, result, c.raws.size(), nullptr));
        EXPECT_EQ(texts(result, c.raws.size()), c.texts);
    }
}

// ---- keys ----

// A join or group key meets a table's key type by value: a DECIMAL into an integer key converts where it is whole
// and in range, and into a DECIMAL key within the storage (a stored missing value lies beyond the width). What
// does not convert holds the failure value, which the caller's equality check leaves out.
TEST(DecimalKeyTest, KeysConvertByValueAndTheRestFail) {
    struct Case {
        LogicalType from;
        Value value; // in the source's storage
        LogicalType to;
        Value expected; // in the destination's storage
    };
    const LogicalType TINYINT = typeOf(LogicalTypeId::TINYINT), UTINYINT = typeOf(LogicalTypeId::UTINYINT);
    const LogicalType BIGINT = typeOf(LogicalTypeId::BIGINT), UBIGINT = typeOf(LogicalTypeId::UBIGINT);
    // 12700 at scale 2 is 127 and fits TINYINT; 12800 is 128, out of range, and 12750 is 127.5,
    // not whole, so both give INT8_MIN. Unsigned keys fail with 0. BIGINT INT64_MAX - 1 goes into
    // DECIMAL(18,0) despite its 19 digits, since only the storage limits a key, whereas 10^17 at
    // scale 2 would be 10^19 and fails. Between two DECIMAL types a fraction is rounded, not
    // refused: 12345 at scale 4 becomes 123.
    const Case cases[] = {
        {decimal(18, 2), Value(int64_t(12700)), TINYINT, Value(int8_t(127))},
        {decimal(18, 2), Value(int64_t(-12800)), TINYINT, Value(int8_t(-128))},
        {decimal(18, 2), Value(int64_t(12800)), TINYINT, Value(int8_t(INT8_MIN))},
        {decimal(18, 2), Value(int64_t(12750)), TINYINT, Value(int8_t(INT8_MIN))},
        {decimal(18, 2), Value(int64_t(-100)), UTINYINT, Value(uint8_t(0))},
        {decimal(4, 2), Value(int16_t(9900)), UTINYINT, Value(uint8_t(99))},
        {decimal(4, 2), Value(int16_t(9999)), UTINYINT, Value(uint8_t(0))},
        {decimal(9, 2), Value(int32_t(25500)), UTINYINT, Value(uint8_t(255))},
        {decimal(18, 0), Value(int64_t(999999999999999999)), BIGINT, Value(int64_t(999999999999999999))},
        {decimal(18, 0), Value(INT64_MAX), BIGINT, Value(INT64_MAX)},
        {decimal(18, 17), Value(int64_t(700000000000000000)), BIGINT, Value(int64_t(7))},
        {decimal(18, 17), Value(int64_t(700000000000000001)), BIGINT, Value(INT64_MIN)},
        {decimal(18, 2), Value(INT64_MAX), BIGINT, Value(INT64_MIN)},
        {decimal(18, 2), Value(int64_t(-5)), UBIGINT, Value(uint64_t(0))},
        {decimal(18, 2), Value(int64_t(500)), UBIGINT, Value(uint64_t(5))},
        {BIGINT, Value(INT64_MAX - 1), decimal(18, 0), Value(INT64_MAX - 1)},
        {BIGINT, Value(INT64_MAX), decimal(18, 0), Value(INT64_MAX)},
        {BIGINT, Value(int64_t(100000000000000000)), decimal(18, 2), Value(INT64_MIN)},
        {UBIGINT, Value(uint64_t(1) << 63), decimal(18, 0), Value(INT64_MIN)},
        {decimal(18, 4), Value(int64_t(12345)), decimal(18, 2), Value(int64_t(123))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.toString() + " " + c.value.toString() + " -> " + c.to.toString());
        Vector source(c.from, STANDARD_VECTOR_SIZE);
        source.setValue(0, c.value);
        Vector result(c.to, STANDARD_VECTOR_SIZE);
        // A null refusal means the type pair is supported as a key, whatever values follow.
        EXPECT_EQ(VectorOperations::castKeyRefusal(c.from, c.to), nullptr);
        VectorOperations::castKey(source, result, 1);
        // castKey gives no verdict that is checked here, so the stored element alone shows the
        // outcome. A valid -128 in TINYINT looks the same as a failure, which is why a caller has
        // to compare the key with its source.
        EXPECT_EQ(result.getValue(0).cast(c.to.getPhysicalType()), c.expected) << result.getValue(0).toString();
    }
}

// Only keys take a DECIMAL into an integer type: a cast elsewhere (a stored column) still refuses the pair, and a
// BOOLEAN key is no number.
TEST(DecimalKeyTest, OnlyKeysConvertADecimalIntoAnInteger) {
    const LogicalType BIGINT = typeOf(LogicalTypeId::BIGINT);
    // The refusal is a message, compared by its text. It depends on the two types alone, before
    // there is any vector to convert.
    EXPECT_STREQ(VectorOperations::tryCastRefusal(decimal(18, 2), BIGINT), "Unimplemented type for execute operation!");
    EXPECT_STREQ(VectorOperations::castKeyRefusal(decimal(18, 2), typeOf(LogicalTypeId::BOOLEAN)),
                 "Unimplemented type for execute operation!");
    // 500 at scale 2 is 5.00, whole and well within BIGINT, so the exception below comes from the
    // type pair and not from the value.
    Vector source = flatVector<int64_t>(decimal(18, 2), {500});
    Vector result(BIGINT, STANDARD_VECTOR_SIZE);
    EXPECT_THROW(VectorOperations::cast(source, result, 1), std::exception);
}

// ---- text into DECIMAL ----

// The text is read as a number at the destination's scale, not as its raw integer.
TEST(StringToDecimalTest, TextIsReadAtTheDestinationsScale) {
    struct Case {
        std::string text;
        LogicalType to;
        int64_t raw;
        bool ok;
    };
    // "15" into DECIMAL(4,1) is the number 15.0 and is stored as 150, not 15. "0.125" at scale 2
    // rounds half away from zero to 13. "12345" would need six digits at scale 1 and fails. Empty
    // text is a failure too, not a missing value, although a missing DECIMAL is written as empty
    // text.
    const Case cases[] = {
        {"1.5", decimal(4, 1), 15, true},          {"15", decimal(4, 1), 150, true},
        {"-0.25", decimal(9, 2), -25, true},       {"0.125", decimal(9, 2), 13, true},
        {"999.9", decimal(4, 1), 9999, true},      {"12345", decimal(4, 1), INT16_MIN, false},
        {"abc", decimal(18, 3), INT64_MIN, false}, {"", decimal(9, 0), INT32_MIN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        Vector source = flatStrings({c.text});
        Vector result(c.to, STANDARD_VECTOR_SIZE);
        // As in the other casts, the text must survive a success and be replaced on a failure.
        std::string error = "earlier text";
        EXPECT_EQ(VectorOperations::tryCast(source, result, 1, &error), c.ok);
        EXPECT_EQ(error, c.ok ? "earlier text" : "Error during conversion!");
        EXPECT_EQ(result.getValue(0).cast(PhysicalType::BIGINT), Value(c.raw));
    }
}

} // namespace
