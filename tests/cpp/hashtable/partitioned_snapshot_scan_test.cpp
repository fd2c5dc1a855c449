#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "hashtable/partitioned_prl_hash_table.hpp"
#include "test_support.hpp"

using namespace zelkor;

namespace {

const std::vector<LogicalType> KEY_TYPES = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};

// A hash chosen for a key value: spreads values over the partitions and lets a test name a key's partition.
uint64_t keyHash(int64_t value) { return static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ULL + 1; }

// The smallest hash at or above `from` that falls into partition p.
uint64_t hashInPartition(const PartitionedPRLHashTable& table, uint64_t p, uint64_t from) {
    for (uint64_t h = from;; h++) {
        if (table.partitionOf(h) == p) {
            return h;
        }
    }
}

// Inserts rows (v, -v) under the given hashes.
void insertWithHashes(PartitionedPRLHashTable& table, const std::vector<int64_t>& values,
                      const std::vector<uint64_t>& hashValues) {
    DataChunk chunk;
    chunk.initialize(KEY_TYPES);
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    for (uint64_t i = 0; i < values.size(); i++) {
        FlatVector::getData<int64_t>(chunk.columns[0])[i] = values[i];
        FlatVector::getData<int64_t>(chunk.columns[1])[i] = -values[i];
        FlatVector::getData<uint64_t>(hashes)[i] = hashValues[i];
    }
    chunk.count = values.size();
    table.addChunk(hashes, chunk);
}

// Inserts each value into the partition named beside it.
void insertIntoPartitions(PartitionedPRLHashTable& table, const std::vector<std::pair<int64_t, uint64_t>>& rows) {
    std::vector<int64_t> values;
    std::vector<uint64_t> hashes;
    for (const auto& [value, partition] : rows) {
        values.push_back(value);
        hashes.push_back(hashInPartition(table, partition, static_cast<uint64_t>(value) * 7919 + 1));
    }
    insertWithHashes(table, values, hashes);
}

// First column of the chunk's rows; checks that the second column is the row's own.
std::vector<int64_t> firstColumn(const DataChunk& chunk) {
    std::vector<int64_t> values;
    for (uint64_t r = 0; r < chunk.count; r++) {
        int64_t v = chunk.getValue(0, r).getValueUnsafe<int64_t>();
        EXPECT_EQ(chunk.getValue(1, r).getValueUnsafe<int64_t>(), -v) << "row " << r << " is torn";
        values.push_back(v);
    }
    return values;
}

// A scan from `position` of at most n rows and the first-column values it must give.
struct ScanCase {
    std::string name;
    uint64_t position;
    uint64_t n;
    std::vector<int64_t> expected;
};

// Runs every case through scan(position, out, n) into an empty chunk of KEY_TYPES.
template <class Scan> void expectScans(const std::vector<ScanCase>& cases, Scan scan) {
    for (const ScanCase& c : cases) {
        DataChunk out;
        out.initialize(KEY_TYPES);
        out.count = 0;
        EXPECT_EQ(scan(c.position, out, c.n), c.expected.size()) << c.name;
        EXPECT_EQ(firstColumn(out), c.expected) << c.name;
    }
}

class SnapshotScan : public ::testing::Test {
protected:
    BufferManager bufferManager;
};

// Partition 0 holds 1, 2, 3 and partition 2 holds 20..24 when the snapshot is taken; rows then added to
// partitions 0, 1 and 2 would shift every global position of an unbounded scan from partition 1 on.
TEST_F(SnapshotScan, ReadsTheSnapshotRowsAtFixedPositionsWhileRowsAreAdded) {
    PartitionedPRLHashTable table(bufferManager, KEY_TYPES, 4);
    insertIntoPartitions(table, {{1, 0}, {20, 2}, {2, 0}, {21, 2}, {22, 2}, {3, 0}, {23, 2}, {24, 2}});
    const std::vector<uint64_t> snapshot = table.getPartitionsSize();
    ASSERT_EQ(snapshot, (std::vector<uint64_t>{3, 0, 5, 0}));
    ASSERT_EQ(PartitionedPRLHashTable::snapshotRows(snapshot), 8u);
    insertIntoPartitions(table, {{4, 0}, {10, 1}, {11, 1}, {25, 2}, {30, 3}});
    ASSERT_EQ(table.getSize(), 13u);

    expectScans(
        {
            {"everything", 0, 1024, {1, 2, 3, 20, 21, 22, 23, 24}},
            {"from the last row of partition 0", 2, 1024, {3, 20, 21, 22, 23, 24}},
            {"across the partition border, bounded by n", 2, 2, {3, 20}},
            {"first rows of partition 2", 3, 3, {20, 21, 22}},
            {"last snapshot row only", 7, 1024, {24}},
            {"at the snapshot's end", 8, 1024, {}},
            {"beyond the snapshot", 12, 1024, {}},
            {"no rows asked", 0, 0, {}},
        },
        [&](uint64_t position, DataChunk& out, uint64_t n) { return table.scan(position, out, n, snapshot); });
}

