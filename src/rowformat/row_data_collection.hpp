#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/selection_vector.hpp"
#include "storage/memory/buffer_manager.hpp"

namespace zelkor {

// One buffer-managed block of a row collection.
struct RowDataBlock {
    RowDataBlock(BufferManager& bufferManager, uint64_t capacity, uint64_t entrySize);

    std::shared_ptr<BlockHandle> block;
    uint64_t capacity;   // entries; bytes when entries have variable size (entry size 1)
    uint64_t entrySize;  // bytes per entry
    uint64_t count = 0;  // entries placed
    uint64_t byteOffset = 0; // bytes used by variable-size entries
};

// Entries placed by one append into one block.
struct BlockAppendEntry {
    uint8_t* basePointer;
    uint64_t count;
};

// Append-only storage of fixed- or variable-size entries in buffer-managed blocks.
// Entries never straddle blocks and, with keepPinned, never move.
class RowDataCollection {
public:
    RowDataCollection(BufferManager& bufferManager, uint64_t blockCapacity, uint64_t entrySize,
                      bool keepPinned = false);
    RowDataCollection(const RowDataCollection&) = delete;
    RowDataCollection& operator=(const RowDataCollection&) = delete;
    ~RowDataCollection();

    // Reserves addedCount entries and writes their addresses into keyLocations: with entrySizes,
    // entry i (of size entrySizes[i]) goes to keyLocations[i]; without, every entry is entrySize
    // bytes and entry i goes to keyLocations[sel->get(i)]. The returned pins keep the touched
    // blocks in memory while the caller writes them.
    std::vector<std::unique_ptr<BufferHandle>> build(uint64_t addedCount, uint8_t* keyLocations[],
                                                     const uint64_t* entrySizes, const SelectionVector* sel);
    // Moves every block and pin of other into this collection; addresses stay valid.
    void merge(RowDataCollection& other);

    uint64_t getCount() const { return count; }
    uint64_t getBlockCapacity() const { return blockCapacity; }
    uint64_t getEntrySize() const { return entrySize; }
    const std::vector<RowDataBlock>& getBlocks() const { return blocks; }
    bool isKeepPinned() const { return keepPinned; }

private:
    // Places up to `remaining` entries in one pinned block. Called under the lock.
    uint64_t appendToBlock(RowDataBlock& block, BufferHandle& pin, std::vector<BlockAppendEntry>& entries,
                           uint64_t remaining, const uint64_t* entrySizes);

    BufferManager& bufferManager;
    uint64_t count = 0;
    uint64_t blockCapacity;
    uint64_t entrySize;
    std::vector<RowDataBlock> blocks;
    std::vector<std::unique_ptr<BufferHandle>> pinnedBlocks;
    std::mutex lock;
    bool keepPinned;
};

} // namespace zelkor
