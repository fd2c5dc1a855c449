/*
 * Keeps distinct rows packed in fixed-size blocks and finds them through a linear-probed array of
 * slots, each holding a hash, a block number counted from 1 and a row index. Lookups and
 * insertions meet in findOrCreateRows, which grows the slot array first and then has probeRows
 * work on it through Probe. Growing moves slots and never rows, so row addresses and scan
 * positions, which follow insertion order, outlive it; clear ends them. A table constructed
 * without types has no slot array until initialize has run.
 */
#include "hashtable/prl_hash_table.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/value.hpp"
#include "function/function.hpp"
#include "hashtable/row_scratch.hpp"
#include "rowformat/row_operations.hpp"
#include "storage/memory/block_memory.hpp"

namespace zelkor {

PRLHashTable::PRLHashTable(BufferManager& bufferManager, std::vector<LogicalType> types, uint64_t capacity, bool flag)
    : bufferManager(bufferManager) {
    initialize(std::move(types), capacity, flag);
}

PRLHashTable::PRLHashTable(BufferManager& bufferManager) : bufferManager(bufferManager) {}

PRLHashTable::~PRLHashTable() {
    entriesHandle.reset();
    blockPointers.clear();
    while (!blockHandles.empty()) {
        blockHandles.pop_back();
    }
    stringHeap.reset();
}

void PRLHashTable::initialize(std::vector<LogicalType> newTypes, uint64_t requestedCapacity, bool newFlag) {
    // Masks stand in for modulo everywhere, which works for powers of two only: 1024 & 1023 is 0,
    // while 1000 & 999 is 992 and is refused.
    if (requestedCapacity == 0 || (requestedCapacity & (requestedCapacity - 1)) != 0) {
        ErrorHandler::errorGeneric("Hash table capacity must be a power of two, not " +
                                   std::to_string(requestedCapacity));
    }
    // With capacity 0 the resize below hands rehash no old slots to carry over.
    capacity = 0;
    types = std::move(newTypes);
    flag = newFlag;
    count = 0;
    lastBlockFill = 0;
    mask = requestedCapacity - 1;
    layout.initialize(types, true);
    rowWidth = layout.getRowWidth();
    // A row never spans two blocks, so one wider than a block could not be stored at all.
    if (rowWidth > BLOCK_SIZE) {
        ErrorHandler::errorGeneric("Rows of " + std::to_string(rowWidth) + " bytes do not fit a row block of " +
                                   std::to_string(BLOCK_SIZE) + " bytes");
    }
    // Rows of width 0 (no columns: all keys equal) still get a block to hold their one row.
    rowsPerBlock = rowWidth == 0 ? BLOCK_SIZE : BLOCK_SIZE / rowWidth;
    resize(requestedCapacity);
    stringHeap = std::make_unique<RowDataCollection>(bufferManager, BLOCK_SIZE, 1, true);
}

namespace {

constexpr uint64_t CACHE_LINE = 64;

// Slots start on a cache line, so that no slot straddles two.
uint8_t* firstSlot(BufferHandle& handle) {
    // Rounds up to a multiple of 64: address 100 gives 163 & ~63 = 128, and 128 stays 128. Up to
    // 63 bytes at the front of the buffer are skipped, so it has to be that much larger than the
    // slots alone.
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(handle.data()) + CACHE_LINE - 1) &
                                      ~uintptr_t(CACHE_LINE - 1));
}

} // namespace

// Replaces the slot array by one of newCapacity slots, a power of two. Rows stay where they are;
// only the entries pointing to them are placed anew. The new array must start zeroed, because
// rehash takes blockNumber 0 as free.
void PRLHashTable::resize(uint64_t newCapacity, bool /*unused*/) {
    std::unique_ptr<BufferHandle> handle = slotArrays.take(bufferManager, newCapacity);
    uint8_t* start = firstSlot(*handle);
    auto* newEntries = reinterpret_cast<HTEntry64*>(start);
    uint64_t newMask = newCapacity - 1;
    rehash(entries, newEntries, capacity, newMask);
    // Entries moved: clear finds them by a sweep of the array from now on.
    rowSlots = {};
    // This lets go of the old array, so it has to come after rehash has read the old entries.
    entriesHandle = std::move(handle);
    entries = newEntries;
    entriesEnd = start + slotBytes(newCapacity);
    capacity = newCapacity;
    mask = newMask;
}

