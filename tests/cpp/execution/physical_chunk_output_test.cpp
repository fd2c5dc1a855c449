#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "execution/chunk_builders.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_expression.hpp"
#include "execution/pipeline_runner.hpp"
#include "execution/stored_predicates.hpp"

namespace zelkor {
namespace {

using testing_support::columnValues;
using testing_support::intChunk;
using testing_support::numberedRows;
using testing_support::storedPredicate;
using testing_support::testContext;

const LogicalType INT(LogicalTypeId::INTEGER);
const LogicalType BIG(LogicalTypeId::BIGINT);

// n rows of (i, i) from `first` on.
DataChunk rowsFrom(int64_t first, uint64_t n, LogicalType type = BIG) {
    std::vector<int64_t> values;
    for (uint64_t i = 0; i < n; i++) {
        values.push_back(first + static_cast<int64_t>(i));
    }
    return intChunk({type, type}, {values, values});
}

std::unique_ptr<PhysicalChunkOutput> outputInto(PredicateTables& tables, LogicalType type = BIG) {
    std::vector<uint64_t> projected{0, 1};
    return std::make_unique<PhysicalChunkOutput>(testContext(), std::vector<LogicalType>{type, type}, projected,
                                                 &tables);
}

std::vector<uint64_t> chunkSizes(const ChunksOutputCollector& collector) {
    std::vector<uint64_t> sizes;
    for (const DataChunk* chunk : collector.getChunks()) {
        sizes.push_back(chunk->count);
    }
    return sizes;
}

std::vector<int64_t> storedColumn(const PredicateTables& tables) {
    std::vector<int64_t> values;
    for (const auto& chunk : tables.chunkCollection.chunks) {
        std::vector<int64_t> part = columnValues(*chunk, 0);
        values.insert(values.end(), part.begin(), part.end());
    }
    return values;
}

TEST(PhysicalChunkOutput, TaskGathersFullChunksWholeAndKeepsThePartialOneLast) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto state = output->getState();
    auto global = output->getGlobalState();
    ThreadContext context(nullptr);
    for (auto [first, n] : std::vector<std::pair<int64_t, uint64_t>>{{0, 1024}, {1024, 300}, {1324, 1024}}) {
        DataChunk chunk = rowsFrom(first, n);
        EXPECT_EQ(output->sink(context, chunk, *state, *global), OperatorResultType::NEED_MORE_INPUT);
    }
    EXPECT_EQ(chunkSizes(static_cast<ChunkOutputState&>(*state)), (std::vector<uint64_t>{1024, 1024, 300}));
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
}

TEST(PhysicalChunkOutput, CombinesOfPartialChunksFillTheSharedLastChunk) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto global = output->getGlobalState();
    ThreadContext context(nullptr);
    int64_t first = 0;
    for (uint64_t n : {300u, 900u}) {
        auto state = output->getState();
        DataChunk chunk = rowsFrom(first, n);
        first += n;
        output->sink(context, chunk, *state, *global);
        output->combine(context, *state, *global);
        EXPECT_EQ(static_cast<ChunkOutputState&>(*state).getChunkCount(), 0u);
    }
    EXPECT_EQ(chunkSizes(static_cast<GlobalChunkOutputState&>(*global)),
              (std::vector<uint64_t>{1024, 176}));
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
    output->finalize(context, *global);
    std::vector<int64_t> stored = storedColumn(*tables);
    ASSERT_EQ(stored.size(), 1200u);
    for (int64_t i = 0; i < 1200; i++) {
        ASSERT_EQ(stored[i], i);
    }
}

TEST(PhysicalChunkOutput, PlainHeadKeepsDuplicatesDistinctHeadDoesNot) {
    for (bool distinct : {false, true}) {
        auto tables = storedPredicate("p", {BIG, BIG}, {}, distinct);
        auto output = outputInto(*tables);
        auto global = output->getGlobalState();
        ThreadContext context(nullptr);
        for (int task = 0; task < 2; task++) {
            auto state = output->getState();
            DataChunk chunk = rowsFrom(7, 1);
            DataChunk empty = rowsFrom(0, 0);
            output->sink(context, chunk, *state, *global);
            output->sink(context, empty, *state, *global);
            output->combine(context, *state, *global);
        }
        output->finalize(context, *global);
        if (distinct) {
            EXPECT_EQ(tables->getPartitionedPRLHashTable()->getSize(), 1u);
            EXPECT_EQ(static_cast<GlobalChunkOutputState&>(*global).getChunkCount(), 0u);
        } else {
            EXPECT_EQ(storedColumn(*tables), (std::vector<int64_t>{7, 7}));
        }
    }
}

