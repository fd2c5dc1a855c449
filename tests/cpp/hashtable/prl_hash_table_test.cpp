/*
 * Checks PRLHashTable, a linear-probing table whose slots point at rows stored in blocks, often
 * with hand-picked hashes so that the slot a row must take is known beforehand. A test builds a
 * key chunk, adds it through insert or addChunk, and reads the table back along two paths: the
 * slot array and a scan of the stored rows. The two have to agree after growth, moving,
 * partitioning, clearing and a refused allocation. Some tests with long strings destroy the source
 * first, so that a borrowed pointer would show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;

namespace {

// The smallest hash at or above `from` whose home slot is `slot`.
uint64_t hashForSlot(uint64_t slot, uint64_t capacity, uint64_t from = 1) {
    // The loop has no upper bound, so `slot` must be below `capacity` or the search would not end.
    // homeSlot takes the mask rather than the slot count: 15 for 16 slots. Passing an earlier
    // result plus one as `from` yields a different hash with the same home, which is how the tests
    // force collisions.
    for (uint64_t h = from;; h++) {
        if (homeSlot(h, capacity - 1) == slot) {
            return h;
        }
    }
}

// Builds a one-column chunk by writing straight into the flat column data, which is why the
// capacity is raised first for long inputs and the count is set by hand afterwards.
DataChunk bigintChunk(const std::vector<int64_t>& values) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::BIGINT});
    if (values.size() > chunk.capacity) {
        chunk.resize(values.size());
    }
    for (uint64_t i = 0; i < values.size(); i++) {
        FlatVector::getData<int64_t>(chunk.columns[0])[i] = values[i];
    }
    chunk.count = values.size();
    return chunk;
}

Vector hashVector(const std::vector<uint64_t>& hashes) {
    Vector v(LogicalType(LogicalTypeId::HASH), std::max<uint64_t>(hashes.size(), STANDARD_VECTOR_SIZE));
    for (uint64_t i = 0; i < hashes.size(); i++) {
        FlatVector::getData<uint64_t>(v)[i] = hashes[i];
    }
    return v;
}

// Plain copies of the outputs of one insert. addresses is indexed by input row, so equal keys show
// the same pointer twice, while newRows holds input row numbers in the order in which the table
// reported them.
struct InsertResult {
    std::vector<uint8_t*> addresses;
    std::vector<sel_t> newRows;
};

// Inserts with the given hashes and reports every row's address and the rows that were new.
InsertResult insert(PRLHashTable& table, DataChunk& keys, const std::vector<uint64_t>& hashes) {
    Vector hashVec = hashVector(hashes);
    // The output buffers are sized from the chunk before the call because the table writes into
    // them. Afterwards newCount tells how many entries of newSel are filled; entries beyond it
    // mean nothing.
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max<uint64_t>(keys.count, STANDARD_VECTOR_SIZE));
    SelectionVector newSel(std::max<uint64_t>(keys.count, 1));
    uint64_t newCount = 0;
    table.findOrCreateGroups(hashVec, keys, addresses, newCount, newSel);
    InsertResult result;
    for (uint64_t i = 0; i < keys.count; i++) {
        result.addresses.push_back(FlatVector::getData<uint8_t*>(addresses)[i]);
    }
    for (uint64_t k = 0; k < newCount; k++) {
        result.newRows.push_back(static_cast<sel_t>(newSel.get(k)));
    }
    return result;
}

// Occupied slots as slot -> hash.
std::map<uint64_t, uint64_t> occupiedSlots(const PRLHashTable& table) {
    // A block number of 0 marks a free slot, so occupancy does not depend on the hash value. The
    // ordered map lets a whole slot layout be compared with one literal, such as {{5, h}} for a
    // single row in slot 5.
    std::map<uint64_t, uint64_t> slots;
    for (uint64_t s = 0; s < table.getCapacity(); s++) {
        if (table.getEntries()[s].blockNumber != 0) {
            slots[s] = table.getEntries()[s].hash;
        }
    }
    return slots;
}

// Reads the first column as int64_t, so it suits tables whose first column is BIGINT. The position
// moves by a full vector even after a short read, which is harmless because a short read is the
// last one: 2,000 rows in vectors of 1,024 give 1,024, then 976, then 0.
std::vector<int64_t> scanAll(PRLHashTable& table) {
    std::vector<int64_t> values;
    DataChunk out;
    out.initialize(table.getTypes());
    for (uint64_t position = 0;; position += STANDARD_VECTOR_SIZE) {
        uint64_t read = table.scan(position, out, STANDARD_VECTOR_SIZE);
        if (read == 0) {
            break;
        }
        for (uint64_t i = 0; i < read; i++) {
            values.push_back(FlatVector::getData<int64_t>(out.columns[0])[i]);
        }
    }
    return values;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> values;
    for (int64_t v = from; v < to; v++) {
        values.push_back(v);
    }
    return values;
}

} // namespace

// Uses the internal form because it reports matched and new rows in separate selections from one
// call. The three equal hashes lead to slot 5 together, so rows 1 and 2 have to match a row that
// was written during the same call.
TEST(PRLHashTableTest, RepeatedKeyInOneChunkCreatesOneRowFoundByTheLaterOccurrences) {
    BufferManager manager;
    PRLHashTable table(manager, {LogicalTypeId::BIGINT}, 16, false);
    DataChunk keys = bigintChunk({42, 42, 42});
    uint64_t h = hashForSlot(5, 16);
    Vector hashes = hashVector({h, h, h});
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    SelectionVector matchSel(3), newSel(3);
    uint64_t matchCount = 0, newCount = 0;
    table.findOrCreateGroupsInternal(hashes, keys, addresses, matchCount, newCount, true, &matchSel, &newSel);
    EXPECT_EQ(newCount, 1u);
    EXPECT_EQ(newSel.get(0), 0u) << "the first occurrence is the new one";
    EXPECT_EQ(matchCount, 2u);
    // The selection lists input rows, not keys: 42 stands at rows 0, 1 and 2, row 0 went to newSel
    // and rows 1 and 2 are here.
    EXPECT_EQ(matchSel.toString(2), "1, 2, ");
    auto* rows = FlatVector::getData<uint8_t*>(addresses);
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(rows[0], rows[2]);
    EXPECT_EQ(table.getSize(), 1u);
    EXPECT_EQ(occupiedSlots(table), (std::map<uint64_t, uint64_t>{{5, h}}));
}

TEST(PRLHashTableTest, CollisionsProbeToTheNextFreeSlotCyclically) {
    struct Case {
        const char* name;
        uint64_t homeSlot;
        // Slots of the first, second and third key, in that order. With home slot 15 of 16 the
        // first key takes 15, the second steps to (15 + 1) & 15 = 0, and the third passes both and
        // lands in 1.
        std::vector<uint64_t> expectedSlots;
    };
    const std::vector<Case> cases = {
        {"middle of the array", 9, {9, 10, 11}},
        {"wraps from the last slot to 0", 15, {15, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PRLHashTable table(manager, {LogicalTypeId::BIGINT}, 16, false);
        uint64_t h = hashForSlot(c.homeSlot, 16);
        // Two keys share one full hash: the second fails the key comparison and moves on.
        DataChunk keys = bigintChunk({7, 8});
        InsertResult first = insert(table, keys, {h, h});
        EXPECT_EQ(first.newRows, (std::vector<sel_t>{0, 1}));
        EXPECT_NE(first.addresses[0], first.addresses[1]);
        // A third key whose hash differs but has the same home slot passes both.
        uint64_t other = hashForSlot(c.homeSlot, 16, h + 1);
        DataChunk third = bigintChunk({9});
        insert(table, third, {other});
        auto slots = occupiedSlots(table);
        EXPECT_EQ(slots, (std::map<uint64_t, uint64_t>{
                             {c.expectedSlots[0], h}, {c.expectedSlots[1], h}, {c.expectedSlots[2], other}}));
        // All three are found again, each at its own row.
        DataChunk again = bigintChunk({9, 8, 7});
        // The hashes are reversed along with the keys, since a key is found only under the hash it
        // was stored with. Result row 1 is key 8 and result row 2 is key 7, which was row 0 of the
        // first insert.
        InsertResult found = insert(table, again, {other, h, h});
        EXPECT_TRUE(found.newRows.empty());
        EXPECT_EQ(found.addresses[1], first.addresses[1]);
        EXPECT_EQ(found.addresses[2], first.addresses[0]);
        EXPECT_EQ(table.getSize(), 3u);
    }
}

TEST(PRLHashTableTest, GrowsUntilTheChunkWouldFillAtMostHalfTheSlots) {
    struct Case {
        uint64_t capacity;
        uint64_t stored;
        uint64_t incoming;
        uint64_t expectedCapacity;
    };
    // The capacity stays while stored plus incoming rows are at most half of it. From 16,384
    // slots, 7,168 + 1,024 = 8,192 is exactly half and fits; one row more gives 8,193 and doubles
    // the array. Likewise 3 rows exceed half of 4 slots and lead to 8.
    const std::vector<Case> cases = {
        {4, 0, 1, 4}, {4, 0, 3, 8}, {4, 0, 4, 8}, {16384, 0, 1024, 16384},
        {16384, 7168, 1024, 16384}, {16384, 7169, 1024, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " slots, " + std::to_string(c.stored) + " + " +
                     std::to_string(c.incoming) + " rows");
        BufferManager manager;
        PRLHashTable table(manager, {LogicalTypeId::BIGINT}, c.capacity, false);
        // Keys continue where the preload stopped, so each row is new and the final size is simply
        // stored plus incoming.
        int64_t next = 0;
        for (uint64_t done = 0; done < c.stored;) {
            uint64_t n = std::min<uint64_t>(STANDARD_VECTOR_SIZE, c.stored - done);
            DataChunk chunk = bigintChunk(range(next, next + static_cast<int64_t>(n)));
            table.addChunk(chunk);
            next += static_cast<int64_t>(n);
            done += n;
        }
        ASSERT_EQ(table.getCapacity(), c.capacity) << "the preloaded rows did not grow the table";
        DataChunk chunk = bigintChunk(range(next, next + static_cast<int64_t>(c.incoming)));
        table.addChunk(chunk);
        EXPECT_EQ(table.getCapacity(), c.expectedCapacity);
        EXPECT_EQ(table.getSize(), c.stored + c.incoming);
        // A slot never straddles two cache lines, whatever the slot array's size.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(table.getEntries()) % 64, 0u);
    }
}

TEST(PRLHashTableTest, ASpareSlotArrayIsOfferedFromThreeEighthsAndUsedByTheGrowthItWasMadeFor) {
    // 65,536 slots grow into 131,072 (2 MiB): the first growth large enough to be prepared ahead.
    constexpr uint64_t SLOTS = 65536;
    BufferManager manager;
    PRLHashTable small(manager, {LogicalTypeId::BIGINT}, SLOTS / 2, false);
    PRLHashTable table(manager, {LogicalTypeId::BIGINT}, SLOTS, false);
    // Adds the keys in chunks no longer than a standard vector, so growth is decided chunk by
    // chunk. Filling a range a second time adds nothing, which the end of the test relies on.
    auto fill = [](PRLHashTable& into, int64_t from, int64_t to) {
        for (int64_t start = from; start < to; start += int64_t(STANDARD_VECTOR_SIZE)) {
            DataChunk chunk = bigintChunk(range(start, std::min(to, start + int64_t(STANDARD_VECTOR_SIZE))));
            into.addChunk(chunk);
        }
    };
    // Filled to three eighths of its own 32,768 slots, 12,288 rows, so the row count would
    // qualify. It is the size of the next array, 65,536 slots or 1 MiB, that keeps the answer at
    // 0.
    fill(small, 0, int64_t(SLOTS / 2) * 3 / 8);
    EXPECT_EQ(small.nextGrowthCapacity(), 0u) << "a 1 MiB array is not prepared ahead";
    // 65,536 * 3 / 8 = 24,576. Filling up to 24,575 rows and then adding the one missing key tests
    // both sides of the threshold.
    const int64_t threeEighths = int64_t(SLOTS) * 3 / 8;
    fill(table, 0, threeEighths - 1);
    EXPECT_EQ(table.nextGrowthCapacity(), 0u) << "one row short of three eighths";
    fill(table, threeEighths - 1, threeEighths);
    EXPECT_EQ(table.nextGrowthCapacity(), 2 * SLOTS);

    // Only an array for the next growth is kept, and only one.
    table.parkSpare(PRLHashTable::prepareSlots(manager, 4 * SLOTS), 4 * SLOTS);
    // The array of 262,144 slots does not fit the next growth, so the table still asks for one of
    // 131,072. A non-zero answer means that no usable spare is held.
    EXPECT_EQ(table.nextGrowthCapacity(), 2 * SLOTS);
    auto spare = PRLHashTable::prepareSlots(manager, 2 * SLOTS);
    // The address is taken before parkSpare takes over the buffer, and later it is compared, not
    // read through.
    const uint8_t* spareBytes = spare->data();
    table.parkSpare(std::move(spare), 2 * SLOTS);
    EXPECT_EQ(table.nextGrowthCapacity(), 0u) << "a spare is parked";

    const int64_t total = int64_t(SLOTS) / 2 + 1000; // past one half: the table doubles into the spare
    fill(table, threeEighths, total);
    ASSERT_EQ(table.getCapacity(), 2 * SLOTS);
    const auto entries = reinterpret_cast<uintptr_t>(table.getEntries());
    // The entries start at a 64-byte boundary inside the buffer, so they may begin up to 63 bytes
    // after its first byte. A pointer in that window shows that the parked array was used rather
    // than a new one.
    EXPECT_GE(entries, reinterpret_cast<uintptr_t>(spareBytes));
    EXPECT_LT(entries, reinterpret_cast<uintptr_t>(spareBytes) + 64);
    // Sorted before comparing because rows whose slots collide are created in a later pass, so
    // scan order can differ from key order.
    std::vector<int64_t> stored = scanAll(table);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, range(0, total));
    EXPECT_EQ(occupiedSlots(table).size(), uint64_t(total));
    // Every row is still found where the rehash put it.
    fill(table, 0, total);
    EXPECT_EQ(table.getSize(), uint64_t(total));
}

TEST(PRLHashTableTest, LookupWithoutCreateFindsOnlyStoredKeys) {
    BufferManager manager;
    PRLHashTable table(manager, {LogicalTypeId::BIGINT}, 8, false);
    DataChunk keys = bigintChunk({1, 2});
    Vector hashes = hashVector({11, 12});
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    SelectionVector matchSel(2);
    // Starts at 7 so that the 0 expected below proves that the lookup sets the count instead of
    // adding to it or leaving it alone.
    uint64_t matchCount = 7;
    table.findOrCreateGroups(hashes, keys, addresses, matchCount, false, matchSel);
    EXPECT_EQ(matchCount, 0u);
    EXPECT_EQ(table.getSize(), 0u);
    EXPECT_EQ(table.getBlockCount(), 0u) << "a lookup creates no block";

    DataChunk one = bigintChunk({2});
    // Stores key 2 alone, under the hash 12 that the lookup uses for it. The repeated lookup must
    // then report input row 1 and still leave key 1 uncreated.
    insert(table, one, {12});
    table.findOrCreateGroups(hashes, keys, addresses, matchCount, false, matchSel);
    EXPECT_EQ(matchCount, 1u);
    EXPECT_EQ(matchSel.get(0), 1u);
    EXPECT_EQ(table.getSize(), 1u);
}

TEST(PRLHashTableTest, RowsFillBlocksInOrderAndScanCrossesBlocks) {
    // 32 BIGINT columns: 256-byte rows, 1023 rows per block.
    std::vector<LogicalType> types(32, LogicalTypeId::BIGINT);
    BufferManager manager;
    PRLHashTable table(manager, types, 4096, false);
    // 262,136 usable bytes divided by 256 are 1,023.97, so a block holds 1,023 whole rows, one
    // short of the 1,024 rows in a chunk. The first chunk therefore already spills into a second
    // block.
    EXPECT_EQ(table.getRowsPerBlock(), 1023u);
    DataChunk chunk;
    chunk.initialize(types);
    for (int64_t base = 0; base < 2048; base += 1024) {
        for (uint64_t c = 0; c < types.size(); c++) {
            for (int64_t i = 0; i < 1024; i++) {
                // Row number times 100 plus column number: in one row, column 31 must be column 0
                // plus 31, and a value taken from another row would be off by a multiple of 100.
                FlatVector::getData<int64_t>(chunk.columns[c])[i] = (base + i) * 100 + static_cast<int64_t>(c);
            }
        }
        chunk.count = 1024;
        table.addChunk(chunk);
    }
    EXPECT_EQ(table.getSize(), 2048u);
    // 1,023 + 1,023 + 2 = 2,048, so the third block holds two rows.
    EXPECT_EQ(table.getBlockCount(), 3u);
    // Creation order is not input order (collisions create rows in later passes): compare with a full scan.
    std::vector<int64_t> all = scanAll(table);
    ASSERT_EQ(all.size(), 2048u);
    DataChunk out;
    out.initialize(types);
    Vector rowAddresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    // Reads rows 1,020 to 1,027, so index 3 of the result is row 1,023, the first one of the next
    // block, and the even spacing of addresses breaks exactly there.
    EXPECT_EQ(table.scan(1020, out, rowAddresses, 8), 8u);
    auto* rows = FlatVector::getData<uint8_t*>(rowAddresses);
    EXPECT_EQ(rows[1], rows[0] + 256);
    EXPECT_NE(rows[3], rows[2] + 256) << "row 1023 opens the second block";
    EXPECT_EQ(rows[4], rows[3] + 256);
    for (uint64_t i = 0; i < 8; i++) {
        int64_t first = FlatVector::getData<int64_t>(out.columns[0])[i];
        EXPECT_EQ(first, all[1020 + i]);
        EXPECT_EQ(FlatVector::getData<int64_t>(out.columns[31])[i], first + 31) << "columns of one row stay together";
    }
    // Starting at the table's size is allowed and yields nothing. `out` still has eight rows from
    // the previous scan, so the call has to reset its count.
    EXPECT_EQ(table.scan(2048, out, 8), 0u);
    EXPECT_EQ(out.count, 0u);

    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    uint64_t slot = 0, total = 0, read;
    // scanRawEntries moves `slot` forward itself and needs the same variable again in the next
    // call. A return of 0 ends the walk, and by then `slot` has reached the capacity, so free
    // slots at the end were passed too.
    while ((read = table.scanRawEntries(slot, addresses, hashes, STANDARD_VECTOR_SIZE)) > 0) {
        total += read;
    }
    EXPECT_EQ(total, 2048u);
    EXPECT_EQ(slot, table.getCapacity());
}

TEST(PRLHashTableTest, LongStringKeysAreCopiedIntoTheTable) {
    BufferManager manager;
    PRLHashTable table(manager, {LogicalTypeId::STRING, LogicalTypeId::INTEGER}, 16, false);
    std::vector<std::string> texts = {"short", "a string long enough for the heap", "another long string value"};
    {
        DataChunk chunk;
        chunk.initialize(table.getTypes());
        for (uint64_t i = 0; i < texts.size(); i++) {
            FlatVector::getData<ZelkString>(chunk.columns[0])[i] = StringVector::addString(chunk.columns[0], texts[i]);
            FlatVector::getData<int32_t>(chunk.columns[1])[i] = static_cast<int32_t>(i);
        }
        chunk.count = texts.size();
        // The chunk is added twice on purpose: the second time, the three rows have to be found by
        // string content, since the stored long strings are copies at other addresses.
        table.addChunk(chunk);
        table.addChunk(chunk);
    } // the source strings are gone
    EXPECT_EQ(table.getSize(), 3u);
    DataChunk out;
    out.initialize(table.getTypes());
    ASSERT_EQ(table.scan(0, out, 10), 3u);
    for (uint64_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(FlatVector::getData<ZelkString>(out.columns[0])[i].getString(), texts[i]);
    }
}

TEST(PRLHashTableTest, CombineAddsOnlyMissingRowsAndMovesNone) {
    BufferManager manager;
    PRLHashTable target(manager, {LogicalTypeId::BIGINT}, 8, false);
    PRLHashTable source(manager, {LogicalTypeId::BIGINT}, 8, false);
    // The ranges overlap on 1000..1499, so combining finds 500 source rows in the target and adds
    // the other 500: 1,500 + 500 = 2,000.
    DataChunk a = bigintChunk(range(0, 1500));
    DataChunk b = bigintChunk(range(1000, 2000));
    target.addChunk(a);
    source.addChunk(b);
    std::vector<int64_t> before = scanAll(target);
    target.combine(source);
    std::vector<int64_t> after = scanAll(target);
    EXPECT_EQ(after.size(), 2000u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "existing rows keep their place";
    EXPECT_EQ(std::set<int64_t>(after.begin(), after.end()).size(), 2000u);
    EXPECT_EQ(source.getSize(), 1000u);
    // The source is read but not emptied, so it can be combined again; this time its 1,000 rows
    // are found and the size stays.
    target.combine(source);
    EXPECT_EQ(target.getSize(), 2000u);
}

TEST(PRLHashTableTest, ZeroColumnRowsAreOneKeyAndTooWideRowsAreRefused) {
    BufferManager manager;
    PRLHashTable facts(manager, {}, 4, false);
    // Rows without columns have width 0, so the row count cannot come from dividing the block size
    // by the width; the table uses BLOCK_SIZE rows instead.
    EXPECT_EQ(facts.getRowsPerBlock(), PRLHashTable::BLOCK_SIZE);
    DataChunk empty;
    // No column is initialized; the count alone says that there are three rows. Rows without
    // values equal one another, so six of them over two calls make one stored row.
    empty.count = 3;
    facts.addChunk(empty);
    facts.addChunk(empty);
    EXPECT_EQ(facts.getSize(), 1u);
    DataChunk out;
    EXPECT_EQ(facts.scan(0, out, 10), 1u);

    // 32,768 * 8 = 262,144 bytes, 8 more than a row block holds, so the constructor throws.
    expectRaises<GenericException>(
        [&] { PRLHashTable wide(manager, std::vector<LogicalType>(32768, LogicalTypeId::BIGINT), 4, false); },
        "Rows of 262144 bytes do not fit a row block of 262136 bytes");
}

TEST(PRLHashTableTest, BufferLimitFailureLeavesATableThatScansConsistently) {
    // 32 BIGINT columns, 1023 rows per block: the second block of a 2048-row insert is refused.
    std::vector<LogicalType> types(32, LogicalTypeId::BIGINT);
    BufferManager manager;
    PRLHashTable table(manager, types, 8192, false);
    DataChunk chunk;
    chunk.initialize(types);
    chunk.resize(2048);
    for (uint64_t c = 0; c < types.size(); c++) {
        for (int64_t i = 0; i < 2048; i++) {
            FlatVector::getData<int64_t>(chunk.columns[c])[i] = i;
        }
    }
    chunk.count = 2048;
    // Room for the slot array, the first row block and nothing more.
    manager.setLimit(manager.getUsedMemory() + PRLHashTable::BLOCK_SIZE + 8);
    // 2,048 rows stay within half of 8,192 slots, so no larger slot array is requested. The first
    // row block uses up the 262,144 bytes the limit leaves, and the request for the second one
    // fails.
    expectRaises<GenericException>([&] { table.addChunk(chunk); }, "Could not allocate block of 262144 bytes");
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    uint64_t slot = 0, occupied = 0, read;
    while ((read = table.scanRawEntries(slot, addresses, hashes, STANDARD_VECTOR_SIZE)) > 0) {
        occupied += read;
    }
    EXPECT_EQ(occupied, table.getSize()) << "no slot covers an unwritten row";
    std::vector<int64_t> stored = scanAll(table);
    EXPECT_EQ(stored.size(), table.getSize());

    manager.setLimit(BufferManager::NO_LIMIT);
    // How many rows survive the failure is not fixed here. The test demands that slots, size and
    // scan agree on the number and that a retry adds exactly the rest.
    uint64_t sizeBefore = table.getSize();
    Vector chunkHashes(LogicalType(LogicalTypeId::HASH), 2048);
    chunk.hash(chunkHashes);
    Vector rowAddresses(LogicalType(LogicalTypeId::ADDRESS), 2048);
    SelectionVector newSel(2048);
    uint64_t newCount = 0;
    table.findOrCreateGroups(chunkHashes, chunk, rowAddresses, newCount, newSel);
    EXPECT_EQ(newCount, 2048u - sizeBefore) << "exactly the missing rows are stored";
    EXPECT_EQ(table.getSize(), 2048u);
    std::vector<int64_t> all = scanAll(table);
    EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), 2048u);
}

TEST(PRLHashTableTest, FailureInALaterPassUndoesTheWholeInsertSoEveryStoredRowWasReportedNew) {
    // Two keys with one home slot: the first is stored in the first pass, the second in the next pass,
    // whose long string needs a second heap block the limit refuses.
    BufferManager manager;
    PRLHashTable table(manager, {LogicalTypeId::STRING}, 4, true);
    const uint64_t first = hashForSlot(1, 4);
    const uint64_t second = hashForSlot(1, 4, first + 1);
    DataChunk keys;
    keys.initialize(std::vector<LogicalType>{LogicalTypeId::STRING});
    // 200,000 + 100,000 = 300,000 characters exceed one block of 262,144 bytes, while either
    // string alone fits.
    const std::string longA(200000, 'a'), longB(100000, 'b');
    keys.setValue(0, 0, Value(longA));
    keys.setValue(0, 1, Value(longB));
    keys.count = 2;
    const uint64_t block = PRLHashTable::BLOCK_SIZE + 8;
    // The row block and one heap block (which holds the first string but not both).
    manager.setLimit(manager.getUsedMemory() + 2 * block);
    // The exception leaves insert before it can return, so the caller learns nothing about row 0.
    // If that row were kept, the next try would find it and not report it as new.
    expectRaises<GenericException>([&] { insert(table, keys, {first, second}); },
                                   "Could not allocate block of 262144 bytes");
    EXPECT_EQ(table.getSize(), 0u) << "the row stored by the first pass is taken back";
    EXPECT_TRUE(occupiedSlots(table).empty());
    DataChunk out;
    out.initialize(std::vector<LogicalType>{LogicalTypeId::STRING});
    EXPECT_EQ(table.scan(0, out, 10), 0u);

    manager.setLimit(BufferManager::NO_LIMIT);
    InsertResult again = insert(table, keys, {first, second});
    EXPECT_EQ(again.newRows, (std::vector<sel_t>{0, 1})) << "both rows are new: none was stored unreported";
    // The first key sits in its home slot 1 and the second, with the same home, in slot 2. Two
    // rows are exactly half of 4 slots, so the array has not grown and these slot numbers hold.
    EXPECT_EQ(occupiedSlots(table), (std::map<uint64_t, uint64_t>{{1, first}, {2, second}}));
    ASSERT_EQ(table.scan(0, out, 10), 2u);
    EXPECT_EQ(out.getValue(0, 0).toString(), longA);
    EXPECT_EQ(out.getValue(0, 1).toString(), longB);
}

TEST(PRLHashTableTest, TextFormListsSlotsThenRowsInCreationOrder) {
    BufferManager manager;
    PRLHashTable table(manager, {LogicalTypeId::BIGINT}, 4, true);
    ASSERT_EQ(homeSlot(9, 3), 1u) << "hash 9 has home slot 1 in 4 slots";
    DataChunk keys = bigintChunk({7});
    InsertResult result = insert(table, keys, {9});
    std::string address = std::to_string(reinterpret_cast<uintptr_t>(result.addresses[0]));
    // With true the slot section lists occupied slots alone, so three of the four do not appear. A
    // slot reads block number, row index, hash. The row line ends with the row's address in
    // decimal and its value.
    EXPECT_EQ(table.toString(true), "ProbeRLHashTable - 4 - 1 - 1\nHash :\n1 - 0 - 9\n\nPayload : \n0 - 0 - " +
                                        address + " - 7\n");

    PRLHashTable empty(manager, {LogicalTypeId::BIGINT}, 2, false);
    // With false the two free slots are listed as zeros. The first number of the header is the
    // slot count; the two after it are 0 here and 1 in the table above, which has one row in one
    // block.
    EXPECT_EQ(empty.toString(false), "ProbeRLHashTable - 2 - 0 - 0\nHash :\n0 - 0 - 0\n0 - 0 - 0\n\nPayload : \n");
}

namespace {

const std::vector<LogicalType> TEXT_NUMBER = {LogicalTypeId::STRING, LogicalTypeId::BIGINT};

// Rows ("text-" + long padding when i is odd, i).
DataChunk textNumberChunk(int64_t first, int64_t n) {
    // The chunk is not resized, so n has to fit an initialized chunk; the callers pass at most
    // 1,000. With both kinds of text in it, a test covers strings with and without heap data: 3
    // becomes a long text ending in 3, and 4 becomes t4.
    DataChunk chunk;
    chunk.initialize(TEXT_NUMBER);
    for (int64_t i = 0; i < n; i++) {
        int64_t v = first + i;
        chunk.setValue(0, i, Value((v % 2 ? "a long text that lives on the heap " : "t") + std::to_string(v)));
        chunk.setValue(1, i, Value(v));
    }
    chunk.count = n;
    return chunk;
}

// Turns a row into text such as t2|2, so tables can be compared whatever order their rows have. A
// set hides duplicates, so the tests check getSize as well.
std::set<std::string> rowSet(PRLHashTable& table) {
    std::set<std::string> rows;
    DataChunk out;
    out.initialize(table.getTypes());
    for (uint64_t position = 0; table.scan(position, out, STANDARD_VECTOR_SIZE) > 0; position += STANDARD_VECTOR_SIZE) {
        for (uint64_t r = 0; r < out.count; r++) {
            rows.insert(out.getValue(0, r).toString() + "|" + out.getValue(1, r).toString());
        }
    }
    return rows;
}

} // namespace

TEST(PRLHashTableTest, MoveFindsOrCreatesRowsUnderTheirStoredHashes) {
    BufferManager manager;
    auto source = std::make_unique<PRLHashTable>(manager, TEXT_NUMBER, 16384, true);
    DataChunk rows = textNumberChunk(0, 6);
    source->addChunk(rows);
    PRLHashTable target(manager, TEXT_NUMBER, 16384, true);
    DataChunk firstHalf = textNumberChunk(0, 3);
    target.addChunk(firstHalf);

    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    uint64_t slot = 0;
    // Addresses and hashes come out in slot order, not in row order, and belong together by
    // position. The addresses point into the source and are usable only while it exists.
    ASSERT_EQ(source->scanRawEntries(slot, addresses, hashes, STANDARD_VECTOR_SIZE), 6u);

    uint64_t newCount = 99;
    SelectionVector newSel(6);
    Vector none = target.move(addresses, hashes, 0, &newSel, newCount);
    EXPECT_EQ(newCount, 99u) << "moving no rows reports nothing";
    EXPECT_EQ(target.getSize(), 3u);

    // Rows 0 to 2 are found in the target and rows 3 to 5 are created there, hence the count of 3.
    // The result holds the addresses of the rows in the target, by input position.
    Vector moved = target.move(addresses, hashes, 6, &newSel, newCount);
    EXPECT_EQ(newCount, 3u);
    EXPECT_EQ(target.getSize(), 6u);
    std::vector<uint64_t> storedHashes(FlatVector::getData<uint64_t>(hashes), FlatVector::getData<uint64_t>(hashes) + 6);
    source.reset(); // long strings were copied into the target's own heap
    EXPECT_EQ(rowSet(target), (std::set<std::string>{"t0|0", "a long text that lives on the heap 1|1", "t2|2",
                                                     "a long text that lives on the heap 3|3", "t4|4",
                                                     "a long text that lives on the heap 5|5"}));
    // Feeds the target its own rows: `addresses` can no longer be used, since the source is gone,
    // but `moved` points into the target.
    Vector again = target.move(moved, hashes, 6, &newSel, newCount);
    EXPECT_EQ(newCount, 0u) << "rows already present are found";
    for (uint64_t i = 0; i < 6; i++) {
        EXPECT_EQ(FlatVector::getData<uint8_t*>(again)[i], FlatVector::getData<uint8_t*>(moved)[i]);
    }
    // Compared as sets because `hashes` follows the slot order of the source. Equality shows that
    // the target kept the hashes it was given.
    std::set<uint64_t> targetHashes;
    for (uint64_t s = 0; s < target.getCapacity(); s++) {
        if (target.getEntries()[s].blockNumber != 0) {
            targetHashes.insert(target.getEntries()[s].hash);
        }
    }
    EXPECT_EQ(targetHashes, std::set<uint64_t>(storedHashes.begin(), storedHashes.end()));
}

TEST(PRLHashTableTest, PartitionSendsEveryRowToThePartitionOfItsHash) {
    BufferManager manager;
    // The pointers start out null; partition creates the tables it needs and adds to those that
    // exist. Four of them go with a shift of 62, since 64 - 62 = 2 bits give the values 0 to 3.
    std::vector<std::unique_ptr<PRLHashTable>> tables(4);
    std::set<std::string> expected;
    // Two sources overlapping on rows 2000..2999: the second finds those in the existing targets.
    for (int64_t first : {0, 2000}) {
        auto source = std::make_unique<PRLHashTable>(manager, TEXT_NUMBER, 16384, true);
        for (int64_t start = first; start < first + 3000; start += 1000) {
            DataChunk chunk = textNumberChunk(start, 1000);
            source->addChunk(chunk);
        }
        auto rows = rowSet(*source);
        expected.insert(rows.begin(), rows.end());
        source->partition(tables, 62);
        source.reset(); // the targets hold their own strings
    }
    std::set<std::string> united;
    uint64_t total = 0;
    for (uint64_t p = 0; p < 4; p++) {
        ASSERT_TRUE(tables[p]);
        for (uint64_t s = 0; s < tables[p]->getCapacity(); s++) {
            const HTEntry64& entry = tables[p]->getEntries()[s];
            if (entry.blockNumber != 0) {
                EXPECT_EQ(partitionOfHash(entry.hash, 62), p);
            }
        }
        auto rows = rowSet(*tables[p]);
        united.insert(rows.begin(), rows.end());
        // The union alone would hide a row stored twice; the sum of the sizes catches that. Two
        // sources of 3,000 rows with 1,000 in common make 5,000.
        total += tables[p]->getSize();
    }
    EXPECT_EQ(united, expected);
    EXPECT_EQ(total, 5000u) << "rows already in a target are found, not added";

    PRLHashTable empty(manager, TEXT_NUMBER, 16, true);
    std::vector<std::unique_ptr<PRLHashTable>> none(4);
    // With nothing to send the pointers stay null, so a caller has to expect entries without a
    // table.
    empty.partition(none, 62);
    for (const auto& table : none) {
        EXPECT_FALSE(table);
    }
}

TEST(PRLHashTableTest, RehashPlacesEachEntryAtTheFirstFreeSlotFromItsHome) {
    const uint64_t capacity = 8;
    // Slot 1 of the source stays free and must be skipped. An entry holds hash, block number and
    // row index in that order; since block number 0 means free, the target has to start zeroed.
    std::vector<HTEntry64> source(4, HTEntry64{0, 0, 0});
    std::vector<HTEntry64> target(capacity, HTEntry64{0, 0, 0});
    uint64_t h1 = hashForSlot(7, capacity);
    uint64_t h2 = hashForSlot(7, capacity, h1 + 1);
    uint64_t h3 = hashForSlot(0, capacity);
    source[0] = {h1, 1, 0};
    source[2] = {h2, 1, 1};
    source[3] = {h3, 2, 5};
    // Source entries are taken from slot 0 upwards: h1 gets its home 7, h2 finds 7 taken and wraps
    // to 0, and h3, whose home is 0, moves on to 1. Another order would give another layout.
    rehash(source.data(), target.data(), source.size(), capacity - 1);
    EXPECT_EQ(target[7].hash, h1);
    EXPECT_EQ(target[0].hash, h2) << "the walk wraps from the last slot to 0";
    EXPECT_EQ(target[1].hash, h3);
    EXPECT_EQ(target[1].rowIndex, 5u);
    uint64_t occupied = 0;
    for (const auto& entry : target) {
        occupied += entry.blockNumber != 0;
    }
    EXPECT_EQ(occupied, 3u);
}

// A cleared table is reused: nothing of its former rows may be found again, whichever way its slots are found.
TEST(PRLHashTableTest, ClearEmptiesEverySlotAndKeepsTheTableUsable) {
    struct Case {
        const char* name;
        uint64_t capacity;
        uint64_t movedTo; // a resize to this many slots after the inserts, 0 for none
    };
    // Six rows are inserted. A sixteenth of 256 slots is 16, so the six slots are cleared one by
    // one; a sixteenth of 64 is 4, which six rows exceed. They stay below half the slots in both,
    // so inserting does not grow the table.
    const std::vector<Case> cases = {
        {"a small table zeroes the slots its rows took", 256, 0},
        {"past a sixteenth of the slots the whole array is zeroed", 64, 0},
        {"rows moved by a resize", 256, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PRLHashTable table(manager, {LogicalTypeId::BIGINT}, c.capacity, false);
        // Shared home slots make the walks overlap, so that clearing one row leaves a hole before another.
        const uint64_t h = hashForSlot(5, c.capacity);
        const uint64_t other = hashForSlot(5, c.capacity, h + 1);
        const uint64_t last = c.capacity - 1;
        // Homes 5, 5, 5 and 6 fill the run of slots 5 to 8 between them, whichever row comes
        // first. The other two rows sit at the last slot and at 0, on both sides of the point
        // where a walk wraps.
        std::vector<uint64_t> hashes = {h, other, h, hashForSlot(6, c.capacity), hashForSlot(last, c.capacity),
                                        hashForSlot(0, c.capacity)};
        DataChunk keys = bigintChunk({1, 2, 3, 4, 5, 6});
        ASSERT_EQ(insert(table, keys, hashes).newRows.size(), 6u);
        if (c.movedTo != 0) {
            // Resizing gives the rows slots computed for 512, so the slots they took on insertion
            // no longer tell where they are when clear runs.
            table.resize(c.movedTo);
        }
        const uint64_t capacity = table.getCapacity();

        table.clear();
        EXPECT_EQ(table.getSize(), 0u);
        EXPECT_EQ(table.getCapacity(), capacity);
        EXPECT_TRUE(occupiedSlots(table).empty());
        EXPECT_TRUE(scanAll(table).empty());

        // Key 3 was stored under h before the clear, so a leftover slot would make it count as
        // found. Key 9 shares the home slot and has to step past key 3.
        DataChunk again = bigintChunk({3, 9});
        InsertResult refilled = insert(table, again, {h, other});
        EXPECT_EQ(refilled.newRows, (std::vector<sel_t>{0, 1})) << "a former row is not found again";
        EXPECT_EQ(scanAll(table), (std::vector<int64_t>{3, 9}));
        // Cleared a second time, from the slots recorded since the first.
        table.clear();
        EXPECT_TRUE(occupiedSlots(table).empty());
    }
}

TEST(PRLHashTableTest, ClearKeepsOneRowBlockAndDropsTheStringHeap) {
    BufferManager manager;
    PRLHashTable table(manager, {LogicalTypeId::STRING}, 16, false);
    auto fill = [&](const std::vector<std::string>& texts) {
        DataChunk chunk;
        chunk.initialize(table.getTypes());
        for (uint64_t i = 0; i < texts.size(); i++) {
            FlatVector::getData<ZelkString>(chunk.columns[0])[i] = StringVector::addString(chunk.columns[0], texts[i]);
        }
        chunk.count = texts.size();
        table.addChunk(chunk);
    };
    std::vector<std::string> many;
    // Ten rows more than one block holds, so a second block exists and its release by clear can be
    // observed.
    for (uint64_t i = 0; i < table.getRowsPerBlock() + 10; i++) {
        many.push_back("a string long enough for the heap, number " + std::to_string(i));
    }
    for (uint64_t from = 0; from < many.size(); from += STANDARD_VECTOR_SIZE) {
        fill(std::vector<std::string>(many.begin() + from,
                                      many.begin() + std::min<uint64_t>(from + STANDARD_VECTOR_SIZE, many.size())));
    }
    ASSERT_EQ(table.getBlockCount(), 2u);
    table.clear();
    EXPECT_EQ(table.getBlockCount(), 1u);
    // The old heap is gone, so a long string added now needs new heap space, and the kept row
    // block has to be filled from its first row again.
    fill({"after the clear, also long enough for the heap"});
    DataChunk out;
    out.initialize(table.getTypes());
    ASSERT_EQ(table.scan(0, out, 10), 1u);
    EXPECT_EQ(FlatVector::getData<ZelkString>(out.columns[0])[0].getString(),
              "after the clear, also long enough for the heap");
}
