// Throughput of the comparison kernels on 1024-row FLAT chunks, one thread. Values are random, so
// about half the rows pass and a branch on the outcome would mispredict.
// Targets: BIGINT against BIGINT (CONSTANT into a true selection, FLAT with both outputs) 1 G rows/s;
// INTEGER against BIGINT and BIGINT against DOUBLE 300 M rows/s. STRING and DECIMAL are reported only.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/vector.hpp"
#include "kernels/comparison/vector_comparison.hpp"

using namespace zelkor;

namespace {

// Each benchmark builds two operand columns from fixed seeds, then times one comparison kernel
// that sorts row numbers into selection vectors. Most go through a shared loop that asks for both
// the passing and the failing rows; the constant case asks for the passing rows alone. The
// operands and the output selections are allocated before timing and reused, so each iteration
// repeats the same comparison on the same data.
constexpr uint64_t N = STANDARD_VECTOR_SIZE;

// T must match the storage of `type`. The fixed seed makes the column repeatable, and the two
// columns of a pair use different seeds so that their values are unrelated.
template <class T> Vector randomFlat(LogicalType type, T low, T high, uint32_t seed) {
    Vector v(std::move(type), N);
    std::mt19937_64 random(seed);
    T* data = FlatVector::getData<T>(v);
    for (uint64_t i = 0; i < N; i++) {
        // The choice is made at compile time because the standard allows each distribution just
        // its own kind of type. Ranges differ slightly: the real one excludes `high`, the integer
        // one includes it.
        if constexpr (std::is_floating_point_v<T>) {
            data[i] = std::uniform_real_distribution<T>(low, high)(random);
        } else {
            data[i] = std::uniform_int_distribution<T>(low, high)(random);
        }
    }
    return v;
}

template <class T> Vector constantOf(LogicalType type, T value) {
    Vector v(std::move(type), 1);
    FlatVector::getData<T>(v)[0] = value;
    // The value goes into slot 0 first; marking the vector CONSTANT then lets that one slot stand
    // for every row, which is why a capacity of 1 is enough.
    v.setVectorType(VectorType::CONSTANT);
    return v;
}

void rowsPerSecond(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations() * N)); }

void BM_CompareBigintGreaterThanConstantTrueSel(benchmark::State& state) {
    // Of the 2001 possible values 1000 are above 0, so just under half the rows pass.
    Vector left = randomFlat<int64_t>(LogicalTypeId::BIGINT, -1000, 1000, 1);
    Vector right = constantOf<int64_t>(LogicalTypeId::BIGINT, 0);
    SelectionVector trueSel(N);
    for (auto _ : state) {
        benchmark::DoNotOptimize(VectorOperations::greaterThan(left, right, nullptr, N, &trueSel));
        benchmark::ClobberMemory();
    }
    rowsPerSecond(state);
}
BENCHMARK(BM_CompareBigintGreaterThanConstantTrueSel);

// Both outputs of a FLAT pair, with the given left and right columns.
void compareFlatBothOutputs(benchmark::State& state, Vector& left, Vector& right) {
    // Each selection has room for N rows because a single outcome could take the whole chunk.
    SelectionVector trueSel(N);
    SelectionVector falseSel(N);
    unsigned long long falseCount = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VectorOperations::greaterThan(left, right, nullptr, N, &trueSel, &falseSel, falseCount));
        benchmark::ClobberMemory();
    }
    rowsPerSecond(state);
}

void BM_CompareBigintGreaterThanFlatBothOutputs(benchmark::State& state) {
    Vector left = randomFlat<int64_t>(LogicalTypeId::BIGINT, -1000, 1000, 2);
    Vector right = randomFlat<int64_t>(LogicalTypeId::BIGINT, -1000, 1000, 3);
    compareFlatBothOutputs(state, left, right);
}
BENCHMARK(BM_CompareBigintGreaterThanFlatBothOutputs);

