/*
 * Builds, shares, grows and slices batches of column vectors that have one row count in common.
 * The initialize forms add columns with or without buffers; the reference and slice forms then
 * point such columns at another chunk's data without moving rows. Appending and resizing pass each
 * column through makeWritable first, so that a buffer shared with another vector is replaced
 * before rows go into it. Count and capacity speak for all columns at once, so row operations
 * treat the columns alike and keep these numbers in step. Because initializing adds to the columns
 * already there, resetting clears them first.
 */
#include "core/data_chunk.hpp"

#include <algorithm>
#include <utility>

#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"

namespace zelkor {

namespace {

LogicalType logicalFromPhysical(PhysicalType type) { return LogicalType(type, physicalTypeToLogicalType(type)); }

std::vector<LogicalType> logicalFromPhysical(const std::vector<PhysicalType>& types) {
    std::vector<LogicalType> result;
    result.reserve(types.size());
    for (PhysicalType type : types) {
        result.push_back(logicalFromPhysical(type));
    }
    return result;
}

// Only too few columns is an error. Surplus columns are accepted, and the callers leave them as
// they were.
void requireColumns(const char* operation, uint64_t available, uint64_t needed) {
    if (available < needed) {
        ErrorHandler::errorNotImplemented(std::string("DataChunk::") + operation + ": the chunk has " +
                                          std::to_string(available) + " columns but " + std::to_string(needed) +
                                          " are needed");
    }
}

// Leaves `column` FLAT with its first `rows` rows in a buffer of at least `newCapacity` rows that no other vector
// shares, because rows are about to be written into it. A FLAT buffer of its own is reallocated only when
// `reallocate`; Vector::resize gives a new owner, so vectors that shared the old array keep reading it.
void makeWritable(Vector& column, uint64_t rows, uint64_t newCapacity, bool reallocate) {
    if (column.getVectorType() != VectorType::FLAT) {
        // Only a FLAT vector takes rows: a CONSTANT or DICTIONARY column would write them into the buffer it reads.
        column.normalify(rows);
        // The flattened column is taken to have room for max(1024, rows) rows, so a second
        // allocation happens only beyond that: with 10 rows, a newCapacity of 1024 needs no
        // resize, while 1500 does.
        if (reallocate || newCapacity > std::max(STANDARD_VECTOR_SIZE, rows)) {
            column.resize(rows, newCapacity);
        }
        return;
    }
    // A FLAT vector over a caller's array (data but no buffer) is written in place: that is what it is for.
    bool ownBuffer = column.getData() != nullptr && column.getBuffer().use_count() <= 1;
    // A column created without a buffer has null data, so it counts as not owned and gets its
    // first buffer here. A use count of 0 with data present is the caller's array, which is why
    // the test above is <= 1 and not == 1.
    if (reallocate || !ownBuffer) {
        column.resize(rows, newCapacity);
    }
}

} // namespace

DataChunk::DataChunk(DataChunk&& other) noexcept
    : columns(std::move(other.columns)), count(other.count), capacity(other.capacity) {
    // Moving the vector does not touch the two numbers, so they are zeroed by hand; otherwise the
    // source would claim rows it has no columns for.
    other.columns.clear();
    other.count = 0;
    other.capacity = 0;
}

DataChunk& DataChunk::operator=(DataChunk&& other) noexcept {
    // Without this test a self-move would clear the chunk's own columns.
    if (this != &other) {
        columns = std::move(other.columns);
        count = other.count;
        capacity = other.capacity;
        other.columns.clear();
        other.count = 0;
        other.capacity = 0;
    }
    return *this;
}

bool DataChunk::ownsItsBuffers() const {
    for (const Vector& column : columns) {
        const auto& buffer = column.getBuffer();
        // Data that does not begin at the buffer's own start also disqualifies a column, as does
        // any auxiliary data. One failing column decides for the whole chunk, and a chunk without
        // columns answers false.
        if (column.getVectorType() != VectorType::FLAT || !buffer || buffer.use_count() != 1 ||
            buffer->getKind() != VectorDataMngrType::STANDARD || column.getData() != buffer->getData() ||
            column.getAuxiliary()) {
            return false;
        }
    }
    return !columns.empty();
}

void DataChunk::destroy() {
    columns.clear();
    count = 0;
    // With capacity 0 a later append has to grow; the initialize forms set it back to 1024.
    capacity = 0;
}

void DataChunk::initialize(const std::vector<LogicalType>& types) {
    capacity = STANDARD_VECTOR_SIZE;
    columns.reserve(columns.size() + types.size());
    for (const LogicalType& type : types) {
        columns.emplace_back(type, STANDARD_VECTOR_SIZE);
    }
}

void DataChunk::initialize(const std::vector<PhysicalType>& types) { initialize(logicalFromPhysical(types)); }

void DataChunk::initialize(const std::vector<LogicalType>& types, const std::unordered_set<uint64_t>& withBuffer) {
    capacity = STANDARD_VECTOR_SIZE;
    columns.reserve(columns.size() + types.size());
    for (uint64_t i = 0; i < types.size(); i++) {
        if (withBuffer.contains(i)) {
            columns.emplace_back(types[i], STANDARD_VECTOR_SIZE);
        } else {
            // The column has its type but no storage, so it must be made to reference data before
            // it is read.
            columns.emplace_back(types[i], false, false);
        }
    }
}

void DataChunk::initializeEmpty(const std::vector<LogicalType>& types) {
    capacity = STANDARD_VECTOR_SIZE;
    columns.reserve(columns.size() + types.size());
    for (const LogicalType& type : types) {
        columns.emplace_back(type, false, false);
    }
}

void DataChunk::initializeEmpty(const std::vector<PhysicalType>& types) {
    initializeEmpty(logicalFromPhysical(types));
}

std::vector<LogicalType> DataChunk::getTypes() const {
    std::vector<LogicalType> types;
    types.reserve(columns.size());
    for (const Vector& column : columns) {
        types.push_back(column.getType());
    }
    return types;
}

Value DataChunk::getValue(uint64_t column, uint64_t row) const { return columns[column].getValue(row); }

void DataChunk::setValue(uint64_t column, uint64_t row, const Value& value) { columns[column].setValue(row, value); }

void DataChunk::reference(const DataChunk& other) {
    requireColumns("reference", columns.size(), other.columns.size());
    for (uint64_t i = 0; i < other.columns.size(); i++) {
        columns[i].reference(other.columns[i]);
    }
    // Both numbers come from the source, because the columns now read its buffers. Surplus columns
    // of this chunk keep their old data but fall under the new count.
    count = other.count;
    capacity = other.capacity;
}

void DataChunk::reference(const DataChunk& other, const std::vector<uint64_t>& columnIndexes) {
    requireColumns("reference", columns.size(), columnIndexes.size());
    for (uint64_t i = 0; i < columnIndexes.size(); i++) {
        // The indexes are not checked against other's columns. An index may repeat, in which case
        // several columns share one source.
        columns[i].reference(other.columns[columnIndexes[i]]);
    }
    count = other.count;
    capacity = other.capacity;
}

void DataChunk::initAndReference(const DataChunk& other) {
    // Expects a chunk without columns: the new ones are added at the end, whereas the reference
    // below fills from column 0.
    initializeEmpty(other.getTypes());
    reference(other);
}

void DataChunk::initAndReference(const DataChunk& other, const std::vector<uint64_t>& columnIndexes) {
    std::vector<LogicalType> types;
    types.reserve(columnIndexes.size());
    for (uint64_t index : columnIndexes) {
        types.push_back(other.columns[index].getType());
    }
    initializeEmpty(types);
    reference(other, columnIndexes);
}

std::unique_ptr<DataChunk> DataChunk::clone() const {
    auto result = std::make_unique<DataChunk>();
    result->initAndReference(*this);
    return result;
}

void DataChunk::append(DataChunk& other, const SelectionVector* sel, uint64_t selCount) {
    append(static_cast<const DataChunk&>(other), false, sel, selCount);
}

void DataChunk::append(const DataChunk& other, bool /*otherIsFlat*/, const SelectionVector* sel,
                       uint64_t selCount) {
    if (other.count == 0) {
        return;
    }
    // Without a selection, selCount is ignored and all rows are taken. An empty source has already
    // returned, whatever the selection says.
    uint64_t added = sel ? selCount : other.count;
    if (added == 0) {
        return;
    }
    if (other.columns.size() != columns.size()) {
        ErrorHandler::errorNotImplemented("DataChunk::append: the chunks have " + std::to_string(columns.size()) +
                                          " and " + std::to_string(other.columns.size()) + " columns");
    }
    // Growth is exact, with no spare room: 1000 rows plus 100 at capacity 1024 reallocates to
    // 1100, while 1000 plus 24 still fits.
    bool grow = count + added > capacity;
    uint64_t newCapacity = grow ? count + added : capacity;
    for (uint64_t i = 0; i < columns.size(); i++) {
        // Count must keep its old value until the loop ends: for each column it is both the number
        // of rows to preserve and the position where the new rows start.
        makeWritable(columns[i], count, newCapacity, grow);
        if (sel) {
            VectorOperations::copy(other.columns[i], columns[i], *sel, added, 0, count);
        } else {
            VectorOperations::copy(other.columns[i], columns[i], added, 0, count);
        }
    }
    capacity = newCapacity;
    count += added;
}

void DataChunk::copy(DataChunk& target, uint64_t offset) const {
    for (uint64_t i = 0; i < columns.size(); i++) {
        // The count passed is the end of the source range, not the number of rows copied: with
        // count 10 and offset 4, rows 4 to 9 land in target rows 0 to 5. The offset must not
        // exceed count, since the subtraction below is unsigned.
        VectorOperations::copy(columns[i], target.columns[i], count, offset, 0);
    }
    target.count = count - offset;
}

void DataChunk::copy(DataChunk& target, const SelectionVector& sel, uint64_t selCount, uint64_t offset) const {
    for (uint64_t i = 0; i < columns.size(); i++) {
        VectorOperations::copy(columns[i], target.columns[i], sel, selCount, offset, 0);
    }
    target.count = selCount - offset;
}

void DataChunk::split(DataChunk& other, uint64_t columnIndex) {
    if (columnIndex < columns.size()) {
        auto first = columns.begin() + static_cast<std::ptrdiff_t>(columnIndex);
        other.columns.insert(other.columns.end(), std::make_move_iterator(first),
                             std::make_move_iterator(columns.end()));
        // The moved-from vectors are still elements here until they are erased.
        columns.erase(first, columns.end());
    }
    other.count = count;
}

void DataChunk::resize(uint64_t newCapacity) {
    // Shrinking below count drops the rows beyond: count never exceeds what the buffers hold.
    count = std::min(count, newCapacity);
    for (Vector& column : columns) {
        // Reallocation is forced even for an unshared buffer, so that every column really has the
        // capacity recorded below. Count was clamped first because it is the number of rows
        // carried over.
        makeWritable(column, count, newCapacity, true);
    }
    capacity = newCapacity;
}

void DataChunk::normalify() {
    for (Vector& column : columns) {
        column.normalify(count);
    }
}

// Up to 4 columns use the inline array, and 5 or more go to the heap. Since `views` may point into
// the object itself, a copy would point at the wrong array; DataChunk::orrify can still return one
// by value because it is constructed directly in the caller's place.
ChunkViews::ChunkViews(DataChunk& chunk) : views(inlineViews) {
    const uint64_t columns = chunk.columns.size();
    if (columns > INLINE_COLUMNS) {
        heapViews = std::make_unique<VectorData[]>(columns);
        views = heapViews.get();
    }
    for (uint64_t i = 0; i < columns; i++) {
        chunk.columns[i].orrify(chunk.count, views[i]);
    }
}

void DataChunk::slice(const SelectionVector& sel, uint64_t selCount) {
    count = selCount;
    // Columns that share a dictionary selection get one composed selection, as in the forms below.
    SelCache cache;
    for (Vector& column : columns) {
        column.slice(sel, selCount, cache);
    }
}

namespace {

// target becomes source seen through sel; DICTIONARY sources compose their selection once per cache.
void sliceColumn(Vector& target, const Vector& source, const SelectionVector& sel, uint64_t selCount,
                 SelCache& cache) {
    // Referencing first lets the slice work on the target's own dictionary through the cache, so
    // columns with the same dictionary selection reuse one result. Composing looks up sel first:
    // dictionary rows 5, 7, 9 seen through sel 2, 0 give rows 9, 5.
    if (source.getVectorType() == VectorType::DICTIONARY) {
        target.reference(source);
        target.slice(sel, selCount, cache);
    } else {
        target.slice(source, sel, selCount);
    }
}

} // namespace

void DataChunk::slice(const DataChunk& other, const SelectionVector& sel, uint64_t selCount, uint64_t columnOffset) {
    // With columnOffset 2 and 3 source columns, at least 5 columns are needed. Columns outside
    // that range are not sliced, yet the new count applies to them too.
    requireColumns("slice", columns.size(), columnOffset + other.columns.size());
    count = selCount;
    SelCache cache;
    for (uint64_t i = 0; i < other.columns.size(); i++) {
        sliceColumn(columns[columnOffset + i], other.columns[i], sel, selCount, cache);
    }
}

void DataChunk::slice(const DataChunk& other, const SelectionVector& sel, uint64_t selCount,
                      const std::vector<uint64_t>& columnIndexes) {
    count = selCount;
    SelCache cache;
    // The loop runs over other's columns, so columnIndexes needs an entry for each of them;
    // neither its length nor its values are checked.
    for (uint64_t i = 0; i < other.columns.size(); i++) {
        sliceColumn(columns[columnIndexes[i]], other.columns[i], sel, selCount, cache);
    }
}

void DataChunk::reset() {
    // A chunk without columns (a zero-arity head) still counts its rows.
    count = 0;
    if (columns.empty()) {
        return;
    }
    // The types are read before clearing, as they exist only in the columns. Capacity returns to
    // 1024 even if the chunk had grown.
    std::vector<LogicalType> types = getTypes();
    columns.clear();
    initialize(types);
}

void DataChunk::reset(const std::vector<uint64_t>& columnIndexes) {
    count = 0;
    if (columns.empty()) {
        return;
    }
    std::vector<LogicalType> types = getTypes();
    columns.clear();
    // Repeated indexes collapse in the set. The unlisted columns keep their place and type, so
    // column numbers stay valid.
    initialize(types, std::unordered_set<uint64_t>(columnIndexes.begin(), columnIndexes.end()));
}

void DataChunk::hash(Vector& result) {
    if (columns.empty()) {
        return;
    }
    // The first column must go through hash, which fills result; combineHash then builds on what
    // is already there.
    VectorOperations::hash(columns[0], result, count);
    for (uint64_t i = 1; i < columns.size(); i++) {
        VectorOperations::combineHash(result, columns[i], count);
    }
}

void DataChunk::hash(Vector& result, const std::vector<uint64_t>& columnIndexes) {
    if (columnIndexes.empty()) {
        return;
    }
    // The listed order is followed: for indexes 2, 0, column 2 starts the hash and column 0 is
    // combined into it.
    VectorOperations::hash(columns[columnIndexes[0]], result, count);
    for (uint64_t i = 1; i < columnIndexes.size(); i++) {
        VectorOperations::combineHash(result, columns[columnIndexes[i]], count);
    }
}

std::string DataChunk::toString() const {
    std::string result = "Chunk - [" + std::to_string(columns.size()) + " Columns]\n";
    for (const Vector& column : columns) {
        result += "- ";
        result += column.toString(count);
        result += "\n";
    }
    return result;
}

} // namespace zelkor
