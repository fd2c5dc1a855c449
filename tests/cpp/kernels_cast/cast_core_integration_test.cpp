// The core's conversions that run on the cast kernels: Value::tryCastAs and DataChunk::cast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/value.hpp"

using namespace zelkor;

namespace {

// Exercises the conversions of single values and of whole chunks, and what each leaves behind. The
// value tests look at the returned flag, the result and the error text together, on success and on
// failure. The chunk tests build a DECIMAL column from raw integers, cast the chunk in place and
// read the raw integers back, so a change of scale shows as a change of digits.
TEST(ValueTryCastAsTest, ParsesTextWithOrWithoutDoubleQuotes) {
    struct Case {
        std::string text;
        int32_t expected;
    };
    const Case cases[] = {{"12", 12}, {"\"12\"", 12}, {" -7 ", -7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Value result;
        // Preset so that a success can be shown to leave the caller's error text alone.
        std::string error = "earlier text";
        EXPECT_TRUE(Value(c.text).tryCastAs(PhysicalType::INTEGER, result, &error));
        EXPECT_EQ(result, Value(c.expected));
        EXPECT_EQ(error, "earlier text");
    }
}

TEST(ValueTryCastAsTest, FailureKeepsTheTextAndReportsTheConversionError) {
    Value result;
    std::string error;
    EXPECT_FALSE(Value("abc").tryCastAs(PhysicalType::INTEGER, result, &error));
    // On failure the result holds the source value, still as text, so only the returned flag tells
    // whether the conversion worked.
    EXPECT_EQ(result, Value("abc"));
    EXPECT_EQ(error, "Error during conversion!");
}

TEST(ValueTryCastAsTest, NumbersConvertThroughTheKernels) {
    Value result;
    // The fraction is dropped, not rounded: 2.9 gives 2. A null error pointer is accepted, also by
    // the failing call below.
    EXPECT_TRUE(Value(2.9).tryCastAs(PhysicalType::INTEGER, result, nullptr));
    EXPECT_EQ(result, Value(int32_t(2)));
    EXPECT_TRUE(Value(int64_t(-40)).tryCastAs(PhysicalType::STRING, result, nullptr));
    EXPECT_EQ(result, Value("-40"));
    // 300 is above 255, the largest UTINYINT, and it fails instead of keeping its low byte 44.
    EXPECT_FALSE(Value(int32_t(300)).tryCastAs(PhysicalType::UTINYINT, result, nullptr));
}

// The raws are unscaled integers: 150 in a column of scale 2 means 1.50. Each is first cast to the
// column's storage type, so it must fit there.
DataChunk decimalColumn(const LogicalType& type, const std::vector<int64_t>& raws) {
    DataChunk chunk;
    chunk.initialize({type});
    chunk.count = raws.size();
    for (uint64_t i = 0; i < raws.size(); i++) {
        chunk.setValue(0, i, Value(raws[i]).cast(type.getPhysicalType()));
    }
    return chunk;
}

// A wider DECIMAL of the same scale changes the storage, not the values.
TEST(DataChunkCastTest, WideningADecimalColumnKeepsItsValues) {
    DataChunk chunk = decimalColumn(LogicalType::createDecimal(4, 2), {150, -9999, 0, 9999});
    // The scale stays 2, so 150 still means 1.50 and only the storage grows, here to 64 bits.
    chunk.cast({LogicalType::createDecimal(18, 2)});
    EXPECT_EQ(chunk.columns[0].getType(), LogicalType::createDecimal(18, 2));
    EXPECT_EQ(chunk.columns[0].getPhysicalType(), PhysicalType::BIGINT);
    const std::vector<int64_t> expected = {150, -9999, 0, 9999};
    for (uint64_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(chunk.getValue(0, i), Value(expected[i])) << "row " << i;
    }
}

TEST(DataChunkCastTest, ANewScaleRescalesTheRawValues) {
    DataChunk chunk = decimalColumn(LogicalType::createDecimal(10, 2), {150, -5});
    // 1.50 is 150 at scale 2 and 1500 at scale 3, and -0.05 goes from -5 to -50.
    chunk.cast({LogicalType::createDecimal(10, 3)});
    EXPECT_EQ(chunk.getValue(0, 0), Value(int64_t(1500)));
    EXPECT_EQ(chunk.getValue(0, 1), Value(int64_t(-50)));
}

TEST(DataChunkCastTest, EqualTypesChangeNothing) {
    DataChunk chunk = decimalColumn(LogicalType::createDecimal(10, 2), {150, -5});
    // Taken before the cast: the same address afterwards shows that the column kept its buffer and
    // was not rebuilt.
    uint8_t* data = chunk.columns[0].getData();
    chunk.cast({LogicalType::createDecimal(10, 2)});
    EXPECT_EQ(chunk.columns[0].getData(), data);
    EXPECT_EQ(chunk.getValue(0, 0), Value(int64_t(150)));
    EXPECT_EQ(chunk.getValue(0, 1), Value(int64_t(-5)));
}

} // namespace
