// The select contract that every comparison keeps: row indexes (not positions) in input order, both
// counts, nothing written at or beyond count, one decision for two constants, a selection that shares
// an output's array, and views that can read every row a selection names.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "comparison_test_support.hpp"
#include "core/date.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "test_support.hpp"

namespace zelkor::comparison_test {
namespace {

using testing_support::makeSelection;

std::vector<TypedValue> integers(std::initializer_list<int64_t> values) {
    std::vector<TypedValue> out;
    for (int64_t v : values) {
        out.push_back(integer(v));
    }
    return out;
}

// Rows 0 and 2 are equal and row 1 is 5 against 4. trueSel is reused without being poisoned again,
// so after each call only the entries under the returned count mean anything.
TEST(SelectContract, IntegerColumnsGiveTheRowsOfEachOutcomeThroughBothForms) {
    Vector left = makeFlat(integers({1, 5, 3}));
    Vector right = makeFlat(integers({1, 4, 3}));
    SelectionVector trueSel = poisonedSelection(3);
    EXPECT_EQ(VectorOperations::equals(left, right, nullptr, 3, &trueSel), 2u);
    EXPECT_EQ(entries(trueSel, 2), std::vector<sel_t>({0, 2}));

    SelectionVector falseSel = poisonedSelection(3);
    unsigned long long falseCount = 99;
    EXPECT_EQ(VectorOperations::equals(left, right, nullptr, 3, &trueSel, &falseSel, falseCount), 2u);
    EXPECT_EQ(entries(trueSel, 2), std::vector<sel_t>({0, 2}));
    EXPECT_EQ(falseCount, 1u);
    EXPECT_EQ(falseSel.get(0), 1u);

    EXPECT_EQ(VectorOperations::notEquals(left, right, nullptr, 3, &trueSel), 1u);
    EXPECT_EQ(trueSel.get(0), 1u);
}

// Only row 2 holds 3, so the false side must list the other rows in ascending order, skipping the
// gap.
TEST(SelectContract, FlatAgainstConstantSplitsTheRows) {
    Vector left = makeFlat(integers({1, 2, 3, 4}));
    Vector right = makeConstant(integer(3));
    SelectionVector trueSel = poisonedSelection(4);
    SelectionVector falseSel = poisonedSelection(4);
    unsigned long long falseCount = 0;
    EXPECT_EQ(VectorOperations::equals(left, right, nullptr, 4, &trueSel, &falseSel, falseCount), 1u);
    EXPECT_EQ(trueSel.get(0), 2u);
    EXPECT_EQ(falseCount, 3u);
    EXPECT_EQ(entries(falseSel, 3), std::vector<sel_t>({0, 1, 3}));
}

// The selection is unsorted and names rows up to 9 although each constant has a single slot. That
// works because a constant reads the same slot for any row. The fifth output entry catches a write
// beyond count 4.
TEST(SelectContract, TwoConstantsSendEverySelectedRowToOneSideAndLeaveTheOtherUntouched) {
    const SelectionVector sel = makeSelection({7, 1, 4, 9});
    {
        Vector left = makeConstant(integer(3));
        Vector right = makeConstant(integer(2));
        SelectionVector trueSel = poisonedSelection(5);
        SelectionVector falseSel = poisonedSelection(5);
        unsigned long long falseCount = 99;
        EXPECT_EQ(VectorOperations::greaterThan(left, right, &sel, 4, &trueSel, &falseSel, falseCount), 4u);
        EXPECT_EQ(entries(trueSel, 5), std::vector<sel_t>({7, 1, 4, 9, POISON}));
        EXPECT_EQ(falseCount, 0u);
        // This is stricter than the general contract: with two constants the losing side must not
        // be used even as scratch space below count.
        EXPECT_EQ(entries(falseSel, 5), std::vector<sel_t>(5, POISON));
    }
    {
        // 2 > 2 is false, so the same four rows now go to the false side in selection order.
        Vector left = makeConstant(integer(2));
        Vector right = makeConstant(integer(2));
        SelectionVector trueSel = poisonedSelection(5);
        SelectionVector falseSel = poisonedSelection(5);
        unsigned long long falseCount = 99;
        EXPECT_EQ(VectorOperations::greaterThan(left, right, &sel, 4, &trueSel, &falseSel, falseCount), 0u);
        EXPECT_EQ(entries(falseSel, 5), std::vector<sel_t>({7, 1, 4, 9, POISON}));
        EXPECT_EQ(falseCount, 4u);
        EXPECT_EQ(entries(trueSel, 5), std::vector<sel_t>(5, POISON));
    }
}

// Both selected rows hold 5. Expecting 3, 0 rules out positions, which would give 0, 1, as well as
// sorted output, which would give 0, 3.
TEST(SelectContract, OutputsHoldRowIndexesInSelectionOrder) {
    Vector left = makeFlat(integers({5, 1, 2, 5}));
    Vector right = makeConstant(integer(5));
    const SelectionVector sel = makeSelection({3, 0});
    SelectionVector trueSel = poisonedSelection(2);
    EXPECT_EQ(VectorOperations::equals(left, right, &sel, 2, &trueSel), 2u);
    EXPECT_EQ(entries(trueSel, 2), std::vector<sel_t>({3, 0}));
}

// One operand pair per comparison road, for the tests that must hold on all of them.
struct Road {
    const char* name;
    // left(v) and right(v) must stand for the same quantity v in two types, so that comparing
    // left(a) with right(b) answers as a against b does. Arguments must be non-negative and small,
    // because some roads go through ubigint and smallint.
    std::function<TypedValue(int64_t)> left;
    std::function<TypedValue(int64_t)> right;
};

// The list is built on the first call and shared by reference afterwards. A road added here is
// picked up by the tests that loop over it, which use values from 0 to 6.
const std::vector<Road>& roads() {
    static const std::vector<Road> all = {
        {"same type", [](int64_t v) { return integer(v); }, [](int64_t v) { return integer(v); }},
        {"mixed types", [](int64_t v) { return bigint(v); }, [](int64_t v) { return dbl(double(v)); }},
        {"uint64 against signed", [](int64_t v) { return ubigint(uint64_t(v)); },
         [](int64_t v) { return smallint(v); }},
        {"decimal", [](int64_t v) { return decimal(18, 3, v * 1000); }, [](int64_t v) { return integer(v); }},
        {"string against date", [](int64_t v) { return str(Date::toString(int32_t(v))); },
         [](int64_t v) { return date(v); }},
        {"date against string", [](int64_t v) { return date(v); },
         [](int64_t v) { return str(Date::toString(int32_t(v))); }},
    };
    return all;
}

// Crosses the six roads with nine pairs of vector kinds. Both operands stand for 3 and 3 <= 3
// holds, so a row compared by mistake would raise the count above 0.
TEST(SelectContract, CountZeroWritesNothingAndReportsNoRowsForEveryKindPair) {
    for (const Road& road : roads()) {
        for (Kind leftKind : {Kind::FLAT, Kind::CONSTANT, Kind::DICTIONARY}) {
            for (Kind rightKind : {Kind::FLAT, Kind::CONSTANT, Kind::DICTIONARY}) {
                SCOPED_TRACE(std::string(road.name) + ", " + kindName(leftKind) + " x " + kindName(rightKind));
                const std::vector<bool> named(4, true);
                Vector left = makeOperand(leftKind, road.left(3), road.left(3), named);
                Vector right = makeOperand(rightKind, road.right(3), road.right(3), named);
                // The selection names two real rows, so it is count 0 alone that must keep them
                // from being compared.
                const SelectionVector sel = makeSelection({2, 1});
                SelectionVector trueSel = poisonedSelection(2);
                SelectionVector falseSel = poisonedSelection(2);
                unsigned long long falseCount = 99;
                EXPECT_EQ(VectorOperations::lessThanEquals(left, right, &sel, 0, &trueSel, &falseSel, falseCount), 0u);
                EXPECT_EQ(falseCount, 0u);
                EXPECT_EQ(entries(trueSel, 2), std::vector<sel_t>({POISON, POISON}));
                EXPECT_EQ(entries(falseSel, 2), std::vector<sel_t>({POISON, POISON}));
            }
        }
    }
}

// The same array is read as input and written as the false output. Rows 3 and 6 must end up in
// entries 0 and 1, where 3 and 8 stood, so an entry may be replaced only after its row has been
// read.
TEST(SelectContract, SelectionSharingTheFalseArrayIsNarrowedInPlace) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        // Rows 3 and 6 fail, row 8 passes.
        std::vector<TypedValue> leftValues(10, road.left(0));
        // The other rows hold 0 and the constant is 5, so row 8 is the only match on each road.
        leftValues[8] = road.left(5);
        Vector left = makeFlat(leftValues);
        Vector right = makeConstant(road.right(5));
        SelectionVector shared = makeSelection({3, 8, 6});
        SelectionVector trueSel = poisonedSelection(3);
        unsigned long long falseCount = 0;
        EXPECT_EQ(VectorOperations::equals(left, right, &shared, 3, &trueSel, &shared, falseCount), 1u);
        EXPECT_EQ(falseCount, 2u);
        // Entry 2 lies beyond the false count, so its content is not examined.
        EXPECT_EQ(entries(shared, 2), std::vector<sel_t>({3, 6}));
        EXPECT_EQ(trueSel.get(0), 8u);
    }
}

