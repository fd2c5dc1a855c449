#pragma once

#include <cstdint>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/vector.hpp"

namespace zelkor {

// The order byte of one ORDER BY column; any value but DESCENDING orders ascending.
enum class OrderModifiers : uint8_t { ASCENDING = 2, DESCENDING = 3 };

// Byte-comparable keys: comparing two keys byte by byte (a prefix first) gives the
// ORDER BY order of their rows, with each column's direction applied.
struct CreateSortKey {
    // result[r] = the key of row r over columns 0 .. modifiers.size() - 1 of chunk.
    static void createSortKey(DataChunk& chunk, const std::vector<OrderModifiers>& modifiers, Vector& result);
};

} // namespace zelkor
