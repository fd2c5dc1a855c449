#include "hashtable/row_layout_join_hash_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/thread_storage.hpp"
#include "hashtable/row_scratch.hpp"
#include "rowformat/row_operations.hpp"
#include "rowformat/scratch_array.hpp"

namespace zelkor {

namespace {

std::vector<LogicalType> storedTypes(const std::vector<LogicalType>& predicateTypes, const std::vector<uint64_t>& keys,
                                     const std::vector<uint64_t>& payloads) {
    if (keys.empty()) {
        ErrorHandler::errorGeneric("A join hash table needs at least one key column");
    }
    std::vector<LogicalType> types;
    for (const auto* list : {&keys, &payloads}) {
        for (uint64_t column : *list) {
            if (column >= predicateTypes.size()) {
                ErrorHandler::errorGeneric("Join column " + std::to_string(column) + " is not below the arity " +
                                           std::to_string(predicateTypes.size()));
            }
            types.push_back(predicateTypes[column]);
        }
    }
    return types;
}

// Rows ahead whose home slot is fetched before their walk, and (half as far ahead) the start of their
// group's laid-out rows.
constexpr uint64_t PROBE_AHEAD = 16;
constexpr uint64_t PLACE_AHEAD = 8;

// A link to a group's laid-out rows rather than to a row, in `chain`.
constexpr uint32_t LAID_OUT = uint32_t{1} << 31;
// Walk cursors: PLACE_CURSOR | end << 32 | position among a group's laid-out rows, or ROW_CURSOR | the row
// to pair next.
constexpr uint64_t PLACE_CURSOR = uint64_t{1} << 63;
constexpr uint64_t ROW_CURSOR = uint64_t{1} << 62;
// Groups are laid out again once the rows added since reach a quarter of those laid out (and this many):
// the work stays linear in the rows, and most walks read contiguous rows.
constexpr uint64_t MIN_LAYOUT_ROWS = 256;

// The slot of `hash`, or the empty slot that ends its walk: a hash has at most one slot.
inline uint64_t findSlot(const HTEntry64* slots, uint64_t mask, uint64_t hash) {
    uint64_t slot = homeSlot(hash, mask);
    while (slots[slot].blockNumber != 0 && slots[slot].hash != hash) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

} // namespace

RowLayoutJoinHashTable::RowLayoutJoinHashTable(BufferManager& bufferManager,
                                               const std::vector<LogicalType>& predicateTypes,
                                               std::vector<uint64_t> keyColumns, std::vector<uint64_t> payloadColumns,
                                               uint64_t initialCapacity, bool tableFlag, bool referencesRows)
    : PRLHashTable(bufferManager), keys(std::move(keyColumns)), payloads(std::move(payloadColumns)),
      referencing(referencesRows) {
    auto types = storedTypes(predicateTypes, keys, payloads);
    columns = keys;
    columns.insert(columns.end(), payloads.begin(), payloads.end());
    payloadTypes.assign(types.begin() + static_cast<int64_t>(keys.size()), types.end());
    initialize(std::move(types), initialCapacity, tableFlag);
    while ((uint64_t{1} << rowShift) < rowsPerBlock) {
        rowShift++;
    }
}

std::vector<LogicalType> RowLayoutJoinHashTable::getPayloadTypes() const { return payloadTypes; }

bool RowLayoutJoinHashTable::checksTypes(const std::vector<LogicalType>& predicateTypes) const {
    for (uint64_t i = 0; i < columns.size(); i++) {
        if (columns[i] >= predicateTypes.size() || types[i] != predicateTypes[columns[i]]) {
            return false;
        }
    }
    return true;
}

bool RowLayoutJoinHashTable::checkKeysAndPayloads(const std::vector<uint64_t>& keyColumns,
                                                  const std::vector<uint64_t>& payloadColumns) const {
    return keyColumns == keys && payloadColumns == payloads;
}

void RowLayoutJoinHashTable::addChunk(DataChunk& chunk) {
    if (chunk.count == 0) {
        return;
    }
    DataChunk stored;
    stored.initializeEmpty(types);
    stored.reference(chunk, columns);
    appendStored(stored);
}

void RowLayoutJoinHashTable::appendStored(DataChunk& stored) {
    const uint64_t n = stored.count;
    if (n == 0) {
        return;
    }
    if (referencing) {
        ErrorHandler::errorGeneric("A join table that references stored rows takes no copied rows");
    }
    ready.store(false, std::memory_order_release);
    // No hash is stored: finalize hashes the keys of the rows it indexes, once, and probes bring their own.
    auto rowData = stored.orrify();

    const SelectionVector& identity = FlatVector::INCREMENTAL_SELECTION_VECTOR;
    // Heap rows first: once rows are claimed nothing may fail, or a claimed row would stay unwritten.
    ScratchArray<uint8_t*> heapLocations(n);
    RowOperations::reserveHeapRows(rowData.get(), layout, *stringHeap, identity, n, heapLocations.data());
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), std::max(n, STANDARD_VECTOR_SIZE));
    newBlocks(n, addresses);
    RowOperations::scatterReserved(rowData.get(), layout, addresses, heapLocations.data(), identity, n);
}