// blockPointers[i] caches the data address of blockHandles[i]; the two grow and shrink together,
// since block numbers in the slots index them.
void PRLHashTable::newBlock() {
    auto handle = bufferManager.allocate(BLOCK_SIZE);
    blockPointers.push_back(handle->data());
    blockHandles.push_back(std::move(handle));
    lastBlockFill = 0;
}

void PRLHashTable::clear() {
    uint64_t cleared = 0;
    // Holds when every row's slot was recorded, and also for an empty table (0 == 0), which then
    // skips the sweep below.
    if (rowSlots.size() == count) {
        // Each row has exactly one slot: zeroing `count` slots that each point to a different row of the table
        // empties the array. A slot that no longer points to its row (entries moved since) counts for nothing.
        for (uint64_t r = 0; r < count; r++) {
            HTEntry64& entry = entries[rowSlots[r]];
            // Row r's place follows from r alone: with 100 rows per block, row 250 must be block
            // number 3, index 50.
            if (entry.blockNumber == r / rowsPerBlock + 1 && entry.rowIndex == r % rowsPerBlock) {
                entry = HTEntry64{0, 0, 0};
                cleared++;
            }
        }
    }
    // Reached when slots were not recorded or some record was stale: the whole array is zeroed,
    // since one leftover entry would point to a row that is gone.
    if (cleared != count) {
        std::memset(static_cast<void*>(entries), 0, capacity * sizeof(HTEntry64));
    }
    rowSlots.clear();
    count = 0;
    lastBlockFill = 0;
    // The first block is kept, and with lastBlockFill 0 the next rows overwrite it from its start.
    if (blockHandles.size() > 1) {
        blockHandles.resize(1);
        blockPointers.resize(1);
    }
    slotArrays.dropSpare();
    // No row is left to refer to the old strings, so the whole heap is replaced.
    stringHeap = std::make_unique<RowDataCollection>(bufferManager, BLOCK_SIZE, 1, true);
}

// The slot array as probeRows sees it: where a search starts, how it goes on, and how a row is
// created or taken back.
struct PRLHashTable::Probe : RowAppender<PRLHashTable> {
    uint64_t homeSlot(uint64_t hash) const { return zelkor::homeSlot(hash, table.mask); }
    // Wraps at the end: with mask 7, slot 7 is followed by 8 & 7 = 0. A search for an absent key
    // ends only at a free slot, so the array must never be full.
    uint64_t nextSlot(uint64_t slot) const { return (slot + 1) & table.mask; }
    void prefetchSlot(uint64_t slot) const { __builtin_prefetch(&table.entries[slot], 1); }
    bool occupied(uint64_t slot) const { return table.entries[slot].blockNumber != 0; }
    // Equal hashes do not prove equal keys: a match makes the slot a candidate whose row still has
    // to be compared.
    bool matches(uint64_t slot, uint64_t hash) const { return table.entries[slot].hash == hash; }
    uint8_t* row(uint64_t slot) const {
        return table.rowAddress(table.entries[slot].blockNumber, table.entries[slot].rowIndex);
    }
    // The row is appended before the slot is written, because appending may open a block.
    // Afterwards blockPointers.size() is the row's block number and lastBlockFill - 1 its index:
    // the table's first row gets block 1, index 0.
    uint8_t* create(uint64_t slot, uint64_t hash) {
        uint8_t* address = appendRow();
        table.entries[slot] = HTEntry64{hash, static_cast<uint32_t>(table.blockPointers.size()),
                                        static_cast<uint32_t>(table.lastBlockFill - 1)};
        return address;
    }
    // slots is indexed by key row and created lists the key rows that made a row: for created =
    // {2, 5}, slots[2] and slots[5] are freed. Zeroing them breaks no older row's probe path,
    // since they were still free when the older rows were placed.
    void undo(const Mark& mark, const sel_t* created, uint64_t createdCount, const uint64_t* slots) {
        for (uint64_t k = 0; k < createdCount; k++) {
            table.entries[slots[created[k]]] = HTEntry64{0, 0, 0};
        }
        dropRowsSince(mark);
    }
};

