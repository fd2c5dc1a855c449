#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "hashtable/distinct_row_table.hpp"
#include "hashtable/prl_hash_table.hpp"
#include "storage/memory/buffer_manager.hpp"

namespace zelkor {

// Duplicate-free rows split by hash into a fixed number of partitions, each a
// DistinctRowTable created on first use and guarded by its own lock.
class PartitionedPRLHashTable {
public:
    // Slots of a new partition: 16 KiB. A large relation has many partitions (so that threads rarely meet on one)
    // and a small one must not pay for them: a partition grows from little.
    static constexpr uint64_t PARTITION_CAPACITY = 2048;
    // The largest slot array (in slots) that clear keeps for reuse: 512 KiB.
    static constexpr uint64_t REUSED_CAPACITY = 65536;
    // Chunks of up to this many rows are grouped by partition by sorting their rows, not by counting per partition.
    static constexpr uint64_t SMALL_CHUNK = 16;

    PartitionedPRLHashTable(BufferManager& bufferManager, std::vector<LogicalType> types, uint64_t partitionCount);
    PartitionedPRLHashTable(BufferManager& bufferManager, uint64_t partitionCount);
    PartitionedPRLHashTable(const PartitionedPRLHashTable&) = delete;
    PartitionedPRLHashTable& operator=(const PartitionedPRLHashTable&) = delete;
    virtual ~PartitionedPRLHashTable() = default;

    void initialize(std::vector<LogicalType> types);

    void addChunk(DataChunk& chunk);
    void addChunk(Vector& hashes, DataChunk& chunk);
    // Appends the rows that were new to newSel from newSel[newCount] on; newCount grows by their number.
    void addChunk(DataChunk& chunk, uint64_t& newCount, SelectionVector& newSel);
    void addChunkInternal(Vector& hashes, DataChunk& chunk, uint64_t& newCount, SelectionVector* newSel);

    // Appends up to n rows from global position `position` (partition 0's rows, then partition 1's, ...)
    // to out; returns out's row count.
    uint64_t scan(uint64_t position, DataChunk& out, uint64_t n);
    // Adds every row of other (same partition count and types).
    virtual void combine(PartitionedPRLHashTable& other);

    // Empties the table, types kept. Partitions with slot arrays up to REUSED_CAPACITY keep their memory for the
    // next rows; larger ones are released. Called with no insertion running.
    void clear();

    uint64_t getSize() const { return rowCount.load(); }
    // Each partition's row count as its last insertion published it, read without a lock. Rows are only appended to a partition, so the first
    // sizes[p] rows of every partition p stay where they are while other threads insert: a snapshot.
    std::vector<uint64_t> getPartitionsSize();
    // The same into sizes, resized to the partition count.
    void getPartitionsSize(std::vector<uint64_t>& sizes);
    // Calls of getPartitionsSize so far: each reads every partition's count, which a pass of a few rows should not.
    uint64_t getSnapshotsTaken() const { return snapshotsTaken.load(std::memory_order_relaxed); }
    // Partition p's row count as its last insertion published it.
    uint64_t publishedRowsOf(uint64_t p) const { return publishedRows[p].load(std::memory_order_acquire); }
    // Rows of a snapshot taken by getPartitionsSize.
    static uint64_t snapshotRows(const std::vector<uint64_t>& snapshot);
    // As scan, over the rows of `snapshot` only: partition 0's first snapshot[0] rows, then partition 1's, ...
    // No lock is taken, so this may overlap insertions into the table (and never waits for one): the snapshot's
    // rows stay where they are, positions never shift and no row beyond the snapshot is read.
    // With starts, partition p's rows are those from starts[p] on (snapshot[p] of them): rows added since some
    // earlier snapshot, say.
    uint64_t scan(uint64_t position, DataChunk& out, uint64_t n, const std::vector<uint64_t>& snapshot,
                  const std::vector<uint64_t>* starts = nullptr);
    // Rows [start, start + rows) of one partition.
    struct PartitionRange {
        uint64_t partition;
        uint64_t start;
        uint64_t rows;
    };
    // As scan over a snapshot, over the rows of `ranges` in their order: a read of a few partitions' new rows (a
    // recursion's small delta) walks those partitions only.
    uint64_t scan(uint64_t position, DataChunk& out, uint64_t n, const std::vector<PartitionRange>& ranges);
    // Every row in chunks of STANDARD_VECTOR_SIZE rows in scan order (chunk k holds the rows a scan from position
    // k * STANDARD_VECTOR_SIZE reads), each chunk owning its buffers and strings, copied on up to `threads` threads.
    // With `release`, each partition's memory is freed as soon as its rows are copied, so that the rows are never
    // held twice over: the table then holds only part of its rows, also when this fails, and may only be
    // destroyed. Called with no insertion running.
    std::vector<std::unique_ptr<DataChunk>> copyRowsToChunks(uint64_t threads, bool release);
    // Frees every partition's slot array ahead of copyRowsToChunks(release): the rows stay readable by position,
    // but the table finds and takes no row any more.
    void releaseSlots();
    // The partitions that took rows since the last call (or since the table was made), as a mask with bit
    // p % 64 set for partition p, and starts a new set. Insertions set a partition's bit after publishing its
    // rows, so a caller that reads the mask with no insertion running finds every partition whose published
    // count moved; a set bit may also name a partition that did not move.
    uint64_t takeChangedPartitions() { return changedPartitions.exchange(0, std::memory_order_acq_rel); }
    static constexpr uint64_t changeBit(uint64_t partition) { return uint64_t(1) << (partition % 64); }
    std::vector<LogicalType> getTypes() const { return types; }
    void setTypes(std::vector<LogicalType> newTypes) { types = std::move(newTypes); }
    bool equalTypes(const std::vector<LogicalType>& other) const { return types == other; }
    uint64_t getPartitionCount() const { return partitionCount; }
    uint64_t partitionOf(uint64_t hash) const { return partitionOfHash(hash, partitionShift); }
    // Addresses of partition p's rows [position, position + n), all below a size read by getPartitionsSize: like
    // the snapshot scan, this takes no lock and may overlap insertions.
    void publishedRowAddresses(uint64_t p, uint64_t position, uint64_t n, uint8_t** out) const;
    // The row layout of partition p, which holds rows of a snapshot (every partition has the same).
    const RowLayout& getPartitionLayout(uint64_t p) const { return partitions[p]->getLayout(); }
    // Changes whenever stored rows may have moved or gone (clear, retype); unique among all tables ever made, so
    // that a reader holding row addresses can tell this table and these rows from any other.
    uint64_t getGeneration() const { return generation; }
    // "Partition p" and the partition's text for every present partition, in partition order.
    std::string toString(bool onlyOccupied);