void RowLayoutJoinHashTable::combine(PRLHashTable& other) {
    auto* source = dynamic_cast<RowLayoutJoinHashTable*>(&other);
    if (!source) {
        ErrorHandler::errorGeneric("A join hash table combines only with another join hash table");
    }
    insert(*source, *this);
}

void RowLayoutJoinHashTable::newBlocks(uint64_t n, Vector& addresses) {
    // (block index, first row in it, rows taken, the first row's address) per block touched.
    struct Run {
        uint64_t block;
        uint64_t first;
        uint64_t rows;
        uint8_t* start;
    };
    std::vector<Run> runs;
    {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t fill = lastBlockFill;
        uint64_t blocks = blockPointers.size();
        // Blocks are allocated before anything is committed, so a failed allocation reserves nothing.
        std::vector<std::unique_ptr<BufferHandle>> added;
        if (blocks == 0 || fill == rowsPerBlock) {
            added.push_back(bufferManager.allocate(BLOCK_SIZE));
            fill = 0;
        }
        uint64_t block = blocks == 0 || lastBlockFill == rowsPerBlock ? blocks : blocks - 1;
        uint64_t left = n;
        while (left > 0) {
            if (fill == rowsPerBlock) {
                added.push_back(bufferManager.allocate(BLOCK_SIZE));
                fill = 0;
                block++;
            }
            uint64_t take = std::min(left, rowsPerBlock - fill);
            runs.push_back(Run{block, fill, take, nullptr});
            fill += take;
            left -= take;
        }
        for (auto& handle : added) {
            blockPointers.push_back(handle->data());
            blockHandles.push_back(std::move(handle));
        }
        // Addresses are taken under the lock: another thread's new block may move blockPointers once it is free.
        for (Run& run : runs) {
            run.start = blockPointers[run.block] + run.first * rowWidth;
        }
        lastBlockFill = fill;
        count += n;
    }
    addresses.normalify(n);
    auto** addressData = reinterpret_cast<uint8_t**>(addresses.getData());
    uint64_t i = 0;
    for (const Run& run : runs) {
        for (uint64_t r = 0; r < run.rows; r++) {
            addressData[i++] = run.start + r * rowWidth;
        }
    }
}

