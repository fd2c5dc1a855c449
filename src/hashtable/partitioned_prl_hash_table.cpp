#include "hashtable/partitioned_prl_hash_table.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "core/error_handler.hpp"
#include "core/run_on_threads.hpp"
#include "core/thread_storage.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector_operations.hpp"
#include "hashtable/row_probe.hpp"
#include "hashtable/row_scratch.hpp"
#include "rowformat/row_operations.hpp"

namespace zelkor {

PartitionedPRLHashTable::PartitionedPRLHashTable(BufferManager& bufferManager, std::vector<LogicalType> types,
                                                 uint64_t partitionCount)
    : PartitionedPRLHashTable(bufferManager, partitionCount) {
    initialize(std::move(types));
}

PartitionedPRLHashTable::PartitionedPRLHashTable(BufferManager& bufferManager, uint64_t partitionCount)
    : bufferManager(bufferManager), partitionCount(partitionCount) {
    if (partitionCount < 2 || (partitionCount & (partitionCount - 1)) != 0) {
        ErrorHandler::errorGeneric("Partition count must be a power of two of at least 2, not " +
                                   std::to_string(partitionCount));
    }
    partitionLocks = std::make_unique<PartitionLock[]>(partitionCount);
    preparingSlots = std::make_unique<bool[]>(partitionCount);
    publishedRows = std::make_unique<std::atomic<uint64_t>[]>(partitionCount);
    newGeneration();
}

void PartitionedPRLHashTable::newGeneration() {
    static std::atomic<uint64_t> generations{0};
    generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

void PartitionedPRLHashTable::publishedRowAddresses(uint64_t p, uint64_t position, uint64_t n, uint8_t** out) const {
    const DistinctRowTable* partition = partitions[p].get();
    if (!partition || partition->getPublishedSize() < position + n) {
        ErrorHandler::errorGeneric("Partition " + std::to_string(p) + " holds fewer rows than its snapshot");
    }
    partition->publishedRowAddresses(position, n, out);
}

void PartitionedPRLHashTable::initialize(std::vector<LogicalType> newTypes) {
    types = std::move(newTypes);
    rowCount = 0;
    partitionShift = static_cast<uint64_t>(__builtin_clzll(partitionCount)) + 1;
    partitions.resize(partitionCount);
    newGeneration();
}

DistinctRowTable& PartitionedPRLHashTable::partitionTable(uint64_t p) {
    if (!partitions[p]) {
        partitions[p] = std::make_unique<DistinctRowTable>(bufferManager, types, PARTITION_CAPACITY);
    }
    return *partitions[p];
}

namespace {

// Zero columns hash to 0: every row of an arity-0 relation is the same row.
void hashRows(DataChunk& chunk, Vector& hashes) {
    if (chunk.columnCount() == 0) {
        std::fill_n(FlatVector::getData<uint64_t>(hashes), chunk.count, 0);
    } else {
        chunk.hash(hashes);
    }
}

} // namespace

namespace {

// Per-partition bookkeeping of one insertion beside the row arrays.
struct InsertScratch : RowScratch<InsertScratch> {
    std::unique_ptr<uint32_t[]> partitionOfRow;
    std::unique_ptr<sel_t[]> grouped;
    std::unique_ptr<sel_t[]> created; // partition touched[t]'s new rows from starts[t] on
    std::unique_ptr<uint64_t[]> hashes;
    std::unique_ptr<Vector> addresses;
    std::vector<uint64_t> starts;
    // The partitions that get rows, in partition order, and per such partition its new rows and whether it is
    // done: a chunk of a few rows (a recursion's small pass) walks these, not every partition.
    std::vector<uint32_t> touched;
    std::vector<uint64_t> added;
    std::vector<uint8_t> done;
    std::vector<uint32_t> deferred;

    void allocate(uint64_t rows) {
        partitionOfRow = std::make_unique<uint32_t[]>(rows);
        grouped = std::make_unique<sel_t[]>(rows);
        created = std::make_unique<sel_t[]>(rows);
        hashes = std::make_unique_for_overwrite<uint64_t[]>(rows);
        addresses = std::make_unique<Vector>(LogicalType(LogicalTypeId::ADDRESS), rows);
    }
};

// One per thread: an insertion allocates nothing once the thread has inserted a chunk as large.
InsertScratch& insertScratch() { return threadOwned<InsertScratch>(); }

// The thread's list of T.
template <class T> std::vector<T>& threadList() { return threadOwned<std::vector<T>>(); }

} // namespace

Vector PartitionedPRLHashTable::scratchHashes(DataChunk& chunk) {
    // The thread's hash array, which addChunkInternal does not otherwise use: hashing a small chunk allocates
    // nothing.
    InsertScratch& scratch = insertScratch();
    scratch.ensure(std::max<uint64_t>(chunk.count, 1));
    Vector hashes(LogicalType(LogicalTypeId::HASH), reinterpret_cast<uint8_t*>(scratch.hashes.get()));
    hashRows(chunk, hashes);
    return hashes;
}

void PartitionedPRLHashTable::addChunk(DataChunk& chunk) {
    uint64_t newCount = 0;
    Vector hashes = scratchHashes(chunk);
    addChunkInternal(hashes, chunk, newCount, nullptr);
}

void PartitionedPRLHashTable::addChunk(Vector& hashes, DataChunk& chunk) {
    uint64_t newCount = 0;
    addChunkInternal(hashes, chunk, newCount, nullptr);
}

void PartitionedPRLHashTable::addChunk(DataChunk& chunk, uint64_t& newCount, SelectionVector& newSel) {
    Vector hashes = scratchHashes(chunk);
    addChunkInternal(hashes, chunk, newCount, &newSel);
}

uint64_t PartitionedPRLHashTable::insertLocked(uint64_t p, const uint64_t* hashData, DataChunk& chunk,
                                               VectorData keyData[], const sel_t* rows, uint64_t count,
                                               Vector& addresses, SelectionVector& created,
                                               std::vector<Spare>& spares) {
    uint64_t added = 0;
    partitionTable(p).findOrCreateRows(hashData, chunk, keyData, rows, count, addresses, added, created);
    publishInsert(p, added, spares);
    return added;
}

void PartitionedPRLHashTable::prepareSpares(std::vector<Spare>& spares, bool make) {
    for (const Spare& spare : spares) {
        std::unique_ptr<BufferHandle> slots;
        if (make) {
            try {
                slots = DistinctRowTable::prepareSlots(bufferManager, spare.capacity);
            } catch (...) {
            }
        }
        std::lock_guard<std::mutex> guard(partitionLocks[spare.partition]);
        preparingSlots[spare.partition] = false;
        if (slots) {
            partitions[spare.partition]->parkSpare(std::move(slots), spare.capacity);
        }
    }
    spares.clear();
}

void PartitionedPRLHashTable::publishInsert(uint64_t p, uint64_t added, std::vector<Spare>& spares) {
    publishedRows[p].store(partitions[p]->getSize(), std::memory_order_release);
    if (added != 0) {
        markChanged(p);
    }
    // Counted as each partition completes, so a failure in a later one leaves the total exact.
    rowCount += added;
    const uint64_t next = partitions[p]->nextGrowthCapacity();
    if (next != 0 && !preparingSlots[p]) {
        preparingSlots[p] = true;
        spares.push_back({static_cast<uint32_t>(p), next});
    }
}

bool PartitionedPRLHashTable::addChunkAsWords(const uint64_t* hashData, DataChunk& chunk, uint64_t& newCount,
                                              sel_t* newOut, std::vector<Spare>& spares) {
    const uint64_t n = chunk.count;
    uint64_t lastWordMask = 0;
    const uint64_t rowWords = DistinctRowTable::wordsPerRow(types, lastWordMask);
    if (rowWords == 0 || !DistinctRowTable::takesWordKeys(types, chunk)) {
        return false;
    }
    InsertScratch& scratch = insertScratch();
    uint32_t* partitionOfRow = scratch.partitionOfRow.get();
    DistinctRowTable::WordKeys& keys = DistinctRowTable::wordKeys(n, rowWords);
    std::vector<uint8_t>& present = scratch.done;
    present.assign(partitionCount, 0);
    // One mixed hash per row: its top bits pick the partition, its low bits are the row's tag there.
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t mixed = mixHash(hashData[i]);
        partitionOfRow[i] = static_cast<uint32_t>(mixed >> partitionShift);
        keys.tags[i] = DistinctRowTable::tagOfMixed(mixed);
        present[partitionOfRow[i]] = 1;
    }
    std::vector<uint32_t>& touched = scratch.touched;
    touched.clear();
    for (uint64_t p = 0; p < partitionCount; p++) {
        if (present[p]) {
            touched.push_back(static_cast<uint32_t>(p));
        }
    }
    // Every partition the chunk reaches, or none: a partition another thread holds sends the chunk the
    // partition-by-partition way, which never waits while holding a lock.
    uint64_t locked = 0;
    for (; locked < touched.size(); locked++) {
        if (!partitionLocks[touched[locked]].try_lock()) {
            break;
        }
    }
    auto unlock = [&] {
        for (uint64_t t = 0; t < locked; t++) {
            partitionLocks[touched[t]].unlock();
        }
    };
    if (locked < touched.size()) {
        unlock();
        return false;
    }
    try {
        for (uint32_t p : touched) {
            partitionTable(p);
        }
        for (uint64_t i = 0; i < n; i++) {
            keys.tables[i] = partitions[partitionOfRow[i]].get();
        }
        keys.tables[0]->packKeys(chunk, chunk.orrify().get(), nullptr, n, keys.words.data());
        // One walk over the whole chunk whatever the partitions: most rows are stored already and are only
        // looked up, with the slots and rows of rows ahead fetched meanwhile.
        const uint64_t missCount = DistinctRowTable::lookupWords(keys, nullptr, n, nullptr);
        // The misses by partition, each partition's in chunk order; new rows are reported in that order.
        const sel_t* misses = keys.misses.get();
        std::vector<uint64_t>& starts = scratch.starts;
        starts.assign(partitionCount + 1, 0);
        for (uint64_t j = 0; j < missCount; j++) {
            starts[partitionOfRow[misses[j]] + 1]++;
        }
        for (uint64_t p = 0; p < partitionCount; p++) {
            starts[p + 1] += starts[p];
        }
        sel_t* grouped = scratch.grouped.get();
        for (uint64_t j = 0; j < missCount; j++) {
            grouped[starts[partitionOfRow[misses[j]]]++] = misses[j];
        }
        uint64_t first = 0;
        sel_t* created = scratch.created.get();
        for (uint32_t p : touched) {
            const uint64_t end = starts[p];
            if (end == first) {
                continue;
            }
            uint64_t added = 0;
            partitions[p]->createWords(keys, grouped + first, end - first, nullptr, nullptr, added, created);
            publishInsert(p, added, spares);
            if (newOut) {
                std::copy_n(created, added, newOut + newCount);
                newCount += added;
            }
            first = end;
        }
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
    return true;
}

void PartitionedPRLHashTable::addChunkInternal(Vector& hashes, DataChunk& chunk, uint64_t& newCount,
                                               SelectionVector* newSel) {
    uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    sel_t* newOut = newSel ? writableIndexes(*newSel) : nullptr;
    hashes.normalify(n);
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    InsertScratch& scratch = insertScratch();
    std::vector<Spare>& claimed = threadList<Spare>();
    scratch.ensure(n);
    // A thread alone in inserting stores the chunk in one walk over all its partitions; threads inserting together
    // go partition by partition, so that none waits long for a lock another holds.
    struct Inserting {
        std::atomic<uint64_t>& inserters;
        const bool alone;
        explicit Inserting(std::atomic<uint64_t>& inserters) : inserters(inserters), alone(inserters.fetch_add(1) == 0) {}
        ~Inserting() { inserters.fetch_sub(1); }
    } inserting(inserters);
    if (n > SMALL_CHUNK && inserting.alone) {
        bool stored = false;
        try {
            stored = addChunkAsWords(hashData, chunk, newCount, newOut, claimed);
        } catch (...) {
            prepareSpares(claimed, false);
            throw;
        }
        if (stored) {
            if (!claimed.empty()) {
                prepareSpares(claimed, true);
            }
            return;
        }
    }
    std::vector<uint32_t>& touched = scratch.touched;
    // Partition touched[t]'s rows are grouped[starts[t], starts[t + 1]), in chunk order.
    std::vector<uint64_t>& starts = scratch.starts;
    sel_t* grouped = scratch.grouped.get();
    touched.clear();
    if (n <= SMALL_CHUNK) {
        // A few rows (a recursion's small pass): sorted by partition in place, without a walk over every
        // partition.
        uint32_t* partitionOfRow = scratch.partitionOfRow.get();
        for (uint64_t i = 0; i < n; i++) {
            const auto p = static_cast<uint32_t>(partitionOf(hashData[i]));
            uint64_t j = i;
            for (; j > 0 && partitionOfRow[j - 1] > p; j--) {
                partitionOfRow[j] = partitionOfRow[j - 1];
                grouped[j] = grouped[j - 1];
            }
            partitionOfRow[j] = p;
            grouped[j] = static_cast<sel_t>(i);
        }
        starts.clear();
        for (uint64_t i = 0; i < n; i++) {
            if (i == 0 || partitionOfRow[i] != partitionOfRow[i - 1]) {
                touched.push_back(partitionOfRow[i]);
                starts.push_back(i);
            }
        }
        starts.push_back(n);
    } else {
        groupByPartition(
            n, partitionCount, [&](uint64_t i) { return partitionOf(hashData[i]); }, scratch.partitionOfRow.get(),
            grouped, starts);
        uint64_t kept = 0;
        for (uint64_t p = 0; p < partitionCount; p++) {
            if (starts[p + 1] != starts[p]) {
                touched.push_back(static_cast<uint32_t>(p));
                starts[kept++] = starts[p];
            }
        }
        starts[kept] = n;
        starts.resize(kept + 1);
    }
    scratch.added.assign(touched.size(), 0);
    scratch.done.assign(touched.size(), 0);
    scratch.deferred.clear();
    // One view of the chunk serves every partition: each inserts its rows by their chunk positions.
    auto keyData = chunk.orrify();
    Vector& addresses = *scratch.addresses;
    auto insertPartition = [&](uint64_t t) {
        SelectionVector created(scratch.created.get() + starts[t]);
        scratch.added[t] = insertLocked(touched[t], hashData, chunk, keyData.get(), grouped + starts[t],
                                        starts[t + 1] - starts[t], addresses, created, claimed);
        scratch.done[t] = 1;
    };
    // New rows are reported in partition order, whatever order the partitions were taken in.
    auto report = [&] {
        if (!newOut) {
            return;
        }
        for (uint64_t t = 0; t < touched.size(); t++) {
            if (scratch.done[t]) {
                std::copy_n(scratch.created.get() + starts[t], scratch.added[t], newOut + newCount);
                newCount += scratch.added[t];
            }
        }
    };
    try {
        // A partition another thread holds is left for later rather than waited for: threads that would
        // all queue on the same partitions in the same order work on different ones instead.
        for (uint64_t t = 0; t < touched.size(); t++) {
            std::unique_lock<std::mutex> guard(partitionLocks[touched[t]], std::try_to_lock);
            if (guard.owns_lock()) {
                insertPartition(t);
            } else {
                scratch.deferred.push_back(static_cast<uint32_t>(t));
            }
        }
        for (uint32_t t : scratch.deferred) {
            std::lock_guard<std::mutex> guard(partitionLocks[touched[t]]);
            insertPartition(t);
        }
    } catch (...) {
        report();
        prepareSpares(claimed, false);
        throw;
    }
    report();
    if (!claimed.empty()) {
        prepareSpares(claimed, true);
    }
}

uint64_t PartitionedPRLHashTable::scan(uint64_t position, DataChunk& out, uint64_t n) {
    // The rows present now: a partition only grows, so the sizes read here stay valid while copying.
    return scan(position, out, n, getPartitionsSize());
}

void PartitionedPRLHashTable::combine(PartitionedPRLHashTable& other) {
    DataChunk chunk;
    chunk.initialize(other.types);
    for (uint64_t p = 0; p < other.partitionCount; p++) {
        const uint64_t rows = other.partitions[p] ? other.partitions[p]->getSize() : 0;
        for (uint64_t position = 0; position < rows; position += STANDARD_VECTOR_SIZE) {
            other.partitions[p]->scan(position, chunk, STANDARD_VECTOR_SIZE);
            addChunk(chunk);
        }
    }
}

void PartitionedPRLHashTable::clear() {
    for (uint64_t p = 0; p < partitionCount; p++) {
        std::lock_guard<std::mutex> guard(partitionLocks[p]);
        preparingSlots[p] = false;
        if (!partitions[p]) {
            continue;
        }
        if (partitions[p]->getCapacity() > REUSED_CAPACITY) {
            partitions[p].reset();
        } else {
            partitions[p]->clear();
        }
        publishedRows[p].store(0, std::memory_order_release);
    }
    changedPartitions.store(~uint64_t(0), std::memory_order_release);
    rowCount = 0;
    newGeneration();
}

std::vector<uint64_t> PartitionedPRLHashTable::getPartitionsSize() {
    std::vector<uint64_t> sizes;
    getPartitionsSize(sizes);
    return sizes;
}

void PartitionedPRLHashTable::getPartitionsSize(std::vector<uint64_t>& sizes) {
    snapshotsTaken.fetch_add(1, std::memory_order_relaxed);
    sizes.resize(partitionCount);
    for (uint64_t p = 0; p < partitionCount; p++) {
        sizes[p] = publishedRows[p].load(std::memory_order_acquire);
    }
}

uint64_t PartitionedPRLHashTable::snapshotRows(const std::vector<uint64_t>& snapshot) {
    uint64_t rows = 0;
    for (uint64_t size : snapshot) {
        rows += size;
    }
    return rows;
}

template <class RangeOf>
uint64_t PartitionedPRLHashTable::scanRanges(uint64_t position, DataChunk& out, uint64_t n, uint64_t rangeCount,
                                             RangeOf rangeOf) const {
    n = std::min(n, STANDARD_VECTOR_SIZE);
    // On the stack: only the entries written are touched, and no thread-local lookup is paid per scan.
    uint8_t* addressData[STANDARD_VECTOR_SIZE];
    uint64_t found = 0;
    const RowLayout* layout = nullptr; // every partition has the same
    uint64_t before = 0; // rows of the ranges already passed
    for (uint64_t r = 0; r < rangeCount && found < n; r++) {
        const PartitionRange range = rangeOf(r);
        if (position >= before + range.rows) {
            before += range.rows;
            continue;
        }
        const uint64_t local = range.start + position - before;
        const uint64_t k = std::min(n - found, before + range.rows - position);
        // No lock: the rows counted, and the blocks holding them, stay where they are while other threads
        // insert, and the partition existed when its rows were counted.
        const DistinctRowTable* partition =
            range.partition < partitionCount ? partitions[range.partition].get() : nullptr;
        if (!partition || partition->getPublishedSize() < local + k) {
            ErrorHandler::errorGeneric("Partition " + std::to_string(range.partition) +
                                       " holds fewer rows than its snapshot");
        }
        partition->publishedRowAddresses(local, k, addressData + found);
        layout = &partition->getLayout();
        found += k;
        position += k;
        before += range.rows;
    }
    return gatherScanned(addressData, found, layout, out);
}

uint64_t PartitionedPRLHashTable::scan(uint64_t position, DataChunk& out, uint64_t n,
                                       const std::vector<uint64_t>& snapshot, const std::vector<uint64_t>* starts) {
    if (snapshot.size() != partitionCount || (starts && starts->size() != partitionCount)) {
        ErrorHandler::errorGeneric("A snapshot of " + std::to_string(snapshot.size()) +
                                   " partitions does not fit a table of " + std::to_string(partitionCount));
    }
    return scanRanges(position, out, n, partitionCount, [&](uint64_t p) {
        return PartitionRange{p, starts ? (*starts)[p] : 0, snapshot[p]};
    });
}

uint64_t PartitionedPRLHashTable::scan(uint64_t position, DataChunk& out, uint64_t n,
                                       const std::vector<PartitionRange>& ranges) {
    return scanRanges(position, out, n, ranges.size(), [&](uint64_t r) { return ranges[r]; });
}

std::vector<std::unique_ptr<DataChunk>> PartitionedPRLHashTable::copyRowsToChunks(uint64_t threads, bool release) {
    // The partitions holding rows, in scan order, and the scan position of each one's first row.
    std::vector<PartitionRange> ranges;
    std::vector<uint64_t> firstRows;
    uint64_t total = 0;
    for (uint64_t p = 0; p < partitionCount; p++) {
        const uint64_t rows = partitions[p] ? partitions[p]->getSize() : 0;
        if (rows > 0) {
            ranges.push_back({p, 0, rows});
            firstRows.push_back(total);
            total += rows;
        }
    }
    if (release) {
        // A scan reads rows by position: the slot arrays go first, whole huge pages of them, which the chunks'
        // arrays then take. Row blocks share huge pages across partitions and come free only later.
        releaseSlots();
    }
    std::vector<std::unique_ptr<DataChunk>> chunks((total + STANDARD_VECTOR_SIZE - 1) / STANDARD_VECTOR_SIZE);
    // Rows of each range not copied yet: the thread that copies a partition's last ones frees it.
    std::unique_ptr<std::atomic<uint64_t>[]> left(new std::atomic<uint64_t>[ranges.size()]);
    for (uint64_t r = 0; r < ranges.size(); r++) {
        left[r].store(ranges[r].rows, std::memory_order_relaxed);
    }
    // A unit of chunks per step: few steps on the shared counter, and copied partitions are freed soon after.
    constexpr uint64_t UNIT_CHUNKS = 16;
    const uint64_t units = (chunks.size() + UNIT_CHUNKS - 1) / UNIT_CHUNKS;
    std::atomic<uint64_t> nextUnit{0};
    runOnThreads(std::clamp<uint64_t>(threads, 1, std::max<uint64_t>(units, 1)), [&](const std::atomic<bool>& failed) {
        for (uint64_t u = nextUnit++; u < units && !failed.load(std::memory_order_relaxed); u = nextUnit++) {
            const uint64_t firstChunk = u * UNIT_CHUNKS;
            const uint64_t endChunk = std::min<uint64_t>(chunks.size(), firstChunk + UNIT_CHUNKS);
            for (uint64_t c = firstChunk; c < endChunk; c++) {
                auto chunk = std::make_unique<DataChunk>();
                chunk->initialize(types);
                scan(c * STANDARD_VECTOR_SIZE, *chunk, STANDARD_VECTOR_SIZE, ranges);
                // Strings may still point into the partition's heap, which goes with it.
                for (Vector& column : chunk->columns) {
                    StringVector::adoptStringBytes(column, chunk->count, chunk->capacity);
                }
                chunks[c] = std::move(chunk);
            }
            if (!release) {
                continue;
            }
            const uint64_t first = firstChunk * STANDARD_VECTOR_SIZE;
            const uint64_t end = std::min(total, endChunk * STANDARD_VECTOR_SIZE);
            auto r = static_cast<uint64_t>(std::upper_bound(firstRows.begin(), firstRows.end(), first) -
                                           firstRows.begin() - 1);
            for (; r < ranges.size() && firstRows[r] < end; r++) {
                const uint64_t from = std::max(first, firstRows[r]);
                const uint64_t to = std::min(end, firstRows[r] + ranges[r].rows);
                if (left[r].fetch_sub(to - from, std::memory_order_acq_rel) == to - from) {
                    // Every row of the partition is in chunks now, and no thread reads it any more.
                    partitions[ranges[r].partition].reset();
                }
            }
        }
    });
    return chunks;
}

void PartitionedPRLHashTable::releaseSlots() {
    for (uint64_t p = 0; p < partitionCount; p++) {
        if (partitions[p]) {
            partitions[p]->releaseSlots();
        }
    }
}

uint64_t PartitionedPRLHashTable::gatherScanned(uint8_t** addressData, uint64_t found, const RowLayout* layout,
                                                DataChunk& out) const {
    const uint64_t first = out.count;
    if (first + found > out.capacity) {
        ErrorHandler::errorGeneric("A scan of " + std::to_string(found) + " rows does not fit its chunk");
    }
    if (found == 0) {
        return out.count;
    }
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(addressData));
    SelectionVector targets;
    if (first > 0) {
        targets = SelectionVector(found);
        for (uint64_t j = 0; j < found; j++) {
            targets.set(j, static_cast<sel_t>(first + j));
        }
    }
    const auto& offsets = layout->getOffsets();
    for (uint64_t c = 0; c < out.columnCount(); c++) {
        RowOperations::gather(addresses, FlatVector::INCREMENTAL_SELECTION_VECTOR, out.columns[c], targets, found,
                              offsets[c]);
    }
    out.count = first + found;
    return out.count;
}

std::string PartitionedPRLHashTable::toString(bool onlyOccupied) {
    std::string text;
    for (uint64_t p = 0; p < partitionCount; p++) {
        std::lock_guard<std::mutex> guard(partitionLocks[p]);
        if (partitions[p]) {
            text += "Partition " + std::to_string(p) + "\n" + partitions[p]->toString(onlyOccupied) + "\n";
        }
    }
    return text;
}

std::vector<LogicalType> PartitionedPRLHashTable::commonTypes(const std::vector<LogicalType>& other) const {
    if (other.size() != types.size()) {
        ErrorHandler::errorGeneric("Cannot re-type a table of " + std::to_string(types.size()) + " columns to " +
                                   std::to_string(other.size()) + " columns");
    }
    std::vector<LogicalType> common;
    common.reserve(types.size());
    for (uint64_t i = 0; i < types.size(); i++) {
        // The operator value 5 names no arithmetic operator: two DECIMALs keep the larger scale.
        common.push_back(getCommonType(types[i], other[i]));
    }
    return common;
}

void PartitionedPRLHashTable::addCast(PartitionedPRLHashTable& source) {
    DataChunk sourceChunk;
    sourceChunk.initialize(source.types);
    DataChunk targetChunk;
    targetChunk.initialize(types);
    for (uint64_t p = 0; p < source.partitionCount; p++) {
        std::lock_guard<std::mutex> guard(source.partitionLocks[p]);
        if (!source.partitions[p]) {
            continue;
        }
        DistinctRowTable& partition = *source.partitions[p];
        for (uint64_t position = 0; position < partition.getSize(); position += STANDARD_VECTOR_SIZE) {
            partition.scan(position, sourceChunk, STANDARD_VECTOR_SIZE);
            sourceChunk.cast(targetChunk);
            targetChunk.count = sourceChunk.count;
            // Hashes come from the cast values, so every row goes to the partition of its new hash.
            addChunk(targetChunk);
        }
    }
}

void PartitionedPRLHashTable::retype(BufferManager& bufferManager, std::vector<LogicalType> common) {
    PartitionedPRLHashTable rebuilt(bufferManager, common, partitionCount);
    rebuilt.addCast(*this);
    for (uint64_t p = 0; p < partitionCount; p++) {
        std::lock_guard<std::mutex> guard(partitionLocks[p]);
        partitions[p].swap(rebuilt.partitions[p]);
        publishedRows[p].store(partitions[p] ? partitions[p]->getSize() : 0, std::memory_order_release);
    }
    changedPartitions.store(~uint64_t(0), std::memory_order_release);
    types = std::move(common);
    newGeneration();
    // A narrowing common type can map two stored rows to one.
    rowCount = rebuilt.rowCount.load();
}

void PartitionedPRLHashTable::cast(BufferManager& bufferManager, std::unique_ptr<PartitionedPRLHashTable>& table,
                                   std::vector<LogicalType> newTypes) {
    auto common = table->commonTypes(newTypes);
    if (common != table->types) {
        table->retype(bufferManager, std::move(common));
    }
}

void PartitionedPRLHashTable::castAndCombine(BufferManager& bufferManager,
                                             std::unique_ptr<PartitionedPRLHashTable>& target,
                                             PartitionedPRLHashTable& source) {
    if (source.partitionCount != target->partitionCount) {
        ErrorHandler::errorGeneric("Cannot combine tables of " + std::to_string(target->partitionCount) + " and " +
                                   std::to_string(source.partitionCount) + " partitions");
    }
    auto common = target->commonTypes(source.types);
    if (common != target->types) {
        target->retype(bufferManager, std::move(common));
    }
    if (source.types == target->types) {
        target->combine(source);
    } else {
        target->addCast(source);
    }
}

namespace {

// A batch is inserted from BATCH_ROWS rows on when its lock is free at once, waits for the lock from twice that
// on, and one more chunk always fits.
constexpr uint64_t BATCH_CAPACITY = 2 * PartitionBatches::BATCH_ROWS + STANDARD_VECTOR_SIZE;

// Per-thread arrays of one append or batch insertion.
struct BatchScratch : RowScratch<BatchScratch> {
    std::unique_ptr<uint32_t[]> partitionOfRow;
    std::unique_ptr<sel_t[]> grouped;
    std::unique_ptr<Vector> addresses;
    std::unique_ptr<uint64_t[]> hashes;
    std::unique_ptr<uint64_t[]> batchHashes; // of a batch being inserted, while `hashes` holds a chunk's
    SelectionVector created;
    std::vector<uint64_t> starts;
    std::unique_ptr<sel_t[]> kept;
    std::unique_ptr<uint32_t[]> recentSlots;
    std::vector<uint64_t> rowWords;

