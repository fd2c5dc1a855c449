#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "execution/physical_atom.hpp"
#include "execution/stored_types.hpp"
#include "hashtable/top_n_heap.hpp"
#include "program/rule.hpp"

namespace zelkor {

class PredicateTables;

class TopNState : public PhysicalAtomState {
public:
    explicit TopNState(std::unique_ptr<TopNHeap> heap) : heap(std::move(heap)) {}
    std::unique_ptr<TopNHeap> heap;
};

class TopNGlobalState : public GlobalPhysicalAtomState {
public:
    TopNGlobalState(std::unique_ptr<TopNHeap> heap, PredicateTables* tables)
        : heap(std::move(heap)), tables(tables) {}

    std::unique_ptr<TopNHeap> heap;
    std::mutex mutex;
    // The head's pending facts have been loaded.
    bool initialized = false;
    PredicateTables* tables;
};

// The sink of a rule with a limit: keeps the first `limit` rows in the rule's order and stores them in the head
// predicate when the pipeline is finalized.
class PhysicalTopNHOutput : public PhysicalAtom {
public:
    // Takes the projection (the head's columns) over; modifiers[k].column indexes the projected row.
    PhysicalTopNHOutput(const std::vector<LogicalType>& types, std::vector<uint64_t>& projection,
                        PredicateTables* tables, const std::vector<ColModifier>& modifiers, uint64_t limit);

    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState& globalState) const override;
    void combine(ThreadContext& context, PhysicalAtomState& state, GlobalPhysicalAtomState& globalState) const override;
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override;
    bool isSink() const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override;
    // What a refusal of a kept value names (withStoredTypes).
    void setPlace(DerivedRowsPlace rowsPlace) { place = std::move(rowsPlace); }

private:
    std::unique_ptr<TopNHeap> makeHeap() const;

    PredicateTables* tables;
    // A copy: the pipeline may outlive the rule it was planned from.
    std::vector<ColModifier> modifiers;
    uint64_t limit;
    std::vector<OrderModifiers> orders;
    std::vector<uint64_t> sortColumns;
    // The head's column types: kept rows of other types are converted before they are stored.
    std::vector<LogicalType> storedTypes;
    DerivedRowsPlace place;
    // The head columns whose rows come as floats (floatColumnsOf).
    std::vector<uint64_t> floatColumns;
};

} // namespace zelkor
