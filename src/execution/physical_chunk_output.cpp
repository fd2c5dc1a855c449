#include "execution/physical_chunk_output.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/stored_types.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

namespace {

bool isFull(const DataChunk& chunk) { return chunk.count == chunk.capacity; }

} // namespace

void ChunksOutputCollector::append(DataChunk& chunk) { appendCopy(chunk); }

void ChunksOutputCollector::append(std::unique_ptr<DataChunk> chunk) { appendOwned(std::move(chunk)); }

void ChunksOutputCollector::appendCopy(DataChunk& chunk) {
    if (chunk.count == 0) {
        return;
    }
    if (isFull(chunk)) {
        // No rows copied: the clone shares the chunk's buffers.
        appendOwned(chunk.clone());
        return;
    }
    uint64_t copied = 0;
    while (copied < chunk.count) {
        if (!open) {
            open = std::make_unique<DataChunk>();
            open->columns.reserve(chunk.columns.size());
            for (const Vector& column : chunk.columns) {
                open->columns.push_back(buffers.takeVector(column.getType()));
            }
            open->count = 0;
            open->capacity = STANDARD_VECTOR_SIZE;
        }
        if (open->columns.size() != chunk.columns.size()) {
            ErrorHandler::errorGeneric("Cannot gather a chunk of " + std::to_string(chunk.columns.size()) +
                                       " columns with chunks of " + std::to_string(open->columns.size()));
        }
        uint64_t n = std::min(STANDARD_VECTOR_SIZE - open->count, chunk.count - copied);
        // The open chunk's buffers are its own until it is handed on full: rows are copied straight in.
        for (uint64_t i = 0; i < chunk.columns.size(); i++) {
            if (chunk.columns[i].getPhysicalType() == PhysicalType::STRING) {
                strings.copy(chunk.columns[i], open->columns[i], copied + n, copied, open->count);
            } else {
                VectorOperations::copy(chunk.columns[i], open->columns[i], copied + n, copied, open->count);
            }
        }
        open->count += n;
        copied += n;
        if (open->count == STANDARD_VECTOR_SIZE) {
            full.push_back(std::move(open));
        }
    }
}

void ChunksOutputCollector::appendOwned(std::unique_ptr<DataChunk> chunk) {
    if (chunk->count == 0) {
        return;
    }
    if (!isFull(*chunk)) {
        appendCopy(*chunk);
        return;
    }
    // Kept whole, its strings may point into the memory of the table or page that made them, which dies with
    // the request: the head keeps a copy of those, made here on the task's worker rather than under its lock.
    for (Vector& column : chunk->columns) {
        adoptStrings(column, chunk->count, chunk->capacity);
    }
    full.push_back(std::move(chunk));
}

void ChunksOutputCollector::adoptStrings(Vector& column, uint64_t count, uint64_t capacity) {
    if (column.getPhysicalType() != PhysicalType::STRING || StringVector::ownsStringBytes(column, count)) {
        return;
    }
    if (std::max(count, capacity) > STANDARD_VECTOR_SIZE) {
        // Larger than a slab's buffers.
        StringVector::adoptStringBytes(column, count, capacity);
        return;
    }
    Vector owned = buffers.takeVector(column.getType());
    strings.copy(column, owned, count, 0, 0);
    column = std::move(owned);
}

void ChunksOutputCollector::absorb(ChunksOutputCollector& other) {
    if (full.empty()) {
        full = std::move(other.full);
    } else {
        full.insert(full.end(), std::make_move_iterator(other.full.begin()), std::make_move_iterator(other.full.end()));
    }
    other.full.clear();
    if (other.open) {
        std::unique_ptr<DataChunk> partial = std::move(other.open);
        appendCopy(*partial);
    }
}

std::vector<DataChunk*> ChunksOutputCollector::getChunks() const {
    std::vector<DataChunk*> chunks;
    for (const auto& chunk : full) {
        chunks.push_back(chunk.get());
    }
    if (open) {
        chunks.push_back(open.get());
    }
    return chunks;
}

std::vector<std::unique_ptr<DataChunk>> ChunksOutputCollector::takeChunks() {
    std::vector<std::unique_ptr<DataChunk>> chunks = std::move(full);
    full.clear();
    if (open) {
        chunks.push_back(std::move(open));
    }
    return chunks;
}

void GlobalChunkOutputState::initializeLocked() {
    if (!initialized) {
        tables->initializeChunks();
        initialized = true;
    }
}

void GlobalChunkOutputState::append(DataChunk& chunk) {
    std::lock_guard<std::mutex> guard(mutex);
    initializeLocked();
    appendCopy(chunk);
}

void GlobalChunkOutputState::append(std::unique_ptr<DataChunk> chunk) {
    std::lock_guard<std::mutex> guard(mutex);
    initializeLocked();
    appendOwned(std::move(chunk));
}

