#pragma once

#include <cstdint>
#include <string>

#include "core/vector.hpp"

namespace zelkor {
namespace VectorOperations {

// Converts the first count rows of source into result's type, from row 0.
// Equal types copy unchanged; a pair without a conversion raises
// "Unimplemented type for cast operation!".
void cast(Vector& source, Vector& result, uint64_t count);
// As cast, but an element that does not convert makes it return false and set
// *error (when not null) to "Error during conversion!".
bool tryCast(Vector& source, Vector& result, uint64_t count, std::string* error);

} // namespace VectorOperations
} // namespace zelkor
