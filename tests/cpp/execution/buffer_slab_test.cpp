#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution/buffer_slab.hpp"

namespace zelkor {
namespace {

// Every buffer handed out is a range of its own: filled with its own pattern after all were taken, each still
// reads its pattern once the slab (and with it its hold on the blocks) is gone.
TEST(BufferSlab, BuffersNeverOverlapAndOutliveTheSlab) {
    const std::vector<LogicalType> types{LogicalType(LogicalTypeId::TINYINT), LogicalType(LogicalTypeId::INTEGER),
                                         LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::DOUBLE)};
    std::vector<Vector> vectors;
    std::vector<SelectionVector> selections;
    {
        BufferSlab slab;
        // Enough to run through blocks of every size, the 2 MiB ones included.
        for (uint64_t i = 0; i < 900; i++) {
            vectors.push_back(slab.takeVector(types[i % types.size()]));
            if (i % 3 == 0) {
                selections.push_back(slab.takeSelection());
            }
        }
        EXPECT_GE(slab.getBlocksMade(), 6u);
    }
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (uint64_t i = 0; i < vectors.size(); i++) {
        Vector& vector = vectors[i];
        EXPECT_EQ(vector.getVectorType(), VectorType::FLAT);
        EXPECT_EQ(vector.getType(), types[i % types.size()]);
        uint64_t bytes = getPhysicalTypeSize(vector.getPhysicalType()) * STANDARD_VECTOR_SIZE;
        auto start = reinterpret_cast<uintptr_t>(vector.getData());
        EXPECT_EQ(start % 64, 0u);
        ranges.emplace_back(start, start + bytes);
        std::fill_n(vector.getData(), bytes, static_cast<uint8_t>(i));
    }
    for (uint64_t i = 0; i < selections.size(); i++) {
        ASSERT_NE(selections[i].getOwner(), nullptr);
        auto start = reinterpret_cast<uintptr_t>(selections[i].data());
        ranges.emplace_back(start, start + sizeof(sel_t) * STANDARD_VECTOR_SIZE);
        for (uint64_t k = 0; k < STANDARD_VECTOR_SIZE; k++) {
            selections[i].set(k, static_cast<sel_t>(i * 7 + k));
        }
    }
    std::sort(ranges.begin(), ranges.end());
    for (uint64_t i = 1; i < ranges.size(); i++) {
        ASSERT_LE(ranges[i - 1].second, ranges[i].first) << i;
    }
    for (uint64_t i = 0; i < vectors.size(); i++) {
        uint64_t bytes = getPhysicalTypeSize(vectors[i].getPhysicalType()) * STANDARD_VECTOR_SIZE;
        const uint8_t* data = vectors[i].getData();
        ASSERT_TRUE(std::all_of(data, data + bytes, [&](uint8_t b) { return b == static_cast<uint8_t>(i); })) << i;
    }
    for (uint64_t i = 0; i < selections.size(); i++) {
        ASSERT_EQ(selections[i].get(STANDARD_VECTOR_SIZE - 1), i * 7 + STANDARD_VECTOR_SIZE - 1);
    }
}

// Blocks double from 16 KiB to 2 MiB: a task with little output holds little memory, a long one few blocks.
TEST(BufferSlab, BlocksGrowFrom16KiBTo2MiB) {
    struct Case {
        uint64_t bigintBuffers; // 8 KiB each: 2, 4, 8, 16, 32, 64, 128, then 256 per block
        uint64_t blocks;
    };
    const std::vector<Case> cases{{1, 1},     {2, 1},     {3, 2},     {6, 2},     {7, 3},     {254, 7},
                                  {255, 8},   {510, 8},   {511, 9},   {766, 9},   {767, 10}};
    for (const Case& c : cases) {
        BufferSlab slab;
        for (uint64_t i = 0; i < c.bigintBuffers; i++) {
            slab.takeVector(LogicalType(LogicalTypeId::BIGINT));
        }
        EXPECT_EQ(slab.getBlocksMade(), c.blocks) << c.bigintBuffers;
    }
}

// The caller keeps only where its last buffer was, no share of it: the slab's own share is then the block's last.
TEST(BufferSlab, ABufferIsTakenAgainOnlyWhenNothingElseReadsItsBlock) {
    const LogicalType bigint(LogicalTypeId::BIGINT);
    struct Case {
        std::string name;
        // Whether another vector carved from the block is still alive, whether the slab moved on to a new block
        // since previous was carved, and whether previous was carved for a narrower type than is asked now.
        bool otherReader;
        bool newBlock;
        bool narrower;
        bool sameBuffer;
    };
    const std::vector<Case> cases{
        {"alone", false, false, false, true},
        {"another buffer of the block is read", true, false, false, false},
        {"the slab moved to another block", false, true, false, false},
        {"a narrower buffer was carved there last", false, false, true, false},
    };
    for (const Case& c : cases) {
        BufferSlab slab;
        std::optional<Vector> other;
        Vector previous = slab.takeVector(c.narrower ? LogicalType(LogicalTypeId::INTEGER) : bigint);
        if (c.otherReader) {
            other = slab.takeVector(bigint);
        }
        if (c.newBlock) {
            // The first block holds two BIGINT buffers.
            slab.takeVector(bigint);
            slab.takeVector(bigint);
        }
        const uint8_t* before = previous.getData();
        previous.release();
        Vector next = slab.takeVector(bigint, before);
        EXPECT_EQ(next.getData() == before, c.sameBuffer) << c.name;
        EXPECT_EQ(next.getVectorType(), VectorType::FLAT) << c.name;
        if (!c.sameBuffer && other) {
            // A fresh buffer never overlaps the one still read.
            EXPECT_NE(next.getData(), other->getData()) << c.name;
        }
    }
    // A copy of previous is a reader too.
    BufferSlab slab;
    Vector previous = slab.takeVector(bigint);
    Vector copy = previous;
    const uint8_t* before = previous.getData();
    previous.release();
    EXPECT_NE(slab.takeVector(bigint, before).getData(), before);
    // No previous buffer: a fresh one.
    EXPECT_NE(slab.takeVector(bigint, nullptr).getData(), nullptr);
}

TEST(SlabBlock, LastBlocksAreWholeHugePages) {
    for (int round = 0; round < 3; round++) {
        // Later rounds may get a huge page another one gave back.
        SlabBlock block(BufferSlab::LAST_BLOCK_BYTES);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.bytes()) % BlockMemory::HUGE_PAGE, 0u);
        std::fill_n(block.bytes(), block.size(), uint8_t{0xAB});
        EXPECT_EQ(block.bytes()[block.size() - 1], 0xAB);
    }
    SlabBlock small(BufferSlab::FIRST_BLOCK_BYTES);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small.bytes()) % 64, 0u);
}

} // namespace
} // namespace zelkor
