#include "hashtable/partitioned_agg_ht.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "function/function.hpp"
#include "hashtable/row_scratch.hpp"

namespace zelkor {

PartitionedAggHT::PartitionedAggHT(ClientContext& context, std::vector<uint64_t> groups,
                                   std::vector<uint64_t> payloads, std::vector<AggregateFunction*> functions,
                                   uint64_t expected, uint64_t partitions)
    : PartitionedAggHT(context.getBufferManager(), std::move(groups), std::move(payloads), std::move(functions),
                       expected, partitions) {}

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
    distinctTables.resize(partitionCount);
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
    if (distinct) {
        distinctTables[p] = std::make_unique<DistinctRowTable>(bufferManager, inputTypes, capacity);
    } else if (groupColumns.empty()) {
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
    initialized.store(true, std::memory_order_release);
}

namespace {

// One insertion's rows grouped by partition, kept by the calling thread.
struct AggregateInsertScratch : RowScratch<AggregateInsertScratch> {
    std::unique_ptr<uint32_t[]> partitionOfRow;
    std::unique_ptr<sel_t[]> grouped;
    std::unique_ptr<sel_t[]> fresh;
    std::unique_ptr<Vector> addresses;
    std::vector<uint64_t> starts;

    void allocate(uint64_t rows) {
        partitionOfRow = std::make_unique<uint32_t[]>(rows);
        grouped = std::make_unique<sel_t[]>(rows);
        fresh = std::make_unique<sel_t[]>(rows);
        addresses = std::make_unique<Vector>(LogicalType(LogicalTypeId::ADDRESS), rows);
    }
};

} // namespace

void PartitionedAggHT::addChunk(DataChunk& chunk) {
    if (!initialized.load(std::memory_order_acquire)) {
        initialize(chunk);
    }
    const uint64_t n = chunk.count;
    if (n == 0) {
        return;
    }
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(n, STANDARD_VECTOR_SIZE));
    if (groupColumns.empty()) {
        chunk.hash(hashes);
    } else {
        chunk.hash(hashes, groupColumns);
    }
    hashes.normalify(n);
    const auto* hashData = FlatVector::getData<uint64_t>(hashes);
    // Rows grouped by partition, in row order inside each group.
    thread_local AggregateInsertScratch scratch;
    scratch.ensure(n);
    groupByPartition(
        n, partitionCount, [&](uint64_t i) { return partitionOf(hashData[i]); }, scratch.partitionOfRow.get(),
        scratch.grouped.get(), scratch.starts);
    const uint64_t* starts = scratch.starts.data();
    sel_t* grouped = scratch.grouped.get();
    // Rows seen before are dropped by whole-row hashes: one view and one hash of the chunk serve every partition.
    Vector rowHashes(LogicalType(LogicalTypeId::HASH), std::max(n, STANDARD_VECTOR_SIZE));
    std::unique_ptr<VectorData[]> rowData;
    if (distinct) {
        chunk.hash(rowHashes);
        rowHashes.normalify(n);
        rowData = chunk.orrify();
    }
    for (uint64_t p = 0; p < partitionCount; p++) {
        uint64_t rows = starts[p + 1] - starts[p];
        if (rows == 0) {
            continue;
        }
        sel_t* selected = grouped + starts[p];
        std::lock_guard<std::mutex> guard(partitionMutexes[p]);
        ensurePartitionAggHt(p);
        if (distinct) {
            SelectionVector fresh(scratch.fresh.get());
            uint64_t newCount = 0;
            distinctTables[p]->findOrCreateRows(FlatVector::getData<uint64_t>(rowHashes), chunk, rowData.get(),
                                                selected, rows, *scratch.addresses, newCount, fresh);
            if (newCount == 0) {
                continue;
            }
            selected = scratch.fresh.get();
            rows = newCount;
        }
        const SelectionVector sel(selected);
        DataChunk part;
        part.initializeEmpty(inputTypes);
        part.slice(chunk, sel, rows);
        Vector partHashes(hashes, sel, rows);
        partHashes.normalify(rows);
        DataChunk groups;
        groups.initializeEmpty(groupTypes);
        groups.reference(part, groupColumns);
        DataChunk payload;
        payload.initializeEmpty(payloadTypes);
        payload.reference(part, payloadColumns);
        groups.count = rows;
        payload.count = rows;
        partitionTables[p]->addChunk(partHashes, groups, payload);
    }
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
