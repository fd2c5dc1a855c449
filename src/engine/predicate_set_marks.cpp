// A recursion's set mark and the end of a request: a bag predicate that a recursion made a set holds its rows in
// a distinct table for that request only, and gets them back as chunks when the request ends.

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"

namespace zelkor {

void PredicateTables::releaseSetIndexes() {
    // Facts still queued were this request's: they join the set first, while its table still takes rows.
    initializeChunks();
    std::lock_guard<std::mutex> guard(mutex);
    // A referencing join table names rows of the distinct table, which goes; the others were built from it. They
    // go first, so that their memory serves the chunks.
    joinRLHashTables.clear();
    joinHashTables.clear();
    if (distinctTable && !rowMarkHadDistinct) {
        distinctTable->releaseSlots();
    }
}

std::optional<ChunkCollection> PredicateTables::takeSetRows() {
    releaseSetIndexes();
    std::lock_guard<std::mutex> guard(mutex);
    if (!distinctTable) {
        return std::nullopt;
    }
    // The rollback of a failed request drops a distinct table its mark did not hold, without reading it: then
    // each partition is freed as soon as its rows are chunks, and the rows are never held twice over.
    const bool release = !rowMarkHadDistinct;
    const uint64_t threads = context ? context->getWorkerCount() : 1;
    std::vector<std::unique_ptr<DataChunk>> chunks = distinctTable->copyRowsToChunks(threads, release);
    std::optional<ChunkCollection> rows(std::in_place);
    for (auto& chunk : chunks) {
        rows->append(std::move(chunk));
    }
    rows->types = types;
    return rows;
}

void PredicateTables::endSetMark(std::optional<ChunkCollection> rows) noexcept {
    std::lock_guard<std::mutex> guard(mutex);
    predicate->clearDistinct();
    joinRLHashTables.clear();
    joinHashTables.clear();
    if (!distinctTable) {
        return;
    }
    if (rows) {
        chunkCollection = std::move(*rows);
    }
    distinctView.store(nullptr, std::memory_order_release);
    distinctTable.reset();
    chunksInDistinct = 0;
    lastInDistinct = nullptr;
    lastRowsInDistinct = 0;
    bumpChanges();
}

void PredicateTables::releaseSetAside() {
    std::lock_guard<std::mutex> guard(mutex);
    keepSetAside = false;
    hasSetAside = false;
    rowMarkHadDistinct = false;
    setAsideChunks.clear();
    setAsideDistinct.reset();
}

} // namespace zelkor
