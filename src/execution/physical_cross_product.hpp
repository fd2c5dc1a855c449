#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "execution/physical_atom.hpp"
#include "execution/stored_rows_cursor.hpp"

namespace zelkor {

class PredicateTables;

class CrossProductState : public PhysicalAtomState {
public:
    // The stored piece being paired and where the next one comes from.
    StoredRowsCursor stored;
    // The row of the current piece to pair next.
    uint64_t row = 0;
};

// Pairs every input chunk with every stored row of a predicate that shares no variable with it: one output
// chunk per stored row, the input's rows with that row's selected values as constant columns.
class PhysicalCrossProduct : public PhysicalAtom {
public:
    // Stored column selected[k] fills output column projected[k].
    PhysicalCrossProduct(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                         std::vector<uint64_t>& selectedColumns, PredicateTables* tables);

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;

private:
    PredicateTables* tables;
};

} // namespace zelkor
