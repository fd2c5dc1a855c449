// Throughput of the distinct table and the row-layout join table on (key, payload) rows in 1024-row chunks,
// hashing included in the timed work, on one thread and on several.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/data_chunk.hpp"
#include "hashtable/partitioned_prl_hash_table.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "storage/memory/buffer_manager.hpp"
#include "parallel_ranges.hpp"

using namespace zelkor;
using zelkor::bench::inParallel;

namespace {

// Builds all input chunks before timing starts, then drives the two tables through inParallel,
// which hands each thread its own range of chunk numbers. The distinct benchmarks cover a table
// where every row is new, one where every row is already stored, and one probed in shuffled order.
// The join benchmarks time the build with its finalize, and the probe of a finished table. Scratch
// vectors and match counters live inside the thread body, so the table is the only thing the
// threads write in common.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

// The numbers travel as benchmark arguments: the registrations cast a kind to int64_t and
// BM_JoinProbe casts it back.
enum class KeyKind { RANDOM = 0, STRIDE_1024 = 1, WHOLE_DOUBLE = 2 };

// rows (key(i), i) for i < rows, in chunks; probe order shuffled when asked.
std::vector<DataChunk> makeChunks(uint64_t rows, KeyKind kind, bool shuffled, uint64_t seed = 1) {
    // Maps output position to logical row. It stays the identity unless shuffled, and `seed`
    // affects only this order.
    std::vector<uint64_t> order(rows);
    for (uint64_t i = 0; i < rows; i++) {
        order[i] = i;
    }
    std::mt19937_64 random(seed);
    if (shuffled) {
        std::shuffle(order.begin(), order.end(), random);
    }
    // The key generator has its own fixed seed, so two calls with the same row count produce the
    // same key for logical row i whatever `seed` is. The benchmarks that store one set of chunks
    // and probe with another depend on this: with keys drawn from `seed`, the probes would find
    // next to nothing.
    std::mt19937_64 keys(42);
    std::vector<int64_t> randomKeys;
    if (kind == KeyKind::RANDOM) {
        randomKeys.resize(rows);
        for (auto& k : randomKeys) {
            k = static_cast<int64_t>(keys());
        }
    }
    const LogicalType keyType(kind == KeyKind::WHOLE_DOUBLE ? LogicalTypeId::DOUBLE : LogicalTypeId::BIGINT);
    std::vector<DataChunk> chunks;
    for (uint64_t start = 0; start < rows; start += N) {
        DataChunk chunk;
        chunk.initialize(std::vector<LogicalType>{keyType, LogicalType(LogicalTypeId::BIGINT)});
        // The last chunk takes what is left: 2500 rows would give chunks of 1024, 1024 and 452.
        // The registered row counts are multiples of 1024, so there every chunk is full.
        const uint64_t n = std::min(N, rows - start);
        for (uint64_t j = 0; j < n; j++) {
            // Key and payload are both derived from the logical row, so shuffling moves whole
            // pairs and never separates a key from its payload.
            const uint64_t i = order[start + j];
            switch (kind) {
            case KeyKind::RANDOM:
                FlatVector::getData<int64_t>(chunk.columns[0])[j] = randomKeys[i];
                break;
            case KeyKind::STRIDE_1024:
                // Every key is a multiple of 1024, so its low ten bits are zero: row 3 gets 3072.
                // Only the higher bits tell the keys apart.
                FlatVector::getData<int64_t>(chunk.columns[0])[j] = static_cast<int64_t>(i * 1024);
                break;
            case KeyKind::WHOLE_DOUBLE:
                FlatVector::getData<double>(chunk.columns[0])[j] = static_cast<double>(i);
                break;
            }
            FlatVector::getData<int64_t>(chunk.columns[1])[j] = static_cast<int64_t>(i);
        }
        chunk.count = n;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

const std::vector<LogicalType> PAIR = {LogicalTypeId::BIGINT, LogicalTypeId::BIGINT};

// Args: rows, partitions, threads. All rows new, hashed inside the timed loop.
void BM_DistinctInsertNew(benchmark::State& state) {
    const uint64_t rows = state.range(0), partitions = state.range(1), threads = state.range(2);
    auto chunks = makeChunks(rows, KeyKind::RANDOM, false);
    for (auto _ : state) {
        // Each iteration needs an empty table, because in a table kept from the previous one every
        // row would be found instead of inserted.
        BufferManager manager;
        auto table = std::make_unique<PartitionedPRLHashTable>(manager, PAIR, partitions);
        inParallel(chunks.size(), threads, [&](uint64_t from, uint64_t to) {
            // Output space for addChunk, one per thread, since threads sharing it would overwrite
            // each other's selections.
            SelectionVector newSel(N);
            for (uint64_t c = from; c < to; c++) {
                uint64_t newCount = 0;
                table->addChunk(chunks[c], newCount, newSel);
            }
        });
        // The unique_ptr lets the table be destroyed here with the clock stopped; left to the end
        // of the scope, its destruction would count as insert time.
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * rows));
}

// The same rows again: every row is found.
void BM_DistinctInsertAllFound(benchmark::State& state) {
    const uint64_t rows = state.range(0), partitions = state.range(1), threads = state.range(2);
    auto chunks = makeChunks(rows, KeyKind::RANDOM, false);
    BufferManager manager;
    PartitionedPRLHashTable table(manager, PAIR, partitions);
    // This first pass stores all rows untimed. The timed passes then add nothing, so the table
    // keeps its size and one table serves all iterations.
    for (auto& chunk : chunks) {
        table.addChunk(chunk);
    }
    for (auto _ : state) {
        inParallel(chunks.size(), threads, [&](uint64_t from, uint64_t to) {
            SelectionVector newSel(N);
            for (uint64_t c = from; c < to; c++) {
                uint64_t newCount = 0;
                table.addChunk(chunks[c], newCount, newSel);
                benchmark::DoNotOptimize(newCount);
            }
        });
    }
    state.SetItemsProcessed(int64_t(state.iterations() * rows));
}

// Rows all stored already, in another order than stored, through per-thread batches as a rule's head stores
// them (Args: rows, partitions, threads; 0 partitions: addChunk straight from each chunk instead).
void BM_DistinctFoundInOtherOrder(benchmark::State& state) {
    const uint64_t rows = state.range(0), partitions = state.range(1), threads = state.range(2);
    auto stored = makeChunks(rows, KeyKind::RANDOM, false);
    auto probes = makeChunks(rows, KeyKind::RANDOM, true, 7);
    BufferManager manager;
    // Zero partitions selects the direct addChunk path and is not a table size. The table then
    // gets 64 partitions, the same as in the registered batch runs, so the two paths are compared
    // on equal tables.
    PartitionedPRLHashTable table(manager, PAIR, partitions == 0 ? 64 : partitions);
    for (auto& chunk : stored) {
        table.addChunk(chunk);
    }
    for (auto _ : state) {
        inParallel(probes.size(), threads, [&](uint64_t from, uint64_t to) {
            if (partitions == 0) {
                for (uint64_t c = from; c < to; c++) {
                    table.addChunk(probes[c]);
                }
                return;
            }
            // The batches belong to one thread. flush returns a count of its own, so it has to
            // follow the last append before `added` covers the whole range.
            PartitionBatches batches(table);
            uint64_t added = 0;
            for (uint64_t c = from; c < to; c++) {
                added += batches.append(probes[c]);
            }
            added += batches.flush();
            benchmark::DoNotOptimize(added);
        });
    }
    state.SetItemsProcessed(int64_t(state.iterations() * rows));
}

// Args: rows, threads. addChunk from every thread, then one finalize.
void BM_JoinBuild(benchmark::State& state) {
    const uint64_t rows = state.range(0), threads = state.range(1);
    auto chunks = makeChunks(rows, KeyKind::RANDOM, false);
    for (auto _ : state) {
        BufferManager manager;
        auto table = std::make_unique<RowLayoutJoinHashTable>(manager, PAIR, std::vector<uint64_t>{0},
                                                              std::vector<uint64_t>{1}, 16384, true);
        inParallel(chunks.size(), threads, [&](uint64_t from, uint64_t to) {
            for (uint64_t c = from; c < to; c++) {
                table->addChunk(chunks[c]);
            }
        });
        // Runs once on the calling thread, after inParallel has joined all workers, so no addChunk
        // can overlap it. Its cost is part of the measured build.
        table->finalize();
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * rows));
}

// Args: rows, threads, key kind. One match per probe row, payload gathered; probe keys hashed in the loop.
void BM_JoinProbe(benchmark::State& state) {
    const uint64_t rows = state.range(0), threads = state.range(1);
    const auto kind = static_cast<KeyKind>(state.range(2));
    auto build = makeChunks(rows, kind, false);
    auto probe = makeChunks(rows, kind, true, 7);
    // A copy of the types, still valid after build.clear() below has destroyed the chunks they
    // came from.
    const std::vector<LogicalType> types = build[0].getTypes();
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, types, {0}, {1}, 16384, true);
    for (auto& chunk : build) {
        table.addChunk(chunk);
    }
    // All chunks must be in before finalize, and finalize must be done before the threads start to
    // probe. From then on they share the table.
    table.finalize();
    build.clear();
    for (auto _ : state) {
        inParallel(probe.size(), threads, [&](uint64_t from, uint64_t to) {
            Vector hashes(LogicalType(LogicalTypeId::HASH), N);
            SelectionVector probeSel(N), buildSel(N);
            DataChunk keys;
            // Holds just the key column, which is set to column 0 of each probe chunk in turn. The
            // hash below therefore covers the key and not the payload.
            keys.initializeEmpty(std::vector<LogicalType>{types[0]});
            uint64_t matched = 0;
            for (uint64_t c = from; c < to; c++) {
                keys.columns[0].reference(probe[c].columns[0]);
                keys.count = probe[c].count;
                keys.hash(hashes);
                // The cursor of the probe within one chunk. A call may return before the chunk is
                // finished, and the next call continues from the two values it left behind. Both
                // start again at 0 for each chunk, and the loop ends once probeRow reaches the row
                // count.
                uint64_t probeRow = 0, chainOffset = 0;
                while (probeRow < keys.count) {
                    DataChunk payload;
                    table.probe(probeRow, chainOffset, keys, hashes, probeSel, buildSel, payload);
                    matched += payload.count;
                }
            }
            benchmark::DoNotOptimize(matched);
        });
    }
    state.SetItemsProcessed(int64_t(state.iterations() * rows));
}

