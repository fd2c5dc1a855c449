#pragma once

#include <cstdint>
#include <memory>

#include "core/vector.hpp"

namespace zelkor {

// Per-call scratch of one entry per row: on the stack for a standard chunk,
// on the heap only for a larger one.
template <class T> class ScratchArray {
public:
    explicit ScratchArray(uint64_t count) {
        if (count > STANDARD_VECTOR_SIZE) {
            large = std::make_unique<T[]>(count);
            entries = large.get();
        }
    }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;

    T* data() { return entries; }
    T& operator[](uint64_t i) { return entries[i]; }

private:
    T inlineEntries[STANDARD_VECTOR_SIZE];
    std::unique_ptr<T[]> large;
    T* entries = inlineEntries;
};

} // namespace zelkor
