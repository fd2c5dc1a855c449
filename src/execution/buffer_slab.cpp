/*
 * Carves column buffers, selections and string bytes out of shared blocks by moving an offset
 * forward. What is handed out carries a share of its block, while a slab keeps only its current
 * block, so older ones live on through those shares. Long strings are sized in a first pass and
 * copied in a second into one contiguous range. Offsets and blocks change without a lock, so one
 * slab serves one thread at a time.
 */
#include "execution/buffer_slab.hpp"

#include <algorithm>
#include <cstring>

namespace zelkor {

namespace {

constexpr uint64_t CACHE_LINE = 64;

} // namespace

uint8_t* BufferSlab::take(uint64_t bytes) {
    // Rounds up to whole cache lines, so the next buffer starts aligned within the block too: 100
    // bytes become 128, and 128 stay 128.
    bytes = (bytes + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE;
    if (!block || used + bytes > block->size()) {
        // A request above the planned size gets a block of its own size; the unused tail of the
        // previous block is given up.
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
    // A use count of 1 means every vector or selection carved from this block is gone, so
    // overwriting disturbs no reader. The range must also lie within the bytes already carved and
    // start on a carving boundary.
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

void StringBlock::addOwnedRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const {
    const auto start = reinterpret_cast<uintptr_t>(bytes());
    ranges.emplace_back(start, start + size());
}

char* StringSlab::take(uint64_t bytes, Vector& target) {
    if (!block || used + bytes > block->size()) {
        block = std::make_shared<StringBlock>(std::max(nextBlockBytes, bytes));
        used = 0;
        nextBlockBytes = std::min(nextBlockBytes * 2, BufferSlab::LAST_BLOCK_BYTES);
        blocksMade++;
    }
    // Copies into one target move through the blocks in order: a block it holds already is its last one.
    StringDataMngr& strings = StringVector::getStringBuffer(target);
    if (strings.references.empty() || strings.references.back() != block) {
        strings.references.push_back(block);
    }
    char* taken = reinterpret_cast<char*>(block->bytes()) + used;
    used += bytes;
    return taken;
}

void StringSlab::copy(const Vector& source, Vector& target, uint64_t end, uint64_t offset, uint64_t targetOffset) {
    if (end <= offset) {
        return;
    }
    Vector reader(source);
    VectorData rows;
    // Rows are addressed from 0, so the view has to reach end, not end - offset.
    reader.orrify(end, rows);
    const auto* values = reinterpret_cast<const ZelkString*>(rows.data);
    uint64_t bytes = 0;
    for (uint64_t i = offset; i < end; i++) {
        const ZelkString& value = values[rows.sel->get(i)];
        if (!value.isInlined()) {
            // The extra byte is the terminator; this sum must match how far next advances below.
            // Long strings of 20 and 30 bytes reserve 21 + 31 = 52.
            bytes += value.getLength() + 1;
        }
    }
    // One range for all of them: the column holds each block once.
    char* next = bytes == 0 ? nullptr : take(bytes, target);
    ZelkString* out = FlatVector::getData<ZelkString>(target) + targetOffset;
    for (uint64_t i = offset; i < end; i++, out++) {
        const ZelkString& value = values[rows.sel->get(i)];
        if (value.isInlined()) {
            *out = value;
            continue;
        }
        const uint32_t length = value.getLength();
        std::memcpy(next, value.c_str(), length);
        next[length] = '\0';
        *out = ZelkString(value.c_str(), length, next);
        next += length + 1;
    }
}

} // namespace zelkor
