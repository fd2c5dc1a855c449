/*
 * Runs an aggregate's callbacks over batches of states, for two storage shapes: states inside
 * table rows, found through a vector of row addresses plus an offset from the RowLayout, and
 * states packed in one plain array, found by index times state size. A state must be initialized
 * before values are folded into it or states are merged, and finalizing turns it into a result
 * value. Updates and merges go through Folder, which picks between the plain and the string-heap
 * callbacks. The heap passed in must be the one of the table that owns the states being written.
 */
#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector.hpp"
#include "function/aggregate_string_heap.hpp"
#include "function/function.hpp"
#include "rowformat/row_layout.hpp"

namespace zelkor {

namespace {

// Resolves the element width once per call; the loops below then advance by a compile-time stride.
template <class F> void dispatchElementWidth(PhysicalType type, F&& f) {
    // The width reaches `f` as a type, not a number, so callers read it with
    // decltype(width)::value and use it as a template argument: a column stored as int32_t calls
    // `f` with 4. A storage type that dispatchStorage does not accept ends in the error below.
    if (!dispatchStorage(
            type, [&](auto tag) { f(std::integral_constant<uint64_t, sizeof(typename decltype(tag)::type)>{}); })) {
        ErrorHandler::errorNotImplemented("Unimplemented type for select operation!");
    }
}

// Called before any state is folded, because Folder quietly takes the plain callbacks when the
// heap is null, and an aggregate that keeps strings must not go that way.
void requireHeap(const AggregateFunction& aggregate, const AggregateStringHeap* heap) {
    if (aggregate.needsStringHeap() && heap == nullptr) {
        ErrorHandler::errorGeneric("Aggregate " + aggregate.name +
                                   " on strings needs the string heap of the table that owns its states");
    }
}

// The layout's offsets list the columns first and the aggregates after them: with 2 columns,
// aggregate 1 has its offset at index 3. The result is in bytes from the start of a row.
uint64_t stateOffset(const RowLayout& layout, uint64_t aggregateIndex) {
    return layout.getOffsets()[layout.columnCount() + aggregateIndex];
}

// One fold of one element, through the heap form when the aggregate keeps long strings.
struct Folder {
    const AggregateFunction& aggregate;
    AggregateStringHeap* heap;

