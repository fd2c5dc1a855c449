#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/memory/block_memory.hpp"

namespace zelkor {
namespace {

constexpr uint64_t FRAME = BlockMemory::FRAME_SIZE;
constexpr uint64_t SMALL = BlockMemory::SMALL_FRAME_SIZE;
constexpr uint64_t HUGE = BlockMemory::HUGE_PAGE;

uintptr_t address(const BlockMemory& memory) { return reinterpret_cast<uintptr_t>(memory.data()); }

TEST(BlockMemory, EverySizeIsUsableAndAlignedToItsKind) {
    struct Case {
        uint64_t size;
        uint64_t alignment;
    };
    // Heap, the frames of each size at both ends (the two small ones only for buffers that fill them exactly), a
    // whole huge page at both ends, a mapping.
    const Case cases[] = {{1, 64},
                          {SMALL - 8, 64},
                          {SMALL, SMALL},
                          {2 * SMALL, 2 * SMALL},
                          {FRAME / 2, 64},
                          {FRAME / 2 + 1, FRAME},
                          {FRAME, FRAME},
                          {FRAME + 1, 2 * FRAME},
                          {3 * FRAME, 4 * FRAME},
                          {HUGE / 2, HUGE / 2},
                          {HUGE / 2 + 1, HUGE},
                          {HUGE, HUGE},
                          {3 * HUGE + 5, HUGE}};
    for (const Case& c : cases) {
        BlockMemory memory(c.size);
        ASSERT_NE(memory.data(), nullptr) << c.size;
        EXPECT_EQ(memory.size(), c.size);
        EXPECT_EQ(address(memory) % c.alignment, 0u) << c.size;
        std::memset(memory.data(), 0x5A, c.size);
        EXPECT_EQ(memory.data()[c.size - 1], 0x5A);
    }
}

TEST(BlockMemory, FramesShareHugePagesAndComeBackForReuse) {
    for (uint64_t frameSize : {SMALL, 2 * SMALL, FRAME, 2 * FRAME, 4 * FRAME}) {
        const uint64_t perPage = HUGE / frameSize;
        std::vector<BlockMemory> frames;
        std::set<uintptr_t> pages;
        std::set<uintptr_t> distinct;
        for (uint64_t i = 0; i < 2 * perPage; i++) {
            frames.emplace_back(frameSize);
            pages.insert(address(frames.back()) & ~(HUGE - 1));
            distinct.insert(address(frames.back()));
        }
        EXPECT_EQ(distinct.size(), 2 * perPage) << frameSize;
        // Frames pack: two huge pages' worth fill at most two huge pages beyond a partly used one.
        EXPECT_LE(pages.size(), 3u) << frameSize;
        const uintptr_t freed = address(frames[1]);
        frames.erase(frames.begin() + 1);
        BlockMemory again(frameSize);
        EXPECT_EQ(address(again), freed) << frameSize;
    }
}

// Frames of different sizes share a huge page, and the runs freed frames leave join again: once the smaller frames
// are gone, a frame as large as all of them takes their place.
TEST(BlockMemory, FramesOfEverySizeShareAHugePage) {
    BlockMemory::releaseIdleHugePages();
    std::vector<BlockMemory> frames;
    for (uint64_t size : {SMALL, 2 * SMALL, FRAME, 2 * FRAME, 4 * FRAME}) {
        frames.emplace_back(size);
    }
    const uintptr_t page = address(frames[0]) & ~(HUGE - 1);
    for (const BlockMemory& frame : frames) {
        EXPECT_EQ(address(frame) & ~(HUGE - 1), page) << frame.size();
    }
    frames.erase(frames.begin(), frames.begin() + 4);
    BlockMemory again(4 * FRAME);
    EXPECT_EQ(address(again) & ~(HUGE - 1), page);
    EXPECT_EQ(BlockMemory::idleHugePages(), 0u);
}

TEST(BlockMemory, ZeroedBuffersAreZeroEvenWhenReused) {
    for (uint64_t size : {uint64_t(100), FRAME, FRAME + 72, HUGE / 2 + 72, HUGE, 2 * HUGE + 8}) {
        for (int round = 0; round < 2; round++) {
            {
                BlockMemory dirty(size);
                std::memset(dirty.data(), 0xFF, size);
            }
            BlockMemory clean(size, true);
            uint64_t nonZero = 0;
            for (uint64_t i = 0; i < size; i++) {
                nonZero += clean.data()[i] != 0;
            }
            EXPECT_EQ(nonZero, 0u) << size;
        }
    }
}

// Huge pages pass between frame classes and whole use as they fall idle; a zeroed buffer skips its memset only
// where no buffer of any kind wrote since the page was mapped.
TEST(BlockMemory, ZeroedBuffersAreZeroWhileHugePagesChangeHandsBetweenKinds) {
    const uint64_t sizes[] = {FRAME, 2 * FRAME, 4 * FRAME, HUGE, 3 * HUGE};
    uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::vector<BlockMemory> held;
    uint64_t nonZero = 0;
    for (int step = 0; step < 1500; step++) {
        if (!held.empty() && next() % 2 == 0) {
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(next() % held.size()));
            continue;
        }
        const uint64_t size = sizes[next() % 5] - next() % 2 * 64;
        const bool zeroed = next() % 2 == 0;
        held.emplace_back(size, zeroed);
        uint8_t* bytes = held.back().data();
        if (zeroed) {
            for (uint64_t i = 0; i < size; i += 8) {
                uint64_t word;
                std::memcpy(&word, bytes + i, sizeof(word));
                nonZero += word != 0;
            }
        }
        // Every buffer leaves its bytes dirty for whoever takes its memory next.
        std::memset(bytes, 0xA5, size);
        if (held.size() > 48) {
            held.erase(held.begin(), held.begin() + 24);
        }
    }
    EXPECT_EQ(nonZero, 0u);
}

TEST(BlockMemory, AFreedMappingsWholeHugePagesServeLaterBuffersZeroedWhereAsked) {
    // Every idle huge page taken first, so the mapping's pages are the only idle ones.
    std::vector<BlockMemory> drained;
    while (BlockMemory::idleHugePages() > 0) {
        drained.emplace_back(HUGE);
    }
    uintptr_t start = 0;
    {
        BlockMemory mapping(3 * HUGE + 100);
        start = address(mapping);
        std::memset(mapping.data(), 0xFF, mapping.size());
    }
    ASSERT_EQ(BlockMemory::idleHugePages(), 3u);
    std::vector<BlockMemory> reused;
    for (uint64_t size : {FRAME, HUGE, 4 * FRAME}) {
        reused.emplace_back(size, true);
        const uintptr_t at = address(reused.back());
        EXPECT_TRUE(at >= start && at + size <= start + 3 * HUGE) << size;
        uint64_t nonZero = 0;
        for (uint64_t i = 0; i < size; i++) {
            nonZero += reused.back().data()[i] != 0;
        }
        EXPECT_EQ(nonZero, 0u) << size;
    }
    // The 1 MiB frame shares the 256 KiB one's huge page.
    EXPECT_EQ(BlockMemory::idleHugePages(), 1u);
}

TEST(BlockMemory, IdleHugePagesAreKeptOnlyUpToTheLimit) {
    {
        std::vector<BlockMemory> pages;
        for (uint64_t i = 0; i < BlockMemory::IDLE_HUGE_PAGES_KEPT + 8; i++) {
            pages.emplace_back(HUGE);
        }
    }
    EXPECT_EQ(BlockMemory::idleHugePages(), BlockMemory::IDLE_HUGE_PAGES_KEPT);
    // A freed whole page is handed out again.
    BlockMemory page(HUGE);
    EXPECT_EQ(BlockMemory::idleHugePages(), BlockMemory::IDLE_HUGE_PAGES_KEPT - 1);
}

TEST(BlockMemory, ReleasedIdleHugePagesAreUnmapped) {
    { BlockMemory page(HUGE); }
    ASSERT_GT(BlockMemory::idleHugePages(), 0u);
    BlockMemory::releaseIdleHugePages();
    EXPECT_EQ(BlockMemory::idleHugePages(), 0u);
    // The pool still serves buffers afterwards.
    BlockMemory frame(FRAME, true);
    EXPECT_EQ(frame.data()[FRAME - 1], 0);
}

// Bytes of address space the process has mapped.
uint64_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoull(line.substr(7)) << 10;
        }
    }
    return 0;
}

