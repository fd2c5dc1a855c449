/*
 * Checks what PhysicalAtom provides to the stages derived from it, and how
 * GlobalPhysicalAtomState::getNextBucket groups pieces of rows into units of work. The grouping is
 * driven by a cursor that the caller keeps between calls, each call handing out the next run of
 * pieces until none is left. The base class refuses execute, getData and sink, but gives harmless
 * defaults for the rest. Its position lists turn an input chunk into narrower chunks that share
 * the input's column data, which the ColumnViews fixture tests by comparing data pointers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "execution/physical_atom.hpp"
#include "test_support.hpp"

using namespace zelkor;
using zelkor::testing_support::expectRaises;

namespace {

struct UnitCase {
    const char* name;
    std::vector<uint64_t> sizes;
    std::vector<std::pair<uint64_t, uint64_t>> units; // first and last piece, both included
    // Sum of the piece sizes in each unit, in the order of units.
    std::vector<uint64_t> unitRows;
};

// Appends the repeated sizes to before, so repeat(1024, 7, {10}) is 10 followed by seven times
// 1024.
std::vector<uint64_t> repeat(uint64_t size, uint64_t times, std::vector<uint64_t> before = {}) {
    before.insert(before.end(), times, size);
    return before;
}

// A unit closes when the next piece would take it past 4096. With sizes 10, 1024, 1024, 1024 the
// sum is 3082, and one more 1024 would make 4106, so the second unit starts at piece 4 and counts
// from 0 again. A piece is not split: one of 5000 rows forms a unit by itself, above the limit.
TEST(GetNextBucket, HandsOutConsecutivePiecesOfAtMost4096RowsCountedFromEachUnitsFirstPiece) {
    const std::vector<UnitCase> cases = {
        {"no pieces", {}, {}, {}},
        {"five full chunks", repeat(1024, 5), {{0, 3}, {4, 4}}, {4096, 1024}},
        {"four full chunks make one unit", repeat(1024, 4), {{0, 3}}, {4096}},
        {"small first chunk", repeat(1024, 7, {10}), {{0, 3}, {4, 7}}, {3082, 4096}},
        {"second piece would overflow", {4000, 100}, {{0, 0}, {1, 1}}, {4000, 100}},
        {"oversized piece stands alone", {100, 5000, 10}, {{0, 0}, {1, 1}, {2, 2}}, {100, 5000, 10}},
        {"empty pieces join the unit", {0, 4096, 0, 1}, {{0, 2}, {3, 3}}, {4096, 1}},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t cursor = 0;
        // Neither 77 is a piece of any case, so a call that returns true without setting both
        // bounds is noticed.
        uint64_t start = 77;
        uint64_t end = 77;
        std::vector<std::pair<uint64_t, uint64_t>> units;
        std::vector<uint64_t> unitRows;
        while (GlobalPhysicalAtomState::getNextBucket(start, end, cursor, c.sizes)) {
            units.emplace_back(start, end);
            uint64_t rows = 0;
            for (uint64_t i = start; i <= end; i++) {
                rows += c.sizes[i];
            }
            unitRows.push_back(rows);
            // Stops the loop if the cursor does not advance, which would otherwise hand out units
            // without end.
            ASSERT_LE(units.size(), c.sizes.size()) << "a unit that covers no piece";
        }
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(unitRows, c.unitRows);
        EXPECT_EQ(cursor, c.sizes.size());
    }
}

TEST(GetNextBucket, ReturnsFalseAndChangesNothingWhenNoPieceIsLeft) {
    const std::vector<uint64_t> sizes = {1024, 1024};
    uint64_t start = 5;
    uint64_t end = 6;
    uint64_t cursor = 2;
    EXPECT_FALSE(GlobalPhysicalAtomState::getNextBucket(start, end, cursor, sizes));
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(end, 6u);
    EXPECT_EQ(cursor, 2u);
    // A cursor beyond the end counts as exhausted just like one at the end, and is not pulled back
    // to the size.
    cursor = 9;
    EXPECT_FALSE(GlobalPhysicalAtomState::getNextBucket(start, end, cursor, sizes));
    EXPECT_EQ(cursor, 9u);
}

std::vector<LogicalType> threeTypes() {
    return {LogicalType(LogicalTypeId::INTEGER), LogicalType::createDate(), LogicalType(LogicalTypeId::DOUBLE)};
}

TEST(PhysicalAtomBase, RefusesTheCallsOnlyConcreteStagesImplement) {
    PhysicalAtom atom(threeTypes());
    ThreadContext context(nullptr);
    DataChunk input;
    DataChunk output;
    PhysicalAtomState state;
    GlobalPhysicalAtomState global;
    // Stored as functions so that each call runs only inside expectRaises, where its exception is
    // caught.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { atom.execute(context, input, output, state); }, "Calling execute on general physical atom"},
        {[&] { atom.getData(context, output, state, global); }, "Calling getData on general physical atom"},
        {[&] { atom.sink(context, input, state, global); }, "Calling sink on general physical atom"},
    };
    for (const auto& [call, message] : refusals) {
        expectRaises<NotImplementedException>(call, message, [](const NotImplementedException& e) {
            EXPECT_EQ(e.getCode(), NotImplementedException::CODE);
        });
    }
}

TEST(PhysicalAtomBase, DefaultsLetAnyStageActAsATrivialSinkOrSource) {
    PhysicalAtom atom(threeTypes());
    ThreadContext context(nullptr);
    PhysicalAtomState state;
    GlobalPhysicalAtomState global;
    EXPECT_EQ(atom.getMaxThreads(), 2147483647u);
    // The base class does not take up the new limit: the value read back is still 2147483647.
    atom.setMaxThreads(3);
    EXPECT_EQ(atom.getMaxThreads(), 2147483647u);
    EXPECT_FALSE(atom.isSource());
    EXPECT_FALSE(atom.isSink());
    EXPECT_EQ(atom.getName(), "");
    EXPECT_EQ(atom.toString(), "");
    EXPECT_NO_THROW(atom.finalize(context, global));
    EXPECT_NO_THROW(atom.combine(context, state, global));
    // The default states are real objects, so a caller can pass them on without a null check.
    EXPECT_NE(atom.getState(), nullptr);
    EXPECT_NE(atom.getGlobalState(), nullptr);
    EXPECT_EQ(atom.getTypes(), threeTypes());
    EXPECT_TRUE(atom.getProjectedTypes().empty());
    EXPECT_EQ(context.profiler.getEntryCount(), 0u) << "refusals and defaults time nothing";
}

TEST(PhysicalAtomBase, EveryStageHasItsOwnId) {
    PhysicalAtom first(threeTypes());
    PhysicalAtom second(threeTypes());
    EXPECT_NE(first.getId(), second.getId());
}

// The projected types follow the order of the list and not that of the columns: positions 2 and 0
// give DOUBLE, then INTEGER.
TEST(PhysicalAtomColumns, ConstructorTakesOverPositionListsAndTypesTheProjection) {
    std::vector<uint64_t> projected = {2, 0};
    std::vector<uint64_t> selected = {1};
    PhysicalAtom atom(threeTypes(), std::move(projected), std::move(selected));
    EXPECT_TRUE(projected.empty());
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(atom.getProjectedColumns(), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(atom.getSelectedColumns(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(atom.getProjectedTypes(),
              (std::vector<LogicalType>{LogicalType(LogicalTypeId::DOUBLE), LogicalType(LogicalTypeId::INTEGER)}));
}

// Positions count from 0, so with three types 3 is the first one refused. The check happens in the
// constructor, so no stage with such a projection comes into being.
TEST(PhysicalAtomColumns, ConstructorRefusesAProjectedPositionBeyondTheTypes) {
    expectRaises<GenericException>(
        [] { PhysicalAtom atom(threeTypes(), std::vector<uint64_t>{3}, std::vector<uint64_t>{}); },
        "Projected column 3 is out of range for 3 columns");
}

// Gives each test a chunk of five rows in which row r holds r, 100 + r and r / 2.0, so a value
// tells both its column and its row.
class ColumnViews : public ::testing::Test {
protected:
    void SetUp() override {
        input.initialize(threeTypes());
        for (int32_t r = 0; r < 5; r++) {
            FlatVector::getData<int32_t>(input.columns[0])[r] = r;
            FlatVector::getData<int32_t>(input.columns[1])[r] = 100 + r;
            FlatVector::getData<double>(input.columns[2])[r] = r / 2.0;
        }
        // Writing through the data pointers does not set the row count, so it is set by hand.
        input.count = 5;
    }
    DataChunk input;
};

TEST_F(ColumnViews, SelectColumnsSharesTheSelectedColumnsUnderTheirPhysicalTypes) {
    // Selected positions refer to the input chunk and not to the stage's own types: position 1 is
    // accepted although the stage has a single type. Projected positions, in contrast, are checked
    // against those types.
    PhysicalAtom atom({LogicalType(LogicalTypeId::BIGINT)}, {}, std::vector<uint64_t>{1, 0});
    DataChunk keys = atom.selectColumns(input);
    ASSERT_EQ(keys.columnCount(), 2u);
    EXPECT_EQ(keys.count, 5u);
    EXPECT_EQ(keys.columns[0].getData(), input.columns[1].getData()) << "no copy";
    EXPECT_EQ(keys.columns[1].getData(), input.columns[0].getData());
    EXPECT_EQ(keys.columns[0].getType().getPhysicalType(), PhysicalType::INTEGER);
    // The column is a DATE in the input, but the view has its physical type INTEGER, so row 3
    // prints as the number 103 and not as a date.
    EXPECT_EQ(keys.getValue(0, 3).toString(), "103");
}

// Since the columns are shared, the projected chunk is a view: a change to the input's data shows
// in it as well.
TEST_F(ColumnViews, ProjectColumnsSharesTheProjectedColumnsInListOrder) {
    PhysicalAtom atom(threeTypes(), std::vector<uint64_t>{2, 0}, {});
    DataChunk projected = atom.projectColumns(input);
    ASSERT_EQ(projected.columnCount(), 2u);
    EXPECT_EQ(projected.count, 5u);
    EXPECT_EQ(projected.columns[0].getData(), input.columns[2].getData());
    EXPECT_EQ(projected.columns[1].getData(), input.columns[0].getData());
    EXPECT_EQ(projected.getTypes(), atom.getProjectedTypes());
}

// A chunk without columns still stands for 5 rows. The count has to be carried over separately, as
// there is no column left to derive it from.
TEST_F(ColumnViews, ProjectColumnsWithoutPositionsKeepsOnlyTheRowCount) {
    PhysicalAtom atom(threeTypes(), {}, {});
    DataChunk projected = atom.projectColumns(input);
    EXPECT_EQ(projected.columnCount(), 0u);
    EXPECT_EQ(projected.count, 5u);
}

} // namespace
