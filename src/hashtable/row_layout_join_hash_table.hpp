#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/partitioned_prl_hash_table.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "storage/memory/buffer_manager.hpp"
#include "storage/memory/mapped_allocator.hpp"

namespace zelkor {

// Build side of an equi-join: the key and payload columns of a predicate's rows,
// appended by any number of threads without duplicate detection and indexed by `finalize`.
// A stored row is the key columns, then the payload columns; no hash is kept (finalize hashes the keys it indexes).
// Rows of equal hash form one group with one slot, so that many rows of one key cost one slot walk to index
// and to probe. A slot names its group's newest row; a group of more than one row (GROUPED set in the slot's
// rowIndex) links each row to the one added before it through `chain`. Walking those links reads rows all over
// the table, so once enough rows were added since, finalize lays every group of several rows out contiguously
// in `groups` (COMPACT set: the slot names the group's place there) and the links start afresh for the rows
// added later, the last of which leads on to the group's laid-out rows.
//
// A referencing table copies no row: it indexes rows stored in a distinct table (which never move while that
// table keeps its generation) and reads their key and payload columns in place. Its laid-out groups hold row
// addresses, a lone laid-out row's slot holds its row's address (STORED), and only the rows added since the last
// layout keep an address each, in `recentRows`. Such a table is valid only while the distinct table's generation
// is the one it was filled from (readsRowsOf).
class RowLayoutJoinHashTable : public PRLHashTable {
public:
    // predicateTypes is indexed by predicate column number; keys must not be empty.
    RowLayoutJoinHashTable(BufferManager& bufferManager, const std::vector<LogicalType>& predicateTypes,
                           std::vector<uint64_t> keys, std::vector<uint64_t> payloads, uint64_t capacity, bool flag,
                           bool referencing = false);

    bool isReferencing() const { return referencing; }
    // Rows of these column types can be referenced in place: fixed-width, known, and some.
    static bool canReference(const std::vector<LogicalType>& rowTypes);
    // Adds, without copying them, the rows of `rows` that a snapshot names: partition p's rows from starts[p]
    // (0 without starts) on, sizes[p] of them. Every row added to the table must come from that one table and
    // generation, whose types equal the stored types at the stored columns. Not safe from several threads at once.
    void referenceRows(const PartitionedPRLHashTable& rows, const std::vector<uint64_t>& sizes,
                       const std::vector<uint64_t>* starts);
    // The rows the table names are still rows of `rows`: always for a copying table; for a referencing one while
    // `rows` is the table (and generation) it was filled from, or when it names none.
    bool readsRowsOf(const PartitionedPRLHashTable* rows) const {
        return !referencing || count == 0 || (rows && rows->getGeneration() == referencedGeneration);
    }
    // Bytes the table holds: slots, row blocks, links, laid-out groups and row addresses.
    uint64_t memoryBytes() const;

    bool isReady() const { return ready.load(std::memory_order_acquire); }
    // Distinct keys among the indexed rows.
    uint64_t getGroupCount() const { return groupCount; }
    bool isKeyedOnlyOn(uint64_t column) const { return keys.size() == 1 && keys[0] == column; }
    std::vector<uint64_t> getKeys() const { return keys; }
    std::vector<uint64_t> getPayloads() const { return payloads; }
    // Types of the payload columns, in output order (what `probe` gathers).
    std::vector<LogicalType> getPayloadTypes() const;
    // Stored key and payload types still equal predicateTypes at their columns.
    bool checksTypes(const std::vector<LogicalType>& predicateTypes) const;
    // This table serves a join on exactly these key and payload columns, in this order
    // (probing compares key columns by position and hands out payloads in stored order).
    bool checkKeysAndPayloads(const std::vector<uint64_t>& keyColumns,
                              const std::vector<uint64_t>& payloadColumns) const;

