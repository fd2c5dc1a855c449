#include "parquet/thrift_transport.hpp"

#include <algorithm>
#include <climits>

#include <thrift/TConfiguration.h>

namespace zelkor {

namespace {

// Pages headers are a few dozen bytes; one window read serves a header and often a small page after it.
constexpr uint64_t READ_AHEAD = 4096;

} // namespace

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
