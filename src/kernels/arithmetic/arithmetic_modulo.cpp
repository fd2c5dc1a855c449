/*
 * Takes row-by-row remainders: integers with divisor 0 keep the left value, and floats use fmod.
 */
#include "kernels/arithmetic/arithmetic_entry.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

namespace zelkor {
namespace VectorOperations {

void modulo(Vector& left, Vector& right, Vector& result, uint64_t count) {
    arithmeticEntry<Modulo>(left, right, result, count);
}

} // namespace VectorOperations
} // namespace zelkor
