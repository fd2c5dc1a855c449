#include "storage/array_pool.hpp"

#include "storage/block_memory.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace zelkor {

namespace {

constexpr uint64_t BLOCK = ArrayPool::BLOCK;
// Sizes 1, 2, 4, 8 and 16 KiB.
constexpr uint64_t CLASSES = 5;
// Each size's mappings are split among shards, so that threads allocating at once seldom share a lock; an array
// goes back to the shard of its mapping.
constexpr uint64_t SHARDS = 8;

struct Shard;

// At the start of every mapping, in its first array's place: the arrays follow, one size to a mapping.
struct Block {
    Shard* shard;
    uint64_t arrayBytes;
    // Arrays handed out and not given back.
    uint64_t live;
    // Arrays never handed out start here; given-back ones form a list through their first bytes.
    uint64_t untouched;
    // The arrays never handed out are zero: the mapping was made for the pool, not taken from the idle huge pages.
    bool zeroes;
    void* freeList;
    // Blocks of the shard with room: a doubly linked list.
    Block* prev;
    Block* next;
    bool listed;
};

struct Shard {
    std::mutex mutex;
    uint64_t arrayBytes = 0;
    Block* withRoom = nullptr;
    Block* idle = nullptr;
};

Shard shards[CLASSES][SHARDS];
std::once_flag shardsMade;
std::atomic<uint64_t> blocksMapped{0};
std::atomic<uint64_t> nextShard{0};

uint64_t classOf(uint64_t bytes) {
    uint64_t c = 0;
    while ((ArrayPool::SMALLEST << c) < bytes) {
        c++;
    }
    return c;
}

uint64_t myShard() {
    thread_local const uint64_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % SHARDS;
    return shard;
}

Block* mapBlock(Shard& shard) {
    // An idle huge page of the buffer pool first: its pages are faulted in already, and memory a freed table gave
    // back serves the chunks made after it instead of adding to the process.
    uint8_t* mapped = BlockMemory::takeIdleHugePage();
    const bool zeroes = mapped == nullptr;
    if (!mapped) {
        mapped = mapAligned(BLOCK, BLOCK);
    }
    if (!mapped) {
        return nullptr;
    }
    const auto aligned = reinterpret_cast<uintptr_t>(mapped);
    auto* block = reinterpret_cast<Block*>(aligned);
    block->shard = &shard;
    block->arrayBytes = shard.arrayBytes;
    block->live = 0;
    block->untouched = shard.arrayBytes;
    block->zeroes = zeroes;
    block->freeList = nullptr;
    block->prev = block->next = nullptr;
    block->listed = false;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t*>(aligned) + shard.arrayBytes, BLOCK - shard.arrayBytes);
    blocksMapped.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// A mapping none of whose arrays is live goes to the buffer pool's idle huge pages (unmapped when they are
// full), or straight back to the system when `unmap`.
void dropBlock(Block* block, bool unmap) {
    ASAN_UNPOISON_MEMORY_REGION(block, BLOCK);
    blocksMapped.fetch_sub(1, std::memory_order_relaxed);
    if (unmap) {
        munmap(block, BLOCK);
    } else {
        BlockMemory::recycleHugePage(reinterpret_cast<uint8_t*>(block));
    }
}

void link(Shard& shard, Block* block) {
    block->prev = nullptr;
    block->next = shard.withRoom;
    if (shard.withRoom) {
        shard.withRoom->prev = block;
    }
    shard.withRoom = block;
    block->listed = true;
}

void unlink(Shard& shard, Block* block) {
    if (block->prev) {
        block->prev->next = block->next;
    } else {
        shard.withRoom = block->next;
    }
    if (block->next) {
        block->next->prev = block->prev;
    }
    block->prev = block->next = nullptr;
    block->listed = false;
}

bool hasRoom(const Block* block) { return block->freeList || block->untouched + block->arrayBytes <= BLOCK; }

void makeShards() {
    for (uint64_t c = 0; c < CLASSES; c++) {
        for (Shard& shard : shards[c]) {
            shard.arrayBytes = ArrayPool::SMALLEST << c;
        }
    }
}

// Hands out an array of `block`, which has room; the caller holds its shard's lock. `zero` stays true only when the
// array still has to be cleared.
uint8_t* takeArray(Shard& shard, Block* block, bool& zero) {
    uint8_t* array;
    if (block->freeList) {
        array = static_cast<uint8_t*>(block->freeList);
        ASAN_UNPOISON_MEMORY_REGION(array, block->arrayBytes);
        block->freeList = *reinterpret_cast<void**>(array);
    } else {
        array = reinterpret_cast<uint8_t*>(block) + block->untouched;
        ASAN_UNPOISON_MEMORY_REGION(array, block->arrayBytes);
        block->untouched += block->arrayBytes;
        // Never handed out: still the mapping's zeros, unless the mapping was an idle huge page.
        zero = zero && !block->zeroes;
    }
    block->live++;
    if (!hasRoom(block)) {
        unlink(shard, block);
    }
    return array;
}

} // namespace

