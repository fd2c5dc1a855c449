// A predicate's distinct storage and the semi-naive delta: the partitioned table of its rows, snapshots, and the
// delta merged and rotated pass by pass.
#include "engine/predicate_tables.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/type_dispatch.hpp"
#include "engine/client_context.hpp"
#include "engine/row_table_slices.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/string_typed_select.hpp"
#include "kernels/comparison/vector_comparison.hpp"
#include "program/atom.hpp"

namespace zelkor {

PartitionedPRLHashTable& PredicateTables::ensureDistinctTableLocked() {
    if (!distinctTable) {
        distinctTable = makeRowTable(types);
        distinctView.store(distinctTable.get(), std::memory_order_release);
    }
    return *distinctTable;
}

void PredicateTables::syncDistinctLocked() {
    PartitionedPRLHashTable& table = ensureDistinctTableLocked();
    auto& chunks = chunkCollection.chunks;
    // A copying append tops up the last chunk, and a chunk taken over whole goes before a partial last one: rows
    // added since the last sync lie from the chunk that was last then onwards. That chunk is read again unless it
    // is still last with the same rows; re-adding rows the table holds changes nothing.
    uint64_t first = std::min<uint64_t>(chunksInDistinct, chunks.size());
    if (first > 0 && !(first == chunks.size() && chunks[first - 1].get() == lastInDistinct &&
                       chunks[first - 1]->count == lastRowsInDistinct)) {
        first--;
    }
    for (uint64_t i = first; i < chunks.size(); i++) {
        DataChunk& chunk = *chunks[i];
        if (chunk.count == 0) {
            continue;
        }
        uint64_t before = table.getSize();
        table.addChunk(chunk);
        if (table.getSize() != before) {
            // Rows stored during a stratum belong to the next delta, which must then be read.
            if (inDelta) {
                deltaCount.fetch_add(table.getSize() - before, std::memory_order_acq_rel);
            }
            bumpChanges();
        }
    }
    chunksInDistinct = chunks.size();
    lastInDistinct = chunks.empty() ? nullptr : chunks.back().get();
    lastRowsInDistinct = chunks.empty() ? 0 : chunks.back()->count;
}

std::unique_ptr<PartitionedPRLHashTable>& PredicateTables::getPartitionedPRLHashTable() {
    initializeChunks();
    std::lock_guard<std::mutex> guard(mutex);
    syncDistinctLocked();
    return distinctTable;
}

PartitionedPRLHashTable& PredicateTables::distinctReadTable() {
    PartitionedPRLHashTable* table = distinctView.load(std::memory_order_acquire);
    if (!table) {
        std::lock_guard<std::mutex> guard(mutex);
        table = &ensureDistinctTableLocked();
    }
    return *table;
}

DataChunk PredicateTables::getChunkFromDistinct(uint64_t offset, uint64_t n, ScanSource source) {
    // A chunk holds at most STANDARD_VECTOR_SIZE rows; callers page through larger ranges.
    return getChunkFromDistinct(offset, n, getDistinctSnapshot(source), source);
}

void PredicateTables::deltaSizes(std::vector<uint64_t>& sizes) const {
    sizes.resize(deltaStarts.size());
    for (uint64_t p = 0; p < sizes.size(); p++) {
        sizes[p] = deltaEnds[p] - deltaStarts[p];
    }
}

std::vector<uint64_t> PredicateTables::getDistinctSnapshot(ScanSource source) {
    std::vector<uint64_t> snapshot;
    getDistinctSnapshot(source, snapshot);
    return snapshot;
}

void PredicateTables::getDistinctSnapshot(ScanSource source, std::vector<uint64_t>& snapshot) {
    PartitionedPRLHashTable& table = distinctReadTable();
    if (readStarts(source)) {
        deltaSizes(snapshot);
    } else {
        table.getPartitionsSize(snapshot);
    }
}

DataChunk PredicateTables::getChunkFromDistinct(uint64_t offset, uint64_t n, const std::vector<uint64_t>& snapshot,
                                                ScanSource source) {
    PartitionedPRLHashTable& table = distinctReadTable();
    DataChunk chunk;
    chunk.initialize(table.getTypes());
    chunk.count = 0;
    table.scan(offset, chunk, std::min(n, STANDARD_VECTOR_SIZE), snapshot, readStarts(source));
    return chunk;
}

void PredicateTables::scanDistinct(uint64_t offset, uint64_t n, const std::vector<uint64_t>& snapshot,
                                   ScanSource source, DistinctScanChunk& into, const std::vector<uint64_t>* starts) {
    PartitionedPRLHashTable& table = distinctReadTable();
    if (!into.rows.ownsItsBuffers() || !table.equalTypes(into.types)) {
        into.types = table.getTypes();
        into.rows.destroy();
        into.rows.initialize(into.types);
    }
    into.rows.count = 0;
    into.rows.capacity = STANDARD_VECTOR_SIZE;
    if (readStarts(source)) {
        table.scan(offset, into.rows, std::min(n, STANDARD_VECTOR_SIZE), deltaRanges);
        return;
    }
    table.scan(offset, into.rows, std::min(n, STANDARD_VECTOR_SIZE), snapshot, starts);
}

void PredicateTables::appendInDistinctHT(DataChunk& chunk) {
    if (chunk.count == 0) {
        return;
    }
    PartitionedPRLHashTable* table = distinctView.load(std::memory_order_acquire);
    if (!table) {
        std::lock_guard<std::mutex> guard(mutex);
        table = &ensureDistinctTableLocked();
    }
    if (recursive && inDelta) {
        // The new rows' positions go to an array on the stack first (a larger chunk's to the heap); only a chunk
        // that keeps some of its rows needs a selection of its own.
        sel_t onStack[STANDARD_VECTOR_SIZE];
        std::unique_ptr<sel_t[]> onHeap;
        sel_t* freshRows = onStack;
        if (chunk.count > STANDARD_VECTOR_SIZE) {
            onHeap = std::make_unique_for_overwrite<sel_t[]>(chunk.count);
            freshRows = onHeap.get();
        }
        SelectionVector fresh(freshRows);
        uint64_t freshCount = 0;
        table->addChunk(chunk, freshCount, fresh);
        if (freshCount == 0) {
            return;
        }
        if (freshCount < chunk.count) {
            SelectionVector kept(freshCount);
            std::copy_n(freshRows, freshCount, kept.data());
            chunk.slice(kept, freshCount);
        }
        deltaCount.fetch_add(freshCount, std::memory_order_acq_rel);
        bumpChanges();
        return;
    }
    uint64_t before = table->getSize();
    table->addChunk(chunk);
    if (table->getSize() != before) {
        bumpChanges();
    }
}

std::unique_ptr<PartitionBatches> PredicateTables::makeDistinctBatches(const std::vector<LogicalType>& rowTypes) {
    PartitionedPRLHashTable& table = distinctReadTable();
    if (!PartitionBatches::supports(rowTypes) || !table.equalTypes(rowTypes)) {
        return nullptr;
    }
    return std::make_unique<PartitionBatches>(table);
}

void PredicateTables::countStored(uint64_t added) {
    if (added == 0) {
        return;
    }
    if (recursive && inDelta) {
        deltaCount.fetch_add(added, std::memory_order_acq_rel);
    }
    bumpChanges();
}

void PredicateTables::appendInDistinctHT(DataChunk& chunk, PartitionBatches& batches) {
    countStored(batches.append(chunk));
}

void PredicateTables::flushDistinct(PartitionBatches& batches) { countStored(batches.flush()); }

void PredicateTables::initializeDelta() {
    deltaCount.store(0, std::memory_order_release);
    if (inDelta) {
        return;
    }
    // Facts still pending belong to the rows the first iteration reads.
    initializeChunks();
    std::lock_guard<std::mutex> guard(mutex);
    syncDistinctLocked();
    distinctTable->takeChangedPartitions();
    deltaEnds = distinctTable->getPartitionsSize();
    deltaStarts.assign(deltaEnds.size(), 0);
    rebuildDeltaRanges();
    rotatedGeneration = distinctTable->getGeneration();
    rotatedRows = distinctTable->getSize();
    rotations++;
    recursionStart = rotations;
    inDelta = true;
    deltaCount.store(0, std::memory_order_release);
}

void PredicateTables::rebuildDeltaRanges() {
    deltaRanges.clear();
    deltaRows = 0;
    for (uint64_t p = 0; p < deltaEnds.size(); p++) {
        if (deltaEnds[p] > deltaStarts[p]) {
            deltaRanges.push_back({p, deltaStarts[p], deltaEnds[p] - deltaStarts[p]});
            deltaRows += deltaEnds[p] - deltaStarts[p];
        }
    }
}

bool PredicateTables::rotateChangedPartitions(PartitionedPRLHashTable& table, uint64_t changed, uint64_t added) {
    const uint64_t partitions = deltaEnds.size();
    if (partitions != table.getPartitionCount()) {
        return false;
    }
    // The new ranges go to the back of deltaRanges while the old ones are still read, then move to the front.
    const uint64_t old = deltaRanges.size();
    uint64_t found = 0;
    for (uint64_t bits = changed; bits != 0; bits &= bits - 1) {
        for (uint64_t p = static_cast<uint64_t>(__builtin_ctzll(bits)); p < partitions; p += 64) {
            const uint64_t end = table.publishedRowsOf(p);
            if (end > deltaEnds[p]) {
                deltaRanges.push_back({p, deltaEnds[p], end - deltaEnds[p]});
                found += end - deltaEnds[p];
            }
        }
    }
    if (found != added) {
        deltaRanges.resize(old);
        return false;
    }
    for (uint64_t r = 0; r < old; r++) {
        deltaStarts[deltaRanges[r].partition] = deltaEnds[deltaRanges[r].partition];
    }
    deltaRanges.erase(deltaRanges.begin(), deltaRanges.begin() + static_cast<std::ptrdiff_t>(old));
    if (partitions > 64) {
        // Bits name partitions 64 apart: the ranges are put back in partition order.
        std::sort(deltaRanges.begin(), deltaRanges.end(),
                  [](const auto& a, const auto& b) { return a.partition < b.partition; });
    }
    for (const auto& range : deltaRanges) {
        deltaStarts[range.partition] = range.start;
        deltaEnds[range.partition] = range.start + range.rows;
    }
    deltaRows = added;
    return true;
}

void PredicateTables::mergeDelta() {
    PartitionedPRLHashTable* view = distinctView.load(std::memory_order_acquire);
    if (!view && !inDelta) {
        return;
    }
    if (!view) {
        std::lock_guard<std::mutex> guard(mutex);
        view = &ensureDistinctTableLocked();
    }
    if (!inDelta) {
        return;
    }
    rotations++;
    // Without the lock: this runs every pass, for every head of the stratum, with no worker running, and the
    // table exists. Rows are only added, so the table's row count tells how many came since the last rotation.
    PartitionedPRLHashTable& table = *view;
    const uint64_t rows = table.getSize();
    if (table.getGeneration() == rotatedGeneration && rows == rotatedRows) {
        // None came (a head whose rules had no delta this pass): the delta becomes empty.
        if (deltaRows != 0) {
            for (const auto& range : deltaRanges) {
                deltaStarts[range.partition] = deltaEnds[range.partition];
            }
            deltaRanges.clear();
            deltaRows = 0;
        }
        return;
    }
    const uint64_t changed = table.takeChangedPartitions();
    if (table.getGeneration() != rotatedGeneration || rows < rotatedRows ||
        !rotateChangedPartitions(table, changed, rows - rotatedRows)) {
        deltaStarts.swap(deltaEnds);
        table.getPartitionsSize(deltaEnds);
        rebuildDeltaRanges();
    }
    rotatedGeneration = table.getGeneration();
    rotatedRows = rows;
}

void PredicateTables::endRecursion() {
    std::lock_guard<std::mutex> guard(mutex);
    recursive = false;
    deltaCount.store(0, std::memory_order_release);
    inDelta = false;
    deltaStarts = {};
    deltaEnds = {};
    deltaRows = 0;
    deltaRanges = {};
    rotatedGeneration = 0;
    rotatedRows = 0;
    rotations++;
}

bool PredicateTables::holdsOnlyRotatedRows() const {
    const PartitionedPRLHashTable* rows = distinctView.load(std::memory_order_acquire);
    return inDelta && !pendingFacts.load(std::memory_order_acquire) && rows &&
           rows->getGeneration() == rotatedGeneration && rows->getSize() == rotatedRows;
}

} // namespace zelkor
