// Text output of facts: lines of (INTEGER, STRING, DOUBLE) written to a discarded stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/data_chunk.hpp"
#include "function/text_output.hpp"
#include "program/predicate.hpp"

using namespace zelkor;

namespace {

// Fills one chunk with N rows a single time, then has TextOutputBuilder::outputAtoms write that
// same chunk in every iteration, so building the strings and columns stays outside the timed loop.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

void BM_TextOutputIntegerStringDouble(benchmark::State& state) {
    DataChunk chunk;
    chunk.initialize(
        {LogicalType(LogicalTypeId::INTEGER), LogicalType(LogicalTypeId::STRING), LogicalType(LogicalTypeId::DOUBLE)});
    for (uint64_t i = 0; i < N; i++) {
        FlatVector::getData<int32_t>(chunk.columns[0])[i] = int32_t(i * 37);
        FlatVector::getData<ZelkString>(chunk.columns[1])[i] =
            StringVector::addString(chunk.columns[1], "name number " + std::to_string(i));
        // Eighths have an exact binary value: row 3 holds 0.375 and row 8 holds 1.
        FlatVector::getData<double>(chunk.columns[2])[i] = double(i) / 8.0;
    }
    chunk.count = N;
    Predicate predicate("person", 3);
    // The null device drops what it is given, so the loop times formatting and stdio buffering
    // without any disk.
    std::FILE* discard = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        TextOutputBuilder::outputAtoms(chunk, &predicate, discard);
    }
    std::fclose(discard);
    state.SetItemsProcessed(int64_t(state.iterations() * N));
}
BENCHMARK(BM_TextOutputIntegerStringDouble);

} // namespace
