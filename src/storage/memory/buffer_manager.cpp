// The buffer manager: blocks and the pins that keep them in memory, the memory budget, eviction and spill files.
#include "storage/memory/buffer_manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {

// Temporary ids are unique in the process, so engines that share a temporary directory never share a spill file.
std::atomic<block_id_t> next_temporary_id{TEMPORARY_BLOCK_BASE};

} // namespace

// Allocates header and payload as one piece: for a 1000-byte payload, `memory` holds 1008 bytes
// and `buffer` points at offset 8. `size` counts the payload alone, while `internalSize()` counts
// both.
ManagedBuffer::ManagedBuffer(uint64_t size, bool can_destroy, block_id_t block_id, bool zeroed)
    : memory(size + BLOCK_HEADER_SIZE, zeroed), can_destroy(can_destroy), block_id(block_id) {
    buffer = memory.data() + BLOCK_HEADER_SIZE;
    this->size = size;
}

ManagedBuffer::~ManagedBuffer() = default;

// `buffer` and `size` are updated only after `memory.resize` has returned, so they still describe
// the old payload if it throws. `reAllocate` relies on that when it undoes the budget change.
void ManagedBuffer::resize(uint64_t newSize) {
    memory.resize(newSize + BLOCK_HEADER_SIZE);
    buffer = memory.data() + BLOCK_HEADER_SIZE;
    size = newSize;
}

// Nothing is charged yet. `memory_usage` is what `pin` will reserve before the first load.
BlockHandle::BlockHandle(BufferManager& manager, block_id_t block_id)
    : manager(manager), state(BlockState::UNLOADED), block_id(block_id), can_destroy(false),
      memory_usage(PERSISTENT_BLOCK_SIZE) {}

// Takes over a charge of `size` + 8 that the caller has already made in `evictBlocks`; the
// constructor itself does not touch the budget.
BlockHandle::BlockHandle(BufferManager& manager, block_id_t block_id, std::unique_ptr<ManagedBuffer> buffer,
                         bool can_destroy, uint64_t size)
    : manager(manager), state(BlockState::LOADED), block_id(block_id), buffer(std::move(buffer)),
      can_destroy(can_destroy), memory_usage(size + BLOCK_HEADER_SIZE) {}

// Runs without the block's mutex, since no reference is left that could use the block. Only a
// loaded block still holds a charge, because `unload` has already returned that of an evicted one.
BlockHandle::~BlockHandle() {
    if (getState() == BlockState::LOADED) {
        buffer.reset();
        persistent_buffer.reset();
        manager.releaseMemory(memory_usage);
    }
    manager.unregisterBlock(*this);
}

// Brings the contents back but charges nothing: the caller must have reserved `memory_usage` bytes
// and must give them back when this returns false or throws. `state` changes last, so a failed
// read leaves the block unloaded.
bool BlockHandle::load() {
    if (getState() == BlockState::LOADED) {
        return true;
    }
    if (isPersistent()) {
        persistent_buffer = manager.readPersistentBlock(block_id);
    } else if (can_destroy) {
        return false;
    } else {
        // `memory_usage` includes the 8 header bytes, whereas the spill file records the payload
        // size, hence the subtraction. The read also deletes the file, which is why `spilled` is
        // cleared after it.
        buffer = manager.readTemporaryBuffer(block_id, memory_usage - BLOCK_HEADER_SIZE);
        spilled = false;
    }
    state = BlockState::LOADED;
    return true;
}

void BlockHandle::unload() {
    if (getState() == BlockState::UNLOADED) {
        return;
    }
    // Persistent blocks can be read again from storage and droppable ones may lose their contents,
    // so only the remaining kind is written out. The write comes before any change to the block:
    // if it throws, the buffer, the charge and the LOADED state are all intact.
    if (!isPersistent() && !can_destroy) {
        manager.writeTemporaryBuffer(*buffer);
        spilled = true;
    }
    buffer.reset();
    persistent_buffer.reset();
    manager.releaseMemory(memory_usage);
    state = BlockState::UNLOADED;
}

// A temporary block that may not be dropped needs somewhere to spill to, so without a temporary
// directory it has to stay in memory.
bool BlockHandle::canUnload() const {
    return getState() == BlockState::LOADED && readers.load() <= 0 &&
           (isPersistent() || can_destroy || manager.has_temporary_directory.load());
}

