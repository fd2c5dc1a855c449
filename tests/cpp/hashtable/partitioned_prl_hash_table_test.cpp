/*
 * Exercises a hash table that keeps distinct rows in partitions chosen by hash, and the per-thread
 * batches that gather rows before storing them there. Most tests insert chunks, collect the rows
 * reported as new, scan the table back and compare both with an expectation worked out through
 * standard containers. Hashes from hashForPartition steer rows into chosen partitions; where none
 * are passed, the rows' partitions are not known in advance, so results are sorted before
 * comparing. Each BufferManager is declared before the tables using it and so outlives them. The
 * tests that lower its limit lift it again before retrying the refused work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/partitioned_prl_hash_table.hpp"
#include "table_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;

namespace {

using Pair = std::pair<int64_t, int64_t>;

// The column types must stay in step with Pair: the helpers read and write both columns as raw
// int64_t arrays.
const std::vector<LogicalType> PAIR_TYPES = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};

// Writes straight into the column arrays with no bounds check, so rows must fit the capacity that
// initialize gives. Callers with longer lists cut them into slices first, or use pairSlice, which
// sizes its columns to the rows.
DataChunk pairChunk(const std::vector<Pair>& rows) {
    DataChunk chunk;
    chunk.initialize(PAIR_TYPES);
    for (uint64_t i = 0; i < rows.size(); i++) {
        FlatVector::getData<int64_t>(chunk.columns[0])[i] = rows[i].first;
        FlatVector::getData<int64_t>(chunk.columns[1])[i] = rows[i].second;
    }
    chunk.count = rows.size();
    return chunk;
}

// The smallest hash at or above `from` that falls into partition p.
uint64_t hashForPartition(const PartitionedPRLHashTable& table, uint64_t p, uint64_t from = 1) {
    // The search has no upper end: p must be below the table's partition count, or it would not
    // return. Neighbouring hashes scatter over the partitions because the partition is taken from
    // the mixed hash, so few steps are usually needed.
    for (uint64_t h = from;; h++) {
        if (table.partitionOf(h) == p) {
            return h;
        }
    }
}

// Returns chunk row indexes in the order the table reports them, which is by partition and not by
// row. With hashes given, rows go where those hashes lead; without them the table computes its
// own. A caller that wants chunk order has to sort the result.
std::vector<sel_t> insertReportingNew(PartitionedPRLHashTable& table, DataChunk& chunk, Vector* hashes = nullptr) {
    // One entry per row, since every row may be new; at least one entry, so an empty chunk still
    // gets a selection to pass.
    SelectionVector newSel(std::max<uint64_t>(chunk.count, 1));
    uint64_t newCount = 0;
    if (hashes) {
        table.addChunkInternal(*hashes, chunk, newCount, &newSel);
    } else {
        table.addChunk(chunk, newCount, newSel);
    }
    std::vector<sel_t> rows;
    for (uint64_t k = 0; k < newCount; k++) {
        rows.push_back(static_cast<sel_t>(newSel.get(k)));
    }
    return rows;
}

// Steps through global positions a full vector at a time. This relies on scan filling the chunk
// across partition borders: if it stopped at the end of a partition, the next step would jump over
// rows.
std::vector<Pair> scanAll(PartitionedPRLHashTable& table) {
    std::vector<Pair> rows;
    DataChunk out;
    out.initialize(PAIR_TYPES);
    for (uint64_t position = 0; position < table.getSize(); position += STANDARD_VECTOR_SIZE) {
        // The same chunk serves every round, so the count of the previous scan is cleared first.
        out.count = 0;
        table.scan(position, out, STANDARD_VECTOR_SIZE);
        for (uint64_t i = 0; i < out.count; i++) {
            rows.emplace_back(FlatVector::getData<int64_t>(out.columns[0])[i],
                              FlatVector::getData<int64_t>(out.columns[1])[i]);
        }
    }
    return rows;
}

} // namespace

TEST(PartitionedPRLHashTableTest, PartitionsComeFromTheTopBitsOfTheMixedHash) {
    BufferManager manager;
    // 4 partitions need 2 bits and 64 need 6, hence the shifts by 62 and 58 below. A mixed hash
    // starting with the bits 10 belongs to partition 2 of 4.
    for (uint64_t p : {4u, 64u}) {
        PartitionedPRLHashTable table(manager, PAIR_TYPES, p);
        // The extremes matter here: no bits set, only the top bit, and all bits set must each give
        // a partition inside the range.
        for (uint64_t h : {0ull, 1ull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 12345ull}) {
            EXPECT_EQ(table.partitionOf(h), mixHash(h) >> (p == 4 ? 62 : 58));
            EXPECT_LT(table.partitionOf(h), p);
        }
    }
    // Taking the top bits can only address a power of two, so a count of 3 has to be refused on
    // construction.
    testing_support::expectRaises<GenericException>([&] { PartitionedPRLHashTable bad(manager, PAIR_TYPES, 3); },
                                                    "Partition count must be a power of two of at least 2, not 3");
}

TEST(PartitionedPRLHashTableTest, ReportsNewRowsOncePartitionByPartition) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR_TYPES, 4);
    DataChunk chunk = pairChunk({{1, 1}, {2, 2}});
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    // Row 0 goes to the later partition and row 1 to the earlier one, so the order of reporting
    // differs from the order in the chunk.
    FlatVector::getData<uint64_t>(hashes)[0] = hashForPartition(table, 2);
    FlatVector::getData<uint64_t>(hashes)[1] = hashForPartition(table, 0);
    EXPECT_EQ(insertReportingNew(table, chunk, &hashes), (std::vector<sel_t>{1, 0}))
        << "row 1 (partition 0) is reported before row 0 (partition 2)";
    EXPECT_EQ(table.getPartitionsSize(), (std::vector<uint64_t>{1, 0, 1, 0}));

    DataChunk values = pairChunk({{5, 6}, {7, 8}, {5, 6}, {9, 10}});
    // No hashes are passed here, so the partitions of these rows, and with them the order of
    // reporting, are not known; hence the sort before comparing.
    std::vector<sel_t> first = insertReportingNew(table, values);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<sel_t>{0, 1, 3})) << "a repeated row is new once, at its first occurrence";
    EXPECT_TRUE(insertReportingNew(table, values).empty()) << "the same chunk again brings nothing new";
    // Two rows from the first chunk plus three distinct ones from the second; the repeated {5, 6}
    // and the second insert add nothing.
    EXPECT_EQ(table.getSize(), 5u);
}

TEST(PartitionedPRLHashTableTest, ChunksOfAnySizeReportNewRowsInPartitionThenChunkOrder) {
    // Chunks of a few rows are grouped by sorting, larger ones by counting per partition: both must report the
    // new rows partition by partition, each partition's in chunk order, a repeated row at its first occurrence,
    // and rows stored before as not new.
    const uint64_t small = PartitionedPRLHashTable::SMALL_CHUNK;
    struct Case {
        uint64_t rows;
        uint64_t keys; // row i holds key i % keys
    };
    // The sizes lie just below, at and just above SMALL_CHUNK, so both ways of grouping are met at
    // their border, with all rows distinct as well as with repeats. A new case needs at least as
    // many rows as keys, because the size check below expects every key to be stored.
    const std::vector<Case> cases = {
        {1, 1},         {2, 2},   {3, 2}, {small - 1, 5}, {small, small}, {small, 3}, {small + 1, small + 1},
        {small + 1, 4}, {300, 97}};
    for (uint64_t partitions : {4u, 64u}) {
        for (const Case& c : cases) {
            BufferManager manager;
            PartitionedPRLHashTable table(manager, PAIR_TYPES, partitions);
            // Key k's partition scrambles the keys' order; equal keys share one hash.
            auto partitionOfKey = [&](uint64_t k) { return (k * 7 + 3) % partitions; };
            // The search for key k starts at 1 + k * 100000, so keys get hashes from separate
            // stretches as long as a search ends within its stretch. With 4 partitions, keys 0, 1,
            // 2, 3 go to partitions 3, 2, 1, 0, the reverse of their order in the chunk.
            auto hashOfKey = [&](uint64_t k) { return hashForPartition(table, partitionOfKey(k), 1 + k * 100000); };
            // Keys divisible by 3 are stored beforehand.
            std::vector<Pair> before;
            for (uint64_t k = 0; k < c.keys; k += 3) {
                before.emplace_back(int64_t(k), -int64_t(k));
            }
            if (!before.empty()) {
                DataChunk stored = pairChunk(before);
                Vector storedHashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
                for (uint64_t i = 0; i < before.size(); i++) {
                    // The stored rows must use the same hashOfKey as the later chunk. Under
                    // another hash the lookup could search a different partition and report a
                    // stored row as new.
                    FlatVector::getData<uint64_t>(storedHashes)[i] = hashOfKey(uint64_t(before[i].first));
                }
                insertReportingNew(table, stored, &storedHashes);
            }
            std::vector<Pair> rows;
            Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
            for (uint64_t i = 0; i < c.rows; i++) {
                const uint64_t k = i % c.keys;
                rows.emplace_back(int64_t(k), -int64_t(k));
                FlatVector::getData<uint64_t>(hashes)[i] = hashOfKey(k);
            }
            std::vector<sel_t> expected;
            // Shared by all partition passes, so a repeated key counts at its first row only.
            std::set<uint64_t> seen;
            for (uint64_t p = 0; p < partitions; p++) {
                for (uint64_t i = 0; i < c.rows; i++) {
                    const uint64_t k = i % c.keys;
                    // The insert into seen must come last: evaluated earlier, it would mark a key
                    // during the pass of a foreign partition and drop it from its own. With 5
                    // keys, 4 partitions and at least five rows, keys 0 and 3 are stored already
                    // and keys 2, 1, 4 lie in partitions 1, 2, 3, which gives {2, 1, 4}.
                    if (partitionOfKey(k) == p && k % 3 != 0 && seen.insert(k).second) {
                        expected.push_back(static_cast<sel_t>(i));
                    }
                }
            }
            DataChunk chunk = pairChunk(rows);
            EXPECT_EQ(insertReportingNew(table, chunk, &hashes), expected)
                << c.rows << " rows of " << c.keys << " keys, " << partitions << " partitions";
            // The keys stored beforehand and those just added make up all keys: repeats add
            // nothing, and each key occurs in the chunk.
            EXPECT_EQ(table.getSize(), c.keys) << c.rows << " rows of " << c.keys << " keys";
            EXPECT_TRUE(insertReportingNew(table, chunk, &hashes).empty());
        }
    }
}

TEST(PartitionedPRLHashTableTest, ScanWalksThePartitionsInOrderFromAGlobalPosition) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR_TYPES, 4);
    std::vector<Pair> rows;
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    // The last hash handed out for partition 1 and for partition 3. Starting from 0, the first
    // search begins at 1.
    uint64_t h1 = 0, h3 = 0;
    for (int64_t i = 0; i < 8; i++) {
        rows.emplace_back(i, -i);
        // A reference, so the assignment below also moves the starting point for the next row of
        // the same partition. Searching from last + 1 gives each row of a partition its own hash.
        uint64_t& last = i < 3 ? h1 : h3;
        last = hashForPartition(table, i < 3 ? 1 : 3, last + 1);
        FlatVector::getData<uint64_t>(hashes)[i] = last;
    }
    DataChunk chunk = pairChunk(rows);
    uint64_t unreported = 0;
    // A null selection asks for no list of the new rows.
    table.addChunkInternal(hashes, chunk, unreported, nullptr);
    EXPECT_EQ(table.getPartitionsSize(), (std::vector<uint64_t>{0, 3, 0, 5}));

    struct Case {
        uint64_t position;
        uint64_t n;
        std::vector<int64_t> firstColumn;
    };
    // Partition 1 holds positions 0 to 2 and partition 3 holds 3 to 7; the empty partitions take
    // up no positions. From 2 the scan returns the last row of partition 1 and then all five of
    // partition 3. Position 8 equals the size and yields nothing. From 3 it starts right at
    // partition 3 and stops after the two rows asked for.
    const std::vector<Case> cases = {
        {2, 1024, {2, 3, 4, 5, 6, 7}}, {8, 1024, {}}, {0, 4, {0, 1, 2, 3}}, {3, 2, {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.position));
        DataChunk out;
        out.initialize(PAIR_TYPES);
        EXPECT_EQ(table.scan(c.position, out, c.n), c.firstColumn.size());
        std::vector<int64_t> got;
        for (uint64_t i = 0; i < out.count; i++) {
            got.push_back(FlatVector::getData<int64_t>(out.columns[0])[i]);
            // The second column is the negated first, so a scan that paired columns of different
            // rows would show here.
            EXPECT_EQ(FlatVector::getData<int64_t>(out.columns[1])[i], -got.back());
        }
        EXPECT_EQ(got, c.firstColumn);
    }
}

TEST(PartitionedPRLHashTableTest, ConcurrentInsertsLoseNothingAndReportEachRowNewOnce) {
    constexpr int THREADS = 8;
    constexpr int64_t DISTINCT = 1000000;
    std::vector<Pair> all;
    all.reserve(2 * DISTINCT);
    // A fixed seed gives the same row values on each run; only the interleaving of the threads
    // varies.
    std::mt19937_64 random(20261217);
    for (int64_t i = 0; i < DISTINCT; i++) {
        // The running number in the second column keeps rows distinct even if the random value
        // repeats, and serves as the row's id in the checks below.
        Pair row{static_cast<int64_t>(random()), i};
        all.push_back(row);
        all.push_back(row);
    }
    // Shuffling spreads the two copies of a row, so they can reach the table from different
    // threads at the same time.
    std::shuffle(all.begin(), all.end(), random);

    for (uint64_t partitions : {4u, 64u}) {
        SCOPED_TRACE(std::to_string(partitions) + " partitions");
        BufferManager manager;
        PartitionedPRLHashTable table(manager, PAIR_TYPES, partitions);
        // One list per thread, all created before the threads start: each worker appends to its
        // own list only, so no lock is needed.
        std::vector<std::vector<int64_t>> reported(THREADS);
        std::vector<std::thread> workers;
        // 2,000,000 rows over 8 threads are 250,000 each with nothing left over. Constants that do
        // not divide evenly would leave the last rows uninserted and fail the size checks.
        const uint64_t perThread = all.size() / THREADS;
        for (int t = 0; t < THREADS; t++) {
            // The thread number is captured by value because the loop goes on changing its
            // variable while the worker runs; everything else is shared by reference and outlives
            // the join.
            workers.emplace_back([&, t] {
                DataChunk chunk;
                chunk.initialize(PAIR_TYPES);
                SelectionVector newSel(STANDARD_VECTOR_SIZE);
                for (uint64_t start = t * perThread; start < (t + 1) * perThread; start += STANDARD_VECTOR_SIZE) {
                    uint64_t n = std::min<uint64_t>(STANDARD_VECTOR_SIZE, (t + 1) * perThread - start);
                    for (uint64_t i = 0; i < n; i++) {
                        FlatVector::getData<int64_t>(chunk.columns[0])[i] = all[start + i].first;
                        FlatVector::getData<int64_t>(chunk.columns[1])[i] = all[start + i].second;
                    }
                    chunk.count = n;
                    uint64_t newCount = 0;
                    table.addChunk(chunk, newCount, newSel);
                    for (uint64_t k = 0; k < newCount; k++) {
                        // newSel holds indexes into the current chunk; adding start turns them
                        // into indexes into all.
                        reported[t].push_back(all[start + newSel.get(k)].second);
                    }
                }
            });
        }
        // The per-thread lists may only be read once every worker has finished.
        for (auto& worker : workers) {
            worker.join();
        }
        std::vector<int64_t> reportedIds;
        for (const auto& ids : reported) {
            reportedIds.insert(reportedIds.end(), ids.begin(), ids.end());
        }
        std::sort(reportedIds.begin(), reportedIds.end());
        // Checked with ASSERT because the loop below indexes up to DISTINCT. The count alone is
        // not enough: one id reported twice and another missing would cancel out, which the
        // comparison with 0, 1, 2, ... then shows.
        ASSERT_EQ(reportedIds.size(), static_cast<uint64_t>(DISTINCT)) << "each distinct row is new exactly once";
        for (int64_t i = 0; i < DISTINCT; i++) {
            ASSERT_EQ(reportedIds[i], i);
        }
        EXPECT_EQ(table.getSize(), static_cast<uint64_t>(DISTINCT));
        std::vector<Pair> stored = scanAll(table);
        std::sort(stored.begin(), stored.end());
        std::vector<Pair> expected(all.begin(), all.end());
        std::sort(expected.begin(), expected.end());
        // unique removes adjacent equals only, so the sort above has to come first. It drops the
        // second copy of every row.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_TRUE(stored == expected) << "the content is the union of all inserted rows";
    }
}

TEST(PartitionedPRLHashTableTest, BufferLimitFailureKeepsSizeAndScanInAgreement) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR_TYPES, 4);
    std::vector<Pair> rows;
    for (int64_t i = 0; i < 1000; i++) {
        rows.emplace_back(i, i * 3);
    }
    DataChunk chunk = pairChunk(rows);
    // A partition takes a slot array (8 bytes a slot, the buffer's header included) and its first row block (16
    // bytes a row, + 8): two fit, and the third partition's slot array, but not its row block.
    const uint64_t slotArray = PartitionedPRLHashTable::PARTITION_CAPACITY * 8;
    const uint64_t rowBlock = DistinctRowTable::FIRST_BLOCK_SIZE + 8;
    // The amounts must match the table's allocations to the byte: the third partition to be filled
    // has to get its slot array and fail on its row block, as the expected message names the size
    // of that block.
    manager.setLimit(2 * (slotArray + rowBlock) + slotArray);
    testing_support::expectRaises<GenericException>(
        [&] { table.addChunk(chunk); }, "Could not allocate block of " + std::to_string(rowBlock) + " bytes");
    // How the 1000 rows spread over the partitions depends on their hashes, so the test pins no
    // number and only asks that some, but not all, are stored.
    uint64_t sizeAfterFailure = table.getSize();
    EXPECT_GT(sizeAfterFailure, 0u) << "completed partitions keep their rows";
    EXPECT_LT(sizeAfterFailure, 1000u);
    EXPECT_EQ(scanAll(table).size(), sizeAfterFailure);
    uint64_t sum = 0;
    for (uint64_t s : table.getPartitionsSize()) {
        sum += s;
    }
    // The size, a full scan and the sum over the partitions must agree after the failure. Rows
    // left half inserted in the failing partition would make them differ.
    EXPECT_EQ(sum, sizeAfterFailure);

    // Without lifting the limit, the retry would run into the same refusal.
    manager.setLimit(BufferManager::NO_LIMIT);
    // The whole chunk is sent again. Rows of the completed partitions are found and not reported,
    // so the new ones number exactly 1000 minus those kept.
    std::vector<sel_t> added = insertReportingNew(table, chunk);
    EXPECT_EQ(added.size(), 1000u - sizeAfterFailure) << "re-inserting stores exactly the missing rows";
    EXPECT_EQ(table.getSize(), 1000u);
    std::vector<Pair> stored = scanAll(table);
    std::sort(stored.begin(), stored.end());
    // No sort of rows is needed: they were built with a rising first column.
    EXPECT_TRUE(stored == rows);
}

TEST(PartitionedPRLHashTableTest, CombineAddsTheOtherTablesRows) {
    BufferManager manager;
    PartitionedPRLHashTable target(manager, PAIR_TYPES, 4);
    PartitionedPRLHashTable source(manager, PAIR_TYPES, 4);
    std::vector<Pair> a, b;
    // Rows 0 to 1999 go to a and rows 1500 to 2999 to b, so 1500 to 1999 are in both. From 2000
    // on, both statements append to b: it gets 2500 entries but 1500 distinct rows, and the source
    // has to collapse its own repeats as well.
    for (int64_t i = 0; i < 3000; i++) {
        (i < 2000 ? a : b).emplace_back(i, i);
        if (i >= 1500) {
            b.emplace_back(i, i);
        }
    }
    // Rows are inserted in slices because pairChunk takes no more than a chunk holds; min shortens
    // the last slice.
    for (uint64_t start = 0; start < a.size(); start += 1024) {
        DataChunk chunk = pairChunk(std::vector<Pair>(a.begin() + start, a.begin() + std::min(a.size(), start + 1024)));
        target.addChunk(chunk);
    }
    for (uint64_t start = 0; start < b.size(); start += 1024) {
        DataChunk chunk = pairChunk(std::vector<Pair>(b.begin() + start, b.begin() + std::min(b.size(), start + 1024)));
        source.addChunk(chunk);
    }
    target.combine(source);
    EXPECT_EQ(target.getSize(), 3000u);
    EXPECT_EQ(scanAll(target).size(), 3000u);
    // Combining reads the source and leaves its rows in place.
    EXPECT_EQ(source.getSize(), 1500u);
}

namespace {

// Reads the table by its current column types, so it also works after a cast. Comparing texts lets
// INTEGER rows be held against the same numbers as BIGINT. The order is that of text, with "10"
// before "2".
std::vector<std::string> sortedRows(PartitionedPRLHashTable& table) {
    std::vector<std::string> rows;
    DataChunk out;
    out.initialize(table.getTypes());
    for (uint64_t position = 0; position < table.getSize(); position += STANDARD_VECTOR_SIZE) {
        out.count = 0;
        table.scan(position, out, STANDARD_VECTOR_SIZE);
        for (uint64_t r = 0; r < out.count; r++) {
            rows.push_back(table_fixtures::rowText(out, r));
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

TEST(PartitionedPRLHashTableTest, CastWidensEveryPresentPartitionAndKeepsItsRows) {
    using table_fixtures::makeChunk;
    const std::vector<LogicalType> ints = {LogicalTypeId::INTEGER, LogicalTypeId::INTEGER};
    const std::vector<LogicalType> bigints = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};
    BufferManager manager;
    // Held by pointer because cast is handed the unique_ptr itself; after a cast the table is
    // reached through it anew.
    auto table = std::make_unique<PartitionedPRLHashTable>(manager, ints, 4);
    std::vector<table_fixtures::Row> rows;
    for (int32_t i = 0; i < 2000; i++) {
        rows.push_back({Value(i), Value(-i)});
    }
    // 2000 rows divide evenly into steps of 1000, so the slice end needs no clamping. Another row
    // count would need it, or the iterators would run past the end.
    for (uint64_t start = 0; start < rows.size(); start += 1000) {
        DataChunk chunk = makeChunk(ints, {rows.begin() + start, rows.begin() + start + 1000});
        table->addChunk(chunk);
    }
    auto before = sortedRows(*table);

    PartitionedPRLHashTable::cast(manager, table, ints);
    EXPECT_TRUE(table->equalTypes(ints)) << "equal types change nothing";
    EXPECT_EQ(sortedRows(*table), before);

    PartitionedPRLHashTable::cast(manager, table, bigints);
    EXPECT_TRUE(table->equalTypes(bigints));
    EXPECT_EQ(table->getSize(), 2000u);
    // The numbers print the same in both types, so the texts taken before the cast still apply.
    EXPECT_EQ(sortedRows(*table), before);
    // Rows sit in the partitions of their BIGINT hashes: the same rows as BIGINT are all found.
    for (int64_t start = 0; start < 2000; start += 1000) {
        std::vector<table_fixtures::Row> wide;
        // The counter is an int64_t, which makes these values BIGINT, the type the table has after
        // the cast.
        for (int64_t i = start; i < start + 1000; i++) {
            wide.push_back({Value(i), Value(-i)});
        }
        // One extra row per round. In the first it is the only new one, at index 1000 behind the
        // 1000 known rows; in the second it is stored already, so nothing is new. Had the cast
        // left rows in the partitions of their INTEGER hashes, known rows would be missed and
        // counted here.
        wide.push_back({Value(int64_t(5000)), Value(int64_t(1))});
        DataChunk again = makeChunk(bigints, wide);
        SelectionVector newSel(wide.size());
        uint64_t newCount = 0;
        table->addChunk(again, newCount, newSel);
        ASSERT_EQ(newCount, start == 0 ? 1u : 0u);
        if (start == 0) {
            EXPECT_EQ(newSel.get(0), 1000u) << "only the row that was never stored is new";
        }
    }
}

TEST(PartitionedPRLHashTableTest, CastThatMergesRowsRecountsTheSize) {
    using table_fixtures::makeChunk;
    BufferManager manager;
    const std::vector<LogicalType> unsignedType = {LogicalTypeId::UBIGINT};
    auto table = std::make_unique<PartitionedPRLHashTable>(manager, unsignedType, 4);
    // Neither huge value has a BIGINT form: both take the cast's fallback and become one row.
    DataChunk chunk = makeChunk(unsignedType, {{Value(uint64_t(1) << 63)}, {Value((uint64_t(1) << 63) + 1)}, {Value(uint64_t(5))}});
    table->addChunk(chunk);
    ASSERT_EQ(table->getSize(), 3u);
    // The BIGINT maximum is 2^63 - 1, so 2^63 and 2^63 + 1 both lie beyond it, while 5 converts.
    // Three rows become two.
    PartitionedPRLHashTable::cast(manager, table, {LogicalType(LogicalTypeId::BIGINT)});
    // A size carried over from before the cast would still say 3 and disagree with the scan.
    EXPECT_EQ(table->getSize(), sortedRows(*table).size()) << "the size is what a scan returns";
    EXPECT_EQ(table->getSize(), 2u);
}

TEST(PartitionedPRLHashTableTest, CastAndCombineWidensTheTargetAndAddsTheSourceRows) {
    using table_fixtures::makeChunk;
    const std::vector<LogicalType> ints = {LogicalTypeId::INTEGER};
    const std::vector<LogicalType> bigints = {LogicalTypeId::BIGINT};
    struct Case {
        const char* name;
        std::vector<LogicalType> sourceTypes;
        std::vector<LogicalType> expectedTypes;
    };
    // In the first case nothing needs widening; in the second the target must become BIGINT before
    // the rows can be compared.
    const std::vector<Case> cases = {{"same types", ints, ints}, {"wider source", bigints, bigints}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        auto target = std::make_unique<PartitionedPRLHashTable>(manager, ints, 4);
        PartitionedPRLHashTable source(manager, c.sourceTypes, 4);
        std::vector<table_fixtures::Row> targetRows, sourceRows;
        std::vector<std::string> expected;
        for (int32_t i = 0; i < 1500; i++) {
            // The target gets 0 to 999 and the source 500 to 1499, so 500 rows overlap and the
            // union has 1500.
            if (i < 1000) {
                targetRows.push_back({Value(i)});
            }
            if (i >= 500) {
                // Each value must be built in the type of its source column, hence the two forms
                // of the same number.
                sourceRows.push_back(c.sourceTypes == ints ? table_fixtures::Row{Value(i)}
                                                           : table_fixtures::Row{Value(int64_t(i))});
            }
            expected.push_back(std::to_string(i));
        }
        // sortedRows orders by text, so the expected numbers are sorted as text too.
        std::sort(expected.begin(), expected.end());
        DataChunk t = makeChunk(ints, targetRows);
        target->addChunk(t);
        DataChunk s = makeChunk(c.sourceTypes, sourceRows);
        source.addChunk(s);
        PartitionedPRLHashTable::castAndCombine(manager, target, source);
        EXPECT_TRUE(target->equalTypes(c.expectedTypes));
        EXPECT_EQ(target->getSize(), 1500u);
        EXPECT_EQ(sortedRows(*target), expected);
        EXPECT_EQ(source.getSize(), 1000u) << "the source is not changed";
    }
}

TEST(PartitionedPRLHashTableTest, CastAndCombineCreatesPartitionsOnlyTheSourceHas) {
    BufferManager manager;
    auto target = std::make_unique<PartitionedPRLHashTable>(manager, PAIR_TYPES, 4);
    PartitionedPRLHashTable source(manager, PAIR_TYPES, 4);
    DataChunk chunk = pairChunk({{1, 2}, {3, 4}});
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    FlatVector::getData<uint64_t>(hashes)[0] = hashForPartition(source, 3);
    // The search goes on one above the first hash, so the two rows share partition 3 but not a
    // hash.
    FlatVector::getData<uint64_t>(hashes)[1] = hashForPartition(source, 3, FlatVector::getData<uint64_t>(hashes)[0] + 1);
    source.addChunk(hashes, chunk);
    PartitionedPRLHashTable::castAndCombine(manager, target, source);
    // Rows are re-hashed from their values, so they land in the partitions of their real hashes.
    EXPECT_EQ(target->getSize(), 2u);
    EXPECT_EQ(scanAll(*target).size(), 2u);
    // The target starts with no rows, so the partitions it lists came from the combine. rfind with
    // position 0 tests for a prefix. The partition number is left open, since it follows from the
    // real hashes and not from the chosen ones.
    EXPECT_EQ(target->toString(true).rfind("Partition ", 0), 0u);
}

TEST(PartitionedPRLHashTableTest, TextListsOnlyPresentPartitions) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR_TYPES, 4);
    // No partition exists before the first insert, so there is nothing to print.
    EXPECT_EQ(table.toString(true), "");
    DataChunk chunk = pairChunk({{7, 8}});
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    FlatVector::getData<uint64_t>(hashes)[0] = hashForPartition(table, 1);
    table.addChunk(hashes, chunk);
    std::string text = table.toString(true);
    // The prefix ends its heading with the capacity and the row count, here 1. Only the start is
    // compared, as slot contents follow.
    EXPECT_EQ(text.rfind("Partition 1\nDistinctRowTable - " + std::to_string(PartitionedPRLHashTable::PARTITION_CAPACITY) +
                             " - 1\nSlots :\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("Partition 0"), std::string::npos);
    EXPECT_NE(text.find(" - 7 - 8\n"), std::string::npos) << text;
}

TEST(PartitionedPRLHashTableTest, RowsWithoutColumnsAreOneRow) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, {}, 4);
    DataChunk chunk;
    // Without columns a chunk carries nothing but its count, so it needs no initialize call. All
    // three rows are equal for want of any value to tell them apart.
    chunk.count = 3;
    SelectionVector newSel(3);
    uint64_t newCount = 0;
    table.addChunk(chunk, newCount, newSel);
    ASSERT_EQ(newCount, 1u);
    EXPECT_EQ(newSel.get(0), 0u);
    table.addChunk(chunk);
    EXPECT_EQ(table.getSize(), 1u);
    DataChunk out;
    // There is no column to fill, yet the scan still reports the one row.
    EXPECT_EQ(table.scan(0, out, STANDARD_VECTOR_SIZE), 1u);
}

// An emptied table takes rows as a new one would: its former rows are gone; partitions keep their slot arrays up
// to the reuse limit and are released beyond it.
TEST(PartitionedPRLHashTableTest, ClearEmptiesTheTableForReuse) {
    struct Case {
        const char* name;
        int64_t rows;
        // Whether partitions still exist after clear; read from the table's text, which lists only
        // those present.
        bool partitionsKept;
    };
    // The rows spread over 4 partitions, so 8000 means roughly 2000 in each and 320000 roughly
    // 80000, the case in which partitions are released.
    const std::vector<Case> cases = {
        {"a few rows, found again through their hashes", 40, true},
        {"rows filling more than a sixteenth of the slots", 8000, true},
        {"partitions grown past the reuse limit", 320000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PartitionedPRLHashTable table(manager, PAIR_TYPES, 4);
        std::vector<Pair> rows;
        for (int64_t i = 0; i < c.rows; i++) {
            rows.emplace_back(i, -i);
        }
        for (uint64_t start = 0; start < rows.size(); start += STANDARD_VECTOR_SIZE) {
            DataChunk chunk = pairChunk(std::vector<Pair>(
                rows.begin() + start, rows.begin() + std::min<uint64_t>(rows.size(), start + STANDARD_VECTOR_SIZE)));
            table.addChunk(chunk);
        }
        // All rows are distinct, so each must be stored before clear is tried.
        ASSERT_EQ(table.getSize(), rows.size());

        table.clear();
        EXPECT_EQ(table.getSize(), 0u);
        EXPECT_TRUE(scanAll(table).empty());
        const std::string text = table.toString(true);
        // A cleared partition that is kept still prints its heading, while a released one prints
        // nothing. The failure message is cut to 200 characters because the text can be long.
        EXPECT_EQ(text.find("Partition") != std::string::npos, c.partitionsKept) << text.substr(0, 200);

        // At most one chunk of the former rows is inserted again. If clear left a slot pointing to
        // an old row, that row would be taken for known and the count of new rows would fall
        // short.
        std::vector<Pair> again(rows.begin(), rows.begin() + std::min<int64_t>(c.rows, STANDARD_VECTOR_SIZE));
        DataChunk chunk = pairChunk(again);
        EXPECT_EQ(insertReportingNew(table, chunk).size(), again.size()) << "former rows are not found again";
        std::vector<Pair> scanned = scanAll(table);
        std::sort(scanned.begin(), scanned.end());
        // The rows were built with a rising first column, so the sorted scan can be compared
        // directly.
        EXPECT_EQ(scanned, again);
    }
}

TEST(PartitionedPRLHashTableTest, ClearOfRowsWithoutColumns) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, {}, 4);
    DataChunk chunk;
    chunk.count = 2;
    table.addChunk(chunk);
    table.clear();
    EXPECT_EQ(table.getSize(), 0u);
    SelectionVector newSel(2);
    uint64_t newCount = 0;
    table.addChunk(chunk, newCount, newSel);
    // After clear the empty row has to count as new once more: this table has no column values,
    // but its record of having seen a row must be reset as well.
    EXPECT_EQ(newCount, 1u);
    EXPECT_EQ(table.getSize(), 1u);
}

namespace {

// A chunk of rows[start, start + n), of any size.
DataChunk pairSlice(const std::vector<Pair>& rows, uint64_t start, uint64_t n) {
    // Builds the columns by hand in place of initialize, which lets a slice be longer than a
    // standard vector. Capacity and column size must stay equal, and start + n must not pass the
    // end of rows.
    DataChunk chunk;
    for (const LogicalType& type : PAIR_TYPES) {
        chunk.columns.emplace_back(type, std::max(n, STANDARD_VECTOR_SIZE));
    }
    chunk.capacity = std::max(n, STANDARD_VECTOR_SIZE);
    for (uint64_t i = 0; i < n; i++) {
        FlatVector::getData<int64_t>(chunk.columns[0])[i] = rows[start + i].first;
        FlatVector::getData<int64_t>(chunk.columns[1])[i] = rows[start + i].second;
    }
    chunk.count = n;
    return chunk;
}

} // namespace

// Threads gathering rows in batches (and, in one case, a thread inserting chunks straight in beside them) store
// every distinct row once, and the new rows their appends and flushes report add up to the distinct rows: a row
// counted twice would make a recursion run on, one never counted would stop it early.
TEST(PartitionBatchesTest, ConcurrentBatchesStoreEveryRowOnceAndCountEachNewRowOnce) {
    // Each row is added twice, so 600,000 rows are inserted and half of them must be found as
    // repeats.
    constexpr int64_t DISTINCT = 300000;
    struct Case {
        const char* name;
        int threads;
        uint64_t partitions;
        uint64_t chunkRows;
        bool plainInserter; // thread 0 uses addChunk instead of batches
    };
    // The cases vary what makes threads meet: few partitions make them contend for the same locks,
    // chunks of 5000 rows exceed a batch, and chunks of 100 fill batches slowly while another
    // thread inserts directly.
    const Case cases[] = {
        {"eight threads, 64 partitions", 8, 64, STANDARD_VECTOR_SIZE, false},
        {"eight threads, 4 partitions: batches wait for busy locks", 8, 4, STANDARD_VECTOR_SIZE, false},
        {"chunks larger than a batch holds", 4, 64, 5000, false},
        {"small chunks beside a plain inserter", 8, 64, 100, true},
    };
    std::vector<Pair> all;
    std::mt19937_64 random(20261218);
    for (int64_t i = 0; i < DISTINCT; i++) {
        // The first column takes only 1000 values, so many rows share it and are told apart by the
        // second, which is unique to each distinct row.
        Pair row{static_cast<int64_t>(random() % 1000), i};
        all.push_back(row);
        all.push_back(row);
    }
    std::shuffle(all.begin(), all.end(), random);
    std::vector<Pair> expected(all);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PartitionedPRLHashTable table(manager, PAIR_TYPES, c.partitions);
        // Each thread adds to its own element, and the vector is not resized while they run.
        std::vector<uint64_t> counted(c.threads, 0);
        std::vector<std::thread> workers;
        const uint64_t perThread = all.size() / c.threads;
        for (int t = 0; t < c.threads; t++) {
            workers.emplace_back([&, t] {
                // Batches belong to the thread that fills them; the threads share only the table.
                PartitionBatches batches(table);
                // The last thread also takes whatever the division leaves over.
                const uint64_t end = t + 1 == c.threads ? all.size() : (t + 1) * perThread;
                for (uint64_t start = t * perThread; start < end; start += c.chunkRows) {
                    DataChunk chunk = pairSlice(all, start, std::min(c.chunkRows, end - start));
                    if (c.plainInserter && t == 0) {
                        SelectionVector newSel(chunk.count);
                        uint64_t newCount = 0;
                        table.addChunk(chunk, newCount, newSel);
                        counted[t] += newCount;
                    } else {
                        // append counts only rows stored during the call. Rows still waiting are
                        // counted by a later append or by the flush, so both results have to be
                        // added up.
                        counted[t] += batches.append(chunk);
                    }
                }
                // For the plain inserter this flush finds nothing waiting and adds 0.
                counted[t] += batches.flush();
                EXPECT_TRUE(batches.empty());
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        uint64_t total = 0;
        for (uint64_t n : counted) {
            total += n;
        }
        // Counts are summed over threads because which thread stores a row first is a matter of
        // timing; only the total is fixed.
        EXPECT_EQ(total, expected.size());
        EXPECT_EQ(table.getSize(), expected.size());
        std::vector<Pair> stored = scanAll(table);
        std::sort(stored.begin(), stored.end());
        EXPECT_TRUE(stored == expected) << "the content is the set of all appended rows";
    }
}

// Rows wait in their batch until it is full or flushed; a flush refused by the memory limit keeps the rows not
// stored, and a later flush stores exactly those.
TEST(PartitionBatchesTest, RowsAreStoredByFullBatchesAndFlushAndSurviveARefusedFlush) {
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR_TYPES, 4);
    PartitionBatches batches(table);
    std::vector<Pair> rows;
    for (int64_t i = 0; i < 600; i++) {
        rows.emplace_back(i, 3 * i);
    }
    DataChunk chunk = pairSlice(rows, 0, rows.size());
    EXPECT_EQ(batches.append(chunk), 0u) << "no partition's batch is full yet";
    EXPECT_EQ(table.getSize(), 0u);
    EXPECT_FALSE(batches.empty());
    DataChunk again = pairSlice(rows, 0, rows.size());
    // The same 600 rows again: whether dropped or left waiting, they must not fill a batch or
    // count as stored.
    EXPECT_EQ(batches.append(again), 0u);

    // Room for the partitions' slot arrays, not for their row blocks.
    manager.setLimit(manager.getUsedMemory() + 4 * PartitionedPRLHashTable::PARTITION_CAPACITY * 8);
    testing_support::expectRaises<GenericException>(
        [&] { batches.flush(); },
        "Could not allocate block of " + std::to_string(DistinctRowTable::FIRST_BLOCK_SIZE + 8) + " bytes");
    // Even after the refused flush, the size must match what a scan returns.
    EXPECT_EQ(scanAll(table).size(), table.getSize());
    EXPECT_FALSE(batches.empty());
    // The number of rows stored before the refusal is measured here and not assumed, as it depends
    // on how far the flush got.
    const uint64_t storedBefore = table.getSize();

    manager.setLimit(BufferManager::NO_LIMIT);
    // 1200 rows were appended but 600 are distinct. The second flush must count only those the
    // first one did not store, each once.
    EXPECT_EQ(batches.flush(), rows.size() - storedBefore);
    EXPECT_TRUE(batches.empty());
    std::vector<Pair> stored = scanAll(table);
    std::sort(stored.begin(), stored.end());
    EXPECT_TRUE(stored == rows);
}

// A thread remembers the rows its batches took lately, from one PartitionBatches to the next, and drops repeats
// before they reach a batch. A row it drops must be one the table holds or a live batch will store: the memory
// holds only while the same table (and generation) is filled, and a PartitionBatches that ends without storing
// its rows leaves nothing remembered.
TEST(PartitionBatchesTest, RowsRememberedAcrossBatchesAreRowsTheTableHolds) {
    std::vector<Pair> first;
    std::vector<Pair> second;
    for (int64_t i = 0; i < 3000; i++) {
        first.emplace_back(i % 97, i);
        // Even i repeats a row of first, odd i does not: i = 2 gives (2, 2) in both lists, while i
        // = 1 gives (1, 1) and (1, 1000001). So 1500 of the 3000 rows are new if first is stored.
        second.emplace_back(i % 97, i + (i % 2 == 0 ? 0 : 1000000)); // half of them rows of `first`
    }
    // The sum covers only rows stored while appending; those still waiting are counted by the
    // caller's flush.
    auto appendAll = [](PartitionBatches& batches, const std::vector<Pair>& rows) {
        uint64_t added = 0;
        for (uint64_t start = 0; start < rows.size(); start += STANDARD_VECTOR_SIZE) {
            DataChunk chunk = pairSlice(rows, start, std::min<uint64_t>(STANDARD_VECTOR_SIZE, rows.size() - start));
            added += batches.append(chunk);
        }
        return added;
    };
    // What happens between the two tasks. Each step other than NOTHING makes the remembered rows
    // invalid in its own way.
    enum class Between { NOTHING, CLEAR, CLEAR_AND_REFILL_OTHER_ROWS, FIRST_NOT_FLUSHED };
    struct Case {
        const char* name;
        Between between;
        uint64_t newInSecond;
    };
    const Case cases[] = {
        {"a later task meets the rows of the one before", Between::NOTHING, 1500},
        {"the table was cleared: every row is new again", Between::CLEAR, 3000},
        {"cleared and refilled with other rows", Between::CLEAR_AND_REFILL_OTHER_ROWS, 3000},
        {"the first task ended without storing its rows", Between::FIRST_NOT_FLUSHED, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        PartitionedPRLHashTable table(manager, PAIR_TYPES, 64);
        {
            // The block ends this object before the second task begins. In the unflushed case it
            // is destroyed with its rows still waiting, and what the thread remembers of them must
            // go with it.
            PartitionBatches batches(table);
            // Fewer rows than a batch holds in every partition: nothing is stored before the flush.
            EXPECT_EQ(appendAll(batches, first), 0u);
            if (c.between != Between::FIRST_NOT_FLUSHED) {
                EXPECT_EQ(batches.flush(), first.size());
            }
        }
        if (c.between == Between::CLEAR || c.between == Between::CLEAR_AND_REFILL_OTHER_ROWS) {
            table.clear();
        }
        if (c.between == Between::CLEAR_AND_REFILL_OTHER_ROWS) {
            // These rows do not occur in second, so the table is filled again yet holds nothing
            // the thread remembers. A check that only asked whether the table is empty would miss
            // this.
            DataChunk other = pairChunk({{-1, -1}, {-2, -2}});
            table.addChunk(other);
        }
        // 3000 when nothing happened, 2 after the refill, and 0 in the other two cases.
        const uint64_t before = table.getSize();
        PartitionBatches batches(table);
        uint64_t added = appendAll(batches, second);
        added += batches.flush();
        EXPECT_EQ(added, c.newInSecond);
        // In the first case this is 3000 + 1500 = 4500. A repeat dropped on outdated memory would
        // make both this and the count above too small.
        EXPECT_EQ(table.getSize(), before + c.newInSecond);
        std::set<Pair> expected(second.begin(), second.end());
        // Only here are the rows of first still in the table; the other cases cleared them or did
        // not store them.
        if (c.between == Between::NOTHING) {
            expected.insert(first.begin(), first.end());
        }
        std::vector<Pair> stored = scanAll(table);
        std::set<Pair> storedSet(stored.begin(), stored.end());
        // Checks for presence only, since the refilled table also holds two other rows. Surplus
        // rows are caught by the size check above.
        for (const Pair& row : expected) {
            EXPECT_TRUE(storedSet.count(row)) << row.first << ", " << row.second;
        }
    }
}

// Two PartitionBatches alive on one thread, filling one table with the same rows: each row is stored and counted
// once, whichever of them remembers rows.
TEST(PartitionBatchesTest, TwoBatchesOfOneThreadStoreEachRowOnce) {
    std::vector<Pair> rows;
    for (int64_t i = 0; i < 5000; i++) {
        // Evaluated from left to right, so the first column is (i % 2500) % 13. Rows i and i +
        // 2500 are equal, which leaves 2500 distinct rows out of 5000.
        rows.emplace_back(i % 2500 % 13, i % 2500);
    }
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR_TYPES, 64);
    PartitionBatches one(table);
    PartitionBatches two(table);
    uint64_t added = 0;
    for (uint64_t start = 0; start < rows.size(); start += STANDARD_VECTOR_SIZE) {
        const uint64_t n = std::min<uint64_t>(STANDARD_VECTOR_SIZE, rows.size() - start);
        DataChunk chunk = pairSlice(rows, start, n);
        added += one.append(chunk);
        // The same slice goes to both objects, so each distinct row is offered four times in all.
        DataChunk again = pairSlice(rows, start, n);
        added += two.append(again);
    }
    added += one.flush();
    // The second flush meets rows the first has just stored and must count only those that are
    // still missing.
    added += two.flush();
    EXPECT_EQ(added, 2500u);
    EXPECT_EQ(table.getSize(), 2500u);
}

TEST(PartitionBatchesTest, OnlyFixedWidthRowsAreBatched) {
    EXPECT_TRUE(PartitionBatches::supports(PAIR_TYPES));
    EXPECT_TRUE(PartitionBatches::supports({LogicalTypeId::DOUBLE, LogicalTypeId::INTEGER}));
    // One column of variable width is enough to rule batching out, and so is an empty column list.
    EXPECT_FALSE(PartitionBatches::supports({LogicalTypeId::BIGINT, LogicalTypeId::STRING}));
    EXPECT_FALSE(PartitionBatches::supports({}));
}

namespace {

using zelkor::table_fixtures::Row;

// A value of the column's own type: x for integers, x / 4 for floating types, "s<x>" padded past the inline
// length for strings.
Value valueOf(const LogicalType& type, int64_t x) {
    // The Value must have the column's own type, so x is narrowed here and has to fit. Types
    // without a case of their own get a 64-bit integer.
    switch (type.getPhysicalType()) {
    case PhysicalType::UTINYINT: return Value(static_cast<uint8_t>(x));
    case PhysicalType::SMALLINT: return Value(static_cast<int16_t>(x));
    case PhysicalType::INTEGER: return Value(static_cast<int32_t>(x));
    // Dividing by 4 is exact in binary for numbers of this size, so different x stay different.
    case PhysicalType::DOUBLE: return Value(static_cast<double>(x) / 4);
    case PhysicalType::STRING: return Value("a string long enough to live in the heap " + std::to_string(x));
    default: return Value(x);
    }
}

// A multiset, so a row stored twice appears twice and fails the comparison; a set would hide it.
std::multiset<std::string> storedRows(PartitionedPRLHashTable& table, const std::vector<LogicalType>& types) {
    std::multiset<std::string> rows;
    DataChunk out;
    out.initialize(types);
    for (uint64_t position = 0; position < table.getSize(); position += STANDARD_VECTOR_SIZE) {
        out.reset();
        table.scan(position, out, STANDARD_VECTOR_SIZE);
        for (const std::string& row : zelkor::table_fixtures::rowTexts(out)) {
            rows.insert(row);
        }
    }
    return rows;
}

} // namespace

// Chunks inserted by one thread are looked up in one walk over all their partitions and only the rows missing are
// stored. Whatever the row width (a padded last word, columns at odd offsets, rows of more words than the common
// widths, or columns compared value by value), the table must hold each distinct row once and report it new once,
// at its first occurrence, as gathering the same rows in batches does: rows repeat within a chunk and across
// chunks, differ in one column only (the last, in the padded word, too), and some chunks reach their columns
// through a selection.
TEST(PartitionedPRLHashTableTest, ChunksLookedUpAcrossPartitionsStoreWhatBatchesStore) {
    struct Case {
        const char* name;
        std::vector<LogicalType> types;
    };
    const std::vector<Case> cases = {
        {"two BIGINTs", {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT}},
        {"INTEGER and SMALLINT, a padded word", {LogicalTypeId::INTEGER, LogicalTypeId::SMALLINT}},
        {"UTINYINT, BIGINT, INTEGER at odd offsets", {LogicalTypeId::UTINYINT, LogicalTypeId::BIGINT,
                                                      LogicalTypeId::INTEGER}},
        {"five BIGINTs", std::vector<LogicalType>(5, LogicalType(LogicalTypeId::BIGINT))},
        {"BIGINT and DOUBLE, compared by value", {LogicalTypeId::BIGINT, LogicalTypeId::DOUBLE}},
        {"BIGINT and a long string", {LogicalTypeId::BIGINT, LogicalTypeId::STRING}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded anew for each case, so every set of column types gets the same sequence of domain
        // rows.
        std::mt19937_64 random(31);
        // Row v of the domain: column 0 is v / 8, the last column v % 8 in its integer's top byte, the others
        // v: pairs of rows differ in one column only, some only in the last byte a row's columns fill.
        auto rowOf = [&](int64_t v) {
            Row row;
            for (uint64_t col = 0; col < c.types.size(); col++) {
                const PhysicalType physical = c.types[col].getPhysicalType();
                // The last column takes the top-byte form unless it is a DOUBLE or STRING, which
                // get v like the middle columns.
                const bool topByte = col + 1 == c.types.size() && physical != PhysicalType::DOUBLE &&
                                     physical != PhysicalType::STRING;
                // For a SMALLINT the shift is 8 bits, for an INTEGER 24 and for a BIGINT 56; v % 8
                // is at most 7, so the sign bit stays clear. With two BIGINTs, v = 8 gives (1, 0)
                // and v = 9 gives (1, 1 << 56), which differ in the last byte alone.
                const int64_t x = topByte ? (v % 8) << (8 * (getPhysicalTypeSize(physical) - 1))
                                          : (col == 0 ? v / 8 : v);
                row.push_back(valueOf(c.types[col], x));
            }
            return row;
        };
        BufferManager manager;
        BufferManager batchManager;
        PartitionedPRLHashTable table(manager, c.types, 64);
        PartitionedPRLHashTable batched(batchManager, c.types, 64);
        // Null for types that cannot be batched; the comparison with the second table is then left
        // out.
        auto batches = PartitionBatches::supports(c.types) ? std::make_unique<PartitionBatches>(batched) : nullptr;
        std::set<std::string> seen;
        uint64_t reported = 0;
        for (uint64_t chunkIndex = 0; chunkIndex < 12; chunkIndex++) {
            std::vector<Row> rows;
            std::vector<int64_t> domainRows;
            // Chunks 0, 3, 6 and 9 have 1500 rows, the others 40 + 50 per index, such as 90 for
            // chunk 1. All sizes are even, so halving them below loses no row.
            const uint64_t n = chunkIndex % 3 == 0 ? 1500 : 40 + chunkIndex * 50;
            for (uint64_t i = 0; i < n; i++) {
                // Drawn from 2000 domain rows, so repeats occur within chunks and between them.
                // The bound also keeps v / 8 at 249 or less, which fits a UTINYINT first column.
                domainRows.push_back(static_cast<int64_t>(random() % 2000));
                rows.push_back(rowOf(domainRows.back()));
            }
            DataChunk chunk = zelkor::table_fixtures::makeChunk(c.types, rows);
            if (chunkIndex % 2 == 1) {
                // Every other row through a selection over the chunk.
                SelectionVector sel(n / 2);
                for (uint64_t k = 0; k < n / 2; k++) {
                    sel.set(k, static_cast<sel_t>(2 * k + 1));
                    // domainRows is compacted in step with the selection, so entry k describes row
                    // k of the sliced chunk. In place this works because 2k + 1 lies ahead of k:
                    // no entry is overwritten before it is read.
                    domainRows[k] = domainRows[2 * k + 1];
                }
                chunk.slice(sel, n / 2);
            }
            // The eight rows of one v / 8 share a hash: they meet in one walk and are told apart by their values.
            Vector hashes(LogicalType(LogicalTypeId::HASH), std::max<uint64_t>(chunk.count, STANDARD_VECTOR_SIZE));
            for (uint64_t i = 0; i < chunk.count; i++) {
                // The hash depends only on the row's v, so equal rows hash alike in all chunks;
                // otherwise a repeat could land in another partition and be stored again.
                FlatVector::getData<uint64_t>(hashes)[i] = 1 + static_cast<uint64_t>(domainRows[i] / 8) * 7919;
            }
            // Taken after slicing, so the texts are those of the selected rows and their indexes
            // match the ones the table reports.
            std::vector<std::string> texts = zelkor::table_fixtures::rowTexts(chunk);
            std::set<std::string> firstHere;
            std::vector<sel_t> expectedNew;
            for (uint64_t i = 0; i < texts.size(); i++) {
                // Rows from earlier chunks are ruled out first, then repeats within this one,
                // which leaves the first occurrence of each new row in rising order.
                if (!seen.count(texts[i]) && firstHere.insert(texts[i]).second) {
                    expectedNew.push_back(static_cast<sel_t>(i));
                }
            }
            std::vector<sel_t> reportedNew = insertReportingNew(table, chunk, &hashes);
            // The table reports by partition while the expectation is in chunk order.
            std::sort(reportedNew.begin(), reportedNew.end());
            EXPECT_EQ(reportedNew, expectedNew) << "chunk " << chunkIndex;
            reported += reportedNew.size();
            // Merged only after the comparison, so that seen means stored before this chunk while
            // expectedNew is built.
            seen.insert(firstHere.begin(), firstHere.end());
            if (batches) {
                // No hashes are passed here, so the rows may lie in other partitions than in the
                // first table. The two are therefore compared by content and not by order.
                batches->append(chunk);
            }
        }
        if (batches) {
            // Rows still waiting are not in the table yet, so the flush must precede the
            // comparison.
            batches->flush();
        }
        EXPECT_EQ(table.getSize(), seen.size());
        EXPECT_EQ(reported, seen.size());
        const std::multiset<std::string> stored = storedRows(table, c.types);
        // Every distinct text must occur exactly once: the right side comes from a set, so a
        // second copy in the table would not match.
        EXPECT_EQ(stored, std::multiset<std::string>(seen.begin(), seen.end()));
        if (batches) {
            EXPECT_EQ(storedRows(batched, c.types), stored);
        }
    }
}
