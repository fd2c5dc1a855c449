#include "hashtable/distinct_row_table.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/value.hpp"
#include "hashtable/row_probe.hpp"
#include "rowformat/row_operations.hpp"
#include "storage/memory/block_memory.hpp"

namespace zelkor {

namespace {


uint32_t hashTag(uint64_t hash) { return static_cast<uint32_t>(mixHash(hash)); }

// Grows when the rows would fill more than three quarters of the slots: linear probing over 8-byte slots (eight to
// a cache line) stays short there, and a growth leaves the array three eighths full. A walk always meets an empty
// slot.
bool overFull(uint64_t rows, uint64_t slotCount) { return rows * 4 > slotCount * 3; }

} // namespace

void BlockDirectory::push_back(uint8_t* block) {
    if (count == capacity) {
        const uint64_t newCapacity = std::max<uint64_t>(capacity * 2, 2);
        auto array = std::make_unique<uint8_t*[]>(newCapacity);
        std::copy_n(current, count, array.get());
        current = array.get();
        arrays.push_back(std::move(array));
        capacity = newCapacity;
    }
    current[count++] = block;
    // Published after the entry: a reader that sees this array sees every entry written before the lock release
    // it synchronised with, whichever array it loaded.
    shared.store(current, std::memory_order_release);
}

void BlockDirectory::releaseEarlierArrays() {
    if (arrays.size() > 1) {
        arrays.erase(arrays.begin(), arrays.end() - 1);
    }
}

DistinctRowTable::DistinctRowTable(BufferManager& bufferManager, std::vector<LogicalType> newTypes,
                                   uint64_t requestedCapacity)
    : bufferManager(bufferManager), types(std::move(newTypes)) {
    if (requestedCapacity < 2 || (requestedCapacity & (requestedCapacity - 1)) != 0) {
        ErrorHandler::errorGeneric("Hash table capacity must be a power of two, not " +
                                   std::to_string(requestedCapacity));
    }
    layout.initialize(types, true);
    rowWidth = layout.getRowWidth();
    if (rowWidth > MAX_ROW_WIDTH) {
        ErrorHandler::errorGeneric("Rows of " + std::to_string(rowWidth) + " bytes do not fit a row block of " +
                                   std::to_string(MAX_ROW_WIDTH) + " bytes");
    }
    // Rows of width 0 (no columns: all keys equal) still get a block to hold their one row.
    rowsPerBlock = rowWidth == 0 ? BLOCK_SIZE : std::max<uint64_t>(1, BLOCK_SIZE / rowWidth);
    firstBlockRows = std::max<uint64_t>(1, std::min(rowsPerBlock, rowWidth == 0 ? BLOCK_SIZE : FIRST_BLOCK_SIZE / rowWidth));
    rowShift = rowsPerBlock <= 1 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(rowsPerBlock - 1));
    rowMask = (uint32_t(1) << rowShift) - 1;
    maxBlocks = (uint64_t(1) << (32 - rowShift)) - 1;
    stringHeap = std::make_unique<RowDataCollection>(bufferManager, MAX_ROW_WIDTH, 1, true);
    rowWords = wordsPerRow(types, lastWordMask);
    resize(requestedCapacity);
}

void DistinctRowTable::releaseSlots() {
    slotArrays.dropSpare();
    slotsHandle.reset();
    slots = nullptr;
}

DistinctRowTable::~DistinctRowTable() {
    slotsHandle.reset();
    blockPointers.resize(0);
    while (!blockHandles.empty()) {
        blockHandles.pop_back();
    }
    stringHeap.reset();
}

void DistinctRowTable::resize(uint64_t newCapacity) {
    if (newCapacity > (uint64_t(1) << 32)) {
        ErrorHandler::errorGeneric("A distinct table holds at most " + std::to_string(MAX_ROWS) + " rows");
    }
    std::unique_ptr<BufferHandle> handle = slotArrays.take(bufferManager, newCapacity);
    auto* newSlots = reinterpret_cast<Slot*>(handle->data());
    const uint64_t newSlotCount = newCapacity - 1;
    // The home slot of a row comes from its stored tag: rows move without being read.
    for (uint64_t s = 0; s < slotCount; s++) {
        const Slot slot = slots[s];
        if (slot == 0) {
            continue;
        }
        uint64_t target = homeOfTag(slot >> 32, newSlotCount);
        while (newSlots[target] != 0) {
            target = target + 1 == newSlotCount ? 0 : target + 1;
        }
        newSlots[target] = slot;
    }
    slotsHandle = std::move(handle);
    slots = newSlots;
    capacity = newCapacity;
    slotCount = newSlotCount;
}