    // Widens table (in place) to the common types of its types and newTypes. Called on the planning
    // thread, with no insertion running.
    static void cast(BufferManager& bufferManager, std::unique_ptr<PartitionedPRLHashTable>& table,
                     std::vector<LogicalType> newTypes);
    // Widens target to the common types of both tables, then adds every row of source (same partition count).
    static void castAndCombine(BufferManager& bufferManager, std::unique_ptr<PartitionedPRLHashTable>& target,
                               PartitionedPRLHashTable& source);

private:
    friend class PartitionBatches;
    // A partition's next slot array to make ready off its lock, claimed by an insertion.
    struct Spare {
        uint32_t partition;
        uint64_t capacity;
    };
    // Inserts the key rows rows[0, count) of chunk (hashes by chunk row) into partition p, whose lock the caller
    // holds; the created rows go to created. Claims p's next slot array into spares when it is due.
    uint64_t insertLocked(uint64_t p, const uint64_t* hashData, DataChunk& chunk, VectorData keyData[],
                          const sel_t* rows, uint64_t count, Vector& addresses, SelectionVector& created,
                          std::vector<Spare>& spares);
    // Publishes partition p's rows after an insertion that added `added` (its lock held) and claims its next slot
    // array into spares when it is due.
    void publishInsert(uint64_t p, uint64_t added, std::vector<Spare>& spares);
    // Stores chunk's rows as words (DistinctRowTable::WordKeys) in one lookup over all its partitions, holding
    // each one's lock, and reports the new rows to newOut from newCount on, partition by partition. False, with
    // nothing done, when the rows are not of word-compared types or another thread holds one of the partitions.
    bool addChunkAsWords(const uint64_t* hashData, DataChunk& chunk, uint64_t& newCount, sel_t* newOut,
                         std::vector<Spare>& spares);
    // Makes the claimed slot arrays ready with no lock held (only releasing the claims unless make) and hands
    // them to their partitions, so that no thread waits on a partition while its pages are first touched. A
    // failure to make one only forgoes it.
    void prepareSpares(std::vector<Spare>& spares, bool make);

    // The hashes of chunk's rows in an array the calling thread keeps.
    static Vector scratchHashes(DataChunk& chunk);
    std::vector<LogicalType> commonTypes(const std::vector<LogicalType>& other) const;
    // Adds every row of source cast to this table's types, re-hashed from the cast values.
    void addCast(PartitionedPRLHashTable& source);
    // Rebuilds every row with the common types. Rows move to the partitions of their new hashes: a
    // partition rebuilt in place would keep rows whose new hash belongs elsewhere, and lookups would miss them.
    void retype(BufferManager& bufferManager, std::vector<LogicalType> common);
    // Called with the partition's lock held.
    DistinctRowTable& partitionTable(uint64_t p);

