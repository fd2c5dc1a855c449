/*
 * Exercises BufferManager's memory budget through the life of its blocks: registering charges it,
 * pins hold blocks in memory, and unpinning queues them for eviction when a reservation or a lower
 * limit needs room. Blocks registered with true may lose their contents, those registered with
 * false go to a spill file and return on the next pin, and persistent blocks are loaded again
 * through a block reader. The tests follow one total, getUsedMemory, and check after successes and
 * refusals alike that it matches the loaded blocks. Later groups cover conversion to persistent
 * blocks and eight threads working under one limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "storage/memory/buffer_manager.hpp"
#include "file_fixtures.hpp"
#include "test_support.hpp"

using namespace zelkor;
using testing_support::expectRaises;

// A temporary block costs its payload plus 8 bytes, whether or not it may be dropped: 1000 is
// charged as 1008 and 262136 as exactly 262144. The charge belongs to the block and not to a pin,
// so it appears at registration with no reader and goes with the last reference.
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

// Pins of one block share one buffer, so a second pin sees the bytes written through the first. A
// pin also owns a reference to its block: after the test's own handle is reset, the charge of 64 +
// 8 = 72 stays until the last pin goes.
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

// The pin taken before the resizes is used after each of them, so a handle has to follow its block
// to the new buffer and report the new size.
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
    // Same size, growth and shrinking in turn, each charged as size plus 8. The last step leaves 8
    // bytes of payload, which is why the check after each step compares just the first 8.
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

// With two blocks of 4008 charged under a limit of 10000, a third would bring the total to 12024.
// Neither block has been pinned and unpinned, so neither waits for eviction and the request has to
// fail.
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
    // Resizing replaces the old charge with the new one: 8016 - 4008 + 6008 = 10016 is over the
    // limit by 16. The refusal must leave both the total and the block's own size untouched.
    expectRaises<OutOfMemoryException>([&] { manager.reAllocate(a, 6000); }, "failed to resize block from4008 to 6008");
    EXPECT_EQ(manager.getUsedMemory(), 8016u);
    EXPECT_EQ(a->getMemoryUsage(), 4008u);
    // 5984 + 8 = 5992 for this block and 4008 for the other add up to 10000, the largest total the
    // limit admits.
    manager.reAllocate(a, 5984);
    EXPECT_EQ(manager.getUsedMemory(), 10000u) << "exactly at the limit is allowed";

    // Block a is pinned and b was never unpinned, so nothing can give way and the 10000 bytes in
    // use cannot come under 9999. Once b is released, 5992 remain and the same limit is accepted.
    expectRaises<OutOfMemoryException>([&] { manager.setLimit(9999); }, "Failed to change memory limit.");
    EXPECT_EQ(manager.getMaxMemory(), 10000u) << "a refused limit is not stored";
    b.reset();
    manager.setLimit(9999);
    EXPECT_EQ(manager.getMaxMemory(), 9999u);
    manager.setLimit(BufferManager::NO_LIMIT);
    auto big = manager.registerMemory(1u << 20, true);
    EXPECT_EQ(manager.getUsedMemory(), 5992u + (1u << 20) + 8u);
}

namespace {

using testing_support::ScratchDirectory;

// A block of `size` payload bytes whose byte i is (seed + i * 7) mod 256.
void fill(BufferHandle& pin, uint8_t seed) {
    // The factor 7 is odd, so the pattern runs through 256 different values before it repeats.
    // Contents shifted by a few bytes, or taken from a block with another seed, therefore differ
    // from the expected ones at the first byte.
    for (uint64_t i = 0; i < pin.size(); i++) {
        pin.data()[i] = static_cast<uint8_t>(seed + i * 7);
    }
}

// The first byte that differs from fill's pattern, or -1.
int64_t firstDifference(const BufferHandle& pin, uint8_t seed) {
    for (uint64_t i = 0; i < pin.size(); i++) {
        if (pin.data()[i] != static_cast<uint8_t>(seed + i * 7)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// The pin ends when the function returns, and that unpinning is what puts the block in line for
// eviction; a block that was merely registered is not in line. A failed ASSERT_NE leaves this
// helper but does not stop the test that called it.
void pinAndUnpin(BufferManager& manager, std::shared_ptr<BlockHandle>& block) {
    auto pin = manager.pin(block);
    ASSERT_NE(pin, nullptr);
}

// F_OK asks for existence alone, so the check serves spill files and directories alike.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

// A droppable block has no copy anywhere once it is evicted. Pinning it then returns null instead
// of raising, even with room to spare, so callers have to tell lost contents apart from a lack of
// memory.
TEST(BufferManagerEvictionTest, DroppableBlockUnpinnedFirstMakesRoomAndCannotBePinnedAgain) {
    BufferManager manager;
    manager.setLimit(10000);
    auto first = manager.registerMemory(4000, true);
    auto second = manager.registerMemory(4000, true);
    EXPECT_EQ(manager.getUsedMemory(), 8016u);
    expectRaises<GenericException>([&] { manager.registerMemory(4000, true); },
                                   "Could not allocate block of 4008 bytes");
    EXPECT_EQ(manager.getUsedMemory(), 8016u) << "nothing unpinned: nothing evicted, nothing charged";

    pinAndUnpin(manager, first);
    // The third block would bring the total to 12024, so the first, the one block that was
    // unpinned, is dropped and its 4008 bytes are reused. The total stands at 8016 again.
    auto third = manager.registerMemory(4000, true);
    EXPECT_EQ(first->getState(), BlockState::UNLOADED);
    EXPECT_EQ(second->getState(), BlockState::LOADED);
    EXPECT_EQ(manager.getUsedMemory(), 8016u);

    third.reset();
    EXPECT_EQ(manager.getUsedMemory(), 4008u);
    EXPECT_EQ(manager.pin(first), nullptr) << "its contents are gone although there is room";
    EXPECT_EQ(manager.getUsedMemory(), 4008u) << "a pin that returns nothing charges nothing";
    EXPECT_EQ(first->getReaders(), 0) << "and counts no reader";
    first.reset();
    EXPECT_EQ(manager.getUsedMemory(), 4008u) << "an unloaded block is charged nothing when it goes";
}

// Blocks 0..3 of 1000 bytes under a limit that holds four; the steps unpin (U), pin and keep (P) or release a kept
// pin (R); then one more block is registered and exactly one block must give way.
TEST(BufferManagerEvictionTest, TheBlockUnpinnedLongestAgoIsEvictedFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, int>> steps;
        int evicted; // -1: none can be, the registration fails
    };
    // In the second case block 2 is unpinned, then block 0, then block 2 again: its earlier place
    // in the queue no longer counts, so block 0 goes first. In the third, block 1 was unpinned
    // first but is pinned again, so eviction has to pass over it and take block 3.
    const std::vector<Case> cases = {
        {"in unpin order", {{'U', 2}, {'U', 0}, {'U', 3}}, 2},
        {"a block unpinned again counts from its last unpin", {{'U', 2}, {'U', 0}, {'U', 2}}, 0},
        {"a pinned block is skipped", {{'U', 1}, {'P', 1}, {'U', 3}}, 3},
        {"pinned twice, unpinned once: still pinned", {{'P', 0}, {'P', 0}, {'R', 0}}, -1},
        {"pinned twice, unpinned twice: evictable", {{'P', 0}, {'P', 0}, {'R', 0}, {'R', 0}}, 0},
        {"never unpinned: nothing to evict", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferManager manager;
        // The limit is 4532. Four blocks take 4032 and a fifth would make 5040, so evicting one
        // block is both needed and enough.
        manager.setLimit(4 * 1008 + 500);
        std::vector<std::shared_ptr<BlockHandle>> blocks;
        for (int i = 0; i < 4; i++) {
            blocks.push_back(manager.registerMemory(1000, true));
        }
        // Declared after the manager and the blocks, so pins a case still holds at its end are
        // released before either of them.
        std::vector<std::vector<std::unique_ptr<BufferHandle>>> kept(4);
        for (auto [action, i] : c.steps) {
            if (action == 'U') {
                pinAndUnpin(manager, blocks[i]);
            } else if (action == 'P') {
                kept[i].push_back(manager.pin(blocks[i]));
            } else {
                kept[i].pop_back();
            }
        }
        if (c.evicted < 0) {
            expectRaises<GenericException>([&] { manager.registerMemory(1000, true); },
                                           "Could not allocate block of 1008 bytes");
            EXPECT_EQ(manager.getUsedMemory(), 4 * 1008u);
            continue;
        }
        auto extra = manager.registerMemory(1000, true);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(blocks[i]->getState(), i == c.evicted ? BlockState::UNLOADED : BlockState::LOADED) << i;
        }
        EXPECT_EQ(manager.getUsedMemory(), 4 * 1008u);
    }
}

// Three blocks take 3024. For 2500 it is enough to evict b, which leaves 2016. For 1000 a is
// evicted as well, but the pinned c still takes 1008, so the limit is refused and stays at 2500. A
// refusal undoes the change of limit, not the evictions made while trying.
TEST(BufferManagerEvictionTest, SetLimitEvictsDownToTheLimitOrRefusesAndKeepsTheOldOne) {
    BufferManager manager;
    auto a = manager.registerMemory(1000, true);
    auto b = manager.registerMemory(1000, true);
    auto c = manager.registerMemory(1000, true);
    pinAndUnpin(manager, b);
    pinAndUnpin(manager, a);
    auto pinned = manager.pin(c);
    manager.setLimit(2500);
    EXPECT_EQ(b->getState(), BlockState::UNLOADED) << "unpinned first, evicted first";
    EXPECT_EQ(a->getState(), BlockState::LOADED);
    EXPECT_EQ(manager.getUsedMemory(), 2016u);
    EXPECT_EQ(manager.getMaxMemory(), 2500u);

    expectRaises<OutOfMemoryException>([&] { manager.setLimit(1000); }, "Failed to change memory limit.");
    EXPECT_EQ(manager.getMaxMemory(), 2500u);
    EXPECT_EQ(a->getState(), BlockState::UNLOADED) << "what was evicted on the way stays evicted";
    EXPECT_EQ(manager.getUsedMemory(), 1008u);
}

// Two blocks of 1008 fit under 3000, but growing one to 2008 would make 3016. The idle block is
// dropped for it, and the growing block's first 1000 bytes must survive the move.
TEST(BufferManagerEvictionTest, GrowingAPinnedBlockEvictsAnUnpinnedOne) {
    BufferManager manager;
    manager.setLimit(3000);
    auto idle = manager.registerMemory(1000, true);
    pinAndUnpin(manager, idle);
    auto pin = manager.allocate(1000);
    fill(*pin, 9);
    auto block = pin->getBlock();
    manager.reAllocate(block, 2000);
    EXPECT_EQ(idle->getState(), BlockState::UNLOADED);
    EXPECT_EQ(manager.getUsedMemory(), 2008u);
    EXPECT_EQ(pin->size(), 2000u);
    for (uint64_t i = 0; i < 1000; i++) {
        ASSERT_EQ(pin->data()[i], static_cast<uint8_t>(9 + i * 7)) << i;
    }
}

// The limit of 10016 holds two of these blocks, so registering the third pushes out the one that
// was unpinned. As it may not be dropped, its contents have to reach a file first.
TEST(BufferManagerSpillTest, BlockThatCannotBeDroppedComesBackByteForByteAndItsFileGoes) {
    ScratchDirectory scratch;
    const std::string directory = scratch / "spill";
    {
        BufferManager manager(directory);
        manager.setLimit(2 * 5008);
        auto kept = manager.registerMemory(5000, false);
        block_id_t id = kept->getBlockId();
        {
            auto pin = manager.pin(kept);
            fill(*pin, 11);
        }
        auto second = manager.registerMemory(5000, false);
        EXPECT_FALSE(exists(directory)) << "no directory before the first spill";
        auto third = manager.registerMemory(5000, false);
        EXPECT_EQ(kept->getState(), BlockState::UNLOADED);
        EXPECT_EQ(manager.getUsedMemory(), 2 * 5008u);

        const std::string path = directory + "/" + std::to_string(id) + ".block";
        EXPECT_EQ(manager.getTemporaryPath(id), directory + "/" + std::to_string(id) + ".block");
        std::string bytes = testing_support::readFile(path);
        // The payload starts at byte 16, after a leading 8-byte payload size and 8 further bytes.
        // Its last byte is thus at 16 + 4999, where the pattern gives 11 + 34993 = 35004, or 188
        // modulo 256.
        ASSERT_EQ(bytes.size(), 8u + 8u + 5000u);
        uint64_t size;
        std::memcpy(&size, bytes.data(), 8);
        EXPECT_EQ(size, 5000u);
        EXPECT_EQ(static_cast<uint8_t>(bytes[16 + 4999]), static_cast<uint8_t>(11 + 4999 * 7));

        // The second and third blocks were never unpinned and cannot be evicted, so one has to be
        // released before the spilled block can be loaded again.
        third.reset();
        auto pin = manager.pin(kept);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->size(), 5000u);
        EXPECT_EQ(firstDifference(*pin, 11), -1);
        EXPECT_FALSE(exists(path)) << "a spill file is read back once";
        EXPECT_EQ(manager.getUsedMemory(), 2 * 5008u);
        EXPECT_EQ(kept->getReaders(), 1);

        // Spilled again and then released: the block takes its file with it.
        pin.reset();
        auto fourth = manager.registerMemory(5000, false);
        ASSERT_TRUE(exists(path));
        kept.reset();
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(manager.getUsedMemory(), 2 * 5008u);
    }
    EXPECT_FALSE(exists(directory)) << "the manager made the directory and leaves nothing behind";
}

// The manager removes what it created itself: its spill files go, while a directory that was there
// before stays, together with a file that merely has the name of a spill file.
TEST(BufferManagerSpillTest, ADirectoryItDidNotMakeAndOtherFilesAreLeftAlone) {
    ScratchDirectory scratch;
    const std::string directory = scratch / "shared";
    testing_support::makeDirectory(directory);
    testing_support::writeFile(directory + "/7.block", "someone else's");
    std::string spillPath;
    {
        BufferManager manager(directory);
        manager.setLimit(2 * 108);
        auto block = manager.registerMemory(100, false);
        pinAndUnpin(manager, block);
        auto other = manager.registerMemory(100, false);
        // The right side runs before the old value of other is released, so for a moment three
        // blocks are wanted: 3 * 108 = 324 against a limit of 216. That is what forces the first
        // block out.
        other = manager.registerMemory(100, false); // spills the first
        spillPath = manager.getTemporaryPath(block->getBlockId());
        EXPECT_TRUE(exists(spillPath));
        other.reset();
    }
    EXPECT_TRUE(exists(directory));
    EXPECT_EQ(testing_support::readFile(directory + "/7.block"), "someone else's");
    EXPECT_FALSE(exists(spillPath));
}

TEST(BufferManagerSpillTest, TemporaryDirectorySettingAndItsErrors) {
    ScratchDirectory scratch;
    {
        BufferManager manager(scratch / "a");
        manager.setTemporaryDirectory("");
        expectRaises<OutOfMemoryException>(
            [&] { manager.requireTemporaryDirectory(); },
            "Failed to create temporary directory. Cannot write buffer because no temporary directory is specified!");
        // Without a directory a block that cannot be dropped is not evicted.
        manager.setLimit(2 * 108);
        auto block = manager.registerMemory(100, false);
        pinAndUnpin(manager, block);
        auto other = manager.registerMemory(100, false);
        // The first block is unpinned, but it may not be dropped and there is nowhere to write it,
        // so the registration fails and the block stays loaded.
        expectRaises<GenericException>([&] { manager.registerMemory(100, false); },
                                       "Could not allocate block of 108 bytes");
        EXPECT_EQ(block->getState(), BlockState::LOADED);

        // Changing the directory is allowed until something has been spilled. The next
        // registration spills the waiting block into b, and from then on a switch is refused,
        // since spilled contents have to be found where they were written.
        manager.setTemporaryDirectory(scratch / "b");
        EXPECT_EQ(manager.getTemporaryDirectory(), scratch / "b");
        auto third = manager.registerMemory(100, false);
        EXPECT_EQ(block->getState(), BlockState::UNLOADED);
        EXPECT_TRUE(exists(scratch / "b"));
        expectRaises<GenericException>([&] { manager.setTemporaryDirectory(scratch / "c"); },
                                       "Cannot switch temporary directory after the current one has been used");
        EXPECT_EQ(manager.getTemporaryDirectory(), scratch / "b");
    }
    EXPECT_FALSE(exists(scratch / "a"));
}

// The path file/sub lies below a regular file, so the spill directory cannot be created and
// writing fails. The block must then keep its memory, its charge and its place in the queue, or
// its contents would be lost or never be evicted later.
TEST(BufferManagerSpillTest, FailedSpillKeepsTheBlockLoadedQueuedAndTheChargeUnchanged) {
    ScratchDirectory scratch;
    testing_support::writeFile(scratch / "file", "x");
    BufferManager manager(scratch / "file/sub");
    manager.setLimit(2 * 108);
    auto block = manager.registerMemory(100, false);
    {
        auto pin = manager.pin(block);
        fill(*pin, 3);
    }
    auto other = manager.registerMemory(100, false);
    EXPECT_THROW(manager.registerMemory(100, false), ZelkorException);
    EXPECT_EQ(block->getState(), BlockState::LOADED);
    EXPECT_EQ(manager.getUsedMemory(), 2 * 108u);

    // A failed spill does not count as use of the old directory, so a new one may still be set.
    // The next registration then spills the same block without it being pinned again.
    manager.setTemporaryDirectory(scratch / "ok");
    auto third = manager.registerMemory(100, false);
    EXPECT_EQ(block->getState(), BlockState::UNLOADED) << "still queued after the failed attempt";
    third.reset();
    auto pin = manager.pin(block);
    EXPECT_EQ(firstDifference(*pin, 3), -1);
}

// Both a and b stay pinned and fill the limit of 216, so loading the spilled block would need 324
// and nothing can give way. The failed pin must not count a reader, change the charge or remove
// the file, which holds the sole copy of the contents.
TEST(BufferManagerSpillTest, PinWithoutRoomRaisesAndLeavesTheBlockSpilled) {
    ScratchDirectory scratch;
    BufferManager manager(scratch / "t");
    manager.setLimit(2 * 108);
    auto block = manager.registerMemory(100, false);
    {
        auto pin = manager.pin(block);
        fill(*pin, 5);
    }
    auto a = manager.allocate(100);
    auto b = manager.allocate(100);
    ASSERT_EQ(block->getState(), BlockState::UNLOADED);
    const std::string path = manager.getTemporaryPath(block->getBlockId());
    expectRaises<OutOfMemoryException>([&] { manager.pin(block); }, "failed to resize block from108 to 108");
    EXPECT_EQ(block->getReaders(), 0);
    EXPECT_EQ(manager.getUsedMemory(), 2 * 108u);
    EXPECT_TRUE(exists(path));
    b.reset();
    auto pin = manager.pin(block);
    EXPECT_EQ(firstDifference(*pin, 5), -1);
    EXPECT_FALSE(exists(path));
}

// The registry hands out the same handle for an id while someone holds it, but does not keep the
// block alive itself. Registering reads nothing and charges nothing; memory is reserved and the
// reader called at the first pin.
TEST(BufferManagerPersistentTest, RegistryAndLoadingThroughTheBlockReader) {
    BufferManager manager;
    auto first = manager.registerBlock(5);
    EXPECT_EQ(manager.registerBlock(5), first) << "a live block is shared";
    EXPECT_NE(manager.registerBlock(6), first);
    EXPECT_EQ(first->getState(), BlockState::UNLOADED);
    EXPECT_EQ(manager.getUsedMemory(), 0u);

    expectRaises<NotImplementedException>([&] { manager.pin(first); }, "Cannot perform IO in in-memory database!");
    EXPECT_EQ(first->getReaders(), 0);
    EXPECT_EQ(manager.getUsedMemory(), 0u) << "a failed load gives its reservation back";

    Allocator allocator;
    int reads = 0;
    // The reader gets a block whose buffer is already there and fills it according to its id.
    // Counting the calls shows that eviction really discards the contents: one read for the first
    // pin and a second after the limit of 100 forced the block out.
    manager.setBlockReader(allocator, [&](Block& block) {
        reads++;
        block.buffer[0] = static_cast<uint8_t>(block.block_id);
    });
    {
        auto pin = manager.pin(first);
        EXPECT_EQ(pin->size(), PERSISTENT_BLOCK_SIZE - 8);
        EXPECT_EQ(pin->data()[0], 5);
        // For a persistent block the 8 bytes are part of its fixed size: the charge is
        // PERSISTENT_BLOCK_SIZE and the payload 8 less, whereas a temporary block's 8 bytes come
        // on top of the requested size.
        EXPECT_EQ(manager.getUsedMemory(), PERSISTENT_BLOCK_SIZE);
    }
    manager.setLimit(100);
    EXPECT_EQ(first->getState(), BlockState::UNLOADED) << "a persistent block is evicted without a spill file";
    EXPECT_EQ(manager.getUsedMemory(), 0u);
    manager.setLimit(BufferManager::NO_LIMIT);
    EXPECT_EQ(manager.pin(first)->data()[0], 5);
    EXPECT_EQ(reads, 2);

    std::weak_ptr<BlockHandle> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());
    auto fresh = manager.registerBlock(5);
    EXPECT_EQ(fresh->getState(), BlockState::UNLOADED) << "registered anew after the last reference went";
}

// A block manager that keeps what it is asked to write.
struct RecordingBlockManager {
    // Takes a copy of the bytes, so tests can compare or read them back after the block itself has
    // been evicted.
    void writeBlock(Block& block) {
        written_id = block.block_id;
        written.assign(block.buffer, block.buffer + block.size);
    }
    // Stays -1 until something is written, which lets a test show that a refused conversion never
    // got as far as the write.
    int64_t written_id = -1;
    std::vector<uint8_t> written;
};

TEST(BufferManagerPersistentTest, ConversionMovesATemporaryBlocksContentsToAWrittenPersistentBlock) {
    BufferManager manager;
    constexpr uint64_t PAYLOAD = PERSISTENT_BLOCK_SIZE - 8;
    struct Case {
        uint64_t size;
    };
    // One size fills the persistent payload exactly. The other leaves a tail after byte 1000 that
    // must be zero both in memory and in what is written, so no leftover memory contents reach
    // storage.
    for (const Case& c : std::vector<Case>{{PAYLOAD}, {1000}}) {
        SCOPED_TRACE(c.size);
        auto temporary = manager.registerMemory(c.size, false);
        {
            auto pin = manager.pin(temporary);
            for (uint64_t i = 0; i < c.size; i++) {
                pin->data()[i] = static_cast<uint8_t>(i * 7 + 1);
            }
        }
        std::weak_ptr<BlockHandle> old = temporary;
        RecordingBlockManager storage;
        auto persistent = manager.convertToPersistent(storage, 42, temporary);
        EXPECT_EQ(temporary, nullptr) << "the caller's reference is dropped";
        EXPECT_TRUE(old.expired());
        ASSERT_NE(persistent, nullptr);
        EXPECT_TRUE(persistent->isPersistent());
        EXPECT_EQ(persistent->getBlockId(), 42);
        EXPECT_EQ(persistent->getState(), BlockState::LOADED);
        EXPECT_EQ(persistent->getReaders(), 0);
        EXPECT_EQ(persistent->getMemoryUsage(), PERSISTENT_BLOCK_SIZE);
        EXPECT_EQ(manager.getUsedMemory(), PERSISTENT_BLOCK_SIZE) << "only the persistent block stays charged";
        EXPECT_EQ(manager.registerBlock(42), persistent);

        EXPECT_EQ(storage.written_id, 42);
        ASSERT_EQ(storage.written.size(), PAYLOAD);
        auto pin = manager.pin(persistent);
        ASSERT_EQ(pin->size(), PAYLOAD);
        for (uint64_t i = 0; i < PAYLOAD; i++) {
            const uint8_t expected = i < c.size ? static_cast<uint8_t>(i * 7 + 1) : 0;
            ASSERT_EQ(storage.written[i], expected) << "written byte " << i;
            ASSERT_EQ(pin->data()[i], expected) << "payload byte " << i;
        }
        // The pin and the handle each keep the block alive, so both have to go before the charge
        // returns to zero.
        pin.reset();
        persistent.reset();
        EXPECT_EQ(manager.getUsedMemory(), 0u);
    }
}

// Conversion leaves the block loaded but unpinned, and it can be evicted without ever having been
// pinned. It needs no reader either: that is set later, when the block has to come back from the
// recorded bytes.
TEST(BufferManagerPersistentTest, ConvertedBlockIsQueuedAndReadBackAfterEviction) {
    // The reader's allocator outlives the manager, whose blocks it frees.
    Allocator allocator;
    BufferManager manager;
    auto temporary = manager.registerMemory(64, false);
    std::memset(manager.pin(temporary)->data(), 0x5A, 64);
    RecordingBlockManager storage;
    auto persistent = manager.convertToPersistent(storage, 7, temporary);
    manager.setLimit(100);
    EXPECT_EQ(persistent->getState(), BlockState::UNLOADED) << "it waits in the eviction queue from the start";
    EXPECT_EQ(manager.getUsedMemory(), 0u);
    manager.setLimit(BufferManager::NO_LIMIT);
    manager.setBlockReader(allocator, [&](Block& block) {
        std::memcpy(block.buffer, storage.written.data(), storage.written.size());
    });
    auto pin = manager.pin(persistent);
    EXPECT_EQ(pin->data()[0], 0x5A);
    EXPECT_EQ(pin->data()[63], 0x5A);
    EXPECT_EQ(pin->data()[64], 0);
}

TEST(BufferManagerPersistentTest, ConversionIsRefusedByTheInMemoryBlockManager) {
    BufferManager manager;
    InMemoryBlockManager inMemory;
    auto temporary = manager.registerMemory(128, false);
    // The refusal comes from the write, after conversion has taken over the caller's reference.
    // Unlike a block refused for its size, the temporary block is therefore gone, and the
    // half-made persistent one must leave neither a charge nor a registry entry.
    expectRaises<NotImplementedException>([&] { manager.convertToPersistent(inMemory, 9, temporary); },
                                          "Cannot perform IO in in-memory database!");
    EXPECT_EQ(temporary, nullptr);
    EXPECT_EQ(manager.getUsedMemory(), 0u) << "the refused block goes with nothing left charged";
    EXPECT_EQ(manager.registerBlock(9)->getState(), BlockState::UNLOADED) << "no block of the id survives";

    // The engine's context holds that block manager; a write through it is refused the same way.
    ClientContext context(std::make_unique<Schema>("convert"));
    Block block(context.getAllocator(), 3);
    expectRaises<NotImplementedException>([&] { context.getBlockManager().writeBlock(block); },
                                          "Cannot perform IO in in-memory database!");
}

// Both conditions are checked before anything is given up, so the caller keeps its handle and can
// go on using the block. A payload of PERSISTENT_BLOCK_SIZE is 8 bytes more than a persistent
// block can hold.
TEST(BufferManagerPersistentTest, ConversionNeedsContentsThatFitAPersistentBlock) {
    BufferManager manager;
    RecordingBlockManager storage;
    auto large = manager.registerMemory(PERSISTENT_BLOCK_SIZE, false);
    expectRaises<GenericException>([&] { manager.convertToPersistent(storage, 1, large); },
                                   "Cannot convert block " + std::to_string(large->getBlockId()) + " of " +
                                       std::to_string(PERSISTENT_BLOCK_SIZE) + " bytes to a persistent block of " +
                                       std::to_string(PERSISTENT_BLOCK_SIZE - 8) + " bytes");
    EXPECT_EQ(large->getState(), BlockState::LOADED) << "a refused block is left as it was";
    EXPECT_EQ(large->getReaders(), 0);
    EXPECT_EQ(manager.getUsedMemory(), PERSISTENT_BLOCK_SIZE + 8);
    large.reset();

    manager.setLimit(10000);
    auto dropped = manager.registerMemory(4000, true);
    // Unpins at once, which queues the block. Registering 8000 more bytes then asks for 4008 +
    // 8008 = 12016 under a limit of 10000, so its contents are dropped.
    manager.pin(dropped).reset();
    auto other = manager.registerMemory(8000, true);
    ASSERT_EQ(dropped->getState(), BlockState::UNLOADED);
    expectRaises<GenericException>([&] { manager.convertToPersistent(storage, 2, dropped); },
                                   "Cannot convert block " + std::to_string(dropped->getBlockId()) +
                                       " to a persistent block: its contents were dropped");
    EXPECT_EQ(storage.written_id, -1) << "nothing is written for a refused block";
}

// Eight threads register, pin, unpin and release blocks under a limit, shared blocks among them, while blocks
// are dropped and spilled; every payload read back is intact and the charged total matches the loaded blocks.
TEST(BufferManagerConcurrencyTest, ChargedTotalStaysExactUnderConcurrentPinsAndEvictions) {
    constexpr uint64_t SIZE = 4096;
    constexpr int SHARED = 32;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 3000;
    ScratchDirectory scratch;
    const std::string directory = scratch / "spill";
    BufferManager manager(directory);
    std::vector<std::shared_ptr<BlockHandle>> shared;
    for (int i = 0; i < SHARED; i++) {
        shared.push_back(manager.registerMemory(SIZE, false));
        auto pin = manager.pin(shared.back());
        fill(*pin, static_cast<uint8_t>(i));
    }
    // Room for 24 blocks of 4104 bytes while 32 are loaded, so at least 8 shared blocks are
    // spilled before the threads start, and reads of shared blocks keep causing evictions and
    // reloads.
    manager.setLimit(24 * (SIZE + 8));
    EXPECT_LE(manager.getUsedMemory(), 24 * (SIZE + 8));

    std::atomic<uint64_t> corrupt{0};
    std::atomic<uint64_t> dropped{0};
    // Each thread uses just its own entry, so the lists need no lock. They live outside the
    // threads so the blocks can still be counted after the join.
    std::vector<std::vector<std::pair<std::shared_ptr<BlockHandle>, uint8_t>>> owned(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++) {
        workers.emplace_back([&, t] {
            // Seeded with the thread's number, so each thread draws from its own repeatable
            // sequence, although the interleaving of the threads varies from run to run.
            std::mt19937 random(t);
            auto& mine = owned[t];
            for (int round = 0; round < ROUNDS; round++) {
                try {
                    switch (random() % 4) {
                    case 0: { // read a shared block
                        int i = static_cast<int>(random() % SHARED);
                        auto pin = manager.pin(shared[i]);
                        // Shared blocks may not be dropped, so a null pin here means lost contents
                        // and counts as corruption.
                        if (!pin || firstDifference(*pin, static_cast<uint8_t>(i)) != -1) {
                            corrupt++;
                        }
                        break;
                    }
                    case 1: { // a block of its own, written and unpinned
                        auto seed = static_cast<uint8_t>(random());
                        auto block = manager.registerMemory(SIZE, random() % 2 == 0);
                        // The new block has not been unpinned yet and so cannot be evicted between
                        // these two calls. Even a droppable block still has its buffer here.
                        auto pin = manager.pin(block);
                        fill(*pin, seed);
                        pin.reset();
                        mine.emplace_back(std::move(block), seed);
                        break;
                    }
                    case 2: { // read one of its own back
                        if (mine.empty()) {
                            break;
                        }
                        auto& [block, seed] = mine[random() % mine.size()];
                        auto pin = manager.pin(block);
                        // A null pin is expected just for blocks that may be dropped. For one that
                        // had to be spilled it means the contents were lost.
                        if (!pin) {
                            dropped += block->canDestroy() ? 1 : 0;
                            corrupt += block->canDestroy() ? 0 : 1;
                        } else if (firstDifference(*pin, seed) != -1) {
                            corrupt++;
                        }
                        break;
                    }
                    default: // release one of its own
                        // A few blocks are kept back so that reads of a thread's own blocks find
                        // some that have been idle long enough to be evicted.
                        if (mine.size() > 4) {
                            mine.erase(mine.begin() + static_cast<int64_t>(random() % mine.size()));
                        }
                    }
                } catch (const ZelkorException&) {
                    // Concurrent reservations may pass the limit together for a moment and be refused.
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(corrupt.load(), 0u);
    EXPECT_GT(dropped.load(), 0u) << "the limit must have made the threads evict";
    uint64_t loaded = 0;
    // Runs after the join, when no state changes any more. Evicted blocks count as zero, so the
    // sum has to equal the manager's total exactly; a charge lost or taken twice in a race would
    // show up here.
    auto count = [&](const std::shared_ptr<BlockHandle>& block) {
        loaded += block->getState() == BlockState::LOADED ? block->getMemoryUsage() : 0;
    };
    for (auto& block : shared) {
        count(block);
    }
    for (auto& mine : owned) {
        for (auto& entry : mine) {
            count(entry.first);
        }
    }
    EXPECT_EQ(manager.getUsedMemory(), loaded);
    EXPECT_LE(manager.getUsedMemory(), 24 * (SIZE + 8));
    shared.clear();
    owned.clear();
    EXPECT_EQ(manager.getUsedMemory(), 0u);
    std::vector<std::string> left;
    // The manager is still alive, so the files must have gone with their blocks and not through
    // its own cleanup. The message calls left.front() just when the check fails, and then the list
    // has at least one entry.
    LocalFileSystem().listFiles(directory, [&](const std::string& name, bool) { left.push_back(name); });
    EXPECT_TRUE(left.empty()) << left.size() << " spill files left, e.g. " << left.front();
}
