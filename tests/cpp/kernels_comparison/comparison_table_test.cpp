// Each operator's table, one row at a time through both entry forms: the flag of every value row, and
// the exact exception of every refused or unreadable pair with the outputs left as they were.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "comparison_test_support.hpp"
#include "core/error_handler.hpp"

namespace zelkor::comparison_test {
namespace {

// A sentinel that a call with count 0 or 1 can't report, since its false count is 0 or 1. Finding
// 77 afterwards therefore proves that the count was not written.
constexpr unsigned long long UNTOUCHED_COUNT = 77;

// Runs a one-row comparison through the short form and then the long form, with fresh vectors and
// outputs for each. The output selections have two entries while count is 1, so entry 1 shows a
// write beyond count.
void expectFlag(Op op, const Case& row) {
    const bool flag = row.expected.flag();
    {
        Vector left = makeFlat({row.left});
        Vector right = makeFlat({row.right});
        SelectionVector trueSel = poisonedSelection(2);
        EXPECT_EQ(runShort(op, left, right, nullptr, 1, &trueSel), flag ? 1u : 0u) << "short form";
        // With a false flag the short form returns 0 and entry 0 is left unchecked, because the
        // contract only forbids writes at or beyond count.
        if (flag) {
            EXPECT_EQ(trueSel.get(0), 0u);
        }
        EXPECT_EQ(trueSel.get(1), POISON);
    }
    Vector left = makeFlat({row.left});
    Vector right = makeFlat({row.right});
    SelectionVector trueSel = poisonedSelection(2);
    SelectionVector falseSel = poisonedSelection(2);
    // Starts at a value that is neither 0 nor 1, so a call that forgets to set the false count
    // fails the check below for either flag.
    unsigned long long falseCount = UNTOUCHED_COUNT;
    EXPECT_EQ(runLong(op, left, right, nullptr, 1, &trueSel, &falseSel, falseCount), flag ? 1u : 0u) << "long form";
    EXPECT_EQ(falseCount, flag ? 0u : 1u);
    // Row 0 must land in the selection of its own outcome. Entry 0 of the other selection is not
    // examined.
    EXPECT_EQ((flag ? trueSel : falseSel).get(0), 0u);
    EXPECT_EQ(trueSel.get(1), POISON);
    EXPECT_EQ(falseSel.get(1), POISON);
}

// Calls the long form and checks the exception's class, code and message, and that neither output
// nor the false count was written.
void expectLongFormRaises(Op op, const Case& row, unsigned long long count) {
    SCOPED_TRACE("count " + std::to_string(count));
    Vector left = makeFlat({row.left});
    Vector right = makeFlat({row.right});
    SelectionVector trueSel = poisonedSelection(2);
    SelectionVector falseSel = poisonedSelection(2);
    unsigned long long falseCount = UNTOUCHED_COUNT;
    try {
        runLong(op, left, right, nullptr, count, &trueSel, &falseSel, falseCount);
        // ADD_FAILURE records the failure without leaving the function, so the output checks after
        // the catch still run.
        ADD_FAILURE() << "no exception, expected \"" << row.expected.message << "\"";
    } catch (const ZelkorException& e) {
        EXPECT_EQ(e.what(), row.expected.message);
        if (row.expected.outcome == Expectation::Outcome::NOT_IMPLEMENTED) {
            // The exception is caught through its base class, so the cast is what proves the
            // concrete class; the code is then compared separately.
            EXPECT_NE(dynamic_cast<const NotImplementedException*>(&e), nullptr);
            EXPECT_EQ(e.getCode(), NotImplementedException::CODE);
        } else {
            EXPECT_NE(dynamic_cast<const ParsingException*>(&e), nullptr);
            EXPECT_EQ(e.getCode(), ParsingException::CODE);
        }
    }
    EXPECT_EQ(entries(trueSel, 2), std::vector<sel_t>({POISON, POISON}));
    EXPECT_EQ(entries(falseSel, 2), std::vector<sel_t>({POISON, POISON}));
    // A text that is no date stops the loop at its row; the false count then counts the rows before it.
    EXPECT_EQ(falseCount, row.expected.outcome == Expectation::Outcome::PARSING ? 0u : UNTOUCHED_COUNT);
}

// The short form is checked for its message and an unwritten entry 0 only; class, code and false
// count are left to the long form.
void expectError(Op op, const Case& row) {
    {
        Vector left = makeFlat({row.left});
        Vector right = makeFlat({row.right});
        SelectionVector trueSel = poisonedSelection(2);
        try {
            runShort(op, left, right, nullptr, 1, &trueSel);
            ADD_FAILURE() << "short form: no exception, expected \"" << row.expected.message << "\"";
        } catch (const ZelkorException& e) {
            EXPECT_EQ(e.what(), row.expected.message) << "short form";
        }
        EXPECT_EQ(trueSel.get(0), POISON);
    }
    expectLongFormRaises(op, row, 1);
    // A refusal by types comes before any row is looked at.
    if (!row.expected.fromRowData) {
        // With count 0 there is no row to read, so an exception here can only come from the pair
        // of types. Errors that depend on a row's text are excluded because without rows they
        // don't arise.
        expectLongFormRaises(op, row, 0);
    }
}

class ComparisonTable : public ::testing::TestWithParam<Op> {};

TEST_P(ComparisonTable, EveryRowGivesItsFlagOrExactErrorThroughBothEntryForms) {
    for (const Case& row : comparisonTable(GetParam())) {
        // One test walks the operator's whole table, so the trace is what names the failing row in
        // the output.
        SCOPED_TRACE(row.describe());
        if (row.expected.isError()) {
            expectError(GetParam(), row);
        } else {
            expectFlag(GetParam(), row);
        }
    }
}

// The generator's result becomes part of the test name, which GoogleTest limits to letters, digits
// and underscores, and it must differ between operators.
INSTANTIATE_TEST_SUITE_P(AllOperators, ComparisonTable, ::testing::ValuesIn(ALL_OPS),
                         [](const auto& info) { return std::string(opName(info.param)); });

// OTHER must stay last: its integer value, 8, is the number of classes before it and bounds the
// coverage loops below.
enum class TypeClass { SIGNED, UNSIGNED, FLOAT, DOUBLE, DECIMAL, STRING, DATE, TIMESTAMP, OTHER };

// BOOLEAN, HASH and ADDRESS count as unsigned, matching the uint64 raw form that their value
// helpers build.
TypeClass classOf(const LogicalType& type) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT: return TypeClass::SIGNED;
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS: return TypeClass::UNSIGNED;
    case LogicalTypeId::FLOAT: return TypeClass::FLOAT;
    case LogicalTypeId::DOUBLE: return TypeClass::DOUBLE;
    case LogicalTypeId::DECIMAL: return TypeClass::DECIMAL;
    case LogicalTypeId::STRING: return TypeClass::STRING;
    case LogicalTypeId::DATE: return TypeClass::DATE;
    case LogicalTypeId::TIMESTAMP: return TypeClass::TIMESTAMP;
    default: return TypeClass::OTHER;
    }
}

// Gathers the ordered class pairs found in an operator's table and demands all 64. STRING against
// DATE and DATE against STRING are separate pairs; rows with an OTHER operand are collected but
// not required.
TEST(ComparisonTable, CoversEveryPairOfTypeClassesForEveryOperator) {
    for (Op op : ALL_OPS) {
        std::set<std::pair<TypeClass, TypeClass>> covered;
        for (const Case& row : comparisonTable(op)) {
            covered.insert({classOf(row.left.type), classOf(row.right.type)});
        }
        for (int left = 0; left < int(TypeClass::OTHER); left++) {
            for (int right = 0; right < int(TypeClass::OTHER); right++) {
                // A failure prints the classes as numbers in enum order: 5 x 6 means that STRING
                // against DATE has no row.
                EXPECT_TRUE(covered.count({TypeClass(left), TypeClass(right)}))
                    << opName(op) << ": no row for classes " << left << " x " << right;
            }
        }
    }
}

} // namespace
} // namespace zelkor::comparison_test
