// The memory behind buffer-managed blocks: frames of transparent huge pages and their arenas, and aligned mappings.
#pragma once

#include <cstdint>

namespace zelkor {

// Maps `bytes` of zeroed memory starting on a multiple of `alignment` (a power of two), or nullptr when the
// address space is full: a mapping of bytes + alignment, its ends cut off so that only `bytes` stay mapped.
uint8_t* mapAligned(uint64_t bytes, uint64_t alignment);

// The bytes behind one buffer-managed block.
//
// First-touch page faults are dear (microseconds each on virtual machines) and slot arrays are read at random, so
// larger buffers come in transparent huge pages: a buffer of 128 KiB to 1 MiB is a frame of a 2 MiB huge page
// (a row block's 256 KiB, or 512 KiB, or 1 MiB), as is one of exactly 64 or 128 KiB (a distinct table sizes its row
// blocks and slot arrays to them), and one of 1 to 2 MiB takes a whole huge page. Frames of all sizes, and the array
// pool's, share huge pages, and freed ones are reused (a bounded number of idle huge pages stays mapped); a larger
// buffer is a 2 MiB-aligned mapping of its own, whose whole huge pages join the idle ones when it is freed (a grown
// slot array's old pages become the next row blocks). Smaller buffers come from the heap. Every buffer starts on a
// cache line.
class BlockMemory {
public:
    static constexpr uint64_t HUGE_PAGE = uint64_t(2) << 20;
    static constexpr uint64_t FRAME_SIZE = uint64_t(256) << 10;
    static constexpr uint64_t SMALL_FRAME_SIZE = uint64_t(64) << 10;

    BlockMemory() = default;
    // With `zeroed`, the bytes start as zeros (a fresh mapping, or pooled memory not handed out since its huge page
    // was mapped, is zero already and is not written).
    explicit BlockMemory(uint64_t size, bool zeroed = false);
    BlockMemory(BlockMemory&& other) noexcept { swap(other); }
    BlockMemory& operator=(BlockMemory&& other) noexcept {
        BlockMemory moved(static_cast<BlockMemory&&>(other));
        swap(moved);
        return *this;
    }
    BlockMemory(const BlockMemory&) = delete;
    BlockMemory& operator=(const BlockMemory&) = delete;
    ~BlockMemory();

    // Keeps the first min(old, new) bytes; the address may change.
    void resize(uint64_t newSize);

    uint8_t* data() const { return bytes; }
    uint64_t size() const { return requested; }

    // Writes one byte of zero per 4 KiB page of a zeroed buffer: a fresh mapping is zero but not yet backed, and
    // this backs it now, at a time the caller chooses.
    static void touchPages(uint8_t* data, uint64_t size);

    // Huge pages of the process-wide pool that no buffer uses, kept mapped for reuse.
    static uint64_t idleHugePages();
    // Unmaps the idle huge pages: after a failed request (out of memory, say), the process keeps none of the pages
    // its data held. Pooled pages are also given back by themselves when a new mapping does not fit.
    static void releaseIdleHugePages();
    // At most this many idle huge pages (512 MiB) stay mapped: fresh huge pages are zeroed by the kernel at about
    // 3 GB/s on virtual machines, so a result of a few hundred megabytes read again would otherwise pay that
    // each time. The price is memory the process keeps after its data is gone.
    static constexpr uint64_t IDLE_HUGE_PAGES_KEPT = 256;
    // A frame of SMALL_FRAME_SIZE for the array pool, aligned to its size, from the huge pages that buffers' frames
    // share: memory a table gave up serves the chunks made next (the rows of a set copied into chunks as the set is
    // freed) without growing the process, and the other way round. `zero` tells whether its bytes are still zero;
    // `owner` goes back with it to giveSmallFrame. Throws std::bad_alloc when no huge page can be mapped.
    static uint8_t* takeSmallFrame(void*& owner, bool& zero);
    static void giveSmallFrame(uint8_t* frame, void* owner);

private:
    enum class Kind : uint8_t { NONE, HEAP, FRAME, MAPPING };

    void swap(BlockMemory& other) noexcept;

    uint8_t* bytes = nullptr;
    uint64_t requested = 0;
    uint64_t mapped = 0; // bytes of a mapping, whole 4 KiB pages
    void* arena = nullptr; // the huge page of a frame
    uint8_t order = 0;     // a frame's length: 2^order units of SMALL_FRAME_SIZE
    Kind kind = Kind::NONE;
};

} // namespace zelkor