// The address sanitizer maps terabytes of shadow memory up front, so no address-space limit leaves it room.
#if !defined(__SANITIZE_ADDRESS__)
TEST(BlockMemory, UnderAnAddressSpaceLimitIdleHugePagesMakeRoomForNewBuffers) {
    // In a child process: the limit stays there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            std::vector<BlockMemory> pages;
            for (int i = 0; i < 64; i++) {
                pages.emplace_back(HUGE);
            }
        }
        const uint64_t limit = mappedBytes() + (32 << 20);
        const rlimit bound{limit, limit};
        setrlimit(RLIMIT_AS, &bound);
        int failures = 0;
        // A mapping of its own, then pooled huge pages and heap buffers once the idle pages are gone.
        for (uint64_t size : {uint64_t(100) << 20, HUGE, FRAME, uint64_t(20) << 20}) {
            try {
                BlockMemory memory(size, true);
                failures += memory.data()[size - 1] != 0;
            } catch (const std::bad_alloc&) {
                failures++;
            }
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(BlockMemory, ResizeKeepsThePrefixAcrossKinds) {
    const uint64_t sizes[] = {100, FRAME, HUGE, 3 * HUGE, FRAME + 7, HUGE / 2, 10};
    BlockMemory memory(sizes[0]);
    for (uint64_t i = 0; i < sizes[0]; i++) {
        memory.data()[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint64_t size : sizes) {
        memory.resize(size);
        ASSERT_EQ(memory.size(), size);
        for (uint64_t i = 0; i < std::min<uint64_t>(size, sizes[0]); i++) {
            ASSERT_EQ(memory.data()[i], static_cast<uint8_t>(i * 7)) << size;
        }
    }
}

TEST(BlockMemory, ResizeOfAnEmptyBufferGrowsIt) {
    BlockMemory memory;
    memory.resize(100);
    ASSERT_EQ(memory.size(), 100u);
    std::memset(memory.data(), 1, 100);
    memory.resize(0);
    EXPECT_EQ(memory.size(), 0u);
}

TEST(BlockMemory, ThreadsTakingAndFreeingFramesNeverShareOne) {
    std::vector<std::thread> threads;
    std::vector<int> clashes(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &clashes] {
            for (int round = 0; round < 200; round++) {
                std::vector<BlockMemory> held;
                for (int i = 0; i < 5; i++) {
                    held.emplace_back(FRAME);
                    std::memset(held.back().data(), t, 64);
                }
                for (const BlockMemory& frame : held) {
                    clashes[t] += frame.data()[0] != t || frame.data()[63] != t;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; t++) {
        EXPECT_EQ(clashes[t], 0) << t;
    }
}

} // namespace
} // namespace zelkor
