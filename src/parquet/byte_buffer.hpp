#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/error_handler.hpp"
#include "storage/memory/block_memory.hpp"

namespace zelkor {

// A cursor over bytes it does not own. Every read checks the bytes left first, so a corrupt length in a page
// raises "Out of buffer" instead of reading past it.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const uint8_t* data, uint64_t length) : data(data), length(length) {}

    void require(uint64_t n) const {
        if (length < n) {
            ErrorHandler::outOfMemory("Out of buffer");
        }
    }
    // A little-endian T at the cursor, without alignment.
    template <class T> T take() {
        require(sizeof(T));
        T value;
        std::memcpy(&value, data, sizeof(T));
        data += sizeof(T);
        length -= sizeof(T);
        return value;
    }
    void advance(uint64_t n) {
        require(n);
        data += n;
        length -= n;
    }

    const uint8_t* data = nullptr;
    uint64_t length = 0;
};

// A ByteBuffer over memory it owns. Resizing keeps the block when it is large enough, so a buffer reused for
// page after page allocates only when a page is larger than every earlier one. Page-sized blocks come from
// BlockMemory's pool of huge pages, which stay faulted in between scans: the first touch of fresh memory
// costs more than decoding a page into it.
class ResizeableBuffer : public ByteBuffer {
public:
    ResizeableBuffer() = default;
    explicit ResizeableBuffer(uint64_t size) { resize(size); }

    // The contents are not kept; the cursor moves to the start of the block.
    void resize(uint64_t size) {
        if (size > memory.size()) {
            memory = BlockMemory();
            memory = BlockMemory(size);
        }
        data = memory.data();
        length = size;
    }
    uint8_t* begin() { return memory.data(); }
    uint64_t getCapacity() const { return memory.size(); }

private:
    BlockMemory memory;
};

} // namespace zelkor
