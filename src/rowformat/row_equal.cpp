/*
 * Finds the key rows that equal their stored rows in every key column. Both equal overloads wrap
 * the caller's selections in one Candidates record, which equalColumns passes from column to
 * column. Each comparison compacts the selection arrays in place and returns the number of
 * survivors, which becomes the count for the next column. Plain matching types are compared
 * directly; other pairs go through compareMixed.
 */
#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "rowformat/row_equal_loop.hpp"
#include "rowformat/row_operations.hpp"

namespace zelkor {

namespace {

using row_equal::Candidates;

uint64_t compareSameType(PhysicalType type, const VectorData& key, const uint8_t* const* rowPtrs, uint64_t offset,
                         Candidates& c, bool paired) {
    uint64_t result = 0;
    bool known = dispatchStorage(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        result = paired ? row_equal::compareColumn<row_equal::SameType, T, T, true>(key, rowPtrs, offset, c)
                        : row_equal::compareColumn<row_equal::SameType, T, T, false>(key, rowPtrs, offset, c);
    });
    if (!known) {
        ErrorHandler::errorNotImplemented("Unimplemented row equal for select operation!");
    }
    return result;
}

// Narrows the candidates column by column; each column sees only the survivors of the ones before.
uint64_t equalColumns(DataChunk& keys, VectorData keyData[], const RowLayout& layout, Vector& rows, Candidates& c,
                      bool paired) {
    const auto& types = layout.getTypes();
    const auto& offsets = layout.getOffsets();
    const auto* rowPtrs = reinterpret_cast<const uint8_t* const*>(rows.getData());
    // Only the first keys.columnCount() layout columns are compared, so the layout may have more.
    // Failures gather column by column, not in candidate order: if column 0 rejects key row 2 and
    // column 1 rejects key row 0, noMatch receives 2, then 0.
    for (uint64_t col = 0; col < keys.columnCount() && c.count > 0; col++) {
        PhysicalType keyType = keys.columns[col].getPhysicalType();
        LogicalType plain(keyType, physicalTypeToLogicalType(keyType));
        // Types with a meaning of their own (DATE, HASH, DECIMAL, ...) never take the same-type path.
        if (types[col] == plain) {
            c.count = compareSameType(keyType, keyData[col], rowPtrs, offsets[col], c, paired);
        } else {
            c.count = row_equal::compareMixed(types[col].getPhysicalType(), keyType, keyData[col], rowPtrs,
                                              offsets[col], c, paired);
        }
    }
    return c.count;
}

// Survivors are written back into the selection's array, so a selection without one has nowhere to
// keep them and is refused.
sel_t* compactable(SelectionVector& sel) {
    if (!sel.data()) {
        ErrorHandler::errorGeneric("Row equality needs selections with their own index arrays");
    }
    return sel.data();
}

} // namespace

uint64_t RowOperations::equal(DataChunk& keys, VectorData keyData[], const RowLayout& layout, Vector& rows,
                              SelectionVector& sel, uint64_t count, SelectionVector* noMatchSel,
                              uint64_t& noMatchCount) {
    if (count == 0) {
        noMatchCount = 0;
        return 0;
    }
    // The null rowSel goes with paired = false: the row is then looked up at the key row's own
    // position. The array of noMatchSel must be separate from that of sel, or a failure written to
    // it would overwrite a survivor.
    Candidates c{compactable(sel), nullptr, count, noMatchSel ? compactable(*noMatchSel) : nullptr, &noMatchCount};
    return equalColumns(keys, keyData, layout, rows, c, false);
}

uint64_t RowOperations::equal(DataChunk& keys, VectorData keyData[], const RowLayout& layout, Vector& rows,
                              SelectionVector& keySel, SelectionVector& rowSel, uint64_t count,
                              SelectionVector* noMatchSel, uint64_t& noMatchCount) {
    if (count == 0) {
        noMatchCount = 0;
        return 0;
    }
    // With paired = true both arrays are compacted in step, so entry i of keySel and entry i of
    // rowSel still form one pair afterwards.
    Candidates c{compactable(keySel), compactable(rowSel), count, noMatchSel ? compactable(*noMatchSel) : nullptr,
                 &noMatchCount};
    return equalColumns(keys, keyData, layout, rows, c, true);
}

} // namespace zelkor
