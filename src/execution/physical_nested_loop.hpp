#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "execution/expression.hpp"
#include "execution/physical_atom.hpp"
#include "execution/stored_rows_cursor.hpp"

namespace zelkor {

class PredicateTables;

class NestedLoopState : public PhysicalAtomState {
public:
    // Next stored row of the current piece to pair.
    uint64_t rightPos = 0;
    // Next input row to pair with the current stored row.
    uint64_t leftPos = 0;
    // The current piece of stored rows and where the next one comes from.
    StoredRowsCursor stored;
};

// Joins each input chunk with every stored row of a predicate under join conditions that give no equality key:
// all input columns, then the predicate's selected columns at the projected positions, at most 1024 rows a call.
class PhysicalNestedLoop : public PhysicalAtom {
public:
    // Takes both position lists and the conditions over, leaving the caller's lists empty. A condition compares
    // the first column of its left chain (an input column) with the first of its right chain (a stored column).
    PhysicalNestedLoop(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                       std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                       std::vector<Expression>& conditions);

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;

    const std::vector<Expression>& getConditions() const { return conditions; }

private:
    PredicateTables* tables;
    std::vector<Expression> conditions;
};

} // namespace zelkor
