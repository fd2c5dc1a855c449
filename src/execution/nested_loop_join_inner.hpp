#pragma once

#include <cstdint>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "execution/expression.hpp"

namespace zelkor {

// Joins one chunk of left rows with one chunk of right rows under join conditions, at most 1024 pairs per call.
struct NestedLoopJoinInner {
    // The first condition pairs rows (right-major from the two positions, which are advanced); each further
    // condition keeps the pairs that also satisfy it. A condition compares the first column of its left chain
    // (a left column) with the first column of its right chain (a right column). Returns the number of pairs in
    // entries 0.. of the two selections; 0 at once, changing nothing, when either position is past its chunk.
    static uint64_t execute(uint64_t& leftPos, uint64_t& rightPos, DataChunk& left, DataChunk& right,
                            SelectionVector& leftSel, SelectionVector& rightSel,
                            const std::vector<Expression>& conditions);
};

} // namespace zelkor