    // Both conditions are needed: a table may pass its heap for all its aggregates, and those
    // without a heap form still take the plain callback.
    void update(const uint8_t* input, uint8_t* state) const {
        if (heap != nullptr && aggregate.heapUpdate != nullptr) {
            aggregate.heapUpdate(input, state, *heap);
        } else {
            aggregate.stateUpdate(input, state);
        }
    }
    void combine(const uint8_t* source, uint8_t* target) const {
        if (heap != nullptr && aggregate.heapCombine != nullptr) {
            aggregate.heapCombine(source, target, *heap);
        } else {
            aggregate.stateCombine(source, target);
        }
    }
};

// WIDTH is the byte size of one input element, and `offset` the place of the state within each
// addressed row. Rows are folded one after another, so an address that occurs several times
// collects all its values.
template <uint64_t WIDTH>
void updateRows(const Folder& folder, Vector& addresses, Vector& input, uint64_t count, uint64_t offset) {
    const AggregateFunction& aggregate = folder.aggregate;
    // The batch callback takes no heap, so it may stand in for the row loop only where Folder
    // would choose the plain update anyway.
    bool plain = folder.heap == nullptr || aggregate.heapUpdate == nullptr;
    // One value and one state stand for all rows, yet the value must be folded `count` times: a
    // sum at 10 that meets a constant 5 with a count of 3 has to end at 25, not 15.
    if (input.getVectorType() == VectorType::CONSTANT && addresses.getVectorType() == VectorType::CONSTANT) {
        const uint8_t* value = input.getData();
        uint8_t* state = reinterpret_cast<uint8_t*>(FlatVector::getData<uint64_t>(addresses)[0]) + offset;
        for (uint64_t i = 0; i < count; i++) {
            folder.update(value, state);
        }
        return;
    }
    if (input.getVectorType() == VectorType::FLAT && addresses.getVectorType() == VectorType::FLAT) {
        const uint8_t* values = input.getData();
        const uint64_t* rows = FlatVector::getData<uint64_t>(addresses);
        if (plain && aggregate.batchUpdate != nullptr) {
            aggregate.batchUpdate(values, rows, offset, count);
            return;
        }
        for (uint64_t i = 0; i < count; i++) {
            folder.update(values + i * WIDTH, reinterpret_cast<uint8_t*>(rows[i]) + offset);
        }
        return;
    }
    // Any other mix, such as a constant input with flat addresses, is read through selections:
    // each side maps row i to its own element, so the two need not share a shape.
    VectorData inputView;
    VectorData addressView;
    input.orrify(count, inputView);
    addresses.orrify(count, addressView);
    const auto* rows = reinterpret_cast<const uint64_t*>(addressView.data);
    for (uint64_t i = 0; i < count; i++) {
        folder.update(inputView.data + inputView.sel->get(i) * WIDTH,
                      reinterpret_cast<uint8_t*>(rows[addressView.sel->get(i)]) + offset);
    }
}

// WIDTH is here the byte size of a result element, which can differ from that of the aggregate's
// input and of its state.
template <uint64_t WIDTH>
void finalizeRows(const AggregateFunction& aggregate, Vector& addresses, Vector& result, uint64_t count,
                  uint64_t offset) {
    if (addresses.getVectorType() == VectorType::FLAT) {
        const uint64_t* rows = FlatVector::getData<uint64_t>(addresses);
        uint8_t* out = result.getData();
        for (uint64_t i = 0; i < count; i++) {
            aggregate.stateFinalize(reinterpret_cast<const uint8_t*>(rows[i]) + offset, out + i * WIDTH);
        }
        return;
    }
    // A single state gives a single value, so one call fills element 0 whatever the count is.
    if (addresses.getVectorType() == VectorType::CONSTANT) {
        const uint64_t* rows = FlatVector::getData<uint64_t>(addresses);
        aggregate.stateFinalize(reinterpret_cast<const uint8_t*>(rows[0]) + offset, result.getData());
        return;
    }
    VectorData addressView;
    VectorData resultView;
    addresses.orrify(count, addressView);
    result.orrify(count, resultView);
    const auto* rows = reinterpret_cast<const uint64_t*>(addressView.data);
    for (uint64_t i = 0; i < count; i++) {
        aggregate.stateFinalize(reinterpret_cast<const uint8_t*>(rows[addressView.sel->get(i)]) + offset,
                                resultView.data + resultView.sel->get(i) * WIDTH);
    }
}

} // namespace

// `sel` picks the positions in `addresses` whose rows are new. Rows that already hold folded
// values must not be among them, as initializing starts the state over.
void AggregateFunction::initStates(const RowLayout& layout, Vector& addresses, const SelectionVector& sel,
                                   uint64_t count) {
    if (count == 0) {
        return;
    }
    const uint64_t* rows = FlatVector::getData<uint64_t>(addresses);
    const auto& aggregates = layout.getAggregates();
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        uint64_t offset = stateOffset(layout, k);
        auto initialize = aggregates[k]->stateInitialize;
        for (uint64_t i = 0; i < count; i++) {
            initialize(reinterpret_cast<uint8_t*>(rows[sel.get(i)]) + offset);
        }
    }
}

// Folds one input column into one aggregate of each addressed row; input row i goes to the row at
// address i. An empty batch returns before the heap check and the type dispatch, so it raises
// neither error.
void AggregateFunction::updateStates(const RowLayout& layout, Vector& addresses, Vector& input, uint64_t count,
                                     uint64_t aggregateIndex, AggregateStringHeap* heap) {
    if (count == 0) {
        return;
    }
    const AggregateFunction& aggregate = *layout.getAggregates()[aggregateIndex];
    requireHeap(aggregate, heap);
    Folder folder{aggregate, heap};
    uint64_t offset = stateOffset(layout, aggregateIndex);
    dispatchElementWidth(input.getPhysicalType(), [&](auto width) {
        updateRows<decltype(width)::value>(folder, addresses, input, count, offset);
    });
}

// Merges every aggregate of the source rows into the target rows, leaving the source states as
// they were. One selected position serves both sides: with `sel` holding 4, source address 4 is
// merged into target address 4.
void AggregateFunction::combineStates(const RowLayout& layout, Vector& sourceAddresses, Vector& targetAddresses,
                                      const SelectionVector& sel, uint64_t count, AggregateStringHeap* heap) {
    if (count == 0) {
        return;
    }
    const uint64_t* sources = FlatVector::getData<uint64_t>(sourceAddresses);
    const uint64_t* targets = FlatVector::getData<uint64_t>(targetAddresses);
    const auto& aggregates = layout.getAggregates();
    // A pass of its own, ahead of the merging: checked inside the loop below, a missing heap could
    // be found at the second aggregate when the first was already merged into the targets.
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        requireHeap(*aggregates[k], heap);
    }
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        Folder folder{*aggregates[k], heap};
        uint64_t offset = stateOffset(layout, k);
        for (uint64_t i = 0; i < count; i++) {
            uint64_t s = sel.get(i);
            folder.combine(reinterpret_cast<const uint8_t*>(sources[s]) + offset,
                           reinterpret_cast<uint8_t*>(targets[s]) + offset);
        }
    }
}

