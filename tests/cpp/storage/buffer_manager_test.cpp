#include <gtest/gtest.h>

#include <cstring>

#include "core/error_handler.hpp"
#include "storage/buffer_manager.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;

TEST(BufferManagerTest, RegisterChargesSizePlusHeaderUntilTheBlockGoes) {
    BufferManager manager;
    EXPECT_EQ(manager.getMaxMemory(), UINT64_MAX) << "no limit by default";
    auto first = manager.registerMemory(1000, false);
    EXPECT_EQ(manager.getUsedMemory(), 1008u);
    auto second = manager.registerMemory(262136, true);
    EXPECT_EQ(manager.getUsedMemory(), 1008u + 262144u);
    EXPECT_EQ(first->getMemoryUsage(), 1008u);
    EXPECT_EQ(first->getReaders(), 0) << "registering does not pin";
    EXPECT_GT(first->getBlockId(), TEMPORARY_BLOCK_BASE);
    EXPECT_NE(first->getBlockId(), second->getBlockId());
    first.reset();
    EXPECT_EQ(manager.getUsedMemory(), 262144u);
    second.reset();
    EXPECT_EQ(manager.getUsedMemory(), 0u);
}

TEST(BufferManagerTest, PinsCountReadersAndKeepTheBlockAlive) {
    BufferManager manager;
    auto pin = manager.allocate(64);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->size(), 64u);
    std::memset(pin->data(), 0xAB, 64);
    std::shared_ptr<BlockHandle> block = pin->getBlock();
    EXPECT_EQ(block->getReaders(), 1);
    {
        auto second = manager.pin(block);
        EXPECT_EQ(block->getReaders(), 2);
        EXPECT_EQ(second->data(), pin->data());
        EXPECT_EQ(second->data()[63], 0xAB);
    }
    EXPECT_EQ(block->getReaders(), 1);
    block.reset();
    EXPECT_EQ(manager.getUsedMemory(), 72u) << "the pin of allocate holds the block";
    pin.reset();
    EXPECT_EQ(manager.getUsedMemory(), 0u);
}

TEST(BufferManagerTest, ReAllocateKeepsContentsAndAdjustsTheBudget) {
    BufferManager manager;
    auto pin = manager.allocate(16);
    auto block = pin->getBlock();
    for (int i = 0; i < 16; i++) {
        pin->data()[i] = static_cast<uint8_t>(i);
    }
    struct Step {
        uint64_t size;
        uint64_t charged;
    };
    for (Step step : {Step{16, 24}, Step{300000, 300008}, Step{8, 16}}) {
        manager.reAllocate(block, step.size);
        EXPECT_EQ(manager.getUsedMemory(), step.charged) << "size " << step.size;
        EXPECT_EQ(block->getMemoryUsage(), step.charged);
        EXPECT_EQ(pin->size(), step.size);
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(pin->data()[i], i) << "payload kept at size " << step.size;
        }
    }
}

TEST(BufferManagerTest, LimitRefusesReservationsAndLeavesTheChargeUnchanged) {
    BufferManager manager;
    manager.setLimit(10000);
    EXPECT_EQ(manager.getMaxMemory(), 10000u);
    auto a = manager.registerMemory(4000, true);
    auto b = manager.registerMemory(4000, true);
    EXPECT_EQ(manager.getUsedMemory(), 8016u);
    expectRaises<GenericException>([&] { manager.registerMemory(4000, true); },
                                   "Could not allocate block of 4008 bytes");
    EXPECT_EQ(manager.getUsedMemory(), 8016u);

    auto pin = manager.pin(a);
    expectRaises<OutOfMemoryException>([&] { manager.reAllocate(a, 6000); }, "failed to resize block from4008 to 6008");
    EXPECT_EQ(manager.getUsedMemory(), 8016u);
    EXPECT_EQ(a->getMemoryUsage(), 4008u);
    manager.reAllocate(a, 5984);
    EXPECT_EQ(manager.getUsedMemory(), 10000u) << "exactly at the limit is allowed";

    expectRaises<OutOfMemoryException>([&] { manager.setLimit(9999); }, "Failed to change memory limit.");
    EXPECT_EQ(manager.getMaxMemory(), 10000u) << "a refused limit is not stored";
    b.reset();
    manager.setLimit(9999);
    EXPECT_EQ(manager.getMaxMemory(), 9999u);
    manager.setLimit(BufferManager::NO_LIMIT);
    auto big = manager.registerMemory(1u << 20, true);
    EXPECT_EQ(manager.getUsedMemory(), 5992u + (1u << 20) + 8u);
}
