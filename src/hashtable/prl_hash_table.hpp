#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/row_probe.hpp"
#include "hashtable/slot_arrays.hpp"
#include "rowformat/row_data_collection.hpp"
#include "rowformat/row_layout.hpp"
#include "storage/memory/buffer_manager.hpp"

namespace zelkor {

// One slot of the open-addressing slot array; all-zero bytes are an empty slot.
struct HTEntry64 {
    uint64_t hash;        // full hash of the stored row's key
    uint32_t blockNumber; // 1-based block of the row; 0: empty
    uint32_t rowIndex;    // row inside its block
};
static_assert(sizeof(HTEntry64) == 16, "a slot is 16 bytes");

// Open-addressing hash table over fixed-width rows: each distinct key row is stored
// once, in buffer-managed row blocks, and found through a slot array of HTEntry64.
class PRLHashTable {
public:
    // Bytes of one row block and the least bytes of a slot array.
    static constexpr uint64_t BLOCK_SIZE = 262136;

    PRLHashTable(BufferManager& bufferManager, std::vector<LogicalType> types, uint64_t capacity, bool flag);
    explicit PRLHashTable(BufferManager& bufferManager);
    PRLHashTable(const PRLHashTable&) = delete;
    PRLHashTable& operator=(const PRLHashTable&) = delete;
    virtual ~PRLHashTable();

    void initialize(std::vector<LogicalType> types, uint64_t capacity, bool flag);
    // Replaces the slot array by one of newCapacity slots (a power of two above the row count).
    void resize(uint64_t newCapacity, bool unused = false);

    // The next slot array made ready off the caller's lock, as SlotArrays describes: its capacity from three eighths
    // of the slots on (the growth rule doubles at one half; else 0), the array, and handing it over.
    uint64_t nextGrowthCapacity() const { return slotArrays.nextGrowthCapacity(capacity, count * 8 >= capacity * 3); }
    static std::unique_ptr<BufferHandle> prepareSlots(BufferManager& bufferManager, uint64_t capacity) {
        return SlotArrays::prepare(bufferManager, allocatedSlotBytes(capacity));
    }
    void parkSpare(std::unique_ptr<BufferHandle> slots, uint64_t slotCapacity) {
        slotArrays.park(std::move(slots), slotCapacity, capacity);
    }
    // Empties the table for reuse: the slot array (zeroed again) and the first row block stay, so that a table
    // refilled with a few rows costs no new memory. A table that has held few rows since its slots last moved
    // knows where they are and zeroes only those slots; any other zeroes the whole array. Only for tables whose
    // rows hold no aggregate states.
    virtual void clear();

    // Finds the stored row of every key row (creating missing ones when `create`) and writes its
    // address to `addresses`. Found rows go to matchSel, created rows to newSel, each from the
    // current value of its count on.
    void findOrCreateGroupsInternal(Vector& hashes, DataChunk& keys, Vector& addresses, uint64_t& matchCount,
                                    uint64_t& newCount, bool create, SelectionVector* matchSel,
                                    SelectionVector* newSel);
    // The same for the key rows rows[0, rowCount) of keys (all rows 0..rowCount-1 when rows is null), whose views
    // are keyData: hashes, addresses and reported rows are indexed by key row. hashData and addresses are FLAT.
    void findOrCreateRows(const uint64_t* hashData, DataChunk& keys, VectorData keyData[], const sel_t* rows,
                          uint64_t rowCount, Vector& addresses, uint64_t& matchCount, uint64_t& newCount,
                          bool create, SelectionVector* matchSel, SelectionVector* newSel);
    void findOrCreateGroups(Vector& hashes, DataChunk& keys, Vector& addresses);
    void findOrCreateGroups(Vector& hashes, DataChunk& keys, Vector& addresses, uint64_t& matchCount, bool create,
                            SelectionVector& matchSel);
    void findOrCreateGroups(Vector& hashes, DataChunk& keys, Vector& addresses, uint64_t& newCount,
                            SelectionVector& newSel);
    void addChunk(Vector& hashes, DataChunk& keys);
    virtual void addChunk(DataChunk& keys);

    void newBlock();
    // Reads stored rows from `position` on, in creation order; returns how many.
    uint64_t scan(uint64_t position, DataChunk& out, Vector& addresses, uint64_t n);
    uint64_t scan(uint64_t position, DataChunk& out, uint64_t n);
    // Writes the addresses of the stored rows [position, position + n) (all below getSize()) to out. A row never
    // moves once stored, so the addresses stay valid while later rows are added.
    void rowAddresses(uint64_t position, uint64_t n, uint8_t** out) const;
    // Reads up to n occupied slots from `slot` on; `slot` ends one past the last slot examined.
    uint64_t scanRawEntries(uint64_t& slot, Vector& addresses, Vector& hashes, uint64_t n);
    // Inserts every stored row of other (same types), hashing them anew.
    virtual void combine(PRLHashTable& other);
    // Finds or creates, under their stored hashes, the n (at most 1024) rows at `addresses` (rows of a table
    // with these types); entry i of the result is this table's row equal to source row i. New rows are
    // reported in newSel when it is given (newCount is then their number, else 0).
    Vector move(Vector& addresses, Vector& hashes, uint64_t n, SelectionVector* newSel, uint64_t& newCount);
    Vector move(Vector& addresses, Vector& hashes, uint64_t n);
    // Adds every stored row to tables[partition of its hash] (created when absent), 1024 rows at a time;
    // the first present target takes over this table's string heap, which holds the moved long strings.
    void partition(std::vector<std::unique_ptr<PRLHashTable>>& tables, uint64_t shift);
    // Debugging text: header, the (occupied) slots, then every row in creation order.
    std::string toString(bool onlyOccupied) const;

