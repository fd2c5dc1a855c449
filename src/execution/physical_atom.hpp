#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/types.hpp"
#include "execution/profiler.hpp"

namespace zelkor {

class ClientContext;

// How a stage's call steers the pipeline executor.
enum class OperatorResultType : uint8_t {
    // execute: the input is used up; getData/sink: a chunk was produced or taken.
    NEED_MORE_INPUT = 0,
    // execute: call again with the same input once the output has been consumed; getData: more may follow.
    HAVE_MORE_OUTPUT = 1,
    // The task's run of the pipeline stops; from getData the output chunk is not passed on.
    FINISHED = 2
};

// A stage's state within one task; touched by that task's thread only.
class PhysicalAtomState {
public:
    virtual ~PhysicalAtomState() = default;
};

// A pipeline's state shared by all its tasks (source and sink only); derived states lock their own fields.
class GlobalPhysicalAtomState {
public:
    virtual ~GlobalPhysicalAtomState() = default;

    // Hands out the next unit of work: consecutive pieces from `cursor` on holding at most 4096 rows together
    // (always at least one piece). Returns false, changing nothing, when no piece is left. Callers sharing the
    // cursor hold their state's lock around the call.
    static bool getNextBucket(uint64_t& start, uint64_t& end, uint64_t& cursor, const std::vector<uint64_t>& sizes);
};

// Rows a unit of work may hold when its pieces are joined.
constexpr uint64_t UNIT_ROW_LIMIT = 4096;

// The context of one task: every stage call of the task receives it and times itself on its profiler.
class ThreadContext {
public:
    // The engine's context is not owned and may be null where no engine runs the pass. Stages are timed when
    // there is no engine or the engine asks for profiles.
    explicit ThreadContext(ClientContext* clientContext);

    ClientContext* getClientContext() const { return clientContext; }

    PhysicalAtomProfiler profiler;

private:
    ClientContext* clientContext;
};

// One stage of a pipeline: a source (getData), an operator (execute) or a sink (sink, combine, finalize).
// Stages are shared read-only by all tasks of a pipeline; whatever changes lives in the states they create.
class PhysicalAtom {
public:
    explicit PhysicalAtom(std::vector<LogicalType> types);
    // Takes over both position lists, leaving the caller's lists empty. Every projected position must be below
    // the number of types.
    PhysicalAtom(std::vector<LogicalType> types, std::vector<uint64_t>&& projectedColumns,
                 std::vector<uint64_t>&& selectedColumns);
    PhysicalAtom(const PhysicalAtom&) = delete;
    PhysicalAtom& operator=(const PhysicalAtom&) = delete;
    virtual ~PhysicalAtom() = default;

    virtual OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                       PhysicalAtomState& state) const;
    virtual OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                                       GlobalPhysicalAtomState& globalState) const;
    virtual OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                                    GlobalPhysicalAtomState& globalState) const;
    virtual void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const;
    virtual void combine(ThreadContext& context, PhysicalAtomState& state, GlobalPhysicalAtomState& globalState) const;
    // For a source: the number of units of work it splits into.
    virtual uint64_t getMaxThreads() const;
    // For a source: the number of tasks its pipeline gets when `workers` threads run them (its units).
    virtual uint64_t getTaskCount(uint64_t workers) const;
    virtual void setMaxThreads(uint64_t maxThreads) const;
    virtual bool isSource() const;
    virtual bool isSink() const;
    virtual std::string getName() const;
    virtual std::string toString() const;
    virtual std::unique_ptr<PhysicalAtomState> getState() const;
    virtual std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const;
    // Makes a state this stage made ready for another run of its pipeline, in place and keeping what it
    // allocated (a recursion runs a kept pipeline every pass); false when it cannot, and a new one is made.
    virtual bool resetState(PhysicalAtomState& state) const;
    virtual bool resetGlobalState(GlobalPhysicalAtomState& globalState) const;

    const std::vector<LogicalType>& getTypes() const { return types; }
    const std::vector<uint64_t>& getSelectedColumns() const { return selectedColumns; }
    const std::vector<uint64_t>& getProjectedColumns() const { return projectedColumns; }
    const std::vector<LogicalType>& getProjectedTypes() const { return projectedTypes; }
    // Unique over the process's lifetime; profiles are keyed by it.
    uint64_t getId() const { return id; }

    // Views of the input's selected (projected) columns; no row is copied.
    DataChunk selectColumns(const DataChunk& input) const;
    DataChunk projectColumns(const DataChunk& input) const;

protected:
    std::vector<LogicalType> types;
    std::vector<uint64_t> selectedColumns;
    std::vector<uint64_t> projectedColumns;
    std::vector<LogicalType> projectedTypes;

private:
    uint64_t id;
};

} // namespace zelkor
