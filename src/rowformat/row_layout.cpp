/*
 * Computes the byte offsets and widths of a fixed-width row. The shorter initialize overloads all
 * end in the first one, which places the heap pointer, the columns and the aggregate states in
 * that order, with rowWidth as the running end of the row.
 */
#include "rowformat/row_layout.hpp"

#include "core/error_handler.hpp"
#include "function/function.hpp"

namespace zelkor {

namespace {
// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16.
uint64_t alignToEight(uint64_t n) { return (n + 7) & ~uint64_t(7); }
} // namespace

void RowLayout::initialize(std::vector<LogicalType> newTypes, std::vector<AggregateFunction*> newAggregates,
                           const std::vector<uint64_t>& stateSizes, bool align) {
    if (stateSizes.size() != newAggregates.size()) {
        ErrorHandler::errorGeneric("Row layout needs one state size per aggregate");
    }
    offsets.clear();
    types = std::move(newTypes);
    rowWidth = 0;
    allConstant = true;
    for (const auto& type : types) {
        if (!typeIsConstantSize(type.getPhysicalType())) {
            allConstant = false;
            break;
        }
    }
    // The pointer is placed before any offset is recorded, because it pushes the columns back by
    // its own size.
    if (!types.empty() && !allConstant) {
        heapPointerOffset = rowWidth;
        rowWidth += sizeof(uint8_t*);
    }
    for (const auto& type : types) {
        offsets.push_back(rowWidth);
        rowWidth += getPhysicalTypeSize(type.getPhysicalType());
    }
    // Example with align and no heap pointer: columns of 4 and 8 bytes get offsets 0 and 4 and end
    // at 12, rounded to 16. A 12-byte state then starts at 16, and the row ends at 28, rounded to
    // 32, while aggregateWidth stays 12.
    if (align) {
        rowWidth = alignToEight(rowWidth);
    }
    columnWidth = rowWidth;
    aggregates = std::move(newAggregates);
    for (uint64_t stateSize : stateSizes) {
        offsets.push_back(rowWidth);
        rowWidth += stateSize;
    }
    aggregateWidth = rowWidth - columnWidth;
    if (align) {
        rowWidth = alignToEight(rowWidth);
    }
}

void RowLayout::initialize(std::vector<LogicalType> newTypes, std::vector<AggregateFunction*> newAggregates,
                           bool align) {
    std::vector<uint64_t> stateSizes;
    stateSizes.reserve(newAggregates.size());
    // The sizes are read before newAggregates is moved away below.
    for (const AggregateFunction* aggregate : newAggregates) {
        stateSizes.push_back(aggregate->stateSize());
    }
    initialize(std::move(newTypes), std::move(newAggregates), stateSizes, align);
}

void RowLayout::initialize(std::vector<LogicalType> newTypes, bool align) {
    initialize(std::move(newTypes), {}, {}, align);
}

void RowLayout::initialize(std::vector<AggregateFunction*> newAggregates, const std::vector<uint64_t>& stateSizes,
                           bool align) {
    initialize({}, std::move(newAggregates), stateSizes, align);
}

} // namespace zelkor
