// Buffers of the Allocator read and written to a file in one piece, and the persistent blocks made of them.
#pragma once

#include <cstdint>

#include "storage/memory/allocator.hpp"
#include "storage/files/file_system.hpp"

namespace zelkor {

enum class FileBufferType : uint8_t { BLOCK_BUFFER = 1, MANAGED_BUFFER = 2 };

// Bytes before the payload: the payload checksum travels there when the buffer is written with it.
constexpr uint64_t FILE_BUFFER_HEADER_SIZE = 8;
// Size of a persistent block.
constexpr uint64_t PERSISTENT_BLOCK_SIZE = 262144;

// Memory from the Allocator that is read and written to a file in one piece: an 8-byte header, then the
// payload that users see. A BLOCK_BUFFER fills whole 4096-byte pages and starts on one.
class FileBuffer {
public:
    FileBuffer(Allocator& allocator, FileBufferType type, uint64_t size);
    // Takes the source's memory; the source is left empty and frees nothing.
    FileBuffer(FileBuffer& source, FileBufferType type);
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    virtual ~FileBuffer();

    // Keeps the first min(old, new) bytes of the allocation; raises std::bad_alloc and keeps the old memory
    // when the allocator refuses.
    void resize(uint64_t size);
    void read(FileHandle& handle, uint64_t location);
    void write(FileHandle& handle, uint64_t location);
    // Stores the payload checksum in the header, then writes.
    void checksumAndWrite(FileHandle& handle, uint64_t location);
    // Reads, then raises "Corrupt database file: ..." when the payload does not match the stored checksum.
    void readAndChecksum(FileHandle& handle, uint64_t location);
    void clear();

    static uint64_t checksum(const uint8_t* payload, uint64_t size);

    Allocator& allocator;
    FileBufferType type;
    uint8_t* buffer = nullptr;
    uint64_t size = 0;
    uint8_t* internal_buffer = nullptr;
    uint64_t internal_size = 0;
    uint8_t* malloced_buffer = nullptr;
    uint64_t malloced_size = 0;

private:
    // The bytes to ask for `size` and the internal size they give.
    void setMallocedSize(uint64_t& size);
    void construct(uint64_t internalSize);
};

// A persistent block's buffer.
class Block : public FileBuffer {
public:
    Block(Allocator& allocator, int64_t block_id)
        : FileBuffer(allocator, FileBufferType::BLOCK_BUFFER, PERSISTENT_BLOCK_SIZE), block_id(block_id) {}

    int64_t block_id;
};

} // namespace zelkor
