// Throughput of the text <-> number conversions, one thread, over 1024-row FLAT vectors:
// each benchmark runs the per-value function in the loop that a cast kernel runs, reading
// the source vector's elements and writing the destination vector's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/vector.hpp"
#include "kernels/cast/string_cast.hpp"

using namespace zelkor;

namespace {

// Parsing benchmarks build a column of texts and time the loop that turns each into a number;
// formatting benchmarks build a column of numbers and time the reverse. The data comes from a
// deterministic mix of the row index, shaped by each benchmark to set the length, sign and spread
// of the values. Columns are built before timing starts. Two templates hold the loops, except that
// the DECIMAL parser has its own because its call takes a precision and a scale.
constexpr uint64_t ROWS = STANDARD_VECTOR_SIZE;

void rowsPerSecond(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations() * ROWS)); }

// `generate` maps a row index to the text of that row. The element pointer is taken once and used
// while addString adds text to the same column.
template <class Generate> Vector stringColumn(Generate generate) {
    Vector column(LogicalType(LogicalTypeId::STRING), ROWS);
    auto* strings = FlatVector::getData<ZelkString>(column);
    for (uint64_t i = 0; i < ROWS; i++) {
        strings[i] = StringVector::addString(column, generate(i));
    }
    return column;
}

// T must match the storage behind `id`, since the elements are written through a T pointer.
template <class T, class Generate> Vector numericColumn(LogicalTypeId id, Generate generate) {
    Vector column(LogicalType(id), ROWS);
    auto* values = FlatVector::getData<T>(column);
    for (uint64_t i = 0; i < ROWS; i++) {
        values[i] = static_cast<T>(generate(i));
    }
    return column;
}

// Unsigned multiplication wraps modulo 2^64, and the odd factor gives different rows different
// results. Adding 1 keeps row 0 from yielding 0. A low bit of the product depends on just the
// index bits at or below it, so callers mostly shift right to use the better mixed upper bits.
uint64_t scramble(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ULL; }

// STRING -> D: the kernel copies each 24-byte string and parses the copy.
template <class D> void parseColumn(benchmark::State& state, Vector& source, LogicalTypeId destinationId) {
    Vector destination{LogicalType(destinationId), ROWS};
    const auto* strings = FlatVector::getData<ZelkString>(source);
    auto* values = FlatVector::getData<D>(destination);
    for (auto _ : state) {
        for (uint64_t i = 0; i < ROWS; i++) {
            const ZelkString text = strings[i];
            D value;
            if (!StringCast::tryParse<D>(text.c_str(), text.getLength(), value)) {
                // A failed parse stores the lowest finite value of D, so the element is always set
                // even if the parser left `value` untouched.
                value = std::numeric_limits<D>::lowest();
            }
            values[i] = value;
        }
        // Exposing the pointer and then clobbering memory makes the stores count as used, so the
        // loop can't be removed.
        benchmark::DoNotOptimize(values);
        benchmark::ClobberMemory();
    }
    rowsPerSecond(state);
}

void BM_StringCastParseInteger(benchmark::State& state) {
    // 1 to 7 digits, a tenth of them negative.
    Vector source = stringColumn([](uint64_t i) {
        const uint64_t r = scramble(i);
        // The remainder, 0 to 9999999, is divided by 1 to 1000, which spreads the lengths: 1234567
        // divided by 1000 leaves 1234. A plain remainder would nearly always have six or seven
        // digits.
        const int64_t magnitude = static_cast<int64_t>((r >> 20) % 10000000 / (1 + (r >> 8) % 1000));
        return std::to_string(i % 10 == 0 ? -magnitude : magnitude);
    });
    parseColumn<int32_t>(state, source, LogicalTypeId::INTEGER);
}
BENCHMARK(BM_StringCastParseInteger);

void BM_StringCastParseBigint(benchmark::State& state) {
    // The signed shift keeps the sign and leaves 56 bits, so texts have up to 17 digits and about
    // half are negative.
    Vector source = stringColumn([](uint64_t i) { return std::to_string(static_cast<int64_t>(scramble(i)) >> 8); });
    parseColumn<int64_t>(state, source, LogicalTypeId::BIGINT);
}
BENCHMARK(BM_StringCastParseBigint);