void RowLayoutJoinHashTable::referenceRows(const PartitionedPRLHashTable& rows, const std::vector<uint64_t>& sizes,
                                           const std::vector<uint64_t>* starts) {
    if (!referencing) {
        ErrorHandler::errorGeneric("A join table that copies its rows cannot reference stored ones");
    }
    if (sizes.size() != rows.getPartitionCount() || (starts && starts->size() != sizes.size())) {
        ErrorHandler::errorGeneric("A snapshot does not fit the partitions of the referenced rows");
    }
    const uint64_t added = PartitionedPRLHashTable::snapshotRows(sizes);
    if (added == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (count > 0 && rows.getGeneration() != referencedGeneration) {
        ErrorHandler::errorGeneric("A join table references the rows of one distinct table only");
    }
    const std::vector<LogicalType> rowTypes = rows.getTypes();
    for (uint64_t i = 0; i < columns.size(); i++) {
        if (columns[i] >= rowTypes.size() || rowTypes[columns[i]] != types[i] || !canReference({types[i]})) {
            ErrorHandler::errorGeneric("A join table references only fixed-width rows of its stored types");
        }
    }
    ready.store(false, std::memory_order_release);
    recentRows.resize(count - compactedRows + added);
    uint8_t** out = recentRows.data() + (count - compactedRows);
    for (uint64_t p = 0; p < sizes.size(); p++) {
        if (sizes[p] == 0) {
            continue;
        }
        if (count == 0 && out == recentRows.data()) {
            // Key and payload columns are read where the distinct table's rows hold them.
            layout = rows.getPartitionLayout(p).project(columns);
            rowWidth = layout.getRowWidth();
        }
        rows.publishedRowAddresses(p, starts ? (*starts)[p] : 0, sizes[p], out);
        out += sizes[p];
    }
    referencedGeneration = rows.getGeneration();
    count += added;
}

bool RowLayoutJoinHashTable::canReference(const std::vector<LogicalType>& rowTypes) {
    for (const LogicalType& type : rowTypes) {
        const PhysicalType physical = type.getPhysicalType();
        // A string's bytes live in the distinct table's heap, and its views there are not this table's to keep.
        if (physical == PhysicalType::UNKNOWN || physical == PhysicalType::STRING || !typeIsConstantSize(physical)) {
            return false;
        }
    }
    return !rowTypes.empty();
}

void RowLayoutJoinHashTable::rowsFrom(uint64_t first, uint64_t n, uint8_t** out) const {
    if (referencing) {
        std::copy_n(recentRows.data() + (first - compactedRows), n, out);
    } else {
        rowAddresses(first, n, out);
    }
}

void RowLayoutJoinHashTable::dropRecentRows() { recentRows = MappedVector<uint8_t*>(); }

void RowLayoutJoinHashTable::layOutLone(HTEntry64& entry, uint8_t* row) {
    if (fitsSlot(row)) {
        entry = storedSlot(entry.hash, row);
        return;
    }
    entry.blockNumber = static_cast<uint32_t>(addGroupOfOne(row) + 1);
    entry.rowIndex = COMPACT;
}

uint64_t RowLayoutJoinHashTable::addGroupOfOne(uint8_t* row) {
    const uint64_t place = rowGroups.size();
    rowGroups.push_back(1);
    rowGroups.push_back(reinterpret_cast<uintptr_t>(row));
    return place;
}

uint64_t RowLayoutJoinHashTable::memoryBytes() const {
    return capacity * sizeof(HTEntry64) + blockHandles.size() * BLOCK_SIZE + chain.capacity() * sizeof(uint32_t) +
           groups.capacity() * sizeof(uint32_t) + recentRows.capacity() * sizeof(uint8_t*) +
           rowGroups.capacity() * sizeof(uint64_t);
}

void RowLayoutJoinHashTable::finalize() {
    std::lock_guard<std::mutex> guard(lock);
    if (ready.load(std::memory_order_acquire)) {
        return;
    }
    const uint64_t n = count;
    // Row numbers live in 31-bit links and 30-bit slot row indexes.
    if (n >= LAID_OUT || rowsPerBlock >= COMPACT) {
        ErrorHandler::errorGeneric("A join hash table holds fewer than 2^31 rows; the build side has " +
                                   std::to_string(n));
    }
    // Slots are taken by groups, at most half of them. The groups of the new rows are not known before they are
    // indexed (the rows of a relation often share few keys: a slot per row would cost 16 bytes a row for nothing),
    // so the array is sized for at most INDEX_STEP new groups and grows while the rows are indexed, to the groups
    // that the rows indexed so far let expect of the rest: one growth when every row is a new key.
    const uint64_t groupsBefore = groupCount;
    // Laid-out rows are named by 32-bit block references, and places by 31-bit links.
    auto fits = [&] { return blockPointers.size() <= (uint64_t{1} << (32 - rowShift)) && n + groupCount < LAID_OUT; };
    // A table filled at once (a relation's rows, a pass's delta) counts its groups' rows instead of linking them,
    // then lays the groups out from a second walk: no link array beside the laid-out one. Its places stay below
    // 2n, and its counts fit a slot's row index.
    const bool counted = indexedCount == 0 && groupCount == 0 && groups.empty() && rowGroups.empty() && chain.empty() &&
                         n >= MIN_LAYOUT_ROWS && n < COMPACT && fits();
    const uint64_t expected = groupCount + std::min<uint64_t>(n - indexedCount, INDEX_STEP);
    if (2 * expected > capacity) {
        resize(nextPowerOfTwo(2 * expected));
    }
    for (uint64_t first = indexedCount; first < n;) {
        if (2 * (groupCount + 1) > capacity) {
            const uint64_t seen = first - indexedCount;
            const uint64_t rest = (n - first) * (groupCount - groupsBefore) / std::max<uint64_t>(seen, 1);
            resize(std::max(2 * capacity, nextPowerOfTwo(2 * (groupCount + rest + 1))));
        }
        // Each of these rows opens at most one group, so the array stays at most half full.
        const uint64_t end = std::min(n, first + (capacity / 2 - groupCount));
        indexRows(first, end, counted);
        first = end;
    }
    indexedCount = n;
    if (counted) {
        layOutCounted();
    } else if ((!chain.empty() || referencing) && fits() &&
               n - compactedRows >= std::max(MIN_LAYOUT_ROWS, compactedRows / 4)) {
        // A referencing table also lays out its lone rows, whose addresses then move into their slots.
        compact();
    }
    ready.store(true, std::memory_order_release);
}

void RowLayoutJoinHashTable::clear() {
    std::lock_guard<std::mutex> guard(lock);
    PRLHashTable::clear();
    // Row numbers start again at 0: links, laid-out groups and the indexed count of the old rows would hide the
    // new rows from finalize or lead probes to rows that are gone.
    chain = MappedVector<uint32_t>();
    groups = MappedVector<uint32_t>();
    dropRecentRows();
    rowGroups = MappedVector<uint64_t>();
    referencedGeneration = 0;
    compactedRows = 0;
    indexedCount = 0;
    groupCount = 0;
    ready.store(true, std::memory_order_release);
}

void RowLayoutJoinHashTable::compact() {
    const auto perBlock = static_cast<uint32_t>(rowsPerBlock);
    // A count and the rows of every group of several rows: reserved exactly, so that nothing fails once slots are
    // rewritten and no room stays unused. Every slot that names neither a laid-out nor a linked group holds one row.
    uint64_t lone = 0;
    // Lone rows of a referencing table still named by number whose addresses need a group of one.
    uint64_t loneOutside = 0;
    for (uint64_t s = 0; s < capacity; s++) {
        const HTEntry64& entry = entries[s];
        if (entry.blockNumber != 0 && (entry.rowIndex & (COMPACT | GROUPED)) == 0) {
            lone++;
            loneOutside += referencing && (entry.rowIndex & STORED) == 0 && !fitsSlot(rowAt(rowNumber(entry)));
        }
    }
    auto layOut = [&](auto& old, auto reference) {
        std::remove_reference_t<decltype(old)> laidOut;
        laidOut.reserve((count - lone) + (groupCount - lone) + 2 * loneOutside);
        for (uint64_t s = 0; s < capacity; s++) {
            HTEntry64& entry = entries[s];
            if (entry.blockNumber == 0) {
                continue;
            }
            const uint64_t place = laidOut.size();
            if ((entry.rowIndex & COMPACT) != 0) {
                const uint64_t at = entry.blockNumber - 1;
                laidOut.insert(laidOut.end(), old.begin() + static_cast<int64_t>(at),
                               old.begin() + static_cast<int64_t>(at + 1 + old[at]));
            } else if ((entry.rowIndex & GROUPED) != 0) {
                laidOut.push_back(0);
                uint64_t r = rowNumber(entry);
                while (true) {
                    laidOut.push_back(reference(r));
                    const uint32_t link =
                        r < compactedRows || r - compactedRows >= chain.size() ? 0 : chain[r - compactedRows];
                    if (link == 0) {
                        break;
                    }
                    if ((link & LAID_OUT) != 0) {
                        const uint64_t at = link & ~LAID_OUT;
                        laidOut.insert(laidOut.end(), old.begin() + static_cast<int64_t>(at + 1),
                                       old.begin() + static_cast<int64_t>(at + 1 + old[at]));
                        break;
                    }
                    r = link - 1;
                }
                laidOut[place] = static_cast<typename decltype(laidOut)::value_type>(laidOut.size() - place - 1);
            } else {
                continue;
            }
            entry.blockNumber = static_cast<uint32_t>(place + 1);
            entry.rowIndex = COMPACT;
        }
        old = std::move(laidOut);
    };
    if (referencing) {
        layOut(rowGroups, [&](uint64_t r) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rowAt(r))); });
        // Lone rows added since the last layout move into their slots (room for the others was reserved).
        for (uint64_t s = 0; s < capacity; s++) {
            HTEntry64& entry = entries[s];
            if (entry.blockNumber != 0 && (entry.rowIndex & (COMPACT | GROUPED | STORED)) == 0) {
                layOutLone(entry, rowAt(rowNumber(entry)));
            }
        }
        dropRecentRows();
    } else {
        layOut(groups, [&](uint64_t r) {
            const auto row = static_cast<uint32_t>(r);
            return ((row / perBlock) << rowShift) | (row % perBlock);
        });
    }
    chain = MappedVector<uint32_t>();
    compactedRows = count;
}