void PRLHashTable::findOrCreateGroupsInternal(Vector& hashes, DataChunk& keys, Vector& addresses,
                                              uint64_t& matchCount, uint64_t& newCount, bool create,
                                              SelectionVector* matchSel, SelectionVector* newSel) {
    matchCount = 0;
    newCount = 0;
    const uint64_t n = keys.count;
    if (n == 0) {
        return;
    }
    // Both vectors are made flat, as they are read and written below as plain arrays indexed by
    // row.
    hashes.normalify(n);
    addresses.normalify(n);
    auto keyData = keys.orrify();
    findOrCreateRows(reinterpret_cast<const uint64_t*>(hashes.getData()), keys, keyData.get(), nullptr, n, addresses,
                     matchCount, newCount, create, matchSel, newSel);
}

// Looks up rowCount key rows and, with create, adds the missing ones. The array grows before
// probing and not during it, because the slot numbers that probeRows reports hold only for the
// array they were found in.
void PRLHashTable::findOrCreateRows(const uint64_t* hashData, DataChunk& keys, VectorData keyData[], const sel_t* rows,
                                    uint64_t rowCount, Vector& addresses, uint64_t& matchCount, uint64_t& newCount,
                                    bool create, SelectionVector* matchSel, SelectionVector* newSel) {
    matchCount = 0;
    newCount = 0;
    if (rowCount == 0) {
        return;
    }
    const uint64_t n = rowCount;
    const uint64_t countBefore = count;
    if (create) {
        // Double until the rows held if all n were new fill at most half the slots.
        while (count + n >= capacity ||
               static_cast<float>(count + n) / static_cast<float>(capacity) > 0.5f) {
            // With 400 rows, 200 keys and 1024 slots, 600 / 1024 is 0.59, so the array doubles;
            // 600 / 2048 is 0.29 and the loop ends. Duplicates among the keys count as new here,
            // so the array may grow earlier than the stored rows require.
            resize(capacity * 2);
        }
    }
    Probe probe{{*this}};
    const sel_t* created = nullptr;
    const uint64_t* slots = nullptr;
    probeRows(probe, layout, *stringHeap, hashData, keys, keyData, rows, rowCount, addresses, matchCount, newCount,
              create, matchSel, newSel, created, slots);
    recordRowSlots(slots, created, count - countBefore);
}

// Keeps rowSlots[r] as the slot of row r for clear, which relies on created naming the rows in the
// order they were appended.
void PRLHashTable::recordRowSlots(const uint64_t* slots, const sel_t* created, uint64_t createdCount) {
    // Some earlier row has no record, for instance after a resize, so recording stays off until
    // the table is empty again. A resize of an empty table does not stop it.
    if (rowSlots.size() != count - createdCount) {
        return;
    }
    // Records are kept only while the table is sparse, where freeing single slots beats a sweep:
    // 16384 slots allow at most 1024 rows, or MAX_TRACKED_ROWS if that is less.
    if (count > std::min(capacity / 16, MAX_TRACKED_ROWS)) {
        rowSlots = {};
        return;
    }
    for (uint64_t k = 0; k < createdCount; k++) {
        rowSlots.push_back(slots[created[k]]);
    }
}

void PRLHashTable::findOrCreateGroups(Vector& hashes, DataChunk& keys, Vector& addresses) {
    uint64_t matchCount;
    uint64_t newCount;
    findOrCreateGroupsInternal(hashes, keys, addresses, matchCount, newCount, true, nullptr, nullptr);
}

// With create false the array is not grown, and keys without a row are absent from matchSel.
void PRLHashTable::findOrCreateGroups(Vector& hashes, DataChunk& keys, Vector& addresses, uint64_t& matchCount,
                                      bool create, SelectionVector& matchSel) {
    uint64_t newCount;
    findOrCreateGroupsInternal(hashes, keys, addresses, matchCount, newCount, create, &matchSel, nullptr);
}

void PRLHashTable::findOrCreateGroups(Vector& hashes, DataChunk& keys, Vector& addresses, uint64_t& newCount,
                                      SelectionVector& newSel) {
    uint64_t matchCount;
    findOrCreateGroupsInternal(hashes, keys, addresses, matchCount, newCount, true, nullptr, &newSel);
}

void PRLHashTable::addChunk(Vector& hashes, DataChunk& keys) {
    // The row addresses are a by-product of the lookup and are dropped here.
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(keys.count, STANDARD_VECTOR_SIZE));
    findOrCreateGroups(hashes, keys, addresses);
}