void GlobalChunkOutputState::merge(ChunksOutputCollector& taskChunks) {
    // Most tasks of a pass find their source drained; they neither wait for the lock nor load the head.
    if (taskChunks.getChunkCount() == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    initializeLocked();
    absorb(taskChunks);
}

PhysicalChunkOutput::PhysicalChunkOutput(ClientContext& context, const std::vector<LogicalType>& types,
                                         std::vector<uint64_t>& projectedColumns, PredicateTables* tables)
    : PhysicalAtom(types, std::move(projectedColumns), {}), tables(tables), context(context) {
    projectedColumns.clear();
    storedTypes = tables->getTypes();
    floatColumns = floatColumnsOf(projectedTypes);
}

std::unique_ptr<PhysicalAtomState> PhysicalChunkOutput::getState() const {
    return std::make_unique<ChunkOutputState>();
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalChunkOutput::getGlobalState() const {
    return std::make_unique<GlobalChunkOutputState>(tables);
}

bool PhysicalChunkOutput::resetState(PhysicalAtomState& state) const {
    auto& own = static_cast<ChunkOutputState&>(state);
    // A task's combine leaves its gathering empty; one that did not end so is not reused.
    if (own.getChunkCount() != 0) {
        return false;
    }
    own.batches.reset();
    own.directChunks = 0;
    return true;
}

bool PhysicalChunkOutput::resetGlobalState(GlobalPhysicalAtomState& globalState) const {
    auto& global = static_cast<GlobalChunkOutputState&>(globalState);
    // Rows gathered for a plain head are stored by the finalization; a state still holding some is dropped.
    if (!global.isEmpty()) {
        return false;
    }
    global.initialized = false;
    return true;
}

bool PhysicalChunkOutput::isSink() const { return true; }

OperatorResultType PhysicalChunkOutput::sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                                             GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count > 0) {
        auto& own = static_cast<ChunkOutputState&>(state);
        DataChunk& projected = own.projected;
        if (projected.columns.size() != projectedTypes.size()) {
            projected.destroy();
            projected.initializeEmpty(projectedTypes);
        }
        projected.reference(input, projectedColumns);
        if (!floatColumns.empty() && !place.readsWaitingFacts) {
            tables->noteDerivedFloats(floatColumns);
        }
        DataChunk converted;
        DataChunk& rows = withStoredTypes(projected, storedTypes, converted, &place);
        if (tables->getPredicate()->isDistinct()) {
            if (!own.batches && ++own.directChunks == ChunkOutputState::BATCHING_AFTER) {
                own.batches = tables->makeDistinctBatches(storedTypes);
            }
            if (own.batches) {
                tables->appendInDistinctHT(rows, *own.batches);
            } else {
                tables->appendInDistinctHT(rows);
            }
        } else if (isFull(rows)) {
            // rows is this call's own chunk over shared buffers: it moves into the task's gathering as it is.
            own.append(std::make_unique<DataChunk>(std::move(rows)));
        } else {
            own.append(rows);
        }
        // A full plain chunk moved out with its columns; otherwise the upstream buffers are let go.
        for (Vector& column : projected.columns) {
            column.release();
        }
    }
    context.profiler.endPhysicalAtom(input);
    return OperatorResultType::NEED_MORE_INPUT;
}

void PhysicalChunkOutput::combine(ThreadContext& context, PhysicalAtomState& state,
                                  GlobalPhysicalAtomState& globalState) const {
    auto& own = static_cast<ChunkOutputState&>(state);
    if (tables->getPredicate()->isDistinct()) {
        if (own.batches) {
            context.profiler.startPhysicalAtom(*this);
            tables->flushDistinct(*own.batches);
            context.profiler.endPhysicalAtom();
        }
        return;
    }
    context.profiler.startPhysicalAtom(*this);
    static_cast<GlobalChunkOutputState&>(globalState).merge(own);
    context.profiler.endPhysicalAtom();
}

void PhysicalChunkOutput::finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const {
    if (tables->getPredicate()->isDistinct()) {
        return;
    }
    context.profiler.startPhysicalAtom(*this);
    // The gathered chunks move into the head as they are, under one lock.
    // Every gathered chunk owns its strings: full ones were given copies as they came, the rest were copied in.
    tables->appendInChunkCollection(static_cast<GlobalChunkOutputState&>(globalState).takeChunks(), true);
    context.profiler.endPhysicalAtomFinalize();
}

std::string PhysicalChunkOutput::getName() const { return "PHYSICAL_CHUNK_OUTPUT"; }

std::string PhysicalChunkOutput::toString() const {
    std::string text = getName() + " (" + tables->getPredicate()->toString() + "; ";
    appendPositions(text, projectedColumns);
    text += ";";
    appendTypes(text, projectedTypes);
    return text + ")";
}

} // namespace zelkor
