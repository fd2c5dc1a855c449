// The buffer manager: blocks and the pins that keep them in memory, the memory budget, eviction and spill files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <concurrentqueue/concurrentqueue.h>

#include "storage/memory/allocator.hpp"
#include "storage/memory/block_memory.hpp"
#include "storage/memory/file_buffer.hpp"
#include "storage/files/local_file_system.hpp"

namespace zelkor {

using block_id_t = int64_t;

// Ids at or above this name temporary blocks; below it, persistent ones.
constexpr block_id_t TEMPORARY_BLOCK_BASE = 4611686018427388000LL;
// Bytes every block carries before its payload, and charges to the budget.
constexpr uint64_t BLOCK_HEADER_SIZE = 8;

enum class BlockState : uint8_t { UNLOADED = 0, LOADED = 1 };

class BufferManager;

// One allocation of header plus payload; users see only the payload, which is exactly the size asked for.
class ManagedBuffer {
public:
    ManagedBuffer(uint64_t size, bool can_destroy, block_id_t block_id, bool zeroed = false);
    ManagedBuffer(const ManagedBuffer&) = delete;
    ManagedBuffer& operator=(const ManagedBuffer&) = delete;
    ~ManagedBuffer();

    // Keeps the first min(old, new) payload bytes; the payload address may change.
    void resize(uint64_t newSize);
    // Header and payload, as they travel to and from a spill file.
    uint8_t* internalBuffer() const { return memory.data(); }
    uint64_t internalSize() const { return memory.size(); }

    uint8_t* buffer = nullptr; // payload, after the header
    uint64_t size = 0;         // payload bytes
    BlockMemory memory;        // header plus payload
    bool can_destroy;
    block_id_t block_id;
};

// A block of the buffer manager, shared by its users; the manager keeps only weak references. The memory it is
// charged returns to the budget when the block is unloaded or the last reference goes.
class BlockHandle {
public:
    // A persistent block, unloaded: its first pin reads it through the manager's block reader.
    BlockHandle(BufferManager& manager, block_id_t block_id);
    // A temporary block, loaded with `buffer`, charged size + 8.
    BlockHandle(BufferManager& manager, block_id_t block_id, std::unique_ptr<ManagedBuffer> buffer, bool can_destroy,
                uint64_t size);
    BlockHandle(const BlockHandle&) = delete;
    BlockHandle& operator=(const BlockHandle&) = delete;
    ~BlockHandle();

    block_id_t getBlockId() const { return block_id; }
    int32_t getReaders() const { return readers.load(); }
    // Bytes charged to the budget while loaded: payload plus header.
    uint64_t getMemoryUsage() const { return memory_usage; }
    bool canDestroy() const { return can_destroy; }
    BlockState getState() const { return state.load(std::memory_order_relaxed); }
    bool isPersistent() const { return block_id < TEMPORARY_BLOCK_BASE; }

private:
    friend class BufferManager;
    friend class BufferHandle;
    friend struct BufferEvictionNode;

    // Called with the block's mutex held. An unloaded block that was dropped gives false and stays unloaded.
    bool load();
    // Called with the block's mutex held: spills a block that cannot be dropped, then frees and uncharges it.
    void unload();
    bool canUnload() const;
    uint8_t* const* payloadAddress() const;
    const uint64_t* payloadSize() const;

    BufferManager& manager;
    std::mutex lock; // guards load, unload, pin and resize of this block
    std::atomic<BlockState> state;
    std::atomic<int32_t> readers{0};
    block_id_t block_id;
    std::unique_ptr<ManagedBuffer> buffer;   // a temporary block's memory, null while unloaded
    std::unique_ptr<Block> persistent_buffer; // a persistent block's memory, null while unloaded
    std::atomic<uint64_t> eviction_timestamp{0};
    bool can_destroy;
    bool spilled = false; // its contents wait in a spill file
    uint64_t memory_usage;
};

// A pin: while it lives the block stays in memory. Owned by one user, never shared.
class BufferHandle {
public:
    explicit BufferHandle(std::shared_ptr<BlockHandle> handle);
    BufferHandle(const BufferHandle&) = delete;
    BufferHandle& operator=(const BufferHandle&) = delete;
    ~BufferHandle();

    // Read afresh on each call: reAllocate may move the payload.
    uint8_t* data() const { return *payload; }
    uint64_t size() const { return *payload_size; }
    const std::shared_ptr<BlockHandle>& getBlock() const { return handle; }

private:
    std::shared_ptr<BlockHandle> handle;
    uint8_t* const* payload;
    const uint64_t* payload_size;
};

// An entry of the eviction queue: the block and its eviction timestamp when it was queued. Only a block's newest
// entry is current; older ones are discarded when met.
struct BufferEvictionNode {
    std::weak_ptr<BlockHandle> handle;
    uint64_t timestamp = 0;

    // The block is loaded and unpinned since this entry was queued.
    bool isCurrent(const BlockHandle& block) const;
    // The block, when it still exists and this entry is current.
    std::shared_ptr<BlockHandle> tryGetBlockHandle() const;
};

// The directory that spill files go to, made on the first spill. On destruction it removes the spill files still
// in it and then the directory itself, only when it made the directory and nothing else is left there.
class TemporaryDirectoryHandle {
public:
    TemporaryDirectoryHandle(FileSystem& fileSystem, std::string path);
    TemporaryDirectoryHandle(const TemporaryDirectoryHandle&) = delete;
    TemporaryDirectoryHandle& operator=(const TemporaryDirectoryHandle&) = delete;
    ~TemporaryDirectoryHandle();