// The block must be loaded, as one of the two buffers is dereferenced. What is returned is the
// address of the buffer's pointer field, not the payload address, so a pin sees the new address
// after `reAllocate` moves the payload.
uint8_t* const* BlockHandle::payloadAddress() const {
    return persistent_buffer ? &persistent_buffer->buffer : &buffer->buffer;
}

const uint64_t* BlockHandle::payloadSize() const { return persistent_buffer ? &persistent_buffer->size : &buffer->size; }

// Does not count itself as a reader: `pin` raises `readers` before constructing this, and the
// destructor lowers it through `unpin`. `handle` is declared first in the class and so is
// initialised before the two pointers taken from it.
BufferHandle::BufferHandle(std::shared_ptr<BlockHandle> block)
    : handle(std::move(block)), payload(handle->payloadAddress()), payload_size(handle->payloadSize()) {}

BufferHandle::~BufferHandle() { handle->manager.unpin(handle); }

// Each queueing raises the block's timestamp, so a block unpinned twice has entries stamped 1 and
// 2 and only the second matches. A pinned block fails on `readers`, and its next unpin queues a
// fresh entry.
bool BufferEvictionNode::isCurrent(const BlockHandle& block) const {
    return block.eviction_timestamp.load() == timestamp && block.getState() == BlockState::LOADED &&
           block.readers.load() <= 0;
}

// Reads the block without its mutex, so the answer may be outdated at once. That is enough for
// discarding entries; `evictBlocks` asks again under the mutex before it unloads anything.
std::shared_ptr<BlockHandle> BufferEvictionNode::tryGetBlockHandle() const {
    auto block = handle.lock();
    if (!block || !isCurrent(*block)) {
        return nullptr;
    }
    return block;
}

TemporaryDirectoryHandle::TemporaryDirectoryHandle(FileSystem& fileSystem, std::string path)
    : fileSystem(fileSystem), path(std::move(path)) {
    // `this->path` is needed because the parameter of the same name has been moved from. `created`
    // remembers whether the directory was there before, so that the destructor leaves an existing
    // one in place.
    created = !fileSystem.directoryExists(this->path);
    if (created) {
        fileSystem.createDirectory(this->path);
    }
}

TemporaryDirectoryHandle::~TemporaryDirectoryHandle() {
    // Runs from the manager's destructor: a failure here has nobody left to report to.
    try {
        for (block_id_t id : spill_files) {
            fileSystem.removeFile(FileSystem::joinPath(path, std::to_string(id) + ".block"));
        }
        if (created) {
            // rmdir leaves a directory that holds anything else alone.
            ::rmdir(path.c_str());
        }
    } catch (...) {
    }
}

BufferManager::BufferManager(std::string temporary_directory, uint64_t maximum_memory)
    : maximum_memory(maximum_memory), temporary_directory(std::move(temporary_directory)),
      has_temporary_directory(!this->temporary_directory.empty()) {}

BufferManager::~BufferManager() {
    // The queue and the registry hold only weak references; the directory goes last, after its files.
    BufferEvictionNode node;
    while (eviction_queue.try_dequeue(node)) {
    }
    blocks.clear();
    temporary_directory_handle.reset();
}

void BufferManager::purgeQueue() {
    // One purge at a time; the others go on without waiting.
    std::unique_lock<std::mutex> guard(purge_lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return;
    }
    // Every node queued now is examined once; live ones go back in their order, so the oldest unpin still leads.
    std::vector<BufferEvictionNode> live;
    BufferEvictionNode node;
    // The approximate size taken at the start bounds the loop, so entries that other threads add
    // meanwhile cannot keep it running.
    for (uint64_t n = eviction_queue.size_approx(); n > 0 && eviction_queue.try_dequeue(node); n--) {
        if (node.tryGetBlockHandle()) {
            live.push_back(std::move(node));
        }
    }
    eviction_queue.enqueue_bulk(std::make_move_iterator(live.begin()), live.size());
    // With 5000 live entries the next purge waits for a queue of 10000; with 100 it waits for the
    // minimum of 1024.
    purge_threshold = std::max(MINIMUM_PURGE_THRESHOLD, 2 * live.size());
}