void DistinctRowTable::makeRoomFor(uint64_t rows) {
    if (count + rows > MAX_ROWS) {
        ErrorHandler::errorGeneric("A distinct table holds at most " + std::to_string(MAX_ROWS) + " rows");
    }
    // Room for all the rows being new before a walk starts: slots do not move during it.
    while (overFull(count + rows, slotCount)) {
        resize(capacity * 2);
    }
}

void DistinctRowTable::newBlock() {
    if (blockPointers.size() >= maxBlocks) {
        ErrorHandler::errorGeneric("A distinct table holds at most " + std::to_string(maxBlocks * rowsPerBlock) +
                                   " rows of " + std::to_string(rowWidth) + " bytes");
    }
    // Blocks after the first are BLOCK_SIZE whatever the rows fill of it: with the header, exactly a frame.
    auto handle = bufferManager.allocate(blockPointers.empty() ? firstBlockRows * std::max<uint64_t>(rowWidth, 1)
                                                                : std::max(BLOCK_SIZE, rowsPerBlock * rowWidth));
    blockPointers.push_back(handle->data());
    blockHandles.push_back(std::move(handle));
    lastBlockFill = 0;
}

void DistinctRowTable::clear() {
    std::memset(static_cast<void*>(slots), 0, slotCount * sizeof(Slot));
    count = 0;
    publishedCount.store(0, std::memory_order_release);
    lastBlockFill = 0;
    if (blockHandles.size() > 1) {
        blockHandles.resize(1);
        blockPointers.resize(1);
        blockPointers.releaseEarlierArrays();
    }
    slotArrays.dropSpare();
    stringHeap = std::make_unique<RowDataCollection>(bufferManager, MAX_ROW_WIDTH, 1, true);
}

struct DistinctRowTable::Probe : RowAppender<DistinctRowTable> {
    uint64_t homeSlot(uint64_t hash) const { return homeOfTag(hashTag(hash), table.slotCount); }
    uint64_t nextSlot(uint64_t slot) const { return slot + 1 == table.slotCount ? 0 : slot + 1; }
    void prefetchSlot(uint64_t slot) const { __builtin_prefetch(&table.slots[slot], 1); }
    bool occupied(uint64_t slot) const { return table.slots[slot] != 0; }
    bool matches(uint64_t slot, uint64_t hash) const { return (table.slots[slot] >> 32) == hashTag(hash); }
    uint8_t* row(uint64_t slot) const { return table.rowOf(table.slots[slot]); }
    uint8_t* create(uint64_t slot, uint64_t hash) {
        uint8_t* address = appendRow();
        const uint64_t reference = (table.blockPointers.size() << table.rowShift) | (table.lastBlockFill - 1);
        table.slots[slot] = (uint64_t(hashTag(hash)) << 32) | reference;
        return address;
    }
    void undo(const Mark& mark, const sel_t* created, uint64_t createdCount, const uint64_t* slotOf) {
        for (uint64_t k = 0; k < createdCount; k++) {
            table.slots[slotOf[created[k]]] = 0;
        }
        dropRowsSince(mark);
    }
};

DistinctRowTable::WordKeys& DistinctRowTable::wordKeys(uint64_t rows, uint64_t rowWords) {
    WordKeys& keys = threadOwned<WordKeys>();
    keys.ensure(rows);
    if (keys.words.size() < rows * rowWords) {
        keys.words.resize(std::max(rows, STANDARD_VECTOR_SIZE) * rowWords);
    }
    return keys;
}

void DistinctRowTable::WordKeys::allocate(uint64_t rows) {
    tags = std::make_unique_for_overwrite<uint32_t[]>(rows);
    tables = std::make_unique_for_overwrite<DistinctRowTable*[]>(rows);
    misses = std::make_unique_for_overwrite<sel_t[]>(rows);
    homes = std::make_unique_for_overwrite<uint32_t[]>(rows);
}

