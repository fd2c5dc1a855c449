#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/column_value_range.hpp"
#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/aggregate_hash_table.hpp"
#include "hashtable/distinct_row_table.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "rowformat/row_data_collection.hpp"
#include "rowformat/row_layout.hpp"
#include "storage/memory/buffer_manager.hpp"

namespace zelkor {

class AggregateFunction;
class ClientContext;

// Input rows of a distinct aggregate that one sink task collected and nobody has deduplicated yet: copies in row
// blocks of the input's layout, one list of blocks per partition, and stored rows referenced where they are. Only
// its task touches it until it is handed over.
class PendingAggregateRows {
public:
    uint64_t getCount() const { return count; }

private:
    friend class PartitionedAggHT;
    struct Block {
        uint8_t* rows = nullptr;
        uint64_t count = 0;
        uint64_t capacity = 0;
    };
    // A chunk of stored rows left in place: its columns' elements, and its row numbers ordered by partition
    // (partition p's are rows[bounds[p]] to rows[bounds[p + 1] - 1]). All three live in the arenas.
    struct ReferencedChunk {
        const uint8_t* const* columns = nullptr;
        const uint16_t* bounds = nullptr;
        const uint16_t* rows = nullptr;
    };
    // bytes carved from the current arena, or from a new one when they do not fit.
    uint8_t* take(BufferManager& bufferManager, uint64_t bytes);
    // Keeps a referenced column's buffers until the rows are built (consecutive chunks often share them).
    void keep(uint64_t column, const Vector& vector);

    std::vector<std::vector<Block>> partitions;
    std::vector<ReferencedChunk> referenced;
    // Rows per partition, copied or referenced.
    std::vector<uint64_t> partitionRows;
    // The partition of each row of the chunk at hand, and where each partition's row numbers end.
    std::vector<uint32_t> rowPartitions;
    std::vector<uint16_t> partitionEnds;
    std::vector<std::shared_ptr<VectorDataMngr>> keptBuffers;
    // Per column, the buffer and the string heap kept last.
    std::vector<std::pair<const VectorDataMngr*, const VectorDataMngr*>> lastKept;
    // The memory of every block: the partitions' blocks are carved one after another from arenas that double in
    // size up to a huge page, so that blocks waste no page and a task that sees few rows holds little.
    std::vector<std::unique_ptr<BufferHandle>> arenas;
    uint8_t* arenaNext = nullptr;
    uint64_t arenaLeft = 0;
    // Long strings of the rows.
    std::unique_ptr<RowDataCollection> stringHeap;
    uint64_t count = 0;
};

// Groups and aggregate states of one aggregate predicate, radix-partitioned by the group hash so that a
// group lives in exactly one partition table (each under its own lock) and the partitions can be
// concatenated without key comparisons when the table is finalised.
//
// A distinct aggregate takes its rows in two phases, so that no thread ever waits for another and the rows are
// held once: each sink task scatters its rows into partitioned blocks of its own (addChunk with pending rows), or,
// for rows of a stored relation, notes per chunk which of its rows belong to which partition, and hands them over
// when it ends; build then deduplicates and aggregates the partitions in parallel, each in a small table of one
// thread, and releases the blocks as it goes. Since every row of a group falls into the group's partition, a row
// seen twice always meets its copy there.
class PartitionedAggHT {
public:
    // The most slots of an aggregate table whose slot array fits the least it is given, a row block's frame (a
    // power of two of 16-byte slots): one doubling more takes a frame twice as large, half of it idle.
    static constexpr uint64_t FRAME_SLOTS = uint64_t(1)
                                            << (63 - __builtin_clzll(PRLHashTable::BLOCK_SIZE / sizeof(HTEntry64)));

    PartitionedAggHT(ClientContext& context, std::vector<uint64_t> groupColumns, std::vector<uint64_t> payloadColumns,
                     std::vector<AggregateFunction*> aggregates, uint64_t expectedGroups, uint64_t partitionCount);
    // The same on a buffer manager alone (the context supplies nothing else).
    PartitionedAggHT(BufferManager& bufferManager, std::vector<uint64_t> groupColumns,
                     std::vector<uint64_t> payloadColumns, std::vector<AggregateFunction*> aggregates,
                     uint64_t expectedGroups, uint64_t partitionCount);
    PartitionedAggHT(const PartitionedAggHT&) = delete;
    PartitionedAggHT& operator=(const PartitionedAggHT&) = delete;
    ~PartitionedAggHT();

    // Takes the input types from the first chunk (once).
    void initialize(DataChunk& chunk);
    // Distinct aggregates: adds input rows to a task's pending rows, partitioned by their group hash (the whole
    // row's without group columns). The table is not changed; pending rows of different tasks may be filled at once.
    // With `stored`, the caller vouches that the chunk's elements stay as they are until build (the columns of a
    // stored relation that nothing writes meanwhile): rows of FLAT columns are then referenced, not copied.
    void addChunk(DataChunk& chunk, PendingAggregateRows& pending, bool stored = false);
    // Hands a task's pending rows over to the table, leaving them empty. Thread-safe.
    void combinePending(PendingAggregateRows& pending);
    // Deduplicates and aggregates every row handed over, partitions in parallel on the engine's worker count, and
    // releases the rows. Rows come in one pass: once built, the table takes no more of them.
    void build();
    // Creates partition p's tables when absent; the caller holds partition p's lock.
    void ensurePartitionAggHt(uint64_t partition);
    // Folds a finished thread-local table with group columns into the partitions. Thread-safe.
    void combineLocalHt(std::unique_ptr<AggregatePRLHashTable> local);
    // Folds a finished table into one partition (partition 0 for global aggregates). Thread-safe.
    void merge(uint64_t partition, std::unique_ptr<AggregatePRLHashTable> table);
    // Concatenates the partitions into one table; no rows may be added afterwards.
    void finalize();

