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

constexpr uint64_t PAGE = ArrayPool::BLOCK;
constexpr uint64_t FRAME = ArrayPool::FRAME;
constexpr uint64_t FRAMES = PAGE / FRAME;
static_assert(FRAMES < 64, "a bit per frame");
constexpr uint64_t ALL_FRAMES = (uint64_t(1) << FRAMES) - 1;
// Sizes 1, 2, 4, 8 and 16 KiB.
constexpr uint64_t CLASSES = 5;
// Each size's frames are split among shards, so that threads allocating at once seldom share a lock; an array
// goes back to the shard of its frame.
constexpr uint64_t SHARDS = 8;

struct Shard;

// A frame's bookkeeping, in its mapping's header; its arrays are of one size and belong to one shard.
struct Frame {
    Shard* shard;
    uint8_t* base;
    uint64_t arrayBytes;
    // Arrays handed out and not given back.
    uint64_t live;
    // Offset of the first array never handed out; given-back ones form a list through their first bytes.
    uint64_t untouched;
    // The arrays never handed out are zero: the mapping was made for the pool, not taken from the idle huge pages,
    // and no shard held this frame before.
    bool zeroes;
    void* freeList;
    // Frames of the shard with room: a doubly linked list.
    Frame* prev;
    Frame* next;
    bool listed;
};

// At the start of every mapping: its first frame's arrays begin at the first multiple of their size past it.
struct Page {
    Frame frames[FRAMES];
    // A bit per frame no shard holds.
    uint64_t freeFrames;
    // A bit per frame a shard has held since the mapping was made.
    uint64_t usedFrames;
    bool zeroes;
    // Mappings with a frame no shard holds: a doubly linked list.
    Page* prev;
    Page* next;
    bool listed;
};
static_assert(sizeof(Page) <= FRAME / 4, "the header leaves room in its frame");

struct Shard {
    std::mutex mutex;
    uint64_t arrayBytes = 0;
    Frame* withRoom = nullptr;
    Frame* idle = nullptr;
};

Shard shards[CLASSES][SHARDS];
std::once_flag shardsMade;
std::atomic<uint64_t> nextShard{0};
// Taken after a shard's lock, never before one.
std::mutex pagesMutex;
Page* pagesWithFrames = nullptr;
std::atomic<uint64_t> pagesMapped{0};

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

Page* pageOf(const void* inside) {
    return reinterpret_cast<Page*>(reinterpret_cast<uintptr_t>(inside) & ~(PAGE - 1));
}

Frame* frameOf(const uint8_t* array) {
    return &pageOf(array)->frames[(reinterpret_cast<uintptr_t>(array) & (PAGE - 1)) / FRAME];
}

Page* mapPage() {
    // An idle huge page of the buffer pool first: its pages are faulted in already, and memory a freed table gave
    // back serves the chunks made after it instead of adding to the process.
    uint8_t* mapped = BlockMemory::takeIdleHugePage();
    const bool zeroes = mapped == nullptr;
    if (!mapped) {
        mapped = mapAligned(PAGE, PAGE);
    }
    if (!mapped) {
        return nullptr;
    }
    auto* page = reinterpret_cast<Page*>(mapped);
    page->freeFrames = ALL_FRAMES;
    page->usedFrames = 0;
    page->zeroes = zeroes;
    page->prev = page->next = nullptr;
    page->listed = false;
    ASAN_POISON_MEMORY_REGION(mapped + sizeof(Page), PAGE - sizeof(Page));
    pagesMapped.fetch_add(1, std::memory_order_relaxed);
    return page;
}

// A frame of the first mapping with one free, for `shard`; null when no mapping can be made.
Frame* takeFrame(Shard& shard) {
    std::unique_lock<std::mutex> guard(pagesMutex);
    Page* page = pagesWithFrames;
    if (!page) {
        guard.unlock();
        page = mapPage();
        if (!page) {
            return nullptr;
        }
        guard.lock();
        link(pagesWithFrames, page);
    }
    const uint64_t index = static_cast<uint64_t>(__builtin_ctzll(page->freeFrames));
    const uint64_t bit = uint64_t(1) << index;
    page->freeFrames &= ~bit;
    if (!page->freeFrames) {
        unlink(pagesWithFrames, page);
    }
    const bool zeroes = page->zeroes && !(page->usedFrames & bit);
    page->usedFrames |= bit;
    guard.unlock();
    // The frame is this caller's alone now; the other frames' headers are their holders'.
    Frame* frame = &page->frames[index];
    frame->shard = &shard;
    frame->base = reinterpret_cast<uint8_t*>(page) + index * FRAME;
    frame->arrayBytes = shard.arrayBytes;
    frame->live = 0;
    // The first frame's first array is the mapping's header.
    frame->untouched = index == 0 ? (sizeof(Page) + shard.arrayBytes - 1) / shard.arrayBytes * shard.arrayBytes : 0;
    frame->zeroes = zeroes;
    frame->freeList = nullptr;
    frame->prev = frame->next = nullptr;
    frame->listed = false;
    return frame;
}

// A frame none of whose arrays is live, held by no shard, goes back to its mapping. A mapping all of whose frames
// are back goes to the buffer pool's idle huge pages (unmapped when they are full), or straight back to the
// system when `unmap`.
void releaseFrame(Frame* frame, bool unmap) {
    Page* page = pageOf(frame);
    const uint64_t bit = uint64_t(1) << (frame - page->frames);
    {
        std::lock_guard<std::mutex> guard(pagesMutex);
        if (!page->freeFrames) {
            link(pagesWithFrames, page);
        }
        page->freeFrames |= bit;
        if (page->freeFrames != ALL_FRAMES) {
            return;
        }
        unlink(pagesWithFrames, page);
    }
    ASAN_UNPOISON_MEMORY_REGION(page, PAGE);
    pagesMapped.fetch_sub(1, std::memory_order_relaxed);
    if (unmap) {
        munmap(page, PAGE);
    } else {
        BlockMemory::recycleHugePage(reinterpret_cast<uint8_t*>(page));
    }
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
        // Never handed out: still the mapping's zeros, unless the mapping was an idle huge page or the frame was
        // held before.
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
        releaseFrame(adopted, false);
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
        releaseFrame(released, false);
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
                releaseFrame(idle, true);
            }
        }
    }
}

uint64_t ArrayPool::mappedBlocks() noexcept { return pagesMapped.load(std::memory_order_relaxed); }

} // namespace zelkor