uint64_t RowLayoutJoinHashTable::placeCursor(uint64_t place) const {
    const uint64_t rows = referencing ? rowGroups[place] : groups[place];
    return PLACE_CURSOR | ((place + 1 + rows) << 32) | (place + 1);
}

uint64_t RowLayoutJoinHashTable::linkCursor(uint32_t link) const {
    if (link == 0) {
        return 0;
    }
    return (link & LAID_OUT) != 0 ? placeCursor(link & ~LAID_OUT) : ROW_CURSOR | (link - 1);
}

uint8_t* RowLayoutJoinHashTable::step(uint64_t& cursor) const {
    if ((cursor & PLACE_CURSOR) != 0) {
        const uint64_t position = static_cast<uint32_t>(cursor);
        const uint64_t end = (cursor >> 32) & ~(PLACE_CURSOR >> 32);
        cursor = position + 1 < end ? (cursor & ~uint64_t{0xffffffff}) | (position + 1) : 0;
        if (referencing) {
            return reinterpret_cast<uint8_t*>(rowGroups[position]);
        }
        const uint32_t ref = groups[position];
        return blockPointers[ref >> rowShift] + (ref & ((uint32_t{1} << rowShift) - 1)) * rowWidth;
    }
    const uint64_t r = cursor & ~ROW_CURSOR;
    const uint64_t index = r - compactedRows;
    cursor = r < compactedRows || index >= chain.size() ? 0 : linkCursor(chain[index]);
    return rowAt(r);
}

template <class Batch> void RowLayoutJoinHashTable::hashBatches(uint64_t first, uint64_t end, Batch batch) {
    // Rows hold no hash: each batch's keys are gathered and hashed here as a probe hashes its keys.
    DataChunk keyChunk;
    keyChunk.initialize(std::vector<LogicalType>(types.begin(), types.begin() + static_cast<int64_t>(keys.size())));
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    const auto& offsets = layout.getOffsets();
    for (uint64_t start = first; start < end; start += STANDARD_VECTOR_SIZE) {
        const uint64_t n = std::min(end - start, STANDARD_VECTOR_SIZE);
        rowsFrom(start, n, reinterpret_cast<uint8_t**>(addresses.getData()));
        for (uint64_t k = 0; k < keyChunk.columnCount(); k++) {
            RowOperations::gather(addresses, FlatVector::INCREMENTAL_SELECTION_VECTOR, keyChunk.columns[k],
                                  FlatVector::INCREMENTAL_SELECTION_VECTOR, n, offsets[k]);
        }
        keyChunk.count = n;
        keyChunk.hash(hashes);
        hashes.normalify(n);
        batch(start, n, reinterpret_cast<const uint64_t*>(hashes.getData()));
    }
}

