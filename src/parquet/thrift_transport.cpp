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
    constexpr uint64_t PRIME3 = 0x165667B19E3779F9ULL;
    constexpr int LANES = 8;
    const auto word = [](const uint8_t* at) {
        uint64_t value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    };
    // Each lane adds the product of the two halves of its word keyed by the word's place, and its neighbour's word
    // as it is: written as plain loops over the lanes, which the compiler makes vector multiplies of 32-bit halves.
    // The key moves on with every block, so that blocks that trade places give another digest.
    uint64_t lanes[LANES], keys[LANES];
    for (int i = 0; i < LANES; i++) {
        lanes[i] = PRIME1 * uint64_t(i + 1);
        keys[i] = PRIME2 * uint64_t(2 * i + 1);
    }
    uint64_t at = 0;
    for (; at + 8 * LANES <= length; at += 8 * LANES) {
        for (int i = 0; i < LANES; i++) {
            const uint64_t value = word(data + at + 8 * i);
            const uint64_t keyed = value ^ keys[i];
            lanes[i] += (keyed & 0xFFFFFFFFULL) * (keyed >> 32);
            lanes[i ^ 1] += value;
            keys[i] += PRIME3;
        }
    }
    uint64_t digest = length * PRIME1;
    for (int i = 0; i < LANES; i++) {
        const uint64_t lane = (lanes[i] ^ (lanes[i] >> 33)) * PRIME2;
        digest = rotateLeft(digest ^ (lane ^ (lane >> 29)), 27) * PRIME1 + PRIME3;
    }
    for (; at + 8 <= length; at += 8) {
        digest = rotateLeft(digest ^ (rotateLeft(word(data + at) * PRIME2, 31) * PRIME1), 27) * PRIME1 + PRIME2;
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
