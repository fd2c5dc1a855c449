#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/types.hpp"
#include "core/value.hpp"
#include "core/vector.hpp"

namespace zelkor {

// Append-only list of owned chunks with one list of column types. The copying append keeps every chunk but
// the last at 1024 rows; owned chunks of any size may be added too, and rows stay addressable by global number.
class ChunkCollection {
public:
    ChunkCollection() = default;
    ChunkCollection(const ChunkCollection&) = delete;
    ChunkCollection& operator=(const ChunkCollection&) = delete;
    // The source is left empty.
    ChunkCollection(ChunkCollection&& other) noexcept;
    ChunkCollection& operator=(ChunkCollection&& other) noexcept;
    ~ChunkCollection() = default;

    uint64_t count = 0;
    // Edit through the member functions: they keep the row index below in step. Adding or removing entries
    // directly is tolerated (rows are then found by a walk); changing a chunk's count in place is not.
    std::vector<std::unique_ptr<DataChunk>> chunks;
    std::vector<LogicalType> types;

    // Copies the chunk's rows in, topping up the last chunk first. The chunk is left as it was, except that
    // sequence columns of a chunk of more than 1024 rows are expanded in place (FLAT, same values and type).
    void append(DataChunk& chunk);
    // Takes the chunk over unchanged: no type check, no top-up.
    void append(std::unique_ptr<DataChunk> chunk);
    // The same, but a partial last chunk stays last (behind the new one), where later copying appends top it
    // up; the index is kept in step without a walk over the chunks.
    void appendBeforePartialLast(std::unique_ptr<DataChunk> chunk);
    void append(ChunkCollection& other);
    // Moves other's chunks in; other is left empty.
    void merge(ChunkCollection& other);
    // Puts other's columns, sharing its buffers, beside this collection's columns.
    void fuse(ChunkCollection& other);
    void swapChunks(uint64_t first, uint64_t second);
    // Back to its first `chunkCount` chunks, the last of them holding `lastRows` rows: undoes appends, allocating
    // nothing.
    void truncate(uint64_t chunkCount, uint64_t lastRows) noexcept;

    // Column and row numbers are not validated.
    Value getValue(uint64_t column, uint64_t row) const;
    void setValue(uint64_t column, uint64_t row, const Value& value);
    void copyCell(uint64_t column, uint64_t row, Vector& target, uint64_t targetOffset) const;

    bool equals(const ChunkCollection& other) const;
    std::string toString() const;
    void reset();
    void verify() const {}

private:
    // (chunk, position in the chunk) of a global row.
    std::pair<uint64_t, uint64_t> locate(uint64_t row) const;
    void addChunk(std::unique_ptr<DataChunk> chunk);
    void rebuildIndex();

    // First global row of every chunk, in step with `chunks`.
    std::vector<uint64_t> chunkStarts;
    // Every chunk but the last holds 1024 rows and the last at most 1024: rows are found by shift and mask.
    bool fullChunks = true;
};

} // namespace zelkor