// A default-constructed selection maps position i to row i, which is also how a null selection is
// read. The comparisons are 4 >= 3, 9 >= 9 and 1 >= 2, so rows 0 and 1 pass.
TEST(SelectContract, NullSelectionAndIdentitySelectionNameTheSameRows) {
    Vector left = makeFlat(integers({4, 9, 1}));
    Vector right = makeFlat(integers({3, 9, 2}));
    const SelectionVector identity;
    SelectionVector fromNull = poisonedSelection(3);
    SelectionVector fromIdentity = poisonedSelection(3);
    EXPECT_EQ(VectorOperations::greaterThanEquals(left, right, nullptr, 3, &fromNull), 2u);
    EXPECT_EQ(VectorOperations::greaterThanEquals(left, right, &identity, 3, &fromIdentity), 2u);
    EXPECT_EQ(entries(fromNull, 2), std::vector<sel_t>({0, 1}));
    EXPECT_EQ(entries(fromIdentity, 2), entries(fromNull, 2));
}

TEST(SelectContract, DictionaryOperandReadsThroughItsOwnSelection) {
    Vector left = makeFlat(integers({1, 2, 3, 9}));
    // Both rows now read child position 3, which holds 9. Against 9 and 8 that gives a match at
    // row 0 and none at row 1, and the outputs must name those rows, not the child position.
    left.slice(makeSelection({3, 3}), 2);
    Vector right = makeFlat(integers({9, 8}));
    SelectionVector trueSel = poisonedSelection(2);
    SelectionVector falseSel = poisonedSelection(2);
    unsigned long long falseCount = 0;
    EXPECT_EQ(VectorOperations::equals(left, right, nullptr, 2, &trueSel, &falseSel, falseCount), 1u);
    EXPECT_EQ(trueSel.get(0), 0u);
    EXPECT_EQ(falseSel.get(0), 1u);
}

