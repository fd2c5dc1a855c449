// The pool of vectors' element arrays, carved from 64 KiB frames of the buffer pool's huge pages.
#include "storage/memory/array_pool.hpp"
#include "core/locks_across_forks.hpp"

#include "storage/memory/block_memory.hpp"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace zelkor {

namespace {

constexpr uint64_t FRAME = ArrayPool::FRAME;
static_assert(FRAME == BlockMemory::SMALL_FRAME_SIZE, "the pool's frames are the buffer pool's smallest");
// Sizes 1, 2, 4, 8 and 16 KiB.
constexpr uint64_t CLASSES = 5;
// Each size's frames are split among shards, so that threads allocating at once seldom share a lock; an array
// goes back to the shard of its frame.
constexpr uint64_t SHARDS = 8;

struct Shard;

// A frame's bookkeeping, apart from the frame (whose arrays fill it); its arrays are of one size and belong to one
// shard.
struct Frame {
    Shard* shard;
    uint8_t* base;
    void* owner; // the buffer pool's, for giving the frame back
    uint64_t arrayBytes;
    // Arrays handed out and not given back.
    uint64_t live;
    // Offset of the first array never handed out; given-back ones form a list through their first bytes.
    uint64_t untouched;
    // The arrays never handed out are zero: nothing wrote the frame since its huge page was mapped.
    bool zeroes;
    void* freeList;
    // Frames of the shard with room: a doubly linked list.
    Frame* prev;
    Frame* next;
    bool listed;
};

struct Shard {
    std::mutex mutex;
    uint64_t arrayBytes = 0;
    Frame* withRoom = nullptr;
    Frame* idle = nullptr;
};

Shard shards[CLASSES][SHARDS];
std::once_flag shardsMade;
std::atomic<uint64_t> nextShard{0};
std::atomic<uint64_t> framesHeld{0};

// The frame of every held frame's address, for finding an array's frame when it is given back: two levels, by the
// address's 4 GiB and then its 64 KiB. Leaves are made as frames reach their 4 GiB and never freed (a leaf is
// 512 KiB of address space, backed only where frames lie). A frame's entry is set before its first array is handed
// out and cleared after its last is back, so whoever gives back an array reads its frame's entry.
constexpr uint64_t LEAF_BITS = 16;
constexpr uint64_t ROOT_BITS = 16; // addresses below 2^48
constexpr uint64_t LEAF_BYTES = (uint64_t(1) << LEAF_BITS) * sizeof(std::atomic<Frame*>);
std::atomic<std::atomic<Frame*>*> frameMap[uint64_t(1) << ROOT_BITS];
std::mutex leavesMutex;

const bool heldAcrossForks = [] {
    for (auto& sized : shards) {
        for (Shard& shard : sized) {
            holdAcrossForks(shard.mutex, ForkOrder::ARRAYS);
        }
    }
    holdAcrossForks(leavesMutex, ForkOrder::FRAMES);
    return true;
}();

uint64_t unitOf(const void* address) { return reinterpret_cast<uintptr_t>(address) / FRAME; }

// The entry of a frame's address; with `make`, its leaf is made first when missing (null when that fails).
std::atomic<Frame*>* entryOf(const void* address, bool make) {
    const uint64_t unit = unitOf(address);
    const uint64_t root = unit >> LEAF_BITS;
    if (root >= (uint64_t(1) << ROOT_BITS)) {
        return nullptr;
    }
    std::atomic<Frame*>* leaf = frameMap[root].load(std::memory_order_acquire);
    if (!leaf && make) {
        std::lock_guard<std::mutex> guard(leavesMutex);
        leaf = frameMap[root].load(std::memory_order_acquire);
        if (!leaf) {
            // Zero pages: null entries.
            leaf = reinterpret_cast<std::atomic<Frame*>*>(mapAligned(LEAF_BYTES, 4096));
            if (!leaf) {
                return nullptr;
            }
            frameMap[root].store(leaf, std::memory_order_release);
        }
    }
    return leaf ? &leaf[unit & ((uint64_t(1) << LEAF_BITS) - 1)] : nullptr;
}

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

template <class T>
void link(T*& head, T* item) {
    item->prev = nullptr;
    item->next = head;
    if (head) {
        head->prev = item;
    }
    head = item;
    item->listed = true;
}

template <class T>
void unlink(T*& head, T* item) {
    if (item->prev) {
        item->prev->next = item->next;
    } else {
        head = item->next;
    }
    if (item->next) {
        item->next->prev = item->prev;
    }
    item->prev = item->next = nullptr;
    item->listed = false;
}

Frame* frameOf(const uint8_t* array) { return entryOf(array, false)->load(std::memory_order_relaxed); }

// A frame of the buffer pool for `shard`; null when none can be had.
Frame* takeFrame(Shard& shard) {
    void* owner = nullptr;
    bool zeroes = false;
    uint8_t* base;
    try {
        base = BlockMemory::takeSmallFrame(owner, zeroes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::atomic<Frame*>* entry = entryOf(base, true);
    Frame* frame = nullptr;
    if (entry) {
        try {
            frame = new Frame();
        } catch (const std::bad_alloc&) {
        }
    }
    if (!frame) {
        BlockMemory::giveSmallFrame(base, owner);
        return nullptr;
    }
    // The buffer pool keeps its free frames poisoned; arrays are unpoisoned as they are handed out.
    frame->shard = &shard;
    frame->base = base;
    frame->owner = owner;
    frame->arrayBytes = shard.arrayBytes;
    frame->live = 0;
    frame->untouched = 0;
    frame->zeroes = zeroes;
    frame->freeList = nullptr;
    frame->prev = frame->next = nullptr;
    frame->listed = false;
    entry->store(frame, std::memory_order_relaxed);
    framesHeld.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

// A frame none of whose arrays is live, held by no shard, goes back to the buffer pool (poisoned, as its free
// arrays are).
void releaseFrame(Frame* frame) {
    ASAN_POISON_MEMORY_REGION(frame->base, FRAME);
    entryOf(frame->base, false)->store(nullptr, std::memory_order_relaxed);
    framesHeld.fetch_sub(1, std::memory_order_relaxed);
    BlockMemory::giveSmallFrame(frame->base, frame->owner);
    delete frame;
}

bool hasRoom(const Frame* frame) { return frame->freeList || frame->untouched + frame->arrayBytes <= FRAME; }

void makeShards() {
    for (uint64_t c = 0; c < CLASSES; c++) {
        for (Shard& shard : shards[c]) {
            shard.arrayBytes = ArrayPool::SMALLEST << c;
        }
    }
}

// Hands out an array of `frame`, which has room; the caller holds its shard's lock. `zero` stays true only when the
// array still has to be cleared.
uint8_t* takeArray(Shard& shard, Frame* frame, bool& zero) {
    uint8_t* array;
    if (frame->freeList) {
        array = static_cast<uint8_t*>(frame->freeList);
        ASAN_UNPOISON_MEMORY_REGION(array, frame->arrayBytes);
        frame->freeList = *reinterpret_cast<void**>(array);
    } else {
        array = frame->base + frame->untouched;
        ASAN_UNPOISON_MEMORY_REGION(array, frame->arrayBytes);
        frame->untouched += frame->arrayBytes;
        // Never handed out: still zero when nothing wrote the frame since its huge page was mapped.
        zero = zero && !frame->zeroes;
    }
    frame->live++;
    if (!hasRoom(frame)) {
        unlink(shard.withRoom, frame);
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
        Frame* frame = shard.withRoom;
        if (!frame && shard.idle) {
            frame = shard.idle;
            shard.idle = nullptr;
            link(shard.withRoom, frame);
        }
        if (frame) {
            array = takeArray(shard, frame, zero);
        }
    }
    // Before this shard takes another frame, the room or the idle frame of a shard that is not in use this moment:
    // each of a few threads keeping a partly used frame of its own would hold memory apart.
    Frame* adopted = nullptr;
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
        Frame* frame = shard.withRoom;
        if (!frame) {
            // An idle frame has no live array: no other thread reaches it while it changes shard.
            frame = adopted ? adopted : takeFrame(shard);
            adopted = nullptr;
            if (!frame) {
                throw std::bad_alloc();
            }
            frame->shard = &shard;
            link(shard.withRoom, frame);
        }
        array = takeArray(shard, frame, zero);
        if (adopted) {
            // Arrays given back to this shard's frames meanwhile made room: the adopted frame waits here.
            adopted->shard = &shard;
            std::swap(adopted, shard.idle);
        }
    }
    if (adopted) {
        releaseFrame(adopted);
    }
    if (zero) {
        std::memset(array, 0, ArrayPool::SMALLEST << sizeClass);
    }
    return array;
}

void ArrayPool::free(uint8_t* array) noexcept {
    Frame* frame = frameOf(array);
    Shard& shard = *frame->shard;
    Frame* released = nullptr;
    {
        std::lock_guard<std::mutex> guard(shard.mutex);
        *reinterpret_cast<void**>(array) = frame->freeList;
        frame->freeList = array;
        ASAN_POISON_MEMORY_REGION(array, frame->arrayBytes);
        frame->live--;
        if (frame->live == 0) {
            if (frame->listed) {
                unlink(shard.withRoom, frame);
            }
            // One idle frame per shard stays, its arrays on its free list, for the next array of this size.
            if (shard.idle) {
                released = frame;
            } else {
                shard.idle = frame;
            }
        } else if (!frame->listed) {
            link(shard.withRoom, frame);
        }
    }
    if (released) {
        releaseFrame(released);
    }
}

void ArrayPool::releaseIdle() noexcept {
    std::call_once(shardsMade, makeShards);
    for (auto& sized : shards) {
        for (Shard& shard : sized) {
            Frame* idle;
            {
                std::lock_guard<std::mutex> guard(shard.mutex);
                idle = shard.idle;
                shard.idle = nullptr;
            }
            if (idle) {
                releaseFrame(idle);
            }
        }
    }
}

uint64_t ArrayPool::heldFrames() noexcept { return framesHeld.load(std::memory_order_relaxed); }

} // namespace zelkor
