// Throughput of the columnar core's whole-vector operations on 1024-row vectors.
#include <benchmark/benchmark.h>

#include <string>

#include "core/chunk_collection.hpp"
#include "core/data_chunk.hpp"
#include "core/vector.hpp"
#include "core/vector_operations.hpp"

using namespace zelkor;

namespace {

// The benchmarks time hashing, copying, flattening, string insertion and chunk appends, each in
// its own loop. Small helpers supply a BIGINT column and a scattered selection, which also serves
// to build dictionary vectors. Inputs that an operation leaves alone are built once before timing,
// while a vector that the operation converts is made anew in each iteration. Throughput is
// reported from the rows actually handled, which is fewer than a full vector for the selected
// copy.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

Vector flatBigints() {
    Vector v(LogicalType(LogicalTypeId::BIGINT), N);
    for (uint64_t i = 0; i < N; i++) {
        // The index is 64 bits wide, so the product doesn't wrap; the largest is 2715487783503.
        // Row 0 holds 0.
        FlatVector::getData<int64_t>(v)[i] = int64_t(i * 2654435761u);
    }
    return v;
}

SelectionVector scatteredSelection(uint64_t count) {
    SelectionVector sel(count);
    for (uint64_t i = 0; i < count; i++) {
        // The factor 37 is odd and N is a power of two, so up to N entries name different rows.
        // Entry 27 selects row 999 and entry 28 wraps from 1036 to row 12.
        sel.set(i, sel_t((i * 37) % N));
    }
    return sel;
}

void rowsPerSecond(benchmark::State& state, uint64_t rows) {
    state.SetItemsProcessed(int64_t(state.iterations() * rows));
}

void BM_HashFlatBigint(benchmark::State& state) {
    Vector input = flatBigints();
    Vector hashes(LogicalType(LogicalTypeId::HASH), N);
    for (auto _ : state) {
        VectorOperations::hash(input, hashes, N);
        benchmark::DoNotOptimize(FlatVector::getData<uint64_t>(hashes));
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_HashFlatBigint);

void BM_CombineHashFlat(benchmark::State& state) {
    Vector input = flatBigints();
    Vector hashes(LogicalType(LogicalTypeId::HASH), N);
    // The hashes need a value before they can be combined with anything. From then on each round
    // folds the column into the output of the round before.
    VectorOperations::hash(input, hashes, N);
    for (auto _ : state) {
        VectorOperations::combineHash(hashes, input, N);
        benchmark::DoNotOptimize(FlatVector::getData<uint64_t>(hashes));
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_CombineHashFlat);

void BM_CombineHashDictionary(benchmark::State& state) {
    // A dictionary vector reads its base through the selection: row 1 here is row 37 of the base.
    // The kernel thus meets an indirection and a scattered access order that the flat case lacks.
    Vector input(flatBigints(), scatteredSelection(N), N);
    Vector hashes(LogicalType(LogicalTypeId::HASH), N);
    VectorOperations::hash(input, hashes, N);
    for (auto _ : state) {
        VectorOperations::combineHash(hashes, input, N);
        benchmark::DoNotOptimize(FlatVector::getData<uint64_t>(hashes));
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_CombineHashDictionary);

void BM_HashString20(benchmark::State& state) {
    Vector input(LogicalType(LogicalTypeId::STRING), N);
    for (uint64_t i = 0; i < N; i++) {
        std::string text = "customer-" + std::to_string(1000000000 + i);
        // Nine characters and ten digits make 19 bytes, so the cut at 20 keeps the whole text.
        // Rows differ in their last four digits at most.
        FlatVector::getData<ZelkString>(input)[i] = StringVector::addString(input, text.substr(0, 20));
    }
    Vector hashes(LogicalType(LogicalTypeId::HASH), N);
    for (auto _ : state) {
        VectorOperations::hash(input, hashes, N);
        benchmark::DoNotOptimize(FlatVector::getData<uint64_t>(hashes));
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_HashString20);

void BM_CopyFlatBigint(benchmark::State& state) {
    Vector input = flatBigints();
    Vector target(LogicalType(LogicalTypeId::BIGINT), N);
    for (auto _ : state) {
        VectorOperations::copy(input, target, N, 0, 0);
        benchmark::DoNotOptimize(FlatVector::getData<int64_t>(target));
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_CopyFlatBigint);

void BM_CopySelected512(benchmark::State& state) {
    Vector input = flatBigints();
    SelectionVector sel = scatteredSelection(512);
    Vector target(LogicalType(LogicalTypeId::BIGINT), N);
    for (auto _ : state) {
        // The selection makes this a gather from rows 0, 37, 74 and so on, where the flat copy
        // above reads in sequence.
        VectorOperations::copy(input, target, sel, 512, 0, 0);
        benchmark::DoNotOptimize(FlatVector::getData<int64_t>(target));
    }
    rowsPerSecond(state, 512);
}
BENCHMARK(BM_CopySelected512);

void BM_NormalifyConstant(benchmark::State& state) {
    Vector constant(Value(int64_t(7)));
    for (auto _ : state) {
        // Flattening changes the vector itself, so each round starts from a new copy of the
        // constant; a second call on the same vector would find it already flat. The copy's cost
        // is part of the result.
        Vector v(constant);
        v.normalify(N);
        benchmark::DoNotOptimize(v.getData());
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_NormalifyConstant);

void BM_NormalifySequence(benchmark::State& state) {
    for (auto _ : state) {
        Vector v(LogicalType(LogicalTypeId::BIGINT), false, false);
        // The sequence is set up again each round for the same reason: the flattened vector is no
        // longer a sequence.
        v.sequence(3, 5);
        v.normalify(N);
        benchmark::DoNotOptimize(v.getData());
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_NormalifySequence);

void BM_NormalifyDictionary(benchmark::State& state) {
    Vector base = flatBigints();
    SelectionVector sel = scatteredSelection(N);
    for (auto _ : state) {
        // The base and the selection are shared by all rounds; building the dictionary over them
        // is timed along with the flattening.
        Vector v(base, sel, N);
        v.normalify(N);
        benchmark::DoNotOptimize(v.getData());
    }
    rowsPerSecond(state, N);
}
BENCHMARK(BM_NormalifyDictionary);

void addStrings(benchmark::State& state, uint64_t length) {
    std::string text(length, 'x');
    Vector v(LogicalType(LogicalTypeId::STRING), N);
    uint64_t added = 0;
    for (auto _ : state) {
        // A fresh vector now and then keeps the heap from growing without bound;
        // its cost is amortised over many rounds.
        if (added % (256 * N) == 0) {
            // Since `added` starts at 0 and grows by N, this runs in the first round and then
            // every 256 rounds, or 262144 strings. With 20 bytes each that is about 5 MiB of text
            // between resets.
            v = Vector(LogicalType(LogicalTypeId::STRING), N);
        }
        // Fetched in each round, because replacing the vector above also replaces its element
        // array.
        ZelkString* out = FlatVector::getData<ZelkString>(v);
        for (uint64_t i = 0; i < N; i++) {
            out[i] = StringVector::addString(v, text.data(), length);
        }
        benchmark::DoNotOptimize(out);
        added += N;
    }
    state.SetItemsProcessed(int64_t(added));
}

void BM_AddString20(benchmark::State& state) { addStrings(state, 20); }
BENCHMARK(BM_AddString20);

void BM_AddStringInline(benchmark::State& state) { addStrings(state, 8); }
BENCHMARK(BM_AddStringInline);

// Arg: chunks kept before the collection is reset. 16 keeps the rows in cache and
// measures the append itself; 1024 (24 MiB of rows) is bound by memory bandwidth.
void BM_ChunkCollectionAppend(benchmark::State& state) {
    const uint64_t keptChunks = uint64_t(state.range(0));
    DataChunk chunk;
    // The column order must agree with the element types written below, which view each column's
    // memory directly.
    chunk.initialize(std::vector<LogicalType>{LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::INTEGER),
                                              LogicalType(LogicalTypeId::DOUBLE)});
    for (uint64_t i = 0; i < N; i++) {
        FlatVector::getData<int64_t>(chunk.columns[0])[i] = int64_t(i);
        FlatVector::getData<int32_t>(chunk.columns[1])[i] = int32_t(i);
        FlatVector::getData<double>(chunk.columns[2])[i] = double(i);
    }
    // Writing through the column pointers doesn't touch the row count, so it has to be set before
    // the chunk is appended.
    chunk.count = N;
    uint64_t appended = 0;
    ChunkCollection collection;
    for (auto _ : state) {
        collection.append(chunk);
        appended += N;
        // The reset falls inside the timed loop, so its cost is spread over the appends since the
        // last one. The collection starts the next round empty.
        if (collection.chunks.size() >= keptChunks) {
            collection.reset();
        }
    }
    state.SetItemsProcessed(int64_t(appended));
}
BENCHMARK(BM_ChunkCollectionAppend)->Arg(16)->Arg(1024);

} // namespace
