// Which pairs of operand types the comparison entries refuse, decided as selectEntry and the switches it calls
// decide them, without a row.
#include "core/type_dispatch.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "kernels/comparison/comparison_switches.hpp"
#include "kernels/comparison/vector_comparison.hpp"

namespace zelkor {

namespace {

bool isPlainNumber(const LogicalType& type) {
    return dispatchPlainNumber(type, [](auto) {});
}

bool hasDecimalStorage(const LogicalType& type) {
    const int32_t scale = type.getDecimalScale();
    return isDecimalStorage(type.getPhysicalType()) && scale >= 0 && scale <= 18;
}

// selectDecimal: a DECIMAL on either side.
const char* decimalRefusal(const LogicalType& left, const LogicalType& right) {
    const LogicalType& decimal = left.isDecimal() ? left : right;
    const LogicalType& other = left.isDecimal() ? right : left;
    if (!hasDecimalStorage(decimal)) {
        return comparison::SELECT_TYPE_ERROR;
    }
    switch (other.getLogicalTypeId()) {
    case LogicalTypeId::DECIMAL: return hasDecimalStorage(other) ? nullptr : comparison::SELECT_TYPE_ERROR;
    case LogicalTypeId::STRING:
    case LogicalTypeId::FLOAT:
    case LogicalTypeId::DOUBLE: return nullptr;
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP:
        // The other side is cast into the DECIMAL: the cast's own refusal passes through.
        return VectorOperations::tryCastRefusal(other, decimal);
    default: return isPlainIntegerId(other.getLogicalTypeId()) ? nullptr : comparison::SELECT_TYPE_ERROR;
    }
}

} // namespace

namespace VectorOperations {

const char* comparisonRefusal(const LogicalType& left, const LogicalType& right) {
    const LogicalTypeId leftId = left.getLogicalTypeId();
    const LogicalTypeId rightId = right.getLogicalTypeId();
    if (left.getPhysicalType() == right.getPhysicalType()) {
        if ((left.isDecimal() || right.isDecimal()) && left != right) {
            return decimalRefusal(left, right);
        }
        return dispatchStorage(left.getPhysicalType(), [](auto) {}) ? nullptr : comparison::SELECT_TYPE_ERROR;
    }
    // selectMixedTypeSwitch, then selectRightTypeSwitch for a plain number on the left.
    switch (leftId) {
    case LogicalTypeId::DECIMAL: return decimalRefusal(left, right);
    case LogicalTypeId::STRING:
        return rightId == LogicalTypeId::DATE || rightId == LogicalTypeId::TIMESTAMP || rightId == LogicalTypeId::BOOLEAN
                   ? nullptr
                   : comparison::SELECT_TYPE_ERROR;
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP: return rightId == LogicalTypeId::STRING ? nullptr : comparison::SELECT_TYPE_ERROR;
    case LogicalTypeId::BOOLEAN:
        if (rightId == LogicalTypeId::STRING) {
            return nullptr;
        }
        break;
    default: break;
    }
    if (!isPlainNumber(left)) {
        return comparison::SELECT_TYPE_ERROR;
    }
    if (right.isDecimal()) {
        return decimalRefusal(left, right);
    }
    return isPlainNumber(right) ? nullptr : comparison::SELECT_TYPE_ERROR;
}

} // namespace VectorOperations

} // namespace zelkor
