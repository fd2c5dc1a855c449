#pragma once

#include <cstdint>

#include "core/vector.hpp"

namespace zelkor {

// Whole-vector operations of the columnar core. Each kernel family declares its
// own entry points in this namespace in its own header.
namespace VectorOperations {

// hashes row i = h(input row i). Note: input first.
void hash(Vector& input, Vector& hashes, uint64_t count);
void hash(Vector& input, Vector& hashes, const SelectionVector& sel, uint64_t count);
// hashes row i = h(input row i) XOR (hashes row i * C). Note: hashes first.
void combineHash(Vector& hashes, Vector& input, uint64_t count);
void combineHash(Vector& hashes, Vector& input, const SelectionVector& sel, uint64_t count);

// Copies source positions [sourceOffset, sourceCount) into target rows from targetOffset on.
// sourceCount is an end position, not a number of rows.
void copy(const Vector& source, Vector& target, uint64_t sourceCount, uint64_t sourceOffset, uint64_t targetOffset);
void copy(const Vector& source, Vector& target, const SelectionVector& sel, uint64_t sourceCount,
          uint64_t sourceOffset, uint64_t targetOffset);
// With a target selection the k-th written value goes to row targetSel[targetOffset + k].
void copy(const Vector& source, Vector& target, const SelectionVector& sel, const SelectionVector* targetSel,
          uint64_t sourceCount, uint64_t sourceOffset, uint64_t targetOffset);

// Make the vector FLAT and fill rows 0..count-1 (or the rows sel names) with a sequence.
void generateSequence(Vector& vector, uint64_t count, int64_t start, int64_t increment);
void generateSequence(Vector& vector, uint64_t count, int64_t start, int64_t offset, int64_t repeat, int64_t end);
void generateSequence(Vector& vector, uint64_t count, const SelectionVector& sel, int64_t start, int64_t increment);
void generateSequence(Vector& vector, uint64_t count, const SelectionVector& sel, int64_t start, int64_t offset,
                      int64_t repeat, int64_t end);

} // namespace VectorOperations
} // namespace zelkor
