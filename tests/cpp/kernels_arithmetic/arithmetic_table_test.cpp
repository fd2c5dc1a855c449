// The hand-written rows through the public entries: stored values, refusals, and
// the same bits for every vector kind on each side, every count and row position.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "arithmetic_table.hpp"
#include "core/error_handler.hpp"
#include "kernels/arithmetic/decimal_overflow.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::arith_test;

namespace {

// Runs table rows through runOp and compares raw stored bits, raised exceptions and the rows past
// the end of each run. The parameterised fixture takes a row first on one-row operands against the
// table's own value, then over pairs of vector kinds and several counts against the bits a
// CONSTANT pair gives. That second check rests on the first, since its reference comes from the
// kernels themselves. Results there have spare rows, which untouchedFrom uses to show a write too
// far. Separate tests pin down count 0, dictionary selections, operand order, overlapping buffers
// and strings.
enum class Kind { CONSTANT, FLAT, DICTIONARY, SEQUENCE };
constexpr std::array<Kind, 4> KINDS = {Kind::CONSTANT, Kind::FLAT, Kind::DICTIONARY, Kind::SEQUENCE};
// No count is 0, so count - 1 below cannot wrap. With 3 the chosen positions cover every row; 17
// and 1024 leave filler rows between them.
constexpr std::array<uint64_t, 4> COUNTS = {1, 3, 17, 1024};

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::CONSTANT: return "CONSTANT";
    case Kind::FLAT: return "FLAT";
    case Kind::DICTIONARY: return "DICTIONARY";
    case Kind::SEQUENCE: return "SEQUENCE";
    }
    return "?";
}

// Runs one row on two CONSTANT operands: the reference bits of the other kinds.
uint64_t constantResult(const Row& row, uint64_t leftBits, uint64_t rightBits) {
    // The result has two rows for a count of 1, so row 1 serves as a guard against a write past
    // the single CONSTANT element.
    Vector left = makeConstant(row.left, leftBits);
    Vector right = makeConstant(row.right, rightBits);
    Vector result = makeResult(row.result, 2);
    runOp(row.op, left, right, result, 1);
    EXPECT_EQ(result.getVectorType(), VectorType::CONSTANT);
    EXPECT_TRUE(untouchedFrom(result, 1, 2)) << describe(row);
    return readBits(result, 0);
}

// An operand of `kind` whose rows in `caseRows` hold caseBits and whose other rows hold
// fillerBits; CONSTANT and SEQUENCE operands hold caseBits on every row.
std::optional<Vector> makeOperand(const LogicalType& type, Kind kind, const std::vector<bool>& caseRows,
                                  uint64_t caseBits, uint64_t fillerBits) {
    // An empty caseRows gives a FLAT or DICTIONARY operand with no rows, while CONSTANT and
    // SEQUENCE still carry caseBits; the count 0 test relies on this.
    std::vector<uint64_t> rows(caseRows.size());
    for (uint64_t i = 0; i < rows.size(); i++) {
        rows[i] = caseRows[i] ? caseBits : fillerBits;
    }
    switch (kind) {
    case Kind::CONSTANT: return makeConstant(type, caseBits);
    case Kind::FLAT: return makeFlat(type, rows);
    case Kind::DICTIONARY: return makeDictionary(type, rows);
    // The result may be empty when the value does not suit a SEQUENCE, so callers that pass
    // arbitrary table values test the optional before using it.
    case Kind::SEQUENCE: return makeSequence(type, caseBits);
    }
    return std::nullopt;
}

// Positions must be below count, because the subscript is unchecked. Repeats are harmless: count 1
// with {0, count / 2, count - 1} marks row 0 three times.
std::vector<bool> rowsAt(uint64_t count, std::initializer_list<uint64_t> positions) {
    std::vector<bool> rows(count, false);
    for (uint64_t p : positions) {
        rows[p] = true;
    }
    return rows;
}

class ArithmeticTableTest : public ::testing::TestWithParam<Row> {};

