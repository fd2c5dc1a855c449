/*
 * Groups rows and folds their values into aggregate states, kept in the same table row as the
 * group's keys. A hash lookup first turns a chunk's groups into row addresses; the states of rows
 * just created are initialised, and only then are values added or other states merged through
 * these addresses. Reading works alike: addresses come from a lookup or a scan, and the states
 * behind them are finalized into result vectors. Without group columns a single global row, made
 * when first needed, replaces the lookup. Aggregates that need string storage share one heap,
 * which string results keep alive.
 */
#include "hashtable/aggregate_hash_table.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "function/aggregate_string_heap.hpp"
#include "function/function.hpp"
#include "rowformat/row_operations.hpp"

namespace zelkor {

AggregatePRLHashTable::AggregatePRLHashTable(BufferManager& bufferManager, std::vector<LogicalType> groupTypes,
                                             uint64_t initialCapacity, bool tableFlag,
                                             std::vector<AggregateFunction*> functions)
    : PRLHashTable(bufferManager, groupTypes, initialCapacity, tableFlag), aggregates(std::move(functions)) {
    // The base class was given a copy of groupTypes, so the list can be moved here. The row width
    // is taken anew from this layout because the rows hold aggregate states besides the keys, and
    // the number of rows per block follows from it.
    layout.initialize(std::move(groupTypes), aggregates, true);
    rowWidth = layout.getRowWidth();
    if (rowWidth > BLOCK_SIZE) {
        ErrorHandler::errorGeneric("Rows of " + std::to_string(rowWidth) + " bytes do not fit a row block of " +
                                   std::to_string(BLOCK_SIZE) + " bytes");
    }
    // Only whole rows go into a block: with a width of 24, a block of 100 bytes would take 4 rows
    // and leave 4 bytes unused. A width of zero is kept out of the division.
    rowsPerBlock = rowWidth == 0 ? BLOCK_SIZE : BLOCK_SIZE / rowWidth;
    // One heap serves all aggregates, so the first that needs it ends the search. If none does,
    // the pointer stays null, and null is what the update and combine calls below pass on.
    for (const AggregateFunction* aggregate : aggregates) {
        if (aggregate->needsStringHeap()) {
            aggregateHeap = std::make_shared<AggregateStringHeap>();
            break;
        }
    }
}

AggregatePRLHashTable::~AggregatePRLHashTable() = default;

std::vector<LogicalType> AggregatePRLHashTable::getPayloadsTypes() const {
    std::vector<LogicalType> result;
    for (const AggregateFunction* aggregate : aggregates) {
        result.push_back(aggregate->returnType);
    }
    return result;
}

// The vector wraps the local pointer itself, so it is a list of one address, usable only while
// that variable lives. The count of 1 tells callers that the row exists; they call this only while
// the count is 0, since another call would add a second block with fresh states.
void AggregatePRLHashTable::createGlobalRow() {
    newBlock();
    uint8_t* row = blockPointers.back();
    Vector address(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(&row));
    AggregateFunction::initStates(layout, address, FlatVector::INCREMENTAL_SELECTION_VECTOR, 1);
    count = 1;
}

// Row i of the payload belongs to row i of the groups and payload column k feeds aggregate k, so
// both chunks must have the same count.
void AggregatePRLHashTable::addChunk(Vector& hashes, DataChunk& groups, DataChunk& payload) {
    if (groups.columnCount() == 0) {
        addChunk(payload);
        return;
    }
    const uint64_t n = groups.count;
    if (n == 0) {
        return;
    }
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    SelectionVector newRows(n);
    uint64_t newCount = 0;
    findOrCreateGroups(hashes, groups, addresses, newCount, newRows);
    // Only rows created by this lookup are initialised. Leaving them out would add values to
    // whatever bytes the row held; initialising the others too would throw away what their groups
    // have gathered so far.
    AggregateFunction::initStates(layout, addresses, newRows, newCount);
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        AggregateFunction::updateStates(layout, addresses, payload.columns[k], payload.count, k,
                                        aggregateHeap.get());
    }
}

void AggregatePRLHashTable::addChunk(DataChunk& payload) {
    if (payload.count == 0) {
        return;
    }
    if (count == 0) {
        createGlobalRow();
    }
    // A constant vector gives every payload row the same address, so all values are folded into
    // the global row without an address stored per row.
    Vector address(Value(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(globalRow()))));
    address.setVectorType(VectorType::CONSTANT);
    for (uint64_t k = 0; k < aggregates.size(); k++) {
        AggregateFunction::updateStates(layout, address, payload.columns[k], payload.count, k, aggregateHeap.get());
    }
}

