#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/vector.hpp"
#include "execution/expression.hpp"
#include "execution/physical_atom.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "hashtable/join_hash_table.hpp"

namespace zelkor {

class PredicateTables;

class HashJoinState : public PhysicalAtomState, public ProbeKeys {
public:
    JoinHashTable* table = nullptr;
    // Probe cursor within the current input; (0, 0) between inputs.
    uint64_t bucketOffset = 0;
    uint64_t probeRow = 0;
    // The input's key types that keys were set up for; set up again when an input's differ.
    std::vector<LogicalType> probeTypes;
    // What the table probes, made once per input: the keys in the table's types (columns 0..k-1), then the
    // input's columns, both over the rows whose keys convert exactly; the conditions renumbered to match.
    DataChunk probeChunk;
    Vector buckets{LogicalType(LogicalTypeId::UBIGINT), STANDARD_VECTOR_SIZE};
    std::vector<JoinCondition> conditions;
};

class HashJoinGlobalState : public GlobalPhysicalAtomState {
public:
    JoinHashTable* table = nullptr;
    bool sizesReady = false;
    std::mutex mutex;
    uint64_t cursor = 0;
    std::vector<uint64_t> bucketSizes;
};

// The hash join over a bucketed join table, in three roles: the build sink hands the build predicate's rows to
// the table, the scan source copies them bucket by bucket in parallel units, and the probe operator pairs each
// input chunk with the ready table under its join conditions.
class PhysicalHashJoin : public PhysicalAtom {
public:
    // Probe form; the conditions are taken over. Conditions compare an input column (left chain's first column)
    // with a build column (right chain's first column); an "==" over every (probeKeys[i], keys[i]) leads them.
    PhysicalHashJoin(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                     std::vector<uint64_t>& selectedColumns, PredicateTables* tables, std::vector<uint64_t> keys,
                     std::vector<uint64_t> payloads, std::vector<uint64_t> probeKeys,
                     std::vector<Expression>& conditions);
    // Build and scan forms.
    PhysicalHashJoin(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                     std::vector<uint64_t>& selectedColumns, PredicateTables* tables, std::vector<uint64_t> keys,
                     std::vector<uint64_t> payloads, PhysicalHashType hashType);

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

    JoinHashTable* getTable() const { return table; }
    const std::vector<JoinCondition>& getJoinConditions() const { return joinConditions; }

private:
    // Rows of each bucket, from the directory the build's finalization made.
    std::vector<uint64_t> readBucketSizes() const;
    // Prepares a fresh input's keys, probe chunk and buckets.
    void startInput(HashJoinState& state, DataChunk& input) const;

    PredicateTables* tables;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> payloads;
    std::vector<uint64_t> probeKeys;
    std::vector<Expression> conditions;
    PhysicalHashType hashType;
    // Looked up once, on the planning thread.
    JoinHashTable* table = nullptr;
    // What the probe evaluates: "==" over every key pair first, then the remaining conditions.
    std::vector<JoinCondition> joinConditions;
};

} // namespace zelkor