void RowLayoutJoinHashTable::indexRows(uint64_t first, uint64_t end, bool counting) {
    uint64_t groups = groupCount;
    hashBatches(first, end, [&](uint64_t start, uint64_t n, const uint64_t* hashData) {
        groups = indexBatch(start, n, hashData, groups, end, counting);
    });
    groupCount = groups;
}

void RowLayoutJoinHashTable::layOutCounted() {
    // After counting, a slot of several rows holds their number in blockNumber (GROUPED set); a lone row's slot
    // names it as always.
    uint64_t several = 0;
    uint64_t rows = 0;
    // Lone rows of a referencing table whose addresses need a group of one.
    uint64_t loneOutside = 0;
    for (uint64_t s = 0; s < capacity; s++) {
        if (entries[s].blockNumber != 0 && (entries[s].rowIndex & GROUPED) != 0) {
            several++;
            rows += entries[s].blockNumber;
        } else if (referencing && entries[s].blockNumber != 0 && !fitsSlot(rowAt(rowNumber(entries[s])))) {
            loneOutside++;
        }
    }
    if (several == 0 && !referencing) {
        return;
    }
    // Each place starts with the rows written so far, then room for the group's rows; allocated before any slot
    // is rewritten, so that nothing fails after.
    MappedVector<uint32_t> laidOut(referencing ? 0 : several + rows);
    MappedVector<uint64_t> laidRows;
    if (referencing) {
        laidRows.reserve(several + rows + 2 * loneOutside);
        laidRows.resize(several + rows);
    }
    uint64_t place = 0;
    for (uint64_t s = 0; s < capacity; s++) {
        HTEntry64& entry = entries[s];
        if (entry.blockNumber != 0 && (entry.rowIndex & GROUPED) != 0) {
            const uint32_t groupRows = entry.blockNumber;
            entry.blockNumber = static_cast<uint32_t>(place + 1);
            entry.rowIndex = COMPACT | groupRows;
            place += 1 + groupRows;
        }
    }
    const auto perBlock = static_cast<uint32_t>(rowsPerBlock);
    const HTEntry64* slots = entries;
    const uint64_t slotMask = mask;
    uint32_t* laid = laidOut.data();
    uint64_t* laidAddresses = laidRows.data();
    hashBatches(0, count, [&](uint64_t start, uint64_t n, const uint64_t* hashData) {
        for (uint64_t i = 0; i < std::min(n, PROBE_AHEAD); i++) {
            __builtin_prefetch(&slots[homeSlot(hashData[i], slotMask)]);
        }
        for (uint64_t i = 0; i < n; i++) {
            if (i + PROBE_AHEAD < n) {
                __builtin_prefetch(&slots[homeSlot(hashData[i + PROBE_AHEAD], slotMask)]);
            }
            const HTEntry64& entry = slots[findSlot(slots, slotMask, hashData[i])];
            if ((entry.rowIndex & COMPACT) == 0) {
                continue;
            }
            // Rows come oldest first and fill their group from its end: the group reads newest first.
            const uint64_t at = entry.blockNumber - 1;
            const uint32_t groupRows = entry.rowIndex & ~COMPACT;
            if (referencing) {
                const uint64_t written = laidAddresses[at]++;
                laidAddresses[at + groupRows - written] = reinterpret_cast<uintptr_t>(rowAt(start + i));
                continue;
            }
            const uint32_t written = laid[at]++;
            const auto row = static_cast<uint32_t>(start + i);
            laid[at + groupRows - written] = ((row / perBlock) << rowShift) | (row % perBlock);
        }
    });
    for (uint64_t s = 0; s < capacity; s++) {
        if ((entries[s].rowIndex & COMPACT) != 0) {
            entries[s].rowIndex = COMPACT;
        }
    }
    if (referencing) {
        rowGroups = std::move(laidRows);
        for (uint64_t s = 0; s < capacity; s++) {
            HTEntry64& entry = entries[s];
            if (entry.blockNumber != 0 && (entry.rowIndex & COMPACT) == 0) {
                layOutLone(entry, rowAt(rowNumber(entry)));
            }
        }
        dropRecentRows();
    } else {
        groups = std::move(laidOut);
    }
    compactedRows = count;
}