    using PRLHashTable::addChunk;
    // chunk holds every predicate column (column c = predicate column c). Safe from many threads at once.
    void addChunk(DataChunk& chunk) override;
    // Adds every stored row of another join table with as many key and payload columns (rows of any other
    // table are refused: their columns are not this table's stored columns).
    void combine(PRLHashTable& other) override;
    // Reserves n rows and writes their addresses to `addresses`; all or nothing.
    void newBlocks(uint64_t n, Vector& addresses);
    // Gives every row added since the previous finalize its group; the table is then ready.
    void finalize();
    // Empties the table for reuse, with its groups, links and laid-out rows.
    void clear() override;

    // Marks the slot of a group of more than one row, in its rowIndex.
    static constexpr uint32_t GROUPED = uint32_t{1} << 31;
    // Marks the slot of a group laid out in `groups`, in its rowIndex; its blockNumber is the place plus one.
    static constexpr uint32_t COMPACT = uint32_t{1} << 30;
    // Marks, in a referencing table, the slot of a lone laid-out row, whose address the slot holds.
    static constexpr uint32_t STORED = uint32_t{1} << 29;

    // Up to 1024 candidate pairs from the cursor (probeRow, chainOffset) on; the m pairs whose keys are equal
    // leave their key-chunk rows in probeSel[0, m) and their payload columns in payloadChunk (m rows).
    // `keys` holds the probe keys in this table's key order; `hashes` is their DataChunk::hash, FLAT.
    // chainOffset is 0 at a probe row's start; within a group it is the next row to pair plus one, so a cursor
    // resumes without walking the slots again.
    void probe(uint64_t& probeRow, uint64_t& chainOffset, DataChunk& keys, Vector& hashes, SelectionVector& probeSel,
               SelectionVector& buildSel, DataChunk& payloadChunk) const;
    // Appends every key-chunk row to exactly one of found (some stored row has equal keys) and notFound,
    // from the counts' current values on. Both selections need room for the key chunk's row count.
    void match(DataChunk& keys, Vector& hashes, SelectionVector& found, uint64_t& foundCount,
               SelectionVector& notFound, uint64_t& notFoundCount) const;

    // Replaces the owned table by a copy re-typed to predicateTypes when the stored types differ.
    static void cast(BufferManager& bufferManager, std::unique_ptr<RowLayoutJoinHashTable>& table,
                     std::vector<LogicalType> predicateTypes);
    // Widens the owned target to the common types of both tables, then adds every row of source.
    static void castAndCombine(BufferManager& bufferManager, std::unique_ptr<RowLayoutJoinHashTable>& target,
                               RowLayoutJoinHashTable& source);

