#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chunk_collection.hpp"
#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/vector.hpp"
#include "program/predicate.hpp"

namespace zelkor {

// Tag of `count` hashes (hashes[selection[i]], or hashes[i] without an index array): the OR of their masks.
uint16_t bloomFilter16BitVector(Vector& hashes, SelectionVector& selection, uint64_t count);
// Width 0: no filter (0); 16: bloomFilter16BitVector; any other width is refused.
uint64_t bloomFilterBitVector(uint64_t width, Vector& hashes, SelectionVector& selection, uint64_t count);

// One join condition of a probe: probe column (a column of the probe chunk) binop build column (a column of
// the table's build chunk).
struct JoinCondition {
    uint64_t probeColumn;
    uint64_t buildColumn;
    Binop binop;
};

// Build side of a bucketed equi-join: a predicate's rows copied bucket by bucket into one chunk, with a
// directory word per bucket holding the end of its rows (bits 0-47) and a 16-bit bloom tag (bits 48-63).
// Filled in phases: addDataChunkSel from many threads, initDirectory once, build over disjoint bucket ranges
// from many threads, clearStats and setReady once; then probed by many threads.
class JoinHashTable {
public:
    // One bucket's share of one sunk chunk.
    struct DataChunkSel {
        DataChunkSel(DataChunk* chunk, SelectionVector sel, uint64_t count)
            : chunk(chunk), sel(std::move(sel)), count(count) {}
        DataChunk* chunk; // owned by the statistics' chunk collection
        SelectionVector sel;
        uint64_t count;
    };

    // Build-time state, dropped by clearStats.
    struct JoinHashTableStats {
        explicit JoinHashTableStats(uint64_t buckets);

        std::unique_ptr<std::atomic<uint64_t>[]> bucketCounts;
        std::vector<std::vector<DataChunkSel>> bucketChunks;
        std::unique_ptr<std::mutex[]> bucketMutexes;
        ChunkCollection chunks;
        std::mutex chunksMutex;
    };

    // keys must not be empty; the bucket count is the row estimate's next power of two.
    JoinHashTable(Predicate& predicate, const std::vector<uint64_t>& keys, const std::vector<uint64_t>& payloads,
                  uint64_t estimate);
    JoinHashTable(const JoinHashTable&) = delete;
    JoinHashTable& operator=(const JoinHashTable&) = delete;

    // Each row's bucket: from a well-mixed value of its hash, so weak low hash bits do not pile rows up.
    Vector calculateBucketVector(Vector& hashes, uint64_t count) const;
    // Sink phase; chunk holds the predicate's columns, hashes those of its key columns. Thread-safe.
    void addDataChunkSel(Vector& hashes, DataChunk& chunk);
    void initDirectory();
    // Builds buckets from through to, both included; ranges of different threads must be disjoint.
    void build(uint64_t from, uint64_t to);
    void build(uint64_t bucket, std::vector<std::shared_ptr<VectorDataMngr>>& stringStores);
    void mergeStringDataMngr(std::vector<std::shared_ptr<VectorDataMngr>>& stringStores);
    void clearStats();
    void setReady() { ready = true; }
    bool isReady() const { return ready; }

    DataChunk& getDataChunk() { return dataChunk; }
    const uint64_t* getDirectory() const { return directory.get(); }
    uint64_t getBuckets() const { return buckets; }
    const std::vector<uint64_t>& getKeys() const { return keys; }
    const std::vector<uint64_t>& getPayloads() const { return payloads; }
    bool isStored(uint64_t column) const { return column < storedColumns.size() && storedColumns[column]; }
    // This table serves exactly these key and payload lists, in this order.
    bool checkKeys(const std::vector<uint64_t>& keyColumns, const std::vector<uint64_t>& payloadColumns) const;
    std::string toString() const;

    // Up to 1024 pairs (selProbe[i], selBuild[i]) from the cursor on; `hashes` are the probe key hashes.
    // The first condition pairs rows of a probe row's bucket, each further one filters the pairs. Callers lead
    // with "==" over every key column, so a bucket shared by different keys never yields a false pair.
    uint64_t probe(uint64_t& probeRow, uint64_t& bucketOffset, DataChunk& probeChunk, Vector& hashes,
                   SelectionVector& selProbe, SelectionVector& selBuild,
                   const std::vector<JoinCondition>& conditions);
    // As above, with the chunk's buckets (calculateBucketVector of its hashes) computed once by the caller.
    uint64_t probe(uint64_t& probeRow, uint64_t& bucketOffset, DataChunk& probeChunk, Vector& hashes,
                   Vector& buckets, SelectionVector& selProbe, SelectionVector& selBuild,
                   const std::vector<JoinCondition>& conditions);

private:
    void requireBuildState(const char* operation) const;

    uint64_t buckets;
    Predicate& predicate;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> payloads;
    std::vector<bool> storedColumns;
    std::unique_ptr<uint64_t[]> directory;
    DataChunk dataChunk;
    std::unique_ptr<JoinHashTableStats> stats;
    bool ready = false;
    std::unique_ptr<std::mutex[]> columnMutexes;
};

// The kernel for a first condition with this binop.
uint64_t probeMatch(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets, const uint64_t* directory,
                    uint64_t probeCount, uint64_t& probeRow, uint64_t& bucketOffset, SelectionVector& selProbe,
                    SelectionVector& selBuild, uint64_t pairCount, Binop binop);
// The kernel for a further condition with this binop.
uint64_t probeFilter(Vector& probeKey, Vector& buildKey, Vector& hashes, Vector& buckets, const uint64_t* directory,
                     uint64_t probeCount, uint64_t& probeRow, uint64_t& bucketOffset, SelectionVector& selProbe,
                     SelectionVector& selBuild, uint64_t pairCount, Binop binop);

} // namespace zelkor
