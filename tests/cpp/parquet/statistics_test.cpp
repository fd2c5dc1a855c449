/*
 * Builds column statistics by hand, then widens, merges and copies them, and reads them back as
 * flags, bounds or text. The Parquet tests start from stored metadata instead: transformed()
 * converts the statistics of one column chunk, and groupedFile() builds a file in memory whose row
 * groups a ParquetReader merges. Two rules recur for the types tested: a merge widens what is
 * known, and a copy shares no state with its source. Validity may be missing, which means that
 * nothing is known about nulls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "parquet/statistics.hpp"
#include "parquet_file_builder.hpp"
#include "storage/memory/serializer.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace parquet_test;
using testing_support::expectRaises;
using PT = format::Type;

struct Flags {
    bool has_null;
    bool has_no_null;
};

TEST(ValidityStatisticsTest, FlagsMergeCombineAndPrint) {
    struct Case {
        Flags left;
        Flags right;
        Flags merged;
    };
    // The expected flags are the OR of both sides, flag by flag. In the last row the left side has
    // neither flag and takes over both from the right.
    const std::vector<Case> cases = {
        {{false, true}, {false, true}, {false, true}},
        {{false, true}, {true, false}, {true, true}},
        {{true, false}, {true, false}, {true, false}},
        {{false, false}, {true, true}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.left.has_null) + std::to_string(c.left.has_no_null) +
                     std::to_string(c.right.has_null) + std::to_string(c.right.has_no_null));
        ValidityStatistics left(c.left.has_null, c.left.has_no_null);
        const ValidityStatistics right(c.right.has_null, c.right.has_no_null);
        // combine returns a new object while merge changes left in place, so combine has to run
        // first to see the original flags.
        const auto combined = ValidityStatistics::combine(&left, &right);
        ASSERT_NE(combined, nullptr);
        EXPECT_EQ(combined->has_null, c.merged.has_null);
        EXPECT_EQ(combined->has_no_null, c.merged.has_no_null);
        EXPECT_EQ(left.has_null, c.left.has_null) << "combine leaves its arguments alone";
        left.merge(right);
        EXPECT_EQ(left.has_null, c.merged.has_null);
        EXPECT_EQ(left.has_no_null, c.merged.has_no_null);
        // Constant means that nulls and values do not both occur: only nulls counts, and so does
        // no nulls. The second and fourth rows end with both flags set and give false.
        EXPECT_EQ(left.isConstant(), !(c.merged.has_null && c.merged.has_no_null));
        EXPECT_EQ(left.toString(), c.merged.has_null ? "[Has Null: true]" : "[Has Null: false]");
    }
    // With nothing on either side the result is null, not an object with both flags false.
    EXPECT_EQ(ValidityStatistics::combine(nullptr, nullptr), nullptr);
    const ValidityStatistics only(true, false);
    // With one side absent the result equals the other side but is a new object, which the pointer
    // comparison checks. Elements of a braced list are const and a unique_ptr cannot be copied, so
    // the loop takes them by reference.
    for (const auto& combined : {ValidityStatistics::combine(&only, nullptr), ValidityStatistics::combine(nullptr, &only)}) {
        ASSERT_NE(combined, nullptr);
        EXPECT_NE(combined.get(), &only);
        EXPECT_TRUE(combined->has_null);
        EXPECT_FALSE(combined->has_no_null);
    }
    const auto copy = only.copy();
    // The cast to a reference throws std::bad_cast if the copy is not a ValidityStatistics.
    const auto& copied = dynamic_cast<const ValidityStatistics&>(*copy);
    EXPECT_TRUE(copied.has_null);
    EXPECT_FALSE(copied.has_no_null);
    EXPECT_EQ(copied.type.getLogicalTypeId(), LogicalTypeId::UTINYINT);
}

TEST(BaseStatisticsTest, EmptyStatisticsFollowTheStorageType) {
    struct Case {
        LogicalType type;
        const char* kind;
    };
    // BOOLEAN, DATE, DECIMAL and TIMESTAMP get numeric bounds like the plain number types. UNKNOWN
    // gets the base class, which has no bounds.
    const std::vector<Case> cases = {
        {LogicalTypeId::TINYINT, "numeric"},  {LogicalTypeId::UBIGINT, "numeric"},
        {LogicalTypeId::DOUBLE, "numeric"},   {LogicalType::createDate(), "numeric"},
        {LogicalType::createDecimal(9, 2), "numeric"}, {LogicalTypeId::STRING, "string"},
        {LogicalTypeId::BOOLEAN, "numeric"},  {LogicalTypeId::TIMESTAMP, "numeric"},
        {LogicalTypeId::UNKNOWN, "base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.toString());
        const auto statistics = BaseStatistics::createEmpty(c.type);
        // The label names the dynamic type of the object: each cast yields null when it does not
        // fit, and two nulls leave "base".
        const std::string kind = dynamic_cast<const NumericStatistics*>(statistics.get())  ? "numeric"
                                 : dynamic_cast<const StringStatistics*>(statistics.get()) ? "string"
                                                                                          : "base";
        EXPECT_EQ(kind, std::string(c.kind));
        EXPECT_EQ(statistics->type, c.type);
    }
}

TEST(BaseStatisticsTest, ValidityDecidesNullQuestionsMergeCopyAndText) {
    // Without validity both null questions get the cautious answer yes, and a column that may hold
    // nulls and values is not constant.
    BaseStatistics unknown(LogicalTypeId::BOOLEAN);
    EXPECT_TRUE(unknown.canHaveNull());
    EXPECT_TRUE(unknown.canHaveNoNull());
    EXPECT_FALSE(unknown.isConstant());
    EXPECT_EQ(unknown.toString(), "Base Statistics []");

    // Merging statistics without validity changes nothing; merging one with validity takes a copy of it.
    const BaseStatistics alsoUnknown(LogicalTypeId::BOOLEAN);
    unknown.merge(alsoUnknown);
    EXPECT_EQ(unknown.validity, nullptr);
    BaseStatistics nullsOnly(LogicalTypeId::BOOLEAN);
    nullsOnly.validity = std::make_unique<ValidityStatistics>(true, false);
    unknown.merge(nullsOnly);
    ASSERT_NE(unknown.validity, nullptr);
    EXPECT_NE(unknown.validity.get(), nullsOnly.validity.get());
    EXPECT_TRUE(unknown.canHaveNull());
    EXPECT_FALSE(unknown.canHaveNoNull());
    EXPECT_EQ(unknown.toString(), "Base Statistics [Has Null: true]");

    BaseStatistics values(LogicalTypeId::BOOLEAN);
    values.validity = std::make_unique<ValidityStatistics>(false, true);
    EXPECT_FALSE(values.canHaveNull());
    // Values only merged with nulls only gives a column that may hold both.
    values.merge(nullsOnly);
    EXPECT_TRUE(values.canHaveNull());
    EXPECT_TRUE(values.canHaveNoNull());

    const auto copy = values.copy();
    // The flag is cleared in the source after copying; a shared validity would clear it in the
    // copy too.
    values.validity->has_null = false;
    EXPECT_TRUE(copy->canHaveNull()) << "a copy owns its validity";
    EXPECT_EQ(copy->type.getLogicalTypeId(), LogicalTypeId::BOOLEAN);

    BufferedSerializer serializer;
    // The base class writes no bytes, which fits deserialize in the next test, which reads none.
    values.serialize(serializer);
    EXPECT_TRUE(serializer.empty());
    Vector column(LogicalType(LogicalTypeId::BOOLEAN), uint64_t(4));
    // Both forms of verify run with a count of zero. There is no expectation here: the calls pass
    // when they do not throw.
    values.verify(column, 0);
    values.verify(column, FlatVector::INCREMENTAL_SELECTION_VECTOR, 0);
}

TEST(BaseStatisticsTest, NothingIsDeserialized) {
    struct NoBytes final : Deserializer {
        // A read marks the test as failed even if deserialize still returns null afterwards.
        void readData(uint8_t*, uint64_t) override { ADD_FAILURE() << "statistics read no bytes"; }
    } source;
    EXPECT_EQ(BaseStatistics::deserialize(source, LogicalTypeId::INTEGER), nullptr);
}

TEST(NumericStatisticsTest, UpdatesWidenTheBoundsInTheValuesType) {
    // SegmentStatistics holds a statistics object that fits its type, and update changes that
    // object in place. The reference taken below therefore sees the later updates.
    SegmentStatistics integers(LogicalTypeId::INTEGER);
    auto& bounds = dynamic_cast<NumericStatistics&>(*integers.statistics);
    // Empty bounds are inverted: min starts at 2147483647 and max at -2147483648. The first value,
    // 4, is below one and above the other and so replaces both.
    EXPECT_EQ(bounds.min, Value::maximumValue(PhysicalType::INTEGER));
    EXPECT_EQ(bounds.max, Value::minimumValue(PhysicalType::INTEGER));
    // A fresh segment counts as free of nulls, unlike statistics without validity, which answer
    // yes to this question.
    EXPECT_FALSE(bounds.canHaveNull());
    EXPECT_TRUE(bounds.canHaveNoNull());
    NumericStatistics::update<int32_t>(integers, 4);
    EXPECT_EQ(bounds.min, Value(int32_t(4)));
    EXPECT_EQ(bounds.max, Value(int32_t(4)));
    EXPECT_TRUE(bounds.isConstant());
    // 9 raises the maximum, -3 lowers the minimum, and 5 lies between them and moves nothing.
    for (int32_t value : {9, -3, 5}) {
        NumericStatistics::update<int32_t>(integers, value);
    }
    EXPECT_EQ(bounds.min, Value(int32_t(-3)));
    EXPECT_EQ(bounds.max, Value(int32_t(9)));
    EXPECT_FALSE(bounds.isConstant());

    // Unsigned values above the signed range order as unsigned.
    SegmentStatistics unsigned64(LogicalTypeId::UBIGINT);
    // Read as signed, 2^63 + 5 is negative and would become the minimum instead of the maximum.
    const uint64_t large = (uint64_t(1) << 63) + 5;
    NumericStatistics::update<uint64_t>(unsigned64, 7);
    NumericStatistics::update<uint64_t>(unsigned64, large);
    const auto& wide = dynamic_cast<const NumericStatistics&>(*unsigned64.statistics);
    EXPECT_EQ(wide.min.getValueUnsafe<uint64_t>(), 7u);
    EXPECT_EQ(wide.max.getValueUnsafe<uint64_t>(), large);

    SegmentStatistics doubles(LogicalTypeId::DOUBLE);
    NumericStatistics::update<double>(doubles, 1.5);
    // Ordered comparisons with NaN are false. As a bound it could not be ordered against later
    // values, so it has to stay out.
    NumericStatistics::update<double>(doubles, std::nan(""));
    const auto& real = dynamic_cast<const NumericStatistics&>(*doubles.statistics);
    EXPECT_EQ(real.min.getValueUnsafe<double>(), 1.5) << "NaN changes nothing";
    EXPECT_EQ(real.max.getValueUnsafe<double>(), 1.5);

    SegmentStatistics tiny(LogicalTypeId::TINYINT);
    // -128 is already the starting maximum of a TINYINT, so only the minimum moves, from 127 to
    // -128.
    NumericStatistics::update<int8_t>(tiny, -128);
    const auto& small = dynamic_cast<const NumericStatistics&>(*tiny.statistics);
    EXPECT_EQ(small.min.getValueUnsafe<int8_t>(), -128);
    EXPECT_EQ(small.max.getValueUnsafe<int8_t>(), -128);
}

TEST(NumericStatisticsTest, MergeCopyAndText) {
    // Bounds given to the constructor come without validity, so it is attached by hand. Without it
    // the text lacks the second pair of brackets, as for right below.
    NumericStatistics left(LogicalTypeId::INTEGER, Value(int32_t(1)), Value(int32_t(5)));
    left.validity = std::make_unique<ValidityStatistics>(false, true);
    EXPECT_EQ(left.toString(), "[Min: 1, Max: 5][Has Null: false]");

    NumericStatistics right(LogicalTypeId::INTEGER, Value(int32_t(-2)), Value(int32_t(3)));
    EXPECT_EQ(right.toString(), "[Min: -2, Max: 3]");
    left.merge(right);
    EXPECT_EQ(left.toString(), "[Min: -2, Max: 5][Has Null: false]") << "a merge without validity keeps this one";
    right.validity = std::make_unique<ValidityStatistics>(true, true);
    // right now has validity and a larger maximum, so the second merge moves the upper bound from
    // 5 to 12 and turns Has Null to true. The minimum stays at -2, which both sides share.
    right.max = Value(int32_t(12));
    left.merge(right);
    EXPECT_EQ(left.toString(), "[Min: -2, Max: 12][Has Null: true]");

    const auto copy = left.copy();
    // Bound and flag are both changed after the copy, so a shared bound or a shared validity would
    // show in the text.
    left.min = Value(int32_t(-100));
    left.validity->has_null = false;
    EXPECT_EQ(copy->toString(), "[Min: -2, Max: 12][Has Null: true]");
    // A numeric copy leaves missing validity missing. A string copy differs and gets a fresh one,
    // as the end of StringStatisticsTest.MergeAndCopy shows.
    EXPECT_EQ(NumericStatistics(LogicalTypeId::INTEGER, Value(int32_t(1)), Value(int32_t(5))).copy()->validity,
              nullptr);

    EXPECT_TRUE(NumericStatistics(LogicalTypeId::INTEGER, Value(int32_t(5)), Value(int32_t(5))).isConstant());
    // Empty bounds (max below min) count as constant too.
    EXPECT_TRUE(NumericStatistics(LogicalTypeId::INTEGER).isConstant());
}

// Uses the full size of the prefix, so the zero padding stays visible; reading it as a C string
// would stop at the first zero byte.
std::string prefixText(const StringStatistics::Prefix& prefix) {
    return std::string(reinterpret_cast<const char*>(prefix.data()), prefix.size());
}

TEST(StringStatisticsTest, UpdatesWidenBoundsLengthAndUnicode) {
    StringStatistics statistics(LogicalTypeId::STRING);
    // The empty bounds are inverted here as well: the highest prefix is the minimum and the lowest
    // is the maximum, so the first text replaces both.
    EXPECT_EQ(prefixText(statistics.min), std::string(8, '\xFF'));
    EXPECT_EQ(prefixText(statistics.max), std::string(8, '\0'));
    EXPECT_FALSE(statistics.canHaveNull());
    // The length comes from the whole text: "kiwi-and-more" counts 13 although a bound would keep
    // only "kiwi-and". It sorts between the other two and changes neither bound.
    for (const char* value : {"melon", "apple", "kiwi-and-more"}) {
        statistics.update(ZelkString(value));
    }
    EXPECT_EQ(prefixText(statistics.min), std::string("apple\0\0\0", 8));
    EXPECT_EQ(prefixText(statistics.max), std::string("melon\0\0\0", 8));
    EXPECT_EQ(statistics.max_string_length, 13u);
    EXPECT_FALSE(statistics.has_unicode);
    EXPECT_EQ(statistics.toString(), "[Min: apple, Max: melon, Has Unicode: false, Max String Length: 13][Has Null: false]");

    // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the text is invalid.
    expectRaises<GenericException>([&] { statistics.update(ZelkString("\xC3(", 2)); },
                                   "Invalid unicode detected in segment statistics update!");
    statistics.update(ZelkString("\xC3\xA9t\xC3\xA9"));
    EXPECT_TRUE(statistics.has_unicode);
    // Once unicode was seen values are no longer checked.
    statistics.update(ZelkString("\xFFzz", 3));
    // Bytes compare as unsigned, so 0xFF sorts above the ASCII letters and this text becomes the
    // maximum.
    EXPECT_EQ(prefixText(statistics.max), std::string("\xFFzz\0\0\0\0\0", 8));
    // The text of a bound stops at its first byte outside ASCII.
    EXPECT_EQ(statistics.toString(), "[Min: apple, Max: , Has Unicode: true, Max String Length: 13][Has Null: false]");
}

TEST(StringStatisticsTest, MergeAndCopy) {
    // The constructor takes only the bounds; length, unicode flag and validity are set by hand.
    // left has no validity, so the merge has to take over the one of right.
    StringStatistics left(LogicalTypeId::STRING, "banana", "cherry");
    left.max_string_length = 6;
    StringStatistics right(LogicalTypeId::STRING, "apple", "blueberry-long");
    right.has_unicode = true;
    right.max_string_length = 14;
    right.validity = std::make_unique<ValidityStatistics>(true, true);
    left.merge(right);
    EXPECT_EQ(left.toString(), "[Min: apple, Max: cherry, Has Unicode: true, Max String Length: 14][Has Null: true]");
    // later has length 0, no unicode and no validity, and its minimum is above "apple", so only
    // its maximum changes left.
    StringStatistics later(LogicalTypeId::STRING, "cherry-pie", "date");
    left.merge(later);
    EXPECT_EQ(left.toString(), "[Min: apple, Max: date, Has Unicode: true, Max String Length: 14][Has Null: true]");

    const auto copy = left.copy();
    // A bound is a fixed-size prefix, so a text goes through prefixOf before it is assigned.
    left.min = StringStatistics::prefixOf("aaa");
    left.validity->has_null = false;
    EXPECT_EQ(copy->toString(), "[Min: apple, Max: date, Has Unicode: true, Max String Length: 14][Has Null: true]");
    // Without validity the copy has the fresh one of its own.
    const StringStatistics bare(LogicalTypeId::STRING, "a", "b");
    EXPECT_EQ(bare.copy()->toString(), "[Min: a, Max: b, Has Unicode: false, Max String Length: 0][Has Null: false]");
}

// One chunk of a Parquet column with the given stored statistics, and the statistics read from it.
std::unique_ptr<BaseStatistics> transformed(PT::type physical, const LogicalType& type,
                                            const format::Statistics& stored) {
    format::ColumnMetaData meta;
    meta.type = physical;
    // The __set_ calls of the Thrift types also mark an optional field as present. Plain
    // assignment would store the value but leave the field looking absent; type is a required
    // field and needs no mark.
    meta.__set_statistics(stored);
    format::ColumnChunk chunk;
    chunk.__set_meta_data(meta);
    return parquetTransformColumnStatistics(leaf("c", physical), type, chunk);
}

TEST(ParquetStatisticsTest, ValidityComesFromTheNullCountExceptForFloats) {
    struct Case {
        PT::type physical;
        LogicalTypeId type;
        std::string min;
        std::string max;
        std::optional<int64_t> nulls;
        bool has_null;
    };
    // A count of 0 clears has_null and a positive count sets it. With no count the nulls are
    // unknown, so the answer must be true. FLOAT and DOUBLE report possible nulls even with a
    // stored count of 0.
    const std::vector<Case> cases = {
        {PT::INT64, LogicalTypeId::BIGINT, bytesOf<int64_t>(1), bytesOf<int64_t>(9), 0, false},
        {PT::INT64, LogicalTypeId::BIGINT, bytesOf<int64_t>(1), bytesOf<int64_t>(9), 3, true},
        {PT::INT64, LogicalTypeId::BIGINT, bytesOf<int64_t>(1), bytesOf<int64_t>(9), std::nullopt, true},
        {PT::INT32, LogicalTypeId::INTEGER, bytesOf<int32_t>(1), bytesOf<int32_t>(9), 0, false},
        {PT::DOUBLE, LogicalTypeId::DOUBLE, bytesOf<double>(1), bytesOf<double>(9), 0, true},
        {PT::FLOAT, LogicalTypeId::FLOAT, bytesOf<float>(1), bytesOf<float>(9), 0, true},
        {PT::BYTE_ARRAY, LogicalTypeId::STRING, "ab", "yz", 0, false},
        {PT::BYTE_ARRAY, LogicalTypeId::STRING, "ab", "yz", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(LogicalType(c.type).toString() + " nulls " + (c.nulls ? std::to_string(*c.nulls) : "absent"));
        const auto statistics = transformed(c.physical, c.type, bounds(c.min, c.max, c.nulls));
        ASSERT_NE(statistics, nullptr);
        EXPECT_EQ(statistics->canHaveNull(), c.has_null);
        EXPECT_TRUE(statistics->canHaveNoNull());
    }
    // String bounds are taken as holding unicode; their length is the longer bound's.
    const auto strings = transformed(PT::BYTE_ARRAY, LogicalTypeId::STRING, bounds("ab", "wxyz"));
    const auto& text = dynamic_cast<const StringStatistics&>(*strings);
    EXPECT_TRUE(text.has_unicode);
    EXPECT_EQ(text.max_string_length, 4u);
    // A string column without an upper bound gives nothing.
    format::Statistics lowOnly;
    lowOnly.__set_min_value("ab");
    EXPECT_EQ(transformed(PT::BYTE_ARRAY, LogicalTypeId::STRING, lowOnly), nullptr);
}

// An INT32 column "x" whose row group g holds `groups[g]` and stores its bounds unless `withStatistics` says
// otherwise.
std::string groupedFile(const std::vector<std::vector<int32_t>>& groups, const std::vector<bool>& withStatistics,
                        const std::vector<int64_t>& nulls) {
    FileBuilder builder;
    builder.column(leaf("x", PT::INT32));
    for (size_t g = 0; g < groups.size(); g++) {
        const std::vector<int32_t>& values = groups[g];
        // Each row is present: one true flag per value comes first, then the plain values. The
        // null count stored below is independent of this, so a test can claim two nulls in a group
        // that holds none.
        Chunk chunk{{dataPage(int32_t(values.size()), presence(std::vector<bool>(values.size(), true)) + plain(values))}};
        if (withStatistics[g]) {
            // For an empty group minmax_element returns the end, which must not be dereferenced,
            // so a group that stores bounds needs at least one value. {5, 9, 7} stores 5 and 9.
            const auto [low, high] = std::minmax_element(values.begin(), values.end());
            chunk.statistics = bounds(bytesOf<int32_t>(*low), bytesOf<int32_t>(*high), nulls[g]);
        }
        builder.rowGroup(int64_t(values.size()), {chunk});
    }
    return builder.build();
}

TEST(ParquetStatisticsTest, FileStatisticsMergeEveryRowGroup) {
    const std::vector<std::vector<int32_t>> groups = {{5, 9, 7}, {-4, 2}, {30, 11}};
    const std::string file = groupedFile(groups, {true, true, true}, {0, 2, 0});
    ParquetReader reader(memoryOpener(file));
    const auto statistics = ParquetReader::readStatistics(reader, 0, reader.getFileMetadata());
    ASSERT_NE(statistics, nullptr);

    // The expected result is built by hand: the first group's statistics are the start and the
    // others are merged into them.
    std::unique_ptr<BaseStatistics> expected;
    for (const format::RowGroup& group : reader.getFileMetadata().row_groups) {
        // A Parquet schema list begins with its root, so the first column is schema element 1 but
        // return type and chunk 0.
        auto one = parquetTransformColumnStatistics(reader.getFileMetadata().schema[1], reader.returnTypes[0],
                                                    group.columns[0]);
        ASSERT_NE(one, nullptr);
        if (expected) {
            expected->merge(*one);
        } else {
            expected = std::move(one);
        }
    }
    EXPECT_EQ(statistics->toString(), expected->toString());
    // The second group may hold nulls, which widens the upper bound to the marker.
    EXPECT_EQ(statistics->toString(), "[Min: -4, Max: 2147483647][Has Null: true]");

    // The same rows with null counts of 0: the groups give 5..9, -4..2 and 11..30, and the true
    // bounds -4 and 30 remain.
    const std::string noNulls = groupedFile(groups, {true, true, true}, {0, 0, 0});
    ParquetReader plainReader(memoryOpener(noNulls));
    EXPECT_EQ(ParquetReader::readStatistics(plainReader, 0, plainReader.getFileMetadata())->toString(),
              "[Min: -4, Max: 30][Has Null: false]");
}

TEST(ParquetStatisticsTest, FileStatisticsNeedEveryRowGroupsStatistics) {
    // The middle group stores no bounds, so 1..3 from the other two would be a claim about rows
    // that nothing vouches for. The whole column gets no statistics.
    const std::string gap = groupedFile({{1}, {2}, {3}}, {true, false, true}, {0, 0, 0});
    ParquetReader reader(memoryOpener(gap));
    EXPECT_EQ(ParquetReader::readStatistics(reader, 0, reader.getFileMetadata()), nullptr);

    // Without row groups there is nothing to start a merge from, and the answer is null, not empty
    // bounds.
    const std::string empty = groupedFile({}, {}, {});
    ParquetReader emptyReader(memoryOpener(empty));
    EXPECT_EQ(ParquetReader::readStatistics(emptyReader, 0, emptyReader.getFileMetadata()), nullptr);
}

} // namespace
} // namespace zelkor