// Row r of the sequence reads r; the other side reads 7 at every row.
struct SequenceRoad {
    const char* name;
    // The type must be able to hold the row numbers used by the test, which go up to 9.
    LogicalType sequenceType;
    std::function<TypedValue()> seven;
};

// Count is 2 but the selection names rows 5 and 9, so expanding only the first two rows of the
// sequence would miss both. The rows lie on either side of 7, so the ordering operators must send
// one to each side.
TEST(SelectContract, SequenceReadsTheRowsTheSelectionNamesBeyondCountOnEveryRoadAndOperator) {
    // Each entry's constant must equal 7 in its own type. The date text is day 7, as 1970-01-01 is
    // day 0, and the DECIMAL has scale 0, so its unscaled integer is the value itself.
    const std::vector<SequenceRoad> sequenceRoads = {
        {"same type", LogicalType(LogicalTypeId::INTEGER), [] { return integer(7); }},
        {"mixed types", LogicalType(LogicalTypeId::BIGINT), [] { return dbl(7.0); }},
        {"uint64 against signed", LogicalType(LogicalTypeId::UBIGINT), [] { return tinyint(7); }},
        {"decimal", LogicalType::createDecimal(18, 0), [] { return integer(7); }},
        {"date against string", LogicalType::createDate(), [] { return str("1970-01-08"); }},
    };
    for (const SequenceRoad& road : sequenceRoads) {
        for (Op op : ALL_OPS) {
            for (bool sequenceLeft : {true, false}) {
                SCOPED_TRACE(std::string(road.name) + " " + opName(op) + (sequenceLeft ? ", left" : ", right"));
                Vector sequence(road.sequenceType, false, false);
                // Start 0 and increment 1 make row r read r.
                sequence.sequence(0, 1);
                Vector other = makeConstant(road.seven());
                const SelectionVector sel = makeSelection({5, 9});
                SelectionVector trueSel = poisonedSelection(2);
                SelectionVector falseSel = poisonedSelection(2);
                unsigned long long falseCount = 0;
                const unsigned long long result =
                    sequenceLeft ? runLong(op, sequence, other, &sel, 2, &trueSel, &falseSel, falseCount)
                                 : runLong(op, other, sequence, &sel, 2, &trueSel, &falseSel, falseCount);
                std::vector<sel_t> expectedTrue;
                std::vector<sel_t> expectedFalse;
                for (int64_t row : {5, 9}) {
                    // Swapping the operands reverses the relation: row 5 gives LESS with the
                    // sequence on the left and GREATER with it on the right.
                    const Relation relation = sequenceLeft ? relationOf(row, 7) : relationOf(7, row);
                    (holds(op, relation) ? expectedTrue : expectedFalse).push_back(sel_t(row));
                }
                EXPECT_EQ(result, expectedTrue.size());
                EXPECT_EQ(falseCount, expectedFalse.size());
                EXPECT_EQ(entries(trueSel, result), expectedTrue);
                EXPECT_EQ(entries(falseSel, falseCount), expectedFalse);
            }
        }
    }
}

