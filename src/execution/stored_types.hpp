#pragma once

#include <vector>

#include "core/data_chunk.hpp"
#include "core/types.hpp"

namespace zelkor {

// True when the chunk's columns must be converted before rows of the given stored types take them: same width,
// some column of another type, and every stored type known (a predicate without rows has none yet).
bool needsStoredTypes(const DataChunk& chunk, const std::vector<LogicalType>& storedTypes);

// The chunk itself, or its rows converted into `converted` (made here) when their types differ from the stored
// ones, so that what is stored or hashed always has the predicate's types.
DataChunk& withStoredTypes(DataChunk& chunk, const std::vector<LogicalType>& storedTypes, DataChunk& converted);

} // namespace zelkor
