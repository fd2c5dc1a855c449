/*
 * Hands out zeroed slot arrays and keeps at most one spare, which a caller makes ahead of a
 * doubling through nextGrowthCapacity, prepare and park, and which the next take uses up or frees.
 */
#include "hashtable/slot_arrays.hpp"

#include "storage/memory/block_memory.hpp"

namespace zelkor {

std::unique_ptr<BufferHandle> SlotArrays::take(BufferManager& bufferManager, uint64_t capacity) {
    std::unique_ptr<BufferHandle> slots;
    if (spare && spareCapacity == capacity) {
        slots = std::move(spare);
    } else {
        slots = bufferManager.allocate(bytesOf(capacity), true);
    }
    dropSpare();
    return slots;
}

uint64_t SlotArrays::nextGrowthCapacity(uint64_t capacity, bool near) const {
    if (spare || !near || bytesOf(capacity * 2) + BLOCK_HEADER_SIZE < BlockMemory::HUGE_PAGE) {
        return 0;
    }
    return capacity * 2;
}

std::unique_ptr<BufferHandle> SlotArrays::prepare(BufferManager& bufferManager, uint64_t bytes) {
    auto slots = bufferManager.allocate(bytes, true);
    BlockMemory::touchPages(slots->data(), slots->size());
    return slots;
}

void SlotArrays::park(std::unique_ptr<BufferHandle> slots, uint64_t slotCapacity, uint64_t capacity) {
    // An array that no longer fits, because the table has grown meanwhile, is freed with the
    // by-value parameter: at 1024 slots only one of 2048 is kept.
    if (!spare && slotCapacity == capacity * 2) {
        spare = std::move(slots);
        spareCapacity = slotCapacity;
    }
}

void SlotArrays::dropSpare() {
    spare.reset();
    spareCapacity = 0;
}

} // namespace zelkor
