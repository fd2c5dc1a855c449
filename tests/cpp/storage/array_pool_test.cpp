#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "storage/memory/array_pool.hpp"
#include "storage/memory/block_memory.hpp"

namespace zelkor {
namespace {

void freeAll(std::vector<uint8_t*>& arrays) {
    for (uint8_t* array : arrays) {
        ArrayPool::free(array);
    }
    arrays.clear();
}

// Arrays of every pooled size, many frames' worth, from several threads and freed from others: every frame but the
// idle ones goes back once its arrays are freed, and no array overlaps another while live.
TEST(ArrayPool, FreedFramesGoBackToTheBufferPool) {
    ArrayPool::releaseIdle();
    const uint64_t before = ArrayPool::heldFrames();
    constexpr uint64_t THREADS = 4;
    std::vector<std::vector<uint8_t*>> arrays(THREADS);
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < THREADS; t++) {
        threads.emplace_back([&arrays, t] {
            for (uint64_t i = 0; i < 3000; i++) {
                const uint64_t bytes = ArrayPool::SMALLEST << (i % 5);
                uint8_t* array = ArrayPool::allocate(bytes, false);
                std::memset(array, static_cast<int>(t * 31 + i % 5 + 1), bytes);
                arrays[t].push_back(array);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_GT(ArrayPool::heldFrames(), before + 10);
    for (uint64_t t = 0; t < THREADS; t++) {
        for (uint64_t i = 0; i < arrays[t].size(); i++) {
            const uint64_t bytes = ArrayPool::SMALLEST << (i % 5);
            const auto expected = static_cast<uint8_t>(t * 31 + i % 5 + 1);
            ASSERT_EQ(arrays[t][i][0], expected);
            ASSERT_EQ(arrays[t][i][bytes - 1], expected);
        }
    }
    // Freed by threads other than the ones that took them.
    threads.clear();
    for (uint64_t t = 0; t < THREADS; t++) {
        threads.emplace_back([&arrays, t] {
            for (uint8_t* array : arrays[(t + 1) % THREADS]) {
                ArrayPool::free(array);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::heldFrames(), before);
}

// Threads that take arrays one after another, each from a shard of its own, share one frame while it has room, and
// a frame a thread left idle serves the next thread: a few threads do not hold a frame each.
TEST(ArrayPool, ThreadsShareRoomBeforeTakingMore) {
    ArrayPool::releaseIdle();
    const uint64_t before = ArrayPool::heldFrames();
    constexpr uint64_t THREADS = 6;
    std::vector<uint8_t*> arrays;
    for (uint64_t t = 0; t < THREADS; t++) {
        std::thread([&arrays] { arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST, false)); }).join();
    }
    EXPECT_EQ(ArrayPool::heldFrames(), before + 1);
    freeAll(arrays);
    // The one frame is idle now, kept by its shard; the next threads take it instead of taking their own.
    for (uint64_t t = 0; t < THREADS; t++) {
        std::thread([&arrays] {
            uint8_t* array = ArrayPool::allocate(ArrayPool::SMALLEST, false);
            ArrayPool::free(array);
            arrays.push_back(array);
        }).join();
    }
    EXPECT_EQ(ArrayPool::heldFrames(), before + 1);
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::heldFrames(), before);
}

uintptr_t hugePageOf(const void* at) { return reinterpret_cast<uintptr_t>(at) & ~(BlockMemory::HUGE_PAGE - 1); }

// A few arrays of every size, from several threads, take a frame for each size, not one for each size and thread.
// The frames a size gave back serve another size, from the same huge pages, and arrays asked zeroed from them are
// zero although the size before wrote them all over.
TEST(ArrayPool, SizesAndThreadsShareFramesAndHugePages) {
    ArrayPool::releaseIdle();
    // The huge page taken next is a fresh one, zero where no frame was held.
    BlockMemory::releaseIdleHugePages();
    const uint64_t before = ArrayPool::heldFrames();
    std::vector<uint8_t*> arrays;
    for (uint64_t t = 0; t < 4; t++) {
        std::thread([&arrays] {
            for (uint64_t c = 0; c < 5; c++) {
                arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST << c, false));
            }
        }).join();
    }
    EXPECT_EQ(ArrayPool::heldFrames(), before + 5);
    std::set<uintptr_t> pages;
    for (uint8_t* array : arrays) {
        pages.insert(hugePageOf(array));
    }
    EXPECT_EQ(pages.size(), 1u);
    freeAll(arrays);
    ArrayPool::releaseIdle();
    ASSERT_EQ(ArrayPool::heldFrames(), before);

    // Most of a huge page in 16 KiB arrays, written, then given back (one frame stays idle with its size).
    const uint64_t largest = BlockMemory::HUGE_PAGE / ArrayPool::LARGEST - 8;
    pages.clear();
    for (uint64_t i = 0; i < largest; i++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::LARGEST, false));
        std::memset(arrays.back(), 0x5A, ArrayPool::LARGEST);
        pages.insert(hugePageOf(arrays.back()));
    }
    freeAll(arrays);
    // The same bytes again, as zeroed 1 KiB arrays: from the same huge pages, and every byte zero.
    uint64_t nonZero = 0;
    uint64_t elsewhere = 0;
    for (uint64_t i = 0; i < (largest - 8) * (ArrayPool::LARGEST / ArrayPool::SMALLEST); i++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST, true));
        for (uint64_t b = 0; b < ArrayPool::SMALLEST; b++) {
            nonZero += arrays.back()[b] != 0;
        }
        elsewhere += pages.count(hugePageOf(arrays.back())) == 0;
    }
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(elsewhere, 0u);
    freeAll(arrays);
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::heldFrames(), before);
}