// Ranges name rows of a few partitions from some start on (a recursion's delta); positions count through the
// ranges in their order, and rows added to the partitions beyond a range are not read.
TEST_F(SnapshotScan, ReadsTheRowsOfRangesInTheirOrder) {
    PartitionedPRLHashTable table(bufferManager, KEY_TYPES, 4);
    insertIntoPartitions(table, {{1, 0}, {2, 0}, {3, 0}, {10, 1}, {20, 2}, {21, 2}, {22, 2}, {30, 3}});
    using Range = PartitionedPRLHashTable::PartitionRange;
    const std::vector<Range> ranges = {{0, 1, 2}, {2, 2, 1}, {3, 0, 1}};
    insertIntoPartitions(table, {{4, 0}, {23, 2}, {31, 3}});
    expectScans(
        {
            {"everything", 0, 1024, {2, 3, 22, 30}},
            {"from inside the first range", 1, 1024, {3, 22, 30}},
            {"across a range border, bounded by n", 1, 2, {3, 22}},
            {"the last range only", 3, 1024, {30}},
            {"at the ranges' end", 4, 1024, {}},
        },
        [&](uint64_t position, DataChunk& out, uint64_t n) { return table.scan(position, out, n, ranges); });
    DataChunk out;
    out.initialize(KEY_TYPES);
    out.count = 0;
    EXPECT_THROW(table.scan(0, out, 1024, std::vector<Range>{{1, 1, 1}}), GenericException)
        << "a range past the partition's rows";
    EXPECT_THROW(table.scan(0, out, 1024, std::vector<Range>{{7, 0, 1}}), GenericException)
        << "a partition the table does not have";
}

// A reader of the partitions that moved reads the mask with no insertion running: every partition whose count
// moved since the last take must be in it, and a take starts the next set empty.
TEST_F(SnapshotScan, ChangedPartitionsNameEveryPartitionThatTookRows) {
    struct Case {
        std::string name;
        uint64_t partitions;
        std::vector<std::pair<int64_t, uint64_t>> rows; // inserted after the first take
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"one row", 4, {{5, 2}}, PartitionedPRLHashTable::changeBit(2)},
        {"rows of three partitions", 4, {{5, 0}, {6, 3}, {7, 3}, {8, 1}}, 0b1011},
        {"rows already stored change nothing", 4, {{1, 0}, {2, 1}}, 0},
        {"a partition past the 64th sets bit p % 64", 128, {{5, 70}, {6, 3}},
         PartitionedPRLHashTable::changeBit(6) | PartitionedPRLHashTable::changeBit(3)},
    };
    for (const Case& c : cases) {
        PartitionedPRLHashTable table(bufferManager, KEY_TYPES, c.partitions);
        insertIntoPartitions(table, {{1, 0}, {2, 1}});
        EXPECT_NE(table.takeChangedPartitions(), 0u) << c.name;
        EXPECT_EQ(table.takeChangedPartitions(), 0u) << c.name << ": a take empties the set";
        insertIntoPartitions(table, c.rows);
        EXPECT_EQ(table.takeChangedPartitions(), c.expected) << c.name;
    }
    // A cleared table's partitions all moved.
    PartitionedPRLHashTable table(bufferManager, KEY_TYPES, 4);
    insertIntoPartitions(table, {{1, 0}});
    table.takeChangedPartitions();
    table.clear();
    EXPECT_EQ(table.takeChangedPartitions() & 0b1111, 0b1111u);
}