// Columns of every length split as their rows do one by one, whole blocks of rows and the rest alike.
TEST(SelectContract, IdentityColumnsOfAnyLengthSplitRowByRow) {
    struct Column {
        const char* name;
        // The conversion must keep the order of its arguments, apart from NaN, because the
        // expected answers are computed from the raw integers and not from the converted values.
        std::function<TypedValue(int64_t)> make;
        bool withNan;
    };
    // Raw values run from -6 to 6. USMALLINT adds 10 to stay non-negative. UINTEGER lands around
    // 4000000000, beyond the int32 range, so reading it as signed would turn it negative. The
    // halves give the floating-point columns fractions, and raw 5 becomes NaN there.
    const std::vector<Column> columns = {
        {"BIGINT", [](int64_t v) { return bigint(v); }, false},
        {"TINYINT", [](int64_t v) { return tinyint(v); }, false},
        {"USMALLINT", [](int64_t v) { return usmallint(uint64_t(v + 10)); }, false},
        {"UINTEGER", [](int64_t v) { return uinteger(uint64_t(v) + 4000000000u); }, false},
        {"DOUBLE", [](int64_t v) { return dbl(v == 5 ? std::nan("") : double(v) / 2); }, true},
        {"FLOAT", [](int64_t v) { return flt(v == 5 ? std::nanf("") : float(v) / 2); }, true},
    };
    for (const Column& column : columns) {
        for (uint64_t length : {5u, 16u, 37u, 1000u}) {
            for (bool constantRight : {false, true}) {
                std::vector<TypedValue> leftValues, rightValues;
                std::vector<int64_t> leftRaw, rightRaw;
                for (uint64_t row = 0; row < length; row++) {
                    // The remainder is cast to signed before the subtraction, which would
                    // otherwise wrap around in uint64. The left side covers -6..6 and the right
                    // side -5..5; row 0 gives -6 and -5, row 1 gives -4 and 4. Raw 5 first appears
                    // at row 12 on the left and row 6 on the right, so the shortest length has no
                    // NaN.
                    leftRaw.push_back(int64_t(row * 7919 % 13) - 6);
                    rightRaw.push_back(constantRight ? 1 : int64_t(row * 104729 % 11) - 5);
                    leftValues.push_back(column.make(leftRaw.back()));
                    rightValues.push_back(column.make(rightRaw.back()));
                }
                for (Op op : ALL_OPS) {
                    SCOPED_TRACE(std::string(column.name) + " " + opName(op) + ", " + std::to_string(length) +
                                 (constantRight ? " rows against a constant" : " rows"));
                    Vector left = makeFlat(leftValues);
                    Vector right = constantRight ? makeConstant(rightValues[0]) : makeFlat(rightValues);
                    // The 16 extra entries are a guard zone: a kernel that stores several entries
                    // at once could overrun the end, and the loop at the bottom would find the
                    // poison gone.
                    SelectionVector trueSel = poisonedSelection(length + 16);
                    SelectionVector falseSel = poisonedSelection(length + 16);
                    unsigned long long falseCount = 0;
                    const unsigned long long result =
                        runLong(op, left, right, nullptr, length, &trueSel, &falseSel, falseCount);
                    std::vector<sel_t> expectedTrue, expectedFalse;
                    for (uint64_t row = 0; row < length; row++) {
                        // A NaN on either side makes the row unordered, so it belongs to the true
                        // side for notEquals and to the false side for the other operators.
                        const bool nan = column.withNan && (leftRaw[row] == 5 || rightRaw[row] == 5);
                        const Relation relation = nan ? Relation::UNORDERED : relationOf(leftRaw[row], rightRaw[row]);
                        (holds(op, relation) ? expectedTrue : expectedFalse).push_back(sel_t(row));
                    }
                    EXPECT_EQ(result, expectedTrue.size());
                    EXPECT_EQ(falseCount, expectedFalse.size());
                    EXPECT_EQ(entries(trueSel, result), expectedTrue);
                    EXPECT_EQ(entries(falseSel, falseCount), expectedFalse);
                    // Entries between an outcome's count and the column length are not checked;
                    // only those at or beyond the length must keep their poison.
                    for (uint64_t i = length; i < length + 16; i++) {
                        EXPECT_EQ(trueSel.get(i), POISON);
                        EXPECT_EQ(falseSel.get(i), POISON);
                    }
                }
            }
        }
    }
}

