// Semi-naive recursion: transitive closure over a chain of N nodes (N(N-1)/2 facts), left- and right-linear,
// with 1 and 8 workers; and the cost of rewriting and planning one rule.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/planner.hpp"
#include "engine/zelkor_db.hpp"
#include "parser/parser_input_director.hpp"

using namespace zelkor;

namespace {

std::string chain(uint64_t nodes) {
    std::string text;
    for (uint64_t i = 0; i + 1 < nodes; i++) {
        text += "edge(" + std::to_string(i) + "," + std::to_string(i + 1) + "). ";
    }
    return text;
}

std::unique_ptr<ZelkorDB> engine(uint64_t threads) {
    auto db = std::make_unique<ZelkorDB>(std::make_unique<Schema>("default"));
    std::string count = std::to_string(threads);
    const char* argv[] = {"ZelkorDB", "-l", "/dev/null", "-t", count.c_str()};
    db->parseArgs(5, argv);
    return db;
}

// Runs `program` on a fresh engine with `threads` workers per benchmark iteration (only the run is timed) and
// reports the path facts derived, the number of semi-naive iterations and the share of the time spent in the last
// 10% of them.
void runClosure(benchmark::State& state, const std::string& program, uint64_t threads) {
    uint64_t derived = 0;
    double lastTenth = 0;
    uint64_t iterations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = engine(threads);
        state.ResumeTiming();
        db->runFromInputString(program);
        state.PauseTiming();
        derived = db->getSchema()->findPredicateTable("path", 2)->getCount();
        const std::vector<double>& seconds = db->getIterationSeconds();
        iterations = seconds.size();
        double total = 0;
        double tail = 0;
        for (uint64_t i = 0; i < seconds.size(); i++) {
            total += seconds[i];
            if (i >= seconds.size() - seconds.size() / 10) {
                tail += seconds[i];
            }
        }
        lastTenth = total > 0 ? tail / total : 0;
        db.reset();
        state.ResumeTiming();
    }
    state.counters["facts"] = double(derived);
    state.counters["rounds"] = double(iterations);
    state.counters["last_tenth"] = lastTenth;
    state.SetItemsProcessed(int64_t(state.iterations() * derived));
}

// range(0) nodes, range(1) workers, range(2) 0 left-linear / 1 right-linear.
void BM_TransitiveClosureChain(benchmark::State& state) {
    const uint64_t nodes = uint64_t(state.range(0));
    const std::string facts = chain(nodes);
    const std::string rules = state.range(2) == 0 ? "path(X,Y) :- edge(X,Y). path(X,Y) :- path(X,Z), edge(Z,Y)."
                                                  : "path(X,Y) :- edge(X,Y). path(X,Y) :- edge(X,Z), path(Z,Y).";
    runClosure(state, facts + rules, uint64_t(state.range(1)));
}
BENCHMARK(BM_TransitiveClosureChain)
    ->ArgNames({"nodes", "threads", "right"})
    ->Args({2000, 1, 0})
    ->Args({2000, 8, 0})
    ->Args({2000, 1, 1})
    ->Args({2000, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Cost of one semi-naive iteration when it derives a single fact: reachability along a chain of range(0) nodes
// takes one iteration per node. Reported per iteration.
void BM_IterationOverhead(benchmark::State& state) {
    const uint64_t nodes = uint64_t(state.range(0));
    const std::string program = chain(nodes) + "r(0). r(Y) :- r(X), edge(X,Y).";
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = engine(uint64_t(state.range(1)));
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        db->runFromInputString(program);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["us_per_iteration"] = seconds * 1e6 / double(nodes) / double(state.iterations());
}
BENCHMARK(BM_IterationOverhead)
    ->ArgNames({"nodes", "threads"})
    ->Args({2000, 1})
    ->Args({2000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A closure of about 10 million facts: range(2) disjoint chains of range(0) nodes each. Every iteration's delta
// holds one fact per chain still growing, so many short chains give the large deltas that 8 workers can share
// (a source hands its tasks 4096 rows each), and few long chains give many small iterations.
void BM_TransitiveClosureChains(benchmark::State& state) {
    const uint64_t nodes = uint64_t(state.range(0));
    const uint64_t chains = uint64_t(state.range(2));
    std::string facts;
    for (uint64_t c = 0; c < chains; c++) {
        for (uint64_t i = 0; i + 1 < nodes; i++) {
            uint64_t from = c * nodes + i;
            facts += "edge(" + std::to_string(from) + "," + std::to_string(from + 1) + "). ";
        }
    }
    runClosure(state, facts + "path(X,Y) :- edge(X,Y). path(X,Y) :- path(X,Z), edge(Z,Y).",
               uint64_t(state.range(1)));
}
BENCHMARK(BM_TransitiveClosureChains)
    ->ArgNames({"nodes", "threads", "chains"})
    ->Args({630, 1, 50})
    ->Args({630, 8, 50})
    ->Args({200, 1, 500})
    ->Args({200, 8, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Rewrite and plan a 6-atom rule with two builtins and an arithmetic assignment, as one recursive iteration does.
void BM_PlanOneRule(benchmark::State& state) {
    auto db = engine(1);
    db->runFromInputString("a(1,2). b(2,3). c(3,4). d(4,5). e(5,6). f(6,7).");
    const std::string rule = "h(X,W) :- a(X,Y), b(Y,Z), c(Z,U), d(U,V), e(V,T), f(T,S), X < S, S != 3, W = X + S.";
    ParserInputDirector director(1, *db);
    director.parse(rule);
    Rule parsed = std::move(director.getBuilder().getProgram()[0]);
    for (auto _ : state) {
        std::vector<Rule> batch;
        batch.push_back(parsed.clone());
        Planner planner(db.get(), false);
        auto pipelines = planner.plan(batch);
        benchmark::DoNotOptimize(pipelines);
    }
}
BENCHMARK(BM_PlanOneRule)->Unit(benchmark::kMicrosecond);

} // namespace
