// A FLOAT or DOUBLE operand of an integer result: truncated, NaN 0, saturated to
// int32 (8- to 32-bit results, uint32 for uint32) or the 64-bit range, then the low
// bits; the same value on every vector kind and on either side.
#include <gtest/gtest.h>

#include <array>

#include "arithmetic_table.hpp"

using namespace zelkor;
using namespace zelkor::arith_test;

namespace {

// Columns: TINYINT, SMALLINT, INTEGER, BIGINT, UTINYINT, USMALLINT, UINTEGER, UBIGINT.
const std::array<LogicalType, 8> INTEGER_RESULTS = {I8, I16, I32, I64, U8, U16, U32, U64};

struct FloatRow {
    double value;
    std::array<Num, 8> expected;
};

constexpr int64_t I32_MAX = 2147483647;
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

const std::vector<FloatRow>& floatRows() {
    static const std::vector<FloatRow> rows = {
        {NaN, {0, 0, 0, 0, 0, 0, 0, 0}},
        {INF, {-1, -1, I32_MAX, I64_MAX, 255, 65535, 4294967295U, U64_MAX}},
        {-INF, {0, 0, I32_MIN, I64_MIN, 0, 0, 0, 0}},
        {1e20, {-1, -1, I32_MAX, I64_MAX, 255, 65535, 4294967295U, U64_MAX}},
        {-1e20, {0, 0, I32_MIN, I64_MIN, 0, 0, 0, 0}},
        {3e9, {-1, -1, I32_MAX, 3000000000LL, 255, 65535, 3000000000U, 3000000000ULL}},
        {-3e9, {0, 0, I32_MIN, -3000000000LL, 0, 0, 0, 0}},
        {0x1p31, {-1, -1, I32_MAX, 2147483648LL, 255, 65535, 2147483648U, 2147483648ULL}},
        {65537, {1, 1, 65537, 65537, 1, 1, 65537, 65537}},
        {300.7, {44, 300, 300, 300, 44, 300, 300, 300}},
        {2.9, {2, 2, 2, 2, 2, 2, 2, 2}},
        {-1.5, {-1, -1, -1, -1, 255, 65535, 0, 0}},
        {-0.5, {0, 0, 0, 0, 0, 0, 0, 0}},
        {-0.0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    return rows;
}

// x + 0 into Res stores T(Res)(x): checked with the float on the left and on the
// right, as FLOAT and as DOUBLE, for CONSTANT pairs and for one FLAT column of all rows.
TEST(FloatOperand, EachIntegerResultTruncatesSaturatesAndKeepsTheLowBits) {
    for (const LogicalType& floatType : {F32, F64}) {
        for (uint64_t column = 0; column < INTEGER_RESULTS.size(); column++) {
            const LogicalType& res = INTEGER_RESULTS[column];
            SCOPED_TRACE(floatType.toString() + " -> " + res.toString());
            std::vector<uint64_t> column_values;
            for (const FloatRow& row : floatRows()) {
                column_values.push_back(bitsOf(floatType, row.value));
            }
            Vector flat = makeFlat(floatType, column_values);
            Vector zero = makeConstant(I8, 0);
            Vector flatResult = makeResult(res, column_values.size());
            VectorOperations::sum(flat, zero, flatResult, column_values.size());
            Vector swappedResult = makeResult(res, column_values.size());
            VectorOperations::sum(zero, flat, swappedResult, column_values.size());
            for (uint64_t i = 0; i < floatRows().size(); i++) {
                const uint64_t want = bitsOf(res, floatRows()[i].expected[column]);
                SCOPED_TRACE(floatRows()[i].value);
                EXPECT_EQ(readBits(flatResult, i), want) << showBits(res, readBits(flatResult, i));
                EXPECT_EQ(readBits(swappedResult, i), want);
                Vector constant = makeConstant(floatType, column_values[i]);
                Vector constantResult = makeResult(res, 1);
                VectorOperations::sum(constant, zero, constantResult, 1);
                EXPECT_EQ(readBits(constantResult, 0), want);
            }
        }
    }
}

// Division and modulo take a float operand whole, before any narrowing, and test a
// converted divisor for zero.
TEST(FloatOperand, DivisionTakesTheWholeSaturatedValue) {
    struct Case {
        Op op;
        LogicalType left, right, result;
        Num l, r, expected;
    };
    const std::vector<Case> cases = {
        {Op::DIVISION, I8, F32, I8, 100, 300.0, 0},        // the divisor is 300, not its low byte 44
        {Op::DIVISION, F64, I8, I8, 300.7, 1, 44},          // 300 / 1, then the low byte
        {Op::DIVISION, F64, I8, I16, 1e10, 2, -1},          // (2^31 - 1) / 2, its low 16 bits
        {Op::DIVISION, I8, F64, U8, 100, -1.5, 0},          // -1 read as uint32 4294967295
        {Op::DIVISION, I8, F64, U32, 100, -1.5, 0},         // -1.5 is 0 in uint32: a zero divisor
        {Op::MODULO, F64, U32, U16, 70000.9, 65536, 4464}, // 65536 is 0 in USMALLINT: 70000, low 16 bits
        {Op::MODULO, I8, F32, I8, 100, 0.5, 100},
        {Op::MODULO, I8, F32, I8, -100, 30.9, -10},
    };
    for (const Case& c : cases) {
        Vector left = makeConstant(c.left, bitsOf(c.left, c.l));
        Vector right = makeConstant(c.right, bitsOf(c.right, c.r));
        Vector result = makeResult(c.result, 1);
        runOp(c.op, left, right, result, 1);
        EXPECT_EQ(readBits(result, 0), bitsOf(c.result, c.expected))
            << opName(c.op) << " " << c.left.toString() << " " << c.right.toString() << " -> "
            << c.result.toString() << ": " << showBits(c.result, readBits(result, 0));
    }
}

} // namespace
