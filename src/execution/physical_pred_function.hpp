#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "execution/physical_atom.hpp"
#include "function/function.hpp"

namespace zelkor {

class ClientContext;

// Per-task state: the operator data that init returned, and the source's reused buffer.
class PredFunctionState : public PhysicalAtomState {
public:
    explicit PredFunctionState(std::unique_ptr<FunctionOperatorData> operatorData)
        : operatorData(std::move(operatorData)) {}

    bool initialized = false;
    DataChunk buffer;
    std::unique_ptr<FunctionOperatorData> operatorData;
};

// An external atom in a pipeline, as source (getData), operator (execute) or sink (sink, combine, finalize).
// Adds no logic of its own: it owns the bind data and calls the function's callbacks with the right chunks.
class PhysicalPredFunction : public PhysicalAtom {
public:
    // Sources and in-pipeline operators. Takes over both position lists and the bind data.
    PhysicalPredFunction(ClientContext& context, const std::vector<LogicalType>& types,
                         std::vector<uint64_t>& projectedColumns, std::vector<uint64_t>& selectedColumns,
                         PredFunction* function, std::unique_ptr<FunctionData>& bindData);
    // Sinks: the projected positions name the input columns handed to the function.
    PhysicalPredFunction(ClientContext& context, const std::vector<LogicalType>& types,
                         std::vector<uint64_t>& projectedColumns, PredFunction* function,
                         std::unique_ptr<FunctionData>& bindData);

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override;
    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override;
    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState& globalState) const override;
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override;
    void combine(ThreadContext& context, PhysicalAtomState& state, GlobalPhysicalAtomState& globalState) const override;
    // Raises when the function cannot start a rule (it has no getMaxThread).
    uint64_t getMaxThreads() const override;
    uint64_t getTaskCount(uint64_t workers) const override;
    bool isSource() const override { return true; }
    bool isSink() const override { return true; }
    std::string getName() const override { return "PHYSICAL_PRED_FUNCTION"; }
    std::string toString() const override;
    std::unique_ptr<PhysicalAtomState> getState() const override;
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override;

    const PredFunction& getFunction() const { return *function; }
    const FunctionData* getBindData() const { return bindData.get(); }

private:
    ClientContext& clientContext;
    // Kept alive by the registry's cache for the engine's lifetime.
    PredFunction* function;
    std::unique_ptr<FunctionData> bindData;
};

} // namespace zelkor
