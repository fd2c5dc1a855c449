#pragma once

#include <cstdint>
#include <string>

#include "core/vector.hpp"

namespace zelkor {
namespace VectorOperations {

// Converts the first count rows of source into result's type, from row 0. Equal types
// copy unchanged; any other pair runs tryCast and drops its result, so elements that
// do not convert hold their failure values unreported. A pair without a conversion
// raises "Unimplemented type for execute operation!" (or "... for cast operation!" for
// a source type that converts to nothing).
void cast(Vector& source, Vector& result, uint64_t count);
// As cast, but pairs of equal types convert too (or are refused) and an element that
// does not convert makes it return false and set *error (when not null) to
// "Error during conversion!". result must hold count elements (one for a CONSTANT source).
bool tryCast(Vector& source, Vector& result, uint64_t count, std::string* error);
// The message tryCast raises for this pair of types, or null when it has a conversion for them (whose elements
// may still fail to convert). Lets a caller refuse a pair before any row is read. DECIMAL types are taken to have
// a scale of 0 to 18, as every type the engine makes does.
const char* tryCastRefusal(const LogicalType& source, const LogicalType& target);

// A probe or group key into the key type of a table, as cast, but a DECIMAL also converts into an integer key
// type (TINYINT .. UBIGINT): a whole value the type holds converts, any other holds the failure value. The caller
// compares each key with its conversion and leaves out the rows whose value changed, so keys meet by value.
void castKey(Vector& source, Vector& result, uint64_t count);
// The message castKey raises for this pair of types, or null; as tryCastRefusal otherwise.
const char* castKeyRefusal(const LogicalType& source, const LogicalType& target);

// True when a row of source holds its type's missing marker (its largest value) and the DECIMAL's width cannot hold
// that value: the casts above store it as the DECIMAL's own missing value. Where no row typed a DECIMAL column, such
// a row gives way to its own type as a value the DECIMAL cannot hold does.
bool holdsMissingBeyondDecimal(Vector& source, uint64_t count, const LogicalType& decimal);

} // namespace VectorOperations

// tryCast for a STRING source: parses every row into result's storage type.
bool stringCastSwitch(Vector& source, Vector& result, uint64_t count, std::string* error);

// True when value is finite: neither infinite nor NaN.
template <class T> bool checkDoubleValidity(T value);
extern template bool checkDoubleValidity<float>(float);
extern template bool checkDoubleValidity<double>(double);

} // namespace zelkor
