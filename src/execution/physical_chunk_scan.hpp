#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
};

class GlobalChunkScanState : public GlobalPhysicalAtomState {
public:
    explicit GlobalChunkScanState(PredicateTables* tables) : tables(tables) {}

    PredicateTables* tables;
    std::mutex mutex;
    uint64_t chunkCursor = 0;
    // Row count of every stored chunk when the scan began: rows appended later are not read.
    std::vector<uint64_t> chunkSizes;
    uint64_t rowCursor = 0;
    bool initialized = false;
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

    PredicateTables* getTables() const { return tables; }

private:
    // Gives the task its next unit; false when none is left.
    bool takeUnit(ChunkScanState& state, GlobalChunkScanState& global) const;

    PredicateTables* tables;
    ScanSource source;
};

} // namespace zelkor
