#include "execution/buffer_slab.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace zelkor {

namespace {

constexpr uint64_t CACHE_LINE = 64;

#ifdef __linux__
// Freed huge blocks stay mapped for the next tasks: their pages are already faulted in, so refilling them costs
// neither faults nor the kernel's zeroing, which otherwise saturate memory bandwidth when every worker fills
// fresh blocks at once. Bounded, so a burst of output does not pin memory for good.
class HugeBlockCache {
public:
    static constexpr uint64_t LIMIT = 64;

    uint8_t* take() {
        std::lock_guard<std::mutex> guard(mutex);
        if (blocks.empty()) {
            return nullptr;
        }
        uint8_t* block = blocks.back();
        blocks.pop_back();
        return block;
    }
    // False when the cache is full; the caller then unmaps the block.
    bool give(uint8_t* block) {
        std::lock_guard<std::mutex> guard(mutex);
        if (blocks.size() >= LIMIT) {
            return false;
        }
        blocks.push_back(block);
        return true;
    }

private:
    std::mutex mutex;
    std::vector<uint8_t*> blocks;
};

HugeBlockCache& hugeBlockCache() {
    // Never destroyed: blocks still alive in static objects may be freed after every static is gone.
    static auto* cache = new HugeBlockCache();
    return *cache;
}
#endif

} // namespace

SlabBlock::SlabBlock(uint64_t bytes) : length(bytes) {
#ifdef __linux__
    if (MAPS_HUGE_BLOCKS && bytes == HUGE_PAGE_BYTES) {
        mapped = true;
        base = hugeBlockCache().take();
        if (base) {
            return;
        }
        // Over-map by one huge page and trim both ends to get an aligned range.
        uint64_t padded = bytes + HUGE_PAGE_BYTES;
        void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            auto start = reinterpret_cast<uintptr_t>(raw);
            uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(uintptr_t(HUGE_PAGE_BYTES) - 1);
            if (aligned > start) {
                munmap(raw, aligned - start);
            }
            uintptr_t end = start + padded;
            if (end > aligned + bytes) {
                munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
            }
            base = reinterpret_cast<uint8_t*>(aligned);
            // Only a hint: without huge pages the block works the same, with more faults.
            madvise(base, bytes, MADV_HUGEPAGE);
            return;
        }
        mapped = false;
    }
#endif
    base = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t(CACHE_LINE)));
}

SlabBlock::~SlabBlock() {
#ifdef __linux__
    if (mapped) {
        if (!hugeBlockCache().give(base)) {
            munmap(base, length);
        }
        return;
    }
#endif
    ::operator delete(base, std::align_val_t(CACHE_LINE));
}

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

SelectionVector BufferSlab::takeSelection() {
    auto* positions = reinterpret_cast<sel_t*>(take(sizeof(sel_t) * STANDARD_VECTOR_SIZE));
    // Shares the block's ownership, points at this buffer's part of it.
    return SelectionVector(std::shared_ptr<sel_t[]>(block, positions));
}

} // namespace zelkor
