// The marks of a request: what a failed request rolls back to (the pending facts and types, the stored rows), and
// a recursion's set mark with the end of a request: a bag predicate that a recursion made a set holds its rows in
// a distinct table for that request only, and gets them back as chunks when the request ends.

#include <algorithm>

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/row_table_slices.hpp"

namespace zelkor {

PredicateTables::PendingMark PredicateTables::markPending() const {
    PendingMark mark;
    mark.factCount = factCount;
    mark.rangeFactCount = rangeFacts.size();
    mark.types = types;
    mark.internal = predicate->isInternal();
    mark.edb = predicate->isEdb();
    mark.solved = predicate->isSolved();
    mark.distinct = predicate->isDistinct();
    return mark;
}

void PredicateTables::restorePending(const PendingMark& mark) {
    std::lock_guard<std::mutex> guard(mutex);
    if (factCount > mark.factCount) {
        factValues.resize(mark.factCount * types.size());
        factCount = mark.factCount;
    }
    if (rangeFacts.size() > mark.rangeFactCount) {
        rangeFacts.resize(mark.rangeFactCount);
    }
    unmetFacts.clear();
    awaitingFloat.store(false, std::memory_order_release);
    typedByRangesOfNoValue = false;
    typesBeforeFacts.clear();
    if (types != mark.types) {
        types = mark.types;
        bumpChanges();
    }
    predicate->setInternal(mark.internal);
    predicate->setEdb(mark.edb);
    predicate->setSolved(mark.solved);
    pendingFacts.store(factCount > 0 || !rangeFacts.empty(), std::memory_order_release);
}

PredicateTables::RowMark PredicateTables::markRows() {
    std::lock_guard<std::mutex> guard(mutex);
    keepSetAside = true;
    hasSetAside = false;
    setAsideChunks.clear();
    setAsideDistinct.reset();
    rowMarkHadDistinct = distinctTable != nullptr;
    rowsAsRequestStarted = !holdsNoRow();
    typesAsRequestStarted = types;
    // Types that an earlier request's ranges of no value gave are the column's now.
    typedByRangesOfNoValue = false;
    RowMark mark;
    mark.chunks.reserve(chunkCollection.chunks.size());
    for (const auto& chunk : chunkCollection.chunks) {
        mark.chunks.emplace_back(chunk.get(), chunk->count);
    }
    mark.types = types;
    mark.changeCounter = getChangeCounter();
    mark.hadDistinct = distinctTable != nullptr;
    if (distinctTable) {
        mark.distinctPartitions = distinctTable->getPartitionsSize();
    }
    mark.chunksInDistinct = chunksInDistinct;
    mark.hadAggregate = aggregateTable != nullptr;
    return mark;
}

void PredicateTables::restoreRows(const RowMark& mark) {
    endRecursion();
    if (!mark.hadAggregate) {
        aggregateTable.reset();
    }
    // The failed request may have planned a join table, marked as holding today's rows, that it never filled:
    // none of them is trusted after it.
    joinRLHashTables.clear();
    joinHashTables.clear();
    if (getChangeCounter() == mark.changeCounter && types == mark.types) {
        releaseSetAside();
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    std::unique_ptr<PartitionedPRLHashTable> setAsideTable;
    if (hasSetAside) {
        // The rows as a conversion found them, of the mark's types: the converted ones and their additions go.
        chunkCollection.chunks.swap(setAsideChunks);
        chunkCollection.types = mark.types;
        setAsideTable = std::move(setAsideDistinct);
        if (setAsideTable) {
            distinctTable.swap(setAsideTable);
        }
    }
    // The chunks of the mark, in their order, cut back to their row counts; chunks added since are dropped. Moved
    // within the vector, so that a rollback after running out of memory needs none.
    auto& chunks = chunkCollection.chunks;
    uint64_t kept = 0;
    uint64_t rows = 0;
    for (const auto& [chunk, count] : mark.chunks) {
        for (uint64_t i = kept; i < chunks.size(); i++) {
            if (chunks[i].get() == chunk) {
                chunks[i]->count = std::min(chunks[i]->count, count);
                rows += chunks[i]->count;
                std::swap(chunks[kept], chunks[i]);
                kept++;
                break;
            }
        }
    }
    while (chunks.size() > kept) {
        chunks.pop_back();
    }
    chunkCollection.count = rows;
    if (chunkCollection.types != mark.types) {
        for (auto& chunk : chunkCollection.chunks) {
            chunk->cast(mark.types);
        }
        chunkCollection.types = mark.types;
    }
    setAsideChunks.clear();
    setAsideTable.reset();
    hasSetAside = false;
    keepSetAside = false;
    // A distinct table is rebuilt from the rows it held: its partitions only grew since, so those rows are the
    // first ones of each partition. Untouched since the mark, it is kept as it is.
    std::unique_ptr<PartitionedPRLHashTable> restored;
    if (mark.hadDistinct && distinctTable) {
        if (distinctTable->getTypes() == mark.types &&
            distinctTable->getPartitionsSize() == mark.distinctPartitions) {
            restored = std::move(distinctTable);
        } else if (distinctTable->getTypes() == mark.types) {
            restored = makeRowTable(mark.types);
            forEachSlice(*distinctTable, &mark.distinctPartitions,
                         [&](DataChunk& slice) { restored->addChunk(slice); });
        } else {
            restored = convertRowTable(context->getBufferManager(), *distinctTable, mark.types);
        }
    }
    distinctTable = std::move(restored);
    distinctView.store(distinctTable.get(), std::memory_order_release);
    chunksInDistinct = std::min<uint64_t>(mark.chunksInDistinct, chunkCollection.chunks.size());
    lastInDistinct = nullptr;
    types = mark.types;
    bumpChanges();
}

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

void PredicateTables::releaseSetAside() noexcept {
    std::lock_guard<std::mutex> guard(mutex);
    keepSetAside = false;
    hasSetAside = false;
    rowMarkHadDistinct = false;
    setAsideChunks.clear();
    setAsideDistinct.reset();
}

} // namespace zelkor
