/*
 * Hands out row memory in blocks and counts every block's payload plus 8 header bytes against one
 * atomic budget. A reservation charges the budget before memory is allocated, and a charge past
 * the limit is refused, since nothing is evicted to make room. Pins share ownership of their
 * block, so a block's destructor, which frees the memory and returns its charge, runs only after
 * the last pin and the last outside reference are gone. Pin, unpin and resize take the block's own
 * lock, while the budget relies on atomics alone.
 */
#include "storage/buffer_manager.hpp"

#include <cstdlib>
#include <new>

#include "core/error_handler.hpp"

namespace zelkor {

ManagedBuffer::ManagedBuffer(uint64_t size, bool can_destroy, block_id_t block_id, bool zeroed)
    : memory(size + BLOCK_HEADER_SIZE, zeroed), can_destroy(can_destroy), block_id(block_id) {
    buffer = memory.data() + BLOCK_HEADER_SIZE;
    this->size = size;
}

ManagedBuffer::~ManagedBuffer() = default;

// Pointer and size are set only after the memory was replaced, so a resize that throws leaves both
// describing the old, still valid buffer.
void ManagedBuffer::resize(uint64_t newSize) {
    memory.resize(newSize + BLOCK_HEADER_SIZE);
    buffer = memory.data() + BLOCK_HEADER_SIZE;
    size = newSize;
}

BlockHandle::BlockHandle(BufferManager& manager, block_id_t block_id, std::unique_ptr<ManagedBuffer> buffer,
                         bool can_destroy, uint64_t size)
    : manager(manager), state(BlockState::LOADED), block_id(block_id), buffer(std::move(buffer)),
      can_destroy(can_destroy), memory_usage(size + BLOCK_HEADER_SIZE) {}

BlockHandle::~BlockHandle() {
    if (state == BlockState::LOADED) {
        // The memory is freed before its charge is returned, so the budget does not offer room
        // that is still occupied.
        buffer.reset();
        manager.releaseMemory(memory_usage);
    }
}

BufferHandle::BufferHandle(std::shared_ptr<BlockHandle> handle, ManagedBuffer* node)
    : handle(std::move(handle)), node(node) {}

// This body runs before the member handle drops its reference, so the block and its lock outlive
// the unpin.
BufferHandle::~BufferHandle() { handle->manager.unpin(*handle); }

BufferManager::BufferManager(std::string temporary_directory, uint64_t maximum_memory)
    : maximum_memory(maximum_memory), temporary_directory(std::move(temporary_directory)) {}

bool BufferManager::evictBlocks(uint64_t extraMemory, uint64_t limit) {
    // The charge is made first so that concurrent reservations never overshoot together.
    uint64_t total = current_memory.fetch_add(extraMemory) + extraMemory;
    // The second test catches a sum that wrapped around, which NO_LIMIT would let through. With a
    // limit of 100 and 90 in use, a charge of 20 makes 110 and is taken back.
    if (total > limit || total < extraMemory) {
        current_memory -= extraMemory;
        return false;
    }
    return true;
}

std::shared_ptr<BlockHandle> BufferManager::registerMemory(uint64_t size, bool can_destroy, bool zeroed) {
    uint64_t charge = size + BLOCK_HEADER_SIZE;
    if (!evictBlocks(charge, maximum_memory.load())) {
        ErrorHandler::errorGeneric("Could not allocate block of " + std::to_string(charge) + " bytes");
    }
    block_id_t id = ++temporary_id;
    std::unique_ptr<ManagedBuffer> buffer;
    try {
        buffer = std::make_unique<ManagedBuffer>(size, can_destroy, id, zeroed);
    } catch (...) {
        // No BlockHandle exists yet whose destructor would return the charge.
        releaseMemory(charge);
        throw;
    }
    return std::make_shared<BlockHandle>(*this, id, std::move(buffer), can_destroy, size);
}

std::unique_ptr<BufferHandle> BufferManager::allocate(uint64_t size, bool zeroed) {
    auto block = registerMemory(size, true, zeroed);
    return pin(block);
}

std::unique_ptr<BufferHandle> BufferManager::pin(std::shared_ptr<BlockHandle>& handle) {
    // Nothing is ever evicted by this manager, so every block is loaded.
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->readers++;
    return std::make_unique<BufferHandle>(handle, handle->buffer.get());
}

void BufferManager::unpin(BlockHandle& handle) {
    std::lock_guard<std::mutex> guard(handle.lock);
    if (--handle.readers == 0) {
        // Marks the moment the block became unpinned: eviction order once spilling exists.
        handle.eviction_timestamp++;
    }
}

void BufferManager::reAllocate(std::shared_ptr<BlockHandle>& handle, uint64_t size) {
    std::lock_guard<std::mutex> guard(handle->lock);
    uint64_t oldCharge = handle->memory_usage;
    uint64_t newCharge = size + BLOCK_HEADER_SIZE;
    if (newCharge == oldCharge) {
        return;
    }
    // Only the difference moves: from 100 to 300 payload bytes the charge goes from 108 to 308, so
    // 200 more are reserved before the buffer grows.
    if (newCharge < oldCharge) {
        releaseMemory(oldCharge - newCharge);
    } else if (!evictBlocks(newCharge - oldCharge, maximum_memory.load())) {
        ErrorHandler::outOfMemory("failed to resize block from" + std::to_string(oldCharge) + " to " +
                                  std::to_string(newCharge));
    }
    try {
        handle->buffer->resize(size);
    } catch (...) {
        // Undo the budget change: the buffer kept its old size.
        if (newCharge < oldCharge) {
            current_memory += oldCharge - newCharge;
        } else {
            releaseMemory(newCharge - oldCharge);
        }
        throw;
    }
    handle->memory_usage = newCharge;
}

void BufferManager::setLimit(uint64_t limit) {
    std::lock_guard<std::mutex> guard(manager_lock);
    if (!evictBlocks(0, limit)) {
        ErrorHandler::outOfMemory("Failed to change memory limit.");
    }
    uint64_t previous = maximum_memory.exchange(limit);
    // Checked again because a reservation may have passed under the old limit between the first
    // check and the exchange; the old limit is then put back.
    if (!evictBlocks(0, limit)) {
        maximum_memory = previous;
        ErrorHandler::outOfMemory("Failed to change memory limit.");
    }
}

} // namespace zelkor
