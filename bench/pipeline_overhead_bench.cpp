// Cost of scheduling a pass: two priority groups, each one pipeline of a single 1024-row chunk, so the
// measured time is nearly all queueing, waking workers, combining and finalizing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "execution/physical_atom.hpp"
#include "execution/physical_rule.hpp"
#include "execution/scheduler.hpp"
#include "execution/task_executor.hpp"

using namespace zelkor;

namespace {

// Runs tiny source-to-sink pipelines through the real scheduler and worker threads. The source
// hands out one chunk, the sink counts its rows per thread, combine adds those counts to a global
// total, and the benchmark reads that total after each pass. The sum over all passes is checked at
// the end, so a run that drops a chunk is reported as an error.
std::vector<LogicalType> bigintColumn() { return {LogicalType(LogicalTypeId::BIGINT)}; }

class SingleChunkSource : public PhysicalAtom {
public:
    // The flag sits in the state object because getData is const and the source itself stays
    // unchanged.
    struct State : PhysicalAtomState {
        bool produced = false;
    };
    SingleChunkSource() : PhysicalAtom(bigintColumn()) {}

    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState&) const override {
        context.profiler.startPhysicalAtom(*this);
        auto& own = static_cast<State&>(state);
        OperatorResultType result = OperatorResultType::FINISHED;
        output.count = 0;
        // The first call returns a full chunk with NEED_MORE_INPUT, the second an empty one with
        // FINISHED. Only the row count is set; the column values are never filled in, as the sink
        // does not read them.
        if (!own.produced) {
            own.produced = true;
            output.reset();
            output.count = STANDARD_VECTOR_SIZE;
            result = OperatorResultType::NEED_MORE_INPUT;
        }
        context.profiler.endPhysicalAtom(output);
        return result;
    }
    // Each state has its own `produced` flag, so a second thread would emit a second chunk and the
    // row check at the end would fail.
    uint64_t getMaxThreads() const override { return 1; }
    bool isSource() const override { return true; }
    std::string getName() const override { return "BENCH_SINGLE_CHUNK_SOURCE"; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }
};

class CountingSink : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        uint64_t rows = 0;
    };
    // Atomic so that workers combining at the same time do not lose updates. sink itself touches
    // only its thread's State and needs no synchronization.
    struct Global : GlobalPhysicalAtomState {
        std::atomic<uint64_t> rows{0};
    };
    CountingSink() : PhysicalAtom(bigintColumn()) {}

    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState&) const override {
        context.profiler.startPhysicalAtom(*this);
        static_cast<State&>(state).rows += input.count;
        context.profiler.endPhysicalAtom(input);
        return OperatorResultType::NEED_MORE_INPUT;
    }
    void combine(ThreadContext& context, PhysicalAtomState& state, GlobalPhysicalAtomState& global) const override {
        context.profiler.startPhysicalAtom(*this);
        static_cast<Global&>(global).rows += static_cast<State&>(state).rows;
        context.profiler.endPhysicalAtomCombine();
    }
    void finalize(ThreadContext& context, GlobalPhysicalAtomState&) const override {
        context.profiler.startPhysicalAtom(*this);
        context.profiler.endPhysicalAtomFinalize();
    }
    bool isSink() const override { return true; }
    std::string getName() const override { return "BENCH_COUNTING_SINK"; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override { return std::make_unique<Global>(); }
};

// The three parts are named variables because a unique_ptr cannot be copied: the PhysicalRule
// constructor has to take them by reference.
std::shared_ptr<PhysicalRule> singleChunkPipeline(uint64_t priority) {
    std::unique_ptr<PhysicalAtom> source = std::make_unique<SingleChunkSource>();
    std::unique_ptr<PhysicalAtom> sink = std::make_unique<CountingSink>();
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    return std::make_shared<PhysicalRule>(source, sink, operators, priority);
}

// Arg: worker threads. Pipelines are planned anew for every pass, as the engine does.
void BM_PassOverhead(benchmark::State& state) {
    Scheduler scheduler;
    TaskExecutor executor(scheduler.getQueue(), static_cast<uint64_t>(state.range(0)));
    executor.startThreads();
    uint64_t rows = 0;
    for (auto _ : state) {
        // The differing priorities put the two pipelines into separate groups, so a pass covers
        // the hand-over from one group to the next.
        std::vector<std::shared_ptr<PhysicalRule>> pass = {singleChunkPipeline(0), singleChunkPipeline(1)};
        scheduler.scheduleRules(pass);
        // Reads the sink of the second pipeline only, which adds N rows per pass. The total has to
        // be fetched while `pass` still holds the rule.
        rows += static_cast<CountingSink::Global&>(pass[1]->getSinkGlobalState()).rows.load();
        scheduler.clearThreadContexts();
    }
    // The workers are stopped and joined before the total is judged and before the executor and
    // scheduler go out of scope.
    executor.stopThreadsAndJoin();
    if (rows != uint64_t(state.iterations()) * STANDARD_VECTOR_SIZE) {
        state.SkipWithError("a pass lost rows");
    }
    state.counters["passes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Nine repetitions are summarized as mean, median and deviation, and the single results are not
// printed.
BENCHMARK(BM_PassOverhead)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

} // namespace