void PRLHashTable::addChunk(DataChunk& keys) {
    Vector hashes(LogicalType(LogicalTypeId::HASH), std::max(keys.count, STANDARD_VECTOR_SIZE));
    if (keys.columnCount() == 0) {
        // Zero columns hash to 0: every row is the same key.
        std::memset(hashes.getData(), 0, keys.count * sizeof(uint64_t));
    } else {
        keys.hash(hashes);
    }
    addChunk(hashes, keys);
}

uint64_t PRLHashTable::scan(uint64_t position, DataChunk& out, Vector& addresses, uint64_t n) {
    // Checked first because count - position below is unsigned and would wrap.
    if (position >= count) {
        out.count = 0;
        return 0;
    }
    // The last read is short: with 2500 rows, position 2048 and n 1024 give 452.
    uint64_t k = std::min(n, count - position);
    rowAddresses(position, k, reinterpret_cast<uint8_t**>(addresses.getData()));
    const auto& offsets = layout.getOffsets();
    for (uint64_t c = 0; c < out.columnCount(); c++) {
        RowOperations::gather(addresses, FlatVector::INCREMENTAL_SELECTION_VECTOR, out.columns[c],
                              FlatVector::INCREMENTAL_SELECTION_VECTOR, k, offsets[c]);
    }
    out.count = k;
    return k;
}

void PRLHashTable::rowAddresses(uint64_t position, uint64_t n, uint8_t** out) const {
    blockRowAddresses(blockPointers.data(), rowsPerBlock, rowWidth, position, n, out);
}

uint64_t PRLHashTable::scan(uint64_t position, DataChunk& out, uint64_t n) {
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    return scan(position, out, addresses, n);
}

// Walks the slots from the cursor `slot`, which is left just past the last slot read, so repeated
// calls visit each row once, in slot order and not insertion order. Fewer than n rows means the
// end was reached. A resize between calls makes the cursor meaningless.
uint64_t PRLHashTable::scanRawEntries(uint64_t& slot, Vector& addresses, Vector& hashes, uint64_t n) {
    if (slot >= capacity || n == 0) {
        return 0;
    }
    auto** addressData = reinterpret_cast<uint8_t**>(addresses.getData());
    auto* hashData = reinterpret_cast<uint64_t*>(hashes.getData());
    uint64_t j = 0;
    while (slot < capacity && j < n) {
        const HTEntry64& entry = entries[slot++];
        if (entry.blockNumber != 0) {
            addressData[j] = rowAddress(entry.blockNumber, entry.rowIndex);
            hashData[j] = entry.hash;
            j++;
        }
    }
    return j;
}

// Adds other's rows a chunk at a time, hashing them again; keys already here are not stored twice.
// The chunk has other's column types, so both tables need the same ones.
void PRLHashTable::combine(PRLHashTable& other) {
    if (other.count == 0) {
        return;
    }
    DataChunk chunk;
    chunk.initialize(other.types);
    for (uint64_t position = 0; position < other.count; position += STANDARD_VECTOR_SIZE) {
        other.scan(position, chunk, STANDARD_VECTOR_SIZE);
        addChunk(chunk);
    }
}

// Places n entries by their stored hashes, without reading rows. Keys are distinct already, so the
// first free slot from the home slot on will do and nothing is compared. target needs more free
// slots than there are entries to end later searches.
void rehash(const HTEntry64* source, HTEntry64* target, uint64_t n, uint64_t mask) {
    for (uint64_t s = 0; s < n; s++) {
        const HTEntry64& entry = source[s];
        if (entry.blockNumber == 0) {
            continue;
        }
        uint64_t slot = homeSlot(entry.hash, mask);
        while (target[slot].blockNumber != 0) {
            slot = (slot + 1) & mask;
        }
        target[slot] = entry;
    }
}

