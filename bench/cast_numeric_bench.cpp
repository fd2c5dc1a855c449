// Throughput of the cast kernels on 1024-row FLAT vectors, one thread.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/vector.hpp"
#include "kernels/cast/vector_cast.hpp"

using namespace zelkor;

namespace {

// Each benchmark fills one source vector from a generator function and passes it with a
// destination type to a shared loop around tryCast. The generators are pure functions of the row
// index, so every run casts the same data. Their ranges are chosen against the destinations used
// here, and a new pairing has to keep to that.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

// Values that every destination below holds, so the loops run without failures.
template <class T> Vector flatOf(const LogicalType& type, T (*valueAt)(uint64_t)) {
    // T is deduced from the generator and must match the storage of `type`, because getData<T>
    // views the vector's memory as T. DECIMAL(18,2) is therefore paired with a generator of
    // int64_t.
    Vector v(type, N);
    for (uint64_t i = 0; i < N; i++) {
        FlatVector::getData<T>(v)[i] = valueAt(i);
    }
    return v;
}

void runCast(benchmark::State& state, Vector& source, const LogicalType& to) {
    Vector result(to, N);
    for (auto _ : state) {
        // Text destinations grow their string heap: start each round from an empty one.
        if (to.getPhysicalType() == PhysicalType::STRING) {
            state.PauseTiming();
            // The pause keeps the new vector's allocation out of the measured time. Other
            // destinations reuse one vector, since each round overwrites its elements.
            result = Vector(to, N);
            state.ResumeTiming();
        }
        // The outcome is kept alive but not checked, so a value that doesn't fit would not stop
        // the benchmark.
        benchmark::DoNotOptimize(VectorOperations::tryCast(source, result, N, nullptr));
        benchmark::DoNotOptimize(result.getData());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * N));
}

// Gives -1000000 to 999999; i = 1 leaves the remainder 435761 and so -564239. The cast comes
// before the subtraction, which would otherwise wrap in unsigned arithmetic.
int32_t smallInteger(uint64_t i) { return int32_t(i * 2654435761u % 2000000) - 1000000; }
// Gives -2000000000 to 1999999999, inside the INTEGER range of about 2147483647 either way.
int64_t bigint(uint64_t i) { return int64_t(i * 2654435761u % 4000000000u) - 2000000000; }
float someFloat(uint64_t i) { return float(i) * 1.37f - 700.0f; }
// Runs from -700000000 to 667751000 at i = 1023, so every value also fits INTEGER.
double someDouble(uint64_t i) { return double(i) * 13.37e5 - 7e8; }
int64_t decimalRaw(uint64_t i) { return int64_t(i * 2654435761u) - 1000000000000; }

void BM_CastIntegerToBigint(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::INTEGER), smallInteger);
    runCast(state, source, LogicalType(LogicalTypeId::BIGINT));
}
BENCHMARK(BM_CastIntegerToBigint);

void BM_CastFloatToDouble(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::FLOAT), someFloat);
    runCast(state, source, LogicalType(LogicalTypeId::DOUBLE));
}
BENCHMARK(BM_CastFloatToDouble);

void BM_CastIdentityInteger(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::INTEGER), smallInteger);
    runCast(state, source, LogicalType(LogicalTypeId::INTEGER));
}
BENCHMARK(BM_CastIdentityInteger);

void BM_CastBigintToInteger(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::BIGINT), bigint);
    runCast(state, source, LogicalType(LogicalTypeId::INTEGER));
}
BENCHMARK(BM_CastBigintToInteger);

void BM_CastDoubleToInteger(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::DOUBLE), someDouble);
    runCast(state, source, LogicalType(LogicalTypeId::INTEGER));
}
BENCHMARK(BM_CastDoubleToInteger);

void BM_CastIntegerToDecimal18_2(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::INTEGER), smallInteger);
    runCast(state, source, LogicalType::createDecimal(18, 2));
}
BENCHMARK(BM_CastIntegerToDecimal18_2);

void BM_CastIntegerToString(benchmark::State& state) {
    Vector source = flatOf(LogicalType(LogicalTypeId::INTEGER), smallInteger);
    runCast(state, source, LogicalType(LogicalTypeId::STRING));
}
BENCHMARK(BM_CastIntegerToString);

void BM_CastDecimalToString(benchmark::State& state) {
    Vector source = flatOf(LogicalType::createDecimal(18, 2), decimalRaw);
    runCast(state, source, LogicalType(LogicalTypeId::STRING));
}
BENCHMARK(BM_CastDecimalToString);

} // namespace
