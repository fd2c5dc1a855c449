/*
 * Multiplies row by row without summing; integer products wrap, and DECIMAL products are checked
 * against the type.
 */
#include "kernels/arithmetic/arithmetic_entry.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

namespace zelkor {
namespace VectorOperations {

void dot(Vector& left, Vector& right, Vector& result, uint64_t count) {
    arithmeticEntry<Dot>(left, right, result, count);
}

} // namespace VectorOperations
} // namespace zelkor
