/*
 * Checks that a snapshot of a distinct table fixes which rows a paged read returns, even when rows
 * are added between the snapshot and the read. The fixture fills a table chunk by chunk, takes the
 * snapshot, adds more rows, then pages through with the old snapshot. The same steps run for the
 * full relation and for the delta.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine_fixtures.hpp"

namespace zelkor {
namespace {

using namespace engine_testing;

// The upper bound is excluded, so numbered(3000, 5000) gives 2000 rows. The second column is three
// times the first, which lets a reader notice values of different rows mixed together.
Rows numbered(int32_t from, int32_t to) {
    Rows rows;
    for (int32_t v = from; v < to; v++) {
        rows.push_back({Value(v), Value(v * 3)});
    }
    return rows;
}

class DistinctSnapshotReadTest : public EngineTest {
protected:
    static void addTo(PartitionedPRLHashTable& table, const Rows& rows) {
        // Rows go in as chunks of at most 1024: 3000 rows make chunks of 1024, 1024 and 952.
        for (uint64_t first = 0; first < rows.size(); first += 1024) {
            Rows part(rows.begin() + first, rows.begin() + std::min<uint64_t>(rows.size(), first + 1024));
            auto chunk = makeChunk(table.getTypes(), part);
            table.addChunk(*chunk);
        }
    }

    // First column of every row read through the snapshot, 1024 rows a page; fails on a row read twice.
    static std::set<int32_t> readSnapshot(PredicateTables& p, const std::vector<uint64_t>& snapshot,
                                          ScanSource source) {
        std::set<int32_t> seen;
        // The end of the paging comes from the snapshot and not from the table's size, which may
        // have grown since.
        const uint64_t rows = PartitionedPRLHashTable::snapshotRows(snapshot);
        for (uint64_t offset = 0; offset < rows; offset += 1024) {
            DataChunk page = p.getChunkFromDistinct(offset, 1024, snapshot, source);
            // Only the last page may be short: for 3000 rows the offsets 0, 1024 and 2048 give
            // 1024, 1024 and 952.
            EXPECT_EQ(page.count, std::min<uint64_t>(1024, rows - offset));
            for (uint64_t r = 0; r < page.count; r++) {
                const int32_t v = page.getValue(0, r).getValueUnsafe<int32_t>();
                EXPECT_EQ(page.getValue(1, r).getValueUnsafe<int32_t>(), v * 3);
                EXPECT_TRUE(seen.insert(v).second) << "row " << v << " read twice";
            }
        }
        return seen;
    }
};

// Rows 0..2999 are stored (for DELTA: they form the delta) when the snapshot is taken; 2000 more then arrive in
// the table read. Paging through the snapshot gives exactly the first 3000 rows, none of the later ones.
TEST_F(DistinctSnapshotReadTest, PagesThroughTheSnapshotWhileTheTableGrows) {
    struct Case {
        std::string name;
        ScanSource source;
    };
    for (const Case& c : {Case{"full relation", ScanSource::FULL}, Case{"delta", ScanSource::DELTA}}) {
        // A predicate for each case keeps the rows of the first out of the second.
        PredicateTables& p = distinctTables("p_" + c.name);
        addTo(*p.getPartitionedPRLHashTable(), numbered(0, 3000));
        if (c.source == ScanSource::DELTA) {
            p.setRecursive(true);
            p.initializeDelta();
            ASSERT_TRUE(p.hasDelta());
        }
        // The snapshot must be taken between the two additions. It has one entry for each
        // partition.
        const std::vector<uint64_t> snapshot = p.getDistinctSnapshot(c.source);
        ASSERT_EQ(snapshot.size(), PredicateTables::DISTINCT_PARTITIONS) << c.name;
        ASSERT_EQ(PartitionedPRLHashTable::snapshotRows(snapshot), 3000u) << c.name;
        PartitionedPRLHashTable& read = *p.getPartitionedPRLHashTable();
        addTo(read, numbered(3000, 5000));
        ASSERT_EQ(read.getSize(), 5000u) << c.name;

        std::set<int32_t> expected;
        for (int32_t v = 0; v < 3000; v++) {
            expected.insert(v);
        }
        EXPECT_EQ(readSnapshot(p, snapshot, c.source), expected) << c.name;
        // Offset 3000 is the snapshot's end, so the page is empty although the table now holds
        // 5000 rows.
        DataChunk beyond = p.getChunkFromDistinct(3000, 1024, snapshot, c.source);
        EXPECT_EQ(beyond.count, 0u) << c.name;
    }
}

} // namespace
} // namespace zelkor
