/*
 * Copies rows between vectors and fills FLAT vectors with arithmetic or circular sequences. The
 * copy overloads peel the source kind first: a dictionary becomes its child plus a selection, and
 * a sequence is written out into a FLAT temporary. What remains is a FLAT or CONSTANT source,
 * which elementCopy checks against the target and hands to copyLoop for the physical type. In
 * every copy sourceCount is an end position, not a number of rows, so sourceCount - sourceOffset
 * rows are written. The sequence generators store a value at the row it belongs to, which lets the
 * selection that chose the rows also read them back.
 */
#include <algorithm>
#include <cstring>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector_operations.hpp"

namespace zelkor {

namespace {

const char* COPY_KIND_ERROR = "Error: unimplemented vector type for VectorOperations::Copy";

// A string below PREFIX_LENGTH is built from its bytes alone, while a longer one goes into the
// target's heap. The copy therefore does not depend on the source's buffers staying alive.
template <class T> inline T copyElement(Vector& target, const T& value) {
    if constexpr (std::is_same_v<T, ZelkString>) {
        // Long strings get their bytes in the target's own storage.
        return StringVector::addString(target, value.c_str(), value.getLength());
    } else {
        return value;
    }
}

// Source positions [offset, end) read row sel[i] (or row 0 for a constant source);
// the k-th value goes to target row t + k, or targetSel[t + k].
template <class T, bool CONSTANT_SOURCE>
void copyLoop(const T* source, Vector& target, const SelectionVector& sel, const SelectionVector* targetSel,
              uint64_t end, uint64_t offset, uint64_t t) {
    T* out = FlatVector::getData<T>(target);
    const sel_t* indexes = sel.data();
    // targetSel is indexed from the target offset on, not from 0. Rows are written in order, so a
    // target row named twice keeps the later value.
    if (targetSel) {
        for (uint64_t i = offset; i < end; i++, t++) {
            out[targetSel->get(t)] = copyElement<T>(target, source[CONSTANT_SOURCE ? 0 : sel.get(i)]);
        }
        return;
    }
    if constexpr (!std::is_same_v<T, ZelkString>) {
        // Plain numbers: a fill, a block move or a gather, each a loop the compiler vectorises.
        T* __restrict shifted = out + t - offset;
        // shifted lets one index serve both sides: with offset 2 and t 5, shifted[2] is out[5].
        // The __restrict pointers promise that the gather writes no element it also reads.
        const T* __restrict values = source;
        const sel_t* __restrict rows = indexes;
        // A constant source never consults the selection. Otherwise null indexes stand for the
        // identity, so the rows are contiguous and move as one block; memmove also permits the two
        // ranges to overlap.
        if (CONSTANT_SOURCE) {
            std::fill(out + t, out + t + (end - offset), source[0]);
        } else if (!indexes) {
            std::memmove(out + t, source + offset, (end - offset) * sizeof(T));
        } else {
            // Loads of a pair go ahead of its stores, so a store rarely stalls the
            // next scattered load through false address aliasing.
            uint64_t i = offset;
            for (; i + 2 <= end; i += 2) {
                T first = values[rows[i]];
                T second = values[rows[i + 1]];
                shifted[i] = first;
                shifted[i + 1] = second;
            }
            // Takes the last row when the number of rows is odd.
            for (; i < end; i++) {
                shifted[i] = values[rows[i]];
            }
        }
        return;
    }
    for (uint64_t i = offset; i < end; i++, t++) {
        out[t] = copyElement<T>(target, source[CONSTANT_SOURCE ? 0 : sel.get(i)]);
    }
}

void elementCopy(const Vector& source, Vector& target, const SelectionVector& sel, const SelectionVector* targetSel,
                 uint64_t end, uint64_t offset, uint64_t targetOffset) {
    PhysicalType type = source.getPhysicalType();
    if (type != PhysicalType::STRING && !typeIsConstantSize(type)) {
        ErrorHandler::errorNotImplemented("Unimplemented type for copy!");
    }
    // Must come before the target checks: end - offset is unsigned and would wrap if offset were
    // larger. It also means that copying no rows succeeds for a target of any kind, even one
    // without a buffer.
    if (end <= offset) {
        return;
    }
    // A CONSTANT target has a single element, so it accepts exactly one row, which lands in
    // element 0 whatever position the caller asked for.
    if (target.getVectorType() != VectorType::FLAT) {
        if (target.getVectorType() == VectorType::CONSTANT && end - offset == 1) {
            targetOffset = 0;
            targetSel = nullptr;
        } else {
            ErrorHandler::errorNotImplemented("Cannot copy " + std::to_string(end - offset) +
                                              " rows into a vector that is not FLAT");
        }
    }
    if (!target.getData()) {
        ErrorHandler::errorNotImplemented("Cannot copy into a vector without a buffer");
    }
    bool constantSource = source.getVectorType() == VectorType::CONSTANT;
    // The source kind becomes a template argument, so the row loops do not test it for each
    // element.
    bool known = dispatchStorage(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* values = FlatVector::getData<T>(source);
        if (constantSource) {
            copyLoop<T, true>(values, target, sel, targetSel, end, offset, targetOffset);
        } else {
            copyLoop<T, false>(values, target, sel, targetSel, end, offset, targetOffset);
        }
    });
    if (!known) {
        ErrorHandler::errorNotImplemented("Unimplemented type for copy!");
    }
}

// A FLAT temporary of a sequence, holding the rows that sel names among [0, count).
Vector expandSequence(const Vector& source, const SelectionVector& sel, uint64_t count) {
    // The generators write at the selected row, so the temporary must reach the highest one. For
    // sel {7, 2} extent is 8, and only rows 2 and 7 are filled; the caller must read the result
    // through the same sel.
    uint64_t extent = 0;
    for (uint64_t i = 0; i < count; i++) {
        extent = std::max<uint64_t>(extent, sel.get(i) + 1);
    }
    Vector flat(LogicalType(physicalTypeToLogicalType(source.getPhysicalType())), std::max<uint64_t>(extent, 1));
    if (source.getVectorType() == VectorType::SEQUENCE) {
        int64_t start, increment;
        SequenceVector::getSequence(source, start, increment);
        if (sel.isIdentity()) {
            VectorOperations::generateSequence(flat, count, start, increment);
        } else {
            VectorOperations::generateSequence(flat, count, sel, start, increment);
        }
    } else {
        int64_t start, offset, repeat, end;
        CircularSequenceVector::getSequence(source, start, offset, repeat, end);
        if (sel.isIdentity()) {
            VectorOperations::generateSequence(flat, count, start, offset, repeat, end);
        } else {
            VectorOperations::generateSequence(flat, count, sel, start, offset, repeat, end);
        }
    }
    return flat;
}

template <class F> void dispatchSequence(Vector& vector, F&& f) {
    if (!dispatchNumeric(vector.getPhysicalType(), f)) {
        ErrorHandler::errorNotImplemented("Unimplemented type '" + physicalTypeToString(vector.getPhysicalType()) +
                                          "' for copy!");
    }
}

// circularStep divides by repeat as an unsigned number: 0 would be a division by zero, and a
// negative value would turn into a huge one.
void checkCircular(int64_t repeat) {
    if (repeat < 1) {
        ErrorHandler::errorGeneric("Invalid circular sequence: repeat " + std::to_string(repeat) + " is below 1");
    }
}

// Element p of a circular sequence: start + ((offset + p) / repeat) mod (end - start + 1), unsigned.
inline uint64_t circularStep(uint64_t p, uint64_t offset, uint64_t repeat, uint64_t length) {
    // With start 10, end 12 (length 3), offset 1 and repeat 2, positions 0 to 6 give steps 0, 1,
    // 1, 2, 2, 0, 0 and so the values 10, 11, 11, 12, 12, 10, 10.
    uint64_t step = (offset + p) / repeat;
    // length is 0 when end - start + 1 wraps, as it does for the full int64_t range. A modulo by 0
    // is undefined, so the step is used as it is.
    return length == 0 ? step : step % length;
}

// Integers add in uint64_t, where a negative start still works: -3 plus step 5 wraps round to 2.
// Floating types convert both parts first, because -3 plus step 1 as an unsigned sum would be
// close to 2^64 instead of -2.
template <class T> inline T circularElement(int64_t start, uint64_t step) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(start) + static_cast<T>(step);
    } else {
        return static_cast<T>(static_cast<uint64_t>(start) + step);
    }
}

} // namespace

