#pragma once

#include <cstdint>
#include <vector>

#include "core/data_chunk.hpp"

namespace zelkor {

class PredicateTables;

// Walks the stored rows of a predicate a chunk at a time, for the operators that pair every input chunk with
// all of them: a plain predicate's stored chunks by reference, a distinct predicate's table in scans of at most
// 1024 rows into the cursor's own chunk. A task makes one cursor and restarts it for every input chunk.
class StoredRowsCursor {
public:
    // Loads the predicate's pending facts and sets up the chunk. For a distinct predicate the partition sizes
    // are taken here, once per task: another pipeline may insert into the table while this task reads it, and
    // the rows it adds are not read by this task, nor do they move the rows that are.
    void initialize(PredicateTables& tables);
    bool isInitialized() const { return initialized; }
    // Makes `current` the next piece of stored rows; false, with `current` empty, when none is left.
    bool next();
    // Back to the first stored row.
    void restart();

    DataChunk current;
    // The next stored chunk (plain) or table row (distinct) to load.
    uint64_t nextStored = 0;

private:
    PredicateTables* tables = nullptr;
    bool distinct = false;
    bool initialized = false;
    // Distinct: each partition's rows when the task began, and their sum. Plain: each stored chunk's rows then.
    std::vector<uint64_t> partitionRows;
    uint64_t snapshotRows = 0;
    std::vector<uint64_t> storedCounts;
};

} // namespace zelkor
