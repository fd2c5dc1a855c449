#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"

#include "execution/buffer_slab.hpp"
#include "execution/physical_atom.hpp"
#include "execution/stored_types.hpp"
#include "hashtable/partitioned_prl_hash_table.hpp"

namespace zelkor {

class PredicateTables;

// Gathers chunks so that every chunk but the last is full: full chunks travel whole over shared buffers, partly
// filled ones are copied into the one open chunk, which always comes last.
class ChunksOutputCollector {
public:
    virtual ~ChunksOutputCollector() = default;
    virtual void append(DataChunk& chunk);
    virtual void append(std::unique_ptr<DataChunk> chunk);

    // The gathered chunks in order, the open partly filled one last.
    std::vector<DataChunk*> getChunks() const;
    uint64_t getChunkCount() const { return full.size() + (open ? 1 : 0); }
    // Hands every gathered chunk over, in order, leaving the collector empty.
    std::vector<std::unique_ptr<DataChunk>> takeChunks();

protected:
    // Takes every chunk of `other` after its own, leaving `other` empty: the full ones as one list, the open
    // one copied.
    void absorb(ChunksOutputCollector& other);
    void appendCopy(DataChunk& chunk);
    void appendOwned(std::unique_ptr<DataChunk> chunk);
    // StringVector::adoptStringBytes with the copy's buffer and bytes from the slabs.
    void adoptStrings(Vector& column, uint64_t count, uint64_t capacity);

    // Full chunks only: the open chunk is kept apart, so adding a full chunk never reorders them. A plain list:
    // merging moves it whole, without a look at any chunk.
    std::vector<std::unique_ptr<DataChunk>> full;
    std::unique_ptr<DataChunk> open;
    // Where the open chunk's columns and the copies of strings come from: one allocation per block of them, not
    // per chunk.
    BufferSlab buffers;
    StringSlab strings;
};

class ChunkOutputState : public PhysicalAtomState, public ChunksOutputCollector {
public:
    // A distinct head's rows of this task once it has stored BATCHING_AFTER chunks straight in: gathered by
    // partition (when they can be), stored at the latest by the task's combine. A task with fewer rows has too
    // few per partition for batches to pay for themselves.
    static constexpr uint64_t BATCHING_AFTER = 2;
    std::unique_ptr<PartitionBatches> batches;
    uint64_t directChunks = 0;
    // The incoming chunk's head columns, kept so that a task of a few chunks makes its column list once; it
    // holds no buffer between calls.
    DataChunk projected;
};

class GlobalChunkOutputState : public GlobalPhysicalAtomState, public ChunksOutputCollector {
public:
    explicit GlobalChunkOutputState(PredicateTables* tables) : tables(tables) {}

    // Each takes the lock once and loads the head's pending facts on first use.
    void append(DataChunk& chunk) override;
    void append(std::unique_ptr<DataChunk> chunk) override;
    // Everything one task gathered, in its order, leaving the task's collector empty: its full chunks move over
    // as one list, its open chunk is copied.
    void merge(ChunksOutputCollector& taskChunks);

    std::mutex mutex;
    bool initialized = false;
    PredicateTables* tables;

    // Whether nothing is gathered: a distinct head's rows go straight to its table.
    bool isEmpty() const { return full.empty() && !open; }

private:
    void initializeLocked();
};

// The sink that stores a pipeline's rows as facts of the head predicate: straight into a distinct head's table,
// otherwise gathered per task, merged at each task's end and stored once when the pipeline is finalized.
class PhysicalChunkOutput : public PhysicalAtom {
public:
    // Takes the projected positions (the head's columns in the incoming chunks) over.
    PhysicalChunkOutput(ClientContext& context, const std::vector<LogicalType>& types,
                        std::vector<uint64_t>& projectedColumns, PredicateTables* tables);

    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState& globalState) const override;
    void combine(ThreadContext& context, PhysicalAtomState& state, GlobalPhysicalAtomState& globalState) const override;
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override;
    bool isSink() const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override;
    bool resetState(PhysicalAtomState& state) const override;
    bool resetGlobalState(GlobalPhysicalAtomState& globalState) const override;
    // What a refusal of a derived value names (withStoredTypes).
    void setPlace(DerivedRowsPlace rowsPlace) { place = std::move(rowsPlace); }

private:
    PredicateTables* tables;
    ClientContext& context;
    DerivedRowsPlace place;
    // The head's column types when planned: rows of other types are converted before they are stored.
    std::vector<LogicalType> storedTypes;
    // The head columns whose rows come as floats (floatColumnsOf).
    std::vector<uint64_t> floatColumns;
};

} // namespace zelkor
