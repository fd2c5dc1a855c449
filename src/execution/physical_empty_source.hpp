#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "execution/physical_atom.hpp"

namespace zelkor {

// The source of a rule that planning knows derives nothing, kept for what its sink does without rows (a write
// pass of no rows): one task that gives no chunk.
class PhysicalEmptySource : public PhysicalAtom {
public:
    explicit PhysicalEmptySource(std::vector<LogicalType> types) : PhysicalAtom(std::move(types)) {}

    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override;
    // One task, as the smallest source of rows has: the sink makes and combines one state.
    uint64_t getMaxThreads() const override { return 1; }
    bool isSource() const override { return true; }
    std::string getName() const override { return "PHYSICAL_EMPTY_SOURCE"; }
    std::string toString() const override { return getName(); }
};

} // namespace zelkor