    std::vector<LogicalType> types;
    BufferManager& bufferManager;
    std::atomic<uint64_t> rowCount{0};
    uint64_t partitionShift = 0;
    uint64_t partitionCount;
    std::vector<std::unique_ptr<DistinctRowTable>> partitions;
    // One cache line per lock: threads taking neighbouring partitions do not contend for one line.
    struct alignas(64) PartitionLock : std::mutex {};
    std::unique_ptr<PartitionLock[]> partitionLocks;
    // Per partition, under its lock: a caller is making the partition's next slot array ready.
    std::unique_ptr<bool[]> preparingSlots;
    // Per partition: its row count, stored once its rows are written, so a snapshot takes no lock (a recursion
    // takes one every pass, and a lock per partition was most of what a small pass cost).
    std::unique_ptr<std::atomic<uint64_t>[]> publishedRows;
    uint64_t generation = 0;
    void newGeneration();
    // See takeChangedPartitions.
    std::atomic<uint64_t> changedPartitions{~uint64_t(0)};
    std::atomic<uint64_t> snapshotsTaken{0};
    void markChanged(uint64_t p) {
        // Read first: a partition that takes rows again in the same pass does not write the shared line again.
        if ((changedPartitions.load(std::memory_order_relaxed) & changeBit(p)) == 0) {
            changedPartitions.fetch_or(changeBit(p), std::memory_order_acq_rel);
        }
    }
    // The scans' walk: rangeOf(r) is the r-th range of rows, r < rangeCount, positions counting through them.
    template <class RangeOf>
    uint64_t scanRanges(uint64_t position, DataChunk& out, uint64_t n, uint64_t rangeCount, RangeOf rangeOf) const;
    // Copies the rows at addresses[0, found) into out's rows from out.count on; layout is theirs (null when none).
    uint64_t gatherScanned(uint8_t** addresses, uint64_t found, const RowLayout* layout, DataChunk& out) const;
    // Threads in addChunk now.
    std::atomic<uint64_t> inserters{0};
};

// One thread's rows bound for a PartitionedPRLHashTable, gathered by partition and inserted a batch at a time: a
// batch goes in under its partition's lock in one walk, so the thread takes a lock once per BATCH_ROWS rows of a
// partition instead of once per partition and chunk, and threads rarely meet on a lock. A partition that another
// thread holds is passed by until its batch holds twice as many rows. Rows are in the table once flush() returns;
// until then they are only here. Fixed-width columns only (supports): a string would point into a chunk that
// is gone by the time its batch is inserted.
class PartitionBatches {
public:
    // Each thread holds up to a batch per partition, a few times this many rows when locks are contended: the
    // batches of many threads weigh on a relation's peak memory.
    static constexpr uint64_t BATCH_ROWS = STANDARD_VECTOR_SIZE / 2;

    explicit PartitionBatches(PartitionedPRLHashTable& table);
    PartitionBatches(const PartitionBatches&) = delete;
    PartitionBatches& operator=(const PartitionBatches&) = delete;
    ~PartitionBatches();

    static bool supports(const std::vector<LogicalType>& types);
    // Adds chunk's rows (of the table's types); returns how many rows new to the table this call inserted.
    uint64_t append(DataChunk& chunk);
    // Inserts every gathered row; returns how many were new to the table.
    uint64_t flush();
    bool empty() const { return gathered == 0; }
    PartitionedPRLHashTable& getTable() const { return table; }

    struct Batch;
    struct RecentRows;

private:
    // An empty batch of the table's types, one an earlier task of this thread left when there is one.
    std::unique_ptr<Batch> newBatch() const;
    // Inserts partition p's batch: waiting for its lock when wait, else only when the lock is free at once.
    uint64_t insert(uint64_t p, bool wait);

    // Takes the thread's recent rows when no other PartitionBatches holds them.
    void claimRecentRows();
    // Writes to rows the chunk rows (of 0..n-1) that `recent` does not know, in order, and remembers them; returns
    // their count. columns are the chunk's.
    uint64_t dropRecentRepeats(DataChunk& chunk, const VectorData* columns, const uint64_t* hashData, sel_t* rows,
                               uint64_t n);

    PartitionedPRLHashTable& table;
    std::vector<std::unique_ptr<Batch>> batches;
    // The rows appended lately, null until a chunk large enough to be worth it: a rule's head derives the same
    // rows over and over, and a repeat found here costs no batch, lock or lookup in the table.
    std::shared_ptr<RecentRows> recent;
    const bool remembersRows; // the rows' types let `recent` hold them
    uint64_t gathered = 0;
    std::vector<PartitionedPRLHashTable::Spare> spares;
};

// Adds every stored row of source to target, cast to target's types; duplicates are dropped.
void insert(PRLHashTable& source, PRLHashTable& target);

} // namespace zelkor
