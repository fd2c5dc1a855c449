// Buffers of the Allocator read and written to a file in one piece, with the payload's checksum in their header.
#include "storage/memory/file_buffer.hpp"

#include <cstring>
#include <new>

#include "core/error_handler.hpp"
#include "core/hash.hpp"

namespace zelkor {

namespace {

// Memory for a file buffer is sized by type, allocated, then split by construct into an 8-byte
// header and the payload. Reads and writes move both in one call, so the checksum placed in the
// header travels with the data it covers.
constexpr uint64_t SECTOR_SIZE = 4096;

} // namespace

FileBuffer::FileBuffer(Allocator& allocator, FileBufferType type, uint64_t size) : allocator(allocator), type(type) {
    setMallocedSize(size);
    malloced_buffer = allocator.allocateData(malloced_size);
    if (!malloced_buffer) {
        throw std::bad_alloc();
    }
    construct(size);
}

// The layout is taken over as it stands, so the new type does not resize or realign anything.
// Nulling malloced_buffer in the source keeps its destructor from freeing the same memory.
FileBuffer::FileBuffer(FileBuffer& source, FileBufferType type)
    : allocator(source.allocator), type(type), buffer(source.buffer), size(source.size),
      internal_buffer(source.internal_buffer), internal_size(source.internal_size),
      malloced_buffer(source.malloced_buffer), malloced_size(source.malloced_size) {
    source.buffer = source.internal_buffer = source.malloced_buffer = nullptr;
    source.size = source.internal_size = source.malloced_size = 0;
}

FileBuffer::~FileBuffer() {
    if (malloced_buffer) {
        allocator.freeData(malloced_buffer, malloced_size);
    }
}

// Rewrites size from the requested bytes to the internal size that construct expects. For a
// BLOCK_BUFFER the header comes out of the request: 262144 stays 262144 and leaves 262136 for the
// payload. A MANAGED_BUFFER adds it: 100 becomes 108.
void FileBuffer::setMallocedSize(uint64_t& size) {
    switch (type) {
    case FileBufferType::BLOCK_BUFFER:
        size = (size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
        // The extra 4095 bytes leave room to move the start up to a page boundary, wherever the
        // allocation begins.
        malloced_size = size + SECTOR_SIZE - 1;
        break;
    case FileBufferType::MANAGED_BUFFER:
        // The payload is exactly what was asked for, so no caller writes past it.
        size += FILE_BUFFER_HEADER_SIZE;
        malloced_size = size;
        break;
    default:
        malloced_size = size;
    }
}

void FileBuffer::construct(uint64_t internalSize) {
    internal_buffer = malloced_buffer;
    if (type == FileBufferType::BLOCK_BUFFER) {
        auto address = reinterpret_cast<uintptr_t>(malloced_buffer);
        // Rounds up to a multiple of 4096: address 10000 becomes 12288. malloced_buffer keeps the
        // original address, which freeData needs.
        internal_buffer = reinterpret_cast<uint8_t*>((address + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE);
    }
    internal_size = internalSize;
    buffer = internal_buffer + FILE_BUFFER_HEADER_SIZE;
    size = internal_size - FILE_BUFFER_HEADER_SIZE;
}

void FileBuffer::resize(uint64_t newSize) {
    uint64_t oldMalloced = malloced_size;
    setMallocedSize(newSize);
    uint8_t* resized = allocator.reallocateData(malloced_buffer, malloced_size);
    if (!resized) {
        // The destructor passes malloced_size to freeData, so it must again match the old memory,
        // which is still held.
        malloced_size = oldMalloced;
        throw std::bad_alloc();
    }
    malloced_buffer = resized;
    // The memory may have moved, so every pointer into it is derived again.
    construct(newSize);
}

void FileBuffer::read(FileHandle& handle, uint64_t location) {
    handle.read(internal_buffer, internal_size, location);
}

void FileBuffer::write(FileHandle& handle, uint64_t location) {
    handle.write(internal_buffer, internal_size, location);
}

void FileBuffer::checksumAndWrite(FileHandle& handle, uint64_t location) {
    uint64_t sum = checksum(buffer, size);
    std::memcpy(internal_buffer, &sum, sizeof(sum));
    write(handle, location);
}

void FileBuffer::readAndChecksum(FileHandle& handle, uint64_t location) {
    read(handle, location);
    uint64_t stored;
    std::memcpy(&stored, internal_buffer, sizeof(stored));
    uint64_t computed = checksum(buffer, size);
    // On a mismatch the buffer already holds the bytes read.
    if (computed != stored) {
        ErrorHandler::errorGeneric("Corrupt database file: computed checksum" + std::to_string(computed) +
                                   " does not match stored checksum in block: " + std::to_string(stored));
    }
}

void FileBuffer::clear() { std::memset(internal_buffer, 0, internal_size); }

uint64_t FileBuffer::checksum(const uint8_t* payload, uint64_t size) {
    uint64_t h = 5381;
    uint64_t words = size / 8;
    for (uint64_t i = 0; i < words; i++) {
        uint64_t word;
        std::memcpy(&word, payload + i * 8, sizeof(word));
        h ^= Hash<uint64_t>(word);
    }
    if (size % 8 != 0) {
        // Hashes the tail that fills no whole word: for 20 bytes, two words and then 4 bytes. An
        // empty payload gives 5381.
        h ^= Hash(reinterpret_cast<const char*>(payload + words * 8), size % 8);
    }
    return h;
}

} // namespace zelkor
