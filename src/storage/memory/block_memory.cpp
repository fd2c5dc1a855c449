// The memory behind buffer-managed blocks: frames of transparent huge pages and their arenas, and aligned mappings.
#include "storage/memory/block_memory.hpp"
#include "core/locks_across_forks.hpp"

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
// times that (slot arrays are powers of two plus a few bytes, so each falls just above a frame size); a buffer of
// over 1 MiB up to 2 MiB takes a whole huge page.
constexpr uint64_t NO_FRAME = 6;

// The order of the frame (2^order units of 64 KiB; 5 is a whole huge page) of a buffer of `size` bytes, or
// NO_FRAME when it takes none. A buffer takes a frame of 256 KiB or more when it fills over half of it; one of the
// two smaller frames only when it fills it exactly (a table sized to one, header included). Other buffers of those
// sizes stay on the heap, which charges them what they ask, where a few bytes past a power of two would pay for
// twice their size.
uint64_t frameOrderOf(uint64_t size) {
    for (uint64_t order = 0; order < NO_FRAME; order++) {
        const uint64_t frame = SMALL_FRAME_SIZE << order;
        if (frame < FRAME_SIZE ? size == frame : size > frame / 2 && size <= frame) {
            return order;
        }
    }
    return NO_FRAME;
}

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

// A huge page is cut into 32 units of 64 KiB. A frame is a run of 2^order units aligned to its length (order 0 to
// 4: 64 KiB to 1 MiB); a whole page is order 5. Frames of every size, and the array pool's 64 KiB frames, share
// huge pages, so memory one kind of buffer gave back serves the others without mapping more.
constexpr uint64_t UNIT = SMALL_FRAME_SIZE;
constexpr uint64_t UNITS = HUGE_PAGE / UNIT;
static_assert(UNITS == 32, "a bit per unit");
constexpr uint64_t WHOLE = 5; // the order of a whole huge page
constexpr uint32_t ALL_UNITS = ~uint32_t(0);

// A bit at the first unit of every free run of 2^order units aligned to its length.
uint32_t freeRuns(uint32_t used, uint64_t order) {
    // Bits at the units that start a run of order + 1 of them, for every order; then aligned ones only.
    static constexpr uint32_t ALIGNED[WHOLE + 1] = {0xFFFFFFFFu, 0x55555555u, 0x11111111u,
                                                    0x01010101u, 0x00010001u, 0x00000001u};
    uint32_t runs = ~used;
    for (uint64_t k = 0; k < order; k++) {
        runs &= runs >> (1u << k);
    }
    return runs & ALIGNED[order];
}

// The order of the longest free aligned run, or -1 when every unit is taken.
int longestFreeRun(uint32_t used) {
    for (int order = static_cast<int>(WHOLE); order >= 0; order--) {
        if (freeRuns(used, static_cast<uint64_t>(order))) {
            return order;
        }
    }
    return -1;
}

// The first unit of a free run of 2^order units to take: one from the shortest free aligned run that holds it, so
// that longer runs stay whole for longer frames.
uint64_t bestRun(uint32_t used, uint64_t order) {
    for (uint64_t k = order; k < WHOLE; k++) {
        const uint32_t runs = freeRuns(used, k);
        const uint32_t longer = freeRuns(used, k + 1);
        // A run of 2^k whose aligned run of twice that is not free as a whole.
        if (const uint32_t shortest = runs & ~(longer | (longer << (1u << k)))) {
            return static_cast<uint64_t>(__builtin_ctz(shortest));
        }
    }
    return static_cast<uint64_t>(__builtin_ctz(freeRuns(used, order)));
}

uint32_t unitsOf(uint64_t first, uint64_t order) {
    return order == WHOLE ? ALL_UNITS : ((uint32_t(1) << (1u << order)) - 1) << first;
}

// One huge page and the units of it that are taken.
struct Arena {
    uint8_t* base = nullptr;
    uint32_t used = 0;
    // Units that may have been written since the huge page was mapped; the others are still zero.
    uint32_t dirty = 0;
    int listed = -1; // the list of partly used arenas it is on, by its longest free run; -1 for none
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
// faulted in already. A frame comes from the partly used arena whose longest free run fits it most closely, so
// frames pack into few huge pages and long runs stay for long frames.
class ArenaPool {
public:
    ArenaPool() { holdAcrossForks(lock, ForkOrder::ARENAS); }

