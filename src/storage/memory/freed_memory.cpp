// Gives the memory that freed data left in the pools and the heap back to the system.
#include "storage/memory/freed_memory.hpp"

#include <atomic>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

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

namespace {

// The pages touched anew when the heap's free bytes were last counted.
std::atomic<uint64_t> touchedAtLastCount{0};

} // namespace

uint64_t pagesTouchedSoFar() noexcept {
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<uint64_t>(usage.ru_minflt) : UINT64_MAX;
}

void returnFreedMemoryOfDroppedDb(uint64_t touchedAtItsStart) noexcept {
    ArrayPool::releaseIdle();
    // The count of the free bytes walks every free chunk of every arena, which in a heap of many costs more than a
    // small db's whole life. The free bytes grow past what the last count left only by memory touched anew since
    // (each page faulted in at its first touch): by this db in its life, or by the process since that count. Where
    // neither touched HEAP_FREE_WORTH_TRIMMING, the count is left out.
    const uint64_t touched = pagesTouchedSoFar();
    const uint64_t worth = HEAP_FREE_WORTH_TRIMMING / static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t last = touchedAtLastCount.load(std::memory_order_relaxed);
    if (touched != UINT64_MAX && touchedAtItsStart <= touched && touched - touchedAtItsStart < worth &&
        last <= touched && touched - last < worth) {
        return;
    }
    touchedAtLastCount.store(touched, std::memory_order_relaxed);
    // Counted over every arena (their free chunks, fast ones among them, and tops), as the trim walks them all: no
    // more than the walk itself costs.
    if (mallinfo2().fordblks >= HEAP_FREE_WORTH_TRIMMING) {
        malloc_trim(0);
    }
}

} // namespace zelkor
