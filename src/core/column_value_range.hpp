#pragma once

#include <algorithm>
#include <cstdint>

#include "core/value.hpp"
#include "core/vector.hpp"

namespace zelkor {

// What is known of the integer values of rows that meet a stored column; both false when nothing is.
struct ColumnValueRange {
    bool nonNegative = false; // every value is >= 0
    bool fitsSigned = false;  // every value is <= INT64_MAX
    // Where none is negative: the largest value (0 for none) and whether it is known. A stored column leaves its
    // type's missing marker (its maximum) out.
    uint64_t largest = 0;
    bool bounded = true;
    // The values are not known yet (a rule's, at planning) and are checked when they are stored.
    bool checkedWhenStored = false;
    static ColumnValueRange of(const Value& value);
    // Narrowed to the first `rows` values of `column`.
    void narrow(Vector& column, uint64_t rows);
    void narrow(const ColumnValueRange& other) {
        nonNegative = nonNegative && other.nonNegative;
        fitsSigned = fitsSigned && other.fitsSigned;
        largest = std::max(largest, other.largest);
        bounded = bounded && other.bounded;
    }
};

} // namespace zelkor
