/*
 * Runs the expression operator in its three forms, a filter over conditions, a computed column and
 * a constant column, and checks rows, column types and printed text. A stage is built from its
 * expressions or value and the column types, then OperatorCall feeds it a chunk and holds the
 * result in run.output, which the next call replaces; a test that needs an older result clones it
 * first. Filter conditions are alternatives: a row passes when one of them holds, and rows come
 * out in the order of the conditions that let them in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "execution/chunk_builders.hpp"
#include "execution/physical_expression.hpp"
#include "execution/physical_atom.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::columnValues;
using testing_support::expectRaises;
using testing_support::intChunk;
using testing_support::OperatorCall;

const LogicalType INT(LogicalTypeId::INTEGER);
const LogicalType BIG(LogicalTypeId::BIGINT);

// An Expression that raises if it is ever evaluated as a comparison.
Expression poison() { return Expression::generateExpression(Binop::ASSIGN, 0, 0); }

TEST(PhysicalExpressionFilter, RowsOfEarlierConditionsComeFirstAndNoneTwice) {
    // A: c0 == c1 holds for rows 1 and 2; B: c0 < c2 holds for rows 0 and 2.
    std::vector<LogicalType> types{INT, INT, INT};
    // Both conditions hold for row 2 (2 == 2 and 2 < 7), yet it comes out once: the second
    // condition is tested just on what the first left over, here row 0 (0 < 5). Rows 1 and 2 come
    // first, then row 0, so the output is not in input order.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::EQ, 0, 1),
                                       Expression::generateExpression(Binop::LT, 0, 2)};
    PhysicalExpression filter(conditions, types);
    // The constructor takes the conditions out of the caller's vector, so the same vector cannot
    // build a second stage.
    EXPECT_TRUE(conditions.empty());
    DataChunk input = intChunk(types, {{0, 1, 2}, {9, 1, 2}, {5, 0, 7}});
    OperatorCall run(filter);
    EXPECT_EQ(run(input), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(columnValues(run.output, 0), (std::vector<int64_t>{1, 2, 0}));
    EXPECT_EQ(columnValues(run.output, 2), (std::vector<int64_t>{0, 7, 5}));
}

TEST(PhysicalExpressionFilter, StopsWhenNoRowIsLeftToTest) {
    std::vector<LogicalType> types{INT, INT};
    // 1 <= 5 and 2 <= 5 take both rows, so nothing is left for the second condition. It would
    // raise if it were evaluated, which turns a needless evaluation into a test failure.
    std::vector<Expression> conditions{Expression::generateExpression(Binop::LTE, 0, 1), poison()};
    PhysicalExpression filter(conditions, types);
    DataChunk input = intChunk(types, {{1, 2}, {5, 5}});
    OperatorCall run(filter);
    run(input);
    EXPECT_EQ(run.output.count, 2u);
    // Every row passed in input order: the output is the input itself, not a selection over it.
    EXPECT_EQ(run.output.columns[0].getVectorType(), VectorType::FLAT);
    // The same data pointer shows that no values were copied: downstream reads the input's own
    // buffer.
    EXPECT_EQ(run.output.columns[0].getData(), input.columns[0].getData());

    // With a row left over, the second condition is evaluated and refuses itself.
    DataChunk other = intChunk(types, {{1, 9}, {5, 5}});
    expectRaises<NotImplementedException>([&] { run(other); }, "Binop not implemented");
}

TEST(PhysicalExpressionFilter, NoPassingRowGivesAnEmptyOutput) {
    std::vector<LogicalType> types{INT, INT};
    Expression condition = Expression::generateExpression(Binop::GT, 0, 1);
    PhysicalExpression filter(condition, types);
    DataChunk input = intChunk(types, {{1, 2, 3}, {5, 5, 5}});
    OperatorCall run(filter);
    EXPECT_EQ(run(input), OperatorResultType::NEED_MORE_INPUT);
    EXPECT_EQ(run.output.count, 0u);
}

TEST(PhysicalExpressionFilter, AnEarlierOutputKeepsItsRowsAfterTheNextCall) {
    // The output shares its positions downstream; the next call must not write into them.
    std::vector<LogicalType> types{INT, INT};
    Expression condition = Expression::generateExpression(Binop::EQ, 0, 1);
    PhysicalExpression filter(condition, types);
    OperatorCall run(filter);
    // Rows 1 and 3 pass here, rows 0 and 2 in the second call. If the second call wrote 0 and 2
    // over the first positions, the kept chunk would read 1 and 3 instead of 2 and 4.
    DataChunk first = intChunk(types, {{1, 2, 3, 4}, {0, 2, 0, 4}});
    run(first);
    std::unique_ptr<DataChunk> kept = run.output.clone();
    DataChunk second = intChunk(types, {{7, 8, 9, 10}, {7, 0, 9, 0}});
    run(second);
    EXPECT_EQ(columnValues(*kept, 0), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(columnValues(run.output, 0), (std::vector<int64_t>{7, 9}));
}

// A chunk handed downstream may be kept for good (a stored head keeps it): the outputs of hundreds of calls, whose
// assigned columns and positions come from several buffer blocks, all keep their rows.
TEST(PhysicalExpressionForms, KeptOutputsKeepTheirRowsOverManyLaterCalls) {
    using Rows = std::vector<std::vector<int64_t>>;
    struct Case {
        std::string name;
        std::vector<Expression> conditions;
        // The rows an input of rows (a, b, 2) gives.
        std::function<Rows(const Rows&)> expected;
    };
    // Models an assignment: a and b pass through, and the third column, 2 on input, is replaced by
    // value(a, b).
    auto assigned = [](std::function<int64_t(int64_t, int64_t)> value) {
        return [value](const Rows& input) {
            Rows out;
            for (const auto& row : input) {
                out.push_back({row[0], row[1], value(row[0], row[1])});
            }
            return out;
        };
    };
    // Models a filter in the operator's order: one sweep over the input for each condition, with
    // taken keeping a row from coming out twice. With b = 0, 1, 2, 3, 4 and the conditions b == 2,
    // b < 2 the rows come out as 2, 0, 1.
    auto kept = [](std::vector<std::function<bool(const std::vector<int64_t>&)>> conditions) {
        return [conditions](const Rows& input) {
            Rows out;
            std::vector<bool> taken(input.size(), false);
            for (const auto& holds : conditions) {
                for (uint64_t r = 0; r < input.size(); r++) {
                    if (!taken[r] && holds(input[r])) {
                        out.push_back(input[r]);
                        taken[r] = true;
                    }
                }
            }
            return out;
        };
    };
    std::vector<Case> cases;
    cases.push_back({"one-step assignment",
                     {Expression(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0, 1}, {Operator::ADD}})},
                     assigned([](int64_t a, int64_t b) { return a + b; })});
    cases.push_back({"three-column assignment",
                     {Expression(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0, 1, 1}, {Operator::MUL, Operator::SUB}})},
                     assigned([](int64_t a, int64_t b) { return a * b - b; })});
    cases.push_back({"single column converted", {Expression(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0}, {}})},
                     assigned([](int64_t a, int64_t) { return a; })});
    cases.push_back({"one condition",
                     {Expression::generateExpression(Binop::GT, 1, 2)},
                     kept({[](const std::vector<int64_t>& r) { return r[1] > 2; }})});
    // No row satisfies both conditions, so their order alone decides the row order: rows with b ==
    // 2 come before rows with b < 2, and rows with b of 3 or 4 are dropped.
    cases.push_back({"two conditions",
                     {Expression::generateExpression(Binop::EQ, 1, 2), Expression::generateExpression(Binop::LT, 1, 2)},
                     kept({[](const std::vector<int64_t>& r) { return r[1] == 2; },
                           [](const std::vector<int64_t>& r) { return r[1] < 2; }})});
    const uint64_t calls = 600;
    // The cases are not const, because building a filter stage empties the vector of conditions it
    // is given.
    for (Case& c : cases) {
        // INTEGER inputs, BIGINT third column: assignments compute in (or convert to) BIGINT.
        std::vector<LogicalType> types{INT, INT, BIG};
        std::unique_ptr<PhysicalExpression> stage =
            c.conditions.size() == 1 && c.conditions[0].getBinop() == Binop::ASSIGN
                ? std::make_unique<PhysicalExpression>(c.conditions[0], types)
                : std::make_unique<PhysicalExpression>(c.conditions, types);
        OperatorCall run(*stage);
        std::vector<std::unique_ptr<DataChunk>> outputs;
        std::vector<Rows> expected;
        for (uint64_t k = 0; k < calls; k++) {
            std::vector<int64_t> a, b, two;
            for (int64_t r = 0; r < 8; r++) {
                // a runs from 0 to 4799 over the 600 calls without a repeat, so a kept row that
                // shows another call's data cannot compare equal. b cycles through 0 to 4, and
                // eight consecutive rows cover all five values, so in every call some rows pass
                // the filters and some fail.
                a.push_back(static_cast<int64_t>(k) * 8 + r);
                b.push_back((static_cast<int64_t>(k) + r) % 5);
                two.push_back(2);
            }
            DataChunk input = intChunk(types, {a, b, two});
            Rows inputRows;
            for (uint64_t r = 0; r < a.size(); r++) {
                inputRows.push_back({a[r], b[r], two[r]});
            }
            run(input);
            outputs.push_back(run.output.clone());
            expected.push_back(c.expected(inputRows));
        }
        // Compared after the last call and not inside the loop above, since damage done to a kept
        // output by a later call would show up just here.
        for (uint64_t k = 0; k < calls; k++) {
            ASSERT_EQ(testing_support::rowsOf(*outputs[k]), expected[k]) << c.name << ", call " << k;
        }
    }
}

TEST(PhysicalExpressionForms, EmptyInputEvaluatesNothingInEveryForm) {
    std::vector<LogicalType> types{INT, INT};
    std::vector<Expression> poisoned{poison(), poison()};
    PhysicalExpression filter(poisoned, types);
    // Column 7 does not exist in a chunk of two columns, so reading the operands would go out of
    // range. The stage can still be built and run here, as an empty input leaves them unread.
    Expression assign(Binop::ASSIGN, Operands{{1}, {}}, Operands{{0, 7}, {Operator::ADD}});
    PhysicalExpression assignment(assign, types);
    Value five(int32_t{5});
    PhysicalExpression constant(1, five, types);
    for (const PhysicalAtom* stage : std::vector<const PhysicalAtom*>{&filter, &assignment, &constant}) {
        DataChunk input = intChunk({INT}, {{}});
        input.count = 0;
        OperatorCall run(*stage);
        EXPECT_EQ(run(input), OperatorResultType::NEED_MORE_INPUT) << stage->toString();
        EXPECT_EQ(run.output.count, 0u) << stage->toString();
    }
}

TEST(PhysicalExpressionAssignment, ColumnCarriesItsDeclaredType) {
    // right is the right side of c2 = right, target the declared type of c2, and expected its
    // values for the rows (max, 1) and (1, 2).
    struct Case {
        std::string name;
        Operands right;
        LogicalType target;
        std::vector<int64_t> expected;
    };
    // Held as int64_t, so that max + 1 in the BIGINT case does not overflow in the test itself. In
    // the three-column case the rows give max * 1 - 1 = max - 1 and 1 * 2 - 2 = 0.
    const int64_t max = std::numeric_limits<int32_t>::max();
    const std::vector<Case> cases = {
        // A single INTEGER column into a BIGINT column is converted, not passed on as INTEGER.
        {"single column widened", Operands{{0}, {}}, BIG, {max, 1}},
        // Computed in the declared INTEGER type: the sum wraps there.
        {"sum in INTEGER", Operands{{0, 1}, {Operator::ADD}}, INT, {std::numeric_limits<int32_t>::min(), 3}},
        {"sum in BIGINT", Operands{{0, 1}, {Operator::ADD}}, BIG, {max + 1, 3}},
        {"three columns", Operands{{0, 1, 1}, {Operator::MUL, Operator::SUB}}, BIG, {max - 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<LogicalType> types{INT, INT, c.target};
        Expression assign(Binop::ASSIGN, Operands{{2}, {}}, c.right);
        PhysicalExpression stage(assign, types);
        EXPECT_TRUE(stage.isAssignment());
        // The input brings two columns while the stage is built for three: column 2 exists in the
        // output alone, made by the assignment.
        DataChunk input = intChunk({INT, INT}, {{max, 1}, {1, 2}});
        OperatorCall run(stage);
        EXPECT_EQ(run(input), OperatorResultType::NEED_MORE_INPUT);
        ASSERT_EQ(run.output.count, 2u) << c.name;
        EXPECT_EQ(run.output.columns[2].getType(), c.target) << c.name;
        EXPECT_EQ(columnValues(run.output, 2), c.expected) << c.name;
        EXPECT_EQ(columnValues(run.output, 0), (std::vector<int64_t>{max, 1})) << c.name;
    }
}

TEST(PhysicalExpressionConstant, ConvertsOnceToTheColumnType) {
    for (const LogicalType& target : {INT, BIG}) {
        std::vector<LogicalType> types{INT, target};
        Value five(int32_t{5});
        PhysicalExpression stage(1, five, types);
        EXPECT_TRUE(stage.isConstantColumn());
        DataChunk input = intChunk({INT}, {{10, 20, 30}});
        OperatorCall run(stage);
        run(input);
        ASSERT_EQ(run.output.count, 3u);
        EXPECT_EQ(run.output.columns[1].getType(), target);
        // A CONSTANT vector holds one value that stands for all rows, so reading it back gives 5
        // three times.
        EXPECT_EQ(run.output.columns[1].getVectorType(), VectorType::CONSTANT);
        EXPECT_EQ(columnValues(run.output, 1), (std::vector<int64_t>{5, 5, 5}));
        EXPECT_EQ(columnValues(run.output, 0), (std::vector<int64_t>{10, 20, 30}));
    }
}

TEST(PhysicalExpressionConstant, ADateTimestampOrBooleanInItsOwnStorageIsTakenAsItIs) {
    // What planning reads from a text: the storage value of the type, which no cast would make from a number.
    struct Case {
        LogicalType target;
        Value stored;
        int64_t expected;
    };
    // The C++ type of each value matches the storage of its column type: int64_t for TIMESTAMP,
    // int32_t for DATE, uint8_t for BOOLEAN. The expected number is the same one as int64_t, the
    // type in which columnValues hands values back.
    const std::vector<Case> cases = {
        {LogicalType(LogicalTypeId::TIMESTAMP), Value(int64_t{1577862000000000}), 1577862000000000},
        {LogicalType(LogicalTypeId::DATE), Value(int32_t{18262}), 18262},
        {LogicalType(LogicalTypeId::BOOLEAN), Value(uint8_t{1}), 1},
    };
    for (const Case& c : cases) {
        std::vector<LogicalType> types{INT, c.target};
        Value constant = c.stored;
        PhysicalExpression stage(1, constant, types);
        DataChunk input = intChunk({INT}, {{10, 20}});
        OperatorCall run(stage);
        run(input);
        ASSERT_EQ(run.output.count, 2u) << c.target.toString();
        EXPECT_EQ(run.output.columns[1].getType(), c.target);
        EXPECT_EQ(columnValues(run.output, 1), (std::vector<int64_t>{c.expected, c.expected})) << c.target.toString();
    }
}

TEST(PhysicalExpressionText, PrintsEachForm) {
    std::vector<LogicalType> types{INT, INT, INT, INT};
    Value five(int32_t{5});
    PhysicalExpression constant(2, five, types);
    // The constant form prints its target column and the value; the filter form below prints its
    // conditions in order, each in its own parentheses. The spacing is part of the compared text.
    EXPECT_EQ(constant.toString(), "PHYSICAL_EXPRESSION( 2 = Value(5) )");

    std::vector<Expression> two{Expression::generateExpression(Binop::EQ, 0, 1),
                                Expression::generateExpression(Binop::LT, 2, 3)};
    PhysicalExpression filter(two, types);
    EXPECT_EQ(filter.toString(), "PHYSICAL_EXPRESSION( 0  == 1  ), ( 2  < 3  )");
    EXPECT_EQ(filter.getName(), "PHYSICAL_EXPRESSION");
    EXPECT_FALSE(filter.isSource());
    EXPECT_FALSE(filter.isSink());
}

TEST(PhysicalExpressionBuild, RefusesTargetsOutsideItsColumns) {
    std::vector<LogicalType> types{INT};
    Value five(int32_t{5});
    // Target columns are counted from 0, so one column allows just target 0. The constructor makes
    // the check, so the mistake shows when the stage is built and not at the first chunk.
    expectRaises<GenericException>([&] { PhysicalExpression stage(3, five, types); },
                                   "Expression target column 3 is out of range for 1 columns");
    std::vector<Expression> none;
    expectRaises<GenericException>([&] { PhysicalExpression stage(none, types); },
                                   "An expression operator needs at least one condition");
}

} // namespace
} // namespace zelkor
