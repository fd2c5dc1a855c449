/*
 * Drives the built-in aggregates directly on raw state memory, with no table or query around them.
 * A run takes a function from the FunctionRegister, initialises its states, folds input vectors
 * into them, may combine two states, and finalizes into a result vector; that order matters
 * because each step reads what the one before it left in the state. The calls come in two
 * families: the row family finds states through a RowLayout and a vector of absolute addresses,
 * the array family through a base pointer and a selection of state positions. String extremes also
 * need an AggregateStringHeap that holds their bytes for as long as a state or result refers to
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "function/aggregate_functions.hpp"
#include "function/aggregate_string_heap.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "rowformat/row_layout.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

LogicalType type(LogicalTypeId id) { return LogicalType(id); }

// Values of one aggregate case must carry the storage type of the input column (setValue reads that slot).
struct AggregateCase {
    std::string function;
    LogicalType input;
    // The order counts: split runs put the first half into one state and the rest into another.
    // checkCase takes at most 8 values, the length of its selections.
    std::vector<Value> values;
    // Carries the storage type of the result, not of the input: a #sum over TINYINT expects an
    // int64_t Value.
    Value expected;
    LogicalType resultType;
    // Float NaN outcomes depend on the order values arrive: no split check for them.
    bool orderSensitive = false;
};

// Two NaNs of the same width count as equal, since floating-point == would call them different. A
// NaN against a number, and anything that is not a float, is left to the comparison of Value.
// Where the sign of zero matters, sameAnswer is the one to use.
bool sameValue(const Value& a, const Value& b) {
    if (a.getPhysicalType() == PhysicalType::DOUBLE && b.getPhysicalType() == PhysicalType::DOUBLE &&
        std::isnan(a.getValueUnsafe<double>()) && std::isnan(b.getValueUnsafe<double>())) {
        return true;
    }
    if (a.getPhysicalType() == PhysicalType::FLOAT && b.getPhysicalType() == PhysicalType::FLOAT &&
        std::isnan(a.getValueUnsafe<float>()) && std::isnan(b.getValueUnsafe<float>())) {
        return true;
    }
    return a == b;
}

// Quotes strings so that an empty one, or one with spaces at its ends, can be seen in a failure
// message.
std::string describe(const Value& v) {
    return v.getPhysicalType() == PhysicalType::STRING ? "\"" + v.toString() + "\"" : v.toString();
}

// Copies the half-open range [from, to) of values to the start of a new vector: from 2 to 4 fills
// elements 0 and 1. The capacity is at least 1, so an empty range still gives a valid vector.
Vector makeInput(const LogicalType& inputType, const std::vector<Value>& values, uint64_t from, uint64_t to) {
    Vector input(inputType, std::max<uint64_t>(to - from, 1));
    for (uint64_t i = from; i < to; i++) {
        input.setValue(i - from, values[i]);
    }
    return input;
}

// Rows of a layout that holds only aggregate states, 8-byte aligned.
class StateRows {
public:
    // Builds the layout from the aggregates in list order; a position in that list is the index
    // the row calls take later. The sizes have to be read before the list is moved into the
    // layout.
    StateRows(std::vector<AggregateFunction*> aggregates, uint64_t rows) {
        std::vector<uint64_t> sizes;
        for (auto* aggregate : aggregates) {
            sizes.push_back(aggregate->stateSize());
        }
        layout.initialize(std::move(aggregates), sizes, true);
        // Allocating uint64_t words gives the 8-byte alignment, and the extra word covers the
        // remainder the division drops. With a row width of 20 and 1 row, 20 / 8 + 1 = 3 words
        // hold the 20 bytes. The trailing parentheses zero the memory, but a state still has to go
        // through initStates before use.
        storage.reset(new uint64_t[(layout.getRowWidth() * rows) / 8 + 1]());
    }
    // An absolute address, good only while this object lives and storage is not replaced; row is
    // not checked against the number of rows allocated.
    uint64_t address(uint64_t row) const {
        return reinterpret_cast<uint64_t>(storage.get()) + row * layout.getRowWidth();
    }
    // A FLAT address vector of count entries naming the given rows in turn.
    Vector addresses(const std::vector<uint64_t>& rows) const {
        // Rows may repeat: {0, 0, 0} sends three input rows to one state. An empty list still gets
        // one element of capacity.
        Vector result(type(LogicalTypeId::ADDRESS), std::max<uint64_t>(rows.size(), 1));
        for (uint64_t i = 0; i < rows.size(); i++) {
            FlatVector::getData<uint64_t>(result)[i] = address(rows[i]);
        }
        return result;
    }

    RowLayout layout;
    // Owns the bytes that every vector from addresses() points into, so those vectors must not be
    // used after the StateRows is gone.
    std::unique_ptr<uint64_t[]> storage;
};

// Runs one case four ways: row family on one state, row family on two states combined, array family on one
// state, array family on two states combined. Every way must give the expected value.
void checkCase(FunctionRegister& functions, const AggregateCase& c) {
    SCOPED_TRACE(c.function + " over " + c.input.toString());
    // This handle stays in scope for the whole check, because the bare pointer taken from it below
    // is used in all four runs and is also held by the layouts.
    auto function = functions.getFunction(c.function, {c.input});
    ASSERT_TRUE(function);
    auto* aggregate = static_cast<AggregateFunction*>(function.get());
    EXPECT_EQ(aggregate->returnType, c.resultType);
    EXPECT_EQ(aggregate->arguments, std::vector<LogicalType>{c.input});
    const uint64_t n = c.values.size();
    // With one value half is 0 and both split runs are skipped. With three values the first state
    // gets one and the second gets two.
    const uint64_t half = n / 2;
    auto heap = std::make_shared<AggregateStringHeap>();
    // A default-built selection serves as the identity here: entry i means position i, so a count
    // of 2 covers rows 0 and 1.
    SelectionVector identity;

    // Reads one state back through a fresh one-element result, so no run can see a value left by
    // an earlier one.
    auto finalizeRow = [&](StateRows& rows, uint64_t row) {
        Vector result(c.resultType, 1);
        Vector addresses = rows.addresses({row});
        AggregateFunction::finalizeStates(rows.layout, addresses, result, 0, 1);
        return result.getValue(0);
    };
    {
        StateRows rows({aggregate}, 1);
        Vector first = rows.addresses({0});
        AggregateFunction::initStates(rows.layout, first, identity, 1);
        Vector input = makeInput(c.input, c.values, 0, n);
        // All n addresses name row 0, so the whole input folds into a single state.
        Vector addresses = rows.addresses(std::vector<uint64_t>(n, 0));
        AggregateFunction::updateStates(rows.layout, addresses, input, n, 0, heap.get());
        Value got = finalizeRow(rows, 0);
        EXPECT_TRUE(sameValue(got, c.expected)) << "row family, one state: " << describe(got);
    }
    if (!c.orderSensitive && half > 0) {
        // Row 0 takes the first half, row 1 the rest, and row 0 is then combined into row 1, which
        // is the one read. For the BIGINT sum that starts with BIGINT_MAX and 1, row 0 holds 2^63,
        // which no int64_t can hold, row 1 holds -2, and the combined total is BIGINT_MAX - 1.
        StateRows rows({aggregate}, 2);
        Vector both = rows.addresses({0, 1});
        AggregateFunction::initStates(rows.layout, both, identity, 2);
        Vector head = makeInput(c.input, c.values, 0, half);
        Vector tail = makeInput(c.input, c.values, half, n);
        Vector headAddresses = rows.addresses(std::vector<uint64_t>(half, 0));
        Vector tailAddresses = rows.addresses(std::vector<uint64_t>(n - half, 1));
        AggregateFunction::updateStates(rows.layout, headAddresses, head, half, 0, heap.get());
        AggregateFunction::updateStates(rows.layout, tailAddresses, tail, n - half, 0, heap.get());
        Vector source = rows.addresses({0});
        Vector target = rows.addresses({1});
        AggregateFunction::combineStates(rows.layout, source, target, identity, 1, heap.get());
        Value got = finalizeRow(rows, 1);
        EXPECT_TRUE(sameValue(got, c.expected)) << "row family, split and combined: " << describe(got);
    }
    {
        // In the array family the states lie side by side, so state i starts at i * size and a
        // selection entry names i. The buffer has room for two states, rounded up to whole words
        // for alignment.
        const uint64_t size = aggregate->stateSize();
        std::vector<uint64_t> states((2 * size) / 8 + 1);
        auto* bytes = reinterpret_cast<uint8_t*>(states.data());
        SelectionVector zeros = makeSelection({0, 0, 0, 0, 0, 0, 0, 0});
        SelectionVector ones = makeSelection({1, 1, 1, 1, 1, 1, 1, 1});
        // The selections above have 8 entries and updateStates reads one for each input row, so a
        // case with 9 values needs longer ones.
        ASSERT_LE(n, 8u);
        AggregateFunction::initStates(bytes, makeSelection({0, 1}), *aggregate, 2);
        Vector input = makeInput(c.input, c.values, 0, n);
        AggregateFunction::updateStates(input, bytes, zeros, *aggregate, n, heap.get());
        // Two elements, because the array family writes a result at the position of its state:
        // state 0 lands in element 0, and state 1, read after combining, in element 1.
        Vector result(c.resultType, 2);
        AggregateFunction::finalizeStates(result, bytes, makeSelection({0}), *aggregate, 1);
        EXPECT_TRUE(sameValue(result.getValue(0), c.expected)) << "array family: " << describe(result.getValue(0));

        if (!c.orderSensitive && half > 0) {
            // State 0 still holds the total of the previous run, so both states start over;
            // without this the first half would be counted twice.
            AggregateFunction::initStates(bytes, makeSelection({0, 1}), *aggregate, 2);
            Vector head = makeInput(c.input, c.values, 0, half);
            Vector tail = makeInput(c.input, c.values, half, n);
            AggregateFunction::updateStates(head, bytes, zeros, *aggregate, half, heap.get());
            AggregateFunction::updateStates(tail, bytes, ones, *aggregate, n - half, heap.get());
            // Source and target share one base pointer and differ only in their selections: state
            // 0 is folded into state 1.
            AggregateFunction::combineStates(bytes, bytes, makeSelection({0}), makeSelection({1}), *aggregate, 1,
                                             heap.get());
            AggregateFunction::finalizeStates(result, bytes, makeSelection({1}), *aggregate, 1);
            EXPECT_TRUE(sameValue(result.getValue(1), c.expected))
                << "array family, split and combined: " << describe(result.getValue(1));
        }
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own register and an
// empty function cache. The refusal test relies on that when it checks that nothing was cached.
class AggregateTest : public ::testing::Test {
protected:
    void SetUp() override { registerBuiltinFunctions(functions); }
    // Returns a bare pointer that the caller does not own. The register has to keep the function
    // alive, so the pointer must not be used once the fixture is gone. Unsupported types raise
    // inside getFunction instead of giving null.
    AggregateFunction* aggregate(const std::string& name, const LogicalType& input) {
        return static_cast<AggregateFunction*>(functions.getFunction(name, {input}).get());
    }
    FunctionRegister functions;
};

// Also the value #sum reports as the missing marker of BIGINT and DECIMAL groups when they
// overflow; UBIGINT_MAX plays the same part for UBIGINT.
constexpr int64_t BIGINT_MAX = std::numeric_limits<int64_t>::max();
constexpr uint64_t UBIGINT_MAX = std::numeric_limits<uint64_t>::max();
const double DOUBLE_NAN = std::numeric_limits<double>::quiet_NaN();

// Each row of the table passes through checkCase, so a single entry covers both call families and,
// with two or more values, both the whole and the split run. It also pins the result type that the
// function declares.
TEST_F(AggregateTest, SumCountMinMaxAvgGiveTheirResultsOnOneStateAndOnCombinedStates) {
    // The width of a DECIMAL decides the Value type its cases must use: int16_t for width 4,
    // int32_t for width 9, int64_t for width 18. Sums and extremes over the narrow ones come back
    // as DECIMAL(18) with the scale unchanged.
    const LogicalType dec92 = LogicalType::createDecimal(9, 2);
    const LogicalType dec42 = LogicalType::createDecimal(4, 2);
    const LogicalType dec182 = LogicalType::createDecimal(18, 2);
    const std::string longA(40, 'a');
    // Equal to longA up to the last of 40 bytes, so a comparison that stops at a prefix cannot
    // tell the two apart.
    const std::string longB = std::string(39, 'a') + "b";
    // Many inputs sit where a narrower or wrongly signed type would give another answer. 100 + 100
    // does not fit an int8_t; 200 read as signed would be -56 and lose to 100; UBIGINT_MAX read as
    // signed would be -1 and win #min. 16777216 is 2^24, where a float can no longer add 1. The
    // average of 2^53 and 1 is 2^52 + 0.5, which a double rounds to 2^52. DECIMAL averages apply
    // the scale: 100 and 250 at scale 2 give 1.75.
    const std::vector<AggregateCase> cases{
        {"#sum",
         type(LogicalTypeId::TINYINT),
         {Value(int8_t(100)), Value(int8_t(100))},
         Value(int64_t(200)),
         type(LogicalTypeId::BIGINT)},
        {"#sum",
         type(LogicalTypeId::SMALLINT),
         {Value(int16_t(-30000)), Value(int16_t(-30000))},
         Value(int64_t(-60000)),
         type(LogicalTypeId::BIGINT)},
        // A partial total may leave the result type; only the final total must fit.
        {"#sum",
         type(LogicalTypeId::BIGINT),
         {Value(BIGINT_MAX), Value(int64_t(1)), Value(int64_t(-1)), Value(int64_t(-1))},
         Value(BIGINT_MAX - 1),
         type(LogicalTypeId::BIGINT)},

        {"#sum",
         type(LogicalTypeId::UTINYINT),
         {Value(uint8_t(255)), Value(uint8_t(1))},
         Value(uint64_t(256)),
         type(LogicalTypeId::UBIGINT)},
        {"#sum",
         type(LogicalTypeId::HASH),
         {Value(UBIGINT_MAX - 2), Value(uint64_t(2))},
         Value(UBIGINT_MAX),
         type(LogicalTypeId::UBIGINT)},
        {"#sum",
         type(LogicalTypeId::FLOAT),
         {Value(16777216.0f), Value(1.0f)},
         Value(16777216.0f),
         type(LogicalTypeId::FLOAT)},
        {"#sum", type(LogicalTypeId::DOUBLE), {Value(0.5), Value(0.25)}, Value(0.75), type(LogicalTypeId::DOUBLE)},
        {"#sum", dec92, {Value(int32_t(150)), Value(int32_t(225))}, Value(int64_t(375)), dec182},
        {"#count",
         type(LogicalTypeId::STRING),
         {Value("x"), Value("x"), Value("y")},
         Value(uint64_t(3)),
         type(LogicalTypeId::UBIGINT)},
        {"#count",
         LogicalType::createDate(),
         {Value(int32_t(1)), Value(int32_t(1)), Value(int32_t(2))},
         Value(uint64_t(3)),
         type(LogicalTypeId::UBIGINT)},
        {"#count",
         LogicalType(PhysicalType::UTINYINT, LogicalTypeId::BOOLEAN),
         {Value(uint8_t(1)), Value(uint8_t(1)), Value(uint8_t(0))},
         Value(uint64_t(3)),
         type(LogicalTypeId::UBIGINT)},
        {"#count",
         dec92,
         {Value(int32_t(5)), Value(int32_t(5)), Value(int32_t(5))},
         Value(uint64_t(3)),
         type(LogicalTypeId::UBIGINT)},
        {"#count", type(LogicalTypeId::BIGINT), {Value(BIGINT_MAX)}, Value(uint64_t(1)), type(LogicalTypeId::UBIGINT)},
        {"#min",
         type(LogicalTypeId::TINYINT),
         {Value(int8_t(-3)), Value(int8_t(5))},
         Value(int64_t(-3)),
         type(LogicalTypeId::BIGINT)},
        {"#max",
         type(LogicalTypeId::TINYINT),
         {Value(int8_t(-3)), Value(int8_t(5))},
         Value(int64_t(5)),
         type(LogicalTypeId::BIGINT)},
        {"#max",
         type(LogicalTypeId::UTINYINT),
         {Value(uint8_t(100)), Value(uint8_t(200))},
         Value(uint64_t(200)),
         type(LogicalTypeId::UBIGINT)},
        {"#min",
         type(LogicalTypeId::UBIGINT),
         {Value(uint64_t(1)), Value(UBIGINT_MAX)},
         Value(uint64_t(1)),
         type(LogicalTypeId::UBIGINT)},
        {"#min",
         LogicalType::createDate(),
         {Value(int32_t(19753)), Value(int32_t(10956))},
         Value(int32_t(10956)),
         LogicalType::createDate()},
        {"#max",
         LogicalType::createTimestamp(),
         {Value(int64_t(1706702400000000)), Value(int64_t(1706702400000001))},
         Value(int64_t(1706702400000001)),
         LogicalType::createTimestamp()},
        {"#min", dec42, {Value(int16_t(150)), Value(int16_t(-25))}, Value(int64_t(-25)), dec182},
        {"#max",
         LogicalType::createDecimal(18, 2),
         {Value(int64_t(-7)), Value(int64_t(-9))},
         Value(int64_t(-7)),
         dec182},
        // NaN ranks above every number, wherever it comes.
        {"#max",
         type(LogicalTypeId::DOUBLE),
         {Value(1.0), Value(DOUBLE_NAN)},
         Value(DOUBLE_NAN),
         type(LogicalTypeId::DOUBLE)},
        {"#max",
         type(LogicalTypeId::DOUBLE),
         {Value(DOUBLE_NAN), Value(1.0)},
         Value(DOUBLE_NAN),
         type(LogicalTypeId::DOUBLE)},
        {"#min",
         type(LogicalTypeId::DOUBLE),
         {Value(DOUBLE_NAN), Value(1.0), Value(DOUBLE_NAN), Value(0.5)},
         Value(0.5),
         type(LogicalTypeId::DOUBLE)},
        {"#min",
         type(LogicalTypeId::DOUBLE),
         {Value(1.0), Value(0.25), Value(DOUBLE_NAN), Value(DOUBLE_NAN)},
         Value(0.25),
         type(LogicalTypeId::DOUBLE)},
        {"#min",
         type(LogicalTypeId::DOUBLE),
         {Value(DOUBLE_NAN), Value(DOUBLE_NAN)},
         Value(DOUBLE_NAN),
         type(LogicalTypeId::DOUBLE)},
        {"#min",
         type(LogicalTypeId::FLOAT),
         {Value(std::numeric_limits<float>::quiet_NaN()), Value(2.0f)},
         Value(2.0f),
         type(LogicalTypeId::FLOAT)},
        {"#max",
         type(LogicalTypeId::FLOAT),
         {Value(2.0f), Value(std::numeric_limits<float>::quiet_NaN())},
         Value(std::numeric_limits<float>::quiet_NaN()),
         type(LogicalTypeId::FLOAT)},
        {"#min", type(LogicalTypeId::FLOAT), {Value(2.5f), Value(-1.5f)}, Value(-1.5f), type(LogicalTypeId::FLOAT)},
        {"#min", type(LogicalTypeId::STRING), {Value("abc"), Value("ab")}, Value("ab"), type(LogicalTypeId::STRING)},
        {"#max", type(LogicalTypeId::STRING), {Value("abc"), Value("ab")}, Value("abc"), type(LogicalTypeId::STRING)},
        {"#max",
         type(LogicalTypeId::STRING),
         {Value(longA), Value(longB), Value("b")},
         Value("b"),
         type(LogicalTypeId::STRING)},
        {"#min",
         type(LogicalTypeId::STRING),
         {Value("b"), Value(longB), Value(longA)},
         Value(longA),
         type(LogicalTypeId::STRING)},
        {"#min",
         type(LogicalTypeId::STRING),
         {Value("same"), Value("same")},
         Value("same"),
         type(LogicalTypeId::STRING)},
        {"#max",
         type(LogicalTypeId::BIGINT),
         {Value(int64_t(5)), Value(BIGINT_MAX)},
         Value(BIGINT_MAX),
         type(LogicalTypeId::BIGINT)},
        {"#avg",
         type(LogicalTypeId::INTEGER),
         {Value(int32_t(1)), Value(int32_t(2))},
         Value(1.5),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         type(LogicalTypeId::UTINYINT),
         {Value(uint8_t(200)), Value(uint8_t(100))},
         Value(150.0),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         type(LogicalTypeId::UBIGINT),
         {Value(UBIGINT_MAX)},
         Value(1.8446744073709552e19),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         type(LogicalTypeId::BIGINT),
         {Value(int64_t(9007199254740992)), Value(int64_t(1))},
         Value(4503599627370496.0),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         LogicalType::createDecimal(5, 2),
         {Value(int32_t(100)), Value(int32_t(250))},
         Value(1.75),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         LogicalType::createDecimal(12, 2),
         {Value(int64_t(100)), Value(int64_t(250))},
         Value(1.75),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         LogicalType::createDecimal(4, 0),
         {Value(int16_t(1)), Value(int16_t(2))},
         Value(1.5),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         LogicalType::createDecimal(18, 18),
         {Value(int64_t(500000000000000000))},
         Value(0.5),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         type(LogicalTypeId::DOUBLE),
         {Value(1.7976931348623157e308), Value(1.7976931348623157e308)},
         Value(std::numeric_limits<double>::infinity()),
         type(LogicalTypeId::DOUBLE)},
        {"#avg",
         type(LogicalTypeId::HASH),
         {Value(uint64_t(4)), Value(uint64_t(6))},
         Value(5.0),
         type(LogicalTypeId::DOUBLE)},
    };
    for (const AggregateCase& c : cases) {
        checkCase(functions, c);
    }
}

// The total may grow past the result type while rows are folded and states combined; the range
// check belongs to finalizing, where the total is known to be complete.
TEST_F(AggregateTest, SumWhoseTotalDoesNotFitTheResultTypeRaisesInsteadOfWrapping) {
    struct Case {
        LogicalType input;
        std::vector<Value> values;
        std::string message;
    };
    const std::string prefix = "Overflow in #sum: a group's total does not fit ";
    // The totals pass the upper end of int64_t, its lower end, and the end of uint64_t:
    // UBIGINT_MAX - 1 plus 2 is 2^64 + 0, the first value that no longer fits. HASH input reports
    // UBIGINT because the message names the result type, and the DECIMAL text gives the width
    // without the scale.
    const std::vector<Case> cases{
        {type(LogicalTypeId::BIGINT), {Value(BIGINT_MAX - 1), Value(BIGINT_MAX - 2)}, prefix + "BIGINT"},
        {type(LogicalTypeId::BIGINT),
         {Value(std::numeric_limits<int64_t>::min()), Value(int64_t(-1))},
         prefix + "BIGINT"},
        {type(LogicalTypeId::UBIGINT), {Value(UBIGINT_MAX - 1), Value(uint64_t(2))}, prefix + "UBIGINT"},
        {type(LogicalTypeId::HASH), {Value(UBIGINT_MAX), Value(uint64_t(1))}, prefix + "UBIGINT"},
        {LogicalType::createDecimal(18, 2), {Value(BIGINT_MAX), Value(int64_t(1))}, prefix + "DECIMAL(18)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toString());
        AggregateFunction* sum = aggregate("#sum", c.input);
        ASSERT_TRUE(sum);
        // On one state and on two states combined: the overflow shows however the rows were split.
        for (uint64_t split : {uint64_t(0), uint64_t(1)}) {
            StateRows rows({sum}, 2);
            SelectionVector identity;
            Vector both = rows.addresses({0, 1});
            AggregateFunction::initStates(rows.layout, both, identity, 2);
            std::vector<uint64_t> targets;
            for (uint64_t i = 0; i < c.values.size(); i++) {
                // Split 0 puts both values into row 0 and leaves row 1 as initStates made it, so
                // an empty state is combined in. Split 1 sends the first value to row 1 and the
                // second to row 0, so neither state overflows before they are combined.
                targets.push_back(i < split ? 1 : 0);
            }
            Vector input = makeInput(c.input, c.values, 0, c.values.size());
            Vector addresses = rows.addresses(targets);
            // No string heap is passed, as numeric states need none.
            AggregateFunction::updateStates(rows.layout, addresses, input, c.values.size(), 0);
            Vector source = rows.addresses({1});
            Vector target = rows.addresses({0});
            AggregateFunction::combineStates(rows.layout, source, target, identity, 1);
            Vector result(sum->returnType, 1);
            // Only finalizeStates is inside the expectation. An error raised by the update or
            // combine calls above would escape and fail the test, which holds them to carrying the
            // oversized total silently.
            expectRaises<SumOverflowError>(
                [&] { AggregateFunction::finalizeStates(rows.layout, target, result, 0, 1); }, c.message);
        }
    }
}

// The marker is the largest value of the input type. An overflow error has to tell a group that
// contains it from one whose ordinary values are simply too large, because only the first is cured
// by filtering the marker out.
TEST_F(AggregateTest, AnOverflowingSumSaysWhetherItsGroupHoldsTheMissingMarker) {
    struct Case {
        LogicalType input;
        std::vector<Value> values;
        // True when one of the values is the marker itself, not when the total happens to reach
        // it.
        bool holdsMissing;
        // The marker as text; it is filled in whether or not the group holds it.
        std::string missingValue;
        // The comparison that keeps ordinary values and drops the marker. It is empty for DECIMAL,
        // where the state lacks the scale needed to write a literal.
        std::string keepFilter;
    };
    // 3 plus BIGINT_MAX overflows with the marker present. BIGINT_MAX - 1 plus 2 overflows to 2^63
    // without it, and the smallest int64_t plus -1 overflows at the other end, so neither may set
    // holdsMissing.
    const std::vector<Case> cases{
        {type(LogicalTypeId::BIGINT),
         {Value(int64_t(3)), Value(BIGINT_MAX)},
         true,
         "9223372036854775807",
         "< 9223372036854775807"},
        {type(LogicalTypeId::BIGINT),
         {Value(BIGINT_MAX - 1), Value(int64_t(2))},
         false,
         "9223372036854775807",
         "< 9223372036854775807"},
        {type(LogicalTypeId::BIGINT),
         {Value(std::numeric_limits<int64_t>::min()), Value(int64_t(-1))},
         false,
         "9223372036854775807",
         "< 9223372036854775807"},
        // The largest UBIGINT is no literal; the filter keeps every value below it.
        {type(LogicalTypeId::UBIGINT),
         {Value(UBIGINT_MAX), Value(uint64_t(1))},
         true,
         "18446744073709551615",
         "<= 18446744073709551614"},
        {type(LogicalTypeId::UBIGINT),
         {Value(UBIGINT_MAX - 1), Value(uint64_t(2))},
         false,
         "18446744073709551615",
         "<= 18446744073709551614"},
        // A DECIMAL state knows no scale: the raw marker's digits, which the reader writes at the input's scale.
        {LogicalType::createDecimal(18, 2), {Value(BIGINT_MAX), Value(int64_t(1))}, true, "9223372036854775807", ""},
    };
    for (const Case& c : cases) {
        AggregateFunction* sum = aggregate("#sum", c.input);
        ASSERT_TRUE(sum);
        // The marker in the first state, the second, or both values in one state: the mark survives combining.
        for (uint64_t split : {uint64_t(0), uint64_t(1), uint64_t(2)}) {
            SCOPED_TRACE(c.input.toString() + " split " + std::to_string(split));
            StateRows rows({sum}, 2);
            SelectionVector identity;
            Vector both = rows.addresses({0, 1});
            AggregateFunction::initStates(rows.layout, both, identity, 2);
            Vector input = makeInput(c.input, c.values, 0, c.values.size());
            // Split 0 sends both values to row 0, split 1 sends the first to row 1 and the second
            // to row 0, split 2 sends both to row 1. Row 1 is then combined into row 0, so with
            // split 2 the target knows of the marker only through the combine.
            Vector addresses = rows.addresses({split > 0 ? 1u : 0u, split > 1 ? 1u : 0u});
            AggregateFunction::updateStates(rows.layout, addresses, input, c.values.size(), 0);
            Vector source = rows.addresses({1});
            Vector target = rows.addresses({0});
            AggregateFunction::combineStates(rows.layout, source, target, identity, 1);
            Vector result(sum->returnType, 1);
            // Caught by hand because the fields of the error are checked here, not its text.
            // Without the ADD_FAILURE a finalize that returned normally would pass unnoticed.
            try {
                AggregateFunction::finalizeStates(rows.layout, target, result, 0, 1);
                ADD_FAILURE() << "no overflow";
            } catch (const SumOverflowError& error) {
                EXPECT_EQ(error.holdsMissing, c.holdsMissing);
                EXPECT_EQ(error.missingValue, c.missingValue);
                EXPECT_EQ(error.keepFilter, c.keepFilter);
                // Tells the reader of the error that missingValue holds unscaled digits, which is
                // so for DECIMAL input only.
                EXPECT_EQ(error.rawDecimal, c.input.isDecimal());
            }
        }
    }
}

// Equal, and for floats of the same sign: -0.0 and 0.0 are two answers here.
bool sameAnswer(const Value& a, const Value& b) {
    if (a.getPhysicalType() == PhysicalType::DOUBLE && b.getPhysicalType() == PhysicalType::DOUBLE) {
        const double x = a.getValueUnsafe<double>();
        const double y = b.getValueUnsafe<double>();
        // x == y holds for 0.0 and -0.0, so the sign bits are compared as well. If x is NaN, y
        // must be too, and the sign of a NaN is ignored; if only y is NaN, x == y is already
        // false.
        return std::isnan(x) ? std::isnan(y) : x == y && std::signbit(x) == std::signbit(y);
    }
    if (a.getPhysicalType() == PhysicalType::FLOAT && b.getPhysicalType() == PhysicalType::FLOAT) {
        const float x = a.getValueUnsafe<float>();
        const float y = b.getValueUnsafe<float>();
        return std::isnan(x) ? std::isnan(y) : x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
}

// An extreme must not depend on row order or on how rows were spread over states, so each case is
// run over all orders, all split points and both combine directions. Ties between 0.0 and -0.0 are
// where keeping whichever came first would show.
TEST_F(AggregateTest, MinAndMaxGiveOneAnswerInEveryOrderWithMinusZeroBelowZeroAndFalseBelowTrue) {
    const LogicalType boolean(PhysicalType::UTINYINT, LogicalTypeId::BOOLEAN);
    const LogicalType float64 = type(LogicalTypeId::DOUBLE);
    const LogicalType float32 = type(LogicalTypeId::FLOAT);
    const float floatNan = std::numeric_limits<float>::quiet_NaN();
    // The expected zeros carry a sign: #min of 0.0 and -0.0 is -0.0, and #max is 0.0. Some cases
    // add a NaN or a number beyond the zeros, to check that the rule for zeros does not disturb
    // the other ranks. Booleans are stored as 0 and 1 in a uint8_t and keep their type in the
    // result.
    const std::vector<AggregateCase> cases{
        {"#min", float64, {Value(0.0), Value(-0.0)}, Value(-0.0), float64},
        {"#max", float64, {Value(0.0), Value(-0.0)}, Value(0.0), float64},
        {"#min", float64, {Value(0.0), Value(-0.0), Value(0.0), Value(-0.0)}, Value(-0.0), float64},
        {"#max", float64, {Value(-0.0), Value(-0.0), Value(0.0)}, Value(0.0), float64},
        {"#min", float64, {Value(0.0), Value(-0.0), Value(DOUBLE_NAN)}, Value(-0.0), float64},
        {"#max", float64, {Value(0.0), Value(-0.0), Value(DOUBLE_NAN)}, Value(DOUBLE_NAN), float64},
        {"#min", float64, {Value(0.0), Value(-0.0), Value(-1.5)}, Value(-1.5), float64},
        {"#max", float64, {Value(0.0), Value(-0.0), Value(2.5)}, Value(2.5), float64},
        {"#max", float64, {Value(-0.0), Value(-1.0)}, Value(-0.0), float64},
        {"#min", float32, {Value(0.0f), Value(-0.0f)}, Value(-0.0f), float32},
        {"#max", float32, {Value(0.0f), Value(-0.0f), Value(floatNan)}, Value(floatNan), float32},
        {"#min", boolean, {Value(uint8_t(1)), Value(uint8_t(0)), Value(uint8_t(1))}, Value(uint8_t(0)), boolean},
        {"#max", boolean, {Value(uint8_t(0)), Value(uint8_t(1)), Value(uint8_t(0))}, Value(uint8_t(1)), boolean},
        {"#max", boolean, {Value(uint8_t(0)), Value(uint8_t(0))}, Value(uint8_t(0)), boolean},
        {"#min", boolean, {Value(uint8_t(1))}, Value(uint8_t(1)), boolean},
    };
    for (const AggregateCase& c : cases) {
        AggregateFunction* extreme = aggregate(c.function, c.input);
        ASSERT_TRUE(extreme);
        EXPECT_EQ(extreme->returnType, c.resultType);
        // Positions are permuted instead of values, because Value would need an ordering and NaN
        // has none. The list must start ascending: next_permutation returns false on wrapping back
        // to that order, so any other start would skip some permutations.
        std::vector<uint64_t> order(c.values.size());
        for (uint64_t i = 0; i < order.size(); i++) {
            order[i] = i;
        }
        // Every order of the rows, each split at every point over two states combined either way.
        do {
            std::vector<Value> values;
            for (uint64_t i : order) {
                values.push_back(c.values[i]);
            }
            // Both ends are included, so split 0 and split size leave one state without any row.
            // Combining with such a state, as source or as target, must not change the answer.
            // Four values give 24 orders * 5 splits * 2 directions = 240 runs.
            for (uint64_t split = 0; split <= values.size(); split++) {
                for (uint64_t into : {uint64_t(0), uint64_t(1)}) {
                    SCOPED_TRACE(c.function + " over " + c.input.toString() + ", split " + std::to_string(split) +
                                 " into state " + std::to_string(into));
                    StateRows rows({extreme}, 2);
                    SelectionVector identity;
                    Vector both = rows.addresses({0, 1});
                    AggregateFunction::initStates(rows.layout, both, identity, 2);
                    std::vector<uint64_t> targets;
                    for (uint64_t i = 0; i < values.size(); i++) {
                        targets.push_back(i < split ? 0 : 1);
                    }
                    Vector input = makeInput(c.input, values, 0, values.size());
                    Vector addresses = rows.addresses(targets);
                    AggregateFunction::updateStates(rows.layout, addresses, input, values.size(), 0);
                    // With into 0 row 1 is folded into row 0, and with into 1 the other way round;
                    // the target is the row that gets finalized.
                    Vector source = rows.addresses({1 - into});
                    Vector target = rows.addresses({into});
                    AggregateFunction::combineStates(rows.layout, source, target, identity, 1);
                    Vector result(c.resultType, 1);
                    AggregateFunction::finalizeStates(rows.layout, target, result, 0, 1);
                    // sameValue would not do here, as it does not look at the sign of zero.
                    EXPECT_TRUE(sameAnswer(result.getValue(0), c.expected)) << describe(result.getValue(0));
                }
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The refusal comes from getFunction itself, before any state or input vector exists, so a later
// stage does not have to handle these types.
TEST_F(AggregateTest, UnsupportedInputTypesAreRefusedWhenTheFunctionIsBuilt) {
    struct Case {
        std::string function;
        std::vector<LogicalType> inputs;
        std::string message;
    };
    const LogicalType boolean(PhysicalType::UTINYINT, LogicalTypeId::BOOLEAN);
    const LogicalType address = type(LogicalTypeId::ADDRESS);
    // A STRUCT without a storage type, enough for a check that looks at the logical type.
    const LogicalType structType(PhysicalType::UNKNOWN, LogicalTypeId::STRUCT);
    const LogicalType unknown = type(LogicalTypeId::UNKNOWN);
    const LogicalType date = LogicalType::createDate();
    const LogicalType timestamp = LogicalType::createTimestamp();
    // Built by hand: createDecimal itself refuses these scales.
    const LogicalType scale19(PhysicalType::BIGINT, LogicalTypeId::DECIMAL,
                              std::make_shared<LogicalTypeDecimalData>(18, 19));
    // Refused with the same text as a scale that is too large, although its message speaks of a
    // scale > 18.
    const LogicalType negativeScale(PhysicalType::BIGINT, LogicalTypeId::DECIMAL,
                                    std::make_shared<LogicalTypeDecimalData>(18, -1));
    // Strings have a text of their own for #sum and #avg, while #min, #max and #count accept them
    // and so do not list them. Dates and timestamps are refused by #sum and #avg only, and #count
    // takes everything listed except STRUCT and UNKNOWN.
    const std::vector<Case> cases{
        {"#sum", {type(LogicalTypeId::STRING)}, "Aggregate string sum not supported"},
        {"#sum", {boolean, address, date, timestamp, structType, unknown}, "Unimplemented type for sum operation!"},
        {"#count", {structType, unknown}, "Unimplemented type for count operation!"},
        {"#min", {address, structType, unknown}, "Unimplemented type for min operation!"},
        {"#max", {address, structType, unknown}, "Unimplemented type for max operation!"},
        {"#avg", {type(LogicalTypeId::STRING)}, "Aggregate string avg not supported"},
        {"#avg", {date, timestamp, boolean, address, structType, unknown}, "Unimplemented type for avg operation!"},
        {"#avg", {scale19, negativeScale}, "Unimplemented DECIMAL with scale > 18 for avg operation!"},
        {"#sum", {scale19, negativeScale}, "Unimplemented DECIMAL with scale > 18 for sum operation!"},
        {"#min", {scale19}, "Unimplemented DECIMAL with scale > 18 for min operation!"},
        {"#max", {scale19}, "Unimplemented DECIMAL with scale > 18 for max operation!"},
    };
    for (const Case& c : cases) {
        for (const LogicalType& input : c.inputs) {
            SCOPED_TRACE(c.function + " over " + input.toString());
            expectRaises<NotImplementedException>([&] { functions.getFunction(c.function, {input}); }, c.message);
            // The cache belongs to the generator of one function name. No call in this test
            // succeeds, so it has to be empty after each refusal; a valid getFunction for the same
            // name added earlier in the test would break this check.
            EXPECT_TRUE(functions.generators.at(c.function)->cache.empty()) << "a refusal is never cached";
            // Planning asks first: a type refused here is refused there with the same text (the DECIMAL scales
            // are the function's own check).
            const char* refusal = functions.inputRefusal(c.function, {input});
            if (input.getLogicalTypeId() != LogicalTypeId::DECIMAL) {
                // inputRefusal gives null for a type it accepts. Mapping null to "(none)" keeps
                // std::string from being built from a null pointer and makes the mismatch
                // readable.
                EXPECT_EQ(refusal ? std::string(refusal) : "(none)", c.message);
            }
        }
    }
    // An empty argument list is refused like an unknown type, not read out of range.
    expectRaises<NotImplementedException>([&] { functions.getFunction("#sum", {}); },
                                          "Unimplemented type for sum operation!");
}

TEST_F(AggregateTest, ResultTypesFollowTheInputType) {
    struct Case {
        std::vector<LogicalTypeId> inputs;
        // The result type shared by #sum, #min and #max. #avg and #count are left out because
        // theirs do not depend on the input.
        LogicalTypeId sumMinMax;
    };
    // Integers widen to the 64-bit type of their own signedness, and HASH counts as unsigned.
    // FLOAT stays FLOAT for these three, while #avg over it gives DOUBLE.
    const std::vector<Case> cases{
        {{LogicalTypeId::TINYINT, LogicalTypeId::SMALLINT, LogicalTypeId::INTEGER, LogicalTypeId::BIGINT},
         LogicalTypeId::BIGINT},
        {{LogicalTypeId::UTINYINT, LogicalTypeId::USMALLINT, LogicalTypeId::UINTEGER, LogicalTypeId::UBIGINT,
          LogicalTypeId::HASH},
         LogicalTypeId::UBIGINT},
        {{LogicalTypeId::FLOAT}, LogicalTypeId::FLOAT},
        {{LogicalTypeId::DOUBLE}, LogicalTypeId::DOUBLE},
    };
    for (const Case& c : cases) {
        for (LogicalTypeId id : c.inputs) {
            SCOPED_TRACE(logicalTypeToString(id));
            for (const char* name : {"#sum", "#min", "#max"}) {
                EXPECT_EQ(functions.getFunction(name, {type(id)})->returnType, type(c.sumMinMax)) << name;
            }
            EXPECT_EQ(functions.getFunction("#avg", {type(id)})->returnType, type(LogicalTypeId::DOUBLE));
            EXPECT_EQ(functions.getFunction("#count", {type(id)})->returnType, type(LogicalTypeId::UBIGINT));
        }
    }
    // Three widths with different storage sizes and one scale: each result is DECIMAL(18,3), so
    // the storage widens and the position of the point stays.
    for (int width : {4, 9, 18}) {
        LogicalType decimal = LogicalType::createDecimal(width, 3);
        for (const char* name : {"#sum", "#min", "#max"}) {
            EXPECT_EQ(functions.getFunction(name, {decimal})->returnType, LogicalType::createDecimal(18, 3))
                << name << " width " << width;
        }
    }
    // These types come back unchanged from #min and #max, without widening. #sum is not asked,
    // since it refuses all three.
    for (const LogicalType& kept :
         {type(LogicalTypeId::STRING), LogicalType::createDate(), LogicalType::createTimestamp()}) {
        EXPECT_EQ(functions.getFunction("#min", {kept})->returnType, kept);
        EXPECT_EQ(functions.getFunction("#max", {kept})->returnType, kept);
    }
}

// A count of 0 must return before anything is written, in both families and in each operation that
// changes states.
TEST_F(AggregateTest, CountZeroChangesNoStateInAnyOperation) {
    AggregateFunction* sum = aggregate("#sum", type(LogicalTypeId::BIGINT));
    StateRows rows({sum}, 2);
    // The rows are filled with a pattern instead of being initialised. Over zeroed memory, an
    // initStates that wrongly wrote zeros would go unnoticed.
    std::memset(rows.storage.get(), 0x5a, rows.layout.getRowWidth() * 2);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(rows.storage.get()),
                                reinterpret_cast<uint8_t*>(rows.storage.get()) + rows.layout.getRowWidth() * 2);
    Vector addresses = rows.addresses({0, 1});
    Vector other = rows.addresses({1, 0});
    Vector input = makeInput(type(LogicalTypeId::BIGINT), {Value(int64_t(7)), Value(int64_t(8))}, 0, 2);
    SelectionVector identity;
    AggregateFunction::initStates(rows.layout, addresses, identity, 0);
    AggregateFunction::updateStates(rows.layout, addresses, input, 0, 0);
    AggregateFunction::combineStates(rows.layout, addresses, other, identity, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(rows.storage.get());
    AggregateFunction::initStates(bytes, identity, *sum, 0);
    AggregateFunction::updateStates(input, bytes, identity, *sum, 0);
    // The target base lies 8 bytes into the same buffer, so even a single stray combine would
    // change bytes that the comparison below covers.
    AggregateFunction::combineStates(bytes, bytes + 8, identity, identity, *sum, 0);
    EXPECT_EQ(0, std::memcmp(before.data(), rows.storage.get(), before.size()));
}

// A CONSTANT vector stores one element that stands for every row. Folding it must still act once
// per logical row, not once per stored element.
TEST_F(AggregateTest, ConstantInputIntoAConstantAddressFoldsOncePerRow) {
    AggregateFunction* count = aggregate("#count", type(LogicalTypeId::INTEGER));
    AggregateFunction* sum = aggregate("#sum", type(LogicalTypeId::INTEGER));
    StateRows rows({count, sum}, 1);
    Vector address = rows.addresses({0});
    // One call initialises the states of both aggregates in the row. The address vector turns
    // CONSTANT only afterwards, so this step still sees a FLAT one.
    AggregateFunction::initStates(rows.layout, address, SelectionVector(), 1);
    address.setVectorType(VectorType::CONSTANT);
    Vector input(Value(int32_t(3)));
    ASSERT_EQ(input.getVectorType(), VectorType::CONSTANT);
    // Five rows of the value 3 go to the one state: #count becomes 5 and, in the next call, #sum
    // becomes 15. The last argument picks the aggregate by its place in the list given to
    // StateRows.
    AggregateFunction::updateStates(rows.layout, address, input, 5, 0);
    AggregateFunction::updateStates(rows.layout, address, input, 5, 1);

    // Finalising through a CONSTANT address writes element 0 only, whatever the count (0 included).
    DataChunk result;
    result.initialize({type(LogicalTypeId::UBIGINT), type(LogicalTypeId::BIGINT)});
    // 77 marks elements that nothing has written, so the checks below can tell element 0, which
    // must change, from elements 1 and 2, which must not.
    for (uint64_t i = 0; i < 3; i++) {
        FlatVector::getData<uint64_t>(result.columns[0])[i] = 77;
        FlatVector::getData<int64_t>(result.columns[1])[i] = 77;
    }
    // A count of 0 on purpose: with a CONSTANT address the result in element 0 is written all the
    // same.
    AggregateFunction::finalizeStates(rows.layout, address, result, 0);
    EXPECT_EQ(FlatVector::getData<uint64_t>(result.columns[0])[0], 5u) << "#count over CONSTANT input gives n";
    EXPECT_EQ(FlatVector::getData<int64_t>(result.columns[1])[0], 15) << "the value folds n times";
    for (uint64_t i = 1; i < 3; i++) {
        EXPECT_EQ(FlatVector::getData<uint64_t>(result.columns[0])[i], 77u);
        EXPECT_EQ(FlatVector::getData<int64_t>(result.columns[1])[i], 77);
    }
    EXPECT_EQ(result.count, 0u) << "the chunk's count is the caller's";
}

TEST_F(AggregateTest, ListOrderDecidesPayloadAndResultColumnsAndStridesFollowTheStorageWidth) {
    // Three groups; rows name them through a FLAT address vector; SMALLINT (2-byte) and STRING (24-byte) inputs.
    AggregateFunction* sum = aggregate("#sum", type(LogicalTypeId::SMALLINT));
    AggregateFunction* minimum = aggregate("#min", type(LogicalTypeId::STRING));
    // #sum is aggregate 0 and #min aggregate 1. The update calls use these indexes, and finalizing
    // fills the result columns in the same order.
    StateRows rows({sum, minimum}, 3);
    Vector groups = rows.addresses({0, 1, 2});
    AggregateFunction::initStates(rows.layout, groups, SelectionVector(), 3);
    // Rows 0 and 3 go to group 0, rows 1 and 4 to group 1, rows 2 and 5 to group 2. The sums are 1
    // + 10 = 11, 2 + 20 = 22 and 3 + 30 = 33. Reading the 2-byte inputs with a wrong stride would
    // mix up the groups.
    Vector addresses = rows.addresses({0, 1, 2, 0, 1, 2});
    Vector numbers = makeInput(type(LogicalTypeId::SMALLINT),
                               {Value(int16_t(1)), Value(int16_t(2)), Value(int16_t(3)), Value(int16_t(10)),
                                Value(int16_t(20)), Value(int16_t(30))},
                               0, 6);
    Vector strings = makeInput(type(LogicalTypeId::STRING),
                               {Value("c"), Value("pear"), Value("a long string of many bytes"), Value("b"),
                                Value("fig"), Value("a long string of many bytes!")},
                               0, 6);
    // Declared before the result chunk and so destroyed after it, which keeps the heap's string
    // bytes alive while the result is read.
    auto heap = std::make_shared<AggregateStringHeap>();
    AggregateFunction::updateStates(rows.layout, addresses, numbers, 6, 0, heap.get());
    AggregateFunction::updateStates(rows.layout, addresses, strings, 6, 1, heap.get());
    DataChunk result;
    result.initialize({type(LogicalTypeId::BIGINT), type(LogicalTypeId::STRING)});
    AggregateFunction::finalizeStates(rows.layout, groups, result, 3);
    // finalizeStates leaves the count of the chunk alone, so the caller sets it.
    result.count = 3;
    const std::vector<int64_t> sums{11, 22, 33};
    // Group 2 compares two long strings of which one is the other plus "!", so the shorter one is
    // the smaller.
    const std::vector<std::string> minima{"b", "fig", "a long string of many bytes"};
    for (uint64_t g = 0; g < 3; g++) {
        EXPECT_EQ(result.getValue(0, g).getValueUnsafe<int64_t>(), sums[g]) << "group " << g;
        EXPECT_EQ(result.getValue(1, g).toString(), minima[g]) << "group " << g;
    }
}

// A DICTIONARY vector reads its rows through a selection into another vector. Here the input, the
// addresses and the result each have their own, and applying one selection in place of another
// would move a value to the wrong group or element.
TEST_F(AggregateTest, DictionaryInputAndAddressesGoThroughTheirSelections) {
    AggregateFunction* sum = aggregate("#sum", type(LogicalTypeId::INTEGER));
    StateRows rows({sum}, 2);
    Vector groups = rows.addresses({0, 1});
    AggregateFunction::initStates(rows.layout, groups, SelectionVector(), 2);
    Vector values = makeInput(type(LogicalTypeId::INTEGER),
                              {Value(int32_t(1)), Value(int32_t(10)), Value(int32_t(100)), Value(int32_t(1000))}, 0, 4);
    // Rows see values 1000, 1, 100 and go to groups 1, 0, 1.
    Vector input(values, makeSelection({3, 0, 2}), 3);
    Vector flatAddresses = rows.addresses({0, 1});
    // Rows 0 and 2 go to group 1 and row 1 to group 0, so group 1 gets 1000 + 100 = 1100 and group
    // 0 gets 1. The value 10 is selected by no row and must not appear in a sum.
    Vector addresses(flatAddresses, makeSelection({1, 0, 1}), 3);
    ASSERT_EQ(input.getVectorType(), VectorType::DICTIONARY);
    AggregateFunction::updateStates(rows.layout, addresses, input, 3, 0);

    // The flat vector that receives the values, with four elements so that the two results can
    // land away from the start.
    Vector result(type(LogicalTypeId::BIGINT), 4);
    // With addresses that are neither FLAT nor CONSTANT, results land through the result's own selection:
    // group 0 at element 3, group 1 at element 2.
    Vector targets(result, makeSelection({3, 2}), 2);
    // The selection changes nothing about which groups are named; it is there to make the address
    // vector a DICTIONARY, the kind that sends results through the selection of the target.
    Vector viewedGroups(groups, makeSelection({0, 1}), 2);
    AggregateFunction::finalizeStates(rows.layout, viewedGroups, targets, 0, 2);
    EXPECT_EQ(FlatVector::getData<int64_t>(result)[3], 1);
    EXPECT_EQ(FlatVector::getData<int64_t>(result)[2], 1100);
}

// The check on the type of the vector has to come first in update and finalize alike, in both
// families.
TEST_F(AggregateTest, UnknownVectorTypeIsRefusedBeforeAnyStateIsTouched) {
    AggregateFunction* sum = aggregate("#sum", type(LogicalTypeId::BIGINT));
    StateRows rows({sum}, 1);
    Vector address = rows.addresses({0});
    AggregateFunction::initStates(rows.layout, address, SelectionVector(), 1);
    Vector unknown(type(LogicalTypeId::UNKNOWN), false, false);
    // Plain zeroed words that no initStates has seen. They are good enough because the calls must
    // raise before reading them, and a write to the first word would show in the check at the end.
    std::vector<uint64_t> states(2, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(states.data());
    const std::string message = "Unimplemented type for select operation!";
    expectRaises<NotImplementedException>([&] { AggregateFunction::updateStates(rows.layout, address, unknown, 1, 0); },
                                          message);
    expectRaises<NotImplementedException>(
        [&] { AggregateFunction::finalizeStates(rows.layout, address, unknown, 0, 1); }, message);
    expectRaises<NotImplementedException>(
        [&] { AggregateFunction::updateStates(unknown, bytes, SelectionVector(), *sum, 1); }, message);
    expectRaises<NotImplementedException>(
        [&] { AggregateFunction::finalizeStates(unknown, bytes, SelectionVector(), *sum, 1); }, message);
    EXPECT_EQ(states[0], 0u);
}

TEST_F(AggregateTest, LongStringExtremesOutliveTheirInputChunks) {
    // The heap copies every long string that becomes an extreme, so the input vectors may go before finalize.
    const std::string small(12, 'm');
    // Starts with a later letter than small, so #min keeps the state in row 0, while #max has to
    // take over the string from row 1 when the states are combined.
    const std::string large(40, 'z');
    for (const char* name : {"#min", "#max"}) {
        SCOPED_TRACE(name);
        AggregateFunction* extreme = aggregate(name, type(LogicalTypeId::STRING));
        ASSERT_TRUE(extreme->needsStringHeap());
        auto heap = std::make_shared<AggregateStringHeap>();
        // Stands for the heap of a second table whose states are merged into the first, so row 1
        // is filled from this heap and not from the shared one.
        auto otherHeap = std::make_shared<AggregateStringHeap>();
        StateRows rows({extreme}, 2);
        Vector both = rows.addresses({0, 1});
        AggregateFunction::initStates(rows.layout, both, SelectionVector(), 2);
        {
            auto first = std::make_unique<Vector>(makeInput(type(LogicalTypeId::STRING), {Value(small)}, 0, 1));
            auto second = std::make_unique<Vector>(makeInput(type(LogicalTypeId::STRING), {Value(large)}, 0, 1));
            Vector toFirst = rows.addresses({0});
            Vector toSecond = rows.addresses({1});
            AggregateFunction::updateStates(rows.layout, toFirst, *first, 1, 0, heap.get());
            // Another table's state, merged in below: its heap is absorbed, then dropped.
            AggregateFunction::updateStates(rows.layout, toSecond, *second, 1, 0, otherHeap.get());
            // Clobber the input bytes before freeing them: a state pointing there would read garbage.
            for (Vector* v : {first.get(), second.get()}) {
                StringDataMngr& strings = StringVector::getStringBuffer(*v);
                (void)strings;
                auto* element = FlatVector::getData<ZelkString>(*v);
                // From here on only the copies in the heaps still hold the original text.
                std::memset(element[0].getDataWriteable(), '#', element[0].getLength());
            }
        }
        // Has to come before otherHeap is dropped and before the combine, because the state in row
        // 1 refers to bytes that otherHeap owns until this call.
        heap->absorb(*otherHeap);
        otherHeap.reset();
        Vector source = rows.addresses({1});
        Vector target = rows.addresses({0});
        AggregateFunction::combineStates(rows.layout, source, target, SelectionVector(), 1, heap.get());
        Vector result(type(LogicalTypeId::STRING), 1);
        AggregateFunction::finalizeStates(rows.layout, target, result, 0, 1);
        // The result may refer to bytes in the heap, so it is given a share in the heap before the
        // local handle is released. Dropping the handle first would free the bytes that getValue
        // reads in the next check.
        AggregateStringHeap::keepAliveIn(result, heap);
        heap.reset();
        EXPECT_EQ(result.getValue(0).toString(), std::string(name) == "#min" ? small : large);
    }
}

// The heap parameter may be left out for numeric aggregates, so string extremes have to detect its
// absence themselves, both when folding input and when combining.
TEST_F(AggregateTest, StringExtremesRefuseToRunWithoutAHeap) {
    AggregateFunction* maximum = aggregate("#max", type(LogicalTypeId::STRING));
    StateRows rows({maximum}, 1);
    Vector address = rows.addresses({0});
    AggregateFunction::initStates(rows.layout, address, SelectionVector(), 1);
    Vector input = makeInput(type(LogicalTypeId::STRING), {Value("x")}, 0, 1);
    // The text names the function that was asked for, so it differs between #min and #max.
    std::string message = "Aggregate #max on strings needs the string heap of the table that owns its states";
    expectRaises<GenericException>([&] { AggregateFunction::updateStates(rows.layout, address, input, 1, 0); },
                                   message);
    // Source and target are the same row, which is enough here because the call must raise before
    // it combines anything.
    expectRaises<GenericException>(
        [&] { AggregateFunction::combineStates(rows.layout, address, address, SelectionVector(), 1); }, message);
    // Numeric aggregates need none.
    EXPECT_FALSE(aggregate("#max", type(LogicalTypeId::INTEGER))->needsStringHeap());
}

} // namespace
