#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "storage/array_pool.hpp"

namespace zelkor {
namespace {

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

} // namespace
} // namespace zelkor
