#pragma once

#include <memory>
#include <vector>

#include "engine/predicate_tables.hpp"

namespace zelkor {

// Hands every row of `source` (of its snapshot, when one is given) to `consume`, one 1024-row slice at a time.
template <class Consume>
void forEachSlice(PartitionedPRLHashTable& source, const std::vector<uint64_t>* snapshot, Consume consume) {
    const uint64_t total = snapshot ? PartitionedPRLHashTable::snapshotRows(*snapshot) : source.getSize();
    DataChunk slice;
    slice.initialize(source.getTypes());
    for (uint64_t offset = 0; offset < total; offset += STANDARD_VECTOR_SIZE) {
        slice.count = 0;
        if (snapshot) {
            source.scan(offset, slice, STANDARD_VECTOR_SIZE, *snapshot);
        } else {
            source.scan(offset, slice, STANDARD_VECTOR_SIZE);
        }
        if (slice.count == 0) {
            break;
        }
        consume(slice);
        slice.reset();
    }
}

// Copies every row of `source` into a new table of `targetTypes`, converting each slice on the way.
inline std::unique_ptr<PartitionedPRLHashTable> convertRowTable(BufferManager& bufferManager,
                                                                PartitionedPRLHashTable& source,
                                                                const std::vector<LogicalType>& targetTypes) {
    auto converted = std::make_unique<PartitionedPRLHashTable>(bufferManager, targetTypes,
                                                               PredicateTables::DISTINCT_PARTITIONS);
    forEachSlice(source, nullptr, [&](DataChunk& slice) {
        DataChunk target;
        target.initialize(targetTypes);
        target.count = slice.count;
        slice.cast(target);
        converted->addChunk(target);
    });
    return converted;
}

} // namespace zelkor