void BM_StringCastParseDouble(benchmark::State& state) {
    // The same text in every row gives the parser one repeated path, a baseline for the mixed
    // benchmark below.
    Vector source = stringColumn([](uint64_t) { return std::string("123.456"); });
    parseColumn<double>(state, source, LogicalTypeId::DOUBLE);
}
BENCHMARK(BM_StringCastParseDouble);

void BM_StringCastParseDoubleMixed(benchmark::State& state) {
    Vector source = stringColumn([](uint64_t i) {
        const uint64_t r = scramble(i);
        // The fraction isn't padded: 5 gives ".5", not ".005". Texts run from 3 to 9 characters,
        // so digit counts change from row to row.
        return std::to_string((r >> 40) % 100000) + "." + std::to_string((r >> 10) % 1000);
    });
    parseColumn<double>(state, source, LogicalTypeId::DOUBLE);
}
BENCHMARK(BM_StringCastParseDoubleMixed);

void BM_StringCastParseDecimal(benchmark::State& state) {
    Vector source = stringColumn([](uint64_t i) {
        const uint64_t r = scramble(i);
        // Fractions of 10 to 99 always have two digits and match scale 2 exactly, so no value
        // needs rounding or filling up: "1234.56" stands for the unscaled 123456.
        return std::to_string((r >> 40) % 1000000) + "." + std::to_string(10 + (r >> 10) % 90);
    });
    // The type is built here because a LogicalTypeId alone, as parseColumn takes it, carries no
    // precision or scale.
    Vector destination{LogicalType::createDecimal(18, 2), ROWS};
    const auto* strings = FlatVector::getData<ZelkString>(source);
    auto* values = FlatVector::getData<int64_t>(destination);
    for (auto _ : state) {
        for (uint64_t i = 0; i < ROWS; i++) {
            const ZelkString text = strings[i];
            int64_t value;
            if (!StringCast::tryParseDecimal<int64_t>(text.c_str(), text.getLength(), 18, 2, value)) {
                value = std::numeric_limits<int64_t>::min();
            }
            values[i] = value;
        }
        benchmark::DoNotOptimize(values);
        benchmark::ClobberMemory();
    }
    rowsPerSecond(state);
}
BENCHMARK(BM_StringCastParseDecimal);

// X -> STRING: a fresh string storage per vector, as a kernel writing a new result sees it.
template <class T, class Format> void formatColumn(benchmark::State& state, const Vector& source, Format format) {
    Vector destination(LogicalType(LogicalTypeId::STRING), ROWS);
    const auto* values = FlatVector::getData<T>(source);
    auto* strings = FlatVector::getData<ZelkString>(destination);
    for (auto _ : state) {
        // This reset is part of the measured time. The element pointer taken above stays in use
        // across it, and the previous round's strings are overwritten without being read.
        destination.setAuxiliary(nullptr);
        for (uint64_t i = 0; i < ROWS; i++) {
            strings[i] = format(values[i], destination);
        }
        benchmark::DoNotOptimize(strings);
        benchmark::ClobberMemory();
    }
    rowsPerSecond(state);
}

void BM_StringCastFormatInteger(benchmark::State& state) {
    // The shift runs through 0 to 30 as i grows, since 7 and 31 share no factor. Shift 0 keeps the
    // full INTEGER range and shift 30 leaves -2 to 1, so short and long texts of both signs occur.
    Vector source = numericColumn<int32_t>(
        LogicalTypeId::INTEGER, [](uint64_t i) { return static_cast<int32_t>(scramble(i) >> 32) >> ((i * 7) % 31); });
    formatColumn<int32_t>(state, source, [](int32_t v, Vector& out) { return StringCast::formatInteger(v, out); });
}
BENCHMARK(BM_StringCastFormatInteger);

void BM_StringCastFormatBigint(benchmark::State& state) {
    // Shifts of 0 to 62 do the same for 64 bits, down to values of -2 to 1.
    Vector source = numericColumn<int64_t>(
        LogicalTypeId::BIGINT, [](uint64_t i) { return static_cast<int64_t>(scramble(i)) >> ((i * 13) % 63); });
    formatColumn<int64_t>(state, source, [](int64_t v, Vector& out) { return StringCast::formatInteger(v, out); });
}
BENCHMARK(BM_StringCastFormatBigint);