TEST(SelectContract, CountsAboveAChunkAreServedWhole) {
    constexpr uint64_t ROWS = 3000;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        std::vector<TypedValue> leftValues;
        for (uint64_t row = 0; row < ROWS; row++) {
            // Values repeat 0 to 6, so against 3 the first three rows of each group of seven are
            // less.
            leftValues.push_back(road.left(int64_t(row % 7)));
        }
        Vector left = makeFlat(leftValues);
        Vector right = makeConstant(road.right(3));
        // Every row, last first, so that positions and rows differ throughout.
        SelectionVector sel(ROWS);
        for (uint64_t i = 0; i < ROWS; i++) {
            // Position 0 names row 2999 and position 2999 names row 0.
            sel.set(i, sel_t(ROWS - 1 - i));
        }
        // Either output needs room for the full count, since all rows may fall on one side. These
        // are not poisoned because only entries under the true count are compared.
        SelectionVector trueSel(ROWS);
        SelectionVector falseSel(ROWS);
        unsigned long long falseCount = 0;
        const unsigned long long result =
            VectorOperations::lessThan(left, right, &sel, ROWS, &trueSel, &falseSel, falseCount);
        std::vector<sel_t> expectedTrue;
        for (uint64_t i = 0; i < ROWS; i++) {
            // The expected list follows the selection, from the last row down. Row 2999 has
            // remainder 3 and fails, so the list begins with row 2998 and ends with row 0.
            const uint64_t row = ROWS - 1 - i;
            if (row % 7 < 3) {
                expectedTrue.push_back(sel_t(row));
            }
        }
        EXPECT_EQ(result, expectedTrue.size());
        // Of 3000 rows 1287 are less than 3, leaving 1713 for the false count. The sum catches a
        // row that is dropped or counted twice where the work is split.
        EXPECT_EQ(result + falseCount, ROWS);
        EXPECT_EQ(entries(trueSel, result), expectedTrue);
    }
}

} // namespace
} // namespace zelkor::comparison_test