// Each row runs four times: count 0 and 1, each with a CONSTANT and a FLAT pair. The order of the
// branches matters: an overflow is dealt with first, then a refused type combination, and only
// rows with an expected value reach the comparison of bits.
TEST_P(ArithmeticTableTest, StoresTheTableValueOrRefusesWithoutWriting) {
    const Row& row = GetParam();
    SCOPED_TRACE(describe(row));
    for (uint64_t count : {uint64_t(0), uint64_t(1)}) {
        for (bool constant : {true, false}) {
            Vector left = constant ? makeConstant(row.left, 0) : makeFlat(row.left, {0});
            Vector right = constant ? makeConstant(row.right, 0) : makeFlat(row.right, {0});
            // Rows that are refused for their types keep the operand value 0, since the refusal
            // must not depend on what the operands hold.
            if (row.expected || row.overflows) {
                writeBits(left, 0, bitsOf(row.left, row.l));
                writeBits(right, 0, bitsOf(row.right, row.r));
            }
            Vector result = makeResult(row.result, 4);
            // A kind the call would not give, so an early write shows.
            result.setVectorType(constant ? VectorType::FLAT : VectorType::CONSTANT);
            // Kept so that a refused call can be shown to leave the result's vector kind alone as
            // well as its data.
            const VectorType before = result.getVectorType();
            if (row.overflows) {
                // No row, nothing refused; a row the type cannot hold refuses the call.
                if (count == 0) {
                    // Even a CONSTANT pair must not raise here, although for values that fit a
                    // CONSTANT pair computes its element at count 0.
                    runOp(row.op, left, right, result, count);
                    continue;
                }
                testing_support::expectRaises<DecimalOverflowError>(
                    [&] { runOp(row.op, left, right, result, count); }, row.refusal);
                continue;
            }
            // Checked at count 0 too: an unsupported type combination is refused even when there
            // is no row to compute.
            if (!row.expected) {
                testing_support::expectRaises<NotImplementedException>(
                    [&] { runOp(row.op, left, right, result, count); }, row.refusal,
                    [](const NotImplementedException& e) { EXPECT_EQ(e.getCode(), 120); });
                EXPECT_EQ(result.getVectorType(), before);
                EXPECT_TRUE(untouchedFrom(result, 0, 4));
                continue;
            }
            runOp(row.op, left, right, result, count);
            // A FLAT pair at count 0 sets the result's kind to FLAT but writes no data. A CONSTANT
            // pair at count 0 goes on to the checks below, because its single element is still
            // written.
            if (!constant && count == 0) {
                EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
                EXPECT_TRUE(untouchedFrom(result, 0, 4)) << "count 0 wrote a row";
                continue;
            }
            EXPECT_EQ(result.getVectorType(), constant ? VectorType::CONSTANT : VectorType::FLAT);
            const uint64_t got = readBits(result, 0);
            const uint64_t want = bitsOf(row.result, *row.expected);
            // NaN has many bit patterns, so for it the test asks only whether the stored bits are
            // a NaN. All other values must match bit for bit, which also tells -0.0 from 0.0.
            if (row.expected->isNaN()) {
                EXPECT_TRUE(isNaNBits(row.result, got)) << showBits(row.result, got);
            } else {
                EXPECT_EQ(got, want) << "got " << showBits(row.result, got) << ", want " << showBits(row.result, want);
            }
            EXPECT_TRUE(untouchedFrom(result, 1, 4));
        }
    }
}

