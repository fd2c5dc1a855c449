#pragma once

#include <algorithm>
#include <cstdint>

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

} // namespace zelkor