    // `fresh` tells whether the memory handed out was never handed out before, so still zero.
    uint8_t* take(uint64_t order, Arena*& owner, bool& fresh) {
        std::lock_guard<std::mutex> guard(lock);
        Arena* arena = nullptr;
        for (uint64_t o = order; o < WHOLE && !arena; o++) {
            arena = partial[o].head;
        }
        if (!arena) {
            arena = takeIdleOrNew();
        }
        const uint64_t first = order == WHOLE ? 0 : bestRun(arena->used, order);
        const uint32_t units = unitsOf(first, order);
        arena->used |= units;
        relist(arena);
        owner = arena;
        fresh = (arena->dirty & units) == 0;
        arena->dirty |= units;
        return arena->base + first * UNIT;
    }

    void give(uint8_t* data, uint64_t order, Arena* arena) {
        std::lock_guard<std::mutex> guard(lock);
        arena->used &= ~unitsOf(static_cast<uint64_t>(data - arena->base) / UNIT, order);
        relist(arena);
        if (arena->used == 0) {
            retire(arena);
        }
    }

    // Takes back the whole huge pages of a mapping that starts on a huge-page boundary: each is kept as an idle arena
    // while the idle list has room (its pages are faulted in, so the next buffers cut from it cost no fault and no
    // zeroing by the kernel), else unmapped, as is any tail past the last whole page. Called by a destructor: an
    // arena that cannot be allocated leaves its page to be unmapped.
    void recycleMapping(uint8_t* base, uint64_t bytes) noexcept {
        const uint64_t whole = bytes & ~(HUGE_PAGE - 1);
        uint64_t kept = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (; kept < whole && idle.length < BlockMemory::IDLE_HUGE_PAGES_KEPT; kept += HUGE_PAGE) {
                std::unique_ptr<Arena> arena(new (std::nothrow) Arena());
                if (!arena) {
                    break;
                }
                arena->base = base + kept;
                arena->dirty = ALL_UNITS;
                ASAN_POISON_MEMORY_REGION(arena->base, HUGE_PAGE);
                idle.push(arena.release());
            }
        }
        if (kept < bytes) {
            munmap(base + kept, bytes - kept);
        }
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
    // Puts a taken-from or given-back arena on the list of its longest free run (none when full or unused).
    void relist(Arena* arena) {
        const int longest = arena->used == 0 ? -1 : longestFreeRun(arena->used);
        const int target = longest >= static_cast<int>(WHOLE) ? -1 : longest;
        if (target == arena->listed) {
            return;
        }
        if (arena->listed >= 0) {
            partial[arena->listed].remove(arena);
        }
        if (target >= 0) {
            partial[target].push(arena);
        }
        arena->listed = target;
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
    ArenaList partial[WHOLE]; // by the order of the longest free run: some units taken, some free
    ArenaList idle;           // nothing taken
};

// Never destroyed: buffers freed during static destruction still return their memory.
ArenaPool& arenaPool() {
    static auto* pool = new ArenaPool();
    return *pool;
}

} // namespace

BlockMemory::BlockMemory(uint64_t size, bool zeroed) : requested(size) {
    // Pooled memory never handed out since its huge page was mapped is zero already.
    bool fresh = false;
    if (const uint64_t frameOrder = frameOrderOf(size); frameOrder < NO_FRAME) {
        Arena* owner = nullptr;
        bytes = arenaPool().take(frameOrder, owner, fresh);
        arena = owner;
        order = static_cast<uint8_t>(frameOrder);
        kind = Kind::FRAME;
        // Pooled memory stays poisoned while nobody holds it, so a read through a freed buffer is reported.
        ASAN_UNPOISON_MEMORY_REGION(bytes, size);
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
    if (zeroed && !fresh) {
        std::memset(bytes, 0, size);
    }
}

BlockMemory::~BlockMemory() {
    switch (kind) {
    case Kind::HEAP: std::free(bytes); break;
    case Kind::FRAME:
        ASAN_POISON_MEMORY_REGION(bytes, SMALL_FRAME_SIZE << order);
        arenaPool().give(bytes, order, static_cast<Arena*>(arena));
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
    std::swap(order, other.order);
    std::swap(kind, other.kind);
}

void BlockMemory::touchPages(uint8_t* data, uint64_t size) {
    for (uint64_t offset = 0; offset < size; offset += PAGE) {
        data[offset] = 0;
    }
}

uint64_t BlockMemory::idleHugePages() { return arenaPool().idleArenas(); }

void BlockMemory::releaseIdleHugePages() { arenaPool().releaseIdle(); }

uint8_t* BlockMemory::takeSmallFrame(void*& owner, bool& zero) {
    Arena* arena = nullptr;
    uint8_t* frame = arenaPool().take(0, arena, zero);
    owner = arena;
    return frame;
}

void BlockMemory::giveSmallFrame(uint8_t* frame, void* owner) { arenaPool().give(frame, 0, static_cast<Arena*>(owner)); }

} // namespace zelkor