uint64_t DistinctRowTable::wordsPerRow(const std::vector<LogicalType>& types, uint64_t& lastWordMask) {
    lastWordMask = 0;
    // Equal integers of one type are equal bytes; floating values are not (-0.0 and 0.0, NaN), nor is anything
    // with a meaning of its own (DATE, DECIMAL, ...), whose keys may arrive in another type.
    const bool plainIntegers = !types.empty() && std::all_of(types.begin(), types.end(), [](const LogicalType& type) {
        const PhysicalType physical = type.getPhysicalType();
        return isPlainIntegerId(type.getLogicalTypeId()) && physical != PhysicalType::FLOAT &&
               physical != PhysicalType::DOUBLE && typeIsConstantSize(physical);
    });
    if (!plainIntegers) {
        return 0;
    }
    uint64_t dataWidth = 0;
    for (const LogicalType& type : types) {
        dataWidth += getPhysicalTypeSize(type.getPhysicalType());
    }
    // The stored form: the columns one after another, the row rounded up to 8 bytes.
    const uint64_t words = (dataWidth + 7) / 8;
    if (words > MAX_ROW_WORDS) {
        return 0;
    }
    const uint64_t lastBytes = dataWidth - (words - 1) * 8;
    lastWordMask = lastBytes == 8 ? ~uint64_t(0) : (uint64_t(1) << (lastBytes * 8)) - 1;
    return words;
}

bool DistinctRowTable::takesWordKeys(const std::vector<LogicalType>& types, const DataChunk& keys) {
    if (keys.columnCount() != types.size()) {
        return false;
    }
    for (uint64_t c = 0; c < types.size(); c++) {
        if (keys.columns[c].getPhysicalType() != types[c].getPhysicalType()) {
            return false;
        }
    }
    return true;
}

void DistinctRowTable::packKeys(DataChunk& keys, VectorData keyData[], const sel_t* rows, uint64_t n,
                                uint64_t* words) const {
    const uint64_t lastWord = rowWords - 1;
    for (uint64_t k = 0; k < n; k++) {
        words[k * rowWords + lastWord] = 0;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    const uint64_t stride = rowWords * 8;
    const auto& offsets = layout.getOffsets();
    for (uint64_t c = 0; c < keys.columnCount(); c++) {
        dispatchNumeric(keys.columns[c].getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T* __restrict values = reinterpret_cast<const T*>(keyData[c].data);
            const sel_t* indexes = keyData[c].sel ? keyData[c].sel->data() : nullptr;
            uint8_t* target = bytes + offsets[c];
            for (uint64_t k = 0; k < n; k++) {
                const sel_t i = rows ? rows[k] : static_cast<sel_t>(k);
                const T value = values[indexes ? indexes[i] : i];
                std::memcpy(target + k * stride, &value, sizeof(T));
            }
        });
    }
}

namespace {

// Whether a stored row holds the key's words; its bytes past the columns are not compared.
template <uint64_t WORDS>
bool equalWords(const uint8_t* row, const uint64_t* key, uint64_t rowWords, uint64_t lastWordMask) {
    const uint64_t n = WORDS == 0 ? rowWords : WORDS;
    uint64_t difference = 0;
    for (uint64_t w = 0; w + 1 < n; w++) {
        uint64_t stored;
        std::memcpy(&stored, row + w * 8, 8);
        difference |= stored ^ key[w];
    }
    uint64_t last;
    std::memcpy(&last, row + (n - 1) * 8, 8);
    return (difference | ((last ^ key[n - 1]) & lastWordMask)) == 0;
}

} // namespace

struct DistinctRowTable::WordProbe : RowAppender<DistinctRowTable> {
    // The slot holding key (with its tag) from slot s on, or the first empty slot there.
    template <uint64_t WORDS> static uint64_t walk(const DistinctRowTable& t, uint64_t s, uint32_t tag, const uint64_t* key) {
        while (true) {
            const Slot slot = t.slots[s];
            if (slot == 0 || ((slot >> 32) == tag && equalWords<WORDS>(t.rowOf(slot), key, t.rowWords, t.lastWordMask))) {
                return s;
            }
            s = s + 1 == t.slotCount ? 0 : s + 1;
        }
    }
};