void BM_CompareIntegerGreaterThanBigintBothOutputs(benchmark::State& state) {
    // Both sides share the range -1000 to 1000, so the outcome stays as mixed as in the BIGINT
    // pair and the difference lies in the operand widths.
    Vector left = randomFlat<int32_t>(LogicalTypeId::INTEGER, -1000, 1000, 4);
    Vector right = randomFlat<int64_t>(LogicalTypeId::BIGINT, -1000, 1000, 5);
    compareFlatBothOutputs(state, left, right);
}
BENCHMARK(BM_CompareIntegerGreaterThanBigintBothOutputs);

void BM_CompareBigintGreaterThanDoubleBothOutputs(benchmark::State& state) {
    Vector left = randomFlat<int64_t>(LogicalTypeId::BIGINT, -1000, 1000, 6);
    Vector right = randomFlat<double>(LogicalTypeId::DOUBLE, -1000.0, 1000.0, 7);
    compareFlatBothOutputs(state, left, right);
}
BENCHMARK(BM_CompareBigintGreaterThanDoubleBothOutputs);

void BM_CompareUbigintGreaterThanBigintBothOutputs(benchmark::State& state) {
    // Both columns span their full type, so plain C++ conversion would give wrong answers: for 5
    // against -1, the -1 would turn into 18446744073709551615. Compared by value, about seven
    // eighths of the rows pass, since half the right values are negative and half the left ones
    // exceed the BIGINT maximum.
    Vector left = randomFlat<uint64_t>(LogicalTypeId::UBIGINT, 0, ~uint64_t(0), 8);
    Vector right = randomFlat<int64_t>(LogicalTypeId::BIGINT, INT64_MIN, INT64_MAX, 9);
    compareFlatBothOutputs(state, left, right);
}
BENCHMARK(BM_CompareUbigintGreaterThanBigintBothOutputs);

// Half the rows equal; lengths of 4 to 20 bytes, so both inline and pointed-to strings.
void BM_CompareStringEqualsBothOutputs(benchmark::State& state) {
    Vector left(LogicalTypeId::STRING, N);
    Vector right(LogicalTypeId::STRING, N);
    std::mt19937 random(10);
    for (uint64_t i = 0; i < N; i++) {
        // Six fixed characters, one to eight digits and zero to seven fillers make 7 to 21 bytes.
        const std::string text = "value-" + std::to_string(random() % 100000000) + std::string(random() % 8, 'x');
        FlatVector::getData<ZelkString>(left)[i] = StringVector::addString(left, text);
        // An unequal pair differs by one trailing byte, so its lengths differ while the shorter
        // text is a prefix of the longer.
        FlatVector::getData<ZelkString>(right)[i] = StringVector::addString(right, random() % 2 ? text : text + "y");
    }
    SelectionVector trueSel(N);
    SelectionVector falseSel(N);
    unsigned long long falseCount = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VectorOperations::equals(left, right, nullptr, N, &trueSel, &falseSel, falseCount));
        benchmark::ClobberMemory();
    }
    rowsPerSecond(state);
}
BENCHMARK(BM_CompareStringEqualsBothOutputs);

// DECIMAL(18,2) against INTEGER, over every other row of the chunk.
void BM_CompareDecimalGreaterThanIntegerSelected(benchmark::State& state) {
    // The bounds are unscaled: 100000 at scale 2 is 1000.00, which lines the column up with the
    // INTEGER range on the right.
    Vector left = randomFlat<int64_t>(LogicalType::createDecimal(18, 2), -100000, 100000, 11);
    Vector right = randomFlat<int32_t>(LogicalTypeId::INTEGER, -1000, 1000, 12);
    SelectionVector sel(N / 2);
    for (uint64_t i = 0; i < N / 2; i++) {
        // Picks rows 0, 2, 4 and so on up to 1022, inside the chunk.
        sel.set(i, sel_t(2 * i));
    }
    SelectionVector trueSel(N);
    SelectionVector falseSel(N);
    unsigned long long falseCount = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VectorOperations::greaterThan(left, right, &sel, N / 2, &trueSel, &falseSel, falseCount));
        benchmark::ClobberMemory();
    }
    // Just the selected rows count as work, so the shared helper, which reports N, doesn't fit
    // here.
    state.SetItemsProcessed(int64_t(state.iterations() * (N / 2)));
}
BENCHMARK(BM_CompareDecimalGreaterThanIntegerSelected);

} // namespace
