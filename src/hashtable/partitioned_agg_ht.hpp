#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/aggregate_hash_table.hpp"
#include "hashtable/distinct_row_table.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "storage/buffer_manager.hpp"

namespace zelkor {

class AggregateFunction;
class ClientContext;

// Groups and aggregate states of one aggregate predicate, radix-partitioned by the group hash so that a
// group lives in exactly one partition table (each under its own lock) and the partitions can be
// concatenated without key comparisons when the table is finalised.
class PartitionedAggHT {
public:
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
    // Adds input rows straight to the partitions (drops rows seen before when distinct). Thread-safe.
    void addChunk(DataChunk& chunk);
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

    std::vector<LogicalType> getPayloadsTypes() const;
    std::vector<LogicalType> getGroupTypes() const { return groupTypes; }
    // The number of groups: the merged table's, else the sum over the partition tables.
    uint64_t getSize() const;
    uint64_t getPartitionCount() const { return partitionCount; }
    // Slots a partition table starts with.
    uint64_t partitionCapacity() const;
    bool checkGroups(const std::vector<uint64_t>& columns) const;
    bool checkPayload(const std::vector<uint64_t>& columns, const std::vector<AggregateFunction*>& functions) const;
    void setDistinct(bool value) { distinct = value; }
    bool isDistinct() const { return distinct; }
    bool isFinalized() const { return finalized.load(std::memory_order_acquire); }
    uint64_t partitionOf(uint64_t hash) const { return partitionOfHash(hash, radixShift); }
    AggregatePRLHashTable* getMergedTable() const { return mergedTable.get(); }

private:
    void finalizeOnce();

    BufferManager& bufferManager;
    std::unique_ptr<AggregatePRLHashTable> mergedTable;
    std::vector<std::unique_ptr<AggregatePRLHashTable>> partitionTables;
    uint64_t partitionCount;
    std::atomic<bool> finalized{false};
    std::vector<std::unique_ptr<DistinctRowTable>> distinctTables;
    std::mutex tableMutex;
    std::unique_ptr<std::mutex[]> partitionMutexes;
    std::atomic<bool> initialized{false};
    uint64_t radixShift;
    std::vector<uint64_t> groupColumns;
    std::vector<LogicalType> groupTypes;
    std::vector<uint64_t> payloadColumns;
    std::vector<LogicalType> payloadTypes;
    std::vector<AggregateFunction*> aggregates;
    uint64_t expectedGroups;
    std::vector<LogicalType> inputTypes;
    bool distinct = false;
};

} // namespace zelkor