// Updates only the listed aggregates. An index is a position in the full list of aggregates and
// selects the payload column too: {0, 2} reads payload columns 0 and 2. New rows still get all
// their states initialised, so an aggregate left out here can be updated by a later call, and an
// empty list just creates the groups.
void AggregatePRLHashTable::addChunk(Vector& hashes, DataChunk& groups, DataChunk& payload,
                                     const std::vector<uint64_t>& aggregateIndexes) {
    const uint64_t n = payload.count;
    if (n == 0) {
        return;
    }
    if (count == 0 && groups.columnCount() == 0) {
        createGlobalRow();
    }
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    if (groups.columnCount() == 0) {
        addresses = Vector(Value(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(globalRow()))));
        addresses.setVectorType(VectorType::CONSTANT);
    } else {
        SelectionVector newRows(n);
        uint64_t newCount = 0;
        findOrCreateGroups(hashes, groups, addresses, newCount, newRows);
        AggregateFunction::initStates(layout, addresses, newRows, newCount);
    }
    for (uint64_t k : aggregateIndexes) {
        AggregateFunction::updateStates(layout, addresses, payload.columns[k], n, k, aggregateHeap.get());
    }
}

// The source addresses point at rows of another table, whose groups are found or created here. New
// groups get initialised states first, so that one combine call serves both cases: a sum of 5
// gives 0 + 5 in a new group and 12 in a group that already holds 7.
void AggregatePRLHashTable::moveAndMergeStates(uint64_t n, Vector& sourceAddresses, Vector& hashes) {
    if (n == 0) {
        return;
    }
    SelectionVector newRows(n);
    uint64_t newCount = 0;
    Vector targets = move(sourceAddresses, hashes, n, &newRows, newCount);
    AggregateFunction::initStates(layout, targets, newRows, newCount);
    AggregateFunction::combineStates(layout, sourceAddresses, targets, FlatVector::INCREMENTAL_SELECTION_VECTOR, n,
                                     aggregateHeap.get());
}

void AggregatePRLHashTable::takeStringsOf(AggregatePRLHashTable& other) {
    if (aggregateHeap && other.aggregateHeap) {
        aggregateHeap->absorb(*other.aggregateHeap);
    }
}

// Merges the states group by group and leaves other's rows where they are. An empty other returns
// before a global row is made, so merging two empty tables leaves this one without a row.
void AggregatePRLHashTable::combine(AggregatePRLHashTable& other) {
    if (other.count == 0) {
        return;
    }
    if (!hasGroups()) {
        if (count == 0) {
            createGlobalRow();
        }
        uint8_t* source = other.globalRow();
        uint8_t* target = globalRow();
        Vector sourceAddress(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(&source));
        Vector targetAddress(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(&target));
        AggregateFunction::combineStates(layout, sourceAddress, targetAddress, FlatVector::INCREMENTAL_SELECTION_VECTOR,
                                         1, aggregateHeap.get());
        return;
    }
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    uint64_t slot = 0;
    while (true) {
        // The slot carries the scan's position from one batch to the next; a batch of zero entries
        // ends the loop.
        uint64_t n = other.scanRawEntries(slot, addresses, hashes, STANDARD_VECTOR_SIZE);
        if (n == 0) {
            break;
        }
        moveAndMergeStates(n, addresses, hashes);
    }
}

