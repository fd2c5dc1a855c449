/*
 * Checks the nested-loop join at two levels: the operator, which joins an input chunk with the
 * rows of a stored predicate, and NestedLoopJoinInner::execute, which joins one pair of chunks.
 * The first condition finds up to 1024 pairs in a call and the further ones filter that batch.
 * leftPos and rightPos carry the place from call to call, with the left side moving fastest, so
 * pairs come grouped by right row. A result of 0 does not mean the end; that is reached when
 * rightPos equals the count of the right chunk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "execution/chunk_builders.hpp"
#include "execution/nested_loop_join_inner.hpp"
#include "execution/physical_nested_loop.hpp"
#include "execution/stored_predicates.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::chunkOf;
using testing_support::drainOperator;
using testing_support::expectRaises;
using testing_support::intChunk;
using testing_support::OperatorCall;
using testing_support::rowsOf;
using testing_support::storedPredicate;
using Rows = std::vector<std::vector<int64_t>>;

const LogicalType BIG(LogicalTypeId::BIGINT);

// Input (a, b) joined with stored (x, y) on a == x; output (a, b, y).
std::unique_ptr<PhysicalNestedLoop> joinOnFirstColumn(PredicateTables& tables, std::vector<Expression> extra = {}) {
    std::vector<uint64_t> projected{2};
    std::vector<uint64_t> selected{1};
    std::vector<Expression> conditions{Expression::generateExpression(Binop::EQ, 0, 0)};
    // The equality stays first, since the first condition finds the pairs and the extra ones
    // filter them.
    for (Expression& e : extra) {
        conditions.push_back(std::move(e));
    }
    return std::make_unique<PhysicalNestedLoop>(std::vector<LogicalType>{BIG, BIG, BIG}, projected, selected, &tables,
                                                conditions);
}

// Every output row of one input chunk, with the row count of each call.
TEST(PhysicalNestedLoop, AllMatchingPairsComeInBatchesOf1024) {
    Rows stored;
    for (int64_t i = 0; i < 100; i++) {
        stored.push_back({5, i});
    }
    auto tables = storedPredicate("p", {BIG, BIG}, stored);
    std::vector<uint64_t> projected{2};
    std::vector<uint64_t> selected{1};
    // The input is on the left: 4 <= 5 holds for all 100 x 100 pairs.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::LTE, 0, 0)};
    PhysicalNestedLoop stage({BIG, BIG, BIG}, projected, selected, tables.get(), conditions);
    OperatorCall call(stage);
    DataChunk input = intChunk({BIG, BIG}, {std::vector<int64_t>(100, 4), std::vector<int64_t>(100, 2)});
    std::vector<uint64_t> sizes;
    Rows rows = drainOperator(call, input, &sizes);
    // 10000 pairs make nine full batches (9216) and one of 784. The call after that returns no
    // row, which is how the end of the input shows in the sizes.
    std::vector<uint64_t> expected(9, 1024);
    expected.push_back(784);
    expected.push_back(0);
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(rows.size(), 10000u);
    // Grouped by stored row in stored order.
    EXPECT_EQ(rows.front(), (std::vector<int64_t>{4, 2, 0}));
    EXPECT_EQ(rows.back(), (std::vector<int64_t>{4, 2, 99}));
}

TEST(PhysicalNestedLoop, InequalitiesOverMixedKeyTypesMatchABruteForceJoin) {
    std::mt19937 random(11);
    // 31 x 31 = 961 possible rows for 900 draws make repeated stored rows practically certain, and
    // repeats are what separates the plain predicate from the distinct one.
    std::uniform_int_distribution<int64_t> key(0, 30);
    Rows stored;
    for (int64_t i = 0; i < 900; i++) {
        stored.push_back({key(random), key(random)});
    }
    std::vector<int64_t> a(120);
    std::vector<int64_t> b(120);
    for (uint64_t i = 0; i < a.size(); i++) {
        a[i] = key(random);
        b[i] = key(random);
    }
    const LogicalType INT(LogicalTypeId::INTEGER);
    for (bool distinct : {false, true}) {
        auto tables = storedPredicate("p", {BIG, BIG}, stored, distinct, 400);
        // Input (a, b) INTEGER, stored (x, y) BIGINT: a < x and b != y; output (a, b, y).
        std::vector<uint64_t> projected{2};
        std::vector<uint64_t> selected{1};
        std::vector<Expression> conditions{Expression::generateExpression(Binop::LT, 0, 0),
                                           Expression::generateExpression(Binop::NEQ, 1, 1)};
        PhysicalNestedLoop stage({INT, INT, BIG}, projected, selected, tables.get(), conditions);
        OperatorCall call(stage);
        DataChunk input = intChunk({INT, INT}, {a, b});
        Rows rows = drainOperator(call, input);
        std::sort(rows.begin(), rows.end());
        Rows expected;
        // insert runs for both kinds of predicate, but a repeat is skipped just for the distinct
        // one. A plain predicate keeps a repeated row, so the reference counts it again.
        std::set<std::vector<int64_t>> seen;
        for (const auto& row : stored) {
            // A distinct predicate holds each stored row once.
            if (!seen.insert(row).second && distinct) {
                continue;
            }
            for (uint64_t i = 0; i < a.size(); i++) {
                if (a[i] < row[0] && b[i] != row[1]) {
                    expected.push_back({a[i], b[i], row[1]});
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        // Guards the test itself: with more than 3072 rows the join must stop and resume several
        // times.
        EXPECT_GT(expected.size(), 3 * 1024u);
        EXPECT_EQ(rows, expected) << "distinct " << distinct;
    }
}

TEST(PhysicalNestedLoop, MatchesANestedLoopReferenceOnPlainAndDistinctPredicates) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int64_t> key(0, 20);
    Rows stored;
    for (int64_t i = 0; i < 2500; i++) {
        // y = i makes the stored rows unique, so a distinct predicate holds the same rows as a
        // plain one and the reference needs no special case.
        stored.push_back({key(random), i});
    }
    std::vector<int64_t> a(700);
    std::vector<int64_t> b(700);
    for (uint64_t i = 0; i < a.size(); i++) {
        a[i] = key(random);
        // Since b[i] = i and the further condition asks for b == y, an input row can match only
        // the stored row with y = i, and just if the keys agree as well. Stored rows from 700 on
        // can never match.
        b[i] = static_cast<int64_t>(i);
    }
    for (bool distinct : {false, true}) {
        auto tables = storedPredicate("p", {BIG, BIG}, stored, distinct, 300);
        std::vector<Expression> extra;
        // Further condition b == y: the filter drops most pairs of every batch.
        extra.emplace_back(Expression::generateExpression(Binop::EQ, 1, 1));
        auto stage = joinOnFirstColumn(*tables, std::move(extra));
        OperatorCall call(*stage);
        DataChunk input = intChunk({BIG, BIG}, {a, b});
        Rows rows = drainOperator(call, input);
        std::sort(rows.begin(), rows.end());
        Rows all;
        for (const auto& row : stored) {
            for (uint64_t i = 0; i < a.size(); i++) {
                if (a[i] == row[0] && b[i] == row[1]) {
                    all.push_back({a[i], b[i], row[1]});
                }
            }
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(rows, all) << "distinct " << distinct;
        // The next input starts from the first stored row again.
        Rows again = drainOperator(call, input);
        // The second drain used the same call state as the first; a position left over from the
        // first would lose rows here.
        EXPECT_EQ(again.size(), all.size());
        // Two empty results would compare equal, so the reference must hold some rows.
        EXPECT_FALSE(all.empty());
    }
}

TEST(PhysicalNestedLoop, EmptySidesAndEmptyInput) {
    auto empty = storedPredicate("e", {BIG, BIG}, {});
    auto stage = joinOnFirstColumn(*empty);
    OperatorCall call(*stage);
    DataChunk input = intChunk({BIG, BIG}, {{1}, {2}});
    EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);

    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 5}});
    auto other = joinOnFirstColumn(*tables);
    OperatorCall otherCall(*other);
    DataChunk none = intChunk({BIG, BIG}, {{}, {}});
    EXPECT_EQ(otherCall(none), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(otherCall.output.count, 0u);
    // The state that has just seen an empty input still joins the next one in full: 1 == 1 gives
    // (1, 2, 5).
    EXPECT_EQ(drainOperator(otherCall, input), (Rows{{1, 2, 5}}));
}

TEST(PhysicalNestedLoop, AnEmptiedBatchContinuesInTheSameCall) {
    // 40 x 40 equal keys give a first batch of 1024 pairs; the further condition keeps only stored row 39.
    Rows stored;
    for (int64_t i = 0; i < 40; i++) {
        stored.push_back({1, i});
    }
    auto tables = storedPredicate("p", {BIG, BIG}, stored);
    // b (input column 1, always 39) == y (stored column 1).
    std::vector<Expression> extra;
    extra.emplace_back(Expression::generateExpression(Binop::EQ, 1, 1));
    auto stage = joinOnFirstColumn(*tables, std::move(extra));
    OperatorCall call(*stage);
    DataChunk input = intChunk({BIG, BIG}, {std::vector<int64_t>(40, 1), std::vector<int64_t>(40, 39)});
    // The first batch covers stored rows 0 to 24 in full (25 x 40 = 1000) and 24 pairs of row 25.
    // None has y = 39, so the call goes on with the remaining 576 pairs and returns the 40 of row
    // 39. Passing on the emptied batch would instead give a chunk without rows in the middle of
    // the input.
    EXPECT_EQ(call(input), OperatorResultType::HAVE_MORE_OUTPUT);
    EXPECT_EQ(call.output.count, 40u);
    // The 40 rows came with HAVE_MORE_OUTPUT although they were the last; the end is reported by a
    // call of its own.
    EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
}

TEST(PhysicalNestedLoop, ALeftPositionPastTheInputEndsItInsteadOfSpinning) {
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 5}, {1, 6}});
    auto stage = joinOnFirstColumn(*tables);
    OperatorCall call(*stage);
    DataChunk input = intChunk({BIG, BIG}, {{1, 1}, {2, 3}});
    // The positions live in the call's state and not in the stage, so the test can set them
    // directly. The cast relies on a nested-loop stage working with a NestedLoopState.
    auto& state = static_cast<NestedLoopState&>(*call.state);
    // The input has two rows, so 7 is past its end. No pair can start there, and a loop that
    // waited for the position to move on would never finish; the call must end the input and set
    // both positions back to 0.
    state.leftPos = 7;
    EXPECT_EQ(call(input), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(call.output.count, 0u);
    EXPECT_EQ(state.leftPos, 0u);
    EXPECT_EQ(state.rightPos, 0u);
    // The next input starts from the first stored row.
    EXPECT_EQ(drainOperator(call, input).size(), 4u);
}

TEST(PhysicalNestedLoop, TextListsConditionsInOrder) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    std::vector<uint64_t> projected{2};
    std::vector<uint64_t> selected{1};
    std::vector<Expression> conditions{Expression::generateExpression(Binop::EQ, 0, 1),
                                       Expression::generateExpression(Binop::LT, 1, 0)};
    PhysicalNestedLoop stage({BIG, BIG, BIG}, projected, selected, tables.get(), conditions);
    EXPECT_TRUE(conditions.empty());
    // In a printed condition the left number is the input column and the right one the stored
    // column.
    EXPECT_EQ(stage.toString(), "PHYSICAL_NESTED_LOOP (p; 2, ; 1, ; LogicalType(BIGINT, PType(BIGINT)), ; 0 == 1, "
                                "1 < 0, )");
    std::vector<Expression> none;
    std::vector<uint64_t> p2{2};
    std::vector<uint64_t> s2{1};
    expectRaises<GenericException>(
        [&] {
            PhysicalNestedLoop bad({BIG, BIG, BIG}, p2, s2, tables.get(), none);
        },
        "A nested-loop join needs at least one condition");
}

TEST(NestedLoopJoinInner, FurtherConditionsFilterAndStopTheChain) {
    DataChunk left = intChunk({BIG, BIG}, {{1, 1, 2}, {5, 6, 7}});
    DataChunk right = intChunk({BIG, BIG}, {{1, 2}, {6, 7}});
    struct Case {
        std::string name;
        std::vector<Expression> conditions;
        std::vector<std::pair<sel_t, sel_t>> expected;
    };
    std::vector<Case> cases;
    // Left rows are (1, 5), (1, 6), (2, 7) and right rows (1, 6), (2, 7). Equality on column 0
    // alone gives three pairs, written as (left row, right row).
    cases.push_back({"one condition", {Expression::generateExpression(Binop::EQ, 0, 0)}, {{0, 0}, {1, 0}, {2, 1}}});
    // 5 == 6 fails, so pair (0, 0) is removed; the others stay in their order.
    cases.push_back({"second keeps one",
                     {Expression::generateExpression(Binop::EQ, 0, 0), Expression::generateExpression(Binop::EQ, 1, 1)},
                     {{1, 0}, {2, 1}}});
    // The second leaves nothing, so the third (unsupported) is never dispatched.
    cases.push_back({"chain stops",
                     {Expression::generateExpression(Binop::EQ, 0, 0), Expression::generateExpression(Binop::EQ, 0, 1),
                      Expression::generateExpression(Binop::ASSIGN, 0, 0)},
                     {}});
    for (const Case& c : cases) {
        uint64_t leftPos = 0;
        uint64_t rightPos = 0;
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        uint64_t n = NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, c.conditions);
        std::vector<std::pair<sel_t, sel_t>> pairs;
        for (uint64_t i = 0; i < n; i++) {
            pairs.emplace_back(leftSel.get(i), rightSel.get(i));
        }
        EXPECT_EQ(pairs, c.expected) << c.name;
        // One call reaches the end of the right chunk in all three cases, even where no pair is
        // left.
        EXPECT_EQ(rightPos, 2u) << c.name;
    }
}

TEST(NestedLoopJoinInner, PositionsAtTheEndReturnNothingAndChangeNothing) {
    DataChunk left = intChunk({BIG}, {{1, 1}});
    DataChunk right = intChunk({BIG}, {{1}});
    // Raises when it is dispatched, so the first two calls show that positions are checked before
    // conditions.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::ASSIGN, 0, 0)};
    // The 9 is a mark: finding it still in leftSel after the two calls shows that they wrote no
    // pair.
    SelectionVector leftSel = testing_support::makeSelection({9});
    SelectionVector rightSel = testing_support::makeSelection({9});
    uint64_t leftPos = 2;
    uint64_t rightPos = 0;
    // Not even the unsupported condition is looked at.
    EXPECT_EQ(NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, conditions), 0u);
    leftPos = 0;
    rightPos = 1;
    EXPECT_EQ(NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, conditions), 0u);
    EXPECT_EQ(leftPos, 0u);
    EXPECT_EQ(rightPos, 1u);
    EXPECT_EQ(leftSel.get(0), 9u);
    rightPos = 0;
    expectRaises<NotImplementedException>(
        [&] { NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, conditions); },
        "Error, join comparison not supported");
}

// Every pair of all calls on one pair of chunks, until the right position reaches the end.
std::vector<std::pair<sel_t, sel_t>> joinAll(DataChunk& left, DataChunk& right,
                                             const std::vector<Expression>& conditions) {
    std::vector<std::pair<sel_t, sel_t>> pairs;
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    // Loops on rightPos and not on n, because a batch emptied by the further conditions returns 0
    // with right rows still to come.
    while (rightPos < right.count) {
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        uint64_t n = NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, conditions);
        EXPECT_LE(n, 1024u);
        for (uint64_t i = 0; i < n; i++) {
            pairs.emplace_back(leftSel.get(i), rightSel.get(i));
        }
    }
    return pairs;
}

TEST(NestedLoopJoinInner, ConditionsOverMixedKeyTypesMatchABruteForceJoin) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int64_t> key(0, 12);
    const LogicalType INT(LogicalTypeId::INTEGER);
    std::vector<std::vector<int64_t>> leftColumns(3, std::vector<int64_t>(300));
    std::vector<std::vector<int64_t>> rightColumns(2, std::vector<int64_t>(200));
    // Goes through pointers to fill both sides in place; copies of the column lists would leave
    // the originals at zero.
    for (auto* columns : {&leftColumns, &rightColumns}) {
        for (auto& column : *columns) {
            for (auto& value : column) {
                value = key(random);
            }
        }
    }
    DataChunk left = intChunk({INT, BIG, BIG}, leftColumns);
    DataChunk right = intChunk({BIG, BIG}, rightColumns);
    // Left INTEGER column 0 < right BIGINT column 1, then left column 2 == right column 0.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::LT, 0, 1),
                                       Expression::generateExpression(Binop::EQ, 2, 0)};
    std::vector<std::pair<sel_t, sel_t>> expected;
    // The right side is the outer loop, the order in which execute gives its pairs, so the results
    // are compared without sorting.
    for (sel_t r = 0; r < 200; r++) {
        for (sel_t l = 0; l < 300; l++) {
            if (leftColumns[0][l] < rightColumns[1][r] && leftColumns[2][l] == rightColumns[0][r]) {
                expected.emplace_back(l, r);
            }
        }
    }
    EXPECT_EQ(joinAll(left, right, conditions), expected);

    // Operands of several columns (and operators) join on the first column of each.
    std::vector<uint64_t> leftChain{0, 1};
    std::vector<Operator> leftOperators{Operator::ADD};
    std::vector<uint64_t> rightChain{1, 0};
    std::vector<Operator> rightOperators{Operator::MUL};
    std::vector<Expression> chained;
    // The first columns are 0 and 1, the same as in the plain LT above, so the expected pairs do
    // not change. The second columns and the operators play no part.
    chained.emplace_back(Binop::LT, leftChain, leftOperators, rightChain, rightOperators);
    chained.push_back(Expression::generateExpression(Binop::EQ, 2, 0));
    EXPECT_EQ(joinAll(left, right, chained), expected);
}

TEST(NestedLoopJoinInner, AFullBatchEmptiedByFurtherConditionsStopsInsideTheChunk) {
    DataChunk left = intChunk({BIG}, {std::vector<int64_t>(40, 1)});
    DataChunk right = intChunk({BIG}, {std::vector<int64_t>(40, 1)});
    // No pair can satisfy both == and != on the same columns, so the second condition empties any
    // batch.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::EQ, 0, 0),
                                       Expression::generateExpression(Binop::NEQ, 0, 0)};
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    SelectionVector leftSel(STANDARD_VECTOR_SIZE);
    SelectionVector rightSel(STANDARD_VECTOR_SIZE);
    EXPECT_EQ(NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, conditions), 0u);
    // 1024 = 25 x 40 + 24: right rows 0 to 24 are done and row 25 has had 24 of its 40 left rows.
    // The result is 0 although right rows remain, so a caller has to look at rightPos.
    EXPECT_EQ(leftPos, 24u);
    EXPECT_EQ(rightPos, 25u);
}

TEST(NestedLoopJoinInner, ErrorsLeaveThePositionsWhereTheMatchPutThem) {
    const LogicalType TEXT(LogicalTypeId::STRING);
    DataChunk left = intChunk({BIG}, {std::vector<int64_t>(40, 1)});
    DataChunk right = chunkOf(
        {BIG, TEXT}, {std::vector<Value>(40, Value(int64_t{1})), std::vector<Value>(40, Value(std::string("x")))});
    struct Case {
        std::string name;
        Expression further;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"integer against string", Expression::generateExpression(Binop::EQ, 0, 1),
         "Unimplemented type for select operation!"},
        {"Binop 7", Expression::generateExpression(Binop::ASSIGN, 0, 0), "Error, join comparison not supported"},
    };
    for (const Case& c : cases) {
        std::vector<Expression> conditions{Expression::generateExpression(Binop::EQ, 0, 0), c.further};
        uint64_t leftPos = 0;
        uint64_t rightPos = 0;
        SelectionVector leftSel(STANDARD_VECTOR_SIZE);
        SelectionVector rightSel(STANDARD_VECTOR_SIZE);
        expectRaises<NotImplementedException>(
            [&] { NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, conditions); },
            c.message);
        // The positions are not set back when a further condition raises: they stand after the
        // batch of 1024 pairs, so calling again with them would skip that batch.
        EXPECT_EQ(leftPos, 24u) << c.name;
        EXPECT_EQ(rightPos, 25u) << c.name;
    }
    // Planner faults: no condition, or a column the chunk does not have.
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    SelectionVector leftSel(STANDARD_VECTOR_SIZE);
    SelectionVector rightSel(STANDARD_VECTOR_SIZE);
    expectRaises<GenericException>(
        [&] { NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel, {}); },
        "A nested-loop join needs at least one condition");
    // The left chunk has column 0 and the right one columns 0 and 1, so right column 2 does not
    // exist.
    expectRaises<GenericException>(
        [&] {
            NestedLoopJoinInner::execute(leftPos, rightPos, left, right, leftSel, rightSel,
                                         {Expression::generateExpression(Binop::EQ, 0, 2)});
        },
        "Join condition columns 0, 2 are out of range");
    // These two faults are found before matching starts, so the right position has not moved,
    // unlike in the cases above.
    EXPECT_EQ(rightPos, 0u);
}

} // namespace
} // namespace zelkor