// With 100 bytes in use, a limit of 150 and a request for 80, the total becomes 180, and unloading
// a 40-byte block brings it to 140, which succeeds. On success the charge stays and belongs to the
// caller, who must release it if a later step fails.
bool BufferManager::evictBlocks(uint64_t extraMemory, uint64_t limit) {
    // The charge is made first so that concurrent reservations never overshoot together.
    uint64_t total = current_memory.fetch_add(extraMemory) + extraMemory;
    // A sum smaller than one of its parts has wrapped around 64 bits; taking the charge back
    // restores the counter.
    if (total < extraMemory) {
        releaseMemory(extraMemory);
        return false;
    }
    if (total <= limit) {
        return true;
    }
    // Blocks that would have to be written out while no temporary directory is set keep their place.
    std::vector<BufferEvictionNode> waiting;
    auto requeueWaiting = [&] {
        for (auto& node : waiting) {
            eviction_queue.enqueue(std::move(node));
        }
    };
    // `unload` lowers `current_memory` itself, and so do releases by other threads, so the total
    // is read again on each round.
    while (current_memory.load() > limit) {
        BufferEvictionNode node;
        if (!eviction_queue.try_dequeue(node)) {
            requeueWaiting();
            releaseMemory(extraMemory);
            return false;
        }
        // `block` is declared before the guard so that it is destroyed after it. Should this be
        // the last reference, the handle and its mutex go away only once the mutex is unlocked.
        auto block = node.tryGetBlockHandle();
        if (!block) {
            continue;
        }
        std::lock_guard<std::mutex> guard(block->lock);
        // Another thread may have pinned or unloaded the block between the first check and taking
        // the mutex. From here on `pin` has to wait for the mutex, so the answer holds through
        // `unload`.
        if (!node.isCurrent(*block)) {
            continue;
        }
        if (!block->canUnload()) {
            // Set aside instead of being requeued at once, or the loop could keep dequeuing the
            // same entry and never find the queue empty. The entry keeps its timestamp and so
            // stays current when it goes back.
            waiting.push_back(std::move(node));
            continue;
        }
        try {
            block->unload();
        } catch (...) {
            // The block stays loaded and queued; the attempt's charge is given back.
            waiting.push_back(std::move(node));
            requeueWaiting();
            releaseMemory(extraMemory);
            throw;
        }
    }
    requeueWaiting();
    return true;
}

// Called with the block's mutex held. Raising the timestamp makes all earlier entries of this
// block stale without searching the queue for them.
void BufferManager::addToEvictionQueue(std::shared_ptr<BlockHandle>& handle) {
    uint64_t timestamp = ++handle->eviction_timestamp;
    eviction_queue.enqueue(BufferEvictionNode{handle, timestamp});
}

// Memory is reserved before it is allocated, so eviction makes room first. The new block is not in
// the eviction queue; its first entry comes from an unpin.
std::shared_ptr<BlockHandle> BufferManager::registerMemory(uint64_t size, bool can_destroy, bool zeroed) {
    uint64_t charge = size + BLOCK_HEADER_SIZE;
    if (!evictBlocks(charge, maximum_memory.load())) {
        ErrorHandler::errorGeneric("Could not allocate block of " + std::to_string(charge) + " bytes");
    }
    // Ids start just above `TEMPORARY_BLOCK_BASE`, which is what makes `isPersistent()` false for
    // these blocks.
    block_id_t id = ++next_temporary_id;
    // The handle gives the charge back once made; until then, a failure does.
    try {
        auto buffer = std::make_unique<ManagedBuffer>(size, can_destroy, id, zeroed);
        return std::make_shared<BlockHandle>(*this, id, std::move(buffer), can_destroy, size);
    } catch (...) {
        releaseMemory(charge);
        throw;
    }
}

std::unique_ptr<BufferHandle> BufferManager::allocate(uint64_t size, bool zeroed) {
    auto block = registerMemory(size, true, zeroed);
    return pin(block);
}

