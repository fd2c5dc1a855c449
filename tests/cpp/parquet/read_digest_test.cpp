// The digest a Parquet read keeps of the bytes it took: the same bytes give the same digest wherever they lie in
// memory, and another file's bytes at the same offsets (a bit changed, blocks or words that traded places, the same
// bytes shifted) give another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "parquet/thrift_transport.hpp"

namespace zelkor {
namespace {

std::vector<uint8_t> sample(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; i++) {
        bytes[i] = uint8_t(i * 131 + (i >> 7) + (i >> 13));
    }
    return bytes;
}

uint64_t digestOf(const std::vector<uint8_t>& bytes) { return digestBytes(bytes.data(), bytes.size()); }

TEST(ReadDigest, EqualBytesGiveEqualDigestsAtAnyAlignment) {
    for (const uint64_t size : {0, 1, 7, 8, 63, 64, 65, 200, 4096, 100003}) {
        const std::vector<uint8_t> bytes = sample(size);
        for (uint64_t shift = 1; shift < 16; shift++) {
            std::vector<uint8_t> placed(size + shift);
            std::copy(bytes.begin(), bytes.end(), placed.begin() + shift);
            EXPECT_EQ(digestBytes(placed.data() + shift, size), digestOf(bytes)) << size << " at +" << shift;
        }
    }
}

// Each case changes a sample of `size` bytes the way another file's bytes differ; every change must be seen.
struct Change {
    const char* name;
    uint64_t size;
    std::function<uint64_t(uint64_t)> count;
    std::function<void(std::vector<uint8_t>&, uint64_t)> apply;
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class ReadDigestChanges : public testing::TestWithParam<Change> {};

TEST_P(ReadDigestChanges, AnotherFilesBytesGiveAnotherDigest) {
    const Change& change = GetParam();
    const std::vector<uint8_t> bytes = sample(change.size);
    const uint64_t before = digestOf(bytes);
    uint64_t same = 0;
    for (uint64_t i = 0; i < change.count(change.size); i++) {
        std::vector<uint8_t> changed = bytes;
        change.apply(changed, i);
        same += changed != bytes && digestOf(changed) == before;
    }
    EXPECT_EQ(same, 0u) << change.name;
}

const auto swapRanges = [](std::vector<uint8_t>& bytes, uint64_t a, uint64_t b, uint64_t length) {
    std::swap_ranges(bytes.begin() + a, bytes.begin() + a + length, bytes.begin() + b);
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDigestChanges,
    testing::Values(
        Change{"every single bit flipped", 1000, [](uint64_t size) { return size * 8; },
               [](std::vector<uint8_t>& bytes, uint64_t i) { bytes[i / 8] ^= uint8_t(1 << (i % 8)); }},
        // Blocks of the digest's stride that trade places, near and far apart.
        Change{"two 64-byte blocks swapped", 64 * 48, [](uint64_t) { return 48 * 47 / 2; },
               [](std::vector<uint8_t>& bytes, uint64_t i) {
                   uint64_t a = 0;
                   while (i >= 47 - a) {
                       i -= 47 - a;
                       a++;
                   }
                   swapRanges(bytes, 64 * a, 64 * (a + 1 + i), 64);
               }},
        // Words that the digest adds to each other's lanes.
        Change{"neighbouring 8-byte words swapped", 4096, [](uint64_t size) { return size / 16; },
               [](std::vector<uint8_t>& bytes, uint64_t i) { swapRanges(bytes, 16 * i, 16 * i + 8, 8); }},
        Change{"the bytes moved on by one, the first ones of the file", 4096, [](uint64_t) { return 64; },
               [](std::vector<uint8_t>& bytes, uint64_t i) {
                   std::rotate(bytes.begin(), bytes.end() - 1 - i, bytes.end());
               }},
        Change{"a tail shorter than a block changed", 64 * 10 + 37, [](uint64_t) { return 37 * 8; },
               [](std::vector<uint8_t>& bytes, uint64_t i) { bytes[640 + i / 8] ^= uint8_t(1 << (i % 8)); }}),
    [](const testing::TestParamInfo<Change>& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                        '_');
        return name;
    });

} // namespace
} // namespace zelkor
