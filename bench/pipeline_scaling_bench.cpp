// Scaling of whole pipelines over the worker count: a 10M-row scan -> assignment -> filter -> store pipeline, and
// a row-layout hash join of a 10M-row probe side against a 1M-row build side. Rows per second are reported as
// counters; compare the 1-worker and 8-worker lines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/physical_chunk_output.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_expression.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "execution/physical_rule.hpp"
#include "execution/scheduler.hpp"
#include "execution/task_executor.hpp"

using namespace zelkor;

namespace {

const LogicalType BIG(LogicalTypeId::BIGINT);

ClientContext& benchContext() {
    static ClientContext context(std::make_unique<Schema>("pipeline_bench"));
    return context;
}

// rows rows of (i, i % modulo + 1) in full 1024-row chunks.
std::unique_ptr<PredicateTables> makePredicate(const char* name, uint64_t rows, int64_t modulo) {
    auto tables = std::make_unique<PredicateTables>(&benchContext(), name, 2);
    tables->types = {BIG, BIG};
    for (uint64_t first = 0; first < rows; first += STANDARD_VECTOR_SIZE) {
        DataChunk chunk;
        chunk.initialize(std::vector<LogicalType>{BIG, BIG});
        uint64_t n = std::min<uint64_t>(STANDARD_VECTOR_SIZE, rows - first);
        auto* a = FlatVector::getData<int64_t>(chunk.columns[0]);
        auto* b = FlatVector::getData<int64_t>(chunk.columns[1]);
        for (uint64_t i = 0; i < n; i++) {
            a[i] = static_cast<int64_t>(first + i);
            b[i] = static_cast<int64_t>((first + i) % modulo) + 1;
        }
        chunk.count = n;
        tables->appendInChunkCollection(chunk);
    }
    return tables;
}

PredicateTables& scaledInput() {
    static std::unique_ptr<PredicateTables> tables = makePredicate("scaled_input", 10'000'000, 1'000'000);
    return *tables;
}

std::unique_ptr<PhysicalAtom> scanAll(PredicateTables& tables) {
    std::vector<uint64_t> projected{0, 1};
    std::vector<uint64_t> selected{0, 1};
    return std::make_unique<PhysicalChunkScan>(std::vector<LogicalType>{BIG, BIG}, projected, selected, &tables);
}

class CountingSink : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        uint64_t rows = 0;
    };
    struct Global : GlobalPhysicalAtomState {
        std::atomic<uint64_t> rows{0};
    };
    explicit CountingSink(std::vector<LogicalType> types) : PhysicalAtom(std::move(types)) {}

    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState&) const override {
        context.profiler.startPhysicalAtom(*this);
        static_cast<State&>(state).rows += input.count;
        context.profiler.endPhysicalAtom(input);
        return OperatorResultType::NEED_MORE_INPUT;
    }
    void combine(ThreadContext&, PhysicalAtomState& state, GlobalPhysicalAtomState& global) const override {
        static_cast<Global&>(global).rows += static_cast<State&>(state).rows;
    }
    bool isSink() const override { return true; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override { return std::make_unique<Global>(); }
};

std::shared_ptr<PhysicalRule> pipeline(std::unique_ptr<PhysicalAtom> source, std::unique_ptr<PhysicalAtom> sink,
                                       std::vector<std::unique_ptr<PhysicalAtom>> operators, uint64_t priority) {
    return std::make_shared<PhysicalRule>(source, sink, operators, priority);
}

