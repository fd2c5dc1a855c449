// Gives the memory that freed data left in the pools and the heap back to the system.
#include "storage/memory/freed_memory.hpp"

#include <malloc.h>

#include "storage/memory/array_pool.hpp"
#include "storage/memory/block_memory.hpp"

namespace zelkor {

void returnFreedMemory(bool idleHugePages) noexcept {
    // The array pool's idle frames first: the huge pages they empty become idle ones.
    ArrayPool::releaseIdle();
    if (idleHugePages) {
        BlockMemory::releaseIdleHugePages();
    }
    // Freed blocks inside the heap stay mapped (it shrinks only from its top) until trimmed.
    malloc_trim(0);
}

void returnFreedMemoryOfDroppedDb() noexcept {
    ArrayPool::releaseIdle();
    // Counted over every arena (their free chunks, fast ones among them, and tops), as the trim walks them all: no
    // more than the walk itself costs.
    if (mallinfo2().fordblks >= HEAP_FREE_WORTH_TRIMMING) {
        malloc_trim(0);
    }
}

} // namespace zelkor
