#include "hashtable/partitioned_prl_hash_table.hpp"

#include <algorithm>
#include <string>

#include "core/error_handler.hpp"
#include "rowformat/scratch_array.hpp"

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
    partitionLocks = std::make_unique<std::mutex[]>(partitionCount);
}

void PartitionedPRLHashTable::initialize(std::vector<LogicalType> newTypes) {
    types = std::move(newTypes);
    rowCount = 0;
    partitionShift = static_cast<uint64_t>(__builtin_clzll(partitionCount)) + 1;
    partitions.resize(partitionCount);
}

PRLHashTable& PartitionedPRLHashTable::partitionTable(uint64_t p) {
    if (!partitions[p]) {
        partitions[p] = std::make_unique<PRLHashTable>(bufferManager, types, PARTITION_CAPACITY, true);
    }
    return *partitions[p];
}

void PartitionedPRLHashTable::addChunk(DataChunk& chunk) {
    uint64_t newCount = 0;
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    chunk.hash(hashes);
    addChunkInternal(hashes, chunk, newCount, nullptr);
}

void PartitionedPRLHashTable::addChunk(Vector& hashes, DataChunk& chunk) {
    uint64_t newCount = 0;
    addChunkInternal(hashes, chunk, newCount, nullptr);
}

void PartitionedPRLHashTable::addChunk(DataChunk& chunk, uint64_t& newCount, SelectionVector& newSel) {
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(chunk.count, STANDARD_VECTOR_SIZE));
    chunk.hash(hashes);
    addChunkInternal(hashes, chunk, newCount, &newSel);
}

void PartitionedPRLHashTable::addChunkInternal(Vector& hashes, DataChunk& chunk, uint64_t& newCount,
                                               SelectionVector* newSel) {
    uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    hashes.normalify(n);
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    // Group the rows by partition, keeping row order inside each group.
    std::vector<uint64_t> starts(partitionCount + 1, 0);
    ScratchArray<uint64_t> partitionOfRow(n);
    for (uint64_t i = 0; i < n; i++) {
        partitionOfRow[i] = partitionOf(hashData[i]);
        starts[partitionOfRow[i] + 1]++;
    }
    for (uint64_t p = 0; p < partitionCount; p++) {
        starts[p + 1] += starts[p];
    }
    ScratchArray<sel_t> grouped(n);
    Vector groupedHashes(LogicalType(LogicalTypeId::HASH), std::max(n, STANDARD_VECTOR_SIZE));
    auto* groupedHashData = reinterpret_cast<uint64_t*>(groupedHashes.getData());
    {
        std::vector<uint64_t> fill(starts.begin(), starts.end() - 1);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t slot = fill[partitionOfRow[i]]++;
            grouped[slot] = static_cast<sel_t>(i);
            groupedHashData[slot] = hashData[i];
        }
    }
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    SelectionVector created(n);
    for (uint64_t p = 0; p < partitionCount; p++) {
        uint64_t rows = starts[p + 1] - starts[p];
        if (rows == 0) {
            continue;
        }
        SelectionVector rowsOfPartition(grouped.data() + starts[p]);
        DataChunk slice;
        slice.initializeEmpty(types);
        slice.slice(chunk, rowsOfPartition, rows);
        Vector partitionHashes(groupedHashes, starts[p]);
        uint64_t added = 0;
        {
            std::lock_guard<std::mutex> guard(partitionLocks[p]);
            partitionTable(p).findOrCreateGroups(partitionHashes, slice, addresses, added, created);
            if (newSel) {
                for (uint64_t j = 0; j < added; j++) {
                    newSel->set(newCount + j, rowsOfPartition.get(created.get(j)));
                }
                newCount += added;
            }
            // Counted as each partition completes, so a failure in a later one leaves the total exact.
            rowCount += added;
        }
    }
}

uint64_t PartitionedPRLHashTable::scan(uint64_t position, DataChunk& out, uint64_t n) {
    DataChunk scratch;
    scratch.initialize(out.getTypes());
    uint64_t before = 0; // rows of the partitions already passed
    for (uint64_t p = 0; p < partitionCount && n > 0; p++) {
        std::lock_guard<std::mutex> guard(partitionLocks[p]);
        if (!partitions[p]) {
            continue;
        }
        uint64_t rows = partitions[p]->getSize();
        if (position < before + rows) {
            uint64_t local = position - before;
            uint64_t k = std::min(n, rows - local);
            partitions[p]->scan(local, scratch, k);
            out.append(scratch);
            n -= k;
            position += k;
        }
        before += rows;
    }
    return out.count;
}

void PartitionedPRLHashTable::combine(PartitionedPRLHashTable& other) {
    for (uint64_t p = 0; p < partitionCount; p++) {
        if (!other.partitions[p] || other.partitions[p]->getSize() == 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(partitionLocks[p]);
        PRLHashTable& table = partitionTable(p);
        uint64_t before = table.getSize();
        try {
            table.combine(*other.partitions[p]);
        } catch (...) {
            rowCount += table.getSize() - before;
            throw;
        }
        rowCount += table.getSize() - before;
    }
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

} // namespace zelkor
