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
    // Loads the predicate's pending facts and sets up the chunk. For a distinct predicate the row count is
    // taken here, once per task: rows another pipeline adds later are not read by this task.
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
    // Distinct: the table's rows when the task began. Plain: each stored chunk's rows then.
    uint64_t snapshotRows = 0;
    std::vector<uint64_t> storedCounts;
};

} // namespace zelkor
