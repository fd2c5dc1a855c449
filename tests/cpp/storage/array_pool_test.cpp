#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "storage/array_pool.hpp"
#include "storage/block_memory.hpp"

namespace zelkor {
namespace {

void freeAll(std::vector<uint8_t*>& arrays) {
    for (uint8_t* array : arrays) {
        ArrayPool::free(array);
    }
    arrays.clear();
}

// Arrays of every pooled size, many mappings' worth, from several threads and freed from others: every mapping
// but the idle ones goes back once its arrays are freed, and no array overlaps another while live.
TEST(ArrayPool, FreedMappingsGoBackToTheSystem) {
    ArrayPool::releaseIdle();
    const uint64_t before = ArrayPool::mappedBlocks();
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
    EXPECT_GT(ArrayPool::mappedBlocks(), before + 10);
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
    EXPECT_EQ(ArrayPool::mappedBlocks(), before);
}

// Threads that take arrays one after another, each from a shard of its own, share one mapping while it has room,
// and a mapping a thread left idle serves the next thread: a few threads do not hold a huge page each.
TEST(ArrayPool, ThreadsShareRoomBeforeMappingMore) {
    ArrayPool::releaseIdle();
    const uint64_t before = ArrayPool::mappedBlocks();
    constexpr uint64_t THREADS = 6;
    std::vector<uint8_t*> arrays;
    for (uint64_t t = 0; t < THREADS; t++) {
        std::thread([&arrays] { arrays.push_back(ArrayPool::allocate(ArrayPool::LARGEST, false)); }).join();
    }
    EXPECT_EQ(ArrayPool::mappedBlocks(), before + 1);
    freeAll(arrays);
    // The one mapping is idle now, kept by its shard; the next threads take it instead of mapping their own.
    for (uint64_t t = 0; t < THREADS; t++) {
        std::thread([&arrays] {
            uint8_t* array = ArrayPool::allocate(ArrayPool::LARGEST, false);
            ArrayPool::free(array);
            arrays.push_back(array);
        }).join();
    }
    EXPECT_EQ(ArrayPool::mappedBlocks(), before + 1);
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::mappedBlocks(), before);
}

// A few arrays of every size, from several threads, share one mapping: each size and thread takes a frame of it,
// not a huge page of its own. The frames a size gave back serve another size, and arrays asked zeroed from them
// are zero although the size before wrote them all over.
TEST(ArrayPool, SizesAndThreadsShareAMapping) {
    ArrayPool::releaseIdle();
    // The mapping made next is a fresh one, zero where no frame was held.
    BlockMemory::releaseIdleHugePages();
    const uint64_t before = ArrayPool::mappedBlocks();
    std::vector<uint8_t*> arrays;
    for (uint64_t t = 0; t < 4; t++) {
        std::thread([&arrays] {
            for (uint64_t c = 0; c < 5; c++) {
                arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST << c, false));
            }
        }).join();
    }
    EXPECT_LE(ArrayPool::mappedBlocks(), before + 1);
    freeAll(arrays);
    ArrayPool::releaseIdle();
    ASSERT_EQ(ArrayPool::mappedBlocks(), before);

    // Most of a mapping in 16 KiB arrays, written, then given back (one frame stays idle with its size).
    const uint64_t largest = ArrayPool::BLOCK / ArrayPool::LARGEST - 8;
    for (uint64_t i = 0; i < largest; i++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::LARGEST, false));
        std::memset(arrays.back(), 0x5A, ArrayPool::LARGEST);
    }
    const uint64_t mapped = ArrayPool::mappedBlocks();
    freeAll(arrays);
    // The same bytes again, as zeroed 1 KiB arrays: no new mapping, and every byte zero.
    uint64_t nonZero = 0;
    for (uint64_t i = 0; i < (largest - 8) * (ArrayPool::LARGEST / ArrayPool::SMALLEST); i++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST, true));
        for (uint64_t b = 0; b < ArrayPool::SMALLEST; b++) {
            nonZero += arrays.back()[b] != 0;
        }
    }
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(ArrayPool::mappedBlocks(), mapped);
    freeAll(arrays);
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::mappedBlocks(), before);
}

// The mappings that giving back the idle frames empties are unmapped, not left among the buffer pool's idle huge
// pages: after a failed request, whose buffer pool gave back its idle pages first, the process keeps none of them.
TEST(ArrayPool, ReleasedIdleFramesUnmapTheirMappings) {
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    const uint64_t before = ArrayPool::mappedBlocks();
    std::vector<uint8_t*> arrays;
    for (uint64_t c = 0; c < 5; c++) {
        arrays.push_back(ArrayPool::allocate(ArrayPool::SMALLEST << c, false));
    }
    freeAll(arrays);
    // Nothing is live: what the pool still maps holds only the idle frames of its sizes.
    ASSERT_GT(ArrayPool::mappedBlocks(), before);
    const uint64_t idle = BlockMemory::idleHugePages();
    ArrayPool::releaseIdle();
    EXPECT_EQ(ArrayPool::mappedBlocks(), before);
    EXPECT_EQ(BlockMemory::idleHugePages(), idle);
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

// Memory a freed table gave back (idle huge pages, written all over) serves the next mappings of arrays, and
// arrays asked zeroed from them are zero; mappings whose arrays are all freed become idle huge pages again.
TEST(ArrayPool, MappingsAreTheBufferPoolsIdleHugePages) {
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    constexpr uint64_t PAGES = 4;
    {
        BlockMemory table(PAGES * ArrayPool::BLOCK);
        std::memset(table.data(), 0xC3, table.size());
    }
    ASSERT_EQ(BlockMemory::idleHugePages(), PAGES);
    const uint64_t perBlock = ArrayPool::BLOCK / ArrayPool::LARGEST - 1;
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
    // A block with room left by an earlier test may have served the first arrays.
    EXPECT_LE(BlockMemory::idleHugePages(), PAGES - 2);
    const uint64_t idleWhileLive = BlockMemory::idleHugePages();
    freeAll(arrays);
    // One freed mapping stays with the pool against churn; the others are idle huge pages again.
    EXPECT_GE(BlockMemory::idleHugePages(), idleWhileLive + 1);
    ArrayPool::releaseIdle();
    BlockMemory::releaseIdleHugePages();
    EXPECT_EQ(BlockMemory::idleHugePages(), 0u);
}

} // namespace
} // namespace zelkor