// Every kind pair, count and row position gives the bits of the CONSTANT pair. The case
// sits at rows 0, count/2 and count-1 on the left and 0, count/3 and count-1 on the
// right; other rows hold the filler 3 (0 for a DECIMAL result), so the four mixtures are
// checked row by row.
TEST_P(ArithmeticTableTest, EveryKindCountAndRowGivesTheConstantBits) {
    const Row& row = GetParam();
    if (row.overflows) {
        // Wherever the row stands, among rows that fit, and whatever the kinds: the call is refused.
        for (Kind leftKind : KINDS) {
            for (Kind rightKind : KINDS) {
                for (uint64_t count : COUNTS) {
                    // The case sits in the last row only, behind zeros, so with FLAT or DICTIONARY
                    // operands a kernel that stops checking early would miss it. CONSTANT and
                    // SEQUENCE operands carry it on every row.
                    auto left = makeOperand(row.left, leftKind, rowsAt(count, {count - 1}), bitsOf(row.left, row.l),
                                            bitsOf(row.left, 0));
                    auto right = makeOperand(row.right, rightKind, rowsAt(count, {count - 1}),
                                             bitsOf(row.right, row.r), bitsOf(row.right, 0));
                    if (!left || !right) {
                        continue;
                    }
                    // The first row refused may pair the case with a filler: the value is checked above.
                    Vector result = makeResult(row.result, count + 1);
                    // Only the exception type is checked, and nothing is said about the result's
                    // contents after the throw.
                    EXPECT_THROW(runOp(row.op, *left, *right, result, count), DecimalOverflowError)
                        << kindName(leftKind) << " x " << kindName(rightKind) << ", count " << count;
                }
            }
        }
        return;
    }
    // Refusals depend on the types and are covered by the one-row test; there are no reference
    // bits to compare for them.
    if (!row.expected) {
        GTEST_SKIP() << "refusal row";
    }
    SCOPED_TRACE(describe(row));
    const uint64_t leftCase = bitsOf(row.left, row.l), rightCase = bitsOf(row.right, row.r);
    // A DECIMAL result of a filler row must fit its type whatever the case beside it: 0 does for every operator.
    const int filler = row.result.isDecimal() ? 0 : 3;
    // The filler is converted to each operand's own type, so both sides hold the same number even
    // when their bits differ.
    const uint64_t leftFiller = bitsOf(row.left, filler), rightFiller = bitsOf(row.right, filler);
    // reference[left is case][right is case]
    const uint64_t reference[2][2] = {
        {constantResult(row, leftFiller, rightFiller), constantResult(row, leftFiller, rightCase)},
        {constantResult(row, leftCase, rightFiller), constantResult(row, leftCase, rightCase)}};
    for (Kind leftKind : KINDS) {
        for (Kind rightKind : KINDS) {
            for (uint64_t count : COUNTS) {
                // For count 17 the left case rows are 0, 8 and 16 and the right ones 0, 5 and 16.
                // Row 0 then pairs case with case, row 5 filler with case, row 8 case with filler
                // and row 1 filler with filler, so all four reference entries are used. For count
                // 3 both sides mark rows 0, 1 and 2.
                const auto leftRows = rowsAt(count, {0, count / 2, count - 1});
                const auto rightRows = rowsAt(count, {0, count / 3, count - 1});
                auto left = makeOperand(row.left, leftKind, leftRows, leftCase, leftFiller);
                auto right = makeOperand(row.right, rightKind, rightRows, rightCase, rightFiller);
                if (!left || !right) {
                    continue; // a value that no SEQUENCE can hold
                }
                SCOPED_TRACE(std::string(kindName(leftKind)) + " x " + kindName(rightKind) + ", count " +
                             std::to_string(count));
                Vector result = makeResult(row.result, count + 1);
                runOp(row.op, *left, *right, result, count);
                const bool constant = leftKind == Kind::CONSTANT && rightKind == Kind::CONSTANT;
                ASSERT_EQ(result.getVectorType(), constant ? VectorType::CONSTANT : VectorType::FLAT);
                // A CONSTANT pair stores one element whatever the count, so with count 17 rows 1
                // to 17 of its result must stay untouched; otherwise only the extra row at index
                // count must.
                const uint64_t written = constant ? 1 : count;
                for (uint64_t i = 0; i < written; i++) {
                    // The row marks apply only to FLAT and DICTIONARY operands. The other two
                    // kinds hold the case everywhere, so their marks must be ignored or the wrong
                    // reference would be picked.
                    const bool leftIsCase = leftKind == Kind::CONSTANT || leftKind == Kind::SEQUENCE || leftRows[i];
                    const bool rightIsCase =
                        rightKind == Kind::CONSTANT || rightKind == Kind::SEQUENCE || rightRows[i];
                    // The two flags index the table as 0 or 1: a filler on the left beside a case
                    // on the right reads reference[0][1].
                    const uint64_t want = reference[leftIsCase][rightIsCase];
                    const uint64_t got = readBits(result, i);
                    ASSERT_TRUE(sameResult(row.result, got, want))
                        << "row " << i << ": got " << showBits(row.result, got) << ", want "
                        << showBits(row.result, want);
                }
                EXPECT_TRUE(untouchedFrom(result, written, count + 1)) << "wrote past the rows";
                // The call flattens a SEQUENCE operand in place, so the caller's own vector has
                // changed kind afterwards. This is why the operands are built anew for every
                // combination.
                if (leftKind == Kind::SEQUENCE && !constant) {
                    EXPECT_EQ(left->getVectorType(), VectorType::FLAT);
                }
                if (rightKind == Kind::SEQUENCE && !constant) {
                    EXPECT_EQ(right->getVectorType(), VectorType::FLAT);
                }
            }
        }
    }
}

