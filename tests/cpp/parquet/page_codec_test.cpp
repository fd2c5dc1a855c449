/*
 * Compresses generated bytes with compressPage and feeds the pages, intact or damaged, to
 * decompressPage. The caller states the uncompressed size, as a Parquet page header does, and a
 * stream that yields more or fewer bytes must raise instead of filling the target partly. GZIP
 * gets a test of its own because its header and trailer are checked byte by byte. Codecs are
 * passed to decompress as plain numbers, so that numbers outside PageCodec can be tried too.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <zlib.h>

#include "parquet/page_codec.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using testing_support::expectRaises;

std::string compress(PageCodec codec, const std::string& data) {
    ResizeableBuffer out;
    const uint64_t size = compressPage(codec, reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
    // Only the first size bytes belong to the page; the buffer itself may be larger.
    return std::string(reinterpret_cast<const char*>(out.begin()), size);
}

// Decompresses from an exactly sized copy into an exactly sized target.
std::string decompress(int32_t codec, const std::string& page, uint64_t size) {
    testing_support::ExactBytes source(page);
    // With no spare bytes behind source or target, a memory checker can catch a codec that reads
    // or writes past either end.
    std::unique_ptr<uint8_t[]> target(new uint8_t[size]);
    decompressPage(codec, reinterpret_cast<const uint8_t*>(source.data()), source.size(), target.get(), size);
    return std::string(reinterpret_cast<const char*>(target.get()), size);
}

std::string sampleData(uint64_t size) {
    // The fixed seed gives the same bytes on every run. Each seventh byte is random and the others
    // repeat i % 13, so the data shrinks but is not trivial to compress.
    std::mt19937 random(3);
    std::string data(size, '\0');
    for (uint64_t i = 0; i < size; i++) {
        data[i] = char(i % 7 == 0 ? random() : i % 13);
    }
    return data;
}

TEST(PageCodecTest, EveryCodecRoundTrips) {
    for (PageCodec codec : {PageCodec::UNCOMPRESSED, PageCodec::SNAPPY, PageCodec::GZIP, PageCodec::ZSTD}) {
        // One byte is the smallest page with content, and 70000 exceeds 65536, the block size of
        // snappy, so its stream spans more than one block.
        for (uint64_t size : {1u, 100u, 70000u}) {
            SCOPED_TRACE(codecName(int32_t(codec)) + " " + std::to_string(size));
            const std::string data = sampleData(size);
            EXPECT_EQ(decompress(int32_t(codec), compress(codec, data), size), data);
        }
    }
}

TEST(PageCodecTest, GzipPagesAreOneMemberWithCheckedTrailer) {
    const std::string data = sampleData(5000);
    const std::string page = compress(PageCodec::GZIP, data);
    // The length 10 is given because the literal contains zero bytes, at which a string built from
    // the bare pointer would end.
    EXPECT_EQ(page.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
    const uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    const uint32_t length = uint32_t(data.size());
    // The last eight bytes are the CRC-32 and the length of the uncompressed data, four bytes
    // each. They are compared in the host's byte order, which matches the format on little-endian
    // machines.
    EXPECT_EQ(page.substr(page.size() - 8), std::string(reinterpret_cast<const char*>(&crc), 4) +
                                                std::string(reinterpret_cast<const char*>(&length), 4));

    // A file name in the header is skipped.
    std::string named = page.substr(0, 10) + "page.bin" + std::string(1, '\0') + page.substr(10);
    // Byte 3 holds the header flags. This bit announces a zero-terminated file name right behind
    // the ten fixed bytes, which is where it was inserted.
    named[3] = 0x08;
    EXPECT_EQ(decompress(2, named, data.size()), data);

    struct Case {
        const char* label;
        std::string page;
        uint64_t size;
        const char* message;
    };
    std::string badCrc = page;
    // Flips one bit in the first byte of the CRC. The compressed stream stays intact, so nothing
    // but the final check can notice.
    badCrc[badCrc.size() - 8] ^= 1;
    std::string badMagic = page;
    badMagic[0] = 0x1E;
    std::string flagged = page;
    flagged[3] = 0x04;
    // The data has 5000 bytes: a stated size of 4999 leaves no room for the last byte, and 5001
    // leaves one byte unfilled. Each gives its own message.
    const std::vector<Case> cases = {
        {"9 bytes", page.substr(0, 9), data.size(),
         "Failed to decompress GZIP block: compressed size is less than gzip header size"},
        {"bad magic", badMagic, data.size(), "Input is invalid/unsupported GZIP stream"},
        {"extra field flag", flagged, data.size(), "Input is invalid/unsupported GZIP stream"},
        {"bad CRC", badCrc, data.size(), "Failed to decompress GZIP block: CRC-32 or length check failed"},
        {"longer than the header says", page, data.size() - 1,
         "Failed to decompress GZIP block: stream longer than the page header states"},
        {"shorter than the header says", page, data.size() + 1,
         "Failed to decompress GZIP block: size does not match the page header"},
        {"truncated stream", page.substr(0, page.size() / 2), data.size(),
         "Failed to decompress GZIP block: stream longer than the page header states"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectRaises<std::runtime_error>([&] { decompress(2, c.page, c.size); }, c.message);
    }
}

TEST(PageCodecTest, WrongSizesAndCorruptStreamsRaise) {
    const std::string data = sampleData(3000);
    const std::string snappy = compress(PageCodec::SNAPPY, data);
    const std::string zstd = compress(PageCodec::ZSTD, data);
    struct Case {
        const char* label;
        int32_t codec;
        std::string page;
        uint64_t size;
        const char* message;
    };
    // The codec numbers are 0 for uncompressed, 1 for snappy and 6 for zstd. With 3000 bytes of
    // data, stated sizes of 2999 and 3001 must both fail, so the size has to match exactly and is
    // not just an upper limit.
    const std::vector<Case> cases = {
        {"snappy short", 1, snappy, data.size() - 1, "Decompression failure"},
        {"snappy long", 1, snappy, data.size() + 1, "Decompression failure"},
        {"snappy garbage", 1, "\xFF\xFF\xFF\xFF\xFF\xFF", 10, "Decompression failure"},
        {"snappy truncated", 1, snappy.substr(0, snappy.size() - 5), data.size(), "Decompression failure"},
        {"zstd short", 6, zstd, data.size() - 1, "ZSTD Decompression failure"},
        {"zstd long", 6, zstd, data.size() + 1, "ZSTD Decompression failure"},
        {"zstd truncated", 6, zstd.substr(0, zstd.size() - 3), data.size(), "ZSTD Decompression failure"},
        {"uncompressed of another size", 0, data, data.size() - 1,
         "Uncompressed page size differs from its compressed size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectRaises<GenericException>([&] { decompress(c.codec, c.page, c.size); }, c.message);
    }
}

TEST(PageCodecTest, UnknownCodecsNameThemselves) {
    // Codecs that are known but not supported appear by name, and any other number, negative ones
    // included, appears as its digits.
    const std::vector<std::pair<int32_t, std::string>> cases = {{3, "LZO"}, {4, "BROTLI"}, {5, "LZ4"},
                                                                {7, "7"},   {-1, "-1"},    {99, "99"}};
    for (const auto& [codec, name] : cases) {
        // The init capture makes a plain copy, since C++17 does not let a lambda capture a
        // structured binding.
        expectRaises<NotImplementedException>([codec = codec] { decompress(codec, "abc", 3); },
                                              "Unsupported compression codec \"" + name +
                                                  "\". Supported options are uncompressed, gzip, snappy or zstd");
    }
}

} // namespace
} // namespace zelkor