// Copies n rows from elsewhere into this table and returns their addresses here, those of existing
// rows for duplicates. The source rows are read with this table's offsets, so they must share its
// layout, and the hashes are used as given. With n 0 newCount keeps the caller's value.
Vector PRLHashTable::move(Vector& addresses, Vector& hashes, uint64_t n, SelectionVector* newSel, uint64_t& newCount) {
    Vector result(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    if (n == 0) {
        return result;
    }
    // result has room for STANDARD_VECTOR_SIZE addresses and no more.
    if (n > STANDARD_VECTOR_SIZE) {
        ErrorHandler::errorGeneric("Cannot move more than 1024 rows at once");
    }
    DataChunk rows;
    rows.initialize(types);
    rows.count = n;
    const auto& offsets = layout.getOffsets();
    for (uint64_t c = 0; c < types.size(); c++) {
        RowOperations::gather(addresses, FlatVector::INCREMENTAL_SELECTION_VECTOR, rows.columns[c],
                              FlatVector::INCREMENTAL_SELECTION_VECTOR, n, offsets[c]);
    }
    uint64_t matchCount = 0;
    findOrCreateGroupsInternal(hashes, rows, result, matchCount, newCount, true, nullptr, newSel);
    return result;
}

Vector PRLHashTable::move(Vector& addresses, Vector& hashes, uint64_t n) {
    uint64_t newCount = 0;
    return move(addresses, hashes, n, nullptr, newCount);
}

// Spreads the rows over tables by hash, buffering addresses and hashes per partition and moving a
// buffer at a time. Tables are made on demand, so a partition that gets no row keeps its null
// entry.
void PRLHashTable::partition(std::vector<std::unique_ptr<PRLHashTable>>& tables, uint64_t shift) {
    const uint64_t partitions = tables.size();
    std::vector<PartitionBuffer> buffers(partitions);
    auto partitionOf = [&](uint64_t hash) {
        const uint64_t p = partitionOfHash(hash, shift);
        // Caught before p indexes buffers and tables: with 16 tables, partition 16 would lie past
        // their end.
        if (p >= partitions) {
            ErrorHandler::errorGeneric("Partition shift " + std::to_string(shift) + " does not fit " +
                                       std::to_string(partitions) + " partitions");
        }
        return p;
    };
    splitByPartition(*this, buffers, partitionOf, [&](uint64_t p, PartitionBuffer& buffer) {
        if (!tables[p]) {
            tables[p] = std::make_unique<PRLHashTable>(bufferManager, types, 16384, true);
        }
        tables[p]->move(buffer.addresses, buffer.hashes, buffer.pending);
        // Marks the buffer empty so that it can be refilled; otherwise its rows would be moved
        // again.
        buffer.pending = 0;
    });
    for (uint64_t p = 0; p < partitions; p++) {
        if (tables[p]) {
            // Moved rows copied their long strings into the target's heap; this heap goes along
            // so that nothing still pointing here can outlive it.
            tables[p]->stringHeap->merge(*stringHeap);
        }
    }
}

// onlyOccupied thins out the slot listing alone; every row is printed either way. Slots show block
// numbers from 1, the payload shows them from 0.
std::string PRLHashTable::toString(bool onlyOccupied) const {
    std::string text = "ProbeRLHashTable - " + std::to_string(capacity) + " - " + std::to_string(count) + " - " +
                       (flag ? "1" : "0") + "\n";
    text += "Hash :\n";
    for (uint64_t s = 0; s < capacity; s++) {
        const HTEntry64& entry = entries[s];
        if (onlyOccupied && entry.blockNumber == 0) {
            continue;
        }
        text += std::to_string(entry.blockNumber) + " - " + std::to_string(entry.rowIndex) + " - " +
                std::to_string(entry.hash) + "\n";
    }
    text += "\nPayload : \n";
    const auto& offsets = layout.getOffsets();
    uint64_t left = count;
    for (uint64_t b = 0; b < blockPointers.size() && left > 0; b++) {
        // Only the last block may be partly filled: 250 rows at 100 per block print as 100, 100
        // and 50.
        uint64_t rows = std::min(left, rowsPerBlock);
        for (uint64_t r = 0; r < rows; r++) {
            const uint8_t* row = blockPointers[b] + r * rowWidth;
            text += std::to_string(b) + " - " + std::to_string(r) + " - " +
                    std::to_string(reinterpret_cast<uintptr_t>(row));
            for (uint64_t c = 0; c < types.size(); c++) {
                text += " - " + Value::cast(types[c].getPhysicalType(), row + offsets[c]).toString();
            }
            const auto& aggregates = layout.getAggregates();
            for (uint64_t k = 0; k < aggregates.size(); k++) {
                // Room for the widest result, a 24-byte string.
                alignas(8) uint8_t result[sizeof(ZelkString)] = {};
                // Aggregate states lie behind the key columns, so state k is at offset
                // types.size() + k in the list.
                aggregates[k]->stateFinalize(row + offsets[types.size() + k], result);
                text += " - " + Value::cast(aggregates[k]->returnType.getPhysicalType(), result).toString();
            }
            text += "\n";
        }
        left -= rows;
    }
    return text;
}

} // namespace zelkor
