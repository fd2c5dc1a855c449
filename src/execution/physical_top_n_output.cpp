/*
 * Keeps only the best `limit` rows of a rule's result under the requested order and stores them
 * with the predicate. Each task's sink projects its input into a heap of its own, without touching
 * shared state. When the task ends, combine merges that heap into the global one under a mutex.
 * Finalize then reads the global heap, converts the rows to the stored types and appends them, so
 * it must run after the last combine.
 */
#include "execution/physical_top_n_output.hpp"

#include "core/error_handler.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/stored_types.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

PhysicalTopNHOutput::PhysicalTopNHOutput(const std::vector<LogicalType>& types, std::vector<uint64_t>& projection,
                                         PredicateTables* tables, const std::vector<ColModifier>& modifiers,
                                         uint64_t limit)
    : PhysicalAtom(types, std::move(projection), {}), tables(tables), modifiers(modifiers), limit(limit) {
    // A moved-from vector has an unspecified content; clearing it leaves the caller's vector
    // surely empty.
    projection.clear();
    if (limit == 0 || limit > STANDARD_VECTOR_SIZE) {
        ErrorHandler::errorGeneric("A limit must lie between 1 and 1024, not " + std::to_string(limit));
    }
    for (const ColModifier& modifier : modifiers) {
        // The sort columns index the projected row, not the sink's input: with two projected
        // columns only 0 and 1 pass.
        if (modifier.column >= projectedColumns.size()) {
            ErrorHandler::errorGeneric("Order column " + std::to_string(modifier.column) + " is not a head column");
        }
        // Only 3 sorts descending; every other order value sorts ascending.
        orders.push_back(modifier.order == 3 ? OrderModifiers::DESCENDING : OrderModifiers::ASCENDING);
        sortColumns.push_back(modifier.column);
    }
    storedTypes = tables->getTypes();
    floatColumns = floatColumnsOf(projectedTypes);
}

std::unique_ptr<TopNHeap> PhysicalTopNHOutput::makeHeap() const {
    // A head that is a set takes `limit` different rows: repeats of a kept row would be dropped on storing.
    return std::make_unique<TopNHeap>(projectedTypes, orders, sortColumns, limit, tables->getPredicate()->isDistinct());
}

// Task heaps and the global heap come from the same makeHeap, so they agree on types, order, limit
// and distinctness when combine merges them.
std::unique_ptr<PhysicalAtomState> PhysicalTopNHOutput::getState() const {
    return std::make_unique<TopNState>(makeHeap());
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalTopNHOutput::getGlobalState() const {
    return std::make_unique<TopNGlobalState>(makeHeap(), tables);
}

bool PhysicalTopNHOutput::isSink() const { return true; }

OperatorResultType PhysicalTopNHOutput::sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                                             GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count == 0) {
        context.profiler.endPhysicalAtom(input);
        return OperatorResultType::NEED_MORE_INPUT;
    }
    DataChunk projected = projectColumns(input);
    static_cast<TopNState&>(state).heap->sink(projected);
    context.profiler.endPhysicalAtom(projected);
    // The pipeline's executor only tests a sink's result for FINISHED, so this value, like
    // NEED_MORE_INPUT above, lets the run go on.
    return OperatorResultType::HAVE_MORE_OUTPUT;
}

void PhysicalTopNHOutput::combine(ThreadContext& context, PhysicalAtomState& state,
                                  GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    TopNHeap& local = *static_cast<TopNState&>(state).heap;
    auto& global = static_cast<TopNGlobalState&>(globalState);
    // A task that kept no row takes no lock and does not initialize the tables' chunks. The first
    // task with rows does that, once, under the mutex.
    if (local.size() > 0) {
        // Sorted before the lock is taken.
        local.finalize();
        std::lock_guard<std::mutex> guard(global.mutex);
        if (!global.initialized) {
            global.tables->initializeChunks();
            global.initialized = true;
        }
        global.heap->combine(local);
    }
    // A merge counts no rows.
    context.profiler.endPhysicalAtom();
}

// Takes no lock on the global heap, so no combine may still be running.
void PhysicalTopNHOutput::finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    auto& global = static_cast<TopNGlobalState&>(globalState);
    TopNHeap& heap = *global.heap;
    heap.finalize();
    const bool distinct = tables->getPredicate()->isDistinct();
    uint64_t position = 0;
    while (true) {
        DataChunk kept;
        kept.initializeEmpty(projectedTypes);
        kept.count = 0;
        heap.getData(kept, position);
        if (kept.count == 0) {
            break;
        }
        // The next read starts after the rows already taken: if the first read yields 5 rows,
        // position goes from 0 to 5, and a following read of 0 rows ends the loop.
        position += kept.count;
        if (!floatColumns.empty() && !place.readsWaitingFacts) {
            tables->noteDerivedFloats(floatColumns);
        }
        // Stored as plain rows of their own: the kept chunk only views the heap's rows.
        DataChunk rows;
        rows.initialize(projectedTypes);
        kept.copy(rows);
        DataChunk converted;
        // The result is a reference, so rows and converted have to live until the append below is
        // done.
        DataChunk& stored = withStoredTypes(rows, storedTypes, converted, &place);
        if (distinct) {
            tables->appendInDistinctHT(stored);
        } else {
            tables->appendInChunkCollection(stored);
        }
    }
    context.profiler.endPhysicalAtomFinalize();
}

std::string PhysicalTopNHOutput::getName() const { return "PHYSICAL_TOPN_HEAP_OUTPUT"; }

std::string PhysicalTopNHOutput::toString() const {
    std::string text = getName() + " (" + tables->getPredicate()->toString() + "; ";
    appendPositions(text, projectedColumns);
    text += ";";
    appendTypes(text, projectedTypes);
    text += "; LIMIT: " + std::to_string(limit) + "; ";
    for (const ColModifier& modifier : modifiers) {
        text += std::to_string(modifier.column) + " ";
        // Column 1 with order 3 prints as "1 DESC, "; an order other than 2 or 3 prints no
        // direction, though it sorts ascending.
        text += modifier.order == 3 ? "DESC" : modifier.order == 2 ? "ASC" : "";
        text += ", ";
    }
    return text + ")";
}

} // namespace zelkor
