// The chunk casts live apart from data_chunk.cpp so that only they depend on the cast kernels.
#include <algorithm>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor {

namespace {

void requireSameWidth(uint64_t columns, uint64_t targets) {
    if (columns != targets) {
        ErrorHandler::errorNotImplemented("DataChunk::cast: " + std::to_string(columns) + " columns but " +
                                          std::to_string(targets) + " target types");
    }
}

} // namespace

void DataChunk::cast(const std::vector<LogicalType>& types) {
    requireSameWidth(columns.size(), types.size());
    for (uint64_t i = 0; i < columns.size(); i++) {
        // Whole types are compared: a DECIMAL with another width or scale needs its values rescaled.
        if (columns[i].getType() == types[i]) {
            continue;
        }
        Vector converted(types[i], std::max(capacity, count));
        VectorOperations::cast(columns[i], converted, count);
        columns[i].reference(converted);
    }
}

void DataChunk::cast(DataChunk& target) {
    requireSameWidth(columns.size(), target.columns.size());
    for (uint64_t i = 0; i < columns.size(); i++) {
        if (columns[i].getType() == target.columns[i].getType()) {
            target.columns[i].reference(columns[i]);
        } else {
            VectorOperations::cast(columns[i], target.columns[i], count);
        }
    }
}

} // namespace zelkor
