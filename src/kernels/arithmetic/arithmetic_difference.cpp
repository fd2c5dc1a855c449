#include "kernels/arithmetic/arithmetic_entry.hpp"
#include "kernels/arithmetic/arithmetic_kernels.hpp"
#include "kernels/arithmetic/vector_arithmetic.hpp"

namespace zelkor {
namespace VectorOperations {

namespace {

// Two DATEs or two TIMESTAMPs into a result of another type: the number of days or microseconds between them,
// their stored counts subtracted as integers. Any other mix with a DATE or TIMESTAMP operand stays refused.
bool instantDifference(Vector& left, Vector& right, Vector& result, uint64_t count) {
    const LogicalType& type = left.getType();
    if (type != right.getType() || type == result.getType()) {
        return false;
    }
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::DATE:
        arithmeticResultTypeSwitch<Difference, int32_t, int32_t>(left, right, result, count);
        return true;
    case LogicalTypeId::TIMESTAMP:
        arithmeticResultTypeSwitch<Difference, int64_t, int64_t>(left, right, result, count);
        return true;
    default: return false;
    }
}

} // namespace

void difference(Vector& left, Vector& right, Vector& result, uint64_t count) {
    if (!instantDifference(left, right, result, count)) {
        arithmeticEntry<Difference>(left, right, result, count);
    }
}

} // namespace VectorOperations
} // namespace zelkor
