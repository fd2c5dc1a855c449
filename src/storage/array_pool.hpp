#pragma once

#include <cstdint>

namespace zelkor {

// The element arrays of 1024-row vectors (1 to 16 KiB), carved from 2 MiB mappings. A mapping is cut into 32 frames
// of 64 KiB, one size and one shard to a frame, so that a size or a thread with few arrays holds a frame, not a
// huge page.
// The mappings are the buffer pool's huge pages: an idle one is taken before a new one is mapped, and a mapping whose
// frames are all given back joins the idle ones, which are unmapped past their limit (one idle frame per size and
// shard stays here against churn). Left to malloc, a relation's chunks filled the brk heap, which shrinks only back
// to its highest live allocation: after a request that ran out of memory the process kept its whole address space,
// and later dbs could not start their threads.
class ArrayPool {
public:
    static constexpr uint64_t BLOCK = uint64_t(2) << 20;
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
    // Gives back the idle frames kept against churn; mappings left with no frame in use are unmapped (not kept
    // among the buffer pool's idle huge pages).
    static void releaseIdle() noexcept;
    // Mappings the pool holds now, idle ones included.
    static uint64_t mappedBlocks() noexcept;
};

} // namespace zelkor
