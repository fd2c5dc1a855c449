#include "kernels/arithmetic/arithmetic_entry.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

namespace zelkor {
namespace VectorOperations {

void difference(Vector& left, Vector& right, Vector& result, uint64_t count) {
    arithmeticEntry<Difference>(left, right, result, count);
}

} // namespace VectorOperations
} // namespace zelkor
