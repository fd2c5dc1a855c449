/*
 * Hands seven kinds of operator stage a chunk of 0 rows and then a chunk with the one row (1, 2),
 * and checks that the first yields no rows and does not disturb the second. A table of cases pairs
 * a factory for each stage with the number of rows its one-row input must give. The loop builds
 * the stage, wraps it in one OperatorCall and passes both chunks through that same object, so
 * state left behind by the empty chunk would change the second count. Stages that read a stored
 * predicate share a single one, which must outlive them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_cross_product.hpp"
#include "execution/physical_expression.hpp"
#include "execution/physical_hash_join.hpp"
#include "execution/physical_nested_loop.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::intChunk;
using testing_support::OperatorCall;
using testing_support::storedPredicate;
using testing_support::testContext;

const LogicalType BIG(LogicalTypeId::BIGINT);

// A chunk of 0 rows reaches every operator: each hands on 0 rows and asks for the next input, and the next
// input with rows is handled from its start.
TEST(EmptyInput, EveryOperatorHandsOnZeroRowsAndStartsAfresh) {
    // Holds the single row (1, 10). The factories capture it by reference and pass on the result
    // of get(), so it has to stay alive until the last stage is gone.
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 10}});
    std::vector<LogicalType> three{BIG, BIG, BIG};
    struct Case {
        std::string name;
        std::function<std::unique_ptr<PhysicalAtom>()> make;
        // Total over all calls for the one-row input, not the count of a single call.
        uint64_t rowsForOneInput;
    };
    std::vector<Case> cases;
    cases.push_back({"filter", [&] {
                         // Compares column 0 with itself, so the row passes and the expected count
                         // is 1.
                         std::vector<Expression> keep{Expression::generateExpression(Binop::EQ, 0, 0)};
                         return std::make_unique<PhysicalExpression>(keep, three);
                     },
                     1});
    cases.push_back({"assignment", [&] {
                         Expression assign(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0, 1}, {Operator::ADD}});
                         return std::make_unique<PhysicalExpression>(assign, three);
                     },
                     1});
    cases.push_back({"constant", [&] {
                         Value five(int64_t{5});
                         return std::make_unique<PhysicalExpression>(2, five, three);
                     },
                     1});
    cases.push_back({"cross product", [&] {
                         // Built inside the factory, so each stage gets lists of its own that a
                         // constructor may empty.
                         std::vector<uint64_t> projected{2};
                         std::vector<uint64_t> selected{1};
                         return std::make_unique<PhysicalCrossProduct>(three, projected, selected, tables.get());
                     },
                     1});
    cases.push_back({"nested loop", [&] {
                         std::vector<uint64_t> projected{2};
                         std::vector<uint64_t> selected{1};
                         // Input column 0 and stored column 0 both hold 1, so the one pair passes.
                         std::vector<Expression> on{Expression::generateExpression(Binop::EQ, 0, 0)};
                         return std::make_unique<PhysicalNestedLoop>(three, projected, selected, tables.get(), on);
                     },
                     1});
    cases.push_back({"row-layout probe", [&] {
                         std::vector<uint64_t> projected{2};
                         std::vector<uint64_t> selected{1};
                         return std::make_unique<PhysicalRowLayoutHashJoin>(testContext(), three, projected, selected,
                                                                            tables.get(), std::vector<uint64_t>{0},
                                                                            std::vector<uint64_t>{1},
                                                                            std::vector<uint64_t>{0}, false);
                     },
                     0});
    cases.push_back({"row-layout anti join", [&] {
                         // Both lists are empty and the result has just the two input types. An
                         // anti join keeps the rows without a match, and with no table built the
                         // one row comes through.
                         std::vector<uint64_t> none;
                         std::vector<uint64_t> noneSelected;
                         return std::make_unique<PhysicalRowLayoutHashJoin>(
                             testContext(), std::vector<LogicalType>{BIG, BIG}, none, noneSelected, tables.get(),
                             std::vector<uint64_t>{0}, std::vector<uint64_t>{}, std::vector<uint64_t>{0}, true);
                     },
                     1});
    for (const Case& c : cases) {
        std::unique_ptr<PhysicalAtom> stage = c.make();
        OperatorCall call(*stage);
        DataChunk empty = intChunk({BIG, BIG}, {{}, {}});
        EXPECT_EQ(call(empty), OperatorResultType::NEED_MORE_INPUT) << c.name;
        EXPECT_EQ(call.output.count, 0u) << c.name;
        // The table of the row-layout probe was never built, so its one input finds nothing.
        DataChunk one = intChunk({BIG, BIG}, {{1}, {2}});
        uint64_t rows = 0;
        OperatorResultType result;
        // The result for one input may be spread over several calls: on HAVE_MORE_OUTPUT the same
        // chunk is passed again, and each call's count is added before the next call.
        do {
            result = call(one);
            rows += call.output.count;
        } while (result == OperatorResultType::HAVE_MORE_OUTPUT);
        EXPECT_EQ(rows, c.rowsForOneInput) << c.name;
    }
}

} // namespace
} // namespace zelkor