// Works in two steps: a loaded block is pinned right away, while an evicted one first gets its
// memory reserved with the mutex released, then is loaded under the mutex. The state must be
// checked again in the second step because it can change in between.
std::unique_ptr<BufferHandle> BufferManager::pin(std::shared_ptr<BlockHandle>& handle) {
    uint64_t required;
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        if (handle->getState() == BlockState::LOADED) {
            handle->readers++;
            return std::make_unique<BufferHandle>(handle);
        }
        if (!handle->isPersistent() && handle->can_destroy) {
            // Dropped for good: nothing to reserve or count.
            return nullptr;
        }
        required = handle->memory_usage;
    }
    if (!evictBlocks(required, maximum_memory.load())) {
        ErrorHandler::outOfMemory("failed to resize block from" + std::to_string(required) + " to " +
                                  std::to_string(required));
    }
    std::lock_guard<std::mutex> guard(handle->lock);
    // Two threads pinning the same evicted block both reserve its size; the second to get here
    // finds it loaded and returns its own reservation, so the block is charged once.
    if (handle->getState() == BlockState::LOADED) {
        // Loaded by another thread meanwhile: its charge is made already.
        releaseMemory(required);
    } else {
        bool loaded;
        try {
            loaded = handle->load();
        } catch (...) {
            releaseMemory(required);
            throw;
        }
        if (!loaded) {
            releaseMemory(required);
            return nullptr;
        }
    }
    handle->readers++;
    return std::make_unique<BufferHandle>(handle);
}

void BufferManager::unpin(std::shared_ptr<BlockHandle>& handle) {
    {
        // Held in an inner scope so that the mutex is free again before the possible purge of the
        // whole queue below.
        std::lock_guard<std::mutex> guard(handle->lock);
        // A block whose last reference is this pin goes away with it: queueing it would only leave a stale entry.
        if (--handle->readers != 0 || handle.use_count() == 1) {
            return;
        }
        addToEvictionQueue(handle);
    }
    // Stale entries are cleared once the queue has doubled since the last purge, looked at every few hundred
    // entries a thread adds: amortised, a constant per unpin, and nothing shared is written for the count.
    thread_local uint64_t queued_by_thread = 0;
    if (++queued_by_thread % PURGE_CHECK_INTERVAL == 0 &&
        eviction_queue.size_approx() >= purge_threshold.load(std::memory_order_relaxed)) {
        purgeQueue();
    }
}

// The block must be pinned. This holds its mutex across `evictBlocks`, which would lock the same
// mutex again if it found a current entry for the block; a reader count above zero rules that out.
void BufferManager::reAllocate(std::shared_ptr<BlockHandle>& handle, uint64_t size) {
    std::lock_guard<std::mutex> guard(handle->lock);
    uint64_t oldCharge = handle->memory_usage;
    uint64_t newCharge = size + BLOCK_HEADER_SIZE;
    if (newCharge == oldCharge) {
        return;
    }
    // Only the difference is moved: growing a payload from 1000 to 4000 bytes takes the charge
    // from 1008 to 4008 and reserves 3000 more.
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
            // Added back without a limit check, because the buffer still occupies these bytes
            // whatever the limit says.
            current_memory += oldCharge - newCharge;
        } else {
            releaseMemory(newCharge - oldCharge);
        }
        throw;
    }
    handle->memory_usage = newCharge;
}

// Evicts twice. The first pass runs before the limit changes, so a refusal there alters nothing.
// Until the exchange, other threads still reserve against the old limit, and the second pass
// evicts whatever they added.
void BufferManager::setLimit(uint64_t limit) {
    std::lock_guard<std::mutex> guard(manager_lock);
    if (!evictBlocks(0, limit)) {
        ErrorHandler::outOfMemory("Failed to change memory limit.");
    }
    uint64_t previous = maximum_memory.exchange(limit);
    bool evicted;
    try {
        evicted = evictBlocks(0, limit);
    } catch (...) {
        maximum_memory = previous; // a failed spill leaves the old limit too
        throw;
    }
    if (!evicted) {
        maximum_memory = previous;
        ErrorHandler::outOfMemory("Failed to change memory limit.");
    }
}

std::shared_ptr<BlockHandle> BufferManager::registerBlock(block_id_t block_id) {
    std::lock_guard<std::mutex> guard(registry_lock);
    // `operator[]` creates an empty weak reference for an unknown id; `lock()` gives null for that
    // just as for an expired one, so both cases go on to make a new block.
    auto& entry = blocks[block_id];
    if (auto live = entry.lock()) {
        return live;
    }
    auto block = std::make_shared<BlockHandle>(*this, block_id);
    entry = block;
    return block;
}

void BufferManager::setBlockReader(Allocator& allocator, BlockReader reader) {
    std::lock_guard<std::mutex> guard(registry_lock);
    block_allocator = &allocator;
    block_reader = std::move(reader);
}

