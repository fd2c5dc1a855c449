// "&like" matching over whole chunks of strings.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/vector.hpp"
#include "function/string_like.hpp"

using namespace zelkor;

namespace {

constexpr uint64_t N = STANDARD_VECTOR_SIZE;

// Chunks of strings of `length` random lowercase bytes; every 16th holds the needle in its middle.
Vector strings(uint64_t length, const std::string& needle, uint32_t seed) {
    Vector v(LogicalType(LogicalTypeId::STRING), N);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (uint64_t i = 0; i < N; i++) {
        std::string s(length, ' ');
        for (char& c : s) {
            c = static_cast<char>(letter(random));
        }
        if (i % 16 == 0 && !needle.empty() && needle.size() <= length) {
            s.replace(length / 2 - needle.size() / 2, needle.size(), needle);
        }
        FlatVector::getData<ZelkString>(v)[i] = StringVector::addString(v, s);
    }
    return v;
}

// One iteration matches 1 M strings (1024 chunks), as the selection loop of the atom does.
void matchChunk(benchmark::State& state, const std::string& pattern, uint64_t length, const std::string& needle) {
    constexpr uint64_t CHUNKS = 1024;
    std::vector<Vector> inputs;
    for (uint64_t c = 0; c < CHUNKS; c++) {
        inputs.push_back(strings(length, needle, static_cast<uint32_t>(c)));
    }
    StringLikeData data(pattern);
    std::vector<sel_t> selection(N);
    for (auto _ : state) {
        uint64_t matched = 0;
        for (const Vector& input : inputs) {
            const ZelkString* values = FlatVector::getData<ZelkString>(input);
            for (uint64_t r = 0; r < N; r++) {
                selection[matched % N] = static_cast<sel_t>(r);
                matched += data.match(values[r]);
            }
        }
        benchmark::DoNotOptimize(matched);
        benchmark::DoNotOptimize(selection.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * CHUNKS * N));
    state.SetBytesProcessed(int64_t(state.iterations() * CHUNKS * N * length));
}

void BM_LikeContainsLongNeedle64ByteStrings(benchmark::State& state) {
    matchChunk(state, "%abcdefghij%", 64, "abcdefghij");
}
BENCHMARK(BM_LikeContainsLongNeedle64ByteStrings);

void BM_LikePrefixShortInlineStrings(benchmark::State& state) { matchChunk(state, "abc%", 8, "abc"); }
BENCHMARK(BM_LikePrefixShortInlineStrings);

void BM_LikeContainsShortNeedle64ByteStrings(benchmark::State& state) { matchChunk(state, "%xyz%", 64, "xyz"); }
BENCHMARK(BM_LikeContainsShortNeedle64ByteStrings);

} // namespace

namespace {

// The first byte never occurs: one memchr over each string, the floor of the long-needle search.
void BM_LikeContainsAbsentNeedle64ByteStrings(benchmark::State& state) { matchChunk(state, "%QRSTUVWXYZ%", 64, ""); }
BENCHMARK(BM_LikeContainsAbsentNeedle64ByteStrings);

} // namespace
