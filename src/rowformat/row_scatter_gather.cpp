/*
 * Copies column values into packed rows and back. Scattering has two stages: reserveHeapRowsImpl
 * measures the long strings of each row and claims one heap row for them, then scatterColumns
 * stores the heap pointer and writes the values column by column. The heapLocations array links
 * the stages as a write cursor per row, so the second stage must see the same columns, selection
 * and count as the first. Gathering is a single copy loop over one column, chosen by the result's
 * storage type.
 */
#include <cstring>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "rowformat/row_operations.hpp"
#include "rowformat/scratch_array.hpp"

namespace zelkor {

namespace {

uint8_t** rowPointers(Vector& rows) { return reinterpret_cast<uint8_t**>(rows.getData()); }

// Fixed-width values are copied byte for byte: rows are packed, so the target is unaligned.
template <class T>
void scatterFixed(const VectorData& column, uint8_t** rowPtrs, const SelectionVector& sel, uint64_t count,
                  uint64_t offset) {
    const auto* values = reinterpret_cast<const T*>(column.data);
    // The column's selection is dereferenced without a check, so it must be set even for a flat
    // column. Position p goes through it to find the value, while the row is taken at p directly.
    const SelectionVector& columnSel = *column.sel;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t p = sel.get(i);
        std::memcpy(rowPtrs[p] + offset, &values[columnSel.get(p)], sizeof(T));
    }
}

// Long strings go to the next free bytes of their row's heap row; heapLocations[i] advances past them.
void scatterString(const VectorData& column, uint8_t** rowPtrs, const SelectionVector& sel, uint64_t count,
                   uint64_t offset, uint8_t** heapLocations) {
    const auto* values = reinterpret_cast<const ZelkString*>(column.data);
    const SelectionVector& columnSel = *column.sel;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t p = sel.get(i);
        const ZelkString& value = values[columnSel.get(p)];
        uint8_t* target = rowPtrs[p] + offset;
        // A short string carries its characters inside the ZelkString itself, so copying the
        // struct is enough and no heap bytes are used.
        if (value.isInlined()) {
            std::memcpy(target, static_cast<const void*>(&value), sizeof(ZelkString));
            continue;
        }
        uint32_t length = value.getLength();
        char* heapBytes = reinterpret_cast<char*>(heapLocations[i]);
        // Exactly length bytes are copied, with no terminator, because the heap row was sized that
        // way. The struct written to the row is rebuilt over heapBytes, so it no longer depends on
        // the memory of the source column.
        std::memcpy(heapBytes, value.c_str(), length);
        ZelkString stored(value.c_str(), length, heapBytes);
        std::memcpy(target, static_cast<const void*>(&stored), sizeof(ZelkString));
        // The cursor belongs to written row i, not to position p, and carries over to the next
        // STRING column. Long strings of 20 and 30 bytes thus start at bytes 4 and 24 of the heap
        // row and end at 54, the reserved size.
        heapLocations[i] += length;
    }
}

// Reserves one heap row per written row, writes its size first and leaves heapLocations[i] just past it.
void reserveHeapRowsImpl(VectorData columnData[], const RowLayout& layout, RowDataCollection& stringHeap,
                         const SelectionVector& sel, uint64_t count, uint8_t** heapLocations) {
    // The scratch entries start uninitialized for a standard chunk, so each is set here, to the
    // size of the length field that opens a heap row. A row without long strings still gets a heap
    // row of these 4 bytes.
    ScratchArray<uint64_t> heapSizes(count);
    for (uint64_t i = 0; i < count; i++) {
        heapSizes[i] = sizeof(uint32_t);
    }
    const auto& types = layout.getTypes();
    for (uint64_t c = 0; c < types.size(); c++) {
        if (typeIsConstantSize(types[c].getPhysicalType())) {
            continue;
        }
        // Raised before the heap is asked for anything, so an unsupported variable-size type
        // leaves no heap rows behind.
        if (types[c].getPhysicalType() != PhysicalType::STRING) {
            ErrorHandler::errorGeneric("Unsupported type for RowOperations::Scatter");
        }
        const auto* values = reinterpret_cast<const ZelkString*>(columnData[c].data);
        const SelectionVector& columnSel = *columnData[c].sel;
        for (uint64_t i = 0; i < count; i++) {
            const ZelkString& value = values[columnSel.get(sel.get(i))];
            // This must be the same test as in scatterString: a long string not counted here would
            // later be written past the end of its heap row.
            if (!value.isInlined()) {
                heapSizes[i] += value.getLength();
            }
        }
    }
    // The heap keeps its blocks pinned itself: the returned pins can go at once.
    stringHeap.build(count, heapLocations, heapSizes.data(), &FlatVector::INCREMENTAL_SELECTION_VECTOR);
    // After build, heapLocations[i] is the start of heap row i. The stored size counts its own 4
    // bytes, and moving past it leaves the cursor where the first string goes.
    for (uint64_t i = 0; i < count; i++) {
        auto size = static_cast<uint32_t>(heapSizes[i]);
        std::memcpy(heapLocations[i], &size, sizeof(uint32_t));
        heapLocations[i] += sizeof(uint32_t);
    }
}