uint8_t* ArrayPool::allocate(uint64_t bytes, bool zero) {
    std::call_once(shardsMade, makeShards);
    const uint64_t sizeClass = classOf(bytes);
    const uint64_t own = myShard();
    Shard& shard = shards[sizeClass][own];
    uint8_t* array = nullptr;
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        Block* block = shard.withRoom;
        if (!block && shard.idle) {
            block = shard.idle;
            shard.idle = nullptr;
            link(shard, block);
        }
        if (block) {
            array = takeArray(shard, block, zero);
        }
    }
    // Before this shard takes another mapping, the room or the idle mapping of a shard that is not in use this
    // moment: a mapping is a whole huge page, and each of a few threads keeping one of its own held megabytes
    // apart.
    Block* adopted = nullptr;
    for (uint64_t s = 1; !array && !adopted && s < SHARDS; s++) {
        Shard& other = shards[sizeClass][(own + s) % SHARDS];
        std::unique_lock<std::mutex> guard(other.mutex, std::try_to_lock);
        if (!guard.owns_lock()) {
            continue;
        }
        if (other.withRoom) {
            array = takeArray(other, other.withRoom, zero);
        } else if (other.idle) {
            adopted = other.idle;
            other.idle = nullptr;
        }
    }
    if (!array) {
        std::lock_guard<std::mutex> guard(shard.mutex);
        Block* block = shard.withRoom;
        if (!block) {
            // An idle mapping has no live array: no other thread reaches it while it changes shard.
            block = adopted ? adopted : mapBlock(shard);
            adopted = nullptr;
            if (!block) {
                throw std::bad_alloc();
            }
            block->shard = &shard;
            link(shard, block);
        }
        array = takeArray(shard, block, zero);
        if (adopted) {
            // Arrays given back to this shard's mappings meanwhile made room: the adopted mapping waits here.
            adopted->shard = &shard;
            std::swap(adopted, shard.idle);
        }
    }
    if (adopted) {
        dropBlock(adopted, false);
    }
    if (zero) {
        std::memset(array, 0, ArrayPool::SMALLEST << sizeClass);
    }
    return array;
}

void ArrayPool::free(uint8_t* array) noexcept {
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(array) & ~(BLOCK - 1));
    Shard& shard = *block->shard;
    Block* unmapped = nullptr;
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        *reinterpret_cast<void**>(array) = block->freeList;
        block->freeList = array;
        ASAN_POISON_MEMORY_REGION(array, block->arrayBytes);
        block->live--;
        if (block->live == 0) {
            if (block->listed) {
                unlink(shard, block);
            }
            // One idle mapping per shard stays, its arrays on its free list, for the next array of this size.
            if (shard.idle) {
                unmapped = block;
            } else {
                shard.idle = block;
            }
        } else if (!block->listed) {
            link(shard, block);
        }
    }
    if (unmapped) {
        dropBlock(unmapped, false);
    }
}

void ArrayPool::releaseIdle() noexcept {
    std::call_once(shardsMade, makeShards);
    for (auto& sized : shards) {
        for (Shard& shard : sized) {
            Block* idle;
            {
                std::lock_guard<std::mutex> guard(shard.mutex);
                idle = shard.idle;
                shard.idle = nullptr;
            }
            if (idle) {
                dropBlock(idle, true);
            }
        }
    }
}

uint64_t ArrayPool::mappedBlocks() noexcept { return blocksMapped.load(std::memory_order_relaxed); }

} // namespace zelkor