    void allocate(uint64_t rows) {
        partitionOfRow = std::make_unique<uint32_t[]>(rows);
        grouped = std::make_unique<sel_t[]>(rows);
        kept = std::make_unique<sel_t[]>(rows);
        recentSlots = std::make_unique<uint32_t[]>(rows);
        addresses = std::make_unique<Vector>(LogicalType(LogicalTypeId::ADDRESS), rows);
        hashes = std::make_unique<uint64_t[]>(rows);
        batchHashes = std::make_unique<uint64_t[]>(rows);
        created = SelectionVector(rows);
    }
};

BatchScratch& batchScratch() { return threadOwned<BatchScratch>(); }

// Appends the values of rows[0, n) of a fixed-width column to out: one gather through the column's own
// selection, with no selection composed and allocated per partition.
void gatherRows(PhysicalType type, const VectorData& column, const sel_t* rows, uint64_t n, Vector& out,
                uint64_t outOffset) {
    const bool known = dispatchNumeric(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* __restrict values = reinterpret_cast<const T*>(column.data);
        T* __restrict target = FlatVector::getData<T>(out) + outOffset;
        const sel_t* indexes = column.sel->data();
        if (!indexes) {
            for (uint64_t j = 0; j < n; j++) {
                target[j] = values[rows[j]];
            }
        } else {
            for (uint64_t j = 0; j < n; j++) {
                target[j] = values[indexes[rows[j]]];
            }
        }
    });
    if (!known) {
        ErrorHandler::errorNotImplemented("Cannot gather rows of type " + physicalTypeToString(type));
    }
}

} // namespace