// The width comes from the result vector, so its type must be the one the aggregate's finalize
// callback writes.
void templatedFinalizeStateSwitch(const AggregateFunction& aggregate, Vector& addresses, Vector& result, uint64_t count,
                                  uint64_t stateOffset) {
    dispatchElementWidth(result.getPhysicalType(), [&](auto width) {
        finalizeRows<decltype(width)::value>(aggregate, addresses, result, count, stateOffset);
    });
}

// Column k of `result` takes aggregate k, counted from 0: the chunk holds aggregates only, without
// the layout's own columns ahead of them.
void AggregateFunction::finalizeStates(const RowLayout& layout, Vector& addresses, DataChunk& result, uint64_t count) {
    const auto& aggregates = layout.getAggregates();
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        templatedFinalizeStateSwitch(*aggregates[k], addresses, result.columns[k], count, stateOffset(layout, k));
    }
}

void AggregateFunction::finalizeStates(const RowLayout& layout, Vector& addresses, Vector& result,
                                       uint64_t aggregateIndex, uint64_t count) {
    templatedFinalizeStateSwitch(*layout.getAggregates()[aggregateIndex], addresses, result, count,
                                 stateOffset(layout, aggregateIndex));
}

// The packed form: state j starts at j times the state size, so `states` must have room up to the
// largest selected index.
void AggregateFunction::initStates(uint8_t* states, const SelectionVector& sel, const AggregateFunction& aggregate,
                                   uint64_t count) {
    uint64_t size = aggregate.stateSize();
    for (uint64_t i = 0; i < count; i++) {
        aggregate.stateInitialize(states + sel.get(i) * size);
    }
}

// Input row i is folded into state sel[i], so rows of one group simply repeat its index: with
// `sel` 0, 1, 0 the first and third values both reach state 0.
void AggregateFunction::updateStates(Vector& input, uint8_t* states, const SelectionVector& sel,
                                     const AggregateFunction& aggregate, uint64_t count, AggregateStringHeap* heap) {
    dispatchElementWidth(input.getPhysicalType(), [&](auto width) {
        constexpr uint64_t WIDTH = decltype(width)::value;
        // Tested inside the dispatch, so an input type without a known width is refused even for
        // an empty batch.
        if (count == 0) {
            return;
        }
        requireHeap(aggregate, heap);
        Folder folder{aggregate, heap};
        uint64_t size = aggregate.stateSize();
        VectorData view;
        input.orrify(count, view);
        for (uint64_t i = 0; i < count; i++) {
            folder.update(view.data + view.sel->get(i) * WIDTH, states + sel.get(i) * size);
        }
    });
}

// Each side has its own selection, so groups may be numbered differently: pair i merges state
// sourceSel[i] into state targetSel[i]. No element width is needed, since only states are read and
// written.
void AggregateFunction::combineStates(const uint8_t* source, uint8_t* target, const SelectionVector& sourceSel,
                                      const SelectionVector& targetSel, const AggregateFunction& aggregate,
                                      uint64_t count, AggregateStringHeap* heap) {
    if (count == 0) {
        return;
    }
    requireHeap(aggregate, heap);
    Folder folder{aggregate, heap};
    uint64_t size = aggregate.stateSize();
    for (uint64_t i = 0; i < count; i++) {
        folder.combine(source + sourceSel.get(i) * size, target + targetSel.get(i) * size);
    }
}

void AggregateFunction::finalizeStates(Vector& result, const uint8_t* states, const SelectionVector& sel,
                                       const AggregateFunction& aggregate, uint64_t count) {
    dispatchElementWidth(result.getPhysicalType(), [&](auto width) {
        constexpr uint64_t WIDTH = decltype(width)::value;
        uint64_t size = aggregate.stateSize();
        VectorData view;
        result.orrify(count, view);
        for (uint64_t i = 0; i < count; i++) {
            // The selected index names both the state and the result row: `sel` 2, 5 writes result
            // rows 2 and 5 and leaves the others alone, where the row-address form fills rows 0
            // and 1.
            uint64_t j = sel.get(i);
            aggregate.stateFinalize(states + j * size, view.data + view.sel->get(j) * WIDTH);
        }
    });
}

} // namespace zelkor
