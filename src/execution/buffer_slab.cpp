#include "execution/buffer_slab.hpp"

#include <algorithm>

namespace zelkor {

namespace {

constexpr uint64_t CACHE_LINE = 64;

} // namespace

uint8_t* BufferSlab::take(uint64_t bytes) {
    bytes = (bytes + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE;
    if (!block || used + bytes > block->size()) {
        uint64_t blockBytes = std::max(nextBlockBytes, bytes);
        block = std::make_shared<SlabBlock>(blockBytes);
        used = 0;
        nextBlockBytes = std::min(nextBlockBytes * 2, LAST_BLOCK_BYTES);
        blocksMade++;
    }
    uint8_t* buffer = block->bytes() + used;
    used += bytes;
    return buffer;
}

Vector BufferSlab::takeVector(const LogicalType& type) {
    uint8_t* data = take(getPhysicalTypeSize(type.getPhysicalType()) * STANDARD_VECTOR_SIZE);
    return Vector(type, data, block);
}

Vector BufferSlab::takeVector(const LogicalType& type, const uint8_t* previous) {
    const uint64_t bytes = getPhysicalTypeSize(type.getPhysicalType()) * STANDARD_VECTOR_SIZE;
    const bool unshared = block && previous && block.use_count() == 1 && previous >= block->bytes() &&
                          previous + bytes <= block->bytes() + used &&
                          (previous - block->bytes()) % CACHE_LINE == 0;
    if (!unshared) {
        return takeVector(type);
    }
    return Vector(type, const_cast<uint8_t*>(previous), block);
}

SelectionVector BufferSlab::takeSelection() {
    auto* positions = reinterpret_cast<sel_t*>(take(sizeof(sel_t) * STANDARD_VECTOR_SIZE));
    // Shares the block's ownership, points at this buffer's part of it.
    return SelectionVector(std::shared_ptr<sel_t[]>(block, positions));
}

} // namespace zelkor