std::unique_ptr<Block> BufferManager::readPersistentBlock(block_id_t id) {
    Allocator* allocator;
    BlockReader reader;
    {
        // The reader is copied so that the read itself runs without `registry_lock` and other
        // blocks can be registered meanwhile. The mutex of the block being loaded is still held by
        // `pin`.
        std::lock_guard<std::mutex> guard(registry_lock);
        allocator = block_allocator;
        reader = block_reader;
    }
    if (!reader) {
        ErrorHandler::errorNotImplemented("Cannot perform IO in in-memory database!");
    }
    auto block = std::make_unique<Block>(*allocator, id);
    reader(*block);
    return block;
}

std::shared_ptr<BlockHandle> BufferManager::convertToPersistent(block_id_t block_id,
                                                                std::shared_ptr<BlockHandle>& temporary,
                                                                const BlockWriter& write) {
    // The pin reloads the contents if they were spilled and keeps the reservation further down
    // from evicting the very block being converted.
    auto pinned = pin(temporary);
    if (!pinned) {
        ErrorHandler::errorGeneric("Cannot convert block " + std::to_string(temporary->block_id) +
                                   " to a persistent block: its contents were dropped");
    }
    Allocator* allocator;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        allocator = block_allocator ? block_allocator : &default_block_allocator;
    }
    // Temporary and persistent buffers come from different memory, so the contents are copied across.
    auto block = std::make_unique<Block>(*allocator, block_id);
    if (pinned->size() > block->size) {
        ErrorHandler::errorGeneric("Cannot convert block " + std::to_string(temporary->block_id) + " of " +
                                   std::to_string(pinned->size()) + " bytes to a persistent block of " +
                                   std::to_string(block->size) + " bytes");
    }
    if (!evictBlocks(PERSISTENT_BLOCK_SIZE, maximum_memory.load())) {
        ErrorHandler::errorGeneric("Could not allocate block of " + std::to_string(PERSISTENT_BLOCK_SIZE) + " bytes");
    }
    {
        std::lock_guard<std::mutex> guard(temporary->lock);
        std::memcpy(block->internal_buffer, temporary->buffer->internalBuffer(), temporary->buffer->internalSize());
    }
    // Clears the part of the block behind the payload, so that no leftover memory contents are
    // written to storage with it.
    std::memset(block->buffer + pinned->size(), 0, block->size - pinned->size());

    auto persistent = registerBlock(block_id);
    {
        std::lock_guard<std::mutex> guard(persistent->lock);
        // If the id was loaded already, its old buffer is replaced and its old charge released;
        // the reservation made above takes over, leaving the block charged once.
        if (persistent->getState() == BlockState::LOADED) {
            releaseMemory(persistent->memory_usage);
        }
        persistent->persistent_buffer = std::move(block);
        persistent->memory_usage = PERSISTENT_BLOCK_SIZE;
        persistent->state = BlockState::LOADED;
    }
    // The pin holds pointers into the temporary buffer, so it has to go before that buffer is
    // freed.
    pinned.reset();
    {
        std::lock_guard<std::mutex> guard(temporary->lock);
        // Dropping the pin queued the block for eviction, so another thread may have unloaded it
        // since. Its charge has then been returned already and must not be released a second time.
        if (temporary->getState() == BlockState::LOADED) {
            temporary->buffer.reset();
            releaseMemory(temporary->memory_usage);
        }
        temporary->memory_usage = 0;
        temporary->state = BlockState::UNLOADED;
    }
    temporary.reset();

    write(*persistent->persistent_buffer);
    std::lock_guard<std::mutex> guard(persistent->lock);
    // Queued only after the write, because `unload` discards a persistent block's buffer without
    // saving it.
    addToEvictionQueue(persistent);
    return persistent;
}

// Called from the handle's destructor. As this takes `registry_lock` for a persistent block, the
// last reference to one must not be dropped while that mutex is held.
void BufferManager::unregisterBlock(BlockHandle& handle) {
    if (handle.isPersistent()) {
        std::lock_guard<std::mutex> guard(registry_lock);
        auto entry = blocks.find(handle.block_id);
        // A new block may be registered under the id already; only a dead entry is ours to remove.
        if (entry != blocks.end() && entry->second.expired()) {
            blocks.erase(entry);
        }
    } else if (handle.spilled) {
        deleteTemporaryFile(handle.block_id);
    }
}

