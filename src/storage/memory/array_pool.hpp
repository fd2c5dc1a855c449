// The pool of vectors' element arrays, carved from 64 KiB frames of the buffer pool's huge pages.
#pragma once

#include <cstdint>

namespace zelkor {

// The element arrays of 1024-row vectors (1 to 16 KiB), carved from frames of 64 KiB, one size and one shard to a
// frame, so that a size or a thread with few arrays holds a frame, not a huge page.
// The frames are the buffer pool's, sharing its huge pages with tables' row blocks and slot arrays: memory either
// gives back serves the other, and huge pages all of whose frames are back join the idle ones, which are unmapped
// past their limit (one idle frame per size and shard stays here against churn). Left to malloc, a relation's chunks
// filled the brk heap, which shrinks only back to its highest live allocation: after a request that ran out of
// memory the process kept its whole address space, and later dbs could not start their threads.
class ArrayPool {
public:
    static constexpr uint64_t FRAME = uint64_t(64) << 10;
    static constexpr uint64_t SMALLEST = 1024;
    static constexpr uint64_t LARGEST = 16384;

    // Whether arrays of `bytes` come from the pool: those between half the smallest size and the largest.
    static bool pools(uint64_t bytes) { return bytes > SMALLEST / 2 && bytes <= LARGEST; }
    // An array of at least `bytes` (pools(bytes) holds), zeroed when asked; throws std::bad_alloc when no
    // mapping can be made.
    static uint8_t* allocate(uint64_t bytes, bool zero);
    // Gives back an array from allocate.
    static void free(uint8_t* array) noexcept;
    // Gives back the idle frames kept against churn to the buffer pool (whose idle huge pages
    // BlockMemory::releaseIdleHugePages then unmaps).
    static void releaseIdle() noexcept;
    // Frames the pool holds now, idle ones included.
    static uint64_t heldFrames() noexcept;
};

} // namespace zelkor