struct PartitionBatches::Batch {
    // A batch starts small and doubles up to BATCH_CAPACITY: a task of a small iteration has a few rows per
    // partition.
    static constexpr uint64_t INITIAL_CAPACITY = 64;

    // rows.capacity rows a column; count is the rows gathered. No hash is kept: hashing the batch again when it
    // is inserted costs less than the 8 bytes a row every thread's batches would hold.
    DataChunk rows;
    std::vector<LogicalType> types;

    explicit Batch(const std::vector<LogicalType>& types) : types(types) {
        rows.columns.reserve(types.size());
        for (const LogicalType& type : types) {
            rows.columns.emplace_back(type, INITIAL_CAPACITY);
        }
        rows.capacity = INITIAL_CAPACITY;
        rows.count = 0;
    }

    // Room for `more` rows beyond count, up to BATCH_CAPACITY in all; returns the rows there is room for.
    uint64_t reserve(uint64_t more) {
        if (rows.count + more > rows.capacity && rows.capacity < BATCH_CAPACITY) {
            const uint64_t capacity = std::min(BATCH_CAPACITY, std::max(rows.capacity * 2, rows.count + more));
            for (Vector& column : rows.columns) {
                column.resize(rows.count, capacity);
            }
            rows.capacity = capacity;
        }
        return std::min(more, rows.capacity - rows.count);
    }
};

