/*
 * Packs and unpacks page bytes for four codecs, with one switch for each direction. Snappy and
 * zstd pages go straight to their libraries, while GZIP pages are framed by hand around zlib's raw
 * deflate, so the header, checksum and length are written and checked here. Decompression takes
 * the codec as a plain number and fills a buffer the caller has already sized; compression sizes
 * its target itself and returns how much of it is in use. Failures leave as exceptions, and no
 * state is kept between calls.
 */
#include "parquet/page_codec.hpp"

#include <snappy.h>
#include <stdexcept>
#include <zlib.h>
#include <zstd.h>

namespace zelkor {

namespace {

constexpr uint64_t GZIP_HEADER_SIZE = 10;
constexpr uint64_t GZIP_TRAILER_SIZE = 8;
constexpr uint8_t GZIP_FLAG_NAME = 0x08;
// Text, header CRC, extra field and comment flags: streams carrying them are refused.
constexpr uint8_t GZIP_UNSUPPORTED_FLAGS = 0x37;
constexpr uint8_t GZIP_HEADER[GZIP_HEADER_SIZE] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// zlib may leave its message pointer null, so a null detail gets a fixed text instead of being
// turned into a string.
[[noreturn]] void gzipFailure(const char* what, const char* detail) {
    throw std::runtime_error(std::string(what) + ": " + (detail ? detail : "Unknown error code"));
}

// Built from single bytes, so neither the host's byte order nor the alignment of the pointer
// matters: 78 56 34 12 gives 0x12345678. The casts come before the shifts, so the top byte is not
// shifted into the sign bit of an int.
uint32_t readLittleEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void writeLittleEndian32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
}

// One gzip member: header (a file name is skipped), raw deflate, then the CRC-32 and length of the data, both
// checked against what came out.
void inflateGzip(const uint8_t* source, uint64_t sourceSize, uint8_t* target, uint64_t size) {
    if (sourceSize < GZIP_HEADER_SIZE) {
        throw std::runtime_error("Failed to decompress GZIP block: compressed size is less than gzip header size");
    }
    if (source[0] != 0x1F || source[1] != 0x8B || source[2] != 8 || (source[3] & GZIP_UNSUPPORTED_FLAGS) != 0) {
        throw std::runtime_error("Input is invalid/unsupported GZIP stream");
    }
    uint64_t position = GZIP_HEADER_SIZE;
    if (source[3] & GZIP_FLAG_NAME) {
        while (position < sourceSize && source[position] != 0) {
            position++;
        }
        // Steps over the zero that ends the name. A name without one leaves the position beyond
        // the input, which the next check refuses.
        position++;
    }
    // Once this holds, the unsigned subtraction for avail_in below cannot wrap. Without a file
    // name, 17 bytes are refused (10 + 8 = 18) and 18 go on.
    if (position + GZIP_TRAILER_SIZE > sourceSize) {
        throw std::runtime_error("Failed to decompress GZIP block: stream is truncated");
    }
    z_stream stream{};
    // The negative window size selects raw deflate: zlib then expects neither header nor trailer,
    // both of which are handled here.
    int result = inflateInit2(&stream, -MAX_WBITS);
    if (result != Z_OK) {
        gzipFailure("Failed to initialize zlib", stream.msg);
    }
    // zlib counts in 32-bit units; a page never comes near that (its sizes are 32-bit signed).
    stream.next_in = const_cast<uint8_t*>(source + position);
    // The trailer is part of the input offered. Inflate stops by itself where the deflate data
    // ends, and total_in then tells where the trailer starts.
    stream.avail_in = uInt(sourceSize - position);
    stream.next_out = target;
    stream.avail_out = uInt(size);
    result = inflate(&stream, Z_FINISH);
    // The message and the counters are taken before inflateEnd releases the stream.
    const std::string message = stream.msg ? stream.msg : "";
    const uint64_t produced = stream.total_out;
    const uint64_t consumed = stream.total_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        gzipFailure("Failed to decompress GZIP block", result == Z_BUF_ERROR || result == Z_OK
                                                           ? "stream longer than the page header states"
                                                           : (message.empty() ? nullptr : message.c_str()));
    }
    // Found from the bytes consumed, not from the end of the input, so bytes behind the trailer
    // are not looked at.
    const uint8_t* trailer = source + position + consumed;
    // A stream shorter than the page header states also ends with Z_STREAM_END, so the count is
    // compared too. The second test makes sure that eight bytes are left before the trailer is
    // read.
    if (produced != size || uint64_t(trailer - source) + GZIP_TRAILER_SIZE > sourceSize) {
        throw std::runtime_error("Failed to decompress GZIP block: size does not match the page header");
    }
    if (readLittleEndian32(trailer) != uint32_t(crc32(0L, target, uInt(size))) ||
        readLittleEndian32(trailer + 4) != uint32_t(size)) {
        throw std::runtime_error("Failed to decompress GZIP block: CRC-32 or length check failed");
    }
}

