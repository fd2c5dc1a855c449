// The generated table: per operator, every left and right operand type against every
// result type, over values that reach each rule's edges, checked against the model.
#include <gtest/gtest.h>

#include <vector>

#include "arithmetic_reference.hpp"
#include "arithmetic_table.hpp"
#include "core/error_handler.hpp"
#include "kernels/arithmetic/decimal_overflow.hpp"

using namespace zelkor;
using namespace zelkor::arith_test;

namespace {

// An operand type with the elements to try for it. Each list needs at least one value, because the
// test reads the first pair to learn whether a type combination is supported.
struct TypedValues {
    LogicalType type;
    // Values are stored as they stand, without scaling: 150 under DEC(4, 2) is the stored integer
    // of 1.50.
    std::vector<Num> values;
};

// Each of the ten storage types, HASH, ADDRESS and a DECIMAL of each storage.
std::vector<TypedValues> operandTypes() {
    // Several values sit where conversions lose digits. 16777217 is 2^24 + 1, which a float cannot
    // hold, and 2^53 + 1 does the same for a double. 2^62 + 2^38 + 1 lies just above the midpoint
    // of two floats: converted directly it rounds up to 2^62 + 2^39, but by way of a double the 1
    // is lost and the tie rounds down to 2^62.
    return {
        {I8, {-128, -7, 0, 100}},
        {I16, {-32768, -300, 7, 300}},
        {I32, {I32_MIN, -7, 16777217, 65537}},
        {I64, {I64_MIN, -1, (1LL << 53) + 1, (1LL << 62) + (1LL << 38) + 1}},
        {U8, {0, 200, 255}},
        {U16, {0, 40000, 65535}},
        {U32, {0, 3, 4294967295U}},
        {U64, {0, 13, 0x8000000000000000ULL, U64_MAX}},
        {HASH_T, {0xDEADBEEFCAFEF00DULL, 1}},
        {ADDRESS_T, {0x7FFF0000ULL, 2}},
        {F32, {NaN, -INF, -2.9, -0.0, 0.5, 2.75, 3e9, 1e20, 300.7}},
        {F64, {NaN, INF, -1.5, 300.7, 1e19, -1e30, 16777217.0, -0.5}},
        {DEC(4, 2), {-9999, 150, 0, 1234}},
        {DEC(9, 1), {100000, -5, 0, 20}},
        {DEC(18, 3), {100000000000000000LL, -1999, 0, 500}},
    };
}

std::vector<LogicalType> resultTypes() {
    // The DECIMAL results have other scales than the operands of the same precision, 1 against 2,
    // 2 against 1 and 4 against 3, so a result cannot pass by keeping the operand's scale. DATE_T
    // and TIMESTAMP_T appear only as results.
    return {I8,     I16,    I32,         I64,       U8,        U16,       U32,       U64,
            F32,    F64,    HASH_T,      DATE_T,    TIMESTAMP_T, DEC(4, 1), DEC(9, 2), DEC(18, 4)};
}

class GeneratedTable : public ::testing::TestWithParam<Op> {};

// Runs 15 * 15 * 16 = 3600 type combinations per operator. A combination without a model result
// must be refused outright; otherwise overflowing pairs are run one at a time and the remaining
// pairs in one call, first with a flat left side and then through a dictionary.
TEST_P(GeneratedTable, EveryTypeTripleMatchesTheModelOnEveryKindOfLeft) {
    const Op op = GetParam();
    uint64_t checked = 0;
    uint64_t overflowed = 0;
    for (const TypedValues& left : operandTypes()) {
        for (const TypedValues& right : operandTypes()) {
            // All pairs of the two value lists, one pair per row.
            std::vector<uint64_t> leftRows, rightRows;
            // I8 against U8 gives 4 * 3 = 12 rows: -128 with 0, -128 with 200, -128 with 255, then
            // -7 with 0 and so on.
            for (const Num& l : left.values) {
                for (const Num& r : right.values) {
                    leftRows.push_back(bitsOf(left.type, l));
                    rightRows.push_back(bitsOf(right.type, r));
                }
            }
            for (const LogicalType& resultType : resultTypes()) {
                SCOPED_TRACE(std::string(opName(op)) + " " + left.type.toString() + " " + right.type.toString() +
                             " -> " + resultType.toString());
                // Whether the model has a result is taken from the first pair for the whole
                // combination. The later dereference in the row loop relies on this, so support
                // must depend on the types and never on the values.
                const auto model = referenceResult(op, left.type, right.type, resultType, leftRows[0], rightRows[0]);
                if (!model) {
                    Vector flatLeft = makeFlat(left.type, leftRows);
                    Vector flatRight = makeFlat(right.type, rightRows);
                    Vector result = makeResult(resultType, leftRows.size() + 1);
                    EXPECT_THROW(runOp(op, flatLeft, flatRight, result, leftRows.size()), NotImplementedException);
                    // The refusal has to come before any element is written, so even the first
                    // byte must still hold the fill pattern.
                    EXPECT_TRUE(untouchedFrom(result, 0, leftRows.size() + 1));
                    continue;
                }
                // A DECIMAL result its type cannot hold refuses the whole call: each such pair alone, then the
                // others together.
                std::vector<uint64_t> keptLeft, keptRight;
                for (uint64_t i = 0; i < leftRows.size(); i++) {
                    if (!referenceOverflows(op, left.type, right.type, resultType, leftRows[i], rightRows[i])) {
                        keptLeft.push_back(leftRows[i]);
                        keptRight.push_back(rightRows[i]);
                        continue;
                    }
                    // A throwing call says nothing about its other rows, so the pair runs alone:
                    // if it shared a call, another pair's overflow could hide that this one was
                    // missed.
                    Vector oneLeft = makeFlat(left.type, {leftRows[i]});
                    Vector oneRight = makeFlat(right.type, {rightRows[i]});
                    Vector refused = makeResult(resultType, 2);
                    EXPECT_THROW(runOp(op, oneLeft, oneRight, refused, 1), DecimalOverflowError)
                        << "left " << showBits(left.type, leftRows[i]) << ", right "
                        << showBits(right.type, rightRows[i]);
                    overflowed++;
                }
                if (keptLeft.empty()) {
                    continue;
                }
                const uint64_t count = keptLeft.size();
                Vector flatLeft = makeFlat(left.type, keptLeft);
                Vector flatRight = makeFlat(right.type, keptRight);
                // The spare element past count keeps its fill pattern unless the kernel writes
                // beyond the rows it was given.
                Vector result = makeResult(resultType, count + 1);
                runOp(op, flatLeft, flatRight, result, count);
                // The dictionary stores the rows backwards behind two spare elements. With 16
                // rows, row 0 reads child element 17, so a kernel that ignores the selection
                // computes from the wrong values.
                Vector dictionaryLeft = makeDictionary(left.type, keptLeft);
                Vector second = makeResult(resultType, count + 1);
                runOp(op, dictionaryLeft, flatRight, second, count);
                for (uint64_t i = 0; i < count; i++) {
                    const uint64_t want =
                        *referenceResult(op, left.type, right.type, resultType, keptLeft[i], keptRight[i]);
                    const uint64_t got = readBits(result, i);
                    ASSERT_TRUE(sameResult(resultType, got, want))
                        << "left " << showBits(left.type, keptLeft[i]) << ", right "
                        << showBits(right.type, keptRight[i]) << ": got " << showBits(resultType, got)
                        << ", want " << showBits(resultType, want);
                    // The flat result has just matched the model, so agreeing with it is enough
                    // for the dictionary run. Two NaNs agree whatever their bits.
                    ASSERT_TRUE(sameResult(resultType, readBits(second, i), got)) << "DICTIONARY left, row " << i;
                    checked++;
                }
                EXPECT_TRUE(untouchedFrom(result, count, count + 1));
            }
        }
    }
    // The counters start anew for each operator, so these floors make sure that none of them
    // passes with hardly any rows compared or overflows provoked.
    EXPECT_GT(checked, 10000u);
    EXPECT_GT(overflowed, 100u);
}

// GoogleTest puts the returned text into the test name, so opName must give a distinct, purely
// alphanumeric word for each operator listed.
INSTANTIATE_TEST_SUITE_P(Operators, GeneratedTable,
                         ::testing::Values(Op::SUM, Op::DIFFERENCE, Op::DOT, Op::DIVISION, Op::MODULO, Op::LAND),
                         [](const ::testing::TestParamInfo<Op>& info) { return std::string(opName(info.param)); });

// The model itself, against values worked out by hand, so that the generated table
// cannot drift with the kernels.
TEST(ArithmeticModel, AgreesWithTheHandWrittenRows) {
    std::vector<Row> rows = tableRows();
    for (Row& row : decimalRows()) {
        rows.push_back(row);
    }
    for (const Row& row : rows) {
        if (row.left.getDecimalScale() > 18 || row.right.getDecimalScale() > 18) {
            continue;
        }
        const bool overflows = referenceOverflows(row.op, row.left, row.right, row.result, bitsOf(row.left, row.l),
                                                  bitsOf(row.right, row.r));
        // Tested before the expected value, since a row marked as overflowing has no result to
        // compare.
        if (row.overflows) {
            EXPECT_TRUE(overflows) << describe(row);
            continue;
        }
        if (!row.expected) {
            continue;
        }
        EXPECT_FALSE(overflows) << describe(row) << " overflows in the model";
        const auto model = referenceResult(row.op, row.left, row.right, row.result, bitsOf(row.left, row.l),
                                           bitsOf(row.right, row.r));
        // Has to stop the test on failure, because the model's value is dereferenced below.
        ASSERT_TRUE(model.has_value()) << describe(row);
        const uint64_t want = bitsOf(row.result, *row.expected);
        // NaN is matched by kind because its bits may differ. Other values must agree bit for bit,
        // so 0.0 and -0.0 count as different results.
        if (row.expected->isNaN()) {
            EXPECT_TRUE(isNaNBits(row.result, *model)) << describe(row);
        } else {
            EXPECT_EQ(*model, want) << describe(row) << ": model " << showBits(row.result, *model);
        }
    }
}

} // namespace