namespace VectorOperations {

// With sourceCount 10, sourceOffset 4 and targetOffset 2, source rows 4 to 9 go to target rows 2
// to 7.
void copy(const Vector& source, Vector& target, uint64_t sourceCount, uint64_t sourceOffset, uint64_t targetOffset) {
    switch (source.getVectorType()) {
    case VectorType::FLAT:
        copy(source, target, FlatVector::INCREMENTAL_SELECTION_VECTOR, sourceCount, sourceOffset, targetOffset);
        return;
    case VectorType::CONSTANT: {
        // Has to outlive the nested copy, since the selection returned for more than 1024 rows is
        // this object.
        SelectionVector owned;
        copy(source, target, ConstantVector::zeroSelectionVector(sourceCount, owned), sourceCount, sourceOffset,
             targetOffset);
        return;
    }
    case VectorType::DICTIONARY:
        // The child may itself be a dictionary or a sequence; the overload taking a selection
        // resolves that.
        copy(DictionaryVector::getChild(source), target, DictionaryVector::getSelection(source), sourceCount,
             sourceOffset, targetOffset);
        return;
    case VectorType::SEQUENCE:
    case VectorType::CIRCULAR_SEQUENCE: {
        // Expansion starts at row 0, not at sourceOffset, so row numbers in the temporary match
        // those of the source and the offset still applies.
        Vector flat = expandSequence(source, FlatVector::INCREMENTAL_SELECTION_VECTOR, sourceCount);
        copy(flat, target, FlatVector::INCREMENTAL_SELECTION_VECTOR, sourceCount, sourceOffset, targetOffset);
        return;
    }
    }
    ErrorHandler::errorNotImplemented(COPY_KIND_ERROR);
}

void copy(const Vector& source, Vector& target, const SelectionVector& sel, uint64_t sourceCount,
          uint64_t sourceOffset, uint64_t targetOffset) {
    copy(source, target, sel, nullptr, sourceCount, sourceOffset, targetOffset);
}

void copy(const Vector& source, Vector& target, const SelectionVector& sel, const SelectionVector* targetSel,
          uint64_t sourceCount, uint64_t sourceOffset, uint64_t targetOffset) {
    switch (source.getVectorType()) {
    case VectorType::DICTIONARY: {
        // Maps each position through sel and then through the dictionary: dictionary {5, 6, 7}
        // with sel {2, 0} composes to {7, 5}. Each nested dictionary costs one more recursion.
        SelectionVector composed(DictionaryVector::getSelection(source).slice(sel, sourceCount));
        copy(DictionaryVector::getChild(source), target, composed, targetSel, sourceCount, sourceOffset,
             targetOffset);
        return;
    }
    case VectorType::SEQUENCE:
    case VectorType::CIRCULAR_SEQUENCE: {
        Vector flat = expandSequence(source, sel, sourceCount);
        elementCopy(flat, target, sel, targetSel, sourceCount, sourceOffset, targetOffset);
        return;
    }
    case VectorType::FLAT:
    case VectorType::CONSTANT:
        elementCopy(source, target, sel, targetSel, sourceCount, sourceOffset, targetOffset);
        return;
    }
    ErrorHandler::errorNotImplemented(COPY_KIND_ERROR);
}

void generateSequence(Vector& vector, uint64_t count, int64_t start, int64_t increment) {
    dispatchSequence(vector, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Changes only the kind and allocates nothing, so the vector must already have an array
        // with room for count elements. Running inside the dispatch, it leaves the kind alone when
        // the type is refused.
        vector.setVectorType(VectorType::FLAT);
        T* out = FlatVector::getData<T>(vector);
        if constexpr (std::is_floating_point_v<T>) {
            T value = static_cast<T>(start);
            const T step = static_cast<T>(increment);
            for (uint64_t i = 0; i < count; i++, value += step) {
                out[i] = value;
            }
        } else {
            // Unsigned arithmetic wraps at the width instead of overflowing.
            uint64_t value = static_cast<uint64_t>(start);
            // A negative increment becomes its two's complement, and adding that counts down:
            // start 5 with increment -2 gives 5, 3, 1.
            const uint64_t step = static_cast<uint64_t>(increment);
            for (uint64_t i = 0; i < count; i++, value += step) {
                out[i] = static_cast<T>(value);
            }
        }
    });
}

