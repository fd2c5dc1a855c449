// comparisonRefusal against the kernels themselves: for every pair of operand types, the message the six
// comparisons raise before reading a row, or none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comparison_test_support.hpp"
#include "core/error_handler.hpp"
#include "kernels/comparison/vector_comparison.hpp"

namespace zelkor::comparison_test {
namespace {

// Every logical type, DECIMAL in each of its three storage widths.
std::vector<TypedValue> everyType() {
    return {boolean(0),       tinyint(0),        smallint(0), integer(0), bigint(0),    utinyint(0),   usmallint(0),
            uinteger(0),      ubigint(0),        hash(0),     address(0), flt(0),       dbl(0),        decimal(4, 1, 0),
            decimal(9, 2, 0), decimal(18, 3, 0), str(""),     date(0),    timestamp(0), structValue(), unknownValue()};
}

// What the kernel of one operator does with no rows: the message of its refusal, or "" when it compares.
std::string kernelRefusal(Op op, const TypedValue& left, const TypedValue& right) {
    Vector leftVector = makeFlat({left});
    Vector rightVector = makeFlat({right});
    SelectionVector trueSel = poisonedSelection(1);
    SelectionVector falseSel = poisonedSelection(1);
    unsigned long long falseCount = 0;
    try {
        runLong(op, leftVector, rightVector, nullptr, 0, &trueSel, &falseSel, falseCount);
    } catch (const NotImplementedException& error) {
        return error.what();
    }
    return "";
}

TEST(ComparisonRefusal, NamesExactlyTheRefusalOfEveryKernelForEveryPairOfTypes) {
    const std::vector<TypedValue> types = everyType();
    uint64_t refused = 0;
    for (const TypedValue& left : types) {
        for (const TypedValue& right : types) {
            const char* refusal = VectorOperations::comparisonRefusal(left.type, right.type);
            const std::string expected = refusal ? refusal : "";
            refused += refusal != nullptr;
            for (Op op : ALL_OPS) {
                SCOPED_TRACE(left.describe() + " " + opName(op) + " " + right.describe());
                EXPECT_EQ(expected, kernelRefusal(op, left, right));
            }
        }
    }
    // Neither everything nor nothing: the pairs above hold both.
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, types.size() * types.size());
}

TEST(ComparisonRefusal, KeepsTheTextAgainstDateAndTheCastsRefusalBesideADecimal) {
    struct Case {
        LogicalType left;
        LogicalType right;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {LogicalType(LogicalTypeId::STRING), LogicalType::createDate(), nullptr},
        {LogicalType::createDate(), LogicalType(LogicalTypeId::STRING), nullptr},
        {LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::STRING),
         "Unimplemented type for select operation!"},
        {LogicalType::createDecimal(9, 2), LogicalType::createDate(), "Unimplemented type for execute operation!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left.toString() + " against " + c.right.toString());
        const char* refusal = VectorOperations::comparisonRefusal(c.left, c.right);
        EXPECT_EQ(std::string(refusal ? refusal : "null"), std::string(c.expected ? c.expected : "null"));
    }
}

} // namespace
} // namespace zelkor::comparison_test