// Takes over other's rows without comparing keys, so the two tables must hold different groups: a
// group present in both would end up with two rows. Without group columns there is just one row on
// each side, so the states are combined instead and other keeps its row.
void AggregatePRLHashTable::combineUnsafe(AggregatePRLHashTable& other) {
    if (other.count == 0) {
        return;
    }
    if (!hasGroups()) {
        combine(other);
        takeStringsOf(other);
        return;
    }
    // Equal widths also mean equal rows per block, which the block arithmetic below relies on for
    // both tables.
    if (other.rowWidth != rowWidth || other.types != types) {
        ErrorHandler::errorGeneric("Aggregate tables of different layouts cannot be concatenated");
    }
    const uint64_t total = count + other.count;
    // Room is made before any entry is placed, because the probing below stops only at an empty
    // slot. At most half the slots may be taken: with 1024 slots a total of 512 still fits, while
    // 513 doubles them to 2048.
    while (total >= capacity || static_cast<float>(total) / static_cast<float>(capacity) > 0.5f) {
        resize(capacity * 2);
    }
    // Every block but the last must stay full. Take 4 rows per block, 3 rows in this table's last
    // block and 6 rows in other: free is 1, so moved is 1 and rest is 5. Other's row 5 is copied
    // to index 3 here, rows 0 to 4 come over in two blocks, and the new last block has a fill of 5
    // - 4 = 1.
    const uint64_t blocksBefore = blockPointers.size();
    const uint64_t fillBefore = lastBlockFill;
    const uint64_t free = blockPointers.empty() ? 0 : rowsPerBlock - lastBlockFill;
    const uint64_t moved = std::min(free, other.count);
    const uint64_t rest = other.count - moved;
    // Other's last `moved` rows (creation order) fill the free tail of this table's last block.
    for (uint64_t v = rest, copied = 0; copied < moved;) {
        const uint64_t block = v / rowsPerBlock;
        const uint64_t index = v % rowsPerBlock;
        const uint64_t run = std::min(moved - copied, rowsPerBlock - index);
        std::memcpy(blockPointers.back() + (fillBefore + copied) * rowWidth,
                    other.blockPointers[block] + index * rowWidth, run * rowWidth);
        copied += run;
        v += run;
    }
    // Other's first `rest` rows stay where they are: their blocks change owner.
    uint64_t blocksMoved = 0;
    if (rest > 0) {
        blocksMoved = (rest + rowsPerBlock - 1) / rowsPerBlock;
        for (uint64_t b = 0; b < blocksMoved; b++) {
            blockPointers.push_back(other.blockPointers[b]);
            blockHandles.push_back(std::move(other.blockHandles[b]));
        }
        lastBlockFill = rest - rowsPerBlock * (blocksMoved - 1);
    } else {
        lastBlockFill = fillBefore + moved;
    }
    for (uint64_t s = 0; s < other.capacity; s++) {
        const HTEntry64& entry = other.entries[s];
        if (entry.blockNumber == 0) {
            continue;
        }
        // Block numbers start at 1, as 0 marks an empty slot, so v is the row's number in creation
        // order. In the example above, with 2 blocks here before, row 4 (block 2, index 0) becomes
        // block 4, index 0, and the copied row 5 becomes block 2, index 3.
        const uint64_t v = rowsPerBlock * (entry.blockNumber - 1) + entry.rowIndex;
        HTEntry64 placed = entry;
        if (v < rest) {
            placed.blockNumber = static_cast<uint32_t>(blocksBefore + entry.blockNumber);
        } else {
            placed.blockNumber = static_cast<uint32_t>(blocksBefore);
            placed.rowIndex = static_cast<uint32_t>(fillBefore + (v - rest));
        }
        uint64_t slot = homeSlot(entry.hash, mask);
        // The hash stored in the entry is enough to place it. Keys are not looked at, since the
        // groups are taken to be new to this table.
        while (entries[slot].blockNumber != 0) {
            slot = (slot + 1) & mask;
        }
        entries[slot] = placed;
    }
    count = total;
    // The rows came over as raw bytes, so strings that they point to have to be kept by this
    // table's heaps from now on.
    stringHeap->merge(*other.stringHeap);
    takeStringsOf(other);
    // Other is left empty: its remaining blocks held only rows copied here.
    std::memset(static_cast<void*>(other.entries), 0, other.capacity * sizeof(HTEntry64));
    other.blockPointers.clear();
    other.blockHandles.clear();
    other.count = 0;
    other.lastBlockFill = 0;
}

// Looks keys up without creating groups. If some are missing, the addresses and the caller's keys
// are both narrowed to the hits, so that position i of one still belongs to position i of the
// other: when only keys 0 and 3 of four match, found selects these two and both shrink to two
// entries. When all match, neither is sliced.
void AggregatePRLHashTable::findAddresses(Vector& hashes, DataChunk& keys, SelectionVector& found,
                                          Vector& addresses, uint64_t& foundCount) {
    foundCount = 0;
    const uint64_t n = keys.count;
    if (n == 0) {
        return;
    }
    findOrCreateGroups(hashes, keys, addresses, foundCount, false, found);
    if (foundCount < n) {
        addresses.slice(found, foundCount);
        addresses.normalify(foundCount);
        keys.slice(found, foundCount);
    }
}

