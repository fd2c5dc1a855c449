#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/row_scratch.hpp"
#include "hashtable/slot_arrays.hpp"
#include "rowformat/row_data_collection.hpp"
#include "rowformat/row_layout.hpp"
#include "storage/memory/buffer_manager.hpp"

namespace zelkor {

// The addresses of a table's row blocks, for the inserting thread (under the table's lock) and for readers of rows
// a snapshot holds, with no lock: the array is never moved while in use. A full one is replaced by a larger copy,
// and earlier arrays stay until the table is cleared or destroyed, so a reader that loaded an earlier array still
// finds every block it needs there. Blocks are only ever appended (or, by a failed insertion, dropped from the end).
class BlockDirectory {
public:
    BlockDirectory() = default;
    BlockDirectory(const BlockDirectory&) = delete;
    BlockDirectory& operator=(const BlockDirectory&) = delete;

    bool empty() const { return count == 0; }
    uint64_t size() const { return count; }
    uint8_t* back() const { return current[count - 1]; }
    uint8_t* operator[](uint64_t i) const { return current[i]; }
    uint8_t* const* data() const { return current; }
    // The array as other threads see it: every block appended before the lock release they synchronised with.
    uint8_t* const* published() const { return shared.load(std::memory_order_acquire); }
    void push_back(uint8_t* block);
    // Drops the blocks from n on; n <= size().
    void resize(uint64_t n) { count = std::min(count, n); }
    // Frees the arrays before the current one: called with no reader.
    void releaseEarlierArrays();

private:
    std::vector<std::unique_ptr<uint8_t*[]>> arrays; // the last is current
    uint8_t** current = nullptr;
    std::atomic<uint8_t**> shared{nullptr};
    uint64_t count = 0;
    uint64_t capacity = 0;
};

// Duplicate-free fixed-width rows, appended to row blocks and found through a slot array of 8 bytes per slot:
// 32 bits of the row's mixed hash over a 32-bit reference to the row. One partition of a distinct relation, so
// its bytes per row are what a large relation costs: 16-byte slots at most half full, as an aggregate table has
// them, would cost 2 to 4 times the 16 bytes of a two-BIGINT row; these cost 10.7 to 21 bytes (at most three
// quarters full). The full hash is not kept: a slot's home comes from its 32 stored bits, which caps the array
// at 2^32 slots.
//
// Every buffer is sized to what block memory hands out, header included, so none pays for a larger frame than it
// fills: a table of capacity 2^k has 2^k - 1 slots (8 * 2^k bytes with the buffer's header; a slot's home is its
// stored bits scaled to the slot count), and row blocks after the first are 64 KiB frames, so a partition's last,
// partly filled block leaves at most 64 KiB unused.
class DistinctRowTable {
public:
    // Bytes of every row block but the first: with the buffer's header, a 64 KiB frame.
    static constexpr uint64_t BLOCK_SIZE = 65528;
    // Rows wider than a block get blocks of one row, up to this width.
    static constexpr uint64_t MAX_ROW_WIDTH = 262136;
    // The first row block is small: a table is one of many partitions, most of which hold few rows when the
    // relation is small.
    static constexpr uint64_t FIRST_BLOCK_SIZE = 16384;
    // Rows a table holds at most: the slot array may not pass 2^32 slots.
    static constexpr uint64_t MAX_ROWS = uint64_t(1) << 31;

    DistinctRowTable(BufferManager& bufferManager, std::vector<LogicalType> types, uint64_t capacity);
    DistinctRowTable(const DistinctRowTable&) = delete;
    DistinctRowTable& operator=(const DistinctRowTable&) = delete;
    ~DistinctRowTable();

    // Finds the stored row of every key row rows[k], k < rowCount (creating missing ones), and writes its address to
    // addresses (indexed by key row, FLAT); the created rows go to newSel, in creation order. keyData are the views of
    // keys. A failure leaves the table as it was.
    void findOrCreateRows(const uint64_t* hashData, DataChunk& keys, VectorData keyData[], const sel_t* rows,
                          uint64_t rowCount, Vector& addresses, uint64_t& newCount, SelectionVector& newSel);

    // The next slot array made ready off the caller's lock, as SlotArrays describes: its capacity from four fifths
    // of the way to a growth on (else 0), the array, and handing it over.
    uint64_t nextGrowthCapacity() const { return slotArrays.nextGrowthCapacity(capacity, count * 5 >= capacity * 3); }
    static std::unique_ptr<BufferHandle> prepareSlots(BufferManager& bufferManager, uint64_t capacity) {
        return SlotArrays::prepare(bufferManager, slotBytes(capacity));
    }
    void parkSpare(std::unique_ptr<BufferHandle> slots, uint64_t slotCapacity) {
        slotArrays.park(std::move(slots), slotCapacity, capacity);
    }

