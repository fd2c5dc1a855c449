/*
 * Checks how a row layout places columns and aggregate states inside a row, and how a row data
 * collection hands out memory for fixed-size rows and for variable-length heap entries. The layout
 * tests pass types and state sizes to initialize and compare the getters with fixed numbers. The
 * collection tests call build, then check the returned addresses against the block counters and
 * the bytes the buffer manager reports, which include 8 bytes on top of a block's capacity. Each
 * manager is declared before the collections that draw on it, so it is destroyed after them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "rowformat/row_data_collection.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "rowformat/row_layout.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;

namespace {

// The layout only reads state sizes; the functions behind them are never called.
AggregateFunction* const NO_FUNCTION = nullptr;

// One call of initialize and what the getters must return afterwards. The offsets list the columns
// first and then one entry for each state.
struct LayoutCase {
    const char* name;
    std::vector<LogicalType> types;
    std::vector<uint64_t> stateSizes;
    bool align;
    std::vector<uint64_t> offsets;
    // Column part of the row, with the 8-byte heap pointer if there is a string column and with
    // the padding before the states. TINYINT and INTEGER need 5 bytes, which alignment turns into
    // 8.
    uint64_t columnWidth;
    // Plain sum of the state sizes without padding: states of 16 and 4 bytes give 20, although the
    // aligned row around them is 24 bytes wide.
    uint64_t aggregateWidth;
    uint64_t rowWidth;
    bool allConstant;
};

} // namespace

// With a BIGINT, a STRING and a 16-byte state, the heap pointer takes bytes 0 to 7, the BIGINT 8
// to 15, the 24-byte string slot 16 to 39 and the state 40 to 55, so the row is 56 bytes wide.
// Without a string column there is no pointer and the first column starts at 0. Alignment rounds
// the column part and the whole row up to multiples of 8 but does not move single columns: an
// INTEGER after a TINYINT sits at offset 1, so values in a row cannot be assumed to be aligned.
TEST(RowLayoutTest, OffsetsAndWidthsFollowTheColumnAndStateSizes) {
    const std::vector<LayoutCase> cases = {
        {"empty", {}, {}, true, {}, 0, 0, 0, true},
        {"tinyint integer", {LogicalTypeId::TINYINT, LogicalTypeId::INTEGER}, {}, true, {0, 1}, 8, 0, 8, true},
        {"bigint string and a 16-byte state",
         {LogicalTypeId::BIGINT, LogicalTypeId::STRING}, {16}, true, {8, 16, 40}, 40, 16, 56, false},
        {"one string", {LogicalTypeId::STRING}, {}, true, {8}, 32, 0, 32, false},
        {"unaligned tinyint smallint", {LogicalTypeId::TINYINT, LogicalTypeId::SMALLINT}, {}, false, {0, 1}, 3, 0, 3,
         true},
        {"states only", {}, {16, 4}, true, {0, 16}, 0, 20, 24, true},
        {"unaligned states after columns", {LogicalTypeId::USMALLINT}, {3}, false, {0, 2}, 2, 3, 5, true},
        {"logical types take their storage width",
         {LogicalType::createDate(), LogicalType::createTimestamp(), LogicalTypeId::BOOLEAN, LogicalTypeId::DOUBLE},
         {}, false, {0, 4, 12, 13}, 21, 0, 21, true},
        {"string after numbers", {LogicalTypeId::UTINYINT, LogicalTypeId::STRING, LogicalTypeId::FLOAT}, {}, true,
         {8, 9, 33}, 40, 0, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowLayout layout;
        // One null for each state size, because initialize raises when the two lists differ in
        // length.
        std::vector<AggregateFunction*> aggregates(c.stateSizes.size(), NO_FUNCTION);
        layout.initialize(c.types, aggregates, c.stateSizes, c.align);
        EXPECT_EQ(layout.getOffsets(), c.offsets);
        EXPECT_EQ(layout.getColumnWidth(), c.columnWidth);
        EXPECT_EQ(layout.getAggregateWidth(), c.aggregateWidth);
        EXPECT_EQ(layout.getRowWidth(), c.rowWidth);
        EXPECT_EQ(layout.isAllConstant(), c.allConstant);
        // The getter returns 0 for layouts without strings too, where byte 0 can belong to the
        // first column. Check isAllConstant before reading a heap pointer there.
        EXPECT_EQ(layout.getHeapPointerOffset(), 0u);
        EXPECT_EQ(layout.getTypes().size(), c.types.size());
        EXPECT_EQ(layout.aggregateCount(), c.stateSizes.size());
    }
}

TEST(RowLayoutTest, ReinitialisingReplacesEverything) {
    RowLayout layout;
    // Sets up a heap pointer, a string slot and a state, so that anything the second call failed
    // to reset would show. A leftover heap pointer, for example, would put the INTEGER at offset 8
    // instead of 0.
    layout.initialize({LogicalTypeId::STRING, LogicalTypeId::BIGINT}, {NO_FUNCTION}, {8}, true);
    layout.initialize({LogicalTypeId::INTEGER}, true);
    EXPECT_EQ(layout.getOffsets(), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(layout.isAllConstant());
    EXPECT_EQ(layout.getRowWidth(), 8u);
    EXPECT_EQ(layout.aggregateCount(), 0u);
}

TEST(RowLayoutTest, RefusesTypesWithoutSizeAndMismatchedStateSizes) {
    RowLayout layout;
    // The supported INTEGER comes first, so a single unsupported type later in the list is enough
    // to raise.
    expectRaises<NotImplementedException>(
        [&] { layout.initialize({LogicalTypeId::INTEGER, LogicalTypeId::STRUCT}, true); },
        "Invalid type conversion from ConstantType");
    // Spelling out the vector types selects the overload that takes aggregates without columns.
    expectRaises<GenericException>([&] { layout.initialize(std::vector<AggregateFunction*>{NO_FUNCTION, NO_FUNCTION}, std::vector<uint64_t>{16}, true); },
                                   "Row layout needs one state size per aggregate");
}

namespace {

// In bytes, since the heaps below use an entry size of 1. A block of this capacity costs 262144
// bytes in the manager, 8 more than its capacity.
constexpr uint64_t HEAP_BLOCK_CAPACITY = 262136;

// The null selection makes entry i's address land in locations[i]. The pins that build returns are
// dropped here, so the heap has to be created with its last argument true, which makes the
// collection hold the pins itself. Otherwise the returned addresses would have nothing keeping
// them in place.
std::vector<uint8_t*> buildSized(RowDataCollection& heap, const std::vector<uint64_t>& sizes) {
    std::vector<uint8_t*> locations(sizes.size());
    heap.build(sizes.size(), locations.data(), sizes.data(), nullptr);
    return locations;
}

} // namespace

TEST(RowDataCollectionTest, EntryLargerThanABlockGetsABlockOfExactlyItsSize) {
    BufferManager manager;
    RowDataCollection heap(manager, HEAP_BLOCK_CAPACITY, 1, true);
    auto big = buildSized(heap, {300000});
    ASSERT_EQ(heap.getBlocks().size(), 1u);
    EXPECT_EQ(heap.getBlocks()[0].capacity, 300000u);
    EXPECT_EQ(heap.getBlocks()[0].count, 1u);
    EXPECT_EQ(heap.getBlocks()[0].byteOffset, 300000u);
    EXPECT_EQ(manager.getUsedMemory(), 300008u) << "the block was grown, not doubled";
    big[0][299999] = 1; // the whole entry is writable

    // The first block is full at 300000 of 300000 bytes, so even 4 bytes need a new one, and that
    // one goes back to the configured capacity.
    auto next = buildSized(heap, {4});
    ASSERT_EQ(heap.getBlocks().size(), 2u) << "the next entry opens a new block";
    EXPECT_EQ(heap.getBlocks()[1].capacity, HEAP_BLOCK_CAPACITY);
    EXPECT_EQ(manager.getUsedMemory(), 300008u + 262144u);
    EXPECT_EQ(heap.getCount(), 2u);
}

TEST(RowDataCollectionTest, SmallHeapRowsOfTwoBuildsAreContiguousInOneBlock) {
    BufferManager manager;
    RowDataCollection heap(manager, HEAP_BLOCK_CAPACITY, 1, true);
    auto first = buildSized(heap, std::vector<uint64_t>(10, 4));
    auto second = buildSized(heap, std::vector<uint64_t>(10, 4));
    ASSERT_EQ(heap.getBlocks().size(), 1u);
    std::vector<uint8_t*> all = first;
    all.insert(all.end(), second.begin(), second.end());
    // The loop also crosses the seam between the builds: all[9] ends the first, all[10] starts the
    // second and must lie 4 bytes further on.
    for (size_t i = 1; i < all.size(); i++) {
        EXPECT_EQ(all[i], all[i - 1] + 4) << "entry " << i;
    }
    EXPECT_EQ(heap.getBlocks()[0].byteOffset, 80u);
    EXPECT_EQ(heap.getBlocks()[0].count, 20u);
}

TEST(RowDataCollectionTest, VariableEntriesNeverStraddleBlocks) {
    BufferManager manager;
    RowDataCollection heap(manager, 100, 1, true);
    // The sizes are placed in order into blocks of 100 bytes. 60 and 30 use 90 bytes of the first
    // block, 20 does not fit in the remaining 10 and opens the second, 100 does not fit behind it
    // and fills the third, and 5 opens the fourth. Earlier gaps are not revisited, although the 5
    // would fit in the first block.
    auto locations = buildSized(heap, {60, 30, 20, 100, 5});
    struct Expected {
        uint64_t byteOffset;
        uint64_t count;
    };
    const std::vector<Expected> expected = {{90, 2}, {20, 1}, {100, 1}, {5, 1}};
    ASSERT_EQ(heap.getBlocks().size(), expected.size());
    for (size_t b = 0; b < expected.size(); b++) {
        EXPECT_EQ(heap.getBlocks()[b].byteOffset, expected[b].byteOffset) << "block " << b;
        EXPECT_EQ(heap.getBlocks()[b].count, expected[b].count) << "block " << b;
        EXPECT_EQ(heap.getBlocks()[b].capacity, 100u) << "only a first entry larger than a block grows it";
    }
    EXPECT_EQ(locations[1], locations[0] + 60);
}

TEST(RowDataCollectionTest, FixedEntriesFillBlocksAndGoToTheirSelectedPositions) {
    BufferManager manager;
    RowDataCollection rows(manager, 4, 8, false);
    std::vector<uint8_t*> locations(6, nullptr);
    SelectionVector reversed = testing_support::makeSelection({5, 4, 3, 2, 1, 0});
    auto pins = rows.build(6, locations.data(), nullptr, &reversed);
    EXPECT_EQ(pins.size(), 2u) << "without keepPinned the caller holds the pins of the new blocks";
    ASSERT_EQ(rows.getBlocks().size(), 2u);
    EXPECT_EQ(rows.getBlocks()[0].count, 4u);
    EXPECT_EQ(rows.getBlocks()[1].count, 2u);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(locations[5 - i], locations[5 - (i - 1)] + 8) << "entry i went to position sel[i]";
    }
    // Position 0 holds entry 5. The first block takes entries 0 to 3, so entry 5 is the second one
    // in the next block, 8 bytes from its start.
    EXPECT_EQ(locations[0], pins[1]->data() + 8);
    // Four entries of 8 bytes plus the extra 8 make 40 bytes for each block.
    EXPECT_EQ(manager.getUsedMemory(), 2u * (32 + 8));

    std::vector<uint8_t*> more(2, nullptr);
    auto morePins = rows.build(2, more.data(), nullptr, &FlatVector::INCREMENTAL_SELECTION_VECTOR);
    EXPECT_EQ(more[0], locations[0] + 8) << "the last block is filled before a new one is made";
    EXPECT_EQ(rows.getBlocks().size(), 2u);
    // A pin is returned for the partly filled block that was reused, even though no block was
    // made.
    EXPECT_EQ(morePins.size(), 1u);

    // With a count of zero the locations may be null, and neither the row count nor the blocks
    // change.
    rows.build(0, nullptr, nullptr, &FlatVector::INCREMENTAL_SELECTION_VECTOR);
    EXPECT_EQ(rows.getCount(), 8u);
    EXPECT_EQ(rows.getBlocks().size(), 2u);
}

TEST(RowDataCollectionTest, MergeKeepsEveryAddressAndTakesTheLargerSizes) {
    BufferManager manager;
    RowDataCollection target(manager, 100, 1, true);
    RowDataCollection source(manager, 300, 1, true);
    auto targetRows = buildSized(target, {10, 20});
    auto sourceRows = buildSized(source, {7, 8});
    // The marks are read back through the old pointers after the merge, which shows that blocks
    // change owner without their bytes moving.
    std::memset(targetRows[1], 'T', 20);
    std::memset(sourceRows[1], 'S', 8);

    target.merge(source);
    EXPECT_EQ(target.getCount(), 4u);
    EXPECT_EQ(target.getBlockCapacity(), 300u);
    EXPECT_EQ(target.getBlocks().size(), 2u);
    EXPECT_EQ(source.getCount(), 0u);
    EXPECT_TRUE(source.getBlocks().empty());
    EXPECT_EQ(targetRows[1][19], 'T');
    EXPECT_EQ(sourceRows[1][7], 'S');
    // Both blocks still count at their own sizes, 100 + 8 and 300 + 8, so the merge allocated
    // nothing and freed nothing.
    EXPECT_EQ(manager.getUsedMemory(), 108u + 308u);

    RowDataCollection wide(manager, 5, 16, true);
    target.merge(wide);
    EXPECT_EQ(target.getEntrySize(), 16u) << "merging an empty collection still takes the larger sizes";
    EXPECT_EQ(target.getBlocks().size(), 2u);
}

TEST(RowDataCollectionTest, BufferLimitFailureKeepsTheBlocksMadeBeforeIt) {
    BufferManager manager;
    RowDataCollection rows(manager, 4, 8, true);
    // Twelve entries at four to a block need three blocks of 4 * 8 + 8 = 40 bytes. The limit
    // covers two, so the third allocation raises.
    manager.setLimit(2 * 40);
    std::vector<uint8_t*> locations(12);
    testing_support::expectRaises<GenericException>(
        [&] { rows.build(12, locations.data(), nullptr, &FlatVector::INCREMENTAL_SELECTION_VECTOR); },
        "Could not allocate block of 40 bytes");
    EXPECT_EQ(rows.getBlocks().size(), 2u);
    // After such a failure the count no longer matches the blocks: it says 12 while the two blocks
    // have room for 8.
    EXPECT_EQ(rows.getCount(), 12u) << "the count is raised before blocks are made";
    EXPECT_EQ(manager.getUsedMemory(), 80u);
}

TEST(RowDataCollectionTest, ConcurrentBuildsHandOutDisjointEntries) {
    BufferManager manager;
    RowDataCollection rows(manager, 1000, 16, true);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    constexpr uint64_t PER_BUILD = 37;
    // Sized before the threads start, so that each worker appends to its own element without a
    // lock.
    std::vector<std::vector<uint8_t*>> seen(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; round++) {
                uint8_t* locations[PER_BUILD];
                rows.build(PER_BUILD, locations, nullptr, &FlatVector::INCREMENTAL_SELECTION_VECTOR);
                for (uint8_t* location : locations) {
                    // Marks the whole entry with the thread number. If two threads got the same
                    // entry, the later write would replace the earlier mark and the check after
                    // the joins would notice.
                    std::memset(location, t, 16);
                    seen[t].push_back(location);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<uint8_t*> distinct;
    for (int t = 0; t < THREADS; t++) {
        for (uint8_t* location : seen[t]) {
            distinct.insert(location);
            ASSERT_EQ(location[0], t) << "an entry was handed out twice";
            ASSERT_EQ(location[15], t);
        }
    }
    // 8 * 200 * 37 = 59200 entries. An address given twice to the same thread would pass the byte
    // checks above, but it would make this set smaller.
    EXPECT_EQ(distinct.size(), THREADS * ROUNDS * PER_BUILD);
    EXPECT_EQ(rows.getCount(), THREADS * ROUNDS * PER_BUILD);
}

TEST(RowLayoutTest, AggregatesGiveTheirOwnStateSizes) {
    FunctionRegister functions;
    registerBuiltinFunctions(functions);
    std::vector<AggregateFunction*> aggregates;
    std::vector<uint64_t> sizes;
    // Owns the functions for the whole test, because aggregates holds only raw pointers to them.
    std::vector<std::shared_ptr<Function>> keepAlive;
    for (const char* name : {"#avg", "#count", "#max"}) {
        keepAlive.push_back(functions.getFunction(name, {LogicalType(LogicalTypeId::BIGINT)}));
        ASSERT_TRUE(keepAlive.back()) << name;
        aggregates.push_back(static_cast<AggregateFunction*>(keepAlive.back().get()));
        sizes.push_back(aggregates.back()->stateSize());
    }
    const std::vector<LogicalType> types = {LogicalTypeId::BIGINT, LogicalTypeId::STRING};
    RowLayout fromFunctions, fromSizes;
    // This overload takes the state sizes from the functions themselves. It must give the same
    // layout as passing those sizes explicitly.
    fromFunctions.initialize(types, aggregates, true);
    fromSizes.initialize(types, aggregates, sizes, true);
    EXPECT_EQ(fromFunctions.getOffsets(), fromSizes.getOffsets());
    EXPECT_EQ(fromFunctions.getRowWidth(), fromSizes.getRowWidth());
    EXPECT_EQ(fromFunctions.getAggregates(), aggregates);
    // The two columns take offset indexes 0 and 1, so index 2 is the first state and index 3 the
    // second.
    EXPECT_EQ(fromFunctions.getOffsets()[3], fromFunctions.getOffsets()[2] + sizes[0]) << "states are packed";
}
