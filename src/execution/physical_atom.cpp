/*
 * Supplies the defaults of a pipeline stage, so that a subclass overrides only the roles it plays.
 * The data calls execute, getData and sink raise unless overridden, while combine and finalize do
 * nothing. Column lists are fixed at construction and later used to build views of incoming
 * chunks. The splitting of stored pieces into units of work is here too, as a static helper for
 * sources.
 */
#include "execution/physical_atom.hpp"

#include <atomic>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"

namespace zelkor {

namespace {

// Ids start at 1. The atomic add alone makes them unique across threads; relaxed order is enough
// because no other data is published through the counter.
uint64_t nextStageId() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

// The null test must come first: it keeps printProfiling from being read through a null pointer.
ThreadContext::ThreadContext(ClientContext* clientContext)
    : profiler(!clientContext || clientContext->printProfiling), clientContext(clientContext) {}

// Both bounds are inclusive. With sizes 3000, 1000, 200, 5000 the calls give 0..1 (4000 rows, as
// 200 more would pass 4096), then 2..2, then 3..3, since a first piece is taken whatever its size.
// The next call returns false.
bool GlobalPhysicalAtomState::getNextBucket(uint64_t& start, uint64_t& end, uint64_t& cursor,
                                            const std::vector<uint64_t>& sizes) {
    if (cursor >= sizes.size()) {
        return false;
    }
    start = cursor;
    end = cursor;
    // Each unit counts its rows from its own first piece.
    uint64_t rows = sizes[cursor];
    for (uint64_t i = cursor + 1; i < sizes.size(); i++) {
        if (rows + sizes[i] > UNIT_ROW_LIMIT) {
            break;
        }
        end = i;
        rows += sizes[i];
    }
    cursor = end + 1;
    return true;
}

PhysicalAtom::PhysicalAtom(std::vector<LogicalType> types) : types(std::move(types)), id(nextStageId()) {}

PhysicalAtom::PhysicalAtom(std::vector<LogicalType> types, std::vector<uint64_t>&& projectedColumns,
                           std::vector<uint64_t>&& selectedColumns)
    : types(std::move(types)), selectedColumns(std::move(selectedColumns)),
      projectedColumns(std::move(projectedColumns)), id(nextStageId()) {
    // The parameters share the members' names and have been moved from, so the body must reach the
    // lists through this->.
    projectedTypes.reserve(this->projectedColumns.size());
    for (uint64_t position : this->projectedColumns) {
        // A planner fault; caught here rather than as an out-of-bounds read in every task.
        if (position >= this->types.size()) {
            ErrorHandler::errorGeneric("Projected column " + std::to_string(position) + " is out of range for " +
                                       std::to_string(this->types.size()) + " columns");
        }
        projectedTypes.push_back(this->types[position]);
    }
}

OperatorResultType PhysicalAtom::execute(ThreadContext&, DataChunk&, DataChunk&, PhysicalAtomState&) const {
    ErrorHandler::errorNotImplemented("Calling execute on general physical atom");
}

OperatorResultType PhysicalAtom::getData(ThreadContext&, DataChunk&, PhysicalAtomState&,
                                         GlobalPhysicalAtomState&) const {
    ErrorHandler::errorNotImplemented("Calling getData on general physical atom");
}

OperatorResultType PhysicalAtom::sink(ThreadContext&, DataChunk&, PhysicalAtomState&, GlobalPhysicalAtomState&) const {
    ErrorHandler::errorNotImplemented("Calling sink on general physical atom");
}

void PhysicalAtom::finalize(ThreadContext&, GlobalPhysicalAtomState&) const {}

void PhysicalAtom::combine(ThreadContext&, PhysicalAtomState&, GlobalPhysicalAtomState&) const {}

uint64_t PhysicalAtom::getMaxThreads() const { return 2147483647; }

// Calls the virtual getMaxThreads, so a source that overrides only that one also changes its task
// count; the worker count is ignored.
uint64_t PhysicalAtom::getTaskCount(uint64_t) const { return getMaxThreads(); }

void PhysicalAtom::setMaxThreads(uint64_t) const {}

bool PhysicalAtom::isSource() const { return false; }

bool PhysicalAtom::isSink() const { return false; }

std::string PhysicalAtom::getName() const { return ""; }

std::string PhysicalAtom::toString() const { return ""; }

std::unique_ptr<PhysicalAtomState> PhysicalAtom::getState() const { return std::make_unique<PhysicalAtomState>(); }

std::unique_ptr<GlobalPhysicalAtomState> PhysicalAtom::getGlobalState() const {
    return std::make_unique<GlobalPhysicalAtomState>();
}

// Refuses by default, as the base class cannot know what fields a derived state would need
// cleared.
bool PhysicalAtom::resetState(PhysicalAtomState&) const { return false; }

bool PhysicalAtom::resetGlobalState(GlobalPhysicalAtomState&) const { return false; }

// Types are read from the input's own columns, not from the stage's list. Each selected position
// must be below the input's column count; nothing here or in the constructor checks it.
DataChunk PhysicalAtom::selectColumns(const DataChunk& input) const {
    std::vector<PhysicalType> physicalTypes;
    physicalTypes.reserve(selectedColumns.size());
    for (uint64_t position : selectedColumns) {
        physicalTypes.push_back(input.columns[position].getType().getPhysicalType());
    }
    DataChunk result;
    result.initializeEmpty(physicalTypes);
    result.reference(input, selectedColumns);
    return result;
}

DataChunk PhysicalAtom::projectColumns(const DataChunk& input) const {
    DataChunk result;
    result.initializeEmpty(projectedTypes);
    result.reference(input, projectedColumns);
    return result;
}

} // namespace zelkor
