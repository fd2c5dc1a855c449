#include "hashtable/partitioned_prl_hash_table.hpp"

#include <algorithm>
#include <string>

#include "core/error_handler.hpp"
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
}

void PartitionedPRLHashTable::initialize(std::vector<LogicalType> newTypes) {
    types = std::move(newTypes);
    rowCount = 0;
    partitionShift = static_cast<uint64_t>(__builtin_clzll(partitionCount)) + 1;
    partitions.resize(partitionCount);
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

void PartitionedPRLHashTable::addChunk(DataChunk& chunk) {
    uint64_t newCount = 0;
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    hashRows(chunk, hashes);
    addChunkInternal(hashes, chunk, newCount, nullptr);
}

void PartitionedPRLHashTable::addChunk(Vector& hashes, DataChunk& chunk) {
    uint64_t newCount = 0;
    addChunkInternal(hashes, chunk, newCount, nullptr);
}

void PartitionedPRLHashTable::addChunk(DataChunk& chunk, uint64_t& newCount, SelectionVector& newSel) {
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    hashRows(chunk, hashes);
    addChunkInternal(hashes, chunk, newCount, &newSel);
}

namespace {

// Per-partition bookkeeping of one insertion beside the row arrays.
struct InsertScratch : RowScratch<InsertScratch> {
    std::unique_ptr<uint32_t[]> partitionOfRow;
    std::unique_ptr<sel_t[]> grouped;
    std::unique_ptr<sel_t[]> created; // partition p's new rows from starts[p] on
    std::unique_ptr<Vector> addresses;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> added;
    std::vector<uint8_t> done;
    std::vector<uint32_t> deferred;
    std::vector<std::pair<uint32_t, uint64_t>> spares; // partition, capacity of the slot array to make ready

    void allocate(uint64_t rows) {
        partitionOfRow = std::make_unique<uint32_t[]>(rows);
        grouped = std::make_unique<sel_t[]>(rows);
        created = std::make_unique<sel_t[]>(rows);
        addresses = std::make_unique<Vector>(LogicalType(LogicalTypeId::ADDRESS), rows);
    }
    void reset(uint64_t partitions) {
        added.assign(partitions, 0);
        done.assign(partitions, 0);
        deferred.clear();
        spares.clear();
    }
};

} // namespace

void PartitionedPRLHashTable::addChunkInternal(Vector& hashes, DataChunk& chunk, uint64_t& newCount,
                                               SelectionVector* newSel) {
    uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    sel_t* newOut = newSel ? writableIndexes(*newSel) : nullptr;
    hashes.normalify(n);
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    thread_local InsertScratch scratch;
    scratch.ensure(n);
    scratch.reset(partitionCount);
    groupByPartition(
        n, partitionCount, [&](uint64_t i) { return partitionOf(hashData[i]); }, scratch.partitionOfRow.get(),
        scratch.grouped.get(), scratch.starts);
    const uint64_t* starts = scratch.starts.data();
    const sel_t* grouped = scratch.grouped.get();
    // One view of the chunk serves every partition: each inserts its rows by their chunk positions.
    auto keyData = chunk.orrify();
    Vector& addresses = *scratch.addresses;
    auto insertPartition = [&](uint64_t p) {
        SelectionVector created(scratch.created.get() + starts[p]);
        partitionTable(p).findOrCreateRows(hashData, chunk, keyData.get(), grouped + starts[p],
                                           starts[p + 1] - starts[p], addresses, scratch.added[p], created);
        scratch.done[p] = 1;
        // Counted as each partition completes, so a failure in a later one leaves the total exact.
        rowCount += scratch.added[p];
        const uint64_t next = partitions[p]->nextGrowthCapacity();
        if (next != 0 && !preparingSlots[p]) {
            preparingSlots[p] = true;
            scratch.spares.emplace_back(static_cast<uint32_t>(p), next);
        }
    };
    // The next slot arrays claimed above are made ready with no lock held, so that the other threads do not
    // wait on a partition while its pages are first touched; a failure to make one only forgoes it.
    auto prepareSpares = [&](bool make) {
        for (auto [p, slotCapacity] : scratch.spares) {
            std::unique_ptr<BufferHandle> slots;
            if (make) {
                try {
                    slots = DistinctRowTable::prepareSlots(bufferManager, slotCapacity);
                } catch (...) {
                }
            }
            std::lock_guard<std::mutex> guard(partitionLocks[p]);
            preparingSlots[p] = false;
            if (slots) {
                partitions[p]->parkSpare(std::move(slots), slotCapacity);
            }
        }
    };
    // New rows are reported in partition order, whatever order the partitions were taken in.
    auto report = [&] {
        if (!newOut) {
            return;
        }
        for (uint64_t p = 0; p < partitionCount; p++) {
            if (scratch.done[p]) {
                std::copy_n(scratch.created.get() + starts[p], scratch.added[p], newOut + newCount);
                newCount += scratch.added[p];
            }
        }
    };
    try {
        // A partition another thread holds is left for later rather than waited for: threads that would
        // all queue on the same partitions in the same order work on different ones instead.
        for (uint64_t p = 0; p < partitionCount; p++) {
            if (starts[p + 1] == starts[p]) {
                continue;
            }
            std::unique_lock<std::mutex> guard(partitionLocks[p], std::try_to_lock);
            if (guard.owns_lock()) {
                insertPartition(p);
            } else {
                scratch.deferred.push_back(static_cast<uint32_t>(p));
            }
        }
        for (uint32_t p : scratch.deferred) {
            std::lock_guard<std::mutex> guard(partitionLocks[p]);
            insertPartition(p);
        }
    } catch (...) {
        report();
        prepareSpares(false);
        throw;
    }
    report();
    prepareSpares(true);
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
    }
    rowCount = 0;
}

