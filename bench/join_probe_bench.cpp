// The bucketed join table's probe beside the row-layout join table's, on one run and shape: 1M build rows
// (BIGINT key, BIGINT payload), 10M probe rows in 1024-row chunks, each probe key equal to one build key, hashing
// in the timed loop; plus the probe filter's pairs per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/data_chunk.hpp"
#include "hashtable/join_hash_table.hpp"
#include "hashtable/row_layout_join_hash_table.hpp"
#include "program/predicate.hpp"
#include "storage/memory/buffer_manager.hpp"
#include "parallel_ranges.hpp"

using namespace zelkor;
using zelkor::bench::inParallel;

namespace {

// Measures two join tables on one shared Workload, which is generated on first use and only read
// afterwards. Each join benchmark loads the build chunks on the calling thread, completes its
// table, and then lets the threads probe it over separate ranges of chunks. Both walk a chunk with
// a resumable cursor and count the pairs found. The filter benchmark stands apart from the tables:
// it calls probeFilter directly on a fixed list of row pairs.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;
constexpr uint64_t BUILD_ROWS = 1 << 20;
constexpr uint64_t PROBE_ROWS = 10'000'000;

// Copies up to N rows starting at `from`, which must not exceed keys.size(), since the subtraction
// is unsigned and would wrap. The payloads must reach at least as far as the keys. For 10,000,000
// probe rows the last chunk starts at 9,999,360 and holds 640 rows.
DataChunk chunkOf(const std::vector<int64_t>& keys, const std::vector<int64_t>& payloads, uint64_t from) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{LogicalTypeId::BIGINT, LogicalTypeId::BIGINT});
    const uint64_t n = std::min(N, keys.size() - from);
    std::copy_n(keys.begin() + int64_t(from), n, FlatVector::getData<int64_t>(chunk.columns[0]));
    std::copy_n(payloads.begin() + int64_t(from), n, FlatVector::getData<int64_t>(chunk.columns[1]));
    chunk.count = n;
    return chunk;
}

// Build rows (random key, row number) and probe rows whose keys are build keys picked at random.
struct Workload {
    std::vector<DataChunk> build;
    std::vector<DataChunk> probe;

    // The static local is built by the first caller and lives until the program ends. Benchmarks
    // call this before their timed loop, so generating the rows is never measured.
    static const Workload& get() {
        static const Workload workload = [] {
            Workload w;
            // One generator serves the keys first and the probe picks after them, so changing the
            // number or order of draws changes the whole workload.
            std::mt19937_64 random(42);
            std::vector<int64_t> keys(BUILD_ROWS), rows(BUILD_ROWS);
            for (uint64_t i = 0; i < BUILD_ROWS; i++) {
                keys[i] = static_cast<int64_t>(random());
                rows[i] = static_cast<int64_t>(i);
            }
            for (uint64_t from = 0; from < BUILD_ROWS; from += N) {
                w.build.push_back(chunkOf(keys, rows, from));
            }
            std::vector<int64_t> probeKeys(PROBE_ROWS), probeRows(PROBE_ROWS);
            for (uint64_t i = 0; i < PROBE_ROWS; i++) {
                // Picking from the stored keys guarantees a match for every probe row. Picks
                // repeat: 10,000,000 probes over 1,048,576 keys hit each build row about 9.5 times
                // on average.
                probeKeys[i] = keys[random() % BUILD_ROWS];
                probeRows[i] = static_cast<int64_t>(i);
            }
            for (uint64_t from = 0; from < PROBE_ROWS; from += N) {
                w.probe.push_back(chunkOf(probeKeys, probeRows, from));
            }
            return w;
        }();
        return workload;
    }
};

// Arg: threads. JoinHashTable::probe until each chunk's cursor reaches its end; the payload and the probe rows
// sliced by the pair lists as PhysicalHashJoin::execute slices them.
void BM_BucketedJoinProbe(benchmark::State& state) {
    const uint64_t threads = state.range(0);
    const Workload& w = Workload::get();
    Predicate predicate("build", 2);
    JoinHashTable table(predicate, {0}, {1}, BUILD_ROWS);
    for (const DataChunk& chunk : w.build) {
        // The workload is const and shared, so the table is fed through a local chunk that refers
        // to the same columns.
        DataChunk copy;
        copy.initializeEmpty(chunk.getTypes());
        copy.reference(chunk);
        Vector hashes(LogicalType(LogicalTypeId::HASH), N);
        // Only column 0 is hashed, as on the probe side below. If the two sides hashed different
        // columns, equal keys would get different hashes and the probe would miss them.
        copy.hash(hashes, {0});
        table.addDataChunkSel(hashes, copy);
    }
    // The directory is set up once all chunks are added, and the buckets are built after it. The
    // bounds of build are inclusive, so 0 to getBuckets() - 1 covers the whole table in one call.
    // All of this is complete before the first thread probes.
    table.initDirectory();
    table.build(0, table.getBuckets() - 1);
    table.clearStats();
    table.setReady();
    // A single equality between column 0 of the probe chunk and column 0 of the build rows.
    const std::vector<JoinCondition> conditions = {{0, 0, Binop::EQ}};
    // The stored build rows. The build selections filled by probe are row numbers into this chunk,
    // so the payload is sliced from it.
    DataChunk& build = table.getDataChunk();
    for (auto _ : state) {
        inParallel(w.probe.size(), threads, [&](uint64_t from, uint64_t to) {
            Vector hashes(LogicalType(LogicalTypeId::HASH), N);
            uint64_t matched = 0;
            for (uint64_t c = from; c < to; c++) {
                DataChunk input;
                input.initializeEmpty(w.probe[c].getTypes());
                input.reference(w.probe[c]);
                input.hash(hashes, {0});
                // Computed once per chunk from the hashes and then reused by every probe call that
                // chunk needs.
                Vector buckets = table.calculateBucketVector(hashes, input.count);
                // Both values carry over from one probe call to the next, so a chunk whose pairs
                // do not fit into one call resumes where it stopped. They must be reset for each
                // chunk.
                uint64_t probeRow = 0, bucketOffset = 0;
                while (probeRow < input.count) {
                    SelectionVector selProbe(N), selBuild(N);
                    const uint64_t pairs = table.probe(probeRow, bucketOffset, input, hashes, buckets, selProbe,
                                                       selBuild, conditions);
                    // Entry k of both slices belongs to the same pair: probe row selProbe[k] and
                    // build row selBuild[k]. Only the first `pairs` entries are meaningful.
                    Vector probeSide(input.columns[1], selProbe, pairs);
                    Vector payload(build.columns[1], selBuild, pairs);
                    matched += pairs;
                    benchmark::DoNotOptimize(probeSide);
                    benchmark::DoNotOptimize(payload);
                }
            }
            benchmark::DoNotOptimize(matched);
        });
    }
    state.SetItemsProcessed(int64_t(state.iterations() * PROBE_ROWS));
}

