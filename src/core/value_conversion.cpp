// Conversions of Value that go through the vector cast kernels.
#include "core/value.hpp"
#include "core/vector.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

// Equal types yield a plain copy with any quotes kept. Otherwise outer double quotes are dropped
// first and the value is cast as row 0 of a vector. On failure `result` holds the unquoted source,
// not a target value.
bool Value::tryCastAs(PhysicalType target, Value& result, std::string* error) const {
    result = clone();
    if (type == target) {
        return true;
    }
    if (result.isDoubleQuotedString()) {
        std::string& text = result.getValueUnsafe<std::string>();
        text = text.substr(1, text.size() - 2);
    }
    Vector input(result);
    Vector output(LogicalType(target, physicalTypeToLogicalType(target)), STANDARD_VECTOR_SIZE);
    if (!VectorOperations::tryCast(input, output, 1, error)) {
        return false;
    }
    result = output.getValue(0);
    return true;
}

} // namespace zelkor
