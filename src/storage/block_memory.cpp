#include "storage/block_memory.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace zelkor {

uint8_t* mapAligned(uint64_t bytes, uint64_t alignment) {
    void* raw = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    const uintptr_t end = start + bytes + alignment;
    if (end > aligned + bytes) {
        munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    }
    return reinterpret_cast<uint8_t*>(aligned);
}

namespace {

constexpr uint64_t HUGE_PAGE = BlockMemory::HUGE_PAGE;
constexpr uint64_t FRAME_SIZE = BlockMemory::FRAME_SIZE;
constexpr uint64_t SMALL_FRAME_SIZE = BlockMemory::SMALL_FRAME_SIZE;
constexpr uint64_t CACHE_LINE = 64;
// Frames come in five sizes: 64 and 128 KiB, a row block's 256 KiB (eight to a huge page), and twice and four
// times that (slot arrays are powers of two plus a few bytes, so each falls just above a frame size).
constexpr uint64_t FRAME_CLASSES = 5;

// The frame class of a buffer of `size` bytes, or FRAME_CLASSES when it takes no frame. A buffer takes a frame of
// 256 KiB or more when it fills over half of it; one of the two smaller frames only when it fills it exactly (a
// table sized to one, header included). Other buffers of those sizes stay on the heap, which charges them what they
// ask, where a few bytes past a power of two would pay for twice their size, and a few such buffers would hold a
// huge page each.
uint64_t frameClassOf(uint64_t size) {
    for (uint64_t c = 0; c < FRAME_CLASSES; c++) {
        const uint64_t frame = SMALL_FRAME_SIZE << c;
        if (frame < FRAME_SIZE ? size == frame : size > frame / 2 && size <= frame) {
            return c;
        }
    }
    return FRAME_CLASSES;
}
bool isArenaSize(uint64_t size) { return size > (SMALL_FRAME_SIZE << (FRAME_CLASSES - 1)) && size <= HUGE_PAGE; }

constexpr uint64_t PAGE = 4096;

// Maps `bytes` (whole pages) starting on a huge-page boundary and asks for huge pages for the whole huge pages among
// them: a tail of a few bytes past the last whole huge page (a block's header spills there) costs a 4 KiB fault
// instead of zeroing another 2 MiB.
// Only the mapping's own bytes count against an address-space limit; when even those do not fit, the caller
// gives back the pool's idle huge pages and tries once more.
uint8_t* tryMapHugePages(uint64_t bytes) {
    uint8_t* mapped = mapAligned(bytes, HUGE_PAGE);
    if (!mapped) {
        return nullptr;
    }
    const auto aligned = reinterpret_cast<uintptr_t>(mapped);
    // Only a hint: ignored where transparent huge pages are off.
    if (const uint64_t huge = bytes & ~(HUGE_PAGE - 1)) {
        madvise(reinterpret_cast<void*>(aligned), huge, MADV_HUGEPAGE);
    }
    return reinterpret_cast<uint8_t*>(aligned);
}

// One huge page, handed out whole or cut into frames of one class.
struct Arena {
    uint8_t* base = nullptr;
    uint64_t used = 0; // bit f: frame f is taken
    uint64_t full = 0; // `used` with every frame taken
    uint64_t frameSize = 0;
    // Bytes from the base that may have been written since the huge page was mapped; past them it is still zero.
    uint64_t dirtyEnd = 0;
    Arena* previous = nullptr;
    Arena* next = nullptr; // in the list of partly used or of idle arenas
};

// A doubly linked list of arenas.
struct ArenaList {
    Arena* head = nullptr;
    uint64_t length = 0;

    void push(Arena* arena) {
        arena->previous = nullptr;
        arena->next = head;
        if (head) {
            head->previous = arena;
        }
        head = arena;
        length++;
    }
    void remove(Arena* arena) {
        if (arena->previous) {
            arena->previous->next = arena->next;
        } else {
            head = arena->next;
        }
        if (arena->next) {
            arena->next->previous = arena->previous;
        }
        arena->previous = arena->next = nullptr;
        length--;
    }
};

// Huge pages, whole or in frames. Freed ones are reused before a new huge page is mapped: their pages are
// faulted in already. Partly used arenas serve frames first, so frames pack into few huge pages.
class ArenaPool {
public:
    // `fresh` tells whether the memory handed out was never handed out before, so still zero.
    uint8_t* takeFrame(uint64_t frameClass, Arena*& owner, bool& fresh) {
        std::lock_guard<std::mutex> guard(lock);
        ArenaList& list = partial[frameClass];
        Arena* arena = list.head;
        if (!arena) {
            arena = takeIdleOrNew();
            arena->frameSize = SMALL_FRAME_SIZE << frameClass;
            arena->full = (uint64_t(1) << (HUGE_PAGE / arena->frameSize)) - 1;
            list.push(arena);
        }
        const auto frame = static_cast<uint64_t>(__builtin_ctzll(~arena->used & arena->full));
        arena->used |= uint64_t(1) << frame;
        if (arena->used == arena->full) {
            list.remove(arena);
        }
        owner = arena;
        fresh = hand(arena, frame * arena->frameSize, arena->frameSize);
        return arena->base + frame * arena->frameSize;
    }