// Arg: threads. The row-layout table on the same rows, payload gathered (as BM_JoinProbe).
void BM_RowLayoutJoinProbe(benchmark::State& state) {
    const uint64_t threads = state.range(0);
    const Workload& w = Workload::get();
    const std::vector<LogicalType> types = w.build[0].getTypes();
    BufferManager manager;
    RowLayoutJoinHashTable table(manager, types, {0}, {1}, 16384, true);
    for (const DataChunk& chunk : w.build) {
        DataChunk copy;
        copy.initializeEmpty(chunk.getTypes());
        copy.reference(chunk);
        // This table takes the chunk alone, whereas the bucketed table above is handed the hashes
        // together with the rows.
        table.addChunk(copy);
    }
    table.finalize();
    for (auto _ : state) {
        inParallel(w.probe.size(), threads, [&](uint64_t from, uint64_t to) {
            Vector hashes(LogicalType(LogicalTypeId::HASH), N);
            SelectionVector probeSel(N), buildSel(N);
            DataChunk keys;
            keys.initializeEmpty(std::vector<LogicalType>{types[0]});
            uint64_t matched = 0;
            for (uint64_t c = from; c < to; c++) {
                keys.columns[0].reference(w.probe[c].columns[0]);
                keys.count = w.probe[c].count;
                // No column list is needed, because `keys` contains nothing but the key column.
                keys.hash(hashes);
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
    state.SetItemsProcessed(int64_t(state.iterations() * PROBE_ROWS));
}

// Args: probe key type (INTEGER or BIGINT). One "<" filter over 1024 random pairs against 1M BIGINT build rows;
// items are pairs.
void BM_ProbeFilterLessThan(benchmark::State& state) {
    const auto probeType = static_cast<LogicalTypeId>(state.range(0));
    std::mt19937_64 random(7);
    Vector buildKey(LogicalType(LogicalTypeId::BIGINT), BUILD_ROWS);
    for (uint64_t i = 0; i < BUILD_ROWS; i++) {
        // Both sides draw from 0 to 999, so "<" holds for 499,500 of the 1,000,000 equally likely
        // value pairs, just under half.
        FlatVector::getData<int64_t>(buildKey)[i] = static_cast<int64_t>(random() % 1000);
    }
    Vector probeKey{LogicalType(probeType), N};
    for (uint64_t i = 0; i < N; i++) {
        // The element type written must match the type the vector was created with, as the two
        // integer types differ in width.
        if (probeType == LogicalTypeId::INTEGER) {
            FlatVector::getData<int32_t>(probeKey)[i] = static_cast<int32_t>(random() % 1000);
        } else {
            FlatVector::getData<int64_t>(probeKey)[i] = static_cast<int64_t>(random() % 1000);
        }
    }
    std::vector<sel_t> probeRows(N), buildRows(N);
    for (uint64_t i = 0; i < N; i++) {
        probeRows[i] = static_cast<sel_t>(i);
        // Build rows are drawn from the whole column, so the filter reads its build keys at
        // scattered positions and not in sequence.
        buildRows[i] = static_cast<sel_t>(random() % BUILD_ROWS);
    }
    Vector unused(LogicalType(LogicalTypeId::UBIGINT), N);
    SelectionVector selProbe(N), selBuild(N);
    uint64_t row = 0, offset = 0, kept = 0;
    for (auto _ : state) {
        // Both lists are restored before every call, so each iteration filters the same N pairs
        // whatever the previous call left in the selections. The two copies are part of the
        // measured time.
        std::copy(probeRows.begin(), probeRows.end(), selProbe.data());
        std::copy(buildRows.begin(), buildRows.end(), selBuild.data());
        kept += probeFilter(probeKey, buildKey, unused, unused, nullptr, N, row, offset, selProbe, selBuild, N,
                            Binop::LT);
    }
    benchmark::DoNotOptimize(kept);
    state.SetItemsProcessed(int64_t(state.iterations() * N));
}

} // namespace

BENCHMARK(BM_BucketedJoinProbe)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowLayoutJoinProbe)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeFilterLessThan)
    ->Arg(int64_t(LogicalTypeId::BIGINT))
    ->Arg(int64_t(LogicalTypeId::INTEGER))
    ->Unit(benchmark::kMicrosecond);