// GoogleTest needs a unique name for each parameter within a suite. Several rows share an
// operator, so the index in front keeps the names apart.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = std::to_string(info.index) + "_" + opName(info.param.op);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ArithmeticTableTest, ::testing::ValuesIn(tableRows()), rowName);
INSTANTIATE_TEST_SUITE_P(DecimalRows, ArithmeticTableTest, ::testing::ValuesIn(decimalRows()), rowName);

TEST(ArithmeticKinds, CountZeroWritesOnlyTheConstantElement) {
    for (Kind leftKind : KINDS) {
        for (Kind rightKind : KINDS) {
            // With no rows listed, the FLAT and DICTIONARY operands are empty. The optionals are
            // used without a test, so 5 and 7 must stay values a SEQUENCE can hold.
            auto left = makeOperand(I32, leftKind, {}, bitsOf(I32, 5), 0);
            auto right = makeOperand(I16, rightKind, {}, bitsOf(I16, 7), 0);
            Vector result = makeResult(I64, 4);
            VectorOperations::sum(*left, *right, result, 0);
            const bool constant = leftKind == Kind::CONSTANT && rightKind == Kind::CONSTANT;
            if (constant) {
                EXPECT_EQ(result.getVectorType(), VectorType::CONSTANT);
                // 5 + 7, computed although the count is 0.
                EXPECT_EQ(readBits(result, 0), 12u);
                EXPECT_TRUE(untouchedFrom(result, 1, 4));
            } else {
                EXPECT_EQ(result.getVectorType(), VectorType::FLAT) << kindName(leftKind) << kindName(rightKind);
                EXPECT_TRUE(untouchedFrom(result, 0, 4)) << kindName(leftKind) << kindName(rightKind);
            }
        }
    }
}

TEST(ArithmeticKinds, ConstantOperandsWriteOneElementWhateverTheCount) {
    Vector left = makeConstant(I8, bitsOf(I8, 7));
    Vector right = makeConstant(I8, bitsOf(I8, 0));
    Vector result = makeResult(I8, 4);
    // The result has room for 4 rows and the count is 1000, so a loop over the count would run far
    // past its buffer. The divisor 0 gives 0 in TINYINT.
    VectorOperations::division(left, right, result, 1000);
    EXPECT_EQ(result.getVectorType(), VectorType::CONSTANT);
    EXPECT_EQ(readBits(result, 0), 0u);
    EXPECT_TRUE(untouchedFrom(result, 1, 4));
}

TEST(ArithmeticKinds, DictionaryRowsFollowTheSelection) {
    Vector child = makeFlat(I8, {10, 20, 30});
    // The selection repeats row 2 and skips row 1, so the left operand reads 30, 10, 30. Adding 1,
    // 2, 3 gives 31, 12, 33; reading the child directly would give 11, 22, 33.
    Vector left(child, testing_support::makeSelection({2, 0, 2}), 3);
    Vector right = makeFlat(I16, {1, 2, 3});
    Vector result = makeResult(I32, 3);
    VectorOperations::sum(left, right, result, 3);
    EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
    EXPECT_EQ(readBits(result, 0), 31u);
    EXPECT_EQ(readBits(result, 1), 12u);
    EXPECT_EQ(readBits(result, 2), 33u);
}

