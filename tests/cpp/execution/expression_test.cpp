/*
 * Checks how Expression derives the type of an operand chain, computes the chain over the columns
 * of a chunk, and compares two columns into selection vectors. A chain is a list of column
 * positions with one operator fewer between them; getResultType settles its type from the operand
 * types and, if given, from what is known of their values, while executeOperands does the
 * arithmetic and must arrive at the same type when no type is requested. executeBinop writes the
 * positions of passing rows and returns their count. The remaining tests cover refusals of
 * malformed input, the exact printed text, verify, and which lists are left empty by construction
 * and move.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "execution/chunk_builders.hpp"
#include "execution/expression.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::expectRaises;
using testing_support::intChunk;
using testing_support::vectorValues;

const LogicalType TINY(LogicalTypeId::TINYINT);
const LogicalType INT(LogicalTypeId::INTEGER);
const LogicalType BIG(LogicalTypeId::BIGINT);
const LogicalType UTINY(LogicalTypeId::UTINYINT);
const LogicalType USMALL(LogicalTypeId::USMALLINT);
const LogicalType UINT(LogicalTypeId::UINTEGER);
const LogicalType UBIG(LogicalTypeId::UBIGINT);
const LogicalType DBL(LogicalTypeId::DOUBLE);
const LogicalType DATE = LogicalType::createDate();
const LogicalType STAMP = LogicalType::createTimestamp();
const LogicalType BOOL(LogicalTypeId::BOOLEAN);

constexpr Operator ADD = Operator::ADD;
constexpr Operator SUB = Operator::SUB;
constexpr Operator DIV = Operator::DIV;
constexpr Operator MUL = Operator::MUL;
constexpr Operator MOD = Operator::MOD;

// The type follows from the largest value the operand types allow. UINTEGER * UINTEGER reaches
// (2^32 - 1)^2, which is above 2^63 - 1, so it is UBIGINT; three USMALLINT factors stay below 2^48
// and are BIGINT, while four come close to 2^64 and are UBIGINT. A MOD by a UTINYINT brings the
// large product back to at most 254, hence BIGINT.
TEST(ExpressionResultType, IntegersAreBigintOrUbigintWhereTheOperandsMeetAsUbigint) {
    struct Case {
        std::vector<LogicalType> types;
        std::vector<Operator> operators;
        LogicalTypeId expected;
    };
    // An empty chain has type UNKNOWN and a single operand keeps its own type; it takes an
    // operator to lift an INTEGER to BIGINT.
    const std::vector<Case> cases = {
        {{}, {}, LogicalTypeId::UNKNOWN},
        {{INT}, {}, LogicalTypeId::INTEGER},
        {{INT, INT}, {ADD}, LogicalTypeId::BIGINT},
        {{TINY, TINY}, {MUL}, LogicalTypeId::BIGINT},
        {{UTINY, UTINY}, {ADD}, LogicalTypeId::BIGINT},
        {{UINT, UINT}, {ADD}, LogicalTypeId::BIGINT},
        // Unsigned operands whose types allow a value above 2^63 - 1 keep it in UBIGINT.
        {{UINT, UINT}, {MUL}, LogicalTypeId::UBIGINT},
        {{USMALL, USMALL, USMALL, USMALL}, {MUL, MUL, MUL}, LogicalTypeId::UBIGINT},
        {{USMALL, USMALL, USMALL}, {MUL, MUL}, LogicalTypeId::BIGINT},
        {{UINT, UINT, UINT}, {MUL, DIV}, LogicalTypeId::UBIGINT},
        {{UINT, UINT, UTINY}, {MUL, MOD}, LogicalTypeId::BIGINT},
        {{UINT, UTINY, UTINY}, {ADD, MUL}, LogicalTypeId::BIGINT},
        {{UBIG, UTINY}, {ADD}, LogicalTypeId::UBIGINT},
        {{UTINY, UBIG}, {MUL}, LogicalTypeId::UBIGINT},
        {{UBIG, UTINY}, {DIV}, LogicalTypeId::UBIGINT},
        {{UTINY, UTINY, UBIG}, {ADD, ADD}, LogicalTypeId::UBIGINT},
        // A UBIGINT meets a signed operand as BIGINT.
        {{UBIG, TINY}, {ADD}, LogicalTypeId::BIGINT},
        // A difference of unsigned values can be negative: it is signed, with or without more operators.
        {{UINT, UINT}, {SUB}, LogicalTypeId::BIGINT},
        {{UBIG, UTINY}, {SUB}, LogicalTypeId::BIGINT},
        {{UINT, UINT, UINT}, {SUB, ADD}, LogicalTypeId::BIGINT},
        {{TINY, TINY, TINY}, {ADD, ADD}, LogicalTypeId::BIGINT},
        {{INT, DBL}, {ADD}, LogicalTypeId::DOUBLE},
        // Two DATEs or two TIMESTAMPs differ by a BIGINT count, which takes part in arithmetic as any number;
        // nothing else computes with an instant or a BOOLEAN.
        {{DATE, DATE}, {SUB}, LogicalTypeId::BIGINT},
        {{STAMP, STAMP}, {SUB}, LogicalTypeId::BIGINT},
        {{STAMP, STAMP, TINY}, {SUB, ADD}, LogicalTypeId::BIGINT},
        {{DATE, DATE, DBL}, {SUB, SUB}, LogicalTypeId::DOUBLE},
        {{DATE, DATE}, {ADD}, LogicalTypeId::UNKNOWN},
        {{STAMP, STAMP}, {MUL}, LogicalTypeId::UNKNOWN},
        {{STAMP, STAMP}, {DIV}, LogicalTypeId::UNKNOWN},
        {{DATE, STAMP}, {SUB}, LogicalTypeId::UNKNOWN},
        {{STAMP, DATE}, {SUB}, LogicalTypeId::UNKNOWN},
        {{DATE, TINY}, {SUB}, LogicalTypeId::UNKNOWN},
        {{TINY, DATE, DATE}, {ADD, SUB}, LogicalTypeId::UNKNOWN},
        {{DATE, DATE, DATE}, {SUB, SUB}, LogicalTypeId::UNKNOWN},
        {{DATE, DATE, TINY}, {SUB, MUL}, LogicalTypeId::UNKNOWN}, // D - (D * 2)
        {{BOOL, TINY}, {ADD}, LogicalTypeId::UNKNOWN},
        {{TINY, BOOL}, {MUL}, LogicalTypeId::UNKNOWN},
        {{BOOL, BOOL}, {SUB}, LogicalTypeId::UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Expression::getResultType(c.types, c.operators).getLogicalTypeId(), c.expected)
            << c.types.size() << " types";
    }
}

// A BIGINT operand normally pulls a UBIGINT down to BIGINT, because it might be negative.
// KnownValues lifts that: when the operands are known to hold no negative value, the chain may
// stay unsigned, and the call also reports what is known of its result, so that a further chain
// can build on it.
TEST(ExpressionResultType, OperandsKnownNoneNegativeMeetUbigintAsUnsigned) {
    const KnownValues unknown;
    const KnownValues small{true, true, 65025};
    // Chosen so that a factor of 4 gives 2^64, one more than a UBIGINT can hold; the expected
    // largest value is then UINT64_MAX and not a wrapped 0.
    const KnownValues large{true, true, uint64_t{1} << 62};
    // Known not to be negative, but without a known limit; with bounded false, the 0 is no limit.
    const KnownValues unbounded{true, false, 0};
    struct Case {
        std::string name;
        std::vector<LogicalType> types;
        std::vector<KnownValues> known;
        std::vector<Operator> operators;
        LogicalTypeId expected;
        KnownValues result;
    };
    // A sum adds the limits: 65025 + 1 gives 65026, and adding the full UBIGINT range stops at
    // UINT64_MAX. An operand without a limit leaves the result without one, yet still
    // non-negative. A count plus one stays BIGINT, since no operand is UBIGINT and no known limit
    // passes 2^63 - 1. A difference can be negative whatever its operands are, so nothing is known
    // of it.
    const std::vector<Case> cases = {
        {"computed square plus uint64",
         {BIG, UBIG},
         {small, KnownValues::ofType(UBIG)},
         {ADD},
         LogicalTypeId::UBIGINT,
         {true, true, UINT64_MAX}},
        {"uint64 over a computed sum",
         {UBIG, BIG},
         {KnownValues::ofType(UBIG), small},
         {DIV},
         LogicalTypeId::UBIGINT,
         {true, true, UINT64_MAX}},
        {"count plus uint64",
         {UBIG, BIG},
         {KnownValues::ofType(UBIG), unbounded},
         {ADD},
         LogicalTypeId::UBIGINT,
         {true, false, 0}},
        {"count plus one stays signed",
         {BIG, UTINY},
         {unbounded, {true, true, 1}},
         {ADD},
         LogicalTypeId::BIGINT,
         {true, false, 0}},
        {"small computed sum plus one",
         {BIG, UTINY},
         {small, {true, true, 1}},
         {ADD},
         LogicalTypeId::BIGINT,
         {true, true, 65026}},
        {"large computed values whose product passes 2^63",
         {BIG, BIG},
         {large, {true, true, 4}},
         {MUL},
         LogicalTypeId::UBIGINT,
         {true, true, UINT64_MAX}},
        {"uint32 times a large computed value",
         {UINT, BIG},
         {KnownValues::ofType(UINT), large},
         {MUL},
         LogicalTypeId::UBIGINT,
         {true, true, UINT64_MAX}},
        {"a value that can be negative",
         {BIG, UBIG},
         {unknown, KnownValues::ofType(UBIG)},
         {ADD},
         LogicalTypeId::BIGINT,
         unknown},
        {"a difference", {BIG, UBIG}, {small, KnownValues::ofType(UBIG)}, {SUB}, LogicalTypeId::BIGINT, unknown},
        {"no number", {DBL, UBIG}, {unknown, KnownValues::ofType(UBIG)}, {ADD}, LogicalTypeId::DOUBLE, unknown},
    };
    for (const Case& c : cases) {
        // Starts with contents that none of the cases spells out, so a call that fails to write
        // its result is noticed.
        KnownValues result{true, true, 7};
        EXPECT_EQ(Expression::getResultType(c.types, c.operators, c.known, &result).getLogicalTypeId(), c.expected)
            << c.name;
        EXPECT_EQ(result.nonNegative, c.result.nonNegative) << c.name;
        EXPECT_EQ(result.bounded, c.result.bounded) << c.name;
        EXPECT_EQ(result.largest, c.result.largest) << c.name;
    }
}

TEST(ExpressionOperands, ChainsRequestedUbigintComputeEveryStepUnsigned) {
    // c0 * c1 / c2 with c0 a BIGINT known none negative: the product passes 2^63 - 1, and its quotient is the
    // unsigned one, not that of the product wrapped to a negative BIGINT.
    const uint64_t above = (uint64_t{1} << 63) + 6;
    // The second factor is 2^62 + 3, which fits the signed values intChunk takes. Doubled, it
    // gives exactly 2^63 + 6, because that number is even and halving it loses nothing.
    DataChunk chunk = intChunk({BIG, UBIG, UTINY}, {{2}, {static_cast<int64_t>(above / 2)}, {3}});
    // No KnownValues are passed here: the requested UBIGINT is what tells executeOperands to
    // compute unsigned. It has to reach the product as well, since a division applied to an
    // already wrapped product would give a different quotient.
    Vector result = Expression::executeOperands(chunk.columns, Operands{{0, 1, 2}, {MUL, DIV}}, 1, UBIG);
    EXPECT_EQ(result.getType(), UBIG);
    EXPECT_EQ(static_cast<uint64_t>(vectorValues(result, 1)[0]), above / 3);
}

// With no operator there is nothing to compute, so the requested BIGINT is not applied and no
// value is converted. The result points at the column's own data, which means that a write through
// it would change the chunk too.
TEST(ExpressionOperands, SingleColumnIsSharedWithItsOwnType) {
    DataChunk chunk = intChunk({INT}, {{4, 5, 6}});
    Vector result = Expression::executeOperands(chunk.columns, Operands{{0}, {}}, chunk.count, BIG);
    EXPECT_EQ(result.getType(), INT);
    EXPECT_EQ(result.getData(), chunk.columns[0].getData());
}

TEST(ExpressionOperands, ChainsComputeWithPrecedenceAndTheirOwnType) {
    struct Case {
        std::string name;
        std::vector<LogicalType> types;
        // One inner list per column, so row r of the chain is made of the r-th entry of each list.
        std::vector<std::vector<int64_t>> columns;
        std::vector<Operator> operators;
        std::vector<int64_t> expected;
        LogicalTypeId expectedType;
    };
    // Worked rows: 1 + 2 * 5 - 7 = 4 and 10 + 3 * 4 - 100 = -78 show that MUL binds before ADD and
    // SUB. With c0 = 0, c1 = 2 and c2 = -5, c0 - c1 * c2 is 0 + (-2 * -5) = 10. For the
    // timestamps, (100 - 40) - 3 * 5 = 45: the difference of the two instants is taken first and
    // is a plain count from there on.
    const std::vector<Case> cases = {
        // Integer sums are BIGINT: 300 never wraps in TINYINT.
        {"tinyint sum", {TINY, TINY, TINY}, {{100}, {100}, {100}}, {ADD, ADD}, {300}, LogicalTypeId::BIGINT},
        {"c0 + c1 * c2 - c3",
         {INT, INT, INT, INT},
         {{1, 10}, {2, 3}, {5, 4}, {7, 100}},
         {ADD, MUL, SUB},
         {1 + 2 * 5 - 7, 10 + 3 * 4 - 100},
         LogicalTypeId::BIGINT},
        // The '-' negates c1 before it is multiplied: c0 + ((-c1) * c2).
        {"c0 - c1 * c2", {INT, INT, INT}, {{20, 0}, {3, 2}, {4, -5}}, {SUB, MUL}, {20 - 12, 10}, LogicalTypeId::BIGINT},
        // Left to right: (100 / 5) / 2, not 100 / (5 / 2).
        {"c0 / c1 / c2", {INT, INT, INT}, {{100}, {5}, {2}}, {DIV, DIV}, {10}, LogicalTypeId::BIGINT},
        {"product of unsigned tinyints", {UTINY, UTINY}, {{200, 3}, {200, 4}}, {MUL}, {40000, 12},
         LogicalTypeId::BIGINT},
        {"single minus of unsigned", {UINT, UINT}, {{10}, {3}}, {SUB}, {7}, LogicalTypeId::BIGINT},
        {"single minus of unsigned goes negative", {UINT, UINT}, {{2}, {4}}, {SUB}, {-2}, LogicalTypeId::BIGINT},
        {"unsigned minus goes negative", {UINT, UINT, UINT}, {{1}, {5}, {2}}, {SUB, ADD}, {-2}, LogicalTypeId::BIGINT},
        // Days and microseconds between two instants, alone and opening a longer chain.
        {"date minus date", {DATE, DATE}, {{18263, -1}, {18262, 2}}, {SUB}, {1, -3}, LogicalTypeId::BIGINT},
        {"timestamp minus timestamp",
         {STAMP, STAMP},
         {{86400000000LL}, {-1}},
         {SUB},
         {86400000001LL},
         LogicalTypeId::BIGINT},
        {"date minus date plus c2",
         {DATE, DATE, TINY},
         {{10, 0}, {4, 9}, {1, -2}},
         {SUB, ADD},
         {7, -11},
         LogicalTypeId::BIGINT},
        {"stamp minus stamp minus c2 times c3",
         {STAMP, STAMP, INT, INT},
         {{100}, {40}, {3}, {5}},
         {SUB, SUB, MUL},
         {45},
         LogicalTypeId::BIGINT},
    };
    for (const Case& c : cases) {
        DataChunk chunk = intChunk(c.types, c.columns);
        // Column i serves as operand i, so the order of the types in a case is the order of the
        // chain.
        Operands chain;
        for (uint64_t i = 0; i < c.types.size(); i++) {
            chain.columns.push_back(i);
        }
        chain.operators = c.operators;
        // UNKNOWN requests no type, which leaves the choice to the chain itself.
        Vector result = Expression::executeOperands(chunk.columns, chain, chunk.count, LogicalTypeId::UNKNOWN);
        EXPECT_EQ(result.getType().getLogicalTypeId(), c.expectedType) << c.name;
        // getResultType sees types alone and executeOperands works on data. If they disagreed, a
        // column declared from the one would not fit the vector produced by the other.
        EXPECT_EQ(result.getType(), Expression::getResultType(c.types, c.operators)) << c.name;
        EXPECT_EQ(vectorValues(result, chunk.count), c.expected) << c.name;
    }
}

// The chain has a single operator, so its only step is also the final one and the request governs
// the whole sum. 2147483647 + 1 becomes -2147483648 in INTEGER and 2147483648 in BIGINT: whoever
// requests a narrow type accepts wrapping.
TEST(ExpressionOperands, RequestedTypeAppliesToTheFinalStepOnly) {
    DataChunk chunk = intChunk({INT, INT}, {{std::numeric_limits<int32_t>::max()}, {1}});
    // In INTEGER the sum wraps; unrequested it is computed in BIGINT.
    Vector narrow = Expression::executeOperands(chunk.columns, Operands{{0, 1}, {ADD}}, 1, INT);
    Vector wide = Expression::executeOperands(chunk.columns, Operands{{0, 1}, {ADD}}, 1, LogicalTypeId::UNKNOWN);
    EXPECT_EQ(narrow.getType(), INT);
    EXPECT_EQ(vectorValues(narrow, 1), std::vector<int64_t>{std::numeric_limits<int32_t>::min()});
    EXPECT_EQ(vectorValues(wide, 1), std::vector<int64_t>{int64_t{std::numeric_limits<int32_t>::max()} + 1});
}

// Two separate rules are checked. The number of operators must be one less than the number of
// columns, which also refuses the chain with none of either, as it has no operand to start from. A
// chain of the right shape must then name only existing columns: position 5 is refused for a chunk
// of 2.
TEST(ExpressionOperands, MalformedChainsRaiseInsteadOfReadingOutOfRange) {
    DataChunk chunk = intChunk({INT, INT}, {{1}, {2}});
    expectRaises<GenericException>(
        [&] { Expression::executeOperands(chunk.columns, Operands{}, 1, LogicalTypeId::UNKNOWN); },
        "Malformed operand chain: 0 columns and 0 operators");
    expectRaises<GenericException>(
        [&] { Expression::executeOperands(chunk.columns, Operands{{0, 1}, {ADD, ADD}}, 1, LogicalTypeId::UNKNOWN); },
        "Malformed operand chain: 2 columns and 2 operators");
    expectRaises<GenericException>(
        [&] { Expression::executeOperands(chunk.columns, Operands{{0, 5}, {ADD}}, 1, LogicalTypeId::UNKNOWN); },
        "Operand column 5 is out of range for 2 columns");
}

TEST(ExpressionErrors, UnknownOperatorAndBinopAreRefused) {
    DataChunk chunk = intChunk({INT, INT}, {{1}, {2}});
    Vector result(BIG, STANDARD_VECTOR_SIZE);
    // The cast makes an Operator value that executeOperator does not handle; it has to raise, as
    // returning quietly would leave result without computed values.
    expectRaises<NotImplementedException>(
        [&] { executeOperator(chunk.columns[0], chunk.columns[1], result, 1, static_cast<Operator>(5)); },
        "Operator not implemented");
    // An Expression may carry NONE or ASSIGN, and building one succeeds. Neither compares
    // anything, so the refusal comes when executeBinop is called, in the short form and in the
    // form with selections alike.
    for (Binop binop : {Binop::NONE, Binop::ASSIGN}) {
        Expression expression = Expression::generateExpression(binop, 0, 1);
        SelectionVector trueSel(STANDARD_VECTOR_SIZE);
        SelectionVector falseSel(STANDARD_VECTOR_SIZE);
        uint64_t falseCount = 0;
        expectRaises<NotImplementedException>(
            [&] { expression.executeBinop(chunk.columns[0], chunk.columns[1], trueSel, 1); }, "Binop not implemented");
        expectRaises<NotImplementedException>(
            [&] {
                expression.executeBinop(chunk.columns[0], chunk.columns[1], FlatVector::INCREMENTAL_SELECTION_VECTOR,
                                        1, &trueSel, &falseSel, falseCount);
            },
            "Binop not implemented");
    }
}

// The selection receives row positions, not values, in ascending order. For LTE, 1 <= 2 and 2 <= 2
// hold while 3 <= 2 does not, which gives positions 0 and 1.
TEST(ExpressionBinop, EachBinopSelectsItsRows) {
    struct Case {
        Binop binop;
        std::vector<sel_t> expected;
    };
    // Left 1, 2, 3 against right 2, 2, 2.
    const std::vector<Case> cases = {
        {Binop::EQ, {1}}, {Binop::NEQ, {0, 2}}, {Binop::LT, {0}},
        {Binop::GT, {2}}, {Binop::LTE, {0, 1}}, {Binop::GTE, {1, 2}},
    };
    DataChunk chunk = intChunk({INT, INT}, {{1, 2, 3}, {2, 2, 2}});
    for (const Case& c : cases) {
        Expression expression = Expression::generateExpression(c.binop, 0, 1);
        SelectionVector trueSel(STANDARD_VECTOR_SIZE);
        uint64_t passed = expression.executeBinop(chunk.columns[0], chunk.columns[1], trueSel, 3);
        // Must stop the test on a mismatch: the loop below runs to passed and would read beyond
        // expected if too many rows came through. Only the first passed entries of trueSel are
        // looked at.
        ASSERT_EQ(passed, c.expected.size()) << getBinopStr(c.binop);
        for (uint64_t i = 0; i < passed; i++) {
            EXPECT_EQ(trueSel.get(i), c.expected[i]) << getBinopStr(c.binop);
        }
    }
}

// The selection names rows 3, 0 and 2, with left values 4, 1 and 3 against 2: two pass and row 0
// fails. Row 1 holds 2 and would fail as well, so a falseCount of 2 would reveal that a row
// outside the selection was examined.
TEST(ExpressionBinop, SelectionFormExaminesOnlySelectedRowsAndCountsFailures) {
    DataChunk chunk = intChunk({INT, INT}, {{1, 2, 3, 4}, {2, 2, 2, 2}});
    Expression expression = Expression::generateExpression(Binop::GT, 0, 1);
    SelectionVector sel = testing_support::makeSelection({3, 0, 2});
    SelectionVector trueSel(STANDARD_VECTOR_SIZE);
    SelectionVector falseSel(STANDARD_VECTOR_SIZE);
    // Starts at 99 to show that the call sets the count and does not add to it.
    uint64_t falseCount = 99;
    uint64_t passed =
        expression.executeBinop(chunk.columns[0], chunk.columns[1], sel, 3, &trueSel, &falseSel, falseCount);
    EXPECT_EQ(passed, 2u);
    EXPECT_EQ(falseCount, 1u);
    // The entry is the row's position in the chunk, 0, and not its place within sel, which is 1.
    EXPECT_EQ(falseSel.get(0), 0u);
}

TEST(ExpressionText, PrintsChainsAndBinop) {
    struct Case {
        Expression expression;
        std::string expected;
    };
    // The spacing is part of the expected text. The first column of a side is followed by a space
    // and later columns by none, which gives "0 * 1- 3"; the binop then stands between two spaces.
    // So a lone left column is followed by two spaces, and NONE, which prints as nothing, leaves
    // three between 3 and 4.
    const std::vector<Case> cases = {
        {Expression::generateExpression(Binop::EQ, 0, 1), "0  == 1 "},
        {Expression(Binop::LT, Operands{{0, 1}, {ADD}}, Operands{{2}, {}}), "0 + 1 < 2 "},
        {Expression(Binop::NONE, Operands{{3}, {}}, Operands{{4}, {}}), "3   4 "},
        {Expression(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0, 1, 3}, {MUL, SUB}}), "2  = 0 * 1- 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expression.toString(), c.expected);
    }
}

// verify reports a malformed expression through its return value, and the constructor accepts one
// without raising. Both sides must meet the rule, so one bad side is enough for false; a side with
// no columns and no operators fails too.
TEST(ExpressionVerify, RequiresOneOperatorFewerThanColumns) {
    struct Case {
        Operands left;
        Operands right;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{{0}, {}}, {{1}, {}}, true},
        {{{0, 1}, {ADD}}, {{2}, {}}, true},
        {{{}, {}}, {{1}, {}}, false},
        {{{0, 1}, {ADD, ADD}}, {{2}, {}}, false},
        {{{0}, {}}, {{}, {}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Expression(Binop::EQ, c.left, c.right).verify(), c.expected);
    }
}

TEST(ExpressionValue, ListConstructorAndMoveLeaveTheSourceEmpty) {
    std::vector<uint64_t> leftColumns{0, 1};
    std::vector<Operator> leftOperators{ADD};
    std::vector<uint64_t> rightColumns{2};
    std::vector<Operator> rightOperators;
    // Takes the contents of the lists it is given, although they are passed without std::move. A
    // caller that needs a list afterwards has to keep its own copy.
    Expression built(Binop::LT, leftColumns, leftOperators, rightColumns, rightOperators);
    EXPECT_TRUE(leftColumns.empty());
    EXPECT_TRUE(leftOperators.empty());
    EXPECT_TRUE(rightColumns.empty());
    EXPECT_EQ(built.toString(), "0 + 1 < 2 ");

    // The copy has to be made before the move, which empties built. That copy still prints the
    // full text after the move shows that it owns its lists.
    Expression copy(built);
    Expression moved(std::move(built));
    EXPECT_EQ(copy.toString(), "0 + 1 < 2 ");
    EXPECT_EQ(moved.toString(), "0 + 1 < 2 ");
    EXPECT_TRUE(built.getLeft().columns.empty()); // NOLINT: the moved-from state is specified
    EXPECT_TRUE(built.getRight().columns.empty()); // NOLINT

    // Assigns the object to itself through a reference. An assignment that cleared its own lists
    // before reading the source would print an empty expression here.
    Expression& self = copy;
    copy = self;
    EXPECT_EQ(copy.toString(), "0 + 1 < 2 ");
}

} // namespace
} // namespace zelkor