uint64_t DistinctRowTable::lookupWords(WordKeys& keys, const sel_t* rows, uint64_t n, uint8_t** found) {
    if (n == 0) {
        return 0;
    }
    const uint64_t rowWords = keys.tables[0]->rowWords;
    const uint64_t* words = keys.words.data();
    const uint32_t* tags = keys.tags.get();
    DistinctRowTable* const* tables = keys.tables.get();
    uint32_t* homes = keys.homes.get();
    sel_t* misses = keys.misses.get();
    uint64_t missCount = 0;
    // Home slots are fetched SLOT_AHEAD rows before their turn and, half way there, the row a slot points to
    // when the tags agree: most rows are found stored, and the walk then waits on neither.
    constexpr uint64_t SLOT_AHEAD = 2 * LOOKUP_AHEAD;
    constexpr uint64_t ROW_AHEAD = LOOKUP_AHEAD;
    for (uint64_t k = 0; k < n; k++) {
        homes[k] = static_cast<uint32_t>(homeOfTag(tags[k], tables[k]->slotCount));
    }
    for (uint64_t k = 0; k < std::min(n, SLOT_AHEAD); k++) {
        __builtin_prefetch(&tables[k]->slots[homes[k]]);
    }
    dispatchWords(rowWords, [&](auto width) {
        constexpr uint64_t WORDS = decltype(width)::value;
        for (uint64_t k = 0; k < n; k++) {
            if (k + SLOT_AHEAD < n) {
                __builtin_prefetch(&tables[k + SLOT_AHEAD]->slots[homes[k + SLOT_AHEAD]]);
            }
            if (k + ROW_AHEAD < n) {
                const uint64_t j = k + ROW_AHEAD;
                const Slot ahead = tables[j]->slots[homes[j]];
                if (ahead != 0 && (ahead >> 32) == tags[j]) {
                    prefetchRow(tables[j]->rowOf(ahead), tables[j]->rowWidth);
                }
            }
            const DistinctRowTable& t = *tables[k];
            const uint64_t s = WordProbe::walk<WORDS>(t, homes[k], tags[k], words + k * rowWords);
            if (t.slots[s] == 0) {
                misses[missCount++] = static_cast<sel_t>(k);
            } else if (found) {
                found[rows ? rows[k] : k] = t.rowOf(t.slots[s]);
            }
        }
    });
    return missCount;
}

// Rows are first looked up without a change to the table (lookupWords), so the slot array is sized for the rows
// that are new rather than for all of them: a relation that derives each of its rows many times over (a points-to
// analysis finds most of its candidates stored already) would otherwise grow its slots for rows it never stores.
void DistinctRowTable::createWords(const WordKeys& keys, const sel_t* misses, uint64_t m, const sel_t* rows,
                                   uint8_t** found, uint64_t& newCount, sel_t* newOut) {
    newCount = 0;
    if (m == 0) {
        return;
    }
    makeRoomFor(m);
    const uint64_t* words = keys.words.data();
    const uint32_t* tags = keys.tags.get();
    // The slots taken, to be given back on a failure: a miss's home, which lookupWords no longer needs.
    uint32_t* takenSlots = keys.homes.get();
    WordProbe probe{{*this}};
    const auto mark = probe.markUndo();
    uint64_t created = 0;
    try {
        dispatchWords(rowWords, [&](auto width) {
            constexpr uint64_t WORDS = decltype(width)::value;
            for (uint64_t j = 0; j < std::min(m, LOOKUP_AHEAD); j++) {
                __builtin_prefetch(&slots[homeOfTag(tags[misses[j]], slotCount)], 1);
            }
            for (uint64_t j = 0; j < m; j++) {
                if (j + LOOKUP_AHEAD < m) {
                    __builtin_prefetch(&slots[homeOfTag(tags[misses[j + LOOKUP_AHEAD]], slotCount)], 1);
                }
                const uint64_t k = misses[j];
                const uint64_t* key = words + k * rowWords;
                // A key repeated among the misses finds the row its first occurrence created.
                const uint64_t s = WordProbe::walk<WORDS>(*this, homeOfTag(tags[k], slotCount), tags[k], key);
                const sel_t row = rows ? rows[k] : static_cast<sel_t>(k);
                if (slots[s] != 0) {
                    if (found) {
                        found[row] = rowOf(slots[s]);
                    }
                    continue;
                }
                uint8_t* address = probe.appendRow();
                std::memcpy(address, key, rowWords * 8);
                const uint64_t reference = (blockPointers.size() << rowShift) | (lastBlockFill - 1);
                slots[s] = (uint64_t(tags[k]) << 32) | reference;
                takenSlots[created++] = static_cast<uint32_t>(s);
                if (found) {
                    found[row] = address;
                }
                newOut[newCount++] = row;
            }
        });
    } catch (...) {
        // Only a new row block can fail. The rows created took slots that were empty before and only they
        // walked past them: clearing those slots restores the table as it was.
        for (uint64_t c = 0; c < created; c++) {
            slots[takenSlots[c]] = 0;
        }
        probe.dropRowsSince(mark);
        newCount = 0;
        throw;
    }
    publishedCount.store(count, std::memory_order_release);
}

