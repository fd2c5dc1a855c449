#pragma once

#include <cstdint>
#include <memory>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "storage/memory/block_memory.hpp"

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

// A block of a StringSlab. Each of its bytes is written once, before any string points to it, and never again, so
// every string in it stays as it is for as long as the block lives: a vector holding the block owns them.
class StringBlock : public SlabBlock {
public:
    using SlabBlock::SlabBlock;

    void addOwnedRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const override;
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

// The bytes of the long strings of the columns one task gathers for a head, packed into blocks that grow as a
// BufferSlab's do. A column holds a share of each block its strings are in, in place of a heap of 8 KiB chunks of
// its own: such chunks came from the worker's malloc arena, which keeps their address space after a failed
// request has freed them, while blocks from 64 KiB on are mappings that go back to the system.
class StringSlab {
public:
    // Copies rows [offset, end) of the STRING column source (of any vector type) into the FLAT target from row
    // targetOffset on; the bytes of its long strings are copied here.
    void copy(const Vector& source, Vector& target, uint64_t end, uint64_t offset, uint64_t targetOffset);

    uint64_t getBlocksMade() const { return blocksMade; }

private:
    // `bytes` bytes for target's strings, from the current block or a new, larger one, which target then holds.
    char* take(uint64_t bytes, Vector& target);

    std::shared_ptr<StringBlock> block;
    uint64_t used = 0;
    uint64_t nextBlockBytes = BufferSlab::FIRST_BLOCK_BYTES;
    uint64_t blocksMade = 0;
};

} // namespace zelkor
