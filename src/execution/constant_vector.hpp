#pragma once

#include "core/types.hpp"
#include "core/value.hpp"
#include "core/vector.hpp"

namespace zelkor {

// A one-value CONSTANT vector of the given type: unlike a vector built from the Value alone, it keeps the
// logical type (a DATE stays a DATE, a DECIMAL keeps its width and scale).
inline Vector constantVector(const LogicalType& type, Value value) {
    Vector constant(type, 1);
    constant.setVectorType(VectorType::CONSTANT);
    if (value.getPhysicalType() != constant.getPhysicalType()) {
        value = value.cast(constant.getPhysicalType());
    }
    constant.setValue(0, value);
    return constant;
}

} // namespace zelkor