    uint8_t* takeArena(Arena*& owner, bool& fresh) {
        std::lock_guard<std::mutex> guard(lock);
        Arena* arena = takeIdleOrNew();
        arena->used = arena->full = 1;
        arena->frameSize = HUGE_PAGE;
        owner = arena;
        fresh = hand(arena, 0, HUGE_PAGE);
        return arena->base;
    }

    void giveFrame(uint8_t* data, Arena* arena) {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t frame = static_cast<uint64_t>(data - arena->base) / arena->frameSize;
        ArenaList& list = partial[classOfFrame(arena->frameSize)];
        if (arena->used == arena->full) {
            list.push(arena);
        }
        arena->used &= ~(uint64_t(1) << frame);
        if (arena->used == 0) {
            list.remove(arena);
            retire(arena);
        }
    }

    void giveArena(Arena* arena) {
        std::lock_guard<std::mutex> guard(lock);
        arena->used = 0;
        retire(arena);
    }

    // Takes back the whole huge pages of a mapping that starts on a huge-page boundary: each is kept as an idle arena
    // while the idle list has room (its pages are faulted in, so the next buffers cut from it cost no fault and no
    // zeroing by the kernel), else unmapped, as is any tail past the last whole page.
    void recycleMapping(uint8_t* base, uint64_t bytes) {
        const uint64_t whole = bytes & ~(HUGE_PAGE - 1);
        uint64_t kept = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (; kept < whole && idle.length < BlockMemory::IDLE_HUGE_PAGES_KEPT; kept += HUGE_PAGE) {
                auto arena = std::make_unique<Arena>();
                arena->base = base + kept;
                arena->dirtyEnd = HUGE_PAGE;
                ASAN_POISON_MEMORY_REGION(arena->base, HUGE_PAGE);
                idle.push(arena.release());
            }
        }
        if (kept < bytes) {
            munmap(base + kept, bytes - kept);
        }
    }

    uint8_t* takeIdlePage() {
        Arena* arena;
        {
            std::lock_guard<std::mutex> guard(lock);
            arena = idle.head;
            if (!arena) {
                return nullptr;
            }
            idle.remove(arena);
        }
        uint8_t* base = arena->base;
        delete arena;
        ASAN_UNPOISON_MEMORY_REGION(base, HUGE_PAGE);
        return base;
    }

    uint64_t idleArenas() {
        std::lock_guard<std::mutex> guard(lock);
        return idle.length;
    }

    void releaseIdle() {
        std::lock_guard<std::mutex> guard(lock);
        unmapIdle();
    }

    // A mapping of its own for a buffer larger than a huge page.
    uint8_t* mapLarge(uint64_t bytes) {
        if (uint8_t* base = tryMapHugePages(bytes)) {
            return base;
        }
        releaseIdle();
        if (uint8_t* base = tryMapHugePages(bytes)) {
            return base;
        }
        throw std::bad_alloc();
    }

private:
    // Marks bytes [offset, offset + size) of the arena handed out; returns whether they were still zero.
    static bool hand(Arena* arena, uint64_t offset, uint64_t size) {
        const bool fresh = offset >= arena->dirtyEnd;
        arena->dirtyEnd = std::max(arena->dirtyEnd, offset + size);
        return fresh;
    }

    static uint64_t classOfFrame(uint64_t frameSize) {
        return static_cast<uint64_t>(__builtin_ctzll(frameSize / SMALL_FRAME_SIZE));
    }

    Arena* takeIdleOrNew() {
        if (Arena* arena = idle.head) {
            idle.remove(arena);
            return arena;
        }
        auto arena = std::make_unique<Arena>();
        arena->base = tryMapHugePages(HUGE_PAGE);
        if (!arena->base && idle.length > 0) {
            unmapIdle();
            arena->base = tryMapHugePages(HUGE_PAGE);
        }
        if (!arena->base) {
            throw std::bad_alloc();
        }
        ASAN_POISON_MEMORY_REGION(arena->base, HUGE_PAGE);
        return arena.release();
    }

