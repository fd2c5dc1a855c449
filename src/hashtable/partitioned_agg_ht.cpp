#include "hashtable/partitioned_agg_ht.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/run_on_threads.hpp"
#include "engine/client_context.hpp"
#include "function/function.hpp"
#include "rowformat/row_operations.hpp"
#include "storage/block_memory.hpp"

namespace zelkor {

namespace {

// A task's partition takes pending rows in blocks that double from the first size to the largest, and the blocks
// come from arenas that double from the first size to a huge page (less the buffer manager's header, so that each
// arena fills a frame of a huge page, or a whole one, exactly). A task leaves at most one block per partition and
// one arena partly filled; the large arenas cost one first-touch page fault per 2 MiB rather than one per 4 KiB.
constexpr uint64_t FIRST_PENDING_BLOCK_BYTES = uint64_t(1) << 10;
constexpr uint64_t LARGEST_PENDING_BLOCK_BYTES = uint64_t(16) << 10;
constexpr uint64_t FIRST_ARENA_BYTES = (uint64_t(64) << 10) - BLOCK_HEADER_SIZE;
constexpr uint64_t LARGEST_ARENA_BYTES = BlockMemory::HUGE_PAGE - BLOCK_HEADER_SIZE;
// Long strings of pending rows go to blocks of this size (a frame of a huge page with the header).
constexpr uint64_t PENDING_STRING_BLOCK_BYTES = (uint64_t(256) << 10) - BLOCK_HEADER_SIZE;
// A partition's duplicate filter starts with room for its rows up to this many slots and grows beyond.
constexpr uint64_t LARGEST_FILTER_START = uint64_t(1) << 22;
// A building thread is worth starting for about this many rows: fewer take less time than starting it.
constexpr uint64_t ROWS_PER_BUILD_THREAD = 16384;

} // namespace

PartitionedAggHT::PartitionedAggHT(ClientContext& context, std::vector<uint64_t> groups,
                                   std::vector<uint64_t> payloads, std::vector<AggregateFunction*> functions,
                                   uint64_t expected, uint64_t partitions)
    : PartitionedAggHT(context.getBufferManager(), std::move(groups), std::move(payloads), std::move(functions),
                       expected, partitions) {
    workerCount = context.getWorkerCount();
}

PartitionedAggHT::PartitionedAggHT(BufferManager& manager, std::vector<uint64_t> groups,
                                   std::vector<uint64_t> payloads, std::vector<AggregateFunction*> functions,
                                   uint64_t expected, uint64_t partitions)
    : bufferManager(manager), partitionCount(partitions), groupColumns(std::move(groups)),
      payloadColumns(std::move(payloads)), aggregates(std::move(functions)), expectedGroups(expected) {
    if (partitionCount < 2 || (partitionCount & (partitionCount - 1)) != 0) {
        ErrorHandler::errorGeneric("Partition count must be a power of two of at least 2, not " +
                                   std::to_string(partitionCount));
    }
    if (payloadColumns.size() != aggregates.size()) {
        ErrorHandler::errorGeneric("An aggregate table needs one payload column per aggregate");
    }
    partitionTables.resize(partitionCount);
    pendingBlocks.resize(partitionCount);
    partitionMutexes = std::make_unique<std::mutex[]>(partitionCount);
    radixShift = static_cast<uint64_t>(__builtin_clzll(partitionCount)) + 1;
}

PartitionedAggHT::~PartitionedAggHT() = default;

uint64_t PartitionedAggHT::partitionCapacity() const {
    // The estimate bounds the groups from above (it counts input rows): tables sized by it alone would take and
    // touch room for groups that never come. They start at most this large and grow as groups arrive.
    constexpr uint64_t LARGEST_START = 16384;
    if (expectedGroups == 0) {
        return LARGEST_START;
    }
    return std::min(LARGEST_START, 2 * nextPowerOfTwo(expectedGroups / partitionCount));
}

void PartitionedAggHT::ensurePartitionAggHt(uint64_t p) {
    if (partitionTables[p]) {
        return;
    }
    uint64_t capacity = partitionCapacity();
    if (!distinct && groupColumns.empty()) {
        capacity = 2;
    }
    partitionTables[p] = std::make_unique<AggregatePRLHashTable>(bufferManager, groupTypes, capacity, true,
                                                                 aggregates);
}

void PartitionedAggHT::initialize(DataChunk& chunk) {
    if (initialized.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(tableMutex);
    if (initialized.load(std::memory_order_relaxed)) {
        return;
    }
    inputTypes = chunk.getTypes();
    for (uint64_t column : payloadColumns) {
        payloadTypes.push_back(inputTypes.at(column));
    }
    for (uint64_t column : groupColumns) {
        groupTypes.push_back(inputTypes.at(column));
    }
    inputLayout.initialize(inputTypes, false);
    initialized.store(true, std::memory_order_release);
}

void PartitionedAggHT::addChunk(DataChunk& chunk, PendingAggregateRows& pending) {
    if (!initialized.load(std::memory_order_acquire)) {
        initialize(chunk);
    }
    const uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    if (built) {
        ErrorHandler::errorGeneric("Rows added to an aggregate table that is already built");
    }
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(n, STANDARD_VECTOR_SIZE));
    if (groupColumns.empty()) {
        chunk.hash(hashes);
    } else {
        chunk.hash(hashes, groupColumns);
    }
    hashes.normalify(n);
    const auto* hashData = FlatVector::getData<uint64_t>(hashes);
    if (pending.partitions.empty()) {
        pending.partitions.resize(partitionCount);
        pending.stringHeap = std::make_unique<RowDataCollection>(bufferManager, PENDING_STRING_BLOCK_BYTES, 1, true);
    }
    Vector rows(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    auto** rowData = reinterpret_cast<uint8_t**>(rows.getData());
    const uint64_t width = inputLayout.getRowWidth();
    const uint64_t rowBytes = std::max<uint64_t>(1, width);
    const uint64_t firstRows = std::max<uint64_t>(1, FIRST_PENDING_BLOCK_BYTES / rowBytes);
    const uint64_t largestRows = std::max<uint64_t>(1, LARGEST_PENDING_BLOCK_BYTES / rowBytes);
    for (uint64_t i = 0; i < n; i++) {
        std::vector<PendingAggregateRows::Block>& blocks = pending.partitions[partitionOf(hashData[i])];
        if (blocks.empty() || blocks.back().count == blocks.back().capacity) {
            const uint64_t capacity = blocks.empty() ? firstRows : std::min(largestRows, 2 * blocks.back().capacity);
            blocks.push_back({pending.take(bufferManager, capacity * rowBytes), 0, capacity});
        }
        PendingAggregateRows::Block& block = blocks.back();
        rowData[i] = block.rows + block.count * width;
        block.count++;
    }
    pending.count += n;
    std::unique_ptr<VectorData[]> columnData = chunk.orrify();
    RowOperations::scatter(chunk, columnData.get(), inputLayout, rows, *pending.stringHeap,
                           FlatVector::INCREMENTAL_SELECTION_VECTOR, n);
}

uint8_t* PendingAggregateRows::take(BufferManager& bufferManager, uint64_t bytes) {
    if (bytes > arenaLeft) {
        uint64_t arenaBytes = FIRST_ARENA_BYTES;
        if (!arenas.empty()) {
            arenaBytes = std::min(LARGEST_ARENA_BYTES, 2 * arenas.back()->size() + BLOCK_HEADER_SIZE);
        }
        arenas.push_back(bufferManager.allocate(std::max(arenaBytes, bytes)));
        arenaNext = arenas.back()->data();
        arenaLeft = arenas.back()->size();
    }
    uint8_t* taken = arenaNext;
    arenaNext += bytes;
    arenaLeft -= bytes;
    return taken;
}

void PartitionedAggHT::combinePending(PendingAggregateRows& pending) {
    if (pending.count == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(tableMutex);
    for (uint64_t p = 0; p < pending.partitions.size(); p++) {
        for (PendingAggregateRows::Block& block : pending.partitions[p]) {
            pendingBlocks[p].push_back(std::move(block));
        }
    }
    for (auto& arena : pending.arenas) {
        pendingArenas.push_back(std::move(arena));
    }
    pendingStrings.push_back(std::move(pending.stringHeap));
    pendingCount += pending.count;
    pending.partitions.clear();
    pending.arenas.clear();
    pending.arenaNext = nullptr;
    pending.arenaLeft = 0;
    pending.count = 0;
}

// One building thread's own filter and buffers.
struct PartitionedAggHT::BuildScratch {
    explicit BuildScratch(const std::vector<LogicalType>& types) {
        rows.initialize(types);
        for (uint64_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
            identity[i] = static_cast<sel_t>(i);
        }
    }

    // The duplicate filter, emptied for each partition: its slot array is zeroed again rather than mapped anew.
    std::unique_ptr<DistinctRowTable> seen;
    DataChunk rows;
    Vector addresses{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
    Vector rowHashes{LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE};
    Vector groupHashes{LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE};
    Vector stored{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
    sel_t identity[STANDARD_VECTOR_SIZE];
    sel_t fresh[STANDARD_VECTOR_SIZE];
};

void PartitionedAggHT::build() {
    if (!distinct) {
        return;
    }
    built = true;
    if (pendingCount == 0) {
        return;
    }
    // Largest partitions first, so that no thread starts a long one when the others are nearly done.
    std::vector<std::pair<uint64_t, uint64_t>> order;
    for (uint64_t p = 0; p < partitionCount; p++) {
        uint64_t rows = 0;
        for (const PendingAggregateRows::Block& block : pendingBlocks[p]) {
            rows += block.count;
        }
        if (rows > 0) {
            order.emplace_back(rows, p);
        }
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    std::atomic<uint64_t> next{0};
    const uint64_t threads = std::min({workerCount, static_cast<uint64_t>(order.size()),
                                       pendingCount / ROWS_PER_BUILD_THREAD + 1});
    runOnThreads(threads, [&](const std::atomic<bool>& failed) {
        BuildScratch scratch(inputTypes);
        for (uint64_t i = next++; i < order.size() && !failed.load(std::memory_order_relaxed); i = next++) {
            buildPartition(order[i].second, scratch);
        }
    });
    for (auto& blocks : pendingBlocks) {
        blocks.clear();
    }
    pendingArenas.clear();
    pendingStrings.clear();
    pendingCount = 0;
}

void PartitionedAggHT::buildPartition(uint64_t p, BuildScratch& scratch) {
    std::vector<PendingAggregateRows::Block>& blocks = pendingBlocks[p];
    uint64_t rowCount = 0;
    for (const PendingAggregateRows::Block& block : blocks) {
        rowCount += block.count;
    }
    // Room for every row at most three quarters full: a partition of distinct rows never grows its filter. The
    // partitions come largest first, so a thread's filter is made once unless a partition is far smaller (the
    // zeroing of a large array would then cost more than a new one).
    const uint64_t capacity =
        std::min(LARGEST_FILTER_START, nextPowerOfTwo(std::max<uint64_t>(rowCount + rowCount / 3, 2)));
    if (!scratch.seen || scratch.seen->getCapacity() > 8 * capacity) {
        scratch.seen = std::make_unique<DistinctRowTable>(bufferManager, inputTypes, capacity);
    } else {
        scratch.seen->clear();
    }
    DistinctRowTable& seen = *scratch.seen;
    ensurePartitionAggHt(p);
    AggregatePRLHashTable& table = *partitionTables[p];
    const uint64_t width = inputLayout.getRowWidth();
    auto** addresses = reinterpret_cast<uint8_t**>(scratch.addresses.getData());
    DataChunk& rows = scratch.rows;
    for (PendingAggregateRows::Block& block : blocks) {
        for (uint64_t first = 0; first < block.count; first += STANDARD_VECTOR_SIZE) {
            const uint64_t n = std::min(STANDARD_VECTOR_SIZE, block.count - first);
            uint8_t* row = block.rows + first * width;
            for (uint64_t i = 0; i < n; i++, row += width) {
                addresses[i] = row;
            }
            for (uint64_t c = 0; c < inputTypes.size(); c++) {
                RowOperations::fullScanColumn(inputLayout, scratch.addresses, rows.columns[c], n, c);
            }
            rows.count = n;
            rows.hash(scratch.rowHashes);
            scratch.rowHashes.normalify(n);
            std::unique_ptr<VectorData[]> rowData = rows.orrify();
            SelectionVector fresh(scratch.fresh);
            uint64_t freshCount = 0;
            seen.findOrCreateRows(FlatVector::getData<uint64_t>(scratch.rowHashes), rows, rowData.get(),
                                  scratch.identity, n, scratch.stored, freshCount, fresh);
            if (freshCount == 0) {
                continue;
            }
            DataChunk part;
            part.initializeEmpty(inputTypes);
            part.slice(rows, fresh, freshCount);
            DataChunk groups;
            groups.initializeEmpty(groupTypes);
            groups.reference(part, groupColumns);
            groups.count = freshCount;
            DataChunk payload;
            payload.initializeEmpty(payloadTypes);
            payload.reference(part, payloadColumns);
            payload.count = freshCount;
            if (!groupColumns.empty()) {
                groups.hash(scratch.groupHashes);
                scratch.groupHashes.normalify(freshCount);
            }
            table.addChunk(scratch.groupHashes, groups, payload);
        }
    }
    blocks.clear();
}

void PartitionedAggHT::combineLocalHt(std::unique_ptr<AggregatePRLHashTable> local) {
    if (!local || local->getSize() == 0) {
        return;
    }
    if (!initialized.load(std::memory_order_acquire)) {
        // Partition tables must get the local table's group columns, or they would be global aggregates.
        std::lock_guard<std::mutex> guard(tableMutex);
        if (!initialized.load(std::memory_order_relaxed)) {
            groupTypes = local->getTypes();
            for (const AggregateFunction* aggregate : aggregates) {
                payloadTypes.push_back(aggregate->arguments.empty() ? LogicalType(LogicalTypeId::UNKNOWN)
                                                                    : aggregate->arguments[0]);
            }
            initialized.store(true, std::memory_order_release);
        }
    }
    std::vector<PartitionBuffer> buffers(partitionCount);
    splitByPartition(*local, buffers, [&](uint64_t hash) { return partitionOf(hash); },
                     [&](uint64_t p, PartitionBuffer& buffer) {
                         std::lock_guard<std::mutex> guard(partitionMutexes[p]);
                         ensurePartitionAggHt(p);
                         partitionTables[p]->moveAndMergeStates(buffer.pending, buffer.addresses, buffer.hashes);
                         buffer.pending = 0;
                     });
    for (uint64_t p = 0; p < partitionCount; p++) {
        std::lock_guard<std::mutex> guard(partitionMutexes[p]);
        if (partitionTables[p]) {
            partitionTables[p]->takeStringHeapOf(*local);
            break;
        }
    }
}

void PartitionedAggHT::merge(uint64_t p, std::unique_ptr<AggregatePRLHashTable> table) {
    if (!table || table->getSize() == 0) {
        return;
    }
    if (p >= partitionCount) {
        ErrorHandler::errorGeneric("Partition " + std::to_string(p) + " is not below " +
                                   std::to_string(partitionCount));
    }
    if (!initialized.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (!initialized.load(std::memory_order_relaxed)) {
            for (const AggregateFunction* aggregate : aggregates) {
                inputTypes.push_back(aggregate->arguments.empty() ? LogicalType(LogicalTypeId::UNKNOWN)
                                                                  : aggregate->arguments[0]);
            }
            initialized.store(true, std::memory_order_release);
        }
    }
    std::lock_guard<std::mutex> guard(partitionMutexes[p]);
    if (partitionTables[p]) {
        partitionTables[p]->combine(*table);
        partitionTables[p]->takeStringHeapOf(*table);
    } else {
        partitionTables[p] = std::move(table);
    }
}

void PartitionedAggHT::finalize() {
    build();
    uint64_t total = 0;
    for (const auto& table : partitionTables) {
        if (table) {
            total += table->getSize();
        }
    }
    for (auto& table : partitionTables) {
        if (!table) {
            continue;
        }
        if (mergedTable) {
            mergedTable->combineUnsafe(*table);
        } else {
            mergedTable = std::move(table);
            if (mergedTable->getCapacity() < total) {
                mergedTable->resize(nextPowerOfTwo(total));
            }
        }
        table.reset();
    }
    finalized.store(true, std::memory_order_release);
}

void PartitionedAggHT::finalizeOnce() {
    if (finalized.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(tableMutex);
    if (!finalized.load(std::memory_order_relaxed)) {
        finalize();
    }
}

void PartitionedAggHT::fetchAggregates(Vector& result, uint64_t aggregateIndex) {
    finalizeOnce();
    if (!mergedTable) {
        ErrorHandler::errorGeneric("Aggregate fetched from a table that holds no group");
    }
    mergedTable->fetchAggregates(result, aggregateIndex);
}

void PartitionedAggHT::fetchAggregates(Vector& hashes, DataChunk& keys, DataChunk& results,
                                       SelectionVector& found) {
    finalizeOnce();
    if (!mergedTable) {
        keys.count = 0;
        results.count = 0;
        return;
    }
    mergedTable->fetchAggregates(hashes, keys, results, found);
}

uint64_t PartitionedAggHT::scanWithAggregates(uint64_t position, DataChunk& groups, DataChunk& results,
                                              uint64_t count) {
    if (finalized.load(std::memory_order_acquire)) {
        if (mergedTable) {
            return mergedTable->scanWithAggregates(position, groups, results, count);
        }
        groups.count = 0;
        results.count = 0;
        return 0;
    }
    if (count == 0) {
        groups.count = 0;
        results.count = 0;
        return 0;
    }
    uint64_t produced = 0;
    uint64_t start = 0;
    DataChunk groupScratch, resultScratch;
    for (uint64_t p = 0; p < partitionCount && produced < count; p++) {
        AggregatePRLHashTable* table = partitionTables[p].get();
        if (!table || table->getSize() == 0) {
            continue;
        }
        const uint64_t end = start + table->getSize();
        if (position < end) {
            const uint64_t offset = position > start ? position - start : 0;
            uint64_t read;
            if (produced == 0) {
                read = table->scanWithAggregates(offset, groups, results, count);
            } else {
                if (groupScratch.columnCount() == 0 && resultScratch.columnCount() == 0) {
                    groupScratch.initialize(groups.getTypes());
                    resultScratch.initialize(results.getTypes());
                }
                groupScratch.count = 0;
                read = table->scanWithAggregates(offset, groupScratch, resultScratch, count - produced);
                groups.append(groupScratch);
                results.append(resultScratch);
            }
            produced += read;
            position += read;
        }
        start = end;
    }
    if (produced == 0) {
        groups.count = 0;
        results.count = 0;
    }
    return produced;
}

std::vector<LogicalType> PartitionedAggHT::getPayloadsTypes() const {
    std::vector<LogicalType> result;
    for (const AggregateFunction* aggregate : aggregates) {
        result.push_back(aggregate->returnType);
    }
    return result;
}

uint64_t PartitionedAggHT::getSize() const {
    if (mergedTable) {
        return mergedTable->getSize();
    }
    uint64_t total = 0;
    for (const auto& table : partitionTables) {
        if (table) {
            total += table->getSize();
        }
    }
    return total;
}

bool PartitionedAggHT::checkGroups(const std::vector<uint64_t>& columns) const {
    auto a = columns;
    auto b = groupColumns;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

bool PartitionedAggHT::checkPayload(const std::vector<uint64_t>& columns,
                                    const std::vector<AggregateFunction*>& functions) const {
    std::map<uint64_t, AggregateFunction*> byColumn;
    for (uint64_t i = 0; i < payloadColumns.size(); i++) {
        byColumn[payloadColumns[i]] = aggregates[i];
    }
    for (uint64_t i = 0; i < functions.size(); i++) {
        auto it = i < columns.size() ? byColumn.find(columns[i]) : byColumn.end();
        if (it == byColumn.end() || it->second != functions[i]) {
            return false;
        }
    }
    return true;
}

} // namespace zelkor
