// Aggregate state updates: one 1024-row chunk folded into 1024 row states per iteration.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/vector.hpp"
#include "function/aggregate_functions.hpp"
#include "function/function.hpp"
#include "rowformat/row_layout.hpp"

using namespace zelkor;

namespace {

// A shared routine asks a function generator for its BIGINT aggregate, lays out one state per row
// in a plain buffer, initialises the states and then times repeated updates from a single input
// chunk. The states are never reset, so each iteration builds on the one before. The benchmarks
// differ just in the generator they pass.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

void foldIntoRowStates(benchmark::State& state, FunctionGenerator&& generator) {
    auto function = generator.getFunction({LogicalType(LogicalTypeId::BIGINT)});
    // `function` keeps ownership; this pointer and the layout built from it are used while it is
    // in scope.
    auto* aggregate = static_cast<AggregateFunction*>(function.get());
    RowLayout layout;
    layout.initialize({aggregate}, {aggregate->stateSize()}, true);
    // Words of 8 bytes align the start of the buffer. The byte count is turned into words plus one
    // spare: a row width of 16 gives 2049.
    std::vector<uint64_t> rows(layout.getRowWidth() * N / 8 + 1);
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), N);
    // Rows in a scattered order, as a hash table hands them out.
    for (uint64_t i = 0; i < N; i++) {
        // 389 is odd and N a power of two, so each input row gets a state of its own; i = 3 goes
        // to row 143.
        FlatVector::getData<uint64_t>(addresses)[i] =
            reinterpret_cast<uint64_t>(rows.data()) + ((i * 389) % N) * layout.getRowWidth();
    }
    AggregateFunction::initStates(layout, addresses, SelectionVector(), N);
    Vector input(LogicalType(LogicalTypeId::BIGINT), N);
    for (uint64_t i = 0; i < N; i++) {
        FlatVector::getData<int64_t>(input)[i] = int64_t(i * 7);
    }
    for (auto _ : state) {
        AggregateFunction::updateStates(layout, addresses, input, N, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * N));
}

void BM_SumBigintIntoRowStates(benchmark::State& state) { foldIntoRowStates(state, SumFunc()); }
BENCHMARK(BM_SumBigintIntoRowStates);

void BM_CountIntoRowStates(benchmark::State& state) { foldIntoRowStates(state, CountFunc()); }
BENCHMARK(BM_CountIntoRowStates);

// Each state sees the same value every round, so its minimum is settled after the first.
void BM_MinBigintIntoRowStates(benchmark::State& state) { foldIntoRowStates(state, MinFunc()); }
BENCHMARK(BM_MinBigintIntoRowStates);

void BM_AvgBigintIntoRowStates(benchmark::State& state) { foldIntoRowStates(state, AvgFunc()); }
BENCHMARK(BM_AvgBigintIntoRowStates);

} // namespace
