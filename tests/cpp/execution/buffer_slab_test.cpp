#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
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

const LogicalType STRING_TYPE(LogicalTypeId::STRING);

// A long string (past the inlined length) when `long_`, else a short one, distinct for each i.
std::string text(uint64_t i, bool long_) {
    return long_ ? "a string kept past its source, number " + std::to_string(i) : std::to_string(i % 1000);
}

// The copies read what the source held, once the slab and the source are gone; the column keeps its long strings'
// bytes itself (so a head may keep it as it is), in the slab's blocks, with no heap chunk of its own.
TEST(StringSlab, CopiesOfEveryVectorKindOwnTheirBytesAndOutliveSlabAndSource) {
    struct Case {
        std::string name;
        VectorType kind;
        uint64_t offset;
        uint64_t end;
        uint64_t targetOffset;
    };
    const std::vector<Case> cases{
        {"flat", VectorType::FLAT, 0, 1024, 0},
        {"flat, in the middle", VectorType::FLAT, 100, 400, 7},
        {"constant", VectorType::CONSTANT, 0, 1024, 0},
        {"dictionary, rows reversed", VectorType::DICTIONARY, 3, 900, 50},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        Vector target(STRING_TYPE, nullptr);
        std::vector<std::pair<uintptr_t, uintptr_t>> sourceRanges;
        {
            BufferSlab buffers;
            StringSlab strings;
            target = buffers.takeVector(STRING_TYPE);
            Vector source(STRING_TYPE, STANDARD_VECTOR_SIZE);
            for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
                source.setValue(i, Value(text(i, i % 3 != 0)));
            }
            source.getAuxiliary()->addOwnedRanges(sourceRanges);
            SelectionVector reversed(STANDARD_VECTOR_SIZE);
            for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
                reversed.set(i, static_cast<sel_t>(STANDARD_VECTOR_SIZE - 1 - i));
            }
            if (c.kind == VectorType::CONSTANT) {
                source = Vector(Value(text(5, true)));
            } else if (c.kind == VectorType::DICTIONARY) {
                source.slice(reversed, STANDARD_VECTOR_SIZE);
            }
            for (uint64_t i = c.offset; i < c.end; i++) {
                expected.push_back(source.getValue(i).toString());
            }
            strings.copy(source, target, c.end, c.offset, c.targetOffset);
        }
        const uint64_t count = c.targetOffset + expected.size();
        for (uint64_t i = 0; i < expected.size(); i++) {
            ASSERT_EQ(target.getValue(c.targetOffset + i).toString(), expected[i]) << c.name << ", row " << i;
            const ZelkString& value = FlatVector::getData<ZelkString>(target)[c.targetOffset + i];
            const auto at = reinterpret_cast<uintptr_t>(value.c_str());
            for (const auto& [first, second] : sourceRanges) {
                ASSERT_FALSE(at >= first && at < second) << c.name << ", row " << i << " points into the source";
            }
        }
        // The rows before targetOffset were never written; only the copied ones are asked about.
        Vector copied(target, c.targetOffset);
        EXPECT_TRUE(StringVector::ownsStringBytes(copied, count - c.targetOffset)) << c.name;
        const StringDataMngr& owner = StringVector::getStringBuffer(target);
        EXPECT_EQ(owner.heap.getHead(), nullptr) << c.name;
        EXPECT_FALSE(owner.references.empty()) << c.name;
    }
}

// Copies into one column in many small pieces hold each block they wrote to once, and blocks grow as a
// BufferSlab's do (16, 32, 64 KiB for 1024 strings of 100 bytes).
TEST(StringSlab, AColumnHoldsEachBlockItsStringsAreInOnce) {
    StringSlab strings;
    BufferSlab buffers;
    Vector target = buffers.takeVector(STRING_TYPE);
    Vector other = buffers.takeVector(STRING_TYPE);
    Vector source(STRING_TYPE, 1);
    source.setValue(0, Value(std::string(99, 'x')));
    for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
        strings.copy(source, target, 1, 0, i);
    }
    EXPECT_EQ(strings.getBlocksMade(), 3u);
    EXPECT_EQ(StringVector::getStringBuffer(target).references.size(), 3u);
    // Another column's strings in the last block: it holds that one block only.
    strings.copy(source, other, 1, 0, 0);
    EXPECT_EQ(StringVector::getStringBuffer(other).references.size(), 1u);
    EXPECT_EQ(StringVector::getStringBuffer(other).references[0], StringVector::getStringBuffer(target).references[2]);
    EXPECT_TRUE(StringVector::ownsStringBytes(target, STANDARD_VECTOR_SIZE));
    EXPECT_EQ(target.getValue(STANDARD_VECTOR_SIZE - 1).toString(), std::string(99, 'x'));
}

// Short strings live in their values: a copy of only those takes no block. A string larger than the largest
// block gets a block of its own.
TEST(StringSlab, BlocksOnlyForLongStringsAndOfTheirSize) {
    struct Case {
        std::string name;
        uint64_t length;
        uint64_t blocks;
    };
    const std::vector<Case> cases{{"inlined", ZelkString::INLINE_LENGTH, 0},
                                  {"larger than a block", 3 * BufferSlab::LAST_BLOCK_BYTES, 1}};
    for (const Case& c : cases) {
        StringSlab strings;
        BufferSlab buffers;
        Vector target = buffers.takeVector(STRING_TYPE);
        const std::string value(c.length, 'y');
        Vector source{Value(value)};
        strings.copy(source, target, 3, 0, 0);
        EXPECT_EQ(strings.getBlocksMade(), c.blocks) << c.name;
        for (uint64_t i = 0; i < 3; i++) {
            EXPECT_EQ(target.getValue(i).toString(), value) << c.name;
        }
    }
}

} // namespace
} // namespace zelkor
