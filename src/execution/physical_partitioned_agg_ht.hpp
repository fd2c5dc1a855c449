#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "execution/physical_atom.hpp"
#include "hashtable/aggregate_hash_table.hpp"
#include "hashtable/partitioned_agg_ht.hpp"

namespace zelkor {

class AggregateFunction;
class PredicateTables;

class PartitionedAggState : public PhysicalAtomState {
public:
    // Sink: the task's own groups, folded into the shared table when the task ends.
    std::unique_ptr<AggregatePRLHashTable> localTable;
    // Sink of a distinct aggregate: the task's rows, handed to the shared table when the task ends.
    PendingAggregateRows pendingRows;
    // Source and scan mode: the next group position to read.
    uint64_t position = 0;
    // Source: groups left of the range this task claimed.
    int64_t remaining = 0;
    // Scan mode: the group of groupChunk to pair with the input next.
    uint64_t cursor = 0;
    DataChunk groupChunk;
    DataChunk resultChunk;
    bool exhausted = false;
    bool chunksReady = false;
};

class GlobalPartitionedAggState : public GlobalPhysicalAtomState {
public:
    PartitionedAggHT* aggTable = nullptr;
    std::mutex mutex;
    uint64_t groupCount = 0;
    uint64_t nextPosition = 0;
};

// Every aggregate runs through this operator: as the sink of the aggregate rule it fills the predicate's
// partitioned aggregate table; as a source it scans the groups with their aggregate values; inside a pipeline it
// adds the aggregate values of each row's group (probe mode) or pairs every row with every group (scan mode).
class PhysicalPartitionedAggHT : public PhysicalAtom {
public:
    enum class Role : uint8_t { IN_PIPELINE = 0, SINK = 1, SOURCE = 3 };

    // Sink: group and payload columns index the projected input. With storedInput, the input chunks are a stored
    // relation's own columns, unchanged during the pass: a distinct aggregate then refers to their rows instead of
    // copying them.
    PhysicalPartitionedAggHT(const ClientContext& context, const std::vector<LogicalType>& types,
                             std::vector<uint64_t> projected, std::vector<uint64_t> selected, PredicateTables* tables,
                             std::vector<uint64_t> groupColumns, std::vector<uint64_t> payloadColumns,
                             std::vector<AggregateFunction*> aggregates, bool storedInput = false);
    // In-pipeline. Probe mode: groupColumns are the input's key columns in the table's group order. Scan mode:
    // the output positions of the group columns. Output column projected[j] receives aggregate payloadColumns[j].
    PhysicalPartitionedAggHT(const ClientContext& context, const std::vector<LogicalType>& types,
                             std::vector<uint64_t> projected, std::vector<uint64_t> selected,
                             std::vector<uint64_t> groupColumns, std::vector<uint64_t> payloadColumns,
                             PartitionedAggHT* table, bool scanMode);
    // Source: output column groupColumns[i] receives group column i, projected[j] aggregate payloadColumns[j].
    PhysicalPartitionedAggHT(const ClientContext& context, const std::vector<LogicalType>& types,
                             std::vector<uint64_t> projected, std::vector<uint64_t> groupColumns,
                             std::vector<uint64_t> payloadColumns, PartitionedAggHT* table);

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override;
    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override;
    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState& globalState) const override;
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override;
    void combine(ThreadContext& context, PhysicalAtomState& state, GlobalPhysicalAtomState& globalState) const override;
    uint64_t getMaxThreads() const override;
    bool isSource() const override;
    bool isSink() const override;
    std::string getName() const override;
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override;

    OperatorResultType executeScanMode(ThreadContext& context, DataChunk& input, DataChunk& output,
                                       PhysicalAtomState& state) const;

    PartitionedAggHT* getTable() const { return aggTable; }
    // A reader names this rule when an aggregate value it reads cannot be given (a "#sum" that overflows).
    void setRuleText(std::string text) { ruleText = std::move(text); }
    // The variable the rule's "#sum" adds up, for the advice when a group's missing values make it overflow.
    void setSummedVariable(std::string name) { summedVariable = std::move(name); }

private:
    void readerSetup();
    // Runs a read of aggregate values, turning an overflowing "#sum" into the user's error naming the rule.
    template <class F> auto readAggregates(F&& read) const;
    void prepareChunks(PartitionedAggState& state) const;
    OperatorResultType executeProbe(DataChunk& input, DataChunk& output) const;
    // The partitioned table the sink fills.
    PartitionedAggHT* sinkTable() const;

    const ClientContext& context;
    PredicateTables* tables = nullptr;
    PartitionedAggHT* aggTable = nullptr;
    std::vector<uint64_t> groupColumns;
    std::vector<LogicalType> groupTypes;
    // Probe mode: the table's group types, when a probe key column has another type (its keys are converted).
    std::vector<LogicalType> convertedKeyTypes;
    std::vector<uint64_t> payloadColumns;
    std::vector<LogicalType> payloadTypes;
    std::vector<AggregateFunction*> aggregates;
    std::vector<LogicalType> resultTypes;
    Role role;
    bool scanMode = false;
    std::string ruleText;
    std::string summedVariable;
    bool storedInput = false;
};

} // namespace zelkor
