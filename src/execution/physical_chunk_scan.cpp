/*
 * Reads a predicate's stored rows as the source of a pipeline, shared out among tasks in units of
 * work. The first task to ask for a unit fills the shared state under a lock; after that, units
 * are claimed by atomic cursors alone. For a distinct predicate a unit is a range of row numbers
 * read from its table, otherwise a range of stored chunks. Each getData call then emits one chunk
 * of at most 1024 rows from the task's current unit.
 */
#include "execution/physical_chunk_scan.hpp"
#include "execution/stage_text.hpp"

#include <algorithm>

namespace zelkor {

PhysicalChunkScan::PhysicalChunkScan(std::vector<LogicalType> types, std::vector<uint64_t>& projectedColumns,
                                     std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                                     ScanSource source)
    : PhysicalAtom(std::move(types), std::move(projectedColumns), std::move(selectedColumns)), tables(tables),
      source(source) {
    projectedColumns.clear();
    selectedColumns.clear();
}

std::unique_ptr<PhysicalAtomState> PhysicalChunkScan::getState() const { return std::make_unique<ChunkScanState>(); }

std::unique_ptr<GlobalPhysicalAtomState> PhysicalChunkScan::getGlobalState() const {
    return std::make_unique<GlobalChunkScanState>(tables);
}

// Clearing hasUnit is what forces a new unit to be taken: next and last both at 0 would otherwise
// read as a unit holding item 0.
bool PhysicalChunkScan::resetState(PhysicalAtomState& state) const {
    auto& own = static_cast<ChunkScanState&>(state);
    own.next = 0;
    own.last = 0;
    own.hasUnit = false;
    own.offset = 0;
    return true;
}

bool PhysicalChunkScan::resetGlobalState(GlobalPhysicalAtomState& globalState) const {
    // Called with no task of the pipeline running. The lists keep their memory for the next scan.
    auto& global = static_cast<GlobalChunkScanState&>(globalState);
    // Makes the next takeUnit build the lists anew. Relaxed stores suffice because no task is
    // running.
    global.initialized.store(false, std::memory_order_relaxed);
    global.chunks.clear();
    global.chunkSizes.clear();
    global.units.clear();
    global.nextUnit.store(0, std::memory_order_relaxed);
    global.rowCursor.store(0, std::memory_order_relaxed);
    global.totalRows = 0;
    global.partitionRows.clear();
    return true;
}

// Gives 1 for 0 rows, 2 for 4096 and 3 for 10000. It need not equal the number of units: four
// stored chunks of 2100 rows make four units but only 3 here, and the tasks keep taking units
// until none is left.
uint64_t PhysicalChunkScan::getMaxThreads() const { return tables->getCount(source) / UNIT_ROW_LIMIT + 1; }

bool PhysicalChunkScan::isSource() const { return true; }

void PhysicalChunkScan::initializeScan(GlobalChunkScanState& global) const {
    std::lock_guard<std::mutex> guard(global.mutex);
    // Tasks may have waited on the lock while another did the work; this second look keeps the
    // lists from being filled twice.
    if (global.initialized.load(std::memory_order_relaxed)) {
        return;
    }
    tables->initializeChunks();
    const bool distinct = tables->getPredicate()->isDistinct();
    // A distinct predicate is read from its table: its stored chunks are not read.
    if (!distinct) {
        // The table's lock covers the walk over its chunk list. Only plain pointers are kept, so
        // the chunks must stay alive while the scan runs.
        std::lock_guard<std::mutex> tableGuard(tables->mutex);
        for (const auto& chunk : tables->chunkCollection.chunks) {
            global.chunks.push_back(chunk.get());
            global.chunkSizes.push_back(chunk->count);
        }
    }
    if (distinct && source == ScanSource::DELTA && tables->hasDelta()) {
        // The delta stays as it is while the pass runs: it is read as it stands, without a snapshot.
        global.totalRows = tables->getCount(ScanSource::DELTA);
    } else if (distinct && !fixedRows.sizes.empty()) {
        // Row counts fixed beforehand take precedence over a fresh snapshot.
        global.partitionRows = fixedRows.sizes;
        global.totalRows = PartitionedPRLHashTable::snapshotRows(global.partitionRows);
    } else if (distinct) {
        tables->getDistinctSnapshot(source, global.partitionRows);
        global.totalRows = PartitionedPRLHashTable::snapshotRows(global.partitionRows);
    } else {
        global.totalRows = tables->getCount(source);
        uint64_t cursor = 0;
        uint64_t first = 0;
        uint64_t last = 0;
        while (GlobalPhysicalAtomState::getNextBucket(first, last, cursor, global.chunkSizes)) {
            global.units.emplace_back(first, last);
        }
    }
    // Must stay the last step: the release pairs with the acquire in takeUnit, so a task that sees
    // true also sees the filled lists.
    global.initialized.store(true, std::memory_order_release);
}

bool PhysicalChunkScan::takeUnit(ChunkScanState& state, GlobalChunkScanState& global) const {
    if (!global.initialized.load(std::memory_order_acquire)) {
        initializeScan(global);
    }
    if (tables->getPredicate()->isDistinct()) {
        // A task that finished its unit looks before it takes: the cursor only grows, and a scan of one unit (a
        // small pass) then pays one atomic step, not two.
        if (global.rowCursor.load(std::memory_order_relaxed) >= global.totalRows) {
            return false;
        }
        // Each task gets its own range. With 5000 rows the first gets 0..4095 and the second
        // 4096..4999. Several tasks can pass the look above together, so the claimed start is
        // checked again; that also keeps the subtraction below from wrapping when there are no
        // rows.
        uint64_t first = global.rowCursor.fetch_add(UNIT_ROW_LIMIT, std::memory_order_relaxed);
        if (first >= global.totalRows) {
            return false;
        }
        state.next = first;
        state.last = std::min(global.totalRows, first + UNIT_ROW_LIMIT) - 1;
        return true;
    }
    if (global.nextUnit.load(std::memory_order_relaxed) >= global.units.size()) {
        return false;
    }
    // The cursor can run past the end when tasks race for the last unit, hence the second check.
    uint64_t unit = global.nextUnit.fetch_add(1, std::memory_order_relaxed);
    if (unit >= global.units.size()) {
        return false;
    }
    state.next = global.units[unit].first;
    state.last = global.units[unit].second;
    state.offset = 0;
    return true;
}

OperatorResultType PhysicalChunkScan::getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                                              GlobalPhysicalAtomState& globalState) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<ChunkScanState&>(state);
    auto& global = static_cast<GlobalChunkScanState&>(globalState);
    const bool distinct = tables->getPredicate()->isDistinct();
    while (true) {
        if (!own.hasUnit || own.next > own.last) {
            // Units are taken until none is left, so every stored row is read once even when stored chunks are
            // partly filled or larger than 1024 rows.
            if (!takeUnit(own, global)) {
                output.count = 0;
                context.profiler.endPhysicalAtom(output);
                return OperatorResultType::FINISHED;
            }
            own.hasUnit = true;
        }
        if (distinct) {
            uint64_t n = std::min<uint64_t>(own.last - own.next + 1, STANDARD_VECTOR_SIZE);
            tables->scanDistinct(own.next, n, global.partitionRows, source, own.rows,
                                 fixedRows.starts.empty() ? nullptr : &fixedRows.starts);
            const DataChunk& rows = own.rows.rows;
            if (rows.count == 0) {
                // The table holds fewer rows than counted; nothing more of this unit exists.
                own.next = own.last + 1;
                continue;
            }
            // Advances by the rows actually returned, which may be fewer than asked for; the next
            // call goes on from there.
            own.next += rows.count;
            output.reference(rows, selectedColumns);
        } else {
            uint64_t rows = global.chunkSizes[own.next];
            // Passes over an empty stored chunk, so that no empty output is sent on as data.
            if (own.offset >= rows) {
                own.next++;
                own.offset = 0;
                continue;
            }
            // A stored chunk larger than 1024 rows goes out in slices a chunk can hold.
            uint64_t n = std::min<uint64_t>(rows - own.offset, STANDARD_VECTOR_SIZE);
            const DataChunk& stored = *global.chunks[own.next];
            // Locked only for a chunk recorded with fewer than 1024 rows, and then held until this
            // call returns, which covers the reference below.
            std::unique_lock<std::mutex> guard(tables->mutex, std::defer_lock);
            if (rows < STANDARD_VECTOR_SIZE) {
                guard.lock();
            }
            if (own.offset == 0) {
                output.reference(stored, selectedColumns);
            } else {
                for (uint64_t i = 0; i < selectedColumns.size(); i++) {
                    output.columns[i].slice(stored.columns[selectedColumns[i]], own.offset);
                }
            }
            // Set after the reference so that the recorded size decides, not the chunk's present
            // count. A chunk of 2500 rows goes out as 1024, 1024 and 452.
            output.count = n;
            output.capacity = STANDARD_VECTOR_SIZE;
            own.offset += n;
            if (own.offset >= rows) {
                own.next++;
                own.offset = 0;
            }
        }
        context.profiler.endPhysicalAtom(output);
        // Returned even for the last rows of the last unit; the end shows only on the next call,
        // when takeUnit finds nothing.
        return OperatorResultType::HAVE_MORE_OUTPUT;
    }
}

std::string PhysicalChunkScan::getName() const { return "PHYSICAL_CHUNK_SCAN"; }

std::string PhysicalChunkScan::toString() const {
    std::string text = storedRowsText(getName(), tables->getPredicate()->toString(), projectedColumns,
                                      selectedColumns, projectedTypes);
    return text + ")";
}

} // namespace zelkor