    // Key rows whose columns are all plain integers are compared and copied as the 8-byte words of their stored
    // form, a lookup at a time for rows bound for many tables of the same types (the partitions of one relation):
    // key row k of a lookup is words[k * rowWords, ...), its tag (the low 32 bits of its mixed hash) tags[k], its
    // table tables[k]. One set per thread, for `rows` rows of rowWords words.
    struct WordKeys : RowScratch<WordKeys> {
        std::vector<uint64_t> words;
        std::unique_ptr<uint32_t[]> tags;
        std::unique_ptr<DistinctRowTable*[]> tables;
        std::unique_ptr<sel_t[]> misses;
        std::unique_ptr<uint32_t[]> homes; // the lookup's own
        void allocate(uint64_t rows);
    };
    static WordKeys& wordKeys(uint64_t rows, uint64_t rowWords);
    // The words of a row of these types when rows are compared as words (lastWordMask: the bytes of the last word
    // the columns fill), else 0.
    static uint64_t wordsPerRow(const std::vector<LogicalType>& types, uint64_t& lastWordMask);
    // Whether keys' columns are of these types, which rows compared as words need.
    static bool takesWordKeys(const std::vector<LogicalType>& types, const DataChunk& keys);
    // Writes key row rows[k]'s values (k < n; row k when rows is null) into the words of key row k.
    void packKeys(DataChunk& keys, VectorData keyData[], const sel_t* rows, uint64_t n, uint64_t* words) const;
    // Looks key rows 0..n-1 up, each in its table, without a change to any: the address of a stored row goes to
    // found[rows[k]] (found[k] when rows is null; nothing when found is null), the other rows' k to keys.misses in
    // order. Returns the misses' count. The tables have the same types.
    static uint64_t lookupWords(WordKeys& keys, const sel_t* rows, uint64_t n, uint8_t** found);
    // Stores the key rows misses[0, m) (the misses of a lookup in this table; a key may repeat among them), keys'
    // tables ignored; the created rows' positions (rows[k], or k) go to newOut in creation order, their count
    // to newCount. A failure leaves the table as it was.
    void createWords(const WordKeys& keys, const sel_t* misses, uint64_t m, const sel_t* rows, uint8_t** found,
                     uint64_t& newCount, sel_t* newOut);
    static uint32_t tagOfMixed(uint64_t mixed) { return static_cast<uint32_t>(mixed); }

    // Empties the table for reuse; the slot array (zeroed) and the first row block stay.
    void clear();
    // Frees the slot array and any spare one: the rows stay where they are and are read by position as before,
    // but the table finds and takes no row any more. For a table whose rows are read out before it goes.
    void releaseSlots();

    // Addresses of the stored rows [position, position + n) (all below getSize()). A row never moves once stored,
    // so they stay valid while later rows are added.
    void rowAddresses(uint64_t position, uint64_t n, uint8_t** out) const {
        rowAddressesIn(blockPointers.data(), position, n, out);
    }
    // The same from a thread that does not hold the table's lock, for rows below a row count it read under the
    // lock (a snapshot): those rows and their blocks stay where they are while other threads insert.
    void publishedRowAddresses(uint64_t position, uint64_t n, uint8_t** out) const {
        rowAddressesIn(blockPointers.published(), position, n, out);
    }
    // The row count as of the last completed insertion, readable without the lock.
    uint64_t getPublishedSize() const { return publishedCount.load(std::memory_order_acquire); }
    // Reads up to n stored rows from `position` on, in creation order, into out; returns how many.
    uint64_t scan(uint64_t position, DataChunk& out, uint64_t n) const;
    // Debugging text: header, the (occupied) slots, then every row in creation order.
    std::string toString(bool onlyOccupied) const;

    uint64_t getSize() const { return count; }
    uint64_t getCapacity() const { return capacity; }
    const RowLayout& getLayout() const { return layout; }
    const std::vector<LogicalType>& getTypes() const { return types; }

private:
    // A slot: the low 32 bits of the row's mixed hash (scaled to the slot count, its home slot) above the row's
    // reference, (block + 1) << rowShift | row inside the block. 0 is an empty slot.
    using Slot = uint64_t;
    static uint64_t slotBytes(uint64_t capacity) { return (capacity - 1) * sizeof(Slot); }
    // The slot a tag's walk starts at among slotCount slots: the tag scaled to the count.
    static uint64_t homeOfTag(uint64_t tag, uint64_t slotCount) { return (tag * slotCount) >> 32; }
    struct Probe;
    struct WordProbe;
    template <class Table> friend struct RowAppender;

    void resize(uint64_t newCapacity);
    // Grows the slot array for `rows` rows more; raises past MAX_ROWS.
    void makeRoomFor(uint64_t rows);
    void newBlock();
    uint64_t rowsInBlock(uint64_t block) const { return block == 0 ? firstBlockRows : rowsPerBlock; }
    void rowAddressesIn(uint8_t* const* blocks, uint64_t position, uint64_t n, uint8_t** out) const;
    uint8_t* rowOf(Slot slot) const {
        const auto reference = static_cast<uint32_t>(slot);
        return blockPointers[(reference >> rowShift) - 1] + (reference & rowMask) * rowWidth;
    }

    BufferManager& bufferManager;
    std::vector<LogicalType> types;
    RowLayout layout;
    std::unique_ptr<RowDataCollection> stringHeap;
    uint64_t rowWidth = 0;
    // Rows of plain integer columns, up to MAX_ROW_WORDS words wide, are compared and copied as the 8-byte words
    // of their stored form: rowWords of them, the last one's bytes past the columns masked off by lastWordMask.
    // 0 when the columns are of other types.
    static constexpr uint64_t MAX_ROW_WORDS = 8;
    uint64_t rowWords = 0;
    uint64_t lastWordMask = 0;
    uint64_t rowsPerBlock = 0; // of every block but the first
    uint64_t firstBlockRows = 0;
    uint32_t rowShift = 0; // bits of a row index inside its block
    uint32_t rowMask = 0;
    uint64_t maxBlocks = 0; // blocks whose references fit 32 bits
    uint64_t capacity = 0;
    uint64_t slotCount = 0; // capacity - 1
    uint64_t count = 0;
    uint64_t lastBlockFill = 0;
    std::vector<std::unique_ptr<BufferHandle>> blockHandles;
    BlockDirectory blockPointers;
    std::atomic<uint64_t> publishedCount{0};
    SlotArrays slotArrays{slotBytes};
    std::unique_ptr<BufferHandle> slotsHandle;
    Slot* slots = nullptr;
};

} // namespace zelkor
