#pragma once

#include <cstdint>

#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"

namespace zelkor {

// Most pairs one match call writes: the capacity of one output chunk.
constexpr uint64_t NESTED_LOOP_PAIR_LIMIT = 1024;

// Pairs the rows of two chunks on one key column each, scanning right-major from (leftPos, rightPos): for each
// right row, the left rows whose key compares true against it (left key first) are written as (left row, right
// row) to entries 0.. of the two selections, at most 1024 per call. The positions are left on the first
// combination not yet examined; a call that returns fewer than 1024 pairs has finished the scan (left 0, right
// = rightCount). The selections hold chunk row numbers. Keys of one storage type compare in it (strings by their
// bytes), two different numeric storage types by true value (exact for integers, through double beside a float).
// A Binop outside 1..6 raises "Error, join comparison not supported"; a STRING beside a number, a DECIMAL beside
// another logical type and a DATE or TIMESTAMP beside another storage type raise "Unimplemented type for select
// operation!"; both before anything is written.
uint64_t nestedLoopMatch(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                         uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                         Binop binop);

// Keeps, in place and in order, the first `pairs` pairs of the two selections whose keys compare true; returns
// how many. Entries from the result on keep what they held; a selection without an index array reads as the
// identity and is given its own array. The positions are not touched. Errors as for nestedLoopMatch.
uint64_t nestedLoopFilter(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                          uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                          Binop binop);

} // namespace zelkor
