#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/predicate_tables.hpp"
#include "execution/physical_atom.hpp"

namespace zelkor {

class ChunkScanState : public PhysicalAtomState {
public:
    // The next stored chunk (plain) or row (distinct) of the task's unit, and the unit's last one, included.
    uint64_t next = 0;
    uint64_t last = 0;
    bool hasUnit = false;
    // Rows of the current stored chunk already delivered.
    uint64_t offset = 0;
    // Distinct: the chunk the rows are read into, kept over restarts so that a pass of a few rows reuses it.
    DistinctScanChunk rows;
};

class GlobalChunkScanState : public GlobalPhysicalAtomState {
public:
    explicit GlobalChunkScanState(PredicateTables* tables) : tables(tables) {}

    PredicateTables* tables;
    // Guards the one-time setup below; units are then handed out without a lock.
    std::mutex mutex;
    std::atomic<bool> initialized{false};
    // Every stored chunk and its row count when the scan began: rows appended later are not read. A stored
    // chunk of 1024 rows or more never changes; a smaller one may be topped up meanwhile and is read under the
    // table's lock. Pointers, not positions, so that reordering the stored chunks moves nothing under a scan.
    std::vector<const DataChunk*> chunks;
    std::vector<uint64_t> chunkSizes;
    // Plain: the first and last stored chunk of every unit, fixed when the scan began.
    std::vector<std::pair<uint64_t, uint64_t>> units;
    std::atomic<uint64_t> nextUnit{0};
    // Distinct: the first row of the next unit.
    std::atomic<uint64_t> rowCursor{0};
    uint64_t totalRows = 0;
    // Distinct: partition sizes of the scanned table when the scan began. Another pipeline may insert into it
    // meanwhile; positions over this snapshot do not shift, so every row of it is read once.
    std::vector<uint64_t> partitionRows;
};

// The source that feeds a predicate's stored facts into a pipeline: plain predicates by stored chunk, without
// copying; distinct ones by row ranges of their duplicate-free table (or of its delta), 1024 rows at a time.
// Each task takes units of at most 4096 rows until none is left.
class PhysicalChunkScan : public PhysicalAtom {
public:
    // Takes both position lists over. types has one entry per selected position.
    PhysicalChunkScan(std::vector<LogicalType> types, std::vector<uint64_t>& projectedColumns,
                      std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                      ScanSource source = ScanSource::FULL);

    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override;
    uint64_t getMaxThreads() const override;
    bool isSource() const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override;
    bool resetState(PhysicalAtomState& state) const override;
    bool resetGlobalState(GlobalPhysicalAtomState& globalState) const override;

    PredicateTables* getTables() const { return tables; }
    ScanSource getSource() const { return source; }
    // A scan of every row of a distinct predicate reads these rows, named when the pipeline was planned, instead
    // of those stored when the scan starts: rows that another pipeline of the pass stores meanwhile are not read.
    void readOnly(DistinctRows rows) { fixedRows = std::move(rows); }

private:
    // Gives the task its next unit; false when none is left.
    bool takeUnit(ChunkScanState& state, GlobalChunkScanState& global) const;
    // Loads pending facts and fixes the unit layout, once for all tasks.
    void initializeScan(GlobalChunkScanState& global) const;

    PredicateTables* tables;
    ScanSource source;
    // Empty unless readOnly was called.
    DistinctRows fixedRows;
};

} // namespace zelkor
