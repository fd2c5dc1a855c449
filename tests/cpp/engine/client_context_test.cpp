/*
 * Checks the defaults of a fresh ClientContext, the lifetime of the process-wide Catalog, and the
 * refusal of block operations by the in-memory block manager. A context built on a schema of its
 * own leaves the catalog unmade, while default-built contexts share the catalog's schema and keep
 * it alive until the last one goes. Because the catalog outlives a single test, the catalog tests
 * drop it before they look at it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/client_context.hpp"
#include "storage/memory/file_buffer.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::expectRaises;

TEST(ClientContextTest, NewContextHasDefaultFieldsAndBuiltinFunctions) {
    ClientContext context(std::make_unique<Schema>("default"));
    EXPECT_EQ(context.threads, 1u);
    EXPECT_EQ(context.getWorkerCount(), 1u);
    EXPECT_EQ(context.temporaryDirectory, "./zelkor/");
    // The context's -1 and the buffer manager's NO_LIMIT both stand for an unset limit, so the two
    // must agree.
    EXPECT_EQ(context.maximumMemory, -1);
    EXPECT_EQ(context.getBufferManager().getMaxMemory(), BufferManager::NO_LIMIT);
    EXPECT_TRUE(context.logFile.empty());
    EXPECT_TRUE(context.inputFiles.empty());
    for (bool flag : {context.printLog, context.printAll, context.printProfiling, context.distinctAll,
                      context.printProgram}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_EQ(context.getSchema(), context.ownedSchema.get());
    for (const char* name : {"#sum", "#min", "#max", "#avg", "#count", "&gen_id", "&like", "&read_csv", "&write_csv",
                             "&read_parquet", "&write_parquet"}) {
        EXPECT_EQ(context.functionRegister.generators.count(name), 1u) << name;
    }
}

TEST(ClientContextTest, ThreadCountOfZeroStillGivesOneWorker) {
    ClientContext context(std::make_unique<Schema>("default"));
    context.threads = 0;
    // The worker count is worked out from the field at each call: 0 is raised to 1, and 8 set
    // later is seen at once.
    EXPECT_EQ(context.getWorkerCount(), 1u);
    context.threads = 8;
    EXPECT_EQ(context.getWorkerCount(), 8u);
}

TEST(CatalogTest, OwnedSchemaLeavesTheCatalogUnmade) {
    Catalog::dropCatalog();
    Catalog::dropCatalog(); // nothing to drop: nothing happens
    {
        // The inner scope ends the context before the second check, so neither making nor
        // destroying it may create the catalog.
        ClientContext context(std::make_unique<Schema>("mine"));
        EXPECT_FALSE(Catalog::exists());
        EXPECT_EQ(context.getSchema()->getName(), "mine");
    }
    EXPECT_FALSE(Catalog::exists());
}

TEST(CatalogTest, DefaultSchemaIsSharedAndDroppedWithItsLastUser) {
    Catalog::dropCatalog();
    auto first = std::make_unique<ClientContext>();
    ASSERT_TRUE(Catalog::exists());
    Schema* shared = first->getSchema();
    EXPECT_EQ(shared, Catalog::getInstance().getDefaultSchema());
    EXPECT_EQ(shared->getName(), "default");
    auto second = std::make_unique<ClientContext>();
    EXPECT_EQ(second->getSchema(), shared);
    // The context that made the catalog goes first, which shows that the lifetime follows the
    // remaining users and not the maker.
    first.reset();
    EXPECT_TRUE(Catalog::exists()) << "still used by the second context";
    second.reset();
    EXPECT_FALSE(Catalog::exists());
}

TEST(BlockManagerTest, EveryInMemoryBlockOperationIsRefused) {
    InMemoryBlockManager manager;
    BlockManager& blocks = manager;
    Allocator allocator;
    Block block(allocator, 1);
    // Wrapping each call in a lambda delays it until expectRaises can catch what it throws. The
    // lambdas hold references, so the manager and the block must outlive the list.
    const std::vector<std::function<void()>> operations = {
        [&] { blocks.startCheckpoint(); },
        [&] { blocks.createBlock(1); },
        [&] { blocks.getFreeBlockId(); },
        [&] { blocks.isRootBlock(1); },
        [&] { blocks.markBlockAsModified(1); },
        [&] { blocks.increaseBlockReferenceCount(1); },
        [&] { blocks.getMetaBlock(); },
        [&] { blocks.readBlock(block); },
        [&] { blocks.writeBlock(block); },
        [&] { blocks.writeHeader(1, 2); },
        [&] { blocks.totalBlocks(); },
        [&] { blocks.freeBlocks(); },
    };
    for (const auto& operation : operations) {
        expectRaises<NotImplementedException>(operation, "Cannot perform IO in in-memory database!");
    }
    ClientContext context(std::make_unique<Schema>("default"));
    expectRaises<NotImplementedException>([&] { context.getBlockManager().getMetaBlock(); },
                                          "Cannot perform IO in in-memory database!");
}

} // namespace
} // namespace zelkor