void BM_StringCastFormatDecimal(benchmark::State& state) {
    // DECIMAL(9,2) values of every size.
    Vector source = numericColumn<int32_t>(LogicalTypeId::INTEGER, [](uint64_t i) {
        // The remainder is taken before the shift, so the value has at most nine digits. Shifts of
        // 0 to 28 shrink it; at 28 it is 0 to 3, and 3 at scale 2 reads as 0.03.
        return static_cast<int32_t>(static_cast<int64_t>(scramble(i) >> 34) % 1000000000 >> ((i * 7) % 29));
    });
    formatColumn<int32_t>(state, source,
                          [](int32_t v, Vector& out) { return StringCast::formatDecimal<int32_t>(v, 2, out); });
}
BENCHMARK(BM_StringCastFormatDecimal);

void BM_StringCastFormatDecimalBigint(benchmark::State& state) {
    // DECIMAL(18,4): mostly texts too long to stay inline.
    Vector source = numericColumn<int64_t>(LogicalTypeId::BIGINT, [](uint64_t i) {
        // Since 5 divides 40, the shifts are the multiples of 5 from 0 to 35. The largest leaves
        // at most 29103830, which is 2910.3830 at scale 4.
        return static_cast<int64_t>(scramble(i) >> 4) % 1000000000000000000LL >> ((i * 5) % 40);
    });
    formatColumn<int64_t>(state, source,
                          [](int64_t v, Vector& out) { return StringCast::formatDecimal<int64_t>(v, 4, out); });
}
BENCHMARK(BM_StringCastFormatDecimalBigint);

void BM_StringCastFormatDate(benchmark::State& state) {
    // 1900 to 2100.
    Vector source = numericColumn<int32_t>(
        LogicalTypeId::DATE, [](uint64_t i) { return static_cast<int32_t>(scramble(i) % 73000) - 25567; });
    formatColumn<int32_t>(state, source, [](int32_t v, Vector& out) { return StringCast::formatDate(v, out); });
}
BENCHMARK(BM_StringCastFormatDate);

void BM_StringCastFormatTimestamp(benchmark::State& state) {
    Vector source = numericColumn<int64_t>(LogicalTypeId::TIMESTAMP, [](uint64_t i) {
        // The date benchmark's span in microseconds: 73000 days and an offset of 25567 days, each
        // times 86400 seconds and 1000000.
        return static_cast<int64_t>(scramble(i) % 6307200000000000ULL) - 2208988800000000LL;
    });
    formatColumn<int64_t>(state, source, [](int64_t v, Vector& out) { return StringCast::formatTimestamp(v, out); });
}
BENCHMARK(BM_StringCastFormatTimestamp);

void BM_StringCastFormatDouble(benchmark::State& state) {
    Vector source = numericColumn<double>(LogicalTypeId::DOUBLE, [](uint64_t i) {
        const uint64_t r = scramble(i);
        // Keeping 53 bits makes the conversion to double exact. The quotient is at least 0 and
        // below 1, so 0.75 becomes 500000, and the results cover -1000000 up to but not including
        // 1000000.
        return static_cast<double>(r >> 11) / static_cast<double>(1ULL << 53) * 2000000.0 - 1000000.0;
    });
    formatColumn<double>(state, source, [](double v, Vector& out) { return StringCast::formatFloat(v, out); });
}
BENCHMARK(BM_StringCastFormatDouble);

void BM_StringCastFormatFloat(benchmark::State& state) {
    Vector source = numericColumn<float>(LogicalTypeId::FLOAT, [](uint64_t i) {
        const uint64_t r = scramble(i);
        // The 24 bits kept give 0 to 16777215, so values reach about 16777.215. The division is
        // done in double and rounded once to float.
        return static_cast<float>(static_cast<double>(r >> 40) / 1000.0);
    });
    formatColumn<float>(state, source, [](float v, Vector& out) { return StringCast::formatFloat(v, out); });
}
BENCHMARK(BM_StringCastFormatFloat);

} // namespace
