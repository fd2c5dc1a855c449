/*
 * Checks how a ChunkCollection spreads rows over chunks, and that a global row number still finds
 * its cell whatever the chunk sizes are. Input comes mainly from numbered rows, whose integer and
 * label both follow from one running number, so a lost, repeated or moved row shows up as a wrong
 * value in holdsNumbered. Copying appends top up the last chunk and check types, while owning
 * appends take a chunk unchanged, and the tests mix the two to get regular and odd layouts. Layout
 * is checked through chunk sizes, and moving or sharing of storage through chunk addresses or
 * writes seen from the other side.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chunk_fixtures.hpp"
#include "core/chunk_collection.hpp"
#include "core/error_handler.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// The same text is expected for each refused append, also when only the column count or a decimal
// scale differs.
const char* TYPE_MISMATCH = "Type mismatch: cannot combine rows containing both strings and numbers.";

// Passing the result picks the owning overload of append, where a plain DataChunk would pick the
// copying one.
std::unique_ptr<DataChunk> owned(uint64_t rows, int32_t first) {
    return std::make_unique<DataChunk>(numbered(rows, first));
}

// Reads the count of each chunk in order, not the collection's total, so a wrong split is caught
// even when the total is right.
std::vector<uint64_t> chunkSizes(const ChunkCollection& collection) {
    std::vector<uint64_t> sizes;
    for (const auto& chunk : collection.chunks) {
        sizes.push_back(chunk->count);
    }
    return sizes;
}

// `rows` rows of the given types: numbers r mod 100 in the column's storage type, labels for strings.
DataChunk filled(const std::vector<LogicalType>& types, uint64_t rows) {
    DataChunk chunk;
    chunk.initialize(types);
    for (uint64_t c = 0; c < types.size(); c++) {
        for (uint64_t r = 0; r < rows; r++) {
            PhysicalType storage = types[c].getPhysicalType();
            // The remainder is at most 99 and so fits int8_t before it is cast to the storage
            // type; row 250 gives 50.
            chunk.setValue(c, r,
                           storage == PhysicalType::STRING ? Value(label(r)) : Value(int8_t(r % 100)).cast(storage));
        }
    }
    // initialize leaves the count at zero, and appending a chunk without rows changes nothing, so
    // the count has to be set here.
    chunk.count = rows;
    return chunk;
}

// A collection of `rows` numbered rows built by copying appends of full chunks.
ChunkCollection collectionOf(uint64_t rows, int32_t first = 0) {
    ChunkCollection collection;
    // Pieces are full except perhaps the last, so no append has to top up an earlier chunk. With
    // 1100 rows, the first pass adds 1024 rows and the second min(1024, 76) = 76, numbered from
    // first + 1024. Zero rows give a collection without types.
    for (uint64_t done = 0; done < rows; done += STANDARD_VECTOR_SIZE) {
        DataChunk chunk = numbered(std::min(STANDARD_VECTOR_SIZE, rows - done), static_cast<int32_t>(first + done));
        collection.append(chunk);
    }
    return collection;
}

} // namespace

TEST(ChunkCollectionTest, EmptyCollectionPrintsZero) {
    ChunkCollection collection;
    EXPECT_EQ(collection.count, 0u);
    EXPECT_TRUE(collection.chunks.empty());
    EXPECT_TRUE(collection.types.empty());
    // With no rows the text ends after the bracket, without the colon and line break that precede
    // printed chunks.
    EXPECT_EQ(collection.toString(), "ChunkCollection [ 0 ]");
}

TEST(ChunkCollectionTest, AppendingNoRowsChangesNothingNotEvenTypes) {
    ChunkCollection collection;
    DataChunk empty;
    empty.initialize({INTEGER_TYPE, STRING_TYPE});
    collection.append(empty);
    EXPECT_EQ(collection.count, 0u);
    EXPECT_TRUE(collection.chunks.empty());
    // An initialized chunk does have types, but without rows they are not taken over, so the first
    // append that brings rows still decides them.
    EXPECT_TRUE(collection.types.empty());
}

// Also pins that nothing is lost from chunks of more than 1024 rows (grown by DataChunk::append).
TEST(ChunkCollectionTest, CopyingAppendKeepsEveryChunkButTheLastFull) {
    struct Case {
        const char* name;
        std::vector<uint64_t> appends;
        std::vector<uint64_t> expectedSizes;
    };
    // Rows first fill the space left in the last chunk, and the rest is cut into pieces of 1024.
    // For 900 then 3000: 124 rows complete the first chunk, 2876 remain, and these split into
    // 1024, 1024 and 828.
    const Case cases[] = {
        {"one full chunk", {1024}, {1024}},
        {"a full chunk is not topped up", {1024, 10}, {1024, 10}},
        {"top up, then a new chunk", {1000, 100}, {1024, 76}},
        {"top up exactly", {1000, 24}, {1024}},
        {"small appends share a chunk", {1, 2, 3}, {6}},
        {"3000 rows at once", {3000}, {1024, 1024, 952}},
        {"3000 rows after a partial chunk", {900, 3000}, {1024, 1024, 1024, 828}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkCollection collection;
        uint64_t total = 0;
        for (uint64_t rows : c.appends) {
            // Numbering goes on from the rows already appended, so one holdsNumbered call from 0
            // covers the seams between appends.
            DataChunk chunk = numbered(rows, static_cast<int32_t>(total));
            collection.append(chunk);
            EXPECT_EQ(chunk.count, rows); // the caller's chunk keeps its rows
            total += rows;
        }
        EXPECT_EQ(collection.count, total);
        EXPECT_EQ(chunkSizes(collection), c.expectedSizes);
        EXPECT_EQ(collection.types, (std::vector<LogicalType>{INTEGER_TYPE, STRING_TYPE}));
        EXPECT_TRUE(holdsNumbered(collection, 0, total, 0));
    }
}

TEST(ChunkCollectionTest, FullChunkIsLeftAloneByLaterAppends) {
    ChunkCollection collection = collectionOf(1024);
    // Both addresses are taken before the append: the chunk's shows that the object stays, the
    // column data's that its buffer was not reallocated.
    const DataChunk* full = collection.chunks[0].get();
    uint8_t* data = full->columns[0].getData();
    DataChunk more = numbered(10, 1024);
    collection.append(more);
    EXPECT_EQ(collection.chunks[0].get(), full);
    EXPECT_EQ(full->count, STANDARD_VECTOR_SIZE);
    EXPECT_EQ(full->columns[0].getData(), data);
}

TEST(ChunkCollectionTest, GlobalRowsAddressChunkAndPosition) {
    ChunkCollection collection = collectionOf(2000);
    EXPECT_EQ(collection.getValue(0, 1500), Value(int32_t(1500)));
    // The first chunk holds rows 0 to 1023, so global row 1500 is position 1500 - 1024 = 476 of
    // the second.
    EXPECT_EQ(collection.chunks[1]->getValue(0, 476), Value(int32_t(1500)));

    collection.setValue(0, 1500, Value(int32_t(-1)));
    EXPECT_EQ(collection.chunks[1]->getValue(0, 476), Value(int32_t(-1)));
    // The row just before must keep its value, which catches a write that is off by one.
    EXPECT_EQ(collection.getValue(0, 1499), Value(int32_t(1499)));

    Vector target(STRING_TYPE, 8);
    // The target position is independent of the source row: global row 1500 lands in position 3 of
    // a vector of 8.
    collection.copyCell(1, 1500, target, 3);
    EXPECT_EQ(target.getValue(3), Value(label(1500)));
}

TEST(ChunkCollectionTest, MismatchedTypesAreRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        std::vector<LogicalType> collectionTypes;
        std::vector<LogicalType> chunkTypes;
    };
    // Types must match exactly and column by column. An integer is not widened to a bigint, and
    // two decimals of the same width but different scale are refused.
    const Case cases[] = {
        {"string against integer", {INTEGER_TYPE}, {STRING_TYPE}},
        {"integer against string", {STRING_TYPE}, {INTEGER_TYPE}},
        {"integer against bigint", {BIGINT_TYPE}, {INTEGER_TYPE}},
        {"decimal of another scale", {LogicalType::createDecimal(9, 2)}, {LogicalType::createDecimal(9, 3)}},
        {"second column", {INTEGER_TYPE, STRING_TYPE}, {INTEGER_TYPE, INTEGER_TYPE}},
        {"fewer columns", {INTEGER_TYPE, STRING_TYPE}, {INTEGER_TYPE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkCollection collection;
        DataChunk first = filled(c.collectionTypes, 1000); // a partial last chunk, which a top-up would change
        collection.append(first);
        // Five rows would fit into the 24 free places of the last chunk, so a type check made
        // after the top-up would leave a changed count or chunk size behind.
        DataChunk refused = filled(c.chunkTypes, 5);
        expectRaises<GenericException>([&] { collection.append(refused); }, TYPE_MISMATCH);
        EXPECT_EQ(collection.count, 1000u);
        EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1000}));
        EXPECT_EQ(collection.types, c.collectionTypes);
    }
}

TEST(ChunkCollectionTest, LongStringsOutliveTheAppendedChunk) {
    ChunkCollection collection;
    {
        // The inner block ends both source chunks before anything is read back, so the collection
        // must hold its own copies of the strings. Of the 2100 later rows, 24 top up the first
        // chunk, 2048 fill two more and 28 are left, which covers the top-up path and the
        // new-chunk path.
        DataChunk first = numbered(1000);
        collection.append(first);
        DataChunk topUpAndSpill = numbered(2100, 1000);
        collection.append(topUpAndSpill);
    }
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 1024, 1024, 28}));
    EXPECT_TRUE(holdsNumbered(collection, 0, 3100, 0));
}

TEST(ChunkCollectionTest, SequenceColumnsOfLargeChunksAreExpanded) {
    DataChunk chunk;
    chunk.initializeEmpty({BIGINT_TYPE});
    // The column is described by start 100 and step 3, with no cell written one by one. Splitting
    // it over chunks must keep the offset: row 1024 has to read 100 + 3 * 1024 = 3172, not start
    // again at 100.
    chunk.columns[0].sequence(100, 3);
    chunk.count = 3000;
    ChunkCollection collection;
    collection.append(chunk);
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 1024, 952}));
    // These are the first row, both sides of the first chunk boundary, and the last row.
    for (uint64_t r : {0u, 1023u, 1024u, 2999u}) {
        EXPECT_EQ(collection.getValue(0, r), Value(int64_t(100 + 3 * r))) << "row " << r;
    }
    // The append turns the caller's own column into a flat one, so the source is changed in form,
    // but its type and values must stay the same.
    EXPECT_EQ(chunk.columns[0].getVectorType(), VectorType::FLAT);
    EXPECT_EQ(chunk.columns[0].getType(), BIGINT_TYPE);
    EXPECT_EQ(chunk.getValue(0, 2999), Value(int64_t(100 + 3 * 2999)));
}

TEST(ChunkCollectionTest, OwningAppendTakesTheChunkAsItIs) {
    ChunkCollection collection;
    auto chunk = owned(700, 0);
    // The raw pointer is taken before the move, because the unique_ptr is null afterwards. It
    // stays valid as long as the collection owns the chunk.
    const DataChunk* taken = chunk.get();
    collection.append(std::move(chunk));
    EXPECT_EQ(collection.chunks[0].get(), taken);
    EXPECT_EQ(collection.types, taken->getTypes());
    EXPECT_EQ(collection.count, 700u);

    // Neither topped up nor type checked.
    auto strings = std::make_unique<DataChunk>(filled({STRING_TYPE}, 4));
    collection.append(std::move(strings));
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{700, 4}));
    EXPECT_EQ(collection.count, 704u);
    // The types still describe the first chunk only, so code that uses the owning append has to
    // keep the types alike itself.
    EXPECT_EQ(collection.types, (std::vector<LogicalType>{INTEGER_TYPE, STRING_TYPE}));
}

// Owned chunks of odd sizes break the "all chunks but the last are full" layout; cells must still be found.
class ChunkCollectionOddLayoutTest : public testing::Test {
protected:
    void SetUp() override {
        // The numbering runs on through all five appends, 0 to 4309, so global row r holds number
        // r however the chunks are cut.
        collection.append(owned(700, 0));
        collection.append(owned(1500, 700)); // more than a chunk's worth: no room to top up
        DataChunk copied = numbered(100, 2200);
        collection.append(copied);
        // This becomes a new last chunk behind the one of 100 rows, which from then on is an inner
        // chunk and keeps its size. The next copying append adds 1014 rows here to reach 1024 and
        // puts the other 986 in a new chunk.
        collection.append(owned(10, 2300));
        DataChunk large = numbered(2000, 2310);
        collection.append(large);
    }

    // The sum of the appends in SetUp: 700 + 1500 + 100 + 10 + 2000. Changing one of them means
    // changing this and the positions in the tests below.
    static constexpr uint64_t ROWS = 4310;
    ChunkCollection collection;
};

TEST_F(ChunkCollectionOddLayoutTest, ChunksKeepTheirSizesAndRowsTheirOrder) {
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{700, 1500, 100, 1024, 986}));
    EXPECT_EQ(collection.count, ROWS);
    EXPECT_TRUE(holdsNumbered(collection, 0, ROWS, 0));
}

TEST_F(ChunkCollectionOddLayoutTest, CellsAreWrittenAndCopiedInTheRightChunk) {
    struct Case {
        uint64_t row;
        uint64_t chunk;
        uint64_t position;
    };
    // The chunks start at global rows 0, 700, 2200, 2300 and 3324. Row 1900 is therefore position
    // 1900 - 700 = 1200 of chunk 1, whereas dividing by 1024 would give position 876. Rows 699 and
    // 700 lie on both sides of a boundary, and 4309 is the last row.
    const Case cases[] = {{699, 0, 699}, {700, 1, 0}, {1900, 1, 1200}, {2250, 2, 50}, {3000, 3, 700}, {4309, 4, 985}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // Only the number column is overwritten, so the label read through copyCell below still
        // tells which row was reached.
        collection.setValue(0, c.row, Value(int32_t(-5)));
        EXPECT_EQ(collection.chunks[c.chunk]->getValue(0, c.position), Value(int32_t(-5)));
        Vector target(STRING_TYPE, 2);
        collection.copyCell(1, c.row, target, 1);
        EXPECT_EQ(target.getValue(1), Value(label(int64_t(c.row))));
    }
}

TEST_F(ChunkCollectionOddLayoutTest, EqualsACollectionOfTheSameRowsInFullChunks) {
    // The same rows sit in chunks of other sizes here, so cells must be compared by global row and
    // not chunk against chunk.
    ChunkCollection regular = collectionOf(ROWS);
    EXPECT_TRUE(collection.equals(regular));
    EXPECT_TRUE(regular.equals(collection));
    // Row 2250 is position 50 of chunk 2 in the odd layout and position 202 of chunk 2 in the
    // regular one; a single changed string there must end the equality.
    regular.setValue(1, 2250, Value("another long string"));
    EXPECT_FALSE(collection.equals(regular));
}

TEST(ChunkCollectionTest, SwapChunksReordersGlobalRows) {
    ChunkCollection collection = collectionOf(1100);
    collection.swapChunks(0, 1);
    // Only the order of the chunks changes and nothing is repacked, so a partial chunk may now
    // stand first. Global row 0 then holds number 1024, and number 0 moves to global row 76.
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{76, 1024}));
    EXPECT_TRUE(holdsNumbered(collection, 0, 76, 1024));
    EXPECT_TRUE(holdsNumbered(collection, 76, 1100, 0));
}

TEST(ChunkCollectionTest, AppendBeforePartialLastKeepsThePartialChunkLast) {
    struct Case {
        const char* name;
        std::vector<uint64_t> appended; // rows of each owned chunk appended after a partial one of 300
        std::vector<uint64_t> sizes;
    };
    // Each owned chunk goes in just before the partial one, which stays last for the next call. An
    // inserted chunk of 500 rows is left at that size and does not become the chunk that later
    // ones are placed before.
    const std::vector<Case> cases = {
        {"full chunks", {1024, 1024, 1024}, {1024, 1024, 1024, 300}},
        {"an odd chunk among them", {1024, 500, 1024}, {1024, 500, 1024, 300}},
        {"a chunk larger than a vector", {2000, 1024}, {2000, 1024, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkCollection collection;
        collection.append(owned(300, 0));
        int32_t first = 300;
        for (uint64_t rows : c.appended) {
            collection.appendBeforePartialLast(owned(rows, first));
            first += static_cast<int32_t>(rows);
        }
        EXPECT_EQ(chunkSizes(collection), c.sizes);
        // Numbering started at 300 behind the partial chunk, so subtracting 300 gives the rows
        // inserted in front of it: 1024 + 500 + 1024 = 2548 in the second case.
        const uint64_t moved = static_cast<uint64_t>(first) - 300;
        EXPECT_EQ(collection.count, moved + 300);
        // Global rows follow the new order: the appended rows first, the partial chunk's rows last.
        EXPECT_TRUE(holdsNumbered(collection, 0, moved, 300));
        EXPECT_TRUE(holdsNumbered(collection, moved, moved + 300, 0));
        // A copying append still tops up the partial chunk.
        DataChunk more = numbered(10, 5000);
        collection.append(more);
        EXPECT_EQ(collection.chunks.back()->count, 310u);
        EXPECT_TRUE(holdsNumbered(collection, moved + 300, moved + 310, 5000));
    }
    // Behind a full last chunk (or none) it is a plain append.
    ChunkCollection full = collectionOf(1024);
    // A full last chunk has no room worth keeping at the end, so the new chunk goes behind it and
    // the rows stay in numbered order.
    full.appendBeforePartialLast(owned(10, 1024));
    EXPECT_EQ(chunkSizes(full), (std::vector<uint64_t>{1024, 10}));
    EXPECT_TRUE(holdsNumbered(full, 0, 1034, 0));
}

TEST(ChunkCollectionTest, AppendingACollectionCopiesEveryChunk) {
    ChunkCollection collection = collectionOf(1000);
    ChunkCollection other;
    other.append(owned(700, 1000));
    other.append(owned(500, 1700));
    collection.append(other);
    // The chunks of the other collection are copied one after the other with top-up. The first 700
    // rows give 24 to the full chunk and start one of 676; the next 500 fill that with 348 and
    // leave 152.
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 1024, 152}));
    EXPECT_TRUE(holdsNumbered(collection, 0, 2200, 0));
    // The source keeps its rows and its odd layout, unlike with merge.
    EXPECT_EQ(chunkSizes(other), (std::vector<uint64_t>{700, 500}));
    EXPECT_EQ(other.count, 1200u);
}

// ---- merge ----

TEST(ChunkCollectionMergeTest, IntoEmptyTakesEverythingAndEmptiesOther) {
    ChunkCollection collection;
    ChunkCollection other = collectionOf(1100, 50);
    const DataChunk* firstChunk = other.chunks[0].get();
    collection.merge(other);
    EXPECT_EQ(collection.count, 1100u);
    // The same address shows that the chunk was moved over and not copied.
    EXPECT_EQ(collection.chunks[0].get(), firstChunk);
    EXPECT_EQ(collection.types, (std::vector<LogicalType>{INTEGER_TYPE, STRING_TYPE}));
    EXPECT_TRUE(holdsNumbered(collection, 0, 1100, 50));
    EXPECT_EQ(other.count, 0u);
    EXPECT_TRUE(other.chunks.empty());
    // The emptied collection gives up its types too, as if newly made.
    EXPECT_TRUE(other.types.empty());
}

TEST(ChunkCollectionMergeTest, PartialLastChunkTopsUpTheMovedChunks) {
    ChunkCollection collection = collectionOf(1100);
    ChunkCollection other = collectionOf(1524, 5000);
    const DataChunk* moved = other.chunks[0].get();
    collection.merge(other);
    EXPECT_EQ(collection.count, 2624u);
    // The partial chunk of 76 rows is set aside, the other collection's chunks of 1024 and 500 are
    // moved in, and the 76 rows are then appended, making the last chunk 576.
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 1024, 576}));
    EXPECT_EQ(collection.chunks[1].get(), moved);
    EXPECT_TRUE(holdsNumbered(collection, 0, 1024, 0));
    EXPECT_TRUE(holdsNumbered(collection, 1024, 2548, 5000));
    // Merge does not keep this collection's row order: numbers 1024 to 1099 end up behind all the
    // moved rows, at global rows 2548 to 2623.
    EXPECT_TRUE(holdsNumbered(collection, 2548, 2624, 1024));
    EXPECT_EQ(other.count, 0u);
    EXPECT_TRUE(other.chunks.empty());
}

TEST(ChunkCollectionMergeTest, EmptyOtherChangesNothing) {
    ChunkCollection collection = collectionOf(1100);
    ChunkCollection other;
    // The other collection has no types either, and this must not count as a mismatch; the partial
    // chunk stays last.
    collection.merge(other);
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 76}));
    EXPECT_TRUE(holdsNumbered(collection, 0, 1100, 0));
}

// ---- fuse ----

namespace {

// `rows` rows of one BIGINT column holding 2 * r, in full chunks.
ChunkCollection doubledColumn(uint64_t rows) {
    ChunkCollection collection;
    for (uint64_t done = 0; done < rows; done += STANDARD_VECTOR_SIZE) {
        DataChunk chunk;
        chunk.initialize({BIGINT_TYPE});
        // The count is set before the cells because the loop below uses it as its bound.
        chunk.count = std::min(STANDARD_VECTOR_SIZE, rows - done);
        for (uint64_t r = 0; r < chunk.count; r++) {
            // The value follows the global row, not the position in the chunk: row 1050 is
            // position 26 of the second chunk and holds 2100.
            chunk.setValue(0, r, Value(int64_t(2 * (done + r))));
        }
        collection.append(chunk);
    }
    return collection;
}

} // namespace

TEST(ChunkCollectionFuseTest, PutsColumnsSideBySideSharingBuffers) {
    ChunkCollection collection = collectionOf(1100);
    ChunkCollection other = doubledColumn(1100);
    // Both sides are split into 1024 and 76 rows, as fuse needs; the new column gets the index
    // after the existing two.
    collection.fuse(other);
    EXPECT_EQ(collection.types, (std::vector<LogicalType>{INTEGER_TYPE, STRING_TYPE, BIGINT_TYPE}));
    EXPECT_EQ(collection.count, 1100u);
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 76}));
    EXPECT_EQ(collection.getValue(2, 1050), Value(int64_t(2100)));
    EXPECT_TRUE(holdsNumbered(collection, 0, 1100, 0));

    // A write through the other collection is visible in the fused one, so the column is shared,
    // and either side changes the other from then on.
    other.setValue(0, 1050, Value(int64_t(7)));
    EXPECT_EQ(collection.getValue(2, 1050), Value(int64_t(7)));
}

TEST(ChunkCollectionFuseTest, IntoEmptyReferencesTheOtherChunks) {
    ChunkCollection collection;
    ChunkCollection other = doubledColumn(1100);
    collection.fuse(other);
    EXPECT_EQ(collection.count, 1100u);
    EXPECT_EQ(collection.types, (std::vector<LogicalType>{BIGINT_TYPE}));
    EXPECT_EQ(chunkSizes(collection), (std::vector<uint64_t>{1024, 76}));
    EXPECT_EQ(collection.getValue(0, 1099), Value(int64_t(2198)));
    // Sharing works in this direction as well: a write through the fused collection reaches the
    // source, which keeps its chunks.
    collection.setValue(0, 3, Value(int64_t(-3)));
    EXPECT_EQ(other.getValue(0, 3), Value(int64_t(-3)));
}

TEST(ChunkCollectionFuseTest, DifferentChunkLayoutsRaise) {
    ChunkCollection collection = collectionOf(1100);
    // 1000 rows make one chunk, against two of 1024 and 76 on the other side, so the chunks cannot
    // be paired.
    ChunkCollection other = doubledColumn(1000);
    EXPECT_THROW(collection.fuse(other), NotImplementedException);
    // The refusal must come before any column is added; otherwise the first chunk would have three
    // columns while the second had two.
    EXPECT_EQ(collection.types.size(), 2u);
    EXPECT_EQ(collection.chunks[0]->columns.size(), 2u);
}

// ---- equals, text, reset ----

TEST(ChunkCollectionTest, EqualsComparesTypesThenEveryCell) {
    // Each side is a function, so a case gets two fresh collections of its own, built only when it
    // runs.
    struct Case {
        const char* name;
        std::function<ChunkCollection()> left;
        std::function<ChunkCollection()> right;
        bool equal;
    };
    // The types are set directly, because appending a chunk without rows would leave them empty.
    auto emptyWith = [](std::vector<LogicalType> types) {
        return [types] {
            ChunkCollection collection;
            collection.types = types;
            return collection;
        };
    };
    auto changed = [](uint64_t column, uint64_t row, Value value) {
        return [=] {
            ChunkCollection collection = collectionOf(1500);
            collection.setValue(column, row, value);
            return collection;
        };
    };
    // Both types hold the same numbers 0 to 29, so only the comparison of types can tell the two
    // collections apart.
    auto integers = [](const LogicalType& type) {
        return [type] {
            ChunkCollection collection;
            DataChunk chunk = filled({type}, 30);
            collection.append(chunk);
            return collection;
        };
    };
    const Case cases[] = {
        {"empty, same types", emptyWith({INTEGER_TYPE}), emptyWith({INTEGER_TYPE}), true},
        {"empty, more types", emptyWith({INTEGER_TYPE}), emptyWith({INTEGER_TYPE, STRING_TYPE}), false},
        {"empty, other type", emptyWith({INTEGER_TYPE}), emptyWith({BIGINT_TYPE}), false},
        {"same rows", [] { return collectionOf(1500); }, [] { return collectionOf(1500); }, true},
        {"same rows, other chunk sizes", [] { return collectionOf(1500); },
         [] {
             ChunkCollection collection;
             collection.append(owned(700, 0));
             collection.append(owned(800, 700));
             return collection;
         },
         true},
        {"one row less", [] { return collectionOf(1500); }, [] { return collectionOf(1499); }, false},
        {"one number differs", [] { return collectionOf(1500); }, changed(0, 1300, Value(int32_t(-1))), false},
        {"one string differs", [] { return collectionOf(1500); }, changed(1, 0, Value(label(1))), false},
        {"same numbers, other type", integers(INTEGER_TYPE), integers(BIGINT_TYPE), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkCollection left = c.left();
        ChunkCollection right = c.right();
        EXPECT_EQ(left.equals(right), c.equal);
        // The reversed call matters where the sizes differ: a loop over the shorter side alone
        // would miss the extra row.
        EXPECT_EQ(right.equals(left), c.equal);
    }
}

TEST(ChunkCollectionTest, ToStringPrintsCountThenEveryChunk) {
    ChunkCollection collection = collectionOf(1100);
    // A line break follows the heading and each chunk's text, the last one included.
    EXPECT_EQ(collection.toString(), "ChunkCollection [ 1100 ]: \n" + collection.chunks[0]->toString() + "\n" +
                                         collection.chunks[1]->toString() + "\n");
}

TEST(ChunkCollectionTest, ResetEmptiesAndForgetsTypes) {
    ChunkCollection collection = collectionOf(1100);
    collection.reset();
    EXPECT_EQ(collection.count, 0u);
    EXPECT_TRUE(collection.chunks.empty());
    EXPECT_TRUE(collection.types.empty());
    EXPECT_EQ(collection.toString(), "ChunkCollection [ 0 ]");

    // The collection held integer and string columns before, so types left over from then would
    // make this append raise a mismatch.
    DataChunk strings = filled({STRING_TYPE}, 3);
    collection.append(strings);
    EXPECT_EQ(collection.types, (std::vector<LogicalType>{STRING_TYPE}));
    EXPECT_EQ(collection.getValue(0, 2), Value(label(2)));
}

TEST(ChunkCollectionTest, MoveLeavesSourceEmpty) {
    ChunkCollection source = collectionOf(1100);
    ChunkCollection moved(std::move(source));
    // A plain member-wise move would empty the chunk list but leave the number at 1100, so the
    // count has to be cleared explicitly.
    EXPECT_EQ(source.count, 0u);
    EXPECT_TRUE(source.chunks.empty());
    EXPECT_TRUE(holdsNumbered(moved, 0, 1100, 0));
}