void generateSequence(Vector& vector, uint64_t count, int64_t start, int64_t offset, int64_t repeat, int64_t end) {
    generateSequence(vector, count, FlatVector::INCREMENTAL_SELECTION_VECTOR, start, offset, repeat, end);
}

void generateSequence(Vector& vector, uint64_t count, const SelectionVector& sel, int64_t start, int64_t increment) {
    dispatchSequence(vector, [&](auto tag) {
        using T = typename decltype(tag)::type;
        vector.setVectorType(VectorType::FLAT);
        T* out = FlatVector::getData<T>(vector);
        for (uint64_t i = 0; i < count; i++) {
            // The value depends on the row, not on its place in sel: start 10, increment 3 and sel
            // {4, 1} store 22 in row 4 and 13 in row 1. Unselected rows keep their contents, and
            // the array must reach the largest selected row.
            uint64_t row = sel.get(i);
            int64_t value = static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(increment) * row);
            out[row] = static_cast<T>(value);
        }
    });
}

void generateSequence(Vector& vector, uint64_t count, const SelectionVector& sel, int64_t start, int64_t offset,
                      int64_t repeat, int64_t end) {
    dispatchSequence(vector, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Checked before the vector is touched, so an invalid repeat is reported with its kind and
        // elements unchanged.
        checkCircular(repeat);
        vector.setVectorType(VectorType::FLAT);
        T* out = FlatVector::getData<T>(vector);
        // end is inclusive, hence the + 1. The unsigned difference is well defined even where end
        // - start would overflow int64_t.
        uint64_t length = static_cast<uint64_t>(end) - static_cast<uint64_t>(start) + 1;
        for (uint64_t i = 0; i < count; i++) {
            uint64_t row = sel.get(i);
            out[row] = circularElement<T>(start, circularStep(row, offset, repeat, length));
        }
    });
}

} // namespace VectorOperations
} // namespace zelkor
