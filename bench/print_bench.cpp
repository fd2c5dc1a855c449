// Lines per second that print() writes for the facts of output predicates, with standard output discarded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/data_chunk.hpp"
#include "engine/zelkor_db.hpp"

using namespace zelkor;

namespace {

constexpr uint64_t ROWS = 1000000;

// An engine whose one output predicate pair/2 holds `ROWS` two-integer rows, stored as a sink stores them.
std::unique_ptr<ZelkorDB> engineWithPairs(bool distinct) {
    // Both storage forms get the same rows in the same order, so a difference between the two
    // benchmarks comes from where print() reads the facts.
    auto db = std::make_unique<ZelkorDB>(std::make_unique<Schema>("default"));
    Predicate* pair = db->getSchema()->createPredicate(db.get(), "pair", 2);
    pair->setInternal(false);
    if (distinct) {
        pair->setDistinct();
    }
    PredicateTables& tables = *db->getSchema()->getPredicateTable(pair);
    const std::vector<LogicalType> types = {LogicalType(LogicalTypeId::INTEGER), LogicalType(LogicalTypeId::INTEGER)};
    tables.types = types;
    for (uint64_t start = 0; start < ROWS; start += STANDARD_VECTOR_SIZE) {
        DataChunk chunk;
        chunk.initialize(types);
        auto* left = FlatVector::getData<int32_t>(chunk.columns[0]);
        auto* right = FlatVector::getData<int32_t>(chunk.columns[1]);
        // The last chunk is shorter: 976 chunks of 1024 rows cover 999,424 rows, which leaves 576
        // for the final one.
        chunk.count = std::min(STANDARD_VECTOR_SIZE, ROWS - start);
        for (uint64_t i = 0; i < chunk.count; i++) {
            left[i] = int32_t(start + i);
            // The product is taken in 64 bits and reduced before the cast. Row 14287 gives 100009
            // % 100003 = 6, so right values repeat, but left differs in every row, and duplicate
            // elimination therefore has nothing to drop.
            right[i] = int32_t((start + i) * 7 % 100003);
        }
        if (distinct) {
            tables.appendInDistinctHT(chunk);
        } else {
            tables.appendInChunkCollection(chunk);
        }
    }
    return db;
}

// The engine is filled and the sink opened before the loop, so neither is timed.
void printLines(benchmark::State& state, bool distinct) {
    auto db = engineWithPairs(distinct);
    std::FILE* sink = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        db->print(sink);
    }
    std::fclose(sink);
    // Counts one item per stored row, which fits the distinct case too because all ROWS rows are
    // different.
    state.SetItemsProcessed(int64_t(state.iterations() * ROWS));
}

void BM_PrintTwoIntegerFacts(benchmark::State& state) { printLines(state, false); }
void BM_PrintTwoIntegerDistinctFacts(benchmark::State& state) { printLines(state, true); }

} // namespace

BENCHMARK(BM_PrintTwoIntegerFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintTwoIntegerDistinctFacts)->Unit(benchmark::kMillisecond);
