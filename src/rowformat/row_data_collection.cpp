/*
 * Hands out addresses for new row entries inside buffer-managed blocks, filling the last block
 * before opening new ones. build() reserves the space under the collection's lock through
 * appendToBlock(), which records one base pointer and entry count per block touched, and then
 * turns those records into an address for each entry. The caller writes the rows afterwards, while
 * the returned or kept pins hold the blocks in memory. merge() moves the blocks and pins of
 * another collection over without copying a row.
 */
#include "rowformat/row_data_collection.hpp"

#include <algorithm>
#include <string>

#include "core/error_handler.hpp"

namespace zelkor {

RowDataBlock::RowDataBlock(BufferManager& bufferManager, uint64_t capacity, uint64_t entrySize)
    : capacity(capacity), entrySize(entrySize) {
    // With variable-size entries the entry size is 1, so the product is simply the capacity in
    // bytes.
    block = bufferManager.registerMemory(capacity * entrySize, false);
}

RowDataCollection::RowDataCollection(BufferManager& bufferManager, uint64_t blockCapacity, uint64_t entrySize,
                                     bool keepPinned)
    : bufferManager(bufferManager), blockCapacity(blockCapacity), entrySize(entrySize), keepPinned(keepPinned) {}

// Pins go before the blocks they refer to, each list from its newest element back.
RowDataCollection::~RowDataCollection() {
    while (!pinnedBlocks.empty()) {
        pinnedBlocks.pop_back();
    }
    while (!blocks.empty()) {
        blocks.pop_back();
    }
}

uint64_t RowDataCollection::appendToBlock(RowDataBlock& block, BufferHandle& pin,
                                          std::vector<BlockAppendEntry>& entries, uint64_t remaining,
                                          const uint64_t* entrySizes) {
    uint8_t* base;
    uint64_t placed = 0;
    if (!entrySizes) {
        // With capacity 100, count 90 and 25 remaining, 10 entries go here, starting at byte 90 *
        // entrySize, and the caller places the other 15 elsewhere.
        placed = std::min(remaining, block.capacity - block.count);
        base = pin.data() + block.count * entrySize;
    } else {
        base = pin.data() + block.byteOffset;
        uint64_t offset = block.byteOffset;
        for (uint64_t k = 0; k < remaining; k++) {
            offset += entrySizes[k];
            // Capacity is in bytes here. With capacity 100, 70 bytes used and sizes 20 and 15, the
            // first entry ends at 90 and fits; the second would end at 105, so the loop stops with
            // byteOffset at 90.
            if (offset <= block.capacity) {
                block.byteOffset = offset;
                placed++;
                continue;
            }
            if (k == 0 && block.count == 0 && entrySizes[0] > block.capacity) {
                // An entry larger than a block gets a block of its own, sized to it.
                block.capacity = entrySizes[0];
                bufferManager.reAllocate(block.block, block.capacity);
                // The base is read again because reallocating may move the buffer.
                base = pin.data();
                block.byteOffset += entrySizes[0];
                placed = 1;
            }
            break;
        }
    }
    entries.push_back({base, placed});
    block.count += placed;
    return placed;
}

std::vector<std::unique_ptr<BufferHandle>> RowDataCollection::build(uint64_t addedCount, uint8_t* keyLocations[],
                                                                    const uint64_t* entrySizes,
                                                                    const SelectionVector* sel) {
    std::vector<std::unique_ptr<BufferHandle>> handles;
    std::vector<BlockAppendEntry> appendEntries;
    {
        std::lock_guard<std::mutex> guard(lock);
        count += addedCount;
        uint64_t remaining = addedCount;
        // For variable-size entries this compares a count with bytes, so it is only a first
        // filter: appendToBlock() may still place nothing, and the loop below then opens a new
        // block.
        if (!blocks.empty() && blocks.back().count < blocks.back().capacity) {
            auto& last = blocks.back();
            auto handle = bufferManager.pin(last.block);
            remaining -= appendToBlock(last, *handle, appendEntries, addedCount, entrySizes);
            handles.push_back(std::move(handle));
        }
        while (remaining > 0) {
            RowDataBlock newBlock(bufferManager, blockCapacity, entrySize);
            auto handle = bufferManager.pin(newBlock.block);
            // Skips the sizes already placed: with 10 added and 6 remaining, the new block starts
            // at entrySizes[4].
            const uint64_t* sizes = entrySizes ? entrySizes + addedCount - remaining : nullptr;
            uint64_t placed = appendToBlock(newBlock, *handle, appendEntries, remaining, sizes);
            // Without this check a block that takes nothing would keep the loop running forever.
            if (placed == 0) {
                ErrorHandler::errorGeneric("Row block of capacity " + std::to_string(blockCapacity) +
                                           " cannot hold an entry");
            }
            blocks.push_back(std::move(newBlock));
            if (keepPinned) {
                pinnedBlocks.push_back(std::move(handle));
            } else {
                handles.push_back(std::move(handle));
            }
            remaining -= placed;
        }
    }
    // The space is reserved: addresses are handed out without the lock.
    uint64_t i = 0;
    // Records are in placement order, so i runs on across blocks and matches the order of
    // entrySizes or sel.
    for (const auto& entry : appendEntries) {
        uint8_t* address = entry.basePointer;
        if (entrySizes) {
            for (uint64_t k = 0; k < entry.count; k++, i++) {
                keyLocations[i] = address;
                address += entrySizes[i];
            }
        } else {
            for (uint64_t k = 0; k < entry.count; k++, i++) {
                // sel must be given when entrySizes is null.
                keyLocations[sel->get(i)] = address;
                address += entrySize;
            }
        }
    }
    return handles;
}

void RowDataCollection::merge(RowDataCollection& other) {
    uint64_t otherCount;
    uint64_t otherCapacity;
    uint64_t otherEntrySize;
    std::vector<RowDataBlock> otherBlocks;
    std::vector<std::unique_ptr<BufferHandle>> otherPins;
    {
        // The two locks are held one after the other, never together, so collections merging into
        // each other cannot deadlock.
        std::lock_guard<std::mutex> guard(other.lock);
        otherCount = other.count;
        otherCapacity = other.blockCapacity;
        otherEntrySize = other.entrySize;
        otherBlocks = std::move(other.blocks);
        otherPins = std::move(other.pinnedBlocks);
        other.blocks.clear();
        other.pinnedBlocks.clear();
        other.count = 0;
    }
    std::lock_guard<std::mutex> guard(lock);
    count += otherCount;
    blockCapacity = std::max(blockCapacity, otherCapacity);
    entrySize = std::max(entrySize, otherEntrySize);
    for (auto& block : otherBlocks) {
        blocks.push_back(std::move(block));
    }
    for (auto& pin : otherPins) {
        pinnedBlocks.push_back(std::move(pin));
    }
}

} // namespace zelkor