void DistinctRowTable::findOrCreateRows(const uint64_t* hashData, DataChunk& keys, VectorData keyData[],
                                        const sel_t* rows, uint64_t rowCount, Vector& addresses, uint64_t& newCount,
                                        SelectionVector& newSel) {
    newCount = 0;
    if (rowCount == 0) {
        return;
    }
    makeRoomFor(rowCount);
    Probe probe{{*this}};
    uint64_t matchCount = 0;
    const sel_t* created = nullptr;
    const uint64_t* slotOf = nullptr;
    probeRows(probe, layout, *stringHeap, hashData, keys, keyData, rows, rowCount, addresses, matchCount, newCount,
              true, nullptr, &newSel, created, slotOf);
    publishedCount.store(count, std::memory_order_release);
}

void DistinctRowTable::rowAddressesIn(uint8_t* const* blocks, uint64_t position, uint64_t n, uint8_t** out) const {
    uint64_t j = 0;
    for (; j < n && position + j < firstBlockRows; j++) {
        out[j] = blocks[0] + (position + j) * rowWidth;
    }
    if (j == n) {
        return;
    }
    // Past the first block every block holds rowsPerBlock rows: blocks 1, 2, ... as a table of their own.
    const uint64_t rest = position + j - firstBlockRows;
    blockRowAddresses(blocks + 1, rowsPerBlock, rowWidth, rest, n - j, out + j);
}

uint64_t DistinctRowTable::scan(uint64_t position, DataChunk& out, uint64_t n) const {
    if (position >= count) {
        out.count = 0;
        return 0;
    }
    const uint64_t k = std::min({n, count - position, STANDARD_VECTOR_SIZE});
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    rowAddresses(position, k, reinterpret_cast<uint8_t**>(addresses.getData()));
    const auto& offsets = layout.getOffsets();
    for (uint64_t c = 0; c < out.columnCount(); c++) {
        RowOperations::gather(addresses, FlatVector::INCREMENTAL_SELECTION_VECTOR, out.columns[c],
                              FlatVector::INCREMENTAL_SELECTION_VECTOR, k, offsets[c]);
    }
    out.count = k;
    return k;
}

std::string DistinctRowTable::toString(bool onlyOccupied) const {
    std::string text = "DistinctRowTable - " + std::to_string(capacity) + " - " + std::to_string(count) + "\n";
    text += "Slots :\n";
    for (uint64_t s = 0; s < slotCount; s++) {
        const Slot slot = slots[s];
        if (onlyOccupied && slot == 0) {
            continue;
        }
        const auto reference = static_cast<uint32_t>(slot);
        text += slot == 0 ? "0 - 0 - 0\n"
                          : std::to_string(reference >> rowShift) + " - " + std::to_string(reference & rowMask) +
                                " - " + std::to_string(slot >> 32) + "\n";
    }
    text += "\nRows : \n";
    const auto& offsets = layout.getOffsets();
    for (uint64_t r = 0; r < count; r++) {
        uint8_t* row = nullptr;
        rowAddresses(r, 1, &row);
        const uint64_t block = r < firstBlockRows ? 0 : (r - firstBlockRows) / rowsPerBlock + 1;
        const uint64_t index = r < firstBlockRows ? r : (r - firstBlockRows) % rowsPerBlock;
        text += std::to_string(block) + " - " + std::to_string(index);
        for (uint64_t c = 0; c < types.size(); c++) {
            text += " - " + Value::cast(types[c].getPhysicalType(), row + offsets[c]).toString();
        }
        text += "\n";
    }
    return text;
}

} // namespace zelkor