TEST(ArithmeticKinds, ConstantLeftMinusFlatRightKeepsTheOperandOrder) {
    Vector left = makeConstant(I32, bitsOf(I32, 100));
    Vector right = makeFlat(I32, {bitsOf(I32, 1), bitsOf(I32, 7)});
    Vector result = makeResult(I32, 2);
    // Subtraction does not commute, so a kernel that swaps sides to handle the CONSTANT would
    // store -93 in row 1 in place of 93.
    VectorOperations::difference(left, right, result, 2);
    EXPECT_EQ(readBits(result, 0), bitsOf(I32, 99));
    EXPECT_EQ(readBits(result, 1), bitsOf(I32, 93));
    // The same result vector is written again: 100 / 7 truncates to 14, where swapped operands
    // would give 0.
    VectorOperations::division(left, right, result, 2);
    EXPECT_EQ(readBits(result, 1), bitsOf(I32, 14));
}

// A result one row ahead of its operand in the same buffer: rows computed one by one
// in ascending order each read the row just written, so row i + 1 ends as i + 1.
TEST(ArithmeticKinds, ResultOverlappingAnOperandIsComputedRowByRow) {
    std::vector<uint64_t> values(1024);
    for (uint64_t i = 0; i < values.size(); i++) {
        values[i] = 10 * i;
    }
    Vector base = makeFlat(I64, values);
    // A view that starts at row 1 of base and shares its buffer, so writing row i of it changes
    // row i + 1 of base.
    Vector ahead(base, 1);
    Vector one = makeConstant(I64, 1);
    // Base row 0 holds 0, so row 1 becomes 1, and the next step reads that 1 and stores 2. A
    // kernel that loaded several rows before storing would read the old 10 and leave 11 in row 2.
    VectorOperations::sum(base, one, ahead, 1000);
    // The bound is inclusive because the 1000 results land in base rows 1 to 1000; row 0 is only
    // read.
    for (uint64_t i = 0; i <= 1000; i++) {
        ASSERT_EQ(readBits(base, i), i) << i;
    }
}

TEST(ArithmeticStrings, EveryOperatorGivesTheLeftString) {
    const std::string longText = "a string long enough to live outside the inline area";
    for (Op op : {Op::SUM, Op::DIFFERENCE, Op::DOT, Op::DIVISION, Op::MODULO, Op::LAND}) {
        // Declared outside the inner block so that it outlives both operands, which the reads
        // after the block depend on.
        Vector result(STRING_T, 4);
        {
            Vector left(STRING_T, 2);
            left.setValue(0, Value(std::string("abc")));
            left.setValue(1, Value(longText));
            Vector right(STRING_T, 2);
            right.setValue(0, Value(std::string("xyz")));
            right.setValue(1, Value(std::string("other")));
            runOp(op, left, right, result, 2);
            // Equal pointers show that the bytes are shared and not copied. Only the long string
            // is compared this way, as a short one may be held inside the string object itself.
            EXPECT_EQ(FlatVector::getData<ZelkString>(result)[1].c_str(),
                      FlatVector::getData<ZelkString>(left)[1].c_str())
                << "the long string points at the left operand's bytes";
        }
        // The operands are gone: the result keeps their storage alive.
        EXPECT_EQ(result.getVectorType(), VectorType::FLAT);
        EXPECT_EQ(FlatVector::getData<ZelkString>(result)[0].getString(), "abc") << opName(op);
        EXPECT_EQ(FlatVector::getData<ZelkString>(result)[1].getString(), longText) << opName(op);
    }
}

TEST(ArithmeticStrings, DictionaryLeftStringsAreReadThroughTheSelection) {
    Vector child(STRING_T, 2);
    child.setValue(0, Value(std::string("first")));
    child.setValue(1, Value(std::string("second")));
    // The selection reverses the child, so a kernel that ignored it would return "first" in row 0.
    Vector left(child, testing_support::makeSelection({1, 0}), 2);
    Vector right(STRING_T, 1);
    right.setValue(0, Value(std::string("ignored")));
    // Set after the value is written; from then on the single string stands for both rows of the
    // call.
    right.setVectorType(VectorType::CONSTANT);
    Vector result(STRING_T, 2);
    VectorOperations::sum(left, right, result, 2);
    EXPECT_EQ(result.getValue(0).toString(), "second");
    EXPECT_EQ(result.getValue(1).toString(), "first");
}

} // namespace