    // Appends rows given as stored columns (keys, then payloads).
    void appendStored(DataChunk& stored);
    uint64_t keyCount() const { return keys.size(); }
    uint64_t payloadCount() const { return payloads.size(); }
    uint64_t getMask() const { return mask; }
    const std::vector<uint8_t*>& getBlockPointers() const { return blockPointers; }
    uint64_t getRowWidth() const { return rowWidth; }

private:
    template <bool REFERENCING>
    void probeRows(uint64_t& probeRow, uint64_t& chainOffset, DataChunk& keys, Vector& hashes,
                   SelectionVector& probeSel, SelectionVector& buildSel, DataChunk& payloadChunk) const;
    // A row address fits a STORED slot: 32 bits in blockNumber, 16 in rowIndex, never 0 in blockNumber.
    static bool fitsSlot(const uint8_t* row) {
        const auto bits = reinterpret_cast<uintptr_t>(row);
        return (bits >> 48) == 0 && (bits >> 16) != 0;
    }
    static HTEntry64 storedSlot(uint64_t hash, const uint8_t* row) {
        const auto bits = reinterpret_cast<uintptr_t>(row);
        return HTEntry64{hash, static_cast<uint32_t>(bits >> 16), STORED | static_cast<uint32_t>(bits & 0xffff)};
    }
    static uint8_t* storedRow(const HTEntry64& entry) {
        return reinterpret_cast<uint8_t*>((uintptr_t{entry.blockNumber} << 16) | (entry.rowIndex & 0xffff));
    }
    // Lays a lone row of a referencing table out: its address into the slot, or (an address that does not fit)
    // into a group of one appended to rowGroups.
    void layOutLone(HTEntry64& entry, uint8_t* row);
    // Appends a laid-out group of the one row address to rowGroups; returns its place.
    uint64_t addGroupOfOne(uint8_t* row);
    // Addresses of the rows [first, first + n), n at most 1024.
    void rowsFrom(uint64_t first, uint64_t n, uint8_t** out) const;
    // Row addresses of a referencing table are no longer kept for the rows laid out.
    void dropRecentRows();
    // New groups that finalize makes room for before indexing; it grows the slot array from there as it indexes.
    static constexpr uint64_t INDEX_STEP = 16384;
    // Gives every row numbered [first, end) its group: a new slot for a new hash, else the lead of its group.
    // When `counting`, a group of several rows only counts them (see layOutCounted) instead of linking them.
    void indexRows(uint64_t first, uint64_t end, bool counting);
    // Indexes the n rows from `first` on, whose key hashes are hashData; rows below `end` may need links. Returns
    // the group count after them.
    uint64_t indexBatch(uint64_t first, uint64_t n, const uint64_t* hashData, uint64_t groups, uint64_t end,
                        bool counting);
    // Calls batch(start, n, hashes) for the rows [first, end), up to 1024 at a time, with their keys' hashes.
    template <class Batch> void hashBatches(uint64_t first, uint64_t end, Batch batch);
    // Lays out the groups whose rows were counted by indexRows, from a second walk over every row.
    void layOutCounted();
    // Lays every group of several rows out in `groups`, so the rows so far need no link.
    void compact();
    // A walk's position (see the cursor of `probe`): where the rows of a group's place in `groups` start, or
    // the row a link names next; 0 when the group is done.
    uint64_t placeCursor(uint64_t place) const;
    uint64_t linkCursor(uint32_t link) const;
    // The address of the walk's next row; moves the cursor past it. cursor is not 0.
    uint8_t* step(uint64_t& cursor) const;
    // Number of the row a slot names.
    uint64_t rowNumber(const HTEntry64& entry) const {
        return (entry.blockNumber - 1) * rowsPerBlock + (entry.rowIndex & ~GROUPED);
    }
    uint8_t* rowAt(uint64_t r) const {
        return referencing ? recentRows[r - compactedRows]
                           : blockPointers[r / rowsPerBlock] + (r % rowsPerBlock) * rowWidth;
    }

    std::vector<uint64_t> keys;
    std::vector<uint64_t> payloads;
    std::vector<uint64_t> columns;
    std::vector<LogicalType> payloadTypes;
    std::mutex lock;
    uint64_t indexedCount = 0;
    // Occupied slots: one per group.
    uint64_t groupCount = 0;
    // Per row numbered compactedRows on: the row of its group added before it plus one, or LAID_OUT | the
    // place of its group's laid-out rows (0: none). Sized on the first repeated hash since the last layout,
    // so tables of distinct keys hold none.
    MappedVector<uint32_t> chain;
    // Per laid-out group, its row count and then its rows (newest first) as (block << rowShift) | index:
    // rows numbered below compactedRows are found here or, alone in their group, through their slot.
    MappedVector<uint32_t> groups;
    uint64_t compactedRows = 0;
    uint32_t rowShift = 0;
    bool referencing = false;
    // Referencing: the addresses of the rows numbered compactedRows on, and the laid-out groups as `groups`
    // has them but with row addresses (the count first, as a number).
    MappedVector<uint8_t*> recentRows;
    MappedVector<uint64_t> rowGroups;
    // Referencing: the generation of the distinct table the rows are in; 0 before the first row.
    uint64_t referencedGeneration = 0;
    std::atomic<bool> ready{true};
};

// Adds every stored row of source to target (same key and payload counts), cast to target's stored types.
void insert(RowLayoutJoinHashTable& source, RowLayoutJoinHashTable& target);

} // namespace zelkor
