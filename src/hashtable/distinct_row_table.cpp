#include "hashtable/distinct_row_table.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/error_handler.hpp"
#include "core/value.hpp"
#include "hashtable/row_probe.hpp"
#include "rowformat/row_operations.hpp"
#include "storage/block_memory.hpp"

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
    resize(requestedCapacity);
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

void DistinctRowTable::findOrCreateRows(const uint64_t* hashData, DataChunk& keys, VectorData keyData[],
                                        const sel_t* rows, uint64_t rowCount, Vector& addresses, uint64_t& newCount,
                                        SelectionVector& newSel) {
    newCount = 0;
    if (rowCount == 0) {
        return;
    }
    if (count + rowCount > MAX_ROWS) {
        ErrorHandler::errorGeneric("A distinct table holds at most " + std::to_string(MAX_ROWS) + " rows");
    }
    // Room for all rows being new before the walk starts: slots do not move during it.
    while (overFull(count + rowCount, slotCount)) {
        resize(capacity * 2);
    }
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