std::vector<uint64_t> PartitionedPRLHashTable::getPartitionsSize() {
    std::vector<uint64_t> sizes(partitionCount, 0);
    for (uint64_t p = 0; p < partitionCount; p++) {
        std::lock_guard<std::mutex> guard(partitionLocks[p]);
        if (partitions[p]) {
            sizes[p] = partitions[p]->getSize();
        }
    }
    return sizes;
}

uint64_t PartitionedPRLHashTable::snapshotRows(const std::vector<uint64_t>& snapshot) {
    uint64_t rows = 0;
    for (uint64_t size : snapshot) {
        rows += size;
    }
    return rows;
}

uint64_t PartitionedPRLHashTable::scan(uint64_t position, DataChunk& out, uint64_t n,
                                       const std::vector<uint64_t>& snapshot, const std::vector<uint64_t>* starts) {
    if (snapshot.size() != partitionCount || (starts && starts->size() != partitionCount)) {
        ErrorHandler::errorGeneric("A snapshot of " + std::to_string(snapshot.size()) +
                                   " partitions does not fit a table of " + std::to_string(partitionCount));
    }
    n = std::min(n, STANDARD_VECTOR_SIZE);
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    auto** addressData = reinterpret_cast<uint8_t**>(addresses.getData());
    uint64_t found = 0;
    const RowLayout* layout = nullptr; // every partition has the same
    uint64_t before = 0; // snapshot rows of the partitions already passed
    for (uint64_t p = 0; p < partitionCount && found < n; p++) {
        const uint64_t rows = snapshot[p];
        if (position >= before + rows) {
            before += rows;
            continue;
        }
        const uint64_t local = (starts ? (*starts)[p] : 0) + position - before;
        const uint64_t k = std::min(n - found, before + rows - position);
        {
            // Only the block list may change under an insertion: the rows themselves stay where they are, so
            // they are read with no lock held.
            std::lock_guard<std::mutex> guard(partitionLocks[p]);
            if (!partitions[p] || partitions[p]->getSize() < local + k) {
                ErrorHandler::errorGeneric("Partition " + std::to_string(p) + " holds fewer rows than its snapshot");
            }
            partitions[p]->rowAddresses(local, k, addressData + found);
            layout = &partitions[p]->getLayout();
        }
        found += k;
        position += k;
        before += rows;
    }
    const uint64_t first = out.count;
    if (first + found > out.capacity) {
        ErrorHandler::errorGeneric("A scan of " + std::to_string(found) + " rows does not fit its chunk");
    }
    if (found == 0) {
        return out.count;
    }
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
    }
    types = std::move(common);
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