// The last row appended at each of SLOTS places, by the row's mixed hash: rows a table holds, or a batch holds for
// it. Rows whose columns are all integers of at most 8 bytes, each value widened to 64 bits: equal rows, equal
// words, so the words alone decide. One per thread, used by one PartitionBatches at a time, and kept from one to
// the next while they fill the same table: a pass runs many tasks, and they meet the rows of the tasks before.
struct PartitionBatches::RecentRows {
    static constexpr uint64_t SLOTS = 16384;
    static constexpr uint64_t MAX_COLUMNS = 4;
    // A PartitionBatches takes the thread's recent rows up at its first chunk of this many rows: the task of a
    // small pass would find little there.
    static constexpr uint64_t MIN_CHUNK = 256;
    // Rows over which the share found here is judged: below one in eight, the rows looked at for nothing cost more
    // than the rows found save, and the filter is off for the next OFF_ROWS rows.
    static constexpr uint64_t WINDOW = 16384;
    static constexpr uint64_t OFF_ROWS = 8 * WINDOW;

    // The generation of the table whose rows these are (which keeps every row it takes); 0: none.
    uint64_t generation = 0;
    uint64_t columns = 0;
    uint64_t windowRows = 0;
    uint64_t windowFound = 0;
    uint64_t offRows = 0; // rows still to pass by unfiltered
    // Held by the PartitionBatches using it, which may end on another thread.
    std::atomic<bool> claimed{false};
    std::unique_ptr<uint64_t[]> occupied; // bit s: slot s holds a row
    // SLOTS rows of `columns` words. Room for MAX_COLUMNS: one array serves tables of any width, and only the
    // pages that narrower rows reach are ever touched.
    std::unique_ptr<uint64_t[]> words;

