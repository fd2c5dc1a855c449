#include "execution/physical_chunk_output.hpp"

#include <algorithm>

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
            open->initialize(chunk.getTypes());
            open->count = 0;
        }
        uint64_t n = std::min(STANDARD_VECTOR_SIZE - open->count, chunk.count - copied);
        SelectionVector rows(n);
        for (uint64_t i = 0; i < n; i++) {
            rows.set(i, static_cast<sel_t>(copied + i));
        }
        open->append(chunk, &rows, n);
        copied += n;
        if (open->count == STANDARD_VECTOR_SIZE) {
            open->capacity = STANDARD_VECTOR_SIZE;
            collection.append(std::move(open));
        }
    }
}

void ChunksOutputCollector::appendOwned(std::unique_ptr<DataChunk> chunk) {
    if (chunk->count == 0) {
        return;
    }
    collection.append(std::move(chunk));
}

std::vector<DataChunk*> ChunksOutputCollector::getChunks() const {
    std::vector<DataChunk*> chunks;
    for (const auto& chunk : collection.chunks) {
        chunks.push_back(chunk.get());
    }
    if (open) {
        chunks.push_back(open.get());
    }
    return chunks;
}

std::vector<std::unique_ptr<DataChunk>> ChunksOutputCollector::takeChunks() {
    std::vector<std::unique_ptr<DataChunk>> chunks = std::move(collection.chunks);
    collection.reset();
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

PhysicalChunkOutput::PhysicalChunkOutput(ClientContext& context, const std::vector<LogicalType>& types,
                                         std::vector<uint64_t>& projectedColumns, PredicateTables* tables)
    : PhysicalAtom(types, std::move(projectedColumns), {}), tables(tables), context(context) {
    projectedColumns.clear();
    storedTypes = tables->getTypes();
}

std::unique_ptr<PhysicalAtomState> PhysicalChunkOutput::getState() const {
    return std::make_unique<ChunkOutputState>();
}

std::unique_ptr<GlobalPhysicalAtomState> PhysicalChunkOutput::getGlobalState() const {
    return std::make_unique<GlobalChunkOutputState>(tables);
}

bool PhysicalChunkOutput::isSink() const { return true; }

OperatorResultType PhysicalChunkOutput::sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                                             GlobalPhysicalAtomState&) const {
    context.profiler.startPhysicalAtom(*this);
    if (input.count > 0) {
        DataChunk projected = projectColumns(input);
        DataChunk converted;
        DataChunk& rows = withStoredTypes(projected, storedTypes, converted);
        if (tables->getPredicate()->isDistinct()) {
            tables->appendInDistinctHT(rows);
        } else {
            static_cast<ChunkOutputState&>(state).append(rows);
        }
    }
    context.profiler.endPhysicalAtom(input);
    return OperatorResultType::NEED_MORE_INPUT;
}

void PhysicalChunkOutput::combine(ThreadContext& context, PhysicalAtomState& state,
                                  GlobalPhysicalAtomState& globalState) const {
    if (tables->getPredicate()->isDistinct()) {
        return;
    }
    context.profiler.startPhysicalAtom(*this);
    auto& global = static_cast<GlobalChunkOutputState&>(globalState);
    for (auto& chunk : static_cast<ChunkOutputState&>(state).takeChunks()) {
        if (isFull(*chunk)) {
            global.append(std::move(chunk));
        } else {
            global.append(*chunk);
        }
    }
    context.profiler.endPhysicalAtom();
}

void PhysicalChunkOutput::finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const {
    if (tables->getPredicate()->isDistinct()) {
        return;
    }
    context.profiler.startPhysicalAtom(*this);
    // The shared chunks stay with the pipeline's state until it is destroyed.
    for (DataChunk* chunk : static_cast<GlobalChunkOutputState&>(globalState).getChunks()) {
        tables->appendInChunkCollection(*chunk);
    }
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
