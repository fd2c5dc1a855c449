/*
 * Lets a test join stages into a PhysicalRule and run it through the Scheduler and TaskExecutor.
 * Tasks of a ChunkListSource share one atomic counter, from which each claims the list of chunks
 * it delivers. runPass returns after the workers have been joined, so the calling thread can then
 * read the results.
 */
#pragma once

// Runs hand-assembled pipelines on real workers, and a source that hands out prepared chunks, one list per task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "execution/physical_atom.hpp"
#include "execution/physical_rule.hpp"
#include "execution/scheduler.hpp"
#include "execution/scripted_stages.hpp"
#include "execution/task_executor.hpp"

namespace zelkor::testing_support {

// A source whose task k delivers the chunks of units[k] (by reference), then FINISHED.
class ChunkListSource : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        // -1 means that no unit is claimed yet; next is the position within the claimed one.
        int64_t unit = -1;
        uint64_t next = 0;
    };
    struct Global : GlobalPhysicalAtomState {
        std::atomic<uint64_t> nextUnit{0};
    };

    ChunkListSource(std::vector<LogicalType> types, std::vector<std::vector<std::shared_ptr<DataChunk>>> units)
        : PhysicalAtom(std::move(types)), units(std::move(units)) {}

    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override {
        context.profiler.startPhysicalAtom(*this);
        auto& own = static_cast<State&>(state);
        // A unit is claimed at the first call. With two units, a third task draws number 2, which
        // is past the end, and finishes at once.
        if (own.unit < 0) {
            own.unit = static_cast<int64_t>(static_cast<Global&>(globalState).nextUnit.fetch_add(1));
        }
        // The unit number is checked first, because units[own.unit] must not be read past the end.
        // A unit without chunks finishes the same way.
        if (static_cast<uint64_t>(own.unit) >= units.size() || own.next >= units[own.unit].size()) {
            output.count = 0;
            context.profiler.endPhysicalAtom(output);
            return OperatorResultType::FINISHED;
        }
        // No rows are copied: the output refers to chunks that units keeps alive.
        output.reference(*units[own.unit][own.next++]);
        context.profiler.endPhysicalAtom(output);
        return OperatorResultType::HAVE_MORE_OUTPUT;
    }
    uint64_t getMaxThreads() const override { return units.size(); }
    bool isSource() const override { return true; }
    std::string getName() const override { return "CHUNK_LIST_SOURCE"; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override { return std::make_unique<Global>(); }

private:
    std::vector<std::vector<std::shared_ptr<DataChunk>>> units;
};

inline std::shared_ptr<PhysicalRule> makePipeline(std::unique_ptr<PhysicalAtom> source, std::unique_ptr<PhysicalAtom> sink,
                                                  std::vector<std::unique_ptr<PhysicalAtom>> operators = {},
                                                  uint64_t priority = 0) {
    return std::make_shared<PhysicalRule>(source, sink, operators, priority);
}

// One pass over the pipelines on `threads` workers, as the engine driver runs it.
inline void runPass(const std::vector<std::shared_ptr<PhysicalRule>>& rules, uint64_t threads) {
    // Declared first and so destroyed last: the guard also covers the shutdown of the scheduler
    // and the executor.
    HangGuard guard;
    Scheduler scheduler;
    TaskExecutor executor(scheduler.getQueue(), threads);
    executor.startThreads();
    scheduler.scheduleRules(rules);
    executor.stopThreadsAndJoin();
}

} // namespace zelkor::testing_support
