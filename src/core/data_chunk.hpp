#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/value.hpp"
#include "core/vector.hpp"

namespace zelkor {

class DataChunk;

// One view per column of a chunk (DataChunk::orrify). VectorData can neither be copied nor moved, hence an array;
// a chunk of a few columns keeps it inline, so that a per-chunk view allocates nothing.
class ChunkViews {
public:
    explicit ChunkViews(DataChunk& chunk);
    ChunkViews(const ChunkViews&) = delete;
    ChunkViews& operator=(const ChunkViews&) = delete;

    VectorData* get() { return views; }
    VectorData& operator[](uint64_t column) { return views[column]; }

private:
    static constexpr uint64_t INLINE_COLUMNS = 4;
    VectorData inlineViews[INLINE_COLUMNS];
    std::unique_ptr<VectorData[]> heapViews;
    VectorData* views;
};

// Column vectors that share one row count: the unit every operator consumes and produces.
// Referencing, slicing and cloning share buffers; only append, copy, normalify and cast move rows.
class DataChunk {
public:
    DataChunk() = default;
    DataChunk(const DataChunk&) = delete;
    DataChunk& operator=(const DataChunk&) = delete;
    // The source is left without columns, with count and capacity 0.
    DataChunk(DataChunk&& other) noexcept;
    DataChunk& operator=(DataChunk&& other) noexcept;
    ~DataChunk() = default;

    std::vector<Vector> columns;
    uint64_t count = 0;
    uint64_t capacity = STANDARD_VECTOR_SIZE;

    uint64_t size() const { return count; }
    uint64_t columnCount() const { return columns.size(); }

    void destroy();

    // Each form sets capacity to 1024 and appends one column per type; meant for a chunk without columns.
    void initialize(const std::vector<LogicalType>& types);
    void initialize(const std::vector<PhysicalType>& types);
    // Only the columns in withBuffer get a buffer; the others are filled later by referencing.
    void initialize(const std::vector<LogicalType>& types, const std::unordered_set<uint64_t>& withBuffer);
    void initializeEmpty(const std::vector<LogicalType>& types);
    void initializeEmpty(const std::vector<PhysicalType>& types);

    std::vector<LogicalType> getTypes() const;
    // Indexes are not validated.
    Value getValue(uint64_t column, uint64_t row) const;
    void setValue(uint64_t column, uint64_t row, const Value& value);

    // Column i references other's column i; this chunk needs at least as many columns as other.
    void reference(const DataChunk& other);
    // Column i references other's column columnIndexes[i] (a projection).
    void reference(const DataChunk& other, const std::vector<uint64_t>& columnIndexes);
    void initAndReference(const DataChunk& other);
    void initAndReference(const DataChunk& other, const std::vector<uint64_t>& columnIndexes);
    // A chunk sharing every buffer of this one: writes through either are seen by both.
    std::unique_ptr<DataChunk> clone() const;

    // Appends other's rows (or the selCount rows that sel names) after the last row, growing every column to
    // exactly count + n rows when they do not fit. This chunk's columns are first made FLAT over buffers that no
    // other vector shares, so appending never writes into a buffer that another vector reads.
    void append(DataChunk& other, const SelectionVector* sel = nullptr, uint64_t selCount = 0);
    // otherIsFlat is a caller's hint that other's columns are FLAT; rows are copied from any vector kind, so the
    // hint changes nothing here.
    void append(const DataChunk& other, bool otherIsFlat, const SelectionVector* sel, uint64_t selCount);

    // Rows offset..count-1 go to target rows 0.. ; target.count = count - offset.
    void copy(DataChunk& target, uint64_t offset = 0) const;
    // Rows sel[offset..selCount-1] go to target rows 0.. ; target.count = selCount - offset.
    void copy(DataChunk& target, const SelectionVector& sel, uint64_t selCount, uint64_t offset = 0) const;
    // Moves columns from columnIndex on to the end of other's columns; other.count = count in every case.
    void split(DataChunk& other, uint64_t columnIndex);
    // Reallocates every column to newCapacity rows keeping the first count rows, and sets capacity.
    void resize(uint64_t newCapacity);

    void normalify();
    // One view per column, for count rows.
    ChunkViews orrify() { return ChunkViews(*this); }
    void slice(const SelectionVector& sel, uint64_t selCount);
    // This chunk's column columnOffset + i becomes other's column i seen through sel.
    void slice(const DataChunk& other, const SelectionVector& sel, uint64_t selCount, uint64_t columnOffset = 0);
    // This chunk's column columnIndexes[i] becomes other's column i seen through sel.
    void slice(const DataChunk& other, const SelectionVector& sel, uint64_t selCount,
               const std::vector<uint64_t>& columnIndexes);

    // Whether every column is FLAT over a buffer that no other vector shares and holds no strings kept
    // elsewhere: then the chunk's rows may be overwritten in place without any reader seeing it.
    bool ownsItsBuffers() const;
    // Recreates the columns with fresh 1024-row buffers, so earlier readers keep the old ones.
    void reset();
    // As reset, but only the listed columns get a buffer.
    void reset(const std::vector<uint64_t>& columnIndexes);

    // Hash of the first column combined with every later one; no columns leaves result untouched.
    void hash(Vector& result);
    void hash(Vector& result, const std::vector<uint64_t>& columnIndexes);

    // In place: a column whose LogicalType differs from its target (extra data included) is converted.
    void cast(const std::vector<LogicalType>& types);
    // Into target's columns: equal LogicalTypes are referenced, others converted. target.count is left alone.
    void cast(DataChunk& target);

    std::string toString() const;
    void verify() const {}
};

} // namespace zelkor