    RecentRows()
        : occupied(std::make_unique<uint64_t[]>(SLOTS / 64)),
          words(std::make_unique_for_overwrite<uint64_t[]>(SLOTS * MAX_COLUMNS)) {}
    void reset(uint64_t newGeneration, uint64_t newColumns) {
        generation = newGeneration;
        columns = newColumns;
        std::fill_n(occupied.get(), SLOTS / 64, 0);
        windowRows = windowFound = offRows = 0;
    }
    // Whether the next chunk of n rows is filtered.
    bool on(uint64_t n) {
        if (offRows == 0) {
            return true;
        }
        offRows -= std::min(offRows, n);
        return false;
    }
    void count(uint64_t rows, uint64_t found) {
        windowRows += rows;
        windowFound += found;
        if (windowRows >= WINDOW) {
            offRows = windowFound * 8 < windowRows ? OFF_ROWS : 0;
            windowRows = windowFound = 0;
        }
    }

    // Plain integers (no integer type is wider than 8 bytes), as the distinct table compares them by their bytes.
    static bool supports(const std::vector<LogicalType>& types) {
        uint64_t lastWordMask = 0;
        return types.size() <= MAX_COLUMNS && DistinctRowTable::wordsPerRow(types, lastWordMask) != 0;
    }
};

