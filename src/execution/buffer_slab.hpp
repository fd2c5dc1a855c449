#pragma once

#include <cstdint>
#include <memory>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "storage/block_memory.hpp"

namespace zelkor {

// The bytes of one block of a BufferSlab (blocks of 1 to 2 MiB are huge pages, see BlockMemory).
class SlabBlock : public VectorDataMngr {
public:
    explicit SlabBlock(uint64_t bytes) : memory(bytes) {}
    SlabBlock(const SlabBlock&) = delete;
    SlabBlock& operator=(const SlabBlock&) = delete;

    uint8_t* bytes() const { return memory.data(); }
    uint64_t size() const { return memory.size(); }

private:
    BlockMemory memory;
};

// Fresh 1024-row buffers for the chunks one task hands downstream, carved from blocks that grow from 16 KiB to
// 2 MiB (a task of one chunk, such as a recursion's small passes, takes a small block from the heap). A chunk handed on may be kept for good (a stored head keeps it), so no buffer is ever reused; carving
// them from blocks makes one allocation per block instead of one per chunk, which kept workers queuing on the
// kernel's address-space lock. A block lives as long as any buffer carved from it.
class BufferSlab {
public:
    static constexpr uint64_t FIRST_BLOCK_BYTES = uint64_t(16) << 10;
    static constexpr uint64_t LAST_BLOCK_BYTES = BlockMemory::HUGE_PAGE;

    // A FLAT vector of 1024 rows of type, shared with nothing else.
    Vector takeVector(const LogicalType& type);
    // The same, over the bytes at `previous` again when a buffer of type's size carved earlier from this slab's
    // current block starts there and nothing but the slab holds a share of that block: then no vector reads any
    // buffer of it. A task that computes one small chunk a pass (a recursion's) writes the same bytes every pass
    // instead of fresh pages, and holds no share of its last buffer to find it again.
    Vector takeVector(const LogicalType& type, const uint8_t* previous);
    // 1024 positions, shared with nothing else.
    SelectionVector takeSelection();

    uint64_t getBlocksMade() const { return blocksMade; }

private:
    // bytes for one buffer, cache-line aligned, from the current block or a new, larger one.
    uint8_t* take(uint64_t bytes);

    std::shared_ptr<SlabBlock> block;
    uint64_t used = 0;
    uint64_t nextBlockBytes = FIRST_BLOCK_BYTES;
    uint64_t blocksMade = 0;
};

} // namespace zelkor
