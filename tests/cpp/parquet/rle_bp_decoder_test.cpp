/*
 * Feeds hand-made and generated streams of Parquet's hybrid of repeated and bit-packed runs to
 * RleBpDecoder and compares the values, or the error raised. The helper decode runs one decoder
 * through a list of batch sizes, so its position inside a run has to carry over from one
 * decodeBatch call to the next. Streams come from bytes, where the exact encoding matters, or from
 * rleRun and bitPackedRun.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "parquet/rle_bp_decoder.hpp"
#include "parquet_file_builder.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using parquet_test::bitPackedRun;
using parquet_test::rleRun;
using testing_support::expectRaises;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out += char(uint8_t(value));
    }
    return out;
}

// Decodes in the given batch sizes, each into its own exactly sized array of T (ASan sees an overrun).
template <class T = uint32_t>
std::vector<uint32_t> decode(const std::string& encoded, uint32_t width, const std::vector<uint32_t>& batches) {
    testing_support::ExactBytes input(encoded);
    // The decoder gets only a pointer and a length, so the input has to stay alive through all the
    // batches.
    RleBpDecoder decoder(reinterpret_cast<const uint8_t*>(input.data()), uint32_t(input.size()), width);
    std::vector<uint32_t> out;
    for (uint32_t batch : batches) {
        std::unique_ptr<T[]> values(new T[batch]);
        decoder.decodeBatch(values.get(), batch);
        // Widens the values to 32 bits, so that byte and 32-bit output can be compared with the
        // same expected list.
        out.insert(out.end(), values.get(), values.get() + batch);
    }
    return out;
}

TEST(RleBpDecoderTest, DecodesRunsAsTheFormatDefinesThem) {
    struct Case {
        const char* label;
        std::string encoded;
        uint32_t width;
        std::vector<uint32_t> batches;
        std::vector<uint32_t> expected;
    };
    // A run header's low bit picks the kind and the rest is a count: 0x06 repeats a value 3 times,
    // 0x03 is one bit-packed group of 8. An empty repeated run still takes up its value byte, and
    // that byte is not held to the width: 0x05 passes at width 1. Three bit-packed values fill a
    // group of 8, so five zeros come before the next run.
    const std::vector<Case> cases = {
        {"width 0 repeated run reads no value byte", bytes({0x06}), 0, {3}, {0, 0, 0}},
        {"width 0 bit-packed run yields zeros", bytes({0x03}), 0, {8}, std::vector<uint32_t>(8, 0)},
        {"repeated run at the largest value", bytes({0x04, 0x07}), 3, {2}, {7, 7}},
        {"empty repeated run still has its value byte", bytes({0x00, 0x05, 0x04, 0x01}), 1, {2}, {1, 1}},
        {"empty bit-packed run", bytes({0x01, 0x04, 0x01}), 1, {2}, {1, 1}},
        {"count 0 reads nothing", "", 5, {0}, {}},
        {"five-byte varint header", bytes({0x84, 0x80, 0x80, 0x80, 0x00, 0x02}), 2, {2}, {2, 2}},
        {"two-byte value of a repeated run", bytes({0x06, 0x34, 0x12}), 13, {3}, {0x1234, 0x1234, 0x1234}},
        {"runs split over batches",
         rleRun(3, 5, 3) + bitPackedRun({1, 2, 3, 4, 5, 6, 7, 0}, 3),
         3,
         {5, 6},
         {5, 5, 5, 1, 2, 3, 4, 5, 6, 7, 0}},
        {"run after a partly read bit-packed run",
         bitPackedRun({1, 0, 1}, 1) + rleRun(2, 1, 1),
         1,
         {3, 5, 2},
         {1, 0, 1, 0, 0, 0, 0, 0, 1, 1}},
        {"width 32", bitPackedRun({0xFFFFFFFFu, 0, 0x80000001u}, 32), 32, {3}, {0xFFFFFFFFu, 0, 0x80000001u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode(c.encoded, c.width, c.batches), c.expected);
    }
}

TEST(RleBpDecoderTest, BitPackedRunsOfEveryWidthRoundTrip) {
    std::mt19937 random(7);
    for (uint32_t width = 1; width <= 32; width++) {
        SCOPED_TRACE(width);
        std::vector<uint32_t> values(37);
        for (uint32_t& value : values) {
            // The shift is done in 64 bits because shifting a 32-bit 1 by 32 is undefined; at
            // width 32 the mask becomes 0xFFFFFFFF.
            value = uint32_t(random()) & uint32_t((uint64_t(1) << width) - 1);
        }
        // Odd batch sizes start values at every bit offset within a byte.
        const std::vector<uint32_t> decoded = decode(bitPackedRun(values, width), width, {1, 6, 13, 17});
        EXPECT_EQ(decoded, values);
    }
}

TEST(RleBpDecoderTest, LevelsDecodeIntoBytes) {
    const std::string encoded = rleRun(4, 1, 1) + bitPackedRun({0, 1, 1, 0, 1, 0, 0, 1}, 1);
    RleBpDecoder decoder(reinterpret_cast<const uint8_t*>(encoded.data()), uint32_t(encoded.size()), 1);
    // Exactly 4 repeated and 8 bit-packed levels, taken in one batch that crosses from one run
    // into the other.
    uint8_t levels[12];
    decoder.decodeBatch(levels, 12);
    EXPECT_EQ(std::vector<uint8_t>(levels, levels + 12), (std::vector<uint8_t>{1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1}));
}

// Levels of width 1 decode a byte of 8 at a time where a batch starts at a byte's first bit: a batch of every
// length 0 to 40 starting at every bit of a byte, then the rest and a repeated run (every remainder past whole
// bytes), into bytes and 32-bit values, at width 1 and at widths that must not take that path; and long runs split
// into batches of many lengths.
TEST(RleBpDecoderTest, BitPackedBatchesOfEveryLengthAtEveryBit) {
    std::mt19937 random(5);
    for (uint32_t width : {1u, 2u, 3u, 8u}) {
        // 64 values are 8 whole groups, so no padding comes between them and the repeated run.
        std::vector<uint32_t> values(64);
        for (uint32_t& value : values) {
            value = uint32_t(random()) & ((1u << width) - 1);
        }
        const std::string encoded = bitPackedRun(values, width) + rleRun(3, 1, width);
        std::vector<uint32_t> expected = values;
        expected.resize(values.size() + 3, 1);
        for (uint32_t first = 0; first <= 8; first++) {
            for (uint32_t length = 0; length <= 40; length++) {
                // The last batch takes what is left of the 67 values. With first at most 8 and
                // length at most 40 it has at least 19, so the subtraction cannot wrap and this
                // batch also covers the repeated run.
                const std::vector<uint32_t> batches = {first, length, uint32_t(expected.size()) - first - length};
                SCOPED_TRACE(testing::Message() << "width " << width << " batches " << first << "," << length);
                EXPECT_EQ(decode<uint8_t>(encoded, width, batches), expected);
                EXPECT_EQ(decode<uint32_t>(encoded, width, batches), expected);
            }
        }
    }
    std::vector<uint32_t> levels(1000);
    for (uint32_t& level : levels) {
        level = random() & 1;
    }
    const std::string encoded = rleRun(5, 1, 1) + bitPackedRun(levels, 1) + rleRun(3, 0, 1);
    std::vector<uint32_t> expected(5, 1);
    expected.insert(expected.end(), levels.begin(), levels.end());
    expected.resize(expected.size() + 3, 0);
    // Each list adds up to 5 + 1000 + 3 = 1008. In the third, the batch of 13 ends after 8
    // bit-packed levels, so the next one starts on a whole byte; in the last, the batch of 64 ends
    // inside a byte.
    for (const std::vector<uint32_t>& batches : std::vector<std::vector<uint32_t>>{
             {1008}, {5, 1003}, {13, 8, 16, 971}, {6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 947}, {1, 64, 1, 942}}) {
        EXPECT_EQ(decode<uint8_t>(encoded, 1, batches), expected) << batches.size() << " batches";
    }
}

TEST(RleBpDecoderTest, CorruptStreamsRaise) {
    struct Case {
        const char* label;
        std::string encoded;
        uint32_t width;
        uint32_t count;
        const char* message;
    };
    // The value 0x08 needs 4 bits where the width allows 3. Header 0x03 at width 2 promises 8 * 2
    // bits, two bytes, but one follows. A varint may take five bytes, not six.
    const std::vector<Case> cases = {
        {"value above the width", bytes({0x04, 0x08}), 3, 2, "Payload value bigger than allowed. Corrupted file?"},
        {"six-byte varint", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 1, 1,
         "Varint-decoding found too large number"},
        {"repeated run without its value", bytes({0x04}), 8, 1, "Out of buffer"},
        {"bit-packed run cut short", bytes({0x03, 0xFF}), 2, 8, "Out of buffer"},
        {"stream ends before count", rleRun(2, 1, 1), 1, 3, "Out of buffer"},
        {"empty stream", "", 1, 1, "Out of buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectRaises<ZelkorException>([&] { decode(c.encoded, c.width, {c.count}); }, c.message);
    }
    // 33 is the first width above the largest one allowed. The constructor itself must raise, as
    // no batch is decoded and there is no input.
    for (uint32_t width : {33u, 63u, 64u}) {
        expectRaises<GenericException>([&] { RleBpDecoder(nullptr, 0, width); }, "Decode bit width too large");
    }
}

} // namespace
} // namespace zelkor