uint64_t RowLayoutJoinHashTable::indexBatch(uint64_t first, uint64_t n, const uint64_t* hashData, uint64_t groups,
                                            uint64_t end, bool counting) {
    // The loop runs on locals: its stores into the slots could otherwise alias the table's fields.
    HTEntry64* slots = entries;
    const uint64_t slotMask = mask;
    const auto perBlock = static_cast<uint32_t>(rowsPerBlock);
    // Slots are met in random order: the slot of a row some rows ahead is fetched early.
    for (uint64_t i = 0; i < std::min(n, PROBE_AHEAD); i++) {
        __builtin_prefetch(&slots[homeSlot(hashData[i], slotMask)], 1);
    }
    for (uint64_t i = 0; i < n; i++) {
        if (i + PROBE_AHEAD < n) {
            __builtin_prefetch(&slots[homeSlot(hashData[i + PROBE_AHEAD], slotMask)], 1);
        }
        const uint64_t r = first + i;
        const uint64_t hash = hashData[i];
        HTEntry64& entry = slots[findSlot(slots, slotMask, hash)];
        const auto row = static_cast<uint32_t>(r);
        const uint32_t block = row / perBlock + 1;
        const uint32_t index = row % perBlock;
        if (entry.blockNumber == 0) {
            entry = HTEntry64{hash, block, index};
            groups++;
            continue;
        }
        if (counting) {
            // The second row of a group turns its slot into a count.
            entry.blockNumber = (entry.rowIndex & GROUPED) != 0 ? entry.blockNumber + 1 : 2;
            entry.rowIndex = GROUPED;
            continue;
        }
        if (chain.size() < end - compactedRows) {
            chain.resize(end - compactedRows);
        }
        // The new row leads its group and links to the row that led it, or to the group's laid-out rows.
        uint32_t link;
        if ((entry.rowIndex & COMPACT) != 0) {
            link = LAID_OUT | (entry.blockNumber - 1);
        } else if ((entry.rowIndex & STORED) != 0) {
            // A lone laid-out row of a referencing table has no number: it becomes a laid-out group of one.
            if (rowGroups.size() + 2 >= LAID_OUT) {
                ErrorHandler::errorGeneric("A join hash table lays out fewer than 2^31 rows");
            }
            link = LAID_OUT | static_cast<uint32_t>(addGroupOfOne(storedRow(entry)));
        } else {
            link = static_cast<uint32_t>(rowNumber(entry) + 1);
        }
        chain[r - compactedRows] = link;
        entry.blockNumber = block;
        entry.rowIndex = index | GROUPED;
    }
    return groups;
}

void RowLayoutJoinHashTable::probe(uint64_t& probeRow, uint64_t& chainOffset, DataChunk& keyChunk, Vector& hashes,
                                   SelectionVector& probeSel, SelectionVector& buildSel,
                                   DataChunk& payloadChunk) const {
    if (referencing) {
        probeRows<true>(probeRow, chainOffset, keyChunk, hashes, probeSel, buildSel, payloadChunk);
    } else {
        probeRows<false>(probeRow, chainOffset, keyChunk, hashes, probeSel, buildSel, payloadChunk);
    }
}

