#include "execution/stored_types.hpp"

namespace zelkor {

bool needsStoredTypes(const DataChunk& chunk, const std::vector<LogicalType>& storedTypes) {
    if (chunk.columns.size() != storedTypes.size()) {
        return false;
    }
    bool differs = false;
    for (uint64_t i = 0; i < storedTypes.size(); i++) {
        if (storedTypes[i].getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
            return false;
        }
        differs = differs || chunk.columns[i].getType() != storedTypes[i];
    }
    return differs;
}

DataChunk& withStoredTypes(DataChunk& chunk, const std::vector<LogicalType>& storedTypes, DataChunk& converted) {
    if (!needsStoredTypes(chunk, storedTypes)) {
        return chunk;
    }
    converted.initialize(storedTypes);
    if (chunk.count > converted.capacity) {
        converted.resize(chunk.count);
    }
    chunk.cast(converted);
    converted.count = chunk.count;
    return converted;
}

} // namespace zelkor