// Arg: workers. scan (a, b) -> c = a + b -> c > a -> store (a, c) into a plain head.
void BM_ScanAssignFilterStore(benchmark::State& state) {
    PredicateTables& input = scaledInput();
    Scheduler scheduler;
    TaskExecutor executor(scheduler.getQueue(), static_cast<uint64_t>(state.range(0)));
    executor.startThreads();
    uint64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto head = std::make_unique<PredicateTables>(&benchContext(), "scaled_head", 2);
        head->types = {BIG, BIG};
        std::vector<LogicalType> types{BIG, BIG, BIG};
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        Expression assign(Binop::ASSIGN, Operands{{2}, {}}, Operands{{0, 1}, {Operator::ADD}});
        operators.push_back(std::make_unique<PhysicalExpression>(assign, types));
        Expression filter(Binop::GT, Operands{{2}, {}}, Operands{{0}, {}});
        operators.push_back(std::make_unique<PhysicalExpression>(filter, types));
        std::vector<uint64_t> headColumns{0, 2};
        auto output = std::make_unique<PhysicalChunkOutput>(benchContext(), types, headColumns, head.get());
        auto rule = pipeline(scanAll(input), std::move(output), std::move(operators), 0);
        state.ResumeTiming();
        scheduler.scheduleRules({rule});
        state.PauseTiming();
        rows += head->chunkCollection.count;
        scheduler.clearThreadContexts();
        rule.reset();
        head.reset();
        state.ResumeTiming();
    }
    executor.stopThreadsAndJoin();
    if (rows != uint64_t(state.iterations()) * 10'000'000) {
        state.SkipWithError("the pipeline lost rows");
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(state.iterations()) * 10'000'000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanAssignFilterStore)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Arg: threads. The memory traffic of BM_ScanAssignFilterStore without any engine: c = a + b over raw arrays of
// 10M rows, each thread writing its own freshly reused output. Where this stops scaling, the memory bus is full
// and no scheduling can make the pipeline scale further.
void BM_StreamingFloor(benchmark::State& state) {
    const uint64_t rows = 10'000'000;
    const auto threads = static_cast<uint64_t>(state.range(0));
    static std::vector<int64_t> a(rows, 1);
    static std::vector<int64_t> b(rows, 2);
    static std::vector<int64_t> c(rows, 0);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (uint64_t t = 0; t < threads; t++) {
            workers.emplace_back([t, threads] {
                uint64_t first = rows / threads * t;
                uint64_t end = t + 1 == threads ? rows : first + rows / threads;
                for (uint64_t i = first; i < end; i++) {
                    c[i] = a[i] + b[i];
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()) * rows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamingFloor)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Arg: workers. Build a join table over 1M rows (priority 0), then probe it with 10M rows (priority 1).
void BM_RowLayoutJoinPass(benchmark::State& state) {
    PredicateTables& probeSide = scaledInput();
    static std::unique_ptr<PredicateTables> buildSide = makePredicate("join_build", 1'000'000, 1'000'000);
    Scheduler scheduler;
    TaskExecutor executor(scheduler.getQueue(), static_cast<uint64_t>(state.range(0)));
    executor.startThreads();
    uint64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh table each pass: the build is part of what is measured.
        buildSide->resetJoinRLHashTable({0}, {1});
        std::vector<uint64_t> all{0, 1};
        std::vector<uint64_t> allSelected{0, 1};
        auto build = std::make_unique<PhysicalRowLayoutHashJoin>(benchContext(), std::vector<LogicalType>{BIG, BIG},
                                                                 all, allSelected, buildSide.get(),
                                                                 std::vector<uint64_t>{0}, std::vector<uint64_t>{1},
                                                                 PhysicalHashType::BUILD);
        auto buildRule = pipeline(scanAll(*buildSide), std::move(build), {}, 0);
        // probe (a, b) on b == x: output (a, b, y).
        std::vector<LogicalType> types{BIG, BIG, BIG};
        std::vector<uint64_t> projected{2};
        std::vector<uint64_t> selected{1};
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        operators.push_back(std::make_unique<PhysicalRowLayoutHashJoin>(
            benchContext(), types, projected, selected, buildSide.get(), std::vector<uint64_t>{0},
            std::vector<uint64_t>{1}, std::vector<uint64_t>{1}, false));
        auto probeRule = pipeline(scanAll(probeSide), std::make_unique<CountingSink>(types), std::move(operators), 1);
        state.ResumeTiming();
        scheduler.scheduleRules({buildRule, probeRule});
        state.PauseTiming();
        rows += static_cast<CountingSink::Global&>(probeRule->getSinkGlobalState()).rows.load();
        scheduler.clearThreadContexts();
        state.ResumeTiming();
    }
    executor.stopThreadsAndJoin();
    // Keys b run over 1..1M and the build holds 0..1M-1: every probe row but those with b = 1M finds one row.
    if (rows != uint64_t(state.iterations()) * (10'000'000 - 10)) {
        state.SkipWithError("the join lost rows");
    }
    state.counters["probe_rows_per_s"] =
        benchmark::Counter(double(state.iterations()) * 10'000'000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowLayoutJoinPass)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
