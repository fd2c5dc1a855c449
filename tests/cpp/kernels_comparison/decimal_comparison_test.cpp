// The DECIMAL path over a selection: its answers come back as the caller's rows, a selection may share
// an output's array, and a text that is no number stops the call before any output is written.

#include <gtest/gtest.h>

#include <vector>

#include "comparison_test_support.hpp"
#include "core/error_handler.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "test_support.hpp"

namespace zelkor::comparison_test {
namespace {

using testing_support::expectRaises;
using testing_support::makeSelection;

// Rows 0 .. 5; row 1 holds 2.000 = 2, row 4 holds 7.000 against 6.
Vector decimalColumn() {
    std::vector<TypedValue> values;
    // The scale is 3, so 2000 reads as 2.000 and 7000 as 7.000.
    for (int64_t unscaled : {0, 2000, 0, 0, 7000, 0}) {
        values.push_back(decimal(18, 3, unscaled));
    }
    return makeFlat(values);
}

// Row by row against decimalColumn this gives equality at row 1 only, the decimal greater at row 4
// only, and 0 against 1 on the remaining rows. The expected answers below depend on these pairs.
Vector integerColumn() {
    std::vector<TypedValue> values;
    for (int64_t v : {1, 2, 1, 1, 6, 1}) {
        values.push_back(integer(v));
    }
    return makeFlat(values);
}

// Position 0 names row 4, where 7 differs from 6, and position 1 names row 1, where 2 equals 2.
// The 4 in falseSel is what tells rows from positions, since row 1 also stands at position 1.
TEST(DecimalComparison, OutputsAreTheCallersRowsInSelectionOrder) {
    Vector left = decimalColumn();
    Vector right = integerColumn();
    const SelectionVector sel = makeSelection({4, 1});
    SelectionVector trueSel = poisonedSelection(3);
    SelectionVector falseSel = poisonedSelection(3);
    unsigned long long falseCount = 0;
    EXPECT_EQ(VectorOperations::equals(left, right, &sel, 2, &trueSel, &falseSel, falseCount), 1u);
    EXPECT_EQ(trueSel.get(0), 1u);
    EXPECT_EQ(falseCount, 1u);
    EXPECT_EQ(falseSel.get(0), 4u);
    // The caller's selection must come back unchanged when it shares no array with an output.
    EXPECT_EQ(entries(sel, 2), std::vector<sel_t>({4, 1}));
}

// Runs the same comparison with the selection doubling as either output. An answer written to the
// shared array must not destroy a row that is still to be compared.
TEST(DecimalComparison, SelectionSharingAnOutputArrayKeepsItsRows) {
    for (bool shareFalse : {true, false}) {
        SCOPED_TRACE(shareFalse ? "sel is false_sel" : "sel is true_sel");
        Vector left = decimalColumn();
        Vector right = integerColumn();
        SelectionVector shared = makeSelection({4, 3, 1});
        SelectionVector other = poisonedSelection(3);
        unsigned long long falseCount = 0;
        const unsigned long long result =
            shareFalse ? VectorOperations::greaterThan(left, right, &shared, 3, &other, &shared, falseCount)
                       : VectorOperations::greaterThan(left, right, &shared, 3, &shared, &other, falseCount);
        // 7 > 6 at row 4; 0 > 1 fails at row 3; 2 > 2 fails at row 1.
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(falseCount, 2u);
        // Only the entries covered by the counts are compared; what remains in the shared array
        // after them is unspecified.
        EXPECT_EQ(entries(shareFalse ? other : shared, 1), std::vector<sel_t>({4}));
        EXPECT_EQ(entries(shareFalse ? shared : other, 2), std::vector<sel_t>({3, 1}));
    }
}

TEST(DecimalComparison, SelectionWithNoRowsWritesNothing) {
    Vector left = decimalColumn();
    Vector right = integerColumn();
    const SelectionVector sel = makeSelection({4, 1});
    SelectionVector trueSel = poisonedSelection(2);
    SelectionVector falseSel = poisonedSelection(2);
    // Starting at 99 shows that a call without rows still sets the false count to 0, even though
    // both selections stay untouched.
    unsigned long long falseCount = 99;
    EXPECT_EQ(VectorOperations::equals(left, right, &sel, 0, &trueSel, &falseSel, falseCount), 0u);
    EXPECT_EQ(falseCount, 0u);
    EXPECT_EQ(entries(trueSel, 2), std::vector<sel_t>({POISON, POISON}));
    EXPECT_EQ(entries(falseSel, 2), std::vector<sel_t>({POISON, POISON}));
}

// The bad text is in the last row, after two readable ones, so untouched outputs show that the
// texts are read before any answer is stored.
TEST(DecimalComparison, TextThatIsNoNumberStopsTheCallBeforeAnyOutput) {
    Vector left = makeConstant(decimal(9, 2, 150));
    Vector right = makeFlat({str("1.5"), str("2"), str("one and a half")});
    SelectionVector trueSel = poisonedSelection(3);
    SelectionVector falseSel = poisonedSelection(3);
    unsigned long long falseCount = 99;
    expectRaises<NotImplementedException>(
        [&] { VectorOperations::lessThan(left, right, nullptr, 3, &trueSel, &falseSel, falseCount); }, SELECT_ERROR);
    EXPECT_EQ(entries(trueSel, 3), std::vector<sel_t>(3, POISON));
    EXPECT_EQ(entries(falseSel, 3), std::vector<sel_t>(3, POISON));
    // The false count is kept too, unlike with an unreadable date text, where the table test
    // expects 0.
    EXPECT_EQ(falseCount, 99u);

    // Only the selected texts are read.
    const SelectionVector sel = makeSelection({1, 0});
    // Row 2 is not selected, so its text raises nothing. The constant is 1.50: 1.50 < 2 holds at
    // row 1, and 1.50 < 1.5 fails at row 0.
    EXPECT_EQ(VectorOperations::lessThan(left, right, &sel, 2, &trueSel, &falseSel, falseCount), 1u);
    EXPECT_EQ(trueSel.get(0), 1u);
    EXPECT_EQ(falseSel.get(0), 0u);
}

} // namespace
} // namespace zelkor::comparison_test