    // Lookups finalise the table first when needed. A table without groups has nothing to fetch (error).
    void fetchAggregates(Vector& result, uint64_t aggregateIndex);
    void fetchAggregates(Vector& hashes, DataChunk& keys, DataChunk& results, SelectionVector& found);
    // Up to count groups from global position on (partition order before finalize), with their aggregates.
    uint64_t scanWithAggregates(uint64_t position, DataChunk& groups, DataChunk& results, uint64_t count);
    // What the values of aggregate `aggregateIndex` hold over every group: read once the rows are in (a reader is
    // planned after the rule that fills the table has run) and kept until more rows come. Nothing is known of a
    // total that does not fit its type, which the reader refuses. Not while rows are being added.
    ColumnValueRange resultRange(uint64_t aggregateIndex);

    std::vector<LogicalType> getPayloadsTypes() const;
    std::vector<LogicalType> getGroupTypes() const { return groupTypes; }
    const std::vector<AggregateFunction*>& getAggregates() const { return aggregates; }
    // The number of groups: the merged table's, else the sum over the partition tables.
    uint64_t getSize() const;
    uint64_t getPartitionCount() const { return partitionCount; }
    // Slots a partition table starts with.
    uint64_t partitionCapacity() const;
    bool checkGroups(const std::vector<uint64_t>& columns) const;
    bool checkPayload(const std::vector<uint64_t>& columns, const std::vector<AggregateFunction*>& functions) const;
    // How many threads build uses (the engine's worker count where the table is made with a context).
    void setWorkerCount(uint64_t workers) { workerCount = workers == 0 ? 1 : workers; }
    void setDistinct(bool value) { distinct = value; }
    bool isDistinct() const { return distinct; }
    bool isFinalized() const { return finalized.load(std::memory_order_acquire); }
    uint64_t partitionOf(uint64_t hash) const { return partitionOfHash(hash, radixShift); }
    AggregatePRLHashTable* getMergedTable() const { return mergedTable.get(); }

private:
    void finalizeOnce();
    struct BuildScratch;
    // Deduplicates partition p's pending rows and aggregates the new ones.
    void buildPartition(uint64_t p, BuildScratch& scratch);
    // Deduplicates the scratch rows and aggregates the new ones into partition table.
    void addBuildRows(BuildScratch& scratch, AggregatePRLHashTable& table);
    // The scratch rows of sel into table: every aggregate, or only those listed.
    void addRows(BuildScratch& scratch, AggregatePRLHashTable& table, const SelectionVector& sel, uint64_t count,
                 const std::vector<uint64_t>* onlyAggregates);
    // Whether any of the n rows holds -0.0 in the column of an aggregate that tells it from 0.0.
    bool holdsNegativeZero(const VectorData rowData[], uint64_t n) const;
    // The repeats among the scratch rows (those not in fresh) that hold the other zero than their kept row where an
    // aggregate tells -0.0 from 0.0, into those aggregates alone: a repeat of a value changes no other aggregate,
    // and no extreme but a zero's.
    void addRepeatedZeros(BuildScratch& scratch, AggregatePRLHashTable& table, const VectorData rowData[],
                          const SelectionVector& fresh, uint64_t freshCount);
    // addChunk for a chunk whose rows can stay where they are; false (nothing done) when they cannot.
    bool referenceRows(DataChunk& chunk, PendingAggregateRows& pending);

    BufferManager& bufferManager;
    std::unique_ptr<AggregatePRLHashTable> mergedTable;
    std::vector<std::unique_ptr<AggregatePRLHashTable>> partitionTables;
    uint64_t partitionCount;
    std::atomic<bool> finalized{false};
    // Distinct aggregates: the rows handed over and not yet built, per partition, with their long strings.
    std::vector<std::vector<PendingAggregateRows::Block>> pendingBlocks;
    std::vector<PendingAggregateRows::ReferencedChunk> referencedChunks;
    std::vector<uint64_t> pendingPartitionRows;
    std::vector<std::shared_ptr<VectorDataMngr>> keptBuffers;
    std::vector<std::unique_ptr<BufferHandle>> pendingArenas;
    std::vector<std::unique_ptr<RowDataCollection>> pendingStrings;
    uint64_t pendingCount = 0;
    bool built = false;
    // The layout of pending rows: the input columns.
    RowLayout inputLayout;
    uint64_t workerCount = 1;
    std::mutex tableMutex;
    std::unique_ptr<std::mutex[]> partitionMutexes;
    std::atomic<bool> initialized{false};
    uint64_t radixShift;
    std::vector<uint64_t> groupColumns;
    std::vector<LogicalType> groupTypes;
    std::vector<uint64_t> payloadColumns;
    std::vector<LogicalType> payloadTypes;
    std::vector<AggregateFunction*> aggregates;
    // The aggregates that rank -0.0 below 0.0 (AggregateFunction::ranksEqualZeros).
    std::vector<uint64_t> zeroRankingAggregates;
    uint64_t expectedGroups;
    std::vector<LogicalType> inputTypes;
    bool distinct = false;
    // Counts the hand-overs of rows (and builds): a range read at one count holds while it stays.
    std::atomic<uint64_t> changes{0};
    struct ReadRange {
        uint64_t changes;
        ColumnValueRange range;
    };
    // Per aggregate, under tableMutex.
    std::vector<std::optional<ReadRange>> resultRanges;
};

} // namespace zelkor