uint64_t deflateGzip(const uint8_t* source, uint64_t size, ResizeableBuffer& target) {
    z_stream stream{};
    int result = deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        gzipFailure("Failed to initialize zlib", stream.msg);
    }
    // The bound covers the worst case for one deflate call, so a single call with Z_FINISH has
    // room to complete.
    const uint64_t bound = deflateBound(&stream, uLong(size));
    target.resize(GZIP_HEADER_SIZE + bound + GZIP_TRAILER_SIZE);
    uint8_t* out = target.begin();
    std::memcpy(out, GZIP_HEADER, GZIP_HEADER_SIZE);
    stream.next_in = const_cast<uint8_t*>(source);
    stream.avail_in = uInt(size);
    stream.next_out = out + GZIP_HEADER_SIZE;
    stream.avail_out = uInt(bound);
    result = deflate(&stream, Z_FINISH);
    const uint64_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        gzipFailure("Failed to compress GZIP block", stream.msg);
    }
    // The trailer goes right behind the bytes produced, not behind the bound; what follows it in
    // the buffer is outside the returned length.
    uint8_t* trailer = out + GZIP_HEADER_SIZE + produced;
    writeLittleEndian32(trailer, uint32_t(crc32(0L, source, uInt(size))));
    writeLittleEndian32(trailer + 4, uint32_t(size));
    return GZIP_HEADER_SIZE + produced + GZIP_TRAILER_SIZE;
}

} // namespace

std::string codecName(int32_t codec) {
    static const char* const NAMES[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD"};
    // Negative numbers and numbers beyond the table fall through to the digits: 4 gives BROTLI, 9
    // gives "9".
    if (codec >= 0 && codec < int32_t(std::size(NAMES))) {
        return NAMES[codec];
    }
    return std::to_string(codec);
}

void decompressPage(int32_t codec, const uint8_t* source, uint64_t sourceSize, uint8_t* target, uint64_t size) {
    // A number that is no enumerator matches no case and reaches the refusal below the switch.
    switch (PageCodec(codec)) {
    case PageCodec::UNCOMPRESSED:
        if (sourceSize != size) {
            ErrorHandler::errorGeneric("Uncompressed page size differs from its compressed size");
        }
        // memcpy needs valid pointers even for zero bytes, so an empty page skips it.
        if (size > 0) {
            std::memcpy(target, source, size);
        }
        return;
    case PageCodec::SNAPPY: {
        size_t length = 0;
        const auto* input = reinterpret_cast<const char*>(source);
        // RawUncompress is not told how large the target is. The length stored in the stream must
        // therefore equal the page size before it may write.
        if (!snappy::GetUncompressedLength(input, sourceSize, &length) || length != size ||
            !snappy::RawUncompress(input, sourceSize, reinterpret_cast<char*>(target))) {
            ErrorHandler::errorGeneric("Decompression failure");
        }
        return;
    }
    case PageCodec::GZIP: inflateGzip(source, sourceSize, target, size); return;
    case PageCodec::ZSTD: {
        // zstd does not write beyond the given capacity; a shorter result is no error to it and is
        // caught by comparing the count.
        const size_t result = ZSTD_decompress(target, size, source, sourceSize);
        if (ZSTD_isError(result) || result != size) {
            ErrorHandler::errorGeneric("ZSTD Decompression failure");
        }
        return;
    }
    }
    ErrorHandler::errorNotImplemented("Unsupported compression codec \"" + codecName(codec) +
                                      "\". Supported options are uncompressed, gzip, snappy or zstd");
}

uint64_t compressPage(PageCodec codec, const uint8_t* source, uint64_t size, ResizeableBuffer& target) {
    switch (codec) {
    case PageCodec::UNCOMPRESSED:
        target.resize(size);
        if (size > 0) {
            std::memcpy(target.begin(), source, size);
        }
        return size;
    case PageCodec::SNAPPY: {
        // Room for the worst case. The target keeps that size, so the returned length tells which
        // bytes belong to the page.
        target.resize(snappy::MaxCompressedLength(size));
        size_t length = 0;
        snappy::RawCompress(reinterpret_cast<const char*>(source), size, reinterpret_cast<char*>(target.begin()),
                            &length);
        return length;
    }
    case PageCodec::GZIP: return deflateGzip(source, size, target);
    case PageCodec::ZSTD: {
        target.resize(ZSTD_compressBound(size));
        const size_t result = ZSTD_compress(target.begin(), target.getCapacity(), source, size, 3);
        if (ZSTD_isError(result)) {
            ErrorHandler::errorGeneric(std::string("ZSTD compression failure: ") + ZSTD_getErrorName(result));
        }
        return result;
    }
    }
    ErrorHandler::errorNotImplemented("Unsupported codec for Parquet Writer");
}

} // namespace zelkor