namespace {

// The thread's recent rows, which one PartitionBatches of the thread at a time claims.
struct ThreadRecentRows {
    std::shared_ptr<PartitionBatches::RecentRows> rows;
};

// Writes each of rows 0..n-1 of chunk (integer columns of at most 8 bytes) as one 64-bit word per column.
void widenRows(DataChunk& chunk, const VectorData* columns, uint64_t n, uint64_t* words) {
    const uint64_t width = chunk.columnCount();
    for (uint64_t c = 0; c < width; c++) {
        dispatchNumeric(chunk.columns[c].getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) {
                const T* __restrict values = reinterpret_cast<const T*>(columns[c].data);
                const sel_t* indexes = columns[c].sel->data();
                for (uint64_t i = 0; i < n; i++) {
                    words[i * width + c] = static_cast<uint64_t>(values[indexes ? indexes[i] : i]);
                }
            } else {
                ErrorHandler::errorGeneric("Recent rows hold integers of at most 8 bytes");
            }
        });
    }
}

template <uint64_t WIDTH>
uint64_t dropRepeats(PartitionBatches::RecentRows& recent, const uint64_t* hashData, const uint64_t* words,
                     uint64_t n, sel_t* rows) {
    constexpr uint64_t SLOTS = PartitionBatches::RecentRows::SLOTS;
    const uint64_t columns = WIDTH == 0 ? recent.columns : WIDTH; // WIDTH: the columns, when a common count
    uint64_t* occupied = recent.occupied.get();
    uint64_t* stored = recent.words.get();
    // Bits neither the partition (the top ones) nor a partition's tag (the low 32) decide alone.
    uint32_t* slots = batchScratch().recentSlots.get();
    for (uint64_t i = 0; i < n; i++) {
        slots[i] = static_cast<uint32_t>((mixHash(hashData[i]) >> 20) & (SLOTS - 1));
    }
    // The array outgrows the first-level cache: each row's entry is fetched ahead of its turn.
    constexpr uint64_t AHEAD = 16;
    for (uint64_t i = 0; i < std::min(n, AHEAD); i++) {
        __builtin_prefetch(stored + slots[i] * columns, 1);
    }
    uint64_t kept = 0;
    // Row by row: a row repeated within the chunk meets its first occurrence.
    for (uint64_t i = 0; i < n; i++) {
        if (i + AHEAD < n) {
            __builtin_prefetch(stored + slots[i + AHEAD] * columns, 1);
        }
        const uint64_t slot = slots[i];
        const uint64_t* row = words + i * columns;
        uint64_t* entry = stored + slot * columns;
        const uint64_t bit = uint64_t(1) << (slot & 63);
        bool same = (occupied[slot >> 6] & bit) != 0;
        for (uint64_t c = 0; c < columns; c++) {
            same &= entry[c] == row[c];
        }
        if (same) {
            continue;
        }
        occupied[slot >> 6] |= bit;
        std::copy_n(row, columns, entry);
        rows[kept++] = static_cast<sel_t>(i);
    }
    return kept;
}

} // namespace

