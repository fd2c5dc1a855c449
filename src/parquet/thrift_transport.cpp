#include "parquet/thrift_transport.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <thrift/TConfiguration.h>

namespace zelkor {

namespace {

// Pages headers are a few dozen bytes; one window read serves a header and often a small page after it.
constexpr uint64_t READ_AHEAD = 4096;

inline uint64_t rotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

} // namespace

uint64_t digestBytes(const uint8_t* data, uint64_t length) {
    constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87ULL;
    constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4FULL;
    const auto mix = [](uint64_t lane, uint64_t word) { return rotateLeft(lane + word * PRIME2, 31) * PRIME1; };
    const auto word = [](const uint8_t* at) {
        uint64_t value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    };
    uint64_t lanes[4] = {PRIME1 + PRIME2, PRIME2, 0, uint64_t(0) - PRIME1};
    uint64_t at = 0;
    for (; at + 32 <= length; at += 32) {
        lanes[0] = mix(lanes[0], word(data + at));
        lanes[1] = mix(lanes[1], word(data + at + 8));
        lanes[2] = mix(lanes[2], word(data + at + 16));
        lanes[3] = mix(lanes[3], word(data + at + 24));
    }
    uint64_t digest = rotateLeft(lanes[0], 1) + rotateLeft(lanes[1], 7) + rotateLeft(lanes[2], 12) +
                      rotateLeft(lanes[3], 18) + length;
    for (; at + 8 <= length; at += 8) {
        digest = rotateLeft(digest ^ mix(0, word(data + at)), 27) * PRIME1 + PRIME2;
    }
    for (; at < length; at++) {
        digest = rotateLeft(digest ^ (data[at] * PRIME2), 11) * PRIME1;
    }
    digest ^= digest >> 33;
    digest *= PRIME2;
    return digest ^ (digest >> 29);
}

void MemoryParquetInput::read(uint8_t* target, uint64_t length, uint64_t location) {
    if (location > bytes.size() || length > bytes.size() - location) {
        ErrorHandler::errorGeneric("Read past the end of file '" + name + "'");
    }
    if (length > 0) {
        std::memcpy(target, bytes.data() + location, length);
    }
}

ThriftFileTransport::ThriftFileTransport(ParquetInput& input)
    : TVirtualTransport(std::make_shared<apache::thrift::TConfiguration>(INT_MAX)), input(input) {}

std::unique_ptr<ThriftFileProtocol> makeProtocol(ThriftFileTransport& transport, uint64_t limit) {
    const int32_t bound = int32_t(std::min<uint64_t>(std::max<uint64_t>(limit, 1), INT_MAX));
    // The scan owns the transport; the protocol only refers to it.
    return std::make_unique<ThriftFileProtocol>(
        std::shared_ptr<ThriftFileTransport>(&transport, [](ThriftFileTransport*) {}), bound, bound);
}

void ThriftFileTransport::limitMessage(uint64_t length) {
    resetConsumedMessageSize();
    resetConsumedMessageSize(long(std::min<uint64_t>(length, INT_MAX)));
}

void ThriftFileTransport::preload(uint64_t newLocation, uint64_t length) {
    window.resize(length);
    input.read(window.begin(), length, newLocation);
    windowLocation = newLocation;
    windowSize = length;
}

void ThriftFileTransport::readBytes(uint8_t* target, uint64_t length) {
    if (length == 0) {
        return;
    }
    if (location >= windowLocation && location - windowLocation <= windowSize &&
        length <= windowSize - (location - windowLocation)) {
        std::memcpy(target, window.begin() + (location - windowLocation), length);
    } else if (length >= READ_AHEAD) {
        input.read(target, length, location);
    } else {
        const uint64_t fileSize = input.size();
        if (location >= fileSize || length > fileSize - location) {
            ErrorHandler::errorGeneric("Read past the end of file '" + input.path() + "'");
        }
        preload(location, std::min(READ_AHEAD, fileSize - location));
        std::memcpy(target, window.begin(), length);
    }
    location += length;
}

uint32_t ThriftFileTransport::read(uint8_t* buffer, uint32_t length) {
    countConsumedMessageBytes(length);
    readBytes(buffer, length);
    return length;
}

} // namespace zelkor
