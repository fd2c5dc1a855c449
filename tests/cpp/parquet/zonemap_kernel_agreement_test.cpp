/*
 * Compares the pruning answers of ConstantFilter with what the comparison kernels do on real rows.
 * Statistics are built from a column's first and last row, all its rows go into a vector, and each
 * constant is tried with all six comparisons. ALWAYS_FALSE must meet zero matches and ALWAYS_TRUE
 * a match on every row, while MAY_MATCH claims nothing and is not checked. The tests supply only
 * columns and constants, so a new edge value is just another list entry.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "optimizer/table_filter.hpp"
#include "parquet/statistics.hpp"
#include "parquet/statistics_builders.hpp"

namespace zelkor {
namespace {

using zonemap_test::dayOf;

// A zone map may only answer ALWAYS_FALSE when the comparison kernels pass no row between the bounds, and
// ALWAYS_TRUE when they pass every row. Each column here holds its bounds and values between them; the
// statistics are built from the bounds and the answer is checked against the kernels on those rows.
struct Column {
    const char* label;
    // For a decimal the type also gives the scale of the rows: 150 in DECIMAL(9,2) is 1.50.
    LogicalType type;
    // Rows in the storage type; the first and the last are the minimum and the maximum.
    std::vector<Value> rows;
};

using Kernel = unsigned long long (*)(Vector&, Vector&, const SelectionVector*, unsigned long long, SelectionVector*);

struct Comparison {
    Binop binop;
    Kernel kernel;
};

// Each operator stands beside its kernel; a wrong pair would check one comparison against the
// answer for another.
const Comparison COMPARISONS[] = {
    {Binop::EQ, VectorOperations::equals},          {Binop::NEQ, VectorOperations::notEquals},
    {Binop::LT, VectorOperations::lessThan},        {Binop::GT, VectorOperations::greaterThan},
    {Binop::LTE, VectorOperations::lessThanEquals}, {Binop::GTE, VectorOperations::greaterThanEquals},
};

std::unique_ptr<BaseStatistics> statisticsOf(const Column& column) {
    // Nothing is sorted or searched here: the rows must not be empty and must begin with the
    // minimum and end with the maximum. Otherwise the bounds would not enclose the rows.
    const Value& min = column.rows.front();
    const Value& max = column.rows.back();
    if (column.type.getPhysicalType() == PhysicalType::STRING) {
        // These statistics keep only the first eight bytes of each bound, so they know less than
        // the rows do.
        return std::make_unique<StringStatistics>(column.type, min.getValueUnsafe<std::string>(),
                                                  max.getValueUnsafe<std::string>());
    }
    return std::make_unique<NumericStatistics>(column.type, min, max);
}

void expectAgreement(const std::vector<Column>& columns, const std::vector<Value>& constants) {
    for (const Column& column : columns) {
        const auto statistics = statisticsOf(column);
        Vector values(column.type, column.rows.size());
        for (uint64_t row = 0; row < column.rows.size(); row++) {
            values.setValue(row, column.rows[row]);
        }
        for (const Value& constant : constants) {
            for (const Comparison& comparison : COMPARISONS) {
                SCOPED_TRACE(std::string(column.label) + ": column " + getBinopStr(comparison.binop) + " " +
                             constant.toString() + " (" + physicalTypeToString(constant.getPhysicalType()) + ")");
                const ZonemapResult answer = ConstantFilter(comparison.binop, constant).checkStatistics(*statistics);
                Vector right(constant);
                SelectionVector passed(column.rows.size());
                // The null selection stands for all rows. passed needs room for each row, because
                // all of them may match, but only the returned count is used.
                const uint64_t matches = comparison.kernel(values, right, nullptr, column.rows.size(), &passed);
                if (answer == ZonemapResult::ALWAYS_FALSE) {
                    EXPECT_EQ(matches, 0u) << "pruned rows that match";
                }
                if (answer == ZonemapResult::ALWAYS_TRUE) {
                    EXPECT_EQ(matches, column.rows.size()) << "claimed every row matches";
                }
            }
        }
    }
}

TEST(ZonemapKernelAgreementTest, NumericColumnsNeverPruneARowTheKernelsPass) {
    // 2^53 + 1 is the first positive integer a double cannot hold; converted, it becomes 2^53. The
    // constants hold 2^53 both as a double and as an integer.
    const int64_t aboveExact = (int64_t(1) << 53) + 1;
    // Decimal rows are written in the type that stores them: int16_t for width 4, int for width 9
    // and int64_t for width 18.
    const LogicalType decimal92 = LogicalType::createDecimal(9, 2);
    const LogicalType decimal41 = LogicalType::createDecimal(4, 1);
    const LogicalType decimal182 = LogicalType::createDecimal(18, 2);
    const std::vector<Column> columns = {
        {"INTEGER 3", LogicalTypeId::INTEGER, {Value(3)}},
        {"INTEGER -2", LogicalTypeId::INTEGER, {Value(-2)}},
        {"INTEGER 10..20", LogicalTypeId::INTEGER, {Value(10), Value(15), Value(20)}},
        {"UTINYINT 0..10", LogicalTypeId::UTINYINT, {Value(uint8_t(0)), Value(uint8_t(5)), Value(uint8_t(10))}},
        {"TINYINT 40..60", LogicalTypeId::TINYINT, {Value(int8_t(40)), Value(int8_t(60))}},
        {"BIGINT 2^53+1", LogicalTypeId::BIGINT, {Value(aboveExact)}},
        {"BIGINT whole range",
         LogicalTypeId::BIGINT,
         {Value(std::numeric_limits<int64_t>::min()), Value(int64_t(0)), Value(std::numeric_limits<int64_t>::max())}},
        {"UBIGINT whole range",
         LogicalTypeId::UBIGINT,
         {Value(uint64_t(0)), Value(std::numeric_limits<uint64_t>::max())}},
        {"FLOAT 0.1f", LogicalTypeId::FLOAT, {Value(0.1f)}},
        {"DOUBLE 1.5..2.5", LogicalTypeId::DOUBLE, {Value(1.5), Value(2.0), Value(2.5)}},
        {"DECIMAL(9,2) 1.00..2.00", decimal92, {Value(100), Value(150), Value(200)}},
        {"DECIMAL(9,2) 0.29", decimal92, {Value(29)}},
        {"DECIMAL(4,1) 0.0..10.0", decimal41, {Value(int16_t(0)), Value(int16_t(100))}},
        {"DECIMAL(18,2) -5.00..5.00", decimal182, {Value(int64_t(-500)), Value(int64_t(0)), Value(int64_t(500))}},
    };
    // Several of these change when forced into a column's type: 300 wraps to 44 in TINYINT, inside
    // 40..60, and 256 wraps to 0 in UTINYINT, inside 0..10. 2^63 is one above the BIGINT maximum,
    // and 10^17 times 100 does not fit a signed 64-bit integer.
    const std::vector<Value> constants = {
        Value(3),           Value(3.7),
        Value(-2.5),        Value(-2),
        Value(-1),          Value(300),
        Value(256),         Value(int8_t(-6)),
        Value(0x1p53),      Value(int64_t(1) << 53),
        Value(aboveExact),  Value(uint64_t(1) << 63),
        Value(int64_t(-1)), Value(std::numeric_limits<uint64_t>::max()),
        Value(0.1),         Value(0.1f),
        Value(1.5),         Value(2),
        Value(0.29),        Value(4000),
        Value(1.005),       Value(5.0),
        Value(10),          Value(15),
        Value(25),          Value(int64_t(100000000000000000)),
        Value(uint8_t(2)),  Value(int16_t(100)),
        Value(0.0),
    };
    expectAgreement(columns, constants);
}

TEST(ZonemapKernelAgreementTest, DateAndStringColumnsNeverPruneARowTheKernelsPass) {
    const std::vector<Column> dates = {
        {"DATE 2020",
         LogicalType::createDate(),
         {Value(dayOf(2020, 1, 1)), Value(dayOf(2020, 6, 1)), Value(dayOf(2020, 12, 31))}},
    };
    // The constants cover both bounds, the days just outside them and two days inside. One of them
    // ends in a space.
    expectAgreement(dates, {Value("2020-01-01"), Value("2020-06-01"), Value("2020-12-31 "), Value("2019-12-31"),
                            Value("2021-01-01"), Value("2020-07-15")});
    // In the third column both bounds are cut to "abcdefgh", and in the fourth zero padding gives
    // "ab" and "ab" with a zero byte the same prefix. Equal prefixes must not be taken for equal
    // rows.
    const std::vector<Column> strings = {
        {"apple..melon", LogicalTypeId::STRING, {Value("apple"), Value("banana"), Value("melon")}},
        {"abc..abd", LogicalTypeId::STRING, {Value("abc"), Value("abcz"), Value("abd")}},
        {"abcdefgh1..abcdefgh9", LogicalTypeId::STRING, {Value("abcdefgh1"), Value("abcdefgh5"), Value("abcdefgh9")}},
        {"ab..ab\\0", LogicalTypeId::STRING, {Value("ab"), Value(std::string("ab\0", 3))}},
    };
    // "abcdefgh95" lies above the maximum yet shares its prefix, while "abcdefgi" and "abcdefgg9"
    // differ within the first eight bytes.
    expectAgreement(strings,
                    {Value("banana"), Value("zebra"), Value("aardvark"), Value("\xc3\xa9"), Value(""), Value("ab"),
                     Value("abe"), Value("abcdefgh5"), Value("abcdefgh"), Value("abcdefgh95"), Value("abcdefgi"),
                     Value("abcdefgg9"), Value("apple"), Value("melon"), Value(std::string("ab\0", 3))});
}

} // namespace
} // namespace zelkor