void AggregatePRLHashTable::finalizeInto(Vector& addresses, DataChunk& results, uint64_t n) {
    AggregateFunction::finalizeStates(layout, addresses, results, n);
    // Finalized strings may point into the heap, so each STRING column takes a share in it and
    // stays readable after the table is gone.
    if (aggregateHeap) {
        for (auto& column : results.columns) {
            if (column.getPhysicalType() == PhysicalType::STRING) {
                AggregateStringHeap::keepAliveIn(column, aggregateHeap);
            }
        }
    }
}

void AggregatePRLHashTable::finalizeInto(Vector& addresses, Vector& result, uint64_t aggregateIndex, uint64_t n) {
    AggregateFunction::finalizeStates(layout, addresses, result, aggregateIndex, n);
    if (aggregateHeap && result.getPhysicalType() == PhysicalType::STRING) {
        AggregateStringHeap::keepAliveIn(result, aggregateHeap);
    }
}

uint64_t AggregatePRLHashTable::fetchGroups(Vector& hashes, DataChunk& keys, SelectionVector& found,
                                            Vector& addresses) {
    uint64_t foundCount = 0;
    if (count > 0) {
        findAddresses(hashes, keys, found, addresses, foundCount);
    }
    // Set even when the table is empty and no lookup ran, so that the caller does not take
    // unmatched keys for hits.
    keys.count = foundCount;
    return foundCount;
}

void AggregatePRLHashTable::fetchAggregates(Vector& hashes, DataChunk& keys, DataChunk& results,
                                            SelectionVector& found) {
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(keys.count, STANDARD_VECTOR_SIZE));
    const uint64_t foundCount = fetchGroups(hashes, keys, found, addresses);
    if (foundCount > 0) {
        finalizeInto(addresses, results, foundCount);
    }
    results.count = foundCount;
}

// Finalizes a single aggregate for the keys that are found; the number of valid results is left in
// keys.count.
void AggregatePRLHashTable::fetchAggregates(Vector& hashes, DataChunk& keys, Vector& result, uint64_t aggregateIndex,
                                            SelectionVector& found) {
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(keys.count, STANDARD_VECTOR_SIZE));
    const uint64_t foundCount = fetchGroups(hashes, keys, found, addresses);
    if (foundCount > 0) {
        finalizeInto(addresses, result, aggregateIndex, foundCount);
    }
}

void AggregatePRLHashTable::fetchAggregates(DataChunk& results) {
    // Empty chunks and empty tables add no global row, so there may be no state to finalize. A
    // caller that wants a result for empty input has to handle that case before the call.
    if (count == 0) {
        ErrorHandler::errorGeneric("Global aggregate fetched from a table that holds no row");
    }
    uint8_t* row = globalRow();
    Vector address(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(&row));
    finalizeInto(address, results, 1);
    results.count = 1;
}

void AggregatePRLHashTable::fetchAggregates(Vector& result, uint64_t aggregateIndex) {
    if (count == 0) {
        ErrorHandler::errorGeneric("Global aggregate fetched from a table that holds no row");
    }
    uint8_t* row = globalRow();
    Vector address(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(&row));
    finalizeInto(address, result, aggregateIndex, 1);
    // Marked constant so that the one value stands for every row of the chunk it is used in.
    result.setVectorType(VectorType::CONSTANT);
}

uint64_t AggregatePRLHashTable::scanEntries(uint64_t position, DataChunk& groups, Vector& addresses,
                                            uint64_t n) {
    return scan(position, groups, addresses, n);
}

uint64_t AggregatePRLHashTable::scanWithAggregates(uint64_t position, DataChunk& groups, Vector& result,
                                                   uint64_t aggregateIndex, uint64_t n) {
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    uint64_t read = scanEntries(position, groups, addresses, n);
    // The scan may return fewer rows than asked for, and only that many addresses are valid. When
    // it returns none, the result is left untouched.
    if (read > 0) {
        finalizeInto(addresses, result, aggregateIndex, read);
    }
    return read;
}

uint64_t AggregatePRLHashTable::scanWithAggregates(uint64_t position, DataChunk& groups, DataChunk& results,
                                                   uint64_t n) {
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    uint64_t read = scanEntries(position, groups, addresses, n);
    if (read > 0) {
        finalizeInto(addresses, results, read);
    }
    // Set also when nothing was read, so that a reused chunk does not keep the count of an earlier
    // batch.
    results.count = read;
    return read;
}

} // namespace zelkor