template <bool REFERENCING>
void RowLayoutJoinHashTable::probeRows(uint64_t& probeRow, uint64_t& chainOffset, DataChunk& keyChunk, Vector& hashes,
                                       SelectionVector& probeSel, SelectionVector& buildSel,
                                       DataChunk& payloadChunk) const {
    const uint64_t n = keyChunk.count;
    if (payloadChunk.columnCount() == 0 && !payloadTypes.empty()) {
        payloadChunk.initializeEmpty(payloadTypes);
    }
    if (probeRow >= n) {
        payloadChunk.count = 0;
        return;
    }
    hashes.normalify(n);
    uint8_t* addressArray[STANDARD_VECTOR_SIZE];
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), reinterpret_cast<uint8_t*>(addressArray));
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    sel_t* probeRows = probeSel.data();
    sel_t* buildRows = buildSel.data();
    // The walk runs on locals: stores into the selections could otherwise alias the table's fields and cursor.
    const HTEntry64* slots = entries;
    const uint64_t slotMask = mask;
    uint8_t* const* blocks = blockPointers.data();
    const uint64_t width = rowWidth;
    const uint32_t* links = chain.data();
    const auto* laidOut = [&] {
        if constexpr (REFERENCING) {
            return rowGroups.data();
        } else {
            return groups.data();
        }
    }();
    uint8_t* const* recent = recentRows.data();
    const uint32_t shift = rowShift;
    const uint32_t indexMask = (uint32_t{1} << rowShift) - 1;
    const uint64_t firstLinked = compactedRows;
    uint64_t row = probeRow;
    uint64_t offset = chainOffset;
    uint64_t pairs = 0;
    auto pair = [&](uint8_t* address) {
        prefetchRow(address, width);
        probeRows[pairs] = static_cast<sel_t>(row);
        buildRows[pairs] = static_cast<sel_t>(pairs);
        addressArray[pairs] = address;
        pairs++;
    };
    // The walks start at random slots: the home slot of a row PROBE_AHEAD rows on is fetched while this one
    // walks, enough to keep the memory system busy without evicting what is fetched before its use.
    for (uint64_t r = row; r < std::min(n, row + PROBE_AHEAD); r++) {
        __builtin_prefetch(&slots[homeSlot(hashData[r], slotMask)]);
    }
    while (row < n && pairs < STANDARD_VECTOR_SIZE) {
        if (row + PROBE_AHEAD < n) {
            __builtin_prefetch(&slots[homeSlot(hashData[row + PROBE_AHEAD], slotMask)]);
        }
        if (row + PLACE_AHEAD < n) {
            // The home slot fetched earlier most often is the slot: its laid-out rows are fetched next.
            const HTEntry64& ahead = slots[homeSlot(hashData[row + PLACE_AHEAD], slotMask)];
            if ((ahead.rowIndex & COMPACT) != 0 && ahead.blockNumber != 0) {
                __builtin_prefetch(&laidOut[ahead.blockNumber - 1]);
            }
        }
        // Where the walk of the current group resumes; 0 once it is done.
        uint64_t cursor;
        if (offset == 0) {
            const HTEntry64& entry = slots[findSlot(slots, slotMask, hashData[row])];
            if (entry.blockNumber == 0) {
                row++;
                continue;
            }
            if ((entry.rowIndex & COMPACT) != 0) {
                cursor = placeCursor(entry.blockNumber - 1);
            } else if (REFERENCING && (entry.rowIndex & STORED) != 0) {
                pair(storedRow(entry));
                cursor = 0;
            } else {
                // The slot's own row needs no link: a lone row costs no more than the slot.
                if constexpr (REFERENCING) {
                    pair(recent[rowNumber(entry) - firstLinked]);
                } else {
                    pair(blocks[entry.blockNumber - 1] + (entry.rowIndex & ~GROUPED) * width);
                }
                cursor = (entry.rowIndex & GROUPED) != 0 ? linkCursor(links[rowNumber(entry) - firstLinked]) : 0;
            }
        } else {
            cursor = offset;
        }
        while (cursor != 0 && pairs < STANDARD_VECTOR_SIZE) {
            if ((cursor & PLACE_CURSOR) == 0) {
                pair(step(cursor));
                continue;
            }
            // Laid-out rows: contiguous references, no link to follow.
            const uint64_t position = static_cast<uint32_t>(cursor);
            const uint64_t end = (cursor >> 32) & ~(PLACE_CURSOR >> 32);
            const uint64_t take = std::min(end - position, STANDARD_VECTOR_SIZE - pairs);
            for (uint64_t j = position; j < position + take; j++) {
                if constexpr (REFERENCING) {
                    pair(reinterpret_cast<uint8_t*>(laidOut[j]));
                } else {
                    const uint32_t ref = laidOut[j];
                    pair(blocks[ref >> shift] + (ref & indexMask) * width);
                }
            }
            cursor = position + take < end ? (cursor & ~uint64_t{0xffffffff}) | (position + take) : 0;
        }
        if (cursor != 0) {
            offset = cursor;
            break;
        }
        offset = 0;
        row++;
    }
    probeRow = row;
    chainOffset = offset;
    if (pairs == 0) {
        payloadChunk.count = 0;
        return;
    }
    auto keyData = keyChunk.orrify();
    uint64_t unused = 0;
    uint64_t m = RowOperations::equal(keyChunk, keyData.get(), layout, addresses, probeSel, buildSel, pairs, nullptr,
                                      unused);
    const auto& offsets = layout.getOffsets();
    for (uint64_t j = 0; j < payloadTypes.size(); j++) {
        Vector& column = payloadChunk.columns[j];
        // Fresh buffers each call: the previous output may still be referenced downstream.
        column.initialize(false, STANDARD_VECTOR_SIZE);
        RowOperations::gather(addresses, buildSel, column, FlatVector::INCREMENTAL_SELECTION_VECTOR, m,
                              offsets[keys.size() + j]);
    }
    payloadChunk.count = m;
    payloadChunk.capacity = STANDARD_VECTOR_SIZE;
}

namespace {

struct MatchScratch : RowScratch<MatchScratch> {
    std::unique_ptr<Vector> addresses;
    // Per key row: where the walk of its group resumes after the row it is compared with (0: none left).
    std::unique_ptr<uint64_t[]> cursors;
    SelectionVector candidates;
    SelectionVector mismatches;

    void allocate(uint64_t rows) {
        addresses = std::make_unique<Vector>(LogicalType(LogicalTypeId::ADDRESS), rows);
        cursors = std::make_unique<uint64_t[]>(rows);
        candidates = SelectionVector(rows);
        mismatches = SelectionVector(rows);
    }
};

} // namespace

