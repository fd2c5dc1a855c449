#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/error_handler.hpp"
#include "core/selection_vector.hpp"
#include "core/vector.hpp"

namespace zelkor {

// Arrays of one entry per key row, kept by the calling thread (one table serves many threads at once)
// and grown on demand, so that a lookup or insertion allocates nothing. Derived::allocate(size) makes them.
template <class Derived> struct RowScratch {
    uint64_t size = 0;

    void ensure(uint64_t n) {
        if (n > size) {
            size = std::max(n, STANDARD_VECTOR_SIZE);
            static_cast<Derived*>(this)->allocate(size);
        }
    }
};

// The index array of a selection that rows are written to; an identity selection has none to write.
inline sel_t* writableIndexes(SelectionVector& sel) {
    if (!sel.data()) {
        ErrorHandler::errorNotImplemented("Cannot set an entry of an identity selection");
    }
    return sel.data();
}

// Groups rows 0..n-1 by partition, keeping row order inside each group: partition p's rows end up in
// grouped[starts[p], starts[p + 1]). starts is resized to partitionCount + 1 entries; partitionOfRow is scratch
// of n entries.
template <class PartitionOf>
void groupByPartition(uint64_t n, uint64_t partitionCount, PartitionOf partitionOf, uint32_t* partitionOfRow,
                      sel_t* grouped, std::vector<uint64_t>& startsVector) {
    startsVector.assign(partitionCount + 1, 0);
    uint64_t* starts = startsVector.data();
    for (uint64_t i = 0; i < n; i++) {
        partitionOfRow[i] = static_cast<uint32_t>(partitionOf(i));
        starts[partitionOfRow[i] + 1]++;
    }
    for (uint64_t p = 0; p < partitionCount; p++) {
        starts[p + 1] += starts[p];
    }
    for (uint64_t i = 0; i < n; i++) {
        grouped[starts[partitionOfRow[i]]++] = static_cast<sel_t>(i);
    }
    // The fill moved every start to the next partition's: shift them back.
    for (uint64_t p = partitionCount; p > 0; p--) {
        starts[p] = starts[p - 1];
    }
    starts[0] = 0;
}

} // namespace zelkor
