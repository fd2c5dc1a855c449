#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "execution/physical_atom.hpp"

namespace zelkor {

// One pipeline: a source, operators and a sink, with the pipeline's shared states and the counters through
// which the scheduler follows its tasks. Lives for one evaluation pass.
class PhysicalRule {
public:
    // Takes over the three owners (the caller's are left empty). The sink's global state is made before the
    // source's.
    PhysicalRule(std::unique_ptr<PhysicalAtom>& source, std::unique_ptr<PhysicalAtom>& sink,
                 std::vector<std::unique_ptr<PhysicalAtom>>& operators, uint64_t priority);
    PhysicalRule(const PhysicalRule&) = delete;
    PhysicalRule& operator=(const PhysicalRule&) = delete;

    uint64_t getPriority() const { return priority; }
    void setPriority(uint64_t newPriority) { priority = newPriority; }
    uint64_t getSourceMaxThreads() const { return source->getMaxThreads(); }
    uint64_t getSourceTaskCount(uint64_t workers) const { return source->getTaskCount(workers); }

    // Makes the pipeline ready to run once more over what its stages read now: fresh shared states, no task
    // completed. Its stages keep no pass of their own, so a recursion whose plan does not change runs the same
    // pipeline every pass instead of planning and building it anew. No task of it may be running.
    void reset();
    // Marks a pipeline that will be reset and run again, whose one-task runs may keep their executor.
    void setReusable() { reusable = true; }
    bool isReusable() const { return reusable; }

    // Every finished task adds one, and so does the finalization.
    void incrementCompleted() { completedCount.fetch_add(1); }
    uint64_t getCompletedCount() const { return completedCount.load(); }
    bool isFinalized() const { return finalized.load(std::memory_order_acquire); }
    void setFinalized() { finalized.store(true, std::memory_order_release); }

    // Source, each operator, sink.
    std::vector<PhysicalAtom*> getPhysicalAtoms() const;
    // Operators only.
    uint64_t getPhysicalAtomsSize() const { return operators.size(); }
    // "sink :- source, op0, op1".
    std::string toString() const;

    const PhysicalAtom& getSource() const { return *source; }
    const PhysicalAtom& getSink() const { return *sink; }
    const PhysicalAtom& getOperator(uint64_t index) const { return *operators[index]; }
    GlobalPhysicalAtomState& getSourceGlobalState() const { return *sourceGlobalState; }
    GlobalPhysicalAtomState& getSinkGlobalState() const { return *sinkGlobalState; }

private:
    std::unique_ptr<PhysicalAtom> source;
    std::unique_ptr<PhysicalAtom> sink;
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    std::unique_ptr<GlobalPhysicalAtomState> sourceGlobalState;
    std::unique_ptr<GlobalPhysicalAtomState> sinkGlobalState;
    uint64_t priority;
    std::atomic<uint64_t> completedCount{0};
    std::atomic<bool> finalized{false};
    bool reusable = false;
};

// Runs one task of a pipeline on one worker: pulls chunks from the source and pushes each through the
// operators into the sink. A finalization task uses a fresh executor and calls only finalize.
class PhysicalRuleExecutor {
public:
    // The context is not owned; it outlives the executor.
    PhysicalRuleExecutor(std::shared_ptr<PhysicalRule> pipeline, ThreadContext* context);
    PhysicalRuleExecutor(const PhysicalRuleExecutor&) = delete;
    PhysicalRuleExecutor& operator=(const PhysicalRuleExecutor&) = delete;

    // Every state and chunk of the task; each step makes only what is still missing.
    void initialize();
    void initializeStates();
    void initializeChunks();

    // Runs the task: source until FINISHED, one combine, completed count + 1. Makes what initialize has not.
    void execute();
    // Pushes chunk 0 through the operators into the sink, draining the operator nearest the sink first.
    void executePush();
    OperatorResultType fetchFromSource(DataChunk& chunk);
    // Finalizes the pipeline once; later calls do nothing.
    void finalize();
    // Readies a finished executor to run its pipeline again after the pipeline's reset: the source's and sink's
    // states are made anew, while the operators' states and the chunks between the stages, which a finished run
    // leaves at rest, are kept, so a pass of a reused pipeline allocates none of them.
    void restart();

    bool isFinished() const { return finished; }
    // Finished because its source ran out, not because a stage ended the run early (which may leave an
    // operator's state mid-input).
    bool ranToSourceEnd() const { return finished && sourceResult == OperatorResultType::FINISHED; }
    const PhysicalRule& getPipeline() const { return *pipeline; }
    // Owners of the pipeline, this executor included.
    long getPipelineShares() const { return pipeline.use_count(); }

private:
    // The source's and sink's states and the source's output chunk.
    void initializeEnds();
    // The chunks let go of what they read, so that a stage keeping a buffer for its next run (a scan's chunk)
    // finds it unshared then.
    void releaseChunks();

    ThreadContext* context;
    std::shared_ptr<PhysicalRule> pipeline;
    std::vector<std::unique_ptr<PhysicalAtomState>> operatorStates;
    // Chunk 0 takes the source's output, chunk i + 1 operator i's; the sink reads the last one.
    std::vector<std::unique_ptr<DataChunk>> chunks;
    std::unique_ptr<PhysicalAtomState> sourceState;
    std::unique_ptr<PhysicalAtomState> sinkState;
    std::vector<OperatorResultType> operatorResults;
    OperatorResultType sinkResult = OperatorResultType::NEED_MORE_INPUT;
    OperatorResultType sourceResult = OperatorResultType::NEED_MORE_INPUT;
    bool finished = false;
    // Operators that still have output for their current input; kept here so a push allocates nothing.
    std::vector<uint64_t> pending;
};

} // namespace zelkor