// Arrays and buffers' frames share huge pages, both ways: an array's frame comes from a huge page a buffer uses in
// part, and a buffer's frame from one whose other frames hold arrays.
TEST(ArrayPool, ArraysAndBuffersShareHugePages) {
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    std::vector<uint8_t*> arrays;
    {
        BlockMemory rows(BlockMemory::FRAME_SIZE);
        arrays.push_back(ArrayPool::allocate(ArrayPool::LARGEST, false));
        EXPECT_EQ(hugePageOf(arrays.back()), hugePageOf(rows.data()));
        // A frame's worth of arrays of each size beside it.
        for (uint64_t c = 0; c < 5; c++) {
            for (uint64_t i = 0; i < ArrayPool::FRAME / (ArrayPool::SMALLEST << c); i++) {
                arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST << c, false));
            }
        }
        BlockMemory slots(2 * BlockMemory::FRAME_SIZE);
        EXPECT_EQ(hugePageOf(slots.data()), hugePageOf(rows.data()));
        for (uint8_t* array : arrays) {
            ASSERT_EQ(hugePageOf(array), hugePageOf(rows.data()));
        }
    }
    freeAll(arrays);
    ArrayPool::releaseIdle();
    // Every frame of the huge page is back: it is idle.
    EXPECT_EQ(BlockMemory::idleHugePages(), 1u);
    BlockMemory::releaseIdleHugePages();
}

// The idle frames go back to the buffer pool, whose huge pages they empty then become idle ones: after a failed
// request, which gives back the array pool's idle frames and then the idle huge pages, the process keeps none.
TEST(ArrayPool, ReleasedIdleFramesEmptyTheirHugePages) {
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    const uint64_t before = ArrayPool::heldFrames();
    std::vector<uint8_t*> arrays;
    for (uint64_t c = 0; c < 5; c++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST << c, false));
    }
    freeAll(arrays);
    // Nothing is live: what the pool still holds is only the idle frames of its sizes.
    ASSERT_GT(ArrayPool::heldFrames(), before);
    ASSERT_EQ(BlockMemory::idleHugePages(), 0u);
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::heldFrames(), before);
    EXPECT_EQ(BlockMemory::idleHugePages(), 1u);
    BlockMemory::releaseIdleHugePages();
    EXPECT_EQ(BlockMemory::idleHugePages(), 0u);
}

TEST(ArrayPool, ZeroedArraysAreZeroAlsoWhenReused) {
    for (uint64_t c = 0; c < 5; c++) {
        const uint64_t bytes = ArrayPool::SMALLEST << c;
        uint8_t* dirty = ArrayPool::allocate(bytes, false);
        std::memset(dirty, 0xAB, bytes);
        ArrayPool::free(dirty);
        uint8_t* zeroed = ArrayPool::allocate(bytes, true);
        // The array just freed is the next one handed out: the bytes written before are there to clear.
        ASSERT_EQ(zeroed, dirty);
        bool allZero = true;
        for (uint64_t i = 0; i < bytes; i++) {
            allZero = allZero && zeroed[i] == 0;
        }
        EXPECT_TRUE(allZero) << bytes;
        ArrayPool::free(zeroed);
    }
}

// Memory a freed table gave back (idle huge pages, written all over) serves the next frames of arrays, and arrays
// asked zeroed from them are zero; huge pages whose arrays are all freed become idle again.
TEST(ArrayPool, FramesComeFromTheBufferPoolsIdleHugePages) {
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    constexpr uint64_t PAGES = 4;
    {
        BlockMemory table(PAGES * BlockMemory::HUGE_PAGE);
        std::memset(table.data(), 0xC3, table.size());
    }
    ASSERT_EQ(BlockMemory::idleHugePages(), PAGES);
    const uint64_t perBlock = BlockMemory::HUGE_PAGE / ArrayPool::LARGEST - 1;
    std::vector<uint8_t*> arrays;
    for (uint64_t i = 0; i < 3 * perBlock; i++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::LARGEST, i % 2 == 0));
        if (i % 2 == 0) {
            uint64_t nonZero = 0;
            for (uint64_t b = 0; b < ArrayPool::LARGEST; b++) {
                nonZero += arrays.back()[b] != 0;
            }
            ASSERT_EQ(nonZero, 0u) << i;
        }
    }
    // A frame or huge page with room left by an earlier test may have served the first arrays.
    EXPECT_LE(BlockMemory::idleHugePages(), PAGES - 2);
    const uint64_t idleWhileLive = BlockMemory::idleHugePages();
    freeAll(arrays);
    // One freed frame stays with the pool against churn; the huge pages but its are idle again.
    EXPECT_GE(BlockMemory::idleHugePages(), idleWhileLive + 1);
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    EXPECT_EQ(BlockMemory::idleHugePages(), 0u);
}

} // namespace
} // namespace zelkor