void scatterColumns(VectorData columnData[], const RowLayout& layout, uint8_t** rowPtrs, uint8_t** heapLocations,
                    const SelectionVector& sel, uint64_t count) {
    // This has to come before the columns are written: the cursor still stands just behind the
    // size field, so stepping back 4 bytes gives the start of the heap row. Once scatterString has
    // advanced it, that start could no longer be derived.
    if (layout.hasHeapPointer()) {
        uint64_t heapPointerOffset = layout.getHeapPointerOffset();
        for (uint64_t i = 0; i < count; i++) {
            uint8_t* heapRow = heapLocations[i] - sizeof(uint32_t);
            std::memcpy(rowPtrs[sel.get(i)] + heapPointerOffset, &heapRow, sizeof(uint8_t*));
        }
    }
    const auto& types = layout.getTypes();
    const auto& offsets = layout.getOffsets();
    for (uint64_t c = 0; c < types.size(); c++) {
        PhysicalType type = types[c].getPhysicalType();
        // Strings are taken out before the dispatch because they need the heap cursors; the other
        // types are copied by size alone.
        if (type == PhysicalType::STRING) {
            scatterString(columnData[c], rowPtrs, sel, count, offsets[c], heapLocations);
            continue;
        }
        bool known = dispatchNumeric(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            scatterFixed<T>(columnData[c], rowPtrs, sel, count, offsets[c]);
        });
        if (!known) {
            ErrorHandler::errorNotImplemented("Unimplemented type for RowOperations::scatter");
        }
    }
}

// For a string only the struct is copied, so the gathered value is valid just as long as the heap
// row it points into. Result positions that targetSel does not name are left untouched.
template <class T>
void gatherLoop(uint8_t** rowPtrs, const SelectionVector& rowSel, Vector& result, const SelectionVector& targetSel,
                uint64_t count, uint64_t offset) {
    auto* target = reinterpret_cast<T*>(result.getData());
    for (uint64_t i = 0; i < count; i++) {
        std::memcpy(static_cast<void*>(&target[targetSel.get(i)]), rowPtrs[rowSel.get(i)] + offset, sizeof(T));
    }
}

// Resolves the result's type before anything is read, so a bad type fails even for 0 rows.
void gatherColumn(uint8_t** rowPtrs, const SelectionVector& rowSel, Vector& result, const SelectionVector& targetSel,
                  uint64_t count, uint64_t offset, const char* error) {
    // Values are stored at individual positions, so the result has to be flat before its data is
    // written.
    result.setVectorType(VectorType::FLAT);
    bool known = dispatchStorage(result.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        gatherLoop<T>(rowPtrs, rowSel, result, targetSel, count, offset);
    });
    if (!known) {
        ErrorHandler::errorNotImplemented(error);
    }
}

} // namespace

void RowOperations::scatter(DataChunk& /*chunk*/, VectorData columnData[], const RowLayout& layout, Vector& rows,
                            RowDataCollection& stringHeap, const SelectionVector& sel, uint64_t count) {
    if (count == 0) {
        return;
    }
    // Without a heap pointer no cursor is read or written, so the scratch needs no room for the
    // rows.
    ScratchArray<uint8_t*> heapLocations(layout.hasHeapPointer() ? count : 0);
    if (layout.hasHeapPointer()) {
        reserveHeapRowsImpl(columnData, layout, stringHeap, sel, count, heapLocations.data());
    }
    scatterColumns(columnData, layout, rowPointers(rows), heapLocations.data(), sel, count);
}

// On return each cursor stands just past its size field, as scatterReserved expects. For zero rows
// or a layout without a heap pointer the array is not touched.
void RowOperations::reserveHeapRows(VectorData columnData[], const RowLayout& layout, RowDataCollection& stringHeap,
                                    const SelectionVector& sel, uint64_t count, uint8_t* heapLocations[]) {
    if (count == 0 || !layout.hasHeapPointer()) {
        return;
    }
    reserveHeapRowsImpl(columnData, layout, stringHeap, sel, count, heapLocations);
}

// The cursors are advanced while strings are written, so one reservation serves one call; a second
// call with the same array would write behind the reserved bytes.
void RowOperations::scatterReserved(VectorData columnData[], const RowLayout& layout, Vector& rows,
                                    uint8_t* heapLocations[], const SelectionVector& sel, uint64_t count) {
    if (count == 0) {
        return;
    }
    scatterColumns(columnData, layout, rowPointers(rows), heapLocations, sel, count);
}

// columnOffset is a byte offset within the row, as found in RowLayout::getOffsets, and not a
// column index.
void RowOperations::gather(Vector& rows, const SelectionVector& rowSel, Vector& result,
                           const SelectionVector& targetSel, uint64_t count, uint64_t columnOffset) {
    gatherColumn(rowPointers(rows), rowSel, result, targetSel, count, columnOffset,
                 "Unimplemented type for RowOperations::gather");
}

// The incremental selection on both sides pairs row i with result i. The column index is turned
// into a byte offset here and is not range-checked.
void RowOperations::fullScanColumn(const RowLayout& layout, Vector& rows, Vector& result, uint64_t count,
                                   uint64_t column) {
    gatherColumn(rowPointers(rows), FlatVector::INCREMENTAL_SELECTION_VECTOR, result,
                 FlatVector::INCREMENTAL_SELECTION_VECTOR, count, layout.getOffsets()[column],
                 "Unimplemented type for RowOperations::fullScanColumn");
}

} // namespace zelkor
