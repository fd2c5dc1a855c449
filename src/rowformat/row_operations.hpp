#pragma once

#include <cstdint>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "rowformat/row_data_collection.hpp"
#include "rowformat/row_layout.hpp"

namespace zelkor {

// Moves values between column vectors and fixed-width rows, and compares key
// vectors with stored rows. A row-pointer vector is read through its data array
// of 8-byte row addresses, whatever its vector type says.
struct RowOperations {
    // Writes every layout column of the positions p = sel.get(i), i < count, into the row at
    // rows[p]; long strings are copied into one heap row per written row, taken from stringHeap.
    static void scatter(DataChunk& chunk, VectorData columnData[], const RowLayout& layout, Vector& rows,
                        RowDataCollection& stringHeap, const SelectionVector& sel, uint64_t count);
    // The two halves of scatter, for callers that must know every heap row is there before claiming rows:
    // reserveHeapRows takes the heap rows (heapLocations: one entry per written row, unused without a
    // STRING column); scatterReserved then writes the rows and cannot fail for lack of memory.
    static void reserveHeapRows(VectorData columnData[], const RowLayout& layout, RowDataCollection& stringHeap,
                                const SelectionVector& sel, uint64_t count, uint8_t* heapLocations[]);
    static void scatterReserved(VectorData columnData[], const RowLayout& layout, Vector& rows,
                                uint8_t* heapLocations[], const SelectionVector& sel, uint64_t count);
    // result[targetSel.get(i)] = the value at columnOffset of row rows[rowSel.get(i)], typed by result.
    // A long string in the result points into the row's heap row.
    static void gather(Vector& rows, const SelectionVector& rowSel, Vector& result, const SelectionVector& targetSel,
                       uint64_t count, uint64_t columnOffset);
    // result[i] = column `column` of row rows[i].
    static void fullScanColumn(const RowLayout& layout, Vector& rows, Vector& result, uint64_t count,
                               uint64_t column);

    // Candidate i is key row sel[i] with the row at rows[sel[i]]. Keeps, in order, the candidates
    // equal in every column of keys and returns their number; failures are appended to noMatchSel
    // at noMatchCount when it is given. sel must carry its own index array.
    static uint64_t equal(DataChunk& keys, VectorData keyData[], const RowLayout& layout, Vector& rows,
                          SelectionVector& sel, uint64_t count, SelectionVector* noMatchSel, uint64_t& noMatchCount);
    // Candidate i is key row keySel[i] with the row at rows[rowSel[i]]; both are compacted together.
    // A given noMatchSel receives the key row of each failing pair.
    static uint64_t equal(DataChunk& keys, VectorData keyData[], const RowLayout& layout, Vector& rows,
                          SelectionVector& keySel, SelectionVector& rowSel, uint64_t count,
                          SelectionVector* noMatchSel, uint64_t& noMatchCount);
};

} // namespace zelkor