void PartitionBatches::claimRecentRows() {
    std::shared_ptr<RecentRows>& mine = threadOwned<ThreadRecentRows>().rows;
    if (!mine) {
        mine = std::make_shared<RecentRows>();
    }
    // Another PartitionBatches of this thread may hold it: this one then goes without.
    bool free = false;
    if (!mine->claimed.compare_exchange_strong(free, true, std::memory_order_acquire)) {
        return;
    }
    recent = mine;
    if (recent->generation != table.getGeneration() || recent->columns != table.types.size()) {
        recent->reset(table.getGeneration(), table.types.size());
    }
}

uint64_t PartitionBatches::dropRecentRepeats(DataChunk& chunk, const VectorData* columns, const uint64_t* hashData,
                                             sel_t* rows, uint64_t n) {
    BatchScratch& scratch = batchScratch();
    std::vector<uint64_t>& words = scratch.rowWords;
    if (words.size() < n * recent->columns) {
        words.resize(std::max(n, STANDARD_VECTOR_SIZE) * recent->columns);
    }
    widenRows(chunk, columns, n, words.data());
    uint64_t kept = 0;
    dispatchWords(recent->columns, [&](auto width) {
        kept = dropRepeats<decltype(width)::value>(*recent, hashData, words.data(), n, rows);
    });
    return kept;
}

namespace {

// Batches of the thread's earlier tasks, kept at the size they reached: a pass runs many tasks, and each would
// otherwise grow a batch per partition anew. At most a table's worth stays.
using IdleBatches = std::vector<std::unique_ptr<PartitionBatches::Batch>>;
IdleBatches& idleBatches() { return threadOwned<IdleBatches>(); }

} // namespace

PartitionBatches::PartitionBatches(PartitionedPRLHashTable& table)
    : table(table), batches(table.getPartitionCount()), remembersRows(RecentRows::supports(table.types)) {}

// Rows gathered and never flushed are dropped: the insertion they were part of has failed.
PartitionBatches::~PartitionBatches() {
    if (recent) {
        if (gathered != 0) {
            // Rows it remembers may never have reached the table.
            recent->generation = 0;
        }
        recent->claimed.store(false, std::memory_order_release);
    }
    // Kept only where the list has room without growing: a destructor that ran out of memory would end the process.
    IdleBatches* idle = nullptr;
    try {
        idle = &idleBatches();
        idle->reserve(batches.size());
    } catch (const std::bad_alloc&) {
    }
    for (auto& batch : batches) {
        if (batch && idle && idle->size() < std::min(batches.size(), idle->capacity())) {
            batch->rows.count = 0;
            idle->push_back(std::move(batch));
        }
    }
}

std::unique_ptr<PartitionBatches::Batch> PartitionBatches::newBatch() const {
    IdleBatches& idle = idleBatches();
    while (!idle.empty()) {
        std::unique_ptr<Batch> batch = std::move(idle.back());
        idle.pop_back();
        if (batch->types == table.types) {
            return batch;
        }
    }
    return std::make_unique<Batch>(table.types);
}

bool PartitionBatches::supports(const std::vector<LogicalType>& types) {
    if (types.empty()) {
        return false;
    }
    for (const LogicalType& type : types) {
        const PhysicalType physical = type.getPhysicalType();
        if (physical == PhysicalType::STRING || physical == PhysicalType::UNKNOWN) {
            return false;
        }
    }
    return true;
}

