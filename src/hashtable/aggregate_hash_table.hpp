#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/prl_hash_table.hpp"

namespace zelkor {

class AggregateFunction;
class AggregateStringHeap;

// Group-by table: rows of group columns followed by one aggregate state per aggregate function.
// Without group columns it is a global aggregate holding exactly one row (the first of its first block).
class AggregatePRLHashTable : public PRLHashTable {
public:
    // aggregates are not owned; aggregate k reads payload column k.
    AggregatePRLHashTable(BufferManager& bufferManager, std::vector<LogicalType> groupTypes, uint64_t capacity,
                          bool flag, std::vector<AggregateFunction*> aggregates);
    ~AggregatePRLHashTable() override;

    using PRLHashTable::addChunk;
    // hashes are those of the group columns; groups and payload describe the same rows.
    void addChunk(Vector& hashes, DataChunk& groups, DataChunk& payload);
    // Global aggregate: every payload row updates the single row.
    void addChunk(DataChunk& payload) override;
    // As addChunk, but only the listed aggregates take the rows; the others' states are left as they are. For
    // rows whose groups exist (a missing group would start with its other aggregates empty).
    void addChunk(Vector& hashes, DataChunk& groups, DataChunk& payload, const std::vector<uint64_t>& aggregateIndexes);

    // Finds or creates the groups of `count` (<= 1024) rows of another table of this layout (their addresses
    // and stored hashes) and merges their states in; the source states are not changed.
    void moveAndMergeStates(uint64_t count, Vector& sourceAddresses, Vector& hashes);
    // Merges every group of other by key; other is left as it was.
    void combine(AggregatePRLHashTable& other);
    // Appends the groups of other, which must all be absent here, without comparing keys: other's rows are
    // copied into the free tail of this table's last block and its other blocks are taken over. other is
    // left empty.
    void combineUnsafe(AggregatePRLHashTable& other);

    // Lookups (no group is created): found lists the rows whose group exists, in the order the probe met them,
    // addresses their rows; when not every row was found, keys and addresses are sliced by found. When every row
    // was found nothing is sliced, and row j of the addresses (and results) stays key row j, not found[j].
    void findAddresses(Vector& hashes, DataChunk& keys, SelectionVector& found, Vector& addresses,
                       uint64_t& foundCount);
    void fetchAggregates(Vector& hashes, DataChunk& keys, DataChunk& results, SelectionVector& found);
    void fetchAggregates(Vector& hashes, DataChunk& keys, Vector& result, uint64_t aggregateIndex,
                         SelectionVector& found);
    // Global aggregate.
    void fetchAggregates(DataChunk& results);
    void fetchAggregates(Vector& result, uint64_t aggregateIndex);

    // Groups from `position` on in creation order: up to `count` rows; returns how many.
    uint64_t scanEntries(uint64_t position, DataChunk& groups, Vector& addresses, uint64_t count);
    uint64_t scanWithAggregates(uint64_t position, DataChunk& groups, Vector& result, uint64_t aggregateIndex,
                                uint64_t count);
    uint64_t scanWithAggregates(uint64_t position, DataChunk& groups, DataChunk& results, uint64_t count);

    std::vector<LogicalType> getPayloadsTypes() const;
    const std::vector<AggregateFunction*>& getAggregates() const { return aggregates; }
    bool hasGroups() const { return !types.empty(); }

private:
    uint8_t* globalRow() const { return blockPointers.front(); }
    void createGlobalRow();
    // findAddresses for a fetch: the number of rows found (0 from an empty table), to which keys is cut.
    uint64_t fetchGroups(Vector& hashes, DataChunk& keys, SelectionVector& found, Vector& addresses);
    // Finalised aggregates of `count` rows at addresses into results (one column per aggregate).
    void finalizeInto(Vector& addresses, DataChunk& results, uint64_t count);
    void finalizeInto(Vector& addresses, Vector& result, uint64_t aggregateIndex, uint64_t count);
    void takeStringsOf(AggregatePRLHashTable& other);

    std::vector<AggregateFunction*> aggregates;
    // Long strings kept by "#min"/"#max" states; absent when no aggregate needs one.
    std::shared_ptr<AggregateStringHeap> aggregateHeap;
};

} // namespace zelkor
