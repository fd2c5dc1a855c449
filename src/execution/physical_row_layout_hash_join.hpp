#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/selection_vector.hpp"
#include "core/vector.hpp"
#include "execution/physical_atom.hpp"
#include "execution/physical_chunk_scan.hpp"

namespace zelkor {

class PredicateTables;
class RowLayoutJoinHashTable;

// The role of a hash-join stage.
enum class PhysicalHashType : uint8_t { PROBE = 0, BUILD = 1, SCAN = 2 };

// The probe keys of one input, hashed and compared in the table's key types. A probe key of another type is
// converted into it (converted[i], one per key, null when the types agree); only rows whose keys convert without
// changing their value can match, and keyChunk then holds just those rows, exactSel mapping its rows back to
// the input's.
struct ProbeKeys {
    // probeTypes[i] is the type of the input's key column i, keyTypes[i] that of the table's.
    void initializeKeys(const std::vector<LogicalType>& probeTypes, const std::vector<LogicalType>& keyTypes);

    DataChunk keyChunk;
    Vector hashes{LogicalType(LogicalTypeId::HASH), STANDARD_VECTOR_SIZE};
    std::vector<std::unique_ptr<Vector>> converted;
    bool anyConverted = false;
    bool sliced = false;
    SelectionVector exactSel{STANDARD_VECTOR_SIZE};
};

class RowLayoutHashJoinState : public PhysicalAtomState, public ProbeKeys {
public:
    RowLayoutJoinHashTable* table = nullptr;
    // Probe cursor within the current input; (0, 0) between inputs.
    uint64_t chainOffset = 0;
    uint64_t probeRow = 0;
    SelectionVector buildSel{STANDARD_VECTOR_SIZE};
    DataChunk payloadChunk;
    // Anti-join scratch over the converted rows: which input rows found a partner.
    std::vector<bool> matched;
};

class RowLayoutHashJoinGlobalState : public GlobalPhysicalAtomState {
public:
    RowLayoutJoinHashTable* table = nullptr;
};

// An equi-join with a predicate's stored rows through its row-layout join table. The build form (a sink) fills
// the table and indexes it when its pipeline is finalized; the probe form (an operator) appends the payload
// columns of every matching stored row (inner join) or, for a negated atom, keeps the rows without a match.
class PhysicalRowLayoutHashJoin : public PhysicalAtom {
public:
    // Probe form. probeKeys[i] is the input column paired with the predicate's key column keys[i].
    PhysicalRowLayoutHashJoin(const ClientContext& context, const std::vector<LogicalType>& types,
                              std::vector<uint64_t>& projectedColumns, std::vector<uint64_t>& selectedColumns,
                              PredicateTables* tables, std::vector<uint64_t> keys, std::vector<uint64_t> payloads,
                              std::vector<uint64_t> probeKeys, bool negated,
                              std::shared_ptr<RowLayoutJoinHashTable> ownTable = nullptr);
    // Explicit form; the build form for PhysicalHashType::BUILD. Either form uses the predicate's cached table for
    // its columns, or ownTable when given (a table of a recursive predicate's delta, made for one pass).
    PhysicalRowLayoutHashJoin(const ClientContext& context, const std::vector<LogicalType>& types,
                              std::vector<uint64_t>& projectedColumns, std::vector<uint64_t>& selectedColumns,
                              PredicateTables* tables, std::vector<uint64_t> keys, std::vector<uint64_t> payloads,
                              PhysicalHashType hashType, std::shared_ptr<RowLayoutJoinHashTable> ownTable = nullptr);

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override;
    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState& globalState) const override;
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override;
    bool isSink() const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override;

    void executeProbe(RowLayoutHashJoinState& state, DataChunk& input, DataChunk& output) const;
    // Fills keys from the input columns probeColumns (one per key), converted as keys.initializeKeys set up,
    // and hashes them. Shared by the hash joins over both table layouts.
    static void prepareKeys(ProbeKeys& keys, DataChunk& input, const std::vector<uint64_t>& probeColumns);
    void executeExist(RowLayoutHashJoinState& state, DataChunk& input, DataChunk& output) const;

    // The build form of a referencing table: finalize adds the rows a scan with `source` reads (no row reaches
    // the sink), then indexes them.
    // With `rows`, those rows (PhysicalChunkScan::readOnly).
    void referenceStoredRows(ScanSource source, DistinctRows rows = {}) {
        referencesRows = true;
        referencedSource = source;
        referencedRows = std::move(rows);
    }

    RowLayoutJoinHashTable* getTable() const { return table; }
    bool isNegated() const { return negated; }
    PhysicalHashType getHashType() const { return hashType; }

private:
    void lookUpTable();

    const ClientContext& context;
    PredicateTables* tables;
    std::shared_ptr<RowLayoutJoinHashTable> ownTable;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> payloads;
    std::vector<uint64_t> probeKeys;
    PhysicalHashType hashType;
    bool negated = false;
    // Looked up once, on the planning thread; every task's state and the build's global state copy it.
    RowLayoutJoinHashTable* table = nullptr;
    // The predicate's column types: rows of other types are converted before they are stored.
    std::vector<LogicalType> storedTypes;
    bool referencesRows = false;
    ScanSource referencedSource = ScanSource::FULL;
    DistinctRows referencedRows;
};

// The source of a build pipeline whose join table references the predicate's stored rows: the sink's finalize
// reads them in place, so no row is scanned. Shown as the scan it replaces.
class PhysicalStoredRowsScan : public PhysicalChunkScan {
public:
    using PhysicalChunkScan::PhysicalChunkScan;

    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override;
    uint64_t getMaxThreads() const override { return 1; }
};

} // namespace zelkor
