// Throughput of the nested-loop join, one thread: 4096 left rows against 4096 right rows as 4 x 4 pairs of
// 1024-row chunks, each pair driven through NestedLoopJoinInner::execute until its right position reaches the end.
// Counters: comparisons (16.8 M per iteration) and pairs found. Target: BIGINT "<" with random keys (about half the
// pairs qualify) at 1 G comparisons/s or more. "==" with few pairs, INTEGER "<" BIGINT, STRING "<" on 20-byte
// strings and a ">" filter over 1024 pairs are reported only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/value.hpp"
#include "execution/nested_loop_join_inner.hpp"
#include "kernels/nested_loop/nested_loop_join.hpp"

using namespace zelkor;

namespace {

constexpr uint64_t N = STANDARD_VECTOR_SIZE;
constexpr uint64_t CHUNKS = 4;

// One key column of N random values, drawn by `draw` from a generator seeded with `seed`.
template <class Draw> DataChunk keyChunk(const LogicalType& type, uint32_t seed, Draw draw) {
    DataChunk chunk;
    chunk.initialize(std::vector<LogicalType>{type});
    std::mt19937_64 random(seed);
    for (uint64_t i = 0; i < N; i++) {
        chunk.setValue(0, i, draw(random));
    }
    chunk.count = N;
    return chunk;
}

std::vector<DataChunk> integerChunks(LogicalTypeId id, int64_t low, int64_t high, uint32_t seed) {
    std::vector<DataChunk> chunks;
    for (uint64_t c = 0; c < CHUNKS; c++) {
        chunks.push_back(keyChunk(id, seed + c, [&](std::mt19937_64& random) {
            const int64_t value = std::uniform_int_distribution<int64_t>(low, high)(random);
            return id == LogicalTypeId::INTEGER ? Value(static_cast<int32_t>(value)) : Value(value);
        }));
    }
    return chunks;
}

// 20-byte strings: a fixed 12-byte head, then 8 random letters, so most pairs compare past the inline prefix.
std::vector<DataChunk> stringChunks(uint32_t seed) {
    std::vector<DataChunk> chunks;
    for (uint64_t c = 0; c < CHUNKS; c++) {
        chunks.push_back(keyChunk(LogicalTypeId::STRING, seed + c, [](std::mt19937_64& random) {
            std::string text = "nested-loop:";
            for (int i = 0; i < 8; i++) {
                text += static_cast<char>('a' + random() % 26);
            }
            return Value(text);
        }));
    }
    return chunks;
}

void joinAllChunks(benchmark::State& state, std::vector<DataChunk>& left, std::vector<DataChunk>& right, Binop binop) {
    const std::vector<Expression> conditions{Expression::generateExpression(binop, 0, 0)};
    SelectionVector leftSel(N);
    SelectionVector rightSel(N);
    uint64_t pairs = 0;
    for (auto _ : state) {
        for (DataChunk& l : left) {
            for (DataChunk& r : right) {
                uint64_t leftPos = 0;
                uint64_t rightPos = 0;
                while (rightPos < r.count) {
                    pairs += NestedLoopJoinInner::execute(leftPos, rightPos, l, r, leftSel, rightSel, conditions);
                }
            }
        }
        benchmark::ClobberMemory();
    }
    const double comparisons = double(CHUNKS * N) * double(CHUNKS * N);
    state.counters["comparisons"] =
        benchmark::Counter(comparisons * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pairs"] = benchmark::Counter(double(pairs) / double(state.iterations()));
}

// Random integer keys from [low, 1000000] on both sides; the left key of type leftType, the right one BIGINT.
void BM_NestedLoopScan(benchmark::State& state, LogicalTypeId leftType, int64_t low, Binop binop) {
    auto left = integerChunks(leftType, low, 1000000, 1);
    auto right = integerChunks(LogicalTypeId::BIGINT, low, 1000000, 100);
    joinAllChunks(state, left, right, binop);
}
BENCHMARK_CAPTURE(BM_NestedLoopScan, BigintLessThan, LogicalTypeId::BIGINT, -1000000, Binop::LT)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NestedLoopScan, BigintEqualsFewPairs, LogicalTypeId::BIGINT, 0, Binop::EQ)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NestedLoopScan, IntegerLessThanBigint, LogicalTypeId::INTEGER, -1000000, Binop::LT)
    ->Unit(benchmark::kMillisecond);

void BM_NestedLoopStringLessThan(benchmark::State& state) {
    auto left = stringChunks(1);
    auto right = stringChunks(100);
    joinAllChunks(state, left, right, Binop::LT);
}
BENCHMARK(BM_NestedLoopStringLessThan)->Unit(benchmark::kMillisecond);

// A further ">" condition over a full batch of 1024 random pairs, about half of which pass.
void BM_NestedLoopFilterGreaterThan(benchmark::State& state) {
    auto left = integerChunks(LogicalTypeId::BIGINT, -1000000, 1000000, 1);
    auto right = integerChunks(LogicalTypeId::BIGINT, -1000000, 1000000, 100);
    std::mt19937 random(7);
    std::vector<sel_t> leftRows(N);
    std::vector<sel_t> rightRows(N);
    for (uint64_t k = 0; k < N; k++) {
        leftRows[k] = random() % N;
        rightRows[k] = random() % N;
    }
    SelectionVector leftSel(N);
    SelectionVector rightSel(N);
    uint64_t leftPos = 0;
    uint64_t rightPos = 0;
    for (auto _ : state) {
        std::copy(leftRows.begin(), leftRows.end(), leftSel.data());
        std::copy(rightRows.begin(), rightRows.end(), rightSel.data());
        benchmark::DoNotOptimize(nestedLoopFilter(left[0].columns[0], right[0].columns[0], N, N, leftPos, rightPos,
                                                  leftSel, rightSel, N, Binop::GT));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * N));
}
BENCHMARK(BM_NestedLoopFilterGreaterThan);

} // namespace
