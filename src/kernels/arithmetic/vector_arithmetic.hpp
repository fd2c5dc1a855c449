#pragma once

#include <cstdint>

#include "core/vector.hpp"

namespace zelkor {
namespace VectorOperations {

// Element-wise arithmetic: result row i = left row i (op) right row i for rows
// 0..count-1, in the result's preset type. The result needs room for count elements
// and at least one: two CONSTANT operands give a CONSTANT result whatever the count.
// Integer results wrap; integer division by 0 gives 0 and modulo by 0 the left value.
// A DECIMAL result is exact or refused: a row whose exact value the result type cannot
// hold raises DecimalOverflowError (kernels/arithmetic/decimal_overflow.hpp) for the call.
// Unsupported types raise "Unimplemented type for execute operation!" before anything
// is written. A SEQUENCE operand may be turned FLAT in place.
void sum(Vector& left, Vector& right, Vector& result, uint64_t count);
void difference(Vector& left, Vector& right, Vector& result, uint64_t count);
void division(Vector& left, Vector& right, Vector& result, uint64_t count);
void dot(Vector& left, Vector& right, Vector& result, uint64_t count);
void modulo(Vector& left, Vector& right, Vector& result, uint64_t count);
// Bitwise AND of integers; with a FLOAT or DOUBLE result, the left operand.
void lAnd(Vector& left, Vector& right, Vector& result, uint64_t count);

// result row i = -(input row i converted to the result type), chosen by storage
// types; the result must be TINYINT, SMALLINT, INTEGER, BIGINT, FLOAT or DOUBLE storage,
// or a DECIMAL, which takes the input at its own scale and is checked as above.
void negate(Vector& input, Vector& result, uint64_t count);

} // namespace VectorOperations
} // namespace zelkor
