#include "execution/stored_rows_cursor.hpp"

#include <algorithm>

#include "engine/predicate_tables.hpp"

namespace zelkor {

void StoredRowsCursor::initialize(PredicateTables& predicateTables) {
    tables = &predicateTables;
    tables->initializeChunks();
    distinct = tables->getPredicate()->isDistinct();
    std::vector<LogicalType> types = tables->getTypes();
    if (distinct) {
        PartitionedPRLHashTable& table = *tables->getPartitionedPRLHashTable();
        current.initialize(table.getTypes());
        partitionRows = table.getPartitionsSize();
        snapshotRows = PartitionedPRLHashTable::snapshotRows(partitionRows);
    } else {
        current.initializeEmpty(types);
        // Row counts as they are now: a chunk topped up later by another pipeline is read as it was here.
        std::lock_guard<std::mutex> guard(tables->mutex);
        storedCounts.clear();
        for (const auto& chunk : tables->chunkCollection.chunks) {
            storedCounts.push_back(chunk->count);
        }
    }
    current.count = 0;
    initialized = true;
}

bool StoredRowsCursor::next() {
    if (distinct) {
        current.count = 0;
        if (nextStored >= snapshotRows) {
            return false;
        }
        // Fresh buffers: the previous piece may still be read through the output handed downstream.
        current.reset();
        uint64_t n = std::min<uint64_t>(STANDARD_VECTOR_SIZE, snapshotRows - nextStored);
        uint64_t read = tables->getPartitionedPRLHashTable()->scan(nextStored, current, n, partitionRows);
        nextStored += read;
        return read > 0;
    }
    while (nextStored < storedCounts.size()) {
        uint64_t index = nextStored++;
        if (storedCounts[index] == 0) {
            continue;
        }
        // Under the predicate's lock: another pipeline may be appending to its collection.
        std::lock_guard<std::mutex> guard(tables->mutex);
        current.reference(*tables->chunkCollection.chunks[index]);
        current.count = storedCounts[index];
        return true;
    }
    current.count = 0;
    return false;
}

void StoredRowsCursor::restart() {
    nextStored = 0;
    current.count = 0;
}

} // namespace zelkor