TEST(PhysicalChunkOutput, NoRowsStoresNothing) {
    auto tables = storedPredicate("p", {BIG, BIG}, {});
    auto output = outputInto(*tables);
    auto global = output->getGlobalState();
    auto state = output->getState();
    ThreadContext context(nullptr);
    DataChunk empty = rowsFrom(0, 0);
    output->sink(context, empty, *state, *global);
    output->combine(context, *state, *global);
    output->finalize(context, *global);
    EXPECT_TRUE(tables->chunkCollection.chunks.empty());
    EXPECT_FALSE(static_cast<GlobalChunkOutputState&>(*global).initialized);
}

TEST(PhysicalChunkOutput, RowsTakeTheHeadTypes) {
    auto tables = storedPredicate("p", {BIG, BIG}, {{1, 1}});
    auto output = outputInto(*tables, INT);
    auto global = output->getGlobalState();
    auto state = output->getState();
    ThreadContext context(nullptr);
    DataChunk chunk = rowsFrom(5, 2, INT);
    output->sink(context, chunk, *state, *global);
    output->combine(context, *state, *global);
    output->finalize(context, *global);
    for (const auto& stored : tables->chunkCollection.chunks) {
        EXPECT_EQ(stored->columns[0].getType(), BIG);
    }
    EXPECT_EQ(storedColumn(*tables), (std::vector<int64_t>{1, 5, 6}));
}

TEST(PhysicalChunkOutput, TextAndRole) {
    auto tables = storedPredicate("path", {INT, INT}, {});
    auto output = outputInto(*tables, INT);
    EXPECT_EQ(output->toString(), "PHYSICAL_CHUNK_OUTPUT (path; 0, 1, ;LogicalType(INTEGER, PType(INTEGER)), "
                                  "LogicalType(INTEGER, PType(INTEGER)), )");
    EXPECT_TRUE(output->isSink());
    EXPECT_FALSE(output->isSource());
}

// scan -> filter -> output on real workers: every stored row that passes reaches the head exactly once.
TEST(ChunkPipeline, ScanFilterOutputOnEightWorkers) {
    for (bool distinctHead : {false, true}) {
        auto source = storedPredicate("src", {BIG, BIG}, numberedRows(20000), true);
        auto head = storedPredicate("dst", {BIG, BIG}, {}, distinctHead);
        std::vector<uint64_t> selected{0, 1};
        std::vector<uint64_t> projected{0, 1};
        auto scan = std::make_unique<PhysicalChunkScan>(std::vector<LogicalType>{BIG, BIG}, projected, selected,
                                                        source.get());
        // Keep rows whose y (i * 10) is divisible by 4: even i.
        std::vector<LogicalType> types{BIG, BIG};
        Value zero(int64_t{0});
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        std::vector<Expression> keep{Expression(Binop::GT, Operands{{1}, {}}, Operands{{0}, {}})};
        operators.push_back(std::make_unique<PhysicalExpression>(keep, types));
        std::vector<uint64_t> headColumns{0, 1};
        auto output = std::make_unique<PhysicalChunkOutput>(testContext(), types, headColumns, head.get());
        auto rule = testing_support::makePipeline(std::move(scan), std::move(output), std::move(operators));
        testing_support::runPass({rule}, 8);
        std::vector<int64_t> stored;
        if (distinctHead) {
            for (uint64_t offset = 0; offset < 20000; offset += 1024) {
                DataChunk piece = head->getChunkFromDistinct(offset, 1024);
                std::vector<int64_t> values = columnValues(piece, 0);
                stored.insert(stored.end(), values.begin(), values.end());
            }
        } else {
            stored = storedColumn(*head);
        }
        std::sort(stored.begin(), stored.end());
        // y > x holds for every row but 0.
        ASSERT_EQ(stored.size(), 19999u) << distinctHead;
        for (int64_t i = 1; i < 20000; i++) {
            ASSERT_EQ(stored[i - 1], i);
        }
    }
}

} // namespace
} // namespace zelkor