TEST_F(SnapshotScan, AppendsAfterRowsTheChunkAlreadyHolds) {
    PartitionedPRLHashTable table(bufferManager, KEY_TYPES, 4);
    insertIntoPartitions(table, {{1, 0}, {2, 1}, {3, 3}});
    const std::vector<uint64_t> snapshot = table.getPartitionsSize();
    DataChunk out;
    out.initialize(KEY_TYPES);
    out.count = 0;
    ASSERT_EQ(table.scan(0, out, 1, snapshot), 1u);
    insertIntoPartitions(table, {{9, 0}});
    EXPECT_EQ(table.scan(1, out, 1024, snapshot), 3u);
    EXPECT_EQ(firstColumn(out), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(SnapshotScan, RefusesASnapshotThatDoesNotFitTheTable) {
    PartitionedPRLHashTable table(bufferManager, KEY_TYPES, 4);
    insertIntoPartitions(table, {{1, 0}, {2, 2}});
    struct Case {
        std::string name;
        std::vector<uint64_t> snapshot;
    };
    const std::vector<Case> cases = {
        {"wrong partition count", {1, 0, 1}},
        {"more rows than a partition holds", {1, 0, 2, 0}},
        {"rows in an absent partition", {1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        DataChunk out;
        out.initialize(KEY_TYPES);
        out.count = 0;
        EXPECT_THROW(table.scan(0, out, 1024, c.snapshot), GenericException) << c.name;
    }
}

// One writer adds rows while readers page through snapshots: every page sees whole rows, and each snapshot reads exactly the first snapshot[p] rows of
// every partition p, each once, in partition order. Partitions grow new row blocks, block directories and slot
// arrays meanwhile, and readers take no lock.
TEST_F(SnapshotScan, ReadersOfSnapshotsSeeExactPrefixesDuringInsertion) {
    constexpr uint64_t PARTITIONS = 4;
    constexpr int64_t INITIAL = 5120; // whole insert chunks, so creation order matches the reference
    constexpr int64_t TOTAL = 120000;
    PartitionedPRLHashTable table(bufferManager, KEY_TYPES, PARTITIONS);
    auto insertRange = [](PartitionedPRLHashTable& table, int64_t from, int64_t to) {
        for (int64_t first = from; first < to; first += 512) {
            std::vector<int64_t> values;
            std::vector<uint64_t> hashes;
            for (int64_t v = first; v < std::min(to, first + 512); v++) {
                values.push_back(v);
                hashes.push_back(keyHash(v));
            }
            insertWithHashes(table, values, hashes);
        }
    };
    // The values of each partition in creation order, from the same insertions made alone.
    std::vector<std::vector<int64_t>> byPartition(PARTITIONS);
    {
        PartitionedPRLHashTable reference(bufferManager, KEY_TYPES, PARTITIONS);
        insertRange(reference, 0, TOTAL);
        DataChunk out;
        out.initialize(KEY_TYPES);
        for (uint64_t position = 0; position < reference.getSize(); position += 1024) {
            out.count = 0;
            reference.scan(position, out, 1024);
            for (int64_t v : firstColumn(out)) {
                byPartition[reference.partitionOf(keyHash(v))].push_back(v);
            }
        }
    }
    insertRange(table, 0, INITIAL);

    std::atomic<bool> writing{true};
    std::atomic<uint64_t> snapshotsRead{0};
    std::vector<std::string> failures(3);
    std::vector<std::thread> readers;
    for (uint64_t t = 0; t < failures.size(); t++) {
        readers.emplace_back([&, t] {
            DataChunk out;
            out.initialize(KEY_TYPES);
            do {
                const std::vector<uint64_t> snapshot = table.getPartitionsSize();
                const uint64_t rows = PartitionedPRLHashTable::snapshotRows(snapshot);
                std::vector<uint64_t> seen(PARTITIONS, 0);
                uint64_t lastPartition = 0;
                for (uint64_t position = 0; position < rows && failures[t].empty(); position += 1024) {
                    out.reset();
                    out.count = 0;
                    const uint64_t n = table.scan(position, out, 1024, snapshot);
                    if (n != std::min<uint64_t>(1024, rows - position)) {
                        failures[t] = "page at " + std::to_string(position) + " has " + std::to_string(n) + " rows";
                    }
                    const auto* first = FlatVector::getData<int64_t>(out.columns[0]);
                    const auto* second = FlatVector::getData<int64_t>(out.columns[1]);
                    for (uint64_t r = 0; r < n && failures[t].empty(); r++) {
                        const uint64_t p = table.partitionOf(keyHash(first[r]));
                        if (second[r] != -first[r]) {
                            failures[t] = "torn row " + std::to_string(first[r]);
                        } else if (p < lastPartition || seen[p] >= snapshot[p] ||
                                   byPartition[p][seen[p]] != first[r]) {
                            failures[t] = "row " + std::to_string(first[r]) + " of partition " + std::to_string(p) +
                                          " read as its row " + std::to_string(seen[p]);
                        }
                        lastPartition = p;
                        seen[p]++;
                    }
                }
                if (failures[t].empty() && seen != snapshot) {
                    failures[t] = "a snapshot was not read whole";
                }
                if (rows < static_cast<uint64_t>(INITIAL)) {
                    failures[t] = "a snapshot lost initial rows";
                }
                snapshotsRead++;
            } while (writing.load() && failures[t].empty());
        });
    }
    insertRange(table, INITIAL, TOTAL);
    writing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_GE(snapshotsRead.load(), failures.size());
    EXPECT_EQ(table.getSize(), static_cast<uint64_t>(TOTAL));
}

} // namespace
