#pragma once

#include <cstdint>
#include <vector>

#include "core/types.hpp"

namespace zelkor {

class AggregateFunction;

// Where each value of a fixed-width row lives: an optional heap pointer (rows with
// STRING columns), the columns back to back, then the aggregate states.
class RowLayout {
public:
    RowLayout() = default;

    // stateSizes holds the state size in bytes of each aggregate, in aggregate order.
    void initialize(std::vector<LogicalType> types, std::vector<AggregateFunction*> aggregates,
                    const std::vector<uint64_t>& stateSizes, bool align);
    // The state sizes come from the aggregates themselves.
    void initialize(std::vector<LogicalType> types, std::vector<AggregateFunction*> aggregates, bool align);
    void initialize(std::vector<LogicalType> types, bool align);
    void initialize(std::vector<AggregateFunction*> aggregates, const std::vector<uint64_t>& stateSizes, bool align);

    // Some columns of rows of this layout, read in place: column i of the result is this layout's column
    // columns[i], at its offset (no aggregate states).
    RowLayout project(const std::vector<uint64_t>& columns) const {
        RowLayout projected = *this;
        projected.types.clear();
        projected.offsets.clear();
        projected.aggregates.clear();
        projected.aggregateWidth = 0;
        for (uint64_t column : columns) {
            projected.types.push_back(types[column]);
            projected.offsets.push_back(offsets[column]);
        }
        return projected;
    }
    const std::vector<LogicalType>& getTypes() const { return types; }
    const std::vector<AggregateFunction*>& getAggregates() const { return aggregates; }
    uint64_t columnCount() const { return types.size(); }
    uint64_t aggregateCount() const { return aggregates.size(); }
    // End of the column part, heap pointer included, after rounding.
    uint64_t getColumnWidth() const { return columnWidth; }
    uint64_t getAggregateWidth() const { return aggregateWidth; }
    uint64_t getRowWidth() const { return rowWidth; }
    // Column offsets first, then one per aggregate state.
    const std::vector<uint64_t>& getOffsets() const { return offsets; }
    bool isAllConstant() const { return allConstant; }
    // Meaningful only when some column is a STRING.
    uint64_t getHeapPointerOffset() const { return heapPointerOffset; }
    bool hasHeapPointer() const { return !allConstant; }

private:
    std::vector<LogicalType> types;
    std::vector<AggregateFunction*> aggregates;
    uint64_t columnWidth = 0;
    uint64_t aggregateWidth = 0;
    uint64_t rowWidth = 0;
    std::vector<uint64_t> offsets;
    bool allConstant = true;
    uint64_t heapPointerOffset = 0;
};

} // namespace zelkor