// Registers 2 x 2 x 2 = 8 runs: 1,048,576 or 10,485,760 rows, 4 or 64 partitions, 1 or 8 threads.
// The order of the arguments must match the state.range indexes in the benchmarks.
void distinctArgs(benchmark::internal::Benchmark* b) {
    for (int64_t rows : {1 << 20, 10 << 20}) {
        for (int64_t partitions : {4, 64}) {
            for (int64_t threads : {1, 8}) {
                b->Args({rows, partitions, threads});
            }
        }
    }
}

} // namespace

// Wall-clock time is used because the work happens on worker threads, whose CPU time does not show
// up in that of the main thread.
BENCHMARK(BM_DistinctInsertNew)->Apply(distinctArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DistinctInsertAllFound)->Apply(distinctArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DistinctFoundInOtherOrder)
    ->ArgsProduct({{1 << 20}, {0, 64}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JoinBuild)
    ->ArgsProduct({{1 << 20, 10 << 20}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// The product gives four runs with random keys; the two other key kinds run on one thread with the
// smaller row count only.
BENCHMARK(BM_JoinProbe)
    ->ArgsProduct({{1 << 20, 10 << 20}, {1, 8}, {int64_t(KeyKind::RANDOM)}})
    ->Args({1 << 20, 1, int64_t(KeyKind::STRIDE_1024)})
    ->Args({1 << 20, 1, int64_t(KeyKind::WHOLE_DOUBLE)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
