#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

#include "parquet/byte_buffer.hpp"

namespace zelkor {

// A range of a file that an input read, with a digest of the bytes it read there (digestBytes).
struct ParquetReadRange {
    uint64_t location;
    uint64_t length;
    uint64_t digest;
};

// A digest of `length` bytes: equal bytes give equal digests, and bytes of another file at the same offsets
// (another write of the same rows) differ in it but for a chance of about 2^-64. Eight lanes of 8-byte words, each
// a multiply of 32-bit halves, so that it costs little beside the reads it follows.
uint64_t digestBytes(const uint8_t* data, uint64_t length);

// Where a Parquet reader takes its bytes from: positional reads of exactly the asked length (or an error), so
// several scans may read one file at once through inputs of their own.
class ParquetInput {
public:
    virtual ~ParquetInput() = default;
    virtual uint64_t size() = 0;
    virtual void read(uint8_t* target, uint64_t length, uint64_t location) = 0;
    virtual const std::string& path() const = 0;
    // When the file was last written as the input opened it (ns); 0 where nothing tells. A reader whose scans open
    // the file again compares it, with the size, to what its footer was read from.
    virtual int64_t modified() { return 0; }
    // Whether the file has been written since the input opened it (by another program, in place).
    virtual bool changedSinceOpened() { return false; }
    // When the file or its status last changed (a ctime, ns), as it is now; 0 where nothing tells. It changes for a
    // chmod too, so it only tells that the file may have been written meanwhile: why a read that already failed
    // did, or that the bytes a read took are to be compared with the file's.
    virtual int64_t changedNow() { return 0; }
    // Moves the ranges read since the last call, with their digests, to the end of `into`; an input no other
    // program can write keeps none. Gives the file's status change time (changedNow) as the input saw it once its
    // last read was made, or as it opened the file where it read nothing: 0 where nothing tells.
    virtual int64_t takeReadRanges(std::vector<ParquetReadRange>&) { return 0; }
    // Whether the file holds at each of `ranges` the bytes it held when they were read.
    virtual bool holdsAsRead(const std::vector<ParquetReadRange>&) { return true; }
};

// Opens the file again: each scan reads through an input of its own.
using ParquetInputOpener = std::function<std::unique_ptr<ParquetInput>()>;

// A file image held in memory.
class MemoryParquetInput : public ParquetInput {
public:
    MemoryParquetInput(std::string path, std::string bytes) : name(std::move(path)), bytes(std::move(bytes)) {}
    uint64_t size() override { return bytes.size(); }
    void read(uint8_t* target, uint64_t length, uint64_t location) override;
    const std::string& path() const override { return name; }

private:
    std::string name;
    std::string bytes;
};

// The read-only Thrift transport over a ParquetInput. Small reads (the bytes of a page header) are served from
// a read-ahead window; the length of the message being decoded bounds what Thrift may allocate for it.
class ThriftFileTransport : public apache::thrift::transport::TVirtualTransport<ThriftFileTransport> {
public:
    explicit ThriftFileTransport(ParquetInput& input);

    uint32_t read(uint8_t* buffer, uint32_t length);
    uint32_t readAll(uint8_t* buffer, uint32_t length) { return read(buffer, length); }

    // Reads [location, location + length) once into the window.
    void preload(uint64_t location, uint64_t length);
    // Starts a message of at most `length` bytes at the location.
    void limitMessage(uint64_t length);
    // Thrift asks this before sizing a list and, after reading a string, with the bytes just read. Reads
    // themselves are counted against the message; this only keeps a list within the message's length.
    void checkReadBytesAvailable(long int numBytes) {
        if (numBytes > getKnownMessageSize()) {
            throw apache::thrift::transport::TTransportException(
                apache::thrift::transport::TTransportException::END_OF_FILE, "MaxMessageSize reached");
        }
    }

    void setLocation(uint64_t newLocation) { location = newLocation; }
    uint64_t getLocation() const { return location; }
    ParquetInput& getInput() { return input; }

    // Copies length bytes at the location to the target (from the window when it holds them) and moves past.
    void readBytes(uint8_t* target, uint64_t length);

private:
    ParquetInput& input;
    uint64_t location = 0;
    ResizeableBuffer window;
    uint64_t windowLocation = 0;
    uint64_t windowSize = 0;
};

using ThriftFileProtocol = apache::thrift::protocol::TCompactProtocolT<ThriftFileTransport>;

// A protocol whose strings and lists may not exceed `limit` (bytes, elements): Thrift sizes a string's buffer
// before reading it, so the limit is what bounds that allocation.
std::unique_ptr<ThriftFileProtocol> makeProtocol(ThriftFileTransport& transport, uint64_t limit);

} // namespace zelkor

namespace zelkor {

// The write-only Thrift transport of the writer: every byte is appended to a string.
class ThriftStringTransport : public apache::thrift::transport::TVirtualTransport<ThriftStringTransport> {
public:
    explicit ThriftStringTransport(std::string& target) : target(target) {}
    void write(const uint8_t* buffer, uint32_t length) { target.append(reinterpret_cast<const char*>(buffer), length); }

private:
    std::string& target;
};

// Serializes a generated structure with the compact protocol, appending it to target.
template <class Struct> void appendThrift(const Struct& value, std::string& target) {
    auto transport = std::make_shared<ThriftStringTransport>(target);
    apache::thrift::protocol::TCompactProtocolT<ThriftStringTransport> protocol(transport);
    value.write(&protocol);
}

} // namespace zelkor
