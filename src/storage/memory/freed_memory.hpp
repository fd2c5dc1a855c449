// Gives the memory that freed data left in the pools and the heap back to the system.
#pragma once

#include <cstdint>

namespace zelkor {

// Gives the memory that freed data left in the pools and the heap back to the system: the array pool's idle frames
// go to the buffer pool's huge pages, and the heap's free pages are returned. With `idleHugePages`, the idle huge
// pages are unmapped too; otherwise at most BlockMemory::IDLE_HUGE_PAGES_KEPT of them stay mapped for reuse.
void returnFreedMemory(bool idleHugePages) noexcept;

// The heap's free bytes below which the trim of a destroyed db (returnFreedMemoryOfDroppedDb) is left out.
constexpr uint64_t HEAP_FREE_WORTH_TRIMMING = uint64_t(16) << 20;

// returnFreedMemory(false) for a db that has gone, but with the heap trimmed only once it holds at least
// HEAP_FREE_WORTH_TRIMMING free: a small db leaves a few pages, and the trim that gave them back cost a quarter of its
// life at -t 1, as the next db faulted each of them in again. It relies on the free bytes that the C library counts
// over all its arenas: less than that much freed memory stays resident after a drop, and the first drop that leaves
// more gives all of it back.
void returnFreedMemoryOfDroppedDb() noexcept;

} // namespace zelkor