    // Takes over every block of other's string heap, so rows that point into it stay valid.
    void takeStringHeapOf(PRLHashTable& other) { stringHeap->merge(*other.stringHeap); }

    std::vector<LogicalType> getTypes() const { return types; }
    uint64_t getSize() const { return count; }
    uint64_t getCapacity() const { return capacity; }
    const RowLayout& getLayout() const { return layout; }
    bool getFlag() const { return flag; }
    uint64_t getRowsPerBlock() const { return rowsPerBlock; }
    uint64_t getBlockCount() const { return blockPointers.size(); }
    const HTEntry64* getEntries() const { return entries; }

protected:
    uint8_t* rowAddress(uint64_t blockNumber, uint64_t rowIndex) const {
        return blockPointers[blockNumber - 1] + rowIndex * rowWidth;
    }

    std::vector<LogicalType> types;
    BufferManager& bufferManager;
    RowLayout layout;
    std::unique_ptr<RowDataCollection> stringHeap;
    uint64_t rowWidth = 0;
    uint64_t rowsPerBlock = 0;
    uint64_t capacity = 0;
    uint64_t count = 0;
    bool flag = false;
    std::vector<std::unique_ptr<BufferHandle>> blockHandles;
    std::vector<uint8_t*> blockPointers;
    // Bytes of the slot array of `capacity` slots (at least a row block), and of its allocation: one cache line more,
    // so that the slots can start on one.
    static uint64_t slotBytes(uint64_t capacity) { return std::max(capacity * sizeof(HTEntry64), BLOCK_SIZE); }
    static uint64_t allocatedSlotBytes(uint64_t capacity) { return slotBytes(capacity) + 64; }
    SlotArrays slotArrays{allocatedSlotBytes};
    std::unique_ptr<BufferHandle> entriesHandle;
    HTEntry64* entries = nullptr;
    uint8_t* entriesEnd = nullptr;
    uint64_t lastBlockFill = 0;
    uint64_t mask = 0;

private:
    // Up to this many rows (and a sixteenth of the slots), the slot of every row is kept, in creation order.
    static constexpr uint64_t MAX_TRACKED_ROWS = 4096;
    // Appends the slots of the rows an insert created, while every row's slot is known and the table is small;
    // else forgets them all.
    void recordRowSlots(const uint64_t* slots, const sel_t* created, uint64_t createdCount);
    std::vector<uint64_t> rowSlots;
    // What probeRows needs of the slot array.
    struct Probe;
    template <class Table> friend struct RowAppender;
    uint64_t rowsInBlock(uint64_t) const { return rowsPerBlock; }
};

// Scratch of a split by partition: the row addresses and stored hashes collected for one target.
struct PartitionBuffer {
    Vector addresses{LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE};
    Vector hashes{LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE};
    uint64_t pending = 0;
};

// Reads every occupied slot of table in slot order and collects it in buffers[partitionOf(hash)]; a buffer that
// reaches 1024 entries, and at the end every buffer with entries (in partition order), goes to flush(p, buffer),
// which must empty it. Stored hashes are handed on, never recomputed.
template <class PartitionOf, class Flush>
void splitByPartition(PRLHashTable& table, std::vector<PartitionBuffer>& buffers, PartitionOf partitionOf,
                      Flush flush) {
    Vector addresses(LogicalType(LogicalTypeId::ADDRESS), STANDARD_VECTOR_SIZE);
    Vector hashes(LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE);
    const auto* addressData = FlatVector::getData<uint64_t>(addresses);
    const auto* hashData = FlatVector::getData<uint64_t>(hashes);
    uint64_t slot = 0;
    while (uint64_t found = table.scanRawEntries(slot, addresses, hashes, STANDARD_VECTOR_SIZE)) {
        for (uint64_t j = 0; j < found; j++) {
            const uint64_t p = partitionOf(hashData[j]);
            PartitionBuffer& buffer = buffers[p];
            FlatVector::getData<uint64_t>(buffer.addresses)[buffer.pending] = addressData[j];
            FlatVector::getData<uint64_t>(buffer.hashes)[buffer.pending] = hashData[j];
            if (++buffer.pending == STANDARD_VECTOR_SIZE) {
                flush(p, buffer);
            }
        }
    }
    for (uint64_t p = 0; p < buffers.size(); p++) {
        if (buffers[p].pending > 0) {
            flush(p, buffers[p]);
        }
    }
}

// Copies the occupied entries among the first n of source into the empty slot array target of mask + 1 slots.
void rehash(const HTEntry64* source, HTEntry64* target, uint64_t n, uint64_t mask);

} // namespace zelkor