void BufferManager::setTemporaryDirectory(const std::string& path) {
    std::lock_guard<std::mutex> guard(temporary_directory_lock);
    if (temporary_directory_handle) {
        ErrorHandler::errorGeneric("Cannot switch temporary directory after the current one has been used");
    }
    temporary_directory = path;
    // An atomic copy of "the path is not empty", which lets `canUnload` check it without taking
    // `temporary_directory_lock`.
    has_temporary_directory = !path.empty();
}

std::string BufferManager::getTemporaryDirectory() {
    std::lock_guard<std::mutex> guard(temporary_directory_lock);
    return temporary_directory;
}

// Creating the handle is what fixes the path: from then on `setTemporaryDirectory` refuses to
// change it, so files already spilled stay reachable.
void BufferManager::requireTemporaryDirectory() {
    std::lock_guard<std::mutex> guard(temporary_directory_lock);
    if (temporary_directory.empty()) {
        ErrorHandler::outOfMemory("Failed to create temporary directory. Cannot write buffer because no temporary "
                                  "directory is specified!");
    }
    if (!temporary_directory_handle) {
        temporary_directory_handle = std::make_unique<TemporaryDirectoryHandle>(file_system, temporary_directory);
    }
}

// Must not be called with `temporary_directory_lock` held, since `getTemporaryDirectory` takes it
// and the mutex is not recursive.
std::string BufferManager::getTemporaryPath(block_id_t id) {
    return FileSystem::joinPath(getTemporaryDirectory(), std::to_string(id) + ".block");
}

void BufferManager::writeTemporaryBuffer(ManagedBuffer& buffer) {
    requireTemporaryDirectory();
    std::string path = getTemporaryPath(buffer.block_id);
    try {
        auto handle = file_system.openFile(path, OPEN_WRITE | OPEN_CREATE_TRUNCATE);
        // The file starts with the payload size, followed by header and payload: a 1000-byte
        // payload gives 8 + 8 + 1000 = 1016 bytes. `readTemporaryBuffer` compares that first
        // number with the size it expects.
        uint64_t size = buffer.size;
        handle->write(&size, sizeof(size), 0);
        handle->write(buffer.internalBuffer(), buffer.internalSize(), sizeof(size));
        handle->close();
    } catch (...) {
        // A partial spill file is of no use to anyone.
        try {
            file_system.removeFile(path);
        } catch (...) {
        }
        throw;
    }
    // The id is recorded only after the file has been written and closed, so `spill_files` never
    // names a partial file. The mutex is not held during the writing.
    std::lock_guard<std::mutex> guard(temporary_directory_lock);
    temporary_directory_handle->spill_files.insert(buffer.block_id);
}

std::unique_ptr<ManagedBuffer> BufferManager::readTemporaryBuffer(block_id_t id, uint64_t expectedSize) {
    std::string path = getTemporaryPath(id);
    auto handle = file_system.openFile(path, OPEN_READ);
    uint64_t size;
    handle->read(&size, sizeof(size), 0);
    if (size != expectedSize) {
        ErrorHandler::errorGeneric("Temporary file \"" + path + "\" holds " + std::to_string(size) +
                                   " bytes instead of the block's " + std::to_string(expectedSize));
    }
    // `can_destroy` is false because only blocks that may not be dropped are ever spilled.
    auto buffer = std::make_unique<ManagedBuffer>(size, false, id);
    handle->read(buffer->internalBuffer(), buffer->internalSize(), sizeof(size));
    handle->close();
    // Deleted last, so a failed read leaves the file in place. A later eviction writes the block
    // out anew.
    deleteTemporaryFile(id);
    return buffer;
}

void BufferManager::deleteTemporaryFile(block_id_t id) {
    std::lock_guard<std::mutex> guard(temporary_directory_lock);
    // An id without a recorded file is simply ignored, as is any call made before the directory
    // was first used.
    if (!temporary_directory_handle || !temporary_directory_handle->spill_files.contains(id)) {
        return;
    }
    std::string path = FileSystem::joinPath(temporary_directory_handle->getPath(), std::to_string(id) + ".block");
    if (file_system.fileExists(path)) {
        file_system.removeFile(path);
    }
    // Forgotten only after the removal: if that throws, the id stays listed and the directory
    // handle's destructor tries the file again.
    temporary_directory_handle->spill_files.erase(id);
}

} // namespace zelkor