void RowLayoutJoinHashTable::match(DataChunk& keyChunk, Vector& hashes, SelectionVector& found, uint64_t& foundCount,
                                   SelectionVector& notFound, uint64_t& notFoundCount) const {
    const uint64_t n = keyChunk.count;
    if (n == 0) {
        return;
    }
    sel_t* foundRows = writableIndexes(found);
    sel_t* missing = writableIndexes(notFound);
    auto keyData = keyChunk.orrify();
    hashes.normalify(n);
    MatchScratch& scratch = threadOwned<MatchScratch>();
    scratch.ensure(n);
    auto** addressData = reinterpret_cast<uint8_t**>(scratch.addresses->getData());
    uint64_t* cursors = scratch.cursors.get();
    sel_t* candidates = scratch.candidates.data();
    const auto* hashData = reinterpret_cast<const uint64_t*>(hashes.getData());
    // One slot per hash: a row either meets the slot of its hash or an empty one.
    uint64_t candidateCount = 0;
    for (uint64_t r = 0; r < std::min(n, PROBE_AHEAD); r++) {
        __builtin_prefetch(&entries[homeSlot(hashData[r], mask)]);
    }
    for (uint64_t r = 0; r < n; r++) {
        if (r + PROBE_AHEAD < n) {
            __builtin_prefetch(&entries[homeSlot(hashData[r + PROBE_AHEAD], mask)]);
        }
        const HTEntry64& entry = entries[findSlot(entries, mask, hashData[r])];
        if (entry.blockNumber == 0) {
            missing[notFoundCount++] = static_cast<sel_t>(r);
            continue;
        }
        if ((entry.rowIndex & COMPACT) != 0) {
            cursors[r] = placeCursor(entry.blockNumber - 1);
            addressData[r] = step(cursors[r]);
        } else if ((entry.rowIndex & STORED) != 0) {
            cursors[r] = 0;
            addressData[r] = storedRow(entry);
        } else {
            const uint64_t lead = rowNumber(entry);
            cursors[r] = (entry.rowIndex & GROUPED) != 0 ? linkCursor(chain[lead - compactedRows]) : 0;
            addressData[r] = rowAt(lead);
        }
        prefetchRow(addressData[r], rowWidth);
        candidates[candidateCount++] = static_cast<sel_t>(r);
    }
    // Equal hashes of unequal keys are rare: a row that differs from one row of its group tries the others.
    while (candidateCount > 0) {
        uint64_t mismatchCount = 0;
        uint64_t m = RowOperations::equal(keyChunk, keyData.get(), layout, *scratch.addresses, scratch.candidates,
                                          candidateCount, &scratch.mismatches, mismatchCount);
        std::copy_n(candidates, m, foundRows + foundCount);
        foundCount += m;
        candidateCount = 0;
        for (uint64_t k = 0; k < mismatchCount; k++) {
            const sel_t r = scratch.mismatches.get(k);
            if (cursors[r] == 0) {
                missing[notFoundCount++] = r;
                continue;
            }
            addressData[r] = step(cursors[r]);
            candidates[candidateCount++] = r;
        }
    }
}

void insert(RowLayoutJoinHashTable& source, RowLayoutJoinHashTable& target) {
    const uint64_t rows = source.getSize();
    if (rows == 0) {
        return;
    }
    if (source.isReferencing() || target.isReferencing()) {
        // A referencing table's rows are another table's: rebuilt from there, never copied between join tables.
        ErrorHandler::errorGeneric("Join tables that reference stored rows cannot be merged or cast");
    }
    if (source.keyCount() != target.keyCount() || source.payloadCount() != target.payloadCount()) {
        ErrorHandler::errorGeneric("Join tables with different key or payload columns cannot be merged");
    }
    auto sourceTypes = source.getTypes();
    auto targetTypes = target.getTypes();
    DataChunk sourceChunk;
    sourceChunk.initialize(sourceTypes);
    DataChunk targetChunk;
    targetChunk.initialize(targetTypes);
    for (uint64_t position = 0; position < rows; position += STANDARD_VECTOR_SIZE) {
        source.scan(position, sourceChunk, STANDARD_VECTOR_SIZE);
        sourceChunk.cast(targetChunk);
        targetChunk.count = sourceChunk.count;
        target.appendStored(targetChunk);
    }
}

void RowLayoutJoinHashTable::cast(BufferManager& bufferManager, std::unique_ptr<RowLayoutJoinHashTable>& table,
                                  std::vector<LogicalType> predicateTypes) {
    if (table->checksTypes(predicateTypes)) {
        return;
    }
    auto rebuilt = std::make_unique<RowLayoutJoinHashTable>(bufferManager, predicateTypes, table->keys,
                                                            table->payloads, table->capacity, table->flag);
    insert(*table, *rebuilt);
    table = std::move(rebuilt);
}

void RowLayoutJoinHashTable::castAndCombine(BufferManager& bufferManager,
                                            std::unique_ptr<RowLayoutJoinHashTable>& target,
                                            RowLayoutJoinHashTable& source) {
    if (source.keys.size() != target->keys.size() || source.payloads.size() != target->payloads.size()) {
        ErrorHandler::errorGeneric("Join tables with different key or payload columns cannot be merged");
    }
    // Common types of the stored columns, indexed like a predicate whose column i is stored column i.
    std::vector<LogicalType> common;
    for (uint64_t i = 0; i < target->types.size(); i++) {
        common.push_back(getCommonType(target->types[i], source.types[i]));
    }
    if (common != target->types) {
        // Build through positions 0..k+p-1 so that the new table's stored types are the common types,
        // then give it back the target's predicate column numbers.
        std::vector<uint64_t> keyPositions(target->keys.size());
        std::vector<uint64_t> payloadPositions(target->payloads.size());
        for (uint64_t i = 0; i < keyPositions.size(); i++) {
            keyPositions[i] = i;
        }
        for (uint64_t i = 0; i < payloadPositions.size(); i++) {
            payloadPositions[i] = keyPositions.size() + i;
        }
        auto rebuilt = std::make_unique<RowLayoutJoinHashTable>(bufferManager, common, keyPositions,
                                                                payloadPositions, target->capacity, true);
        rebuilt->keys = target->keys;
        rebuilt->payloads = target->payloads;
        rebuilt->columns = target->columns;
        insert(*target, *rebuilt);
        target = std::move(rebuilt);
    }
    insert(source, *target);
}

} // namespace zelkor
