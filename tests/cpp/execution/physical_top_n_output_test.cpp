/*
 * Tests PhysicalTopNHOutput, a sink that keeps the first rows of its input in a given order, up to
 * a limit, and stores them in a predicate's tables. The small cases call the stage directly
 * through runSingleTask, in the order sink, combine, finalize, and then read the tables back; a
 * larger one runs eight tasks on real workers against a sorted reference. A stage takes over the
 * projection it is given, so tests build both anew for each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_top_n_output.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::ChunkListSource;
using testing_support::columnValues;
using testing_support::intChunk;
using testing_support::storedPredicate;

const LogicalType INT(LogicalTypeId::INTEGER);
const LogicalType BIG(LogicalTypeId::BIGINT);
const LogicalType STR(LogicalTypeId::STRING);

// Stored values of column 0 of a plain predicate, in stored order.
std::vector<int64_t> storedColumn(PredicateTables& tables, uint64_t column) {
    // Chunks are appended front to back, so the result keeps the stored order across chunk
    // borders, which the ordering checks depend on.
    std::vector<int64_t> values;
    for (const auto& chunk : tables.chunkCollection.chunks) {
        std::vector<int64_t> part = columnValues(*chunk, column);
        values.insert(values.end(), part.begin(), part.end());
    }
    return values;
}

// Runs one task over the chunks: sink each, combine, finalize.
void runSingleTask(const PhysicalTopNHOutput& stage, std::vector<DataChunk>& chunks) {
    auto global = stage.getGlobalState();
    auto state = stage.getState();
    ThreadContext context(nullptr);
    for (DataChunk& chunk : chunks) {
        OperatorResultType result = stage.sink(context, chunk, *state, *global);
        EXPECT_EQ(result, chunk.count == 0 ? OperatorResultType::NEED_MORE_INPUT : OperatorResultType::HAVE_MORE_OUTPUT);
    }
    // finalize is given the global state alone, so rows held in the task's state have to be merged
    // by combine first.
    stage.combine(context, *state, *global);
    stage.finalize(context, *global);
}

TEST(PhysicalTopNOutput, KeepsTheFirstRowsInOrder) {
    struct Case {
        std::string name;
        uint8_t order;
        uint64_t limit;
        std::vector<int64_t> values;
        std::vector<int64_t> expected;
    };
    // Order 3 sorts descending and 2 ascending. Of the eight values in the first case, a limit of
    // 5 keeps 9, 8, 7, 6 and 4, while 3, 2 and 1 drop out.
    const std::vector<Case> cases = {
        {"descending keeps the largest, largest first", 3, 5, {4, 9, 1, 7, 3, 8, 2, 6}, {9, 8, 7, 6, 4}},
        {"ascending keeps the smallest", 2, 3, {4, 9, 1, 7, 3}, {1, 3, 4}},
        {"fewer rows than the limit are all stored in order", 2, 10, {5, 2, 8}, {2, 5, 8}},
    };
    for (const Case& c : cases) {
        auto tables = storedPredicate("p", {INT}, {});
        // The sort column counts within the projected columns: the projection picks input column
        // 1, which then becomes column 0. Sorting by input column 0 would compare nothing but the
        // zeros put there below.
        std::vector<ColModifier> modifiers{ColModifier{c.order, 0}};
        std::vector<uint64_t> projection{1};
        PhysicalTopNHOutput stage({INT, INT}, projection, tables.get(), modifiers, c.limit);
        std::vector<int64_t> other(c.values.size(), 0);
        std::vector<DataChunk> chunks;
        chunks.push_back(intChunk({INT, INT}, {other, c.values}));
        chunks.push_back(intChunk({INT, INT}, {{}, {}}));
        runSingleTask(stage, chunks);
        EXPECT_EQ(storedColumn(*tables, 0), c.expected) << c.name;
    }
}

// A head that is a set stores `limit` different rows: repeats of a kept row take no place.
TEST(PhysicalTopNOutput, DistinctHeadKeepsDifferentRows) {
    struct Case {
        std::string name;
        uint64_t limit;
        std::vector<int64_t> values;
        uint64_t stored;
    };
    // In the first case 1 and 5 are stored, which is 2 rows under a limit of 3. A heap that
    // counted repeats would fill up with 1, 1, 1 and leave a single row. In the second case four
    // values differ, but the limit of 2 keeps just 1 and 5.
    const std::vector<Case> cases = {
        {"repeats of the smallest do not crowd out the next", 3, {1, 1, 1, 5}, 2},
        {"the limit counts different rows", 2, {1, 1, 7, 1, 5, 9}, 2},
        {"one row however often it comes", 4, {3, 3, 3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument makes the head a set, whose rows are counted in its hash table instead
        // of read from the chunk collection.
        auto tables = storedPredicate("p", {INT}, {}, true);
        std::vector<ColModifier> modifiers{ColModifier{2, 0}};
        std::vector<uint64_t> projection{0};
        PhysicalTopNHOutput stage({INT}, projection, tables.get(), modifiers, c.limit);
        std::vector<DataChunk> chunks;
        chunks.push_back(intChunk({INT}, {c.values}));
        runSingleTask(stage, chunks);
        EXPECT_EQ(tables->getPartitionedPRLHashTable()->getSize(), c.stored);
    }
}

TEST(PhysicalTopNOutput, NoRowsLeavesTheHeadUntouched) {
    auto tables = storedPredicate("p", {INT}, {});
    std::vector<ColModifier> modifiers;
    std::vector<uint64_t> projection{0};
    PhysicalTopNHOutput stage({INT}, projection, tables.get(), modifiers, 3);
    std::vector<DataChunk> chunks;
    chunks.push_back(intChunk({INT}, {{}}));
    runSingleTask(stage, chunks);
    // Not even an empty chunk may be added to the collection.
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
}

TEST(PhysicalTopNOutput, EightTasksWithLongKeysMatchAReference) {
    // Keys of 20 bytes live outside the sort key's inline part; merged thread heaps die before finalize.
    std::mt19937 random(23);
    std::vector<std::string> all;
    std::vector<std::vector<std::shared_ptr<DataChunk>>> units(8);
    int64_t serial = 0;
    for (auto& unit : units) {
        for (int c = 0; c < 3; c++) {
            std::vector<Value> keys;
            std::vector<Value> ids;
            for (int r = 0; r < 700; r++) {
                // Adding 1000000000 keeps the random part at ten digits, and the serial at the end
                // makes each key different, so that the descending order has a single right
                // answer.
                std::string key = "key-" + std::to_string(random() % 1000000000 + 1000000000) + "-" +
                                  std::to_string(serial);
                all.push_back(key);
                keys.emplace_back(key);
                ids.emplace_back(serial++);
            }
            unit.push_back(std::make_shared<DataChunk>(testing_support::chunkOf({STR, BIG}, {keys, ids})));
        }
    }
    std::sort(all.begin(), all.end(), std::greater<>());
    all.resize(100);
    // Thread timing can differ between runs, so the same chunks go through a new stage three times
    // and must give the same 100 rows in the same order.
    for (int run = 0; run < 3; run++) {
        auto tables = storedPredicate("top", {STR}, {});
        tables->types = {STR};
        std::vector<ColModifier> modifiers{ColModifier{3, 0}};
        std::vector<uint64_t> projection{0};
        auto sink = std::make_unique<PhysicalTopNHOutput>(std::vector<LogicalType>{STR, BIG}, projection, tables.get(),
                                                          modifiers, 100);
        auto source = std::make_unique<ChunkListSource>(std::vector<LogicalType>{STR, BIG}, units);
        testing_support::runPass({testing_support::makePipeline(std::move(source), std::move(sink))}, 8);
        std::vector<std::string> stored;
        for (const auto& chunk : tables->chunkCollection.chunks) {
            for (uint64_t r = 0; r < chunk->count; r++) {
                stored.push_back(chunk->getValue(0, r).toString());
            }
        }
        EXPECT_EQ(stored, all) << "run " << run;
    }
}

TEST(PhysicalTopNOutput, TextNamesLimitAndOrder) {
    auto tables = storedPredicate("p", {INT}, {});
    std::vector<ColModifier> modifiers{ColModifier{3, 0}};
    std::vector<uint64_t> projection{0};
    PhysicalTopNHOutput stage({INT}, projection, tables.get(), modifiers, 5);
    EXPECT_TRUE(projection.empty());
    // Order 3 on column 0 is printed as "0 DESC".
    EXPECT_EQ(stage.toString(), "PHYSICAL_TOPN_HEAP_OUTPUT (p; 0, ;LogicalType(INTEGER, PType(INTEGER)), ; LIMIT: 5; "
                                "0 DESC, )");
    EXPECT_TRUE(stage.isSink());
}

} // namespace
} // namespace zelkor
