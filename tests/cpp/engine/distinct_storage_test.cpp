/*
 * Exercises the distinct storage of a predicate: duplicates are dropped on append, and a recursive
 * predicate also has a delta, the rows an iteration reads. The usual order is setRecursive,
 * initializeDelta, then appends each followed by mergeDelta, which turns the rows added since the
 * last rotation into the next delta, and finally endRecursion. Two numbers must be kept apart:
 * getDeltaCount counts new rows as they are appended, while getCount with ScanSource::DELTA is the
 * size of the delta being read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine_fixtures.hpp"

namespace zelkor {
namespace {

using namespace engine_testing;

const LogicalType INTEGER_TYPE(LogicalTypeId::INTEGER);
const LogicalType BIGINT_TYPE(LogicalTypeId::BIGINT);

Row pair(int32_t a, int32_t b) { return {Value(a), Value(b)}; }

class DistinctStorageTest : public EngineTest {
protected:
    // The append may cut the chunk down to its new rows, and this helper throws the chunk away.
    // Tests that look at the cut chunk call appendInDistinctHT themselves.
    void add(PredicateTables& p, const Rows& rows) {
        auto chunk = makeChunk(p.getTypes(), rows);
        p.appendInDistinctHT(*chunk);
    }
    // The rows a reader of the delta gets, page after page.
    static Rows deltaRows(PredicateTables& p) {
        Rows rows;
        // One snapshot serves the total and every page, so all pages describe the same set of
        // rows.
        const std::vector<uint64_t> snapshot = p.getDistinctSnapshot(ScanSource::DELTA);
        const uint64_t total = PartitionedPRLHashTable::snapshotRows(snapshot);
        for (uint64_t offset = 0; offset < total; offset += STANDARD_VECTOR_SIZE) {
            Rows page = chunkRows(p.getChunkFromDistinct(offset, STANDARD_VECTOR_SIZE, snapshot, ScanSource::DELTA));
            rows.insert(rows.end(), page.begin(), page.end());
        }
        EXPECT_EQ(rows.size(), p.getCount(ScanSource::DELTA));
        // Rows come back by partition and not by insertion, so they are sorted before tests
        // compare them.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The same as a pipeline's scan reads it, page after page into one reused chunk.
    static Rows scannedDeltaRows(PredicateTables& p) {
        Rows rows;
        DistinctScanChunk into;
        const uint64_t total = p.getCount(ScanSource::DELTA);
        for (uint64_t offset = 0; offset < total; offset += STANDARD_VECTOR_SIZE) {
            // No snapshot is handed over here, unlike in deltaRows. The chunk still holds the
            // previous page, so the count checked next must be that of this page alone.
            p.scanDistinct(offset, STANDARD_VECTOR_SIZE, {}, ScanSource::DELTA, into);
            EXPECT_EQ(into.rows.count, std::min<uint64_t>(STANDARD_VECTOR_SIZE, total - offset));
            Rows page = chunkRows(into.rows);
            rows.insert(rows.end(), page.begin(), page.end());
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// Covers duplicates inside one chunk and across chunks: three rows with (1,2) twice store two, and
// the same chunk again stores none.
TEST_F(DistinctStorageTest, ChunkAddedTwiceKeepsTheCount) {
    PredicateTables& p = distinctTables("p");
    add(p, {pair(1, 2), pair(2, 3), pair(1, 2)});
    EXPECT_EQ(p.getCount(), 2u);
    add(p, {pair(1, 2), pair(2, 3), pair(1, 2)});
    EXPECT_EQ(p.getCount(), 2u);
    EXPECT_EQ(tableRows(*p.getPartitionedPRLHashTable()), (Rows{pair(1, 2), pair(2, 3)}));
}

TEST_F(DistinctStorageTest, DistinctFactsDropDuplicates) {
    PredicateTables& p = tables("p", 1);
    p.getPredicate()->setDistinct();
    for (int v : {1, 1, 2, 2, 2, 3}) {
        p.addFactRow({Value(int32_t(v))});
    }
    // Facts added row by row reach the distinct table here: 1,1,2,2,2,3 leaves three rows.
    p.initializeChunks();
    EXPECT_TRUE(p.hasDistinctTable());
    EXPECT_EQ(p.getCount(), 3u);
}

TEST_F(DistinctStorageTest, RowsStoredBeforeThePredicateBecameDistinctAreKept) {
    PredicateTables& p = tables("p", 2);
    p.addFactRow(pair(1, 2));
    p.addFactRow(pair(1, 2));
    p.initializeChunks();
    auto derived = makeChunk(p.getTypes(), {pair(5, 6)});
    p.appendInChunkCollection(*derived);
    // A later request makes p the head of a recursive rule.
    p.getPredicate()->setDistinct();
    // Asking for the table after the predicate became distinct brings over what plain storage
    // held. The two copies of (1,2) become one row and the derived (5,6) stays.
    EXPECT_EQ(tableRows(*p.getPartitionedPRLHashTable()), (Rows{pair(1, 2), pair(5, 6)}));
    EXPECT_EQ(p.getCount(), 2u);
}

TEST_F(DistinctStorageTest, RecursiveAppendSlicesChunkToNewRowsAndCountsThem) {
    PredicateTables& p = distinctTables("p");
    add(p, {pair(1, 1), pair(2, 2)});
    p.setRecursive(true);
    p.initializeDelta();
    EXPECT_EQ(deltaRows(p), (Rows{pair(1, 1), pair(2, 2)})) << "iteration 0 reads every row held at the stratum's start";

    auto chunk = makeChunk(p.getTypes(), {pair(1, 1), pair(3, 3), pair(2, 2), pair(4, 4), pair(5, 5)});
    // The append changes the caller's chunk: of its five rows (1,1) and (2,2) are known, so three
    // remain. A caller can pass on the chunk as the newly derived rows.
    p.appendInDistinctHT(*chunk);
    // The new rows come in partition order.
    Rows fresh = chunkRows(*chunk);
    std::sort(fresh.begin(), fresh.end());
    EXPECT_EQ(fresh, (Rows{pair(3, 3), pair(4, 4), pair(5, 5)}));
    EXPECT_EQ(p.getDeltaCount(), 3u);
    EXPECT_EQ(p.getCount(ScanSource::FULL), 5u);
    EXPECT_EQ(deltaRows(p), (Rows{pair(1, 1), pair(2, 2)})) << "rows added meanwhile are not read as the delta";

    auto known = makeChunk(p.getTypes(), {pair(1, 1), pair(4, 4)});
    p.appendInDistinctHT(*known);
    // The chunk's size alone therefore does not tell that nothing was new. The delta count, which
    // stays at 3, does.
    EXPECT_EQ(known->count, 2u) << "a chunk of known rows keeps its rows";
    EXPECT_EQ(p.getDeltaCount(), 3u);
    p.mergeDelta();
    EXPECT_EQ(deltaRows(p), (Rows{pair(3, 3), pair(4, 4), pair(5, 5)}));
}

TEST_F(DistinctStorageTest, DeltaLifecycleOverOneStratum) {
    PredicateTables& p = distinctTables("p");
    p.setRecursive(true);
    p.initializeDelta();
    EXPECT_EQ(p.getCount(ScanSource::DELTA), 0u) << "no rows yet: an empty delta";
    add(p, {pair(1, 2)});
    EXPECT_EQ(p.getDeltaCount(), 1u);

    // Planning again sets the counter from 1 back to 0 but does not lose (1,2): the row is stored
    // and still waits for the next rotation.
    p.initializeDelta();
    EXPECT_EQ(p.getDeltaCount(), 0u) << "a second planning resets the counter";
    EXPECT_EQ(p.getCount(ScanSource::DELTA), 0u) << "and keeps the delta";

    p.mergeDelta();
    EXPECT_EQ(deltaRows(p), (Rows{pair(1, 2)}));
    DataChunk deltaChunk = p.getChunkFromDistinct(0, STANDARD_VECTOR_SIZE, ScanSource::DELTA);
    EXPECT_EQ(chunkRows(deltaChunk), (Rows{pair(1, 2)}));

    // Nothing was added since the last rotation, so the delta becomes empty while the full
    // relation keeps its row.
    p.mergeDelta();
    EXPECT_EQ(p.getCount(ScanSource::DELTA), 0u) << "two rotations without an iteration leave the delta empty";

    p.endRecursion();
    EXPECT_FALSE(p.isRecursive());
    EXPECT_FALSE(p.hasDelta());
    EXPECT_EQ(p.getDeltaCount(), 0u);
    // With the recursion over, a delta read falls back to the full relation, hence 1 and not 0.
    EXPECT_EQ(p.getCount(ScanSource::DELTA), 1u) << "after the stratum every reader sees the full relation";
}

// Each rotation makes the rows added since the last one the delta: rows read once never come back, known rows
// added again are not new.
TEST_F(DistinctStorageTest, EachRotationReadsOnlyTheRowsAddedSinceTheLast) {
    PredicateTables& p = distinctTables("p");
    p.setRecursive(true);
    p.initializeDelta();
    add(p, {pair(1, 2), pair(3, 4)});
    p.mergeDelta();
    ASSERT_EQ(deltaRows(p), (Rows{pair(1, 2), pair(3, 4)}));

    add(p, {pair(5, 6)});
    p.mergeDelta();
    EXPECT_EQ(deltaRows(p), (Rows{pair(5, 6)}));

    add(p, {pair(7, 8), pair(1, 2)});
    // Rotating does not reset the counter, so it adds up over the passes: 2, then 1, then 1 make
    // 4.
    EXPECT_EQ(p.getDeltaCount(), 4u) << "(1,2) is known: only (7,8) is new";
    p.mergeDelta();
    EXPECT_EQ(deltaRows(p), (Rows{pair(7, 8)}));
    EXPECT_EQ(p.getCount(), 4u);
}

// Rotations of passes of every size, with passes that add nothing and rows known already: both readers of the
// delta get exactly the rows the pass added, its ranges name only partitions that hold some, in partition order,
// and a pass of a few rows reads no partition count beyond those it touched.
TEST_F(DistinctStorageTest, EveryRotationsDeltaIsThePassesNewRows) {
    PredicateTables& p = distinctTables("p");
    p.setRecursive(true);
    p.initializeDelta();
    // The zeros give rotations without new rows, two of them in a row, and the large sizes sit
    // next to tiny ones so that leftovers of a big delta would show up in a small one.
    const std::vector<uint64_t> passSizes = {1, 0, 3, 700, 2, 0, 0, 5000, 1, 64, 1};
    int32_t next = 0;
    for (uint64_t pass = 0; pass < passSizes.size(); pass++) {
        Rows added;
        Rows fresh;
        for (uint64_t i = 0; i < passSizes[pass]; i++) {
            // The number goes on rising over all passes, so a row made here has not been stored
            // before.
            added.push_back(pair(next, -next));
            fresh.push_back(pair(next, -next));
            next++;
        }
        // Rows of earlier passes come again and are not new.
        if (next > 3) {
            // Half of next is below next, so this row was already made. At next = 4 it is (2,-2)
            // from the same pass, and at next = 706 it is (353,-353) from the pass before. A pass
            // of size 0 may thus still append one known row.
            added.push_back(pair(next / 2, -(next / 2)));
        }
        for (uint64_t offset = 0; offset < added.size(); offset += STANDARD_VECTOR_SIZE) {
            Rows slice(added.begin() + static_cast<std::ptrdiff_t>(offset),
                       added.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(added.size(), offset + STANDARD_VECTOR_SIZE)));
            add(p, slice);
        }
        // The counter is compared after the rotation and the scan, and before deltaRows, which
        // asks for a snapshot itself.
        const uint64_t snapshotsBefore = p.getPartitionedPRLHashTable()->getSnapshotsTaken();
        p.mergeDelta();
        std::sort(fresh.begin(), fresh.end());
        EXPECT_EQ(scannedDeltaRows(p), fresh) << "pass " << pass;
        EXPECT_EQ(p.getPartitionedPRLHashTable()->getSnapshotsTaken(), snapshotsBefore)
            << "pass " << pass << ": the rotation or the scan read every partition's count";
        EXPECT_EQ(deltaRows(p), fresh) << "pass " << pass;
        uint64_t rangeRows = 0;
        for (uint64_t r = 0; r < p.deltaRanges.size(); r++) {
            const auto& range = p.deltaRanges[r];
            EXPECT_GT(range.rows, 0u) << "pass " << pass;
            // A range must agree with the start and end kept for its partition, since both
            // describe the same delta.
            EXPECT_EQ(range.start, p.deltaStarts[range.partition]) << "pass " << pass;
            EXPECT_EQ(range.start + range.rows, p.deltaEnds[range.partition]) << "pass " << pass;
            if (r > 0) {
                // Strictly rising partition numbers also rule out a partition listed twice.
                EXPECT_LT(p.deltaRanges[r - 1].partition, range.partition) << "pass " << pass;
            }
            rangeRows += range.rows;
        }
        EXPECT_EQ(rangeRows, fresh.size()) << "pass " << pass;
        // The rotation leaves the count of new rows standing, so it is cleared by hand before the
        // next pass.
        p.resetDeltaCount();
    }
}

TEST_F(DistinctStorageTest, PendingFactsJoinTheFirstDelta) {
    PredicateTables& p = distinctTables("p");
    p.addFactRow(pair(7, 8));
    p.setRecursive(true);
    // The fact is still pending when the delta is set up, so this call has to store it first for
    // iteration 0 to read it.
    p.initializeDelta();
    EXPECT_EQ(deltaRows(p), (Rows{pair(7, 8)}));
}

TEST_F(DistinctStorageTest, MergeDeltaOnPlainPredicateDoesNothing) {
    PredicateTables& p = tables("plain", 1);
    // Rotating a predicate that is not distinct must not create the distinct table as a side
    // effect.
    p.mergeDelta();
    EXPECT_FALSE(p.hasDistinctTable());
    EXPECT_FALSE(p.hasDelta());
}

TEST_F(DistinctStorageTest, ChunksFromDistinctCoverEveryRowOnceInSlices) {
    PredicateTables& p = distinctTables("p");
    Rows rows;
    for (int i = 0; i < 2500; i++) {
        rows.push_back(pair(i, -i));
    }
    // The 2500 rows are added in steps of 1000, 1000 and 500, while reading uses pages of
    // STANDARD_VECTOR_SIZE.
    for (uint64_t start = 0; start < rows.size(); start += 1000) {
        add(p, Rows(rows.begin() + start, rows.begin() + std::min<uint64_t>(start + 1000, rows.size())));
    }
    Rows seen;
    for (uint64_t offset = 0; offset < p.getCount(); offset += STANDARD_VECTOR_SIZE) {
        DataChunk chunk = p.getChunkFromDistinct(offset, STANDARD_VECTOR_SIZE);
        EXPECT_LE(chunk.count, STANDARD_VECTOR_SIZE);
        Rows part = chunkRows(chunk);
        seen.insert(seen.end(), part.begin(), part.end());
    }
    std::sort(seen.begin(), seen.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(seen, rows);
    // An offset equal to the row count is allowed and gives an empty chunk.
    EXPECT_EQ(p.getChunkFromDistinct(p.getCount(), STANDARD_VECTOR_SIZE).count, 0u);
    // Asking for more rows than a chunk holds gives one full chunk, never a write past it.
    EXPECT_EQ(p.getChunkFromDistinct(0, p.getCount()).count, STANDARD_VECTOR_SIZE);
}

TEST_F(DistinctStorageTest, ConcurrentRecursiveAppendsCountEachNewRowOnce) {
    PredicateTables& p = distinctTables("p");
    p.setRecursive(true);
    p.initializeDelta();
    constexpr int THREADS = 4;
    constexpr int ROWS = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        // The worker number is captured by value because the loop goes on changing it while
        // threads start.
        workers.emplace_back([&p, t] {
            // Every worker derives every row, in its own order.
            for (int start = 0; start < ROWS; start += 500) {
                Rows rows;
                for (int i = 0; i < 500; i++) {
                    // Worker 1 starts at 1250 and wraps round at 5000, so the workers overlap in
                    // different orders. Each row is offered four times, yet the counts below must
                    // be 5000 and not 20000.
                    int v = (start + i + t * 1250) % ROWS;
                    rows.push_back(pair(v, v % 7));
                }
                // Each thread builds a chunk of its own, since the append may cut it down.
                auto chunk = makeChunk({INTEGER_TYPE, INTEGER_TYPE}, rows);
                p.appendInDistinctHT(*chunk);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // The counts are read only after all workers have been joined.
    EXPECT_EQ(p.getDeltaCount(), uint64_t(ROWS));
    EXPECT_EQ(p.getCount(), uint64_t(ROWS));
    p.mergeDelta();
    EXPECT_EQ(p.getCount(ScanSource::DELTA), uint64_t(ROWS));
}

// Converted rows move to the partitions of their new hashes: the next iteration reads every row, which derives
// the same facts as the delta would.
TEST_F(DistinctStorageTest, CastConvertsTheTableAndReadsEveryRowAsTheDelta) {
    PredicateTables& p = distinctTables("p");
    add(p, {pair(1, 2)});
    p.setRecursive(true);
    p.initializeDelta();
    add(p, {pair(3, 4)});
    // Before the cast the delta is (1,2) and (3,4) waits for a rotation. Afterwards both rows are
    // read as the delta.
    p.castEntirePredicateTable({BIGINT_TYPE, BIGINT_TYPE});
    auto big = [](int64_t a, int64_t b) { return Row{Value(a), Value(b)}; };
    EXPECT_EQ(tableRows(*p.getPartitionedPRLHashTable()), (Rows{big(1, 2), big(3, 4)}));
    EXPECT_EQ(deltaRows(p), (Rows{big(1, 2), big(3, 4)}));
    // The converted table still drops duplicates of converted rows.
    auto again = makeChunk(p.getTypes(), {big(3, 4), big(5, 6)});
    p.appendInDistinctHT(*again);
    EXPECT_EQ(p.getCount(), 3u);
    // The cast keeps the counter: (3,4) counted 1 before it, and (5,6) makes it 2.
    EXPECT_EQ(p.getDeltaCount(), 2u);
    p.mergeDelta();
    // The row (3,4) was already part of the delta after the cast, so the rotation brings only
    // (5,6).
    EXPECT_EQ(deltaRows(p), (Rows{big(5, 6)}));
}

} // namespace
} // namespace zelkor
