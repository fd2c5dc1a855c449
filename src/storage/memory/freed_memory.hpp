// Gives the memory that freed data left in the pools and the heap back to the system.
#pragma once

namespace zelkor {

// Gives the memory that freed data left in the pools and the heap back to the system: the array pool's idle frames
// go to the buffer pool's huge pages, and the heap's free pages are returned. With `idleHugePages`, the idle huge
// pages are unmapped too; otherwise at most BlockMemory::IDLE_HUGE_PAGES_KEPT of them stay mapped for reuse.
void returnFreedMemory(bool idleHugePages) noexcept;

} // namespace zelkor
