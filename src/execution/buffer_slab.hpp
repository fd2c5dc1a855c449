#pragma once

#include <cstdint>
#include <memory>

#include "core/selection_vector.hpp"
#include "core/vector.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZELKOR_SLAB_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKOR_SLAB_UNDER_ASAN 1
#endif
#endif

namespace zelkor {

// The bytes of one block of a BufferSlab. Blocks of 2 MiB are mapped on their own, 2 MiB-aligned, and offered to
// the kernel for huge pages, so filling one costs a single page fault instead of 512.
class SlabBlock : public VectorDataMngr {
public:
    explicit SlabBlock(uint64_t bytes);
    ~SlabBlock() override;
    SlabBlock(const SlabBlock&) = delete;
    SlabBlock& operator=(const SlabBlock&) = delete;

    uint8_t* bytes() const { return base; }
    uint64_t size() const { return length; }
    bool isMapped() const { return mapped; }

    static constexpr uint64_t HUGE_PAGE_BYTES = uint64_t(2) << 20;
    // Under AddressSanitizer every block comes from the heap and is freed for good, so that a read through a
    // buffer of a freed block is reported rather than served from a recycled mapping.
#if defined(__linux__) && !defined(ZELKOR_SLAB_UNDER_ASAN)
    static constexpr bool MAPS_HUGE_BLOCKS = true;
#else
    static constexpr bool MAPS_HUGE_BLOCKS = false;
#endif

private:
    uint8_t* base = nullptr;
    uint64_t length = 0;
    bool mapped = false;
};

// Fresh 1024-row buffers for the chunks one task hands downstream, carved from blocks that grow from 128 KiB to
// 2 MiB. A chunk handed on may be kept for good (a stored head keeps it), so no buffer is ever reused; carving
// them from blocks makes one allocation per block instead of one per chunk, which kept workers queuing on the
// kernel's address-space lock. A block lives as long as any buffer carved from it.
class BufferSlab {
public:
    static constexpr uint64_t FIRST_BLOCK_BYTES = uint64_t(128) << 10;
    static constexpr uint64_t LAST_BLOCK_BYTES = SlabBlock::HUGE_PAGE_BYTES;

    // A FLAT vector of 1024 rows of type, shared with nothing else.
    Vector takeVector(const LogicalType& type);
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