    const std::string& getPath() const { return path; }
    std::unordered_set<block_id_t> spill_files; // ids whose spill file exists; under the temporary-directory mutex

private:
    FileSystem& fileSystem;
    std::string path;
    bool created;
};

// Keeps the budget of the engine's row memory and hands it out in blocks. When a reservation would pass the
// limit, unpinned blocks are evicted in the order they were last unpinned: a block that may be dropped loses its
// contents, any other is written to `<temporary directory>/<id>.block` and read back on its next pin. Without a
// limit nothing is evicted and no file is written.
class BufferManager {
public:
    static constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();
    // Fills a persistent block from storage.
    using BlockReader = std::function<void(Block&)>;
    // Stores a persistent block's buffer.
    using BlockWriter = std::function<void(Block&)>;

    explicit BufferManager(std::string temporary_directory = "./zelkor/", uint64_t maximum_memory = NO_LIMIT);
    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;
    // Every block must be gone before its manager.
    ~BufferManager();

    // A new temporary block of `size` payload bytes, charged size + 8; not pinned.
    // With `zeroed`, the block's bytes (header included) start as zeros.
    std::shared_ptr<BlockHandle> registerMemory(uint64_t size, bool can_destroy, bool zeroed = false);
    // registerMemory followed by pin: the pin keeps the block alive.
    std::unique_ptr<BufferHandle> allocate(uint64_t size, bool zeroed = false);
    // Loads the block when it was evicted; none when its contents were dropped (nothing is then charged or
    // counted).
    std::unique_ptr<BufferHandle> pin(std::shared_ptr<BlockHandle>& handle);
    // Resizes a pinned block's payload, keeping its contents; callers re-read the address afterwards.
    void reAllocate(std::shared_ptr<BlockHandle>& handle, uint64_t size);
    // Evicts down to the new limit first; refuses ("Failed to change memory limit.") when it cannot.
    void setLimit(uint64_t limit);

    // The shared block of a persistent id: the live one when registered already, else a new unloaded one.
    std::shared_ptr<BlockHandle> registerBlock(block_id_t block_id);
    // Where persistent blocks are read from; without one, loading a persistent block is refused.
    void setBlockReader(Allocator& allocator, BlockReader reader);
    // Turns the temporary block into the persistent block `block_id`: its contents move to a new persistent
    // buffer, the temporary block is left unloaded and the caller's reference to it is dropped, and the block
    // manager writes the new block (its writeBlock). The new block, loaded and queued for eviction, is returned.
    // A temporary block whose contents were dropped, or whose payload does not fit a persistent block, is
    // refused. When the write fails, the new block goes again and nothing stays charged for it.
    template <class BlockManagerT>
    std::shared_ptr<BlockHandle> convertToPersistent(BlockManagerT& blockManager, block_id_t block_id,
                                                     std::shared_ptr<BlockHandle>& temporary) {
        return convertToPersistent(block_id, temporary, [&](Block& block) { blockManager.writeBlock(block); });
    }

    // Refused once the current directory has been used; an empty path means blocks that cannot be dropped are
    // never evicted.
    void setTemporaryDirectory(const std::string& path);
    // Creates the temporary directory when it is not there yet; raises when none is set.
    void requireTemporaryDirectory();
    std::string getTemporaryPath(block_id_t id);

    uint64_t getUsedMemory() const { return current_memory.load(); }
    uint64_t getMaxMemory() const { return maximum_memory.load(); }
    std::string getTemporaryDirectory();

private:
    friend class BlockHandle;
    friend class BufferHandle;

    void unpin(std::shared_ptr<BlockHandle>& handle);
    // Charges extraMemory and evicts until the total is within limit; false (and nothing charged) when the queue
    // runs out first.
    bool evictBlocks(uint64_t extraMemory, uint64_t limit);
    void releaseMemory(uint64_t bytes) { current_memory -= bytes; }
    void addToEvictionQueue(std::shared_ptr<BlockHandle>& handle);
    // Drops the stale entries of the whole queue, keeping the order of the others.
    void purgeQueue();
    void unregisterBlock(BlockHandle& handle);

    std::unique_ptr<Block> readPersistentBlock(block_id_t id);
    std::shared_ptr<BlockHandle> convertToPersistent(block_id_t block_id, std::shared_ptr<BlockHandle>& temporary,
                                                     const BlockWriter& write);
    void writeTemporaryBuffer(ManagedBuffer& buffer);
    // The spilled payload of `size` bytes; its file is deleted once read.
    std::unique_ptr<ManagedBuffer> readTemporaryBuffer(block_id_t id, uint64_t size);
    void deleteTemporaryFile(block_id_t id);

    std::mutex manager_lock; // serialises setLimit
    std::atomic<uint64_t> current_memory{0};
    std::atomic<uint64_t> maximum_memory;

    LocalFileSystem file_system; // of the spill files; outlives the directory handle
    std::mutex temporary_directory_lock; // guards the path and the directory handle
    std::string temporary_directory;
    std::atomic<bool> has_temporary_directory; // the path is not empty: blocks may spill
    std::unique_ptr<TemporaryDirectoryHandle> temporary_directory_handle;

    std::mutex registry_lock;
    std::unordered_map<block_id_t, std::weak_ptr<BlockHandle>> blocks; // persistent blocks
    Allocator* block_allocator = nullptr;
    BlockReader block_reader;
    // Of the persistent buffers that conversions make while no block reader names an allocator.
    Allocator default_block_allocator;

    static constexpr uint64_t MINIMUM_PURGE_THRESHOLD = 1024;
    static constexpr uint64_t PURGE_CHECK_INTERVAL = 256;
    moodycamel::ConcurrentQueue<BufferEvictionNode> eviction_queue{1024};
    std::atomic<uint64_t> purge_threshold{MINIMUM_PURGE_THRESHOLD};
    std::mutex purge_lock; // taken without waiting: one purge at a time
};

} // namespace zelkor
