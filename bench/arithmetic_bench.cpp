// Throughput of the arithmetic kernels over 1024-row FLAT chunks on one thread.
// Targets: BIGINT + BIGINT -> BIGINT at 1 G rows/s or more; INTEGER + INTEGER -> BIGINT
// and INTEGER + DOUBLE -> DOUBLE at 300 M rows/s or more. Division, modulo and the
// DECIMAL result are reported without a target. Run: scripts/bench.sh --benchmark_filter=Arith
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/vector.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

using namespace zelkor;

namespace {

// Each benchmark names one kernel and three logical types and passes them to a shared runner. The
// runner builds both input columns and the result vector before the timed loop, so the loop holds
// just the kernel call and the barriers that keep its writes. Every iteration reads the same
// inputs and writes over the same result vector.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

// A FLAT chunk of varied values of the type's storage, none of them zero.
Vector flatColumn(const LogicalType& type, uint64_t seed) {
    Vector v(type, N);
    for (uint64_t i = 0; i < N; i++) {
        // The value lies in 1 to 100000, so it fits INTEGER and is never a zero divisor. For i =
        // 0, seed 1 gives 35763 and seed 7 gives 35769: within a row the right value is 6 above
        // the left, unless the modulus wraps between them.
        const uint64_t x = ((i + 1) * 2654435761u + seed) % 100000 + 1;
        switch (type.getPhysicalType()) {
        case PhysicalType::INTEGER: FlatVector::getData<int32_t>(v)[i] = int32_t(x); break;
        case PhysicalType::BIGINT: FlatVector::getData<int64_t>(v)[i] = int64_t(x); break;
        // Converting before the division keeps the fraction: 35769 becomes about 5109.857.
        case PhysicalType::DOUBLE: FlatVector::getData<double>(v)[i] = double(x) / 7; break;
        // A storage type without a case of its own gets the byte 1 throughout, so no element is
        // zero whatever its width, but all rows hold the same value.
        default: std::memset(v.getData(), 1, N * getPhysicalTypeSize(type.getPhysicalType())); break;
        }
    }
    return v;
}

// OP is a template argument, so the kernel is fixed at compile time, and its parameter list
// selects the overload if the name has several.
template <void (*OP)(Vector&, Vector&, Vector&, uint64_t)>
void runArithmetic(benchmark::State& state, const LogicalType& leftType, const LogicalType& rightType,
                   const LogicalType& resultType) {
    Vector left = flatColumn(leftType, 1);
    Vector right = flatColumn(rightType, 7);
    Vector result(resultType, N);
    for (auto _ : state) {
        OP(left, right, result, N);
        // The pointer escapes here and the clobber below counts as a read of all memory, so the
        // compiler can't drop the kernel's writes as unused.
        benchmark::DoNotOptimize(result.getData());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * N));
}

const LogicalType INTEGER_T(LogicalTypeId::INTEGER);
const LogicalType BIGINT_T(LogicalTypeId::BIGINT);
const LogicalType DOUBLE_T(LogicalTypeId::DOUBLE);

void BM_ArithSumBigintBigintToBigint(benchmark::State& state) {
    runArithmetic<VectorOperations::sum>(state, BIGINT_T, BIGINT_T, BIGINT_T);
}
void BM_ArithSumIntegerIntegerToBigint(benchmark::State& state) {
    runArithmetic<VectorOperations::sum>(state, INTEGER_T, INTEGER_T, BIGINT_T);
}
void BM_ArithSumIntegerDoubleToDouble(benchmark::State& state) {
    runArithmetic<VectorOperations::sum>(state, INTEGER_T, DOUBLE_T, DOUBLE_T);
}
void BM_ArithDivisionBigintIntegerToBigint(benchmark::State& state) {
    runArithmetic<VectorOperations::division>(state, BIGINT_T, INTEGER_T, BIGINT_T);
}
void BM_ArithModuloIntegerIntegerToBigint(benchmark::State& state) {
    runArithmetic<VectorOperations::modulo>(state, INTEGER_T, INTEGER_T, BIGINT_T);
}
void BM_ArithSumBigintIntegerToDecimal(benchmark::State& state) {
    runArithmetic<VectorOperations::sum>(state, BIGINT_T, INTEGER_T, LogicalType::createDecimal(18, 2));
}
void BM_ArithDotDecimalDecimalToDecimal(benchmark::State& state) {
    runArithmetic<VectorOperations::dot>(state, LogicalType::createDecimal(18, 2), LogicalType::createDecimal(18, 2),
                                         LogicalType::createDecimal(18, 4));
}
void BM_ArithDivisionDecimalToDecimal(benchmark::State& state) {
    runArithmetic<VectorOperations::division>(state, LogicalType::createDecimal(18, 2),
                                              LogicalType::createDecimal(9, 1), LogicalType::createDecimal(18, 2));
}

} // namespace

BENCHMARK(BM_ArithSumBigintBigintToBigint);
BENCHMARK(BM_ArithSumIntegerIntegerToBigint);
BENCHMARK(BM_ArithSumIntegerDoubleToDouble);
BENCHMARK(BM_ArithDivisionBigintIntegerToBigint);
BENCHMARK(BM_ArithModuloIntegerIntegerToBigint);
BENCHMARK(BM_ArithSumBigintIntegerToDecimal);
BENCHMARK(BM_ArithDotDecimalDecimalToDecimal);
BENCHMARK(BM_ArithDivisionDecimalToDecimal);