    // An arena nobody uses any more: kept for reuse while the idle list has room, else unmapped.
    void retire(Arena* arena) {
        if (idle.length < BlockMemory::IDLE_HUGE_PAGES_KEPT) {
            idle.push(arena);
            return;
        }
        ASAN_UNPOISON_MEMORY_REGION(arena->base, HUGE_PAGE);
        munmap(arena->base, HUGE_PAGE);
        delete arena;
    }

    // Unmaps every idle arena; called with the lock held.
    void unmapIdle() {
        while (Arena* arena = idle.head) {
            idle.remove(arena);
            ASAN_UNPOISON_MEMORY_REGION(arena->base, HUGE_PAGE);
            munmap(arena->base, HUGE_PAGE);
            delete arena;
        }
    }

    std::mutex lock;
    ArenaList partial[FRAME_CLASSES]; // per frame class: some frames taken, some free
    ArenaList idle;    // nothing taken
};

// Never destroyed: buffers freed during static destruction still return their memory.
ArenaPool& arenaPool() {
    static auto* pool = new ArenaPool();
    return *pool;
}

} // namespace

BlockMemory::BlockMemory(uint64_t size, bool zeroed) : requested(size) {
    Arena* owner = nullptr;
    // Pooled memory never handed out since its huge page was mapped is zero already.
    bool fresh = false;
    if (const uint64_t frameClass = frameClassOf(size); frameClass < FRAME_CLASSES) {
        bytes = arenaPool().takeFrame(frameClass, owner, fresh);
        kind = Kind::FRAME;
    } else if (isArenaSize(size)) {
        bytes = arenaPool().takeArena(owner, fresh);
        kind = Kind::ARENA;
    } else if (size > HUGE_PAGE) {
        mapped = (size + PAGE - 1) & ~(PAGE - 1);
        bytes = arenaPool().mapLarge(mapped);
        kind = Kind::MAPPING;
        ASAN_POISON_MEMORY_REGION(bytes + size, mapped - size);
        return; // zero already
    } else {
        void* memory = nullptr;
        if (posix_memalign(&memory, CACHE_LINE, std::max<uint64_t>(size, 1)) != 0) {
            arenaPool().releaseIdle();
            if (posix_memalign(&memory, CACHE_LINE, std::max<uint64_t>(size, 1)) != 0) {
                throw std::bad_alloc();
            }
        }
        bytes = static_cast<uint8_t*>(memory);
        kind = Kind::HEAP;
    }
    if (owner) {
        // Pooled memory stays poisoned while nobody holds it, so a read through a freed buffer is reported.
        arena = owner;
        ASAN_UNPOISON_MEMORY_REGION(bytes, size);
    }
    if (zeroed && !fresh) {
        std::memset(bytes, 0, size);
    }
}

BlockMemory::~BlockMemory() {
    switch (kind) {
    case Kind::HEAP: std::free(bytes); break;
    case Kind::FRAME:
        ASAN_POISON_MEMORY_REGION(bytes, static_cast<Arena*>(arena)->frameSize);
        arenaPool().giveFrame(bytes, static_cast<Arena*>(arena));
        break;
    case Kind::ARENA:
        ASAN_POISON_MEMORY_REGION(bytes, HUGE_PAGE);
        arenaPool().giveArena(static_cast<Arena*>(arena));
        break;
    case Kind::MAPPING:
        ASAN_UNPOISON_MEMORY_REGION(bytes, mapped);
        arenaPool().recycleMapping(bytes, mapped);
        break;
    case Kind::NONE: break;
    }
}

void BlockMemory::resize(uint64_t newSize) {
    // The old buffer stays ours and unchanged should the new one fail.
    BlockMemory replacement(newSize);
    const uint64_t kept = std::min(requested, newSize);
    // An empty buffer has no bytes to copy, and memcpy may not be handed its null pointer.
    if (kept != 0) {
        std::memcpy(replacement.bytes, bytes, kept);
    }
    swap(replacement);
}

void BlockMemory::swap(BlockMemory& other) noexcept {
    std::swap(bytes, other.bytes);
    std::swap(requested, other.requested);
    std::swap(mapped, other.mapped);
    std::swap(arena, other.arena);
    std::swap(kind, other.kind);
}

void BlockMemory::touchPages(uint8_t* data, uint64_t size) {
    for (uint64_t offset = 0; offset < size; offset += PAGE) {
        data[offset] = 0;
    }
}

uint64_t BlockMemory::idleHugePages() { return arenaPool().idleArenas(); }

void BlockMemory::releaseIdleHugePages() { arenaPool().releaseIdle(); }

uint8_t* BlockMemory::takeIdleHugePage() { return arenaPool().takeIdlePage(); }

void BlockMemory::recycleHugePage(uint8_t* page) { arenaPool().recycleMapping(page, HUGE_PAGE); }

} // namespace zelkor
