#pragma once

#include <cstdint>
#include <memory>

#include "storage/memory/buffer_manager.hpp"

namespace zelkor {

// Where a table that doubles its slot array gets its arrays, and the one array it may hold ready for its next
// growth. Growing a large slot array is mostly the first touch of its pages: a caller that serialises inserts can
// have the next array made ready off its lock (nextGrowthCapacity says when and of what size, prepare makes it,
// park hands it over), so that the growth itself only rehashes.
class SlotArrays {
public:
    // Bytes of the array of `capacity` slots.
    using BytesOf = uint64_t (*)(uint64_t capacity);

    explicit SlotArrays(BytesOf bytesOf) : bytesOf(bytesOf) {}
    SlotArrays(const SlotArrays&) = delete;
    SlotArrays& operator=(const SlotArrays&) = delete;

    // A zeroed array of `capacity` slots: the spare when it has that many, else a new one. The spare goes either way.
    std::unique_ptr<BufferHandle> take(BufferManager& bufferManager, uint64_t capacity);
    // The capacity of the next growth of a table of `capacity` slots when its array is worth making ahead (a huge
    // page or more: smaller ones mostly come from memory freed before, touched already), no spare is held and the
    // table is `near` that growth; else 0.
    uint64_t nextGrowthCapacity(uint64_t capacity, bool near) const;
    // A zeroed array of `bytes` bytes with its pages touched.
    static std::unique_ptr<BufferHandle> prepare(BufferManager& bufferManager, uint64_t bytes);
    // Keeps `slots` as the spare when it is the next growth's (twice `capacity` slots) and none is held.
    void park(std::unique_ptr<BufferHandle> slots, uint64_t slotCapacity, uint64_t capacity);
    void dropSpare();
    uint64_t bytes(uint64_t capacity) const { return bytesOf(capacity); }

private:
    BytesOf bytesOf;
    std::unique_ptr<BufferHandle> spare; // a ready array of spareCapacity slots, or none
    uint64_t spareCapacity = 0;
};

} // namespace zelkor