uint64_t PartitionBatches::append(DataChunk& chunk) {
    const uint64_t n = chunk.count;
    if (n == 0) {
        return 0;
    }
    if (chunk.columnCount() != table.types.size()) {
        ErrorHandler::errorGeneric("Cannot gather rows of " + std::to_string(chunk.columnCount()) +
                                   " columns for a table of " + std::to_string(table.types.size()));
    }
    // Sized for a batch insertion too, so that one does not move the arrays this call is reading.
    BatchScratch& scratch = batchScratch();
    scratch.ensure(std::max(n, BATCH_CAPACITY));
    Vector hashes(LogicalType(LogicalTypeId::HASH), reinterpret_cast<uint8_t*>(scratch.hashes.get()));
    chunk.hash(hashes);
    hashes.normalify(n);
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    auto columns = chunk.orrify();
    if (!recent && remembersRows && n >= RecentRows::MIN_CHUNK) {
        claimRecentRows();
    }
    // The rows to gather: every chunk row, or those `recent` does not know.
    const sel_t* kept = nullptr;
    uint64_t keptCount = n;
    if (recent && recent->on(n) && DistinctRowTable::takesWordKeys(table.types, chunk)) {
        keptCount = dropRecentRepeats(chunk, columns.get(), hashData, scratch.kept.get(), n);
        kept = scratch.kept.get();
        recent->count(n, n - keptCount);
    }
    groupByPartition(
        keptCount, table.partitionCount,
        [&](uint64_t j) { return table.partitionOf(hashData[kept ? kept[j] : j]); }, scratch.partitionOfRow.get(),
        scratch.grouped.get(), scratch.starts);
    if (kept) {
        sel_t* grouped = scratch.grouped.get();
        for (uint64_t j = 0; j < keptCount; j++) {
            grouped[j] = kept[grouped[j]];
        }
    }
    uint64_t added = 0;
    for (uint64_t p = 0; p < table.partitionCount; p++) {
        const uint64_t first = scratch.starts[p];
        const uint64_t k = scratch.starts[p + 1] - first;
        if (k == 0) {
            continue;
        }
        if (!batches[p]) {
            batches[p] = newBatch();
        }
        Batch& batch = *batches[p];
        // A batch these rows would take past BATCH_ROWS goes in first when its lock is free: without contention
        // batches stay within BATCH_ROWS rows, and so does the memory each thread keeps for them.
        if (batch.rows.count > 0 && batch.rows.count + k > BATCH_ROWS) {
            added += insert(p, false);
        }
        for (uint64_t copied = 0; copied < k;) {
            if (batch.rows.count == BATCH_CAPACITY) {
                added += insert(p, true);
            }
            const uint64_t take = batch.reserve(k - copied);
            const sel_t* rows = scratch.grouped.get() + first + copied;
            const uint64_t filled = batch.rows.count;
            for (uint64_t c = 0; c < chunk.columnCount(); c++) {
                gatherRows(chunk.columns[c].getPhysicalType(), columns[c], rows, take, batch.rows.columns[c], filled);
            }
            batch.rows.count += take;
            gathered += take;
            copied += take;
        }
        if (batch.rows.count >= BATCH_ROWS) {
            added += insert(p, batch.rows.count + STANDARD_VECTOR_SIZE > BATCH_CAPACITY);
        }
    }
    return added;
}

uint64_t PartitionBatches::flush() {
    uint64_t added = 0;
    // Partitions another thread holds are left for a second round, as addChunk does. Threads that end a pass
    // together flush from different partitions on, so they do not all queue on the first ones.
    std::vector<uint32_t> deferred;
    const uint64_t first = std::hash<std::thread::id>{}(std::this_thread::get_id()) % batches.size();
    for (uint64_t i = 0; i < batches.size() && gathered > 0; i++) {
        const uint64_t p = (first + i) % batches.size();
        if (!batches[p] || batches[p]->rows.count == 0) {
            continue;
        }
        const uint64_t before = batches[p]->rows.count;
        added += insert(p, false);
        if (batches[p]->rows.count == before) {
            deferred.push_back(static_cast<uint32_t>(p));
        }
    }
    for (uint32_t p : deferred) {
        added += insert(p, true);
    }
    return added;
}

uint64_t PartitionBatches::insert(uint64_t p, bool wait) {
    Batch& batch = *batches[p];
    BatchScratch& scratch = batchScratch();
    scratch.ensure(BATCH_CAPACITY);
    // Hashed before the lock is taken: threads waiting for the partition wait for the insertion alone.
    Vector hashes(LogicalType(LogicalTypeId::HASH), reinterpret_cast<uint8_t*>(scratch.batchHashes.get()));
    batch.rows.hash(hashes);
    hashes.normalify(batch.rows.count);
    auto keyData = batch.rows.orrify();
    std::unique_lock<std::mutex> guard(table.partitionLocks[p], std::defer_lock);
    if (wait) {
        guard.lock();
    } else if (!guard.try_lock()) {
        return 0;
    }
    uint64_t added = 0;
    try {
        added = table.insertLocked(p, reinterpret_cast<const uint64_t*>(hashes.getData()), batch.rows, keyData.get(),
                                   nullptr, batch.rows.count, *scratch.addresses, scratch.created, spares);
    } catch (...) {
        guard.unlock();
        table.prepareSpares(spares, false);
        throw;
    }
    guard.unlock();
    gathered -= batch.rows.count;
    batch.rows.count = 0;
    table.prepareSpares(spares, true);
    return added;
}

void insert(PRLHashTable& source, PRLHashTable& target) {
    const uint64_t rows = source.getSize();
    if (rows == 0) {
        return;
    }
    DataChunk sourceChunk;
    sourceChunk.initialize(source.getTypes());
    DataChunk targetChunk;
    targetChunk.initialize(target.getTypes());
    for (uint64_t position = 0; position < rows; position += STANDARD_VECTOR_SIZE) {
        source.scan(position, sourceChunk, STANDARD_VECTOR_SIZE);
        sourceChunk.cast(targetChunk);
        targetChunk.count = sourceChunk.count;
        // Through the virtual form: hashes come from the cast values.
        target.addChunk(targetChunk);
    }
}

} // namespace zelkor
