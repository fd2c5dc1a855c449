#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "storage/block_memory.hpp"

namespace zelkor {

using block_id_t = int64_t;

// Ids at or above this name temporary blocks; below it, persistent ones.
constexpr block_id_t TEMPORARY_BLOCK_BASE = 4611686018427388000LL;
// Bytes every block carries before its payload, and charges to the budget.
constexpr uint64_t BLOCK_HEADER_SIZE = 8;

enum class BlockState : uint8_t { UNLOADED = 0, LOADED = 1 };

class BufferManager;

// One allocation of header plus payload; users see only the payload.
class ManagedBuffer {
public:
    ManagedBuffer(uint64_t size, bool can_destroy, block_id_t block_id, bool zeroed = false);
    ManagedBuffer(const ManagedBuffer&) = delete;
    ManagedBuffer& operator=(const ManagedBuffer&) = delete;
    ~ManagedBuffer();

    // Keeps the first min(old, new) payload bytes; the payload address may change.
    void resize(uint64_t newSize);

    uint8_t* buffer = nullptr; // payload, after the header
    uint64_t size = 0;         // payload bytes
    BlockMemory memory;        // header plus payload
    bool can_destroy;
    block_id_t block_id;
};

// A block of the buffer manager, shared by its users. The memory it is charged
// returns to the budget when the last reference goes.
class BlockHandle {
public:
    BlockHandle(BufferManager& manager, block_id_t block_id, std::unique_ptr<ManagedBuffer> buffer, bool can_destroy,
                uint64_t size);
    BlockHandle(const BlockHandle&) = delete;
    BlockHandle& operator=(const BlockHandle&) = delete;
    ~BlockHandle();

    block_id_t getBlockId() const { return block_id; }
    int32_t getReaders() const { return readers.load(); }
    // Bytes charged to the budget: payload plus header.
    uint64_t getMemoryUsage() const { return memory_usage; }
    bool canDestroy() const { return can_destroy; }
    BlockState getState() const { return state; }

private:
    friend class BufferManager;
    friend class BufferHandle;

    BufferManager& manager;
    std::mutex lock; // guards load, unload, pin and resize of this block
    BlockState state;
    std::atomic<int32_t> readers{0};
    block_id_t block_id;
    std::unique_ptr<ManagedBuffer> buffer;
    std::atomic<uint64_t> eviction_timestamp{0};
    bool can_destroy;
    uint64_t memory_usage;
};

// A pin: while it lives the block stays in memory. Owned by one user, never shared.
class BufferHandle {
public:
    BufferHandle(std::shared_ptr<BlockHandle> handle, ManagedBuffer* node);
    BufferHandle(const BufferHandle&) = delete;
    BufferHandle& operator=(const BufferHandle&) = delete;
    ~BufferHandle();

    uint8_t* data() const { return node->buffer; }
    uint64_t size() const { return node->size; }
    const std::shared_ptr<BlockHandle>& getBlock() const { return handle; }

private:
    std::shared_ptr<BlockHandle> handle;
    ManagedBuffer* node;
};

// Keeps the budget of the engine's row memory and hands it out in blocks.
// This in-memory manager refuses a reservation beyond the limit; evicting
// unpinned blocks to the temporary directory is not done here.
class BufferManager {
public:
    static constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();

    explicit BufferManager(std::string temporary_directory = "./zelkor/", uint64_t maximum_memory = NO_LIMIT);
    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;
    ~BufferManager() = default;

    // A new temporary block of `size` payload bytes, charged size + 8; not pinned.
    // With `zeroed`, the block's bytes (header included) start as zeros.
    std::shared_ptr<BlockHandle> registerMemory(uint64_t size, bool can_destroy, bool zeroed = false);
    // registerMemory followed by pin: the pin keeps the block alive.
    std::unique_ptr<BufferHandle> allocate(uint64_t size, bool zeroed = false);
    std::unique_ptr<BufferHandle> pin(std::shared_ptr<BlockHandle>& handle);
    // Resizes a pinned block's payload, keeping its contents; callers re-read the address afterwards.
    void reAllocate(std::shared_ptr<BlockHandle>& handle, uint64_t size);
    void setLimit(uint64_t limit);

    uint64_t getUsedMemory() const { return current_memory.load(); }
    uint64_t getMaxMemory() const { return maximum_memory.load(); }
    const std::string& getTemporaryDirectory() const { return temporary_directory; }

private:
    friend class BlockHandle;
    friend class BufferHandle;

    void unpin(BlockHandle& handle);
    // Charges extraMemory; false (and nothing charged) when the total would exceed limit.
    bool evictBlocks(uint64_t extraMemory, uint64_t limit);
    void releaseMemory(uint64_t bytes) { current_memory -= bytes; }

    std::mutex manager_lock; // serialises setLimit
    std::atomic<uint64_t> current_memory{0};
    std::atomic<uint64_t> maximum_memory;
    std::string temporary_directory;
    std::atomic<block_id_t> temporary_id{TEMPORARY_BLOCK_BASE};
};

} // namespace zelkor
