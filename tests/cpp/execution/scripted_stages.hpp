#pragma once

// Stages whose answers follow a script and which write every call into a shared log, so tests can compare
// the calls a pipeline made with the calls it should have made.
//
// Chunk tags: a source's k-th chunk of a task carries the tag k in every row; an operator's j-th output for
// one input carries input tag * 10 + j. A chunk of 0 rows shows as "_".

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "execution/physical_atom.hpp"

namespace zelkor::testing_support {

// Every stage's calls, in the order they happened, across threads.
class CallLog {
public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> snapshot() const {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }
    // Position of the first entry equal to `entry`; entries.size() when absent.
    uint64_t firstIndexOf(const std::string& entry) const {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t i = 0;
        while (i < entries.size() && entries[i] != entry) {
            i++;
        }
        return i;
    }
    uint64_t countOf(const std::string& entry) const {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t n = 0;
        for (const std::string& e : entries) {
            n += e == entry ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex lock;
    std::vector<std::string> entries;
};

// One answer of a scripted stage and the rows of the chunk it hands on.
struct Step {
    OperatorResultType result;
    uint64_t rows = 1;
};

constexpr Step NEED{OperatorResultType::NEED_MORE_INPUT, 1};
constexpr Step MORE{OperatorResultType::HAVE_MORE_OUTPUT, 1};
constexpr Step DONE{OperatorResultType::FINISHED, 0};

inline std::vector<LogicalType> tagTypes() { return {LogicalType(LogicalTypeId::BIGINT)}; }

inline int64_t tagValue(const DataChunk& chunk) {
    return chunk.count == 0 ? 0 : FlatVector::getData<int64_t>(chunk.columns[0])[0];
}

inline std::string tagText(const DataChunk& chunk) { return chunk.count == 0 ? "_" : std::to_string(tagValue(chunk)); }

// Fresh buffers every time: a chunk handed downstream is never written again.
inline void fillTagged(DataChunk& chunk, int64_t tag, uint64_t rows) {
    chunk.reset();
    int64_t* data = FlatVector::getData<int64_t>(chunk.columns[0]);
    for (uint64_t r = 0; r < rows; r++) {
        data[r] = tag;
    }
    chunk.count = rows;
}

inline Step scriptStep(const std::vector<Step>& script, uint64_t position, Step afterEnd) {
    return position < script.size() ? script[position] : afterEnd;
}

// Waits until `parties` threads have arrived; false when the generous hang guard ran out first.
class Rendezvous {
public:
    explicit Rendezvous(uint64_t parties) : parties(parties) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> guard(lock);
        arrived++;
        changed.notify_all();
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return arrived >= parties; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    uint64_t parties;
    uint64_t arrived = 0;
};

// Aborts the test binary when a scope that must end does not end in time: a hang becomes a failure.
class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds limit = std::chrono::seconds(60)) {
        watcher = std::thread([this, limit] {
            std::unique_lock<std::mutex> guard(lock);
            if (!changed.wait_for(guard, limit, [this] { return done; })) {
                std::fprintf(stderr, "hang guard: scope did not end in time\n");
                std::abort();
            }
        });
    }
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        changed.notify_all();
        watcher.join();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread watcher;
};

// Spins until the monotonic clock has advanced, so a timed call measures more than zero.
inline void spinAtLeastOneMicrosecond() {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(1)) {
    }
}

class ScriptedSource : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        uint64_t position = 0;
        int64_t produced = 0;
    };
    struct Global : GlobalPhysicalAtomState {
        std::atomic<uint64_t> tasksStarted{0};
        std::atomic<uint64_t> finalizeCount{0};
    };

    // Every task walks the same script; past its end the source answers FINISHED.
    ScriptedSource(CallLog* log, std::string label, std::vector<Step> script, uint64_t units = 1)
        : PhysicalAtom(tagTypes()), log(log), label(std::move(label)), script(std::move(script)), units(units) {}

    // Runs on the first getData of every task, before its answer.
    std::function<void()> onTaskStart;

    OperatorResultType getData(ThreadContext& context, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState& globalState) const override {
        context.profiler.startPhysicalAtom(*this);
        auto& own = static_cast<State&>(state);
        if (own.position == 0) {
            static_cast<Global&>(globalState).tasksStarted++;
            log->add(label + ".start");
            if (onTaskStart) {
                onTaskStart();
            }
        }
        Step step = scriptStep(script, own.position++, DONE);
        if (step.result == OperatorResultType::FINISHED) {
            output.count = 0;
            log->add(label + ">F");
        } else {
            fillTagged(output, ++own.produced, step.rows);
            log->add(label + ">" + tagText(output));
        }
        context.profiler.endPhysicalAtom(output);
        return step.result;
    }
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override {
        context.profiler.startPhysicalAtom(*this);
        static_cast<Global&>(globalState).finalizeCount++;
        log->add(label + ".finalize");
        context.profiler.endPhysicalAtomFinalize();
    }
    uint64_t getMaxThreads() const override { return units; }
    bool isSource() const override { return true; }
    std::string getName() const override { return "SCRIPTED_SOURCE"; }
    std::string toString() const override { return label; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override { return std::make_unique<Global>(); }

private:
    CallLog* log;
    std::string label;
    std::vector<Step> script;
    uint64_t units;
};

class ScriptedOperator : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        uint64_t position = 0;
        int64_t callForInput = 0;
    };

    // Answers follow the script over all calls of a task.
    ScriptedOperator(CallLog* log, std::string label, std::vector<Step> script = {})
        : PhysicalAtom(tagTypes()), log(log), label(std::move(label)), script(std::move(script)) {}

    OperatorResultType execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                               PhysicalAtomState& state) const override {
        context.profiler.startPhysicalAtom(*this);
        auto& own = static_cast<State&>(state);
        // Past the script it passes its input's row count on.
        Step step = scriptStep(script, own.position++, Step{OperatorResultType::NEED_MORE_INPUT, input.count});
        if (step.result == OperatorResultType::FINISHED) {
            output.count = 0;
        } else {
            fillTagged(output, tagValue(input) * 10 + own.callForInput, step.rows);
        }
        own.callForInput = step.result == OperatorResultType::HAVE_MORE_OUTPUT ? own.callForInput + 1 : 0;
        log->add(label + " " + tagText(input) + ">" +
                 (step.result == OperatorResultType::FINISHED ? std::string("F") : tagText(output)));
        context.profiler.endPhysicalAtom(output);
        return step.result;
    }
    std::string getName() const override { return "SCRIPTED_OPERATOR"; }
    std::string toString() const override { return label; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }

private:
    CallLog* log;
    std::string label;
    std::vector<Step> script;
};

class ScriptedSink : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        uint64_t position = 0;
        uint64_t rows = 0;
    };
    struct Global : GlobalPhysicalAtomState {
        std::mutex lock;
        uint64_t combines = 0;
        uint64_t rows = 0;
        // What finalize found: every task's combine must be visible by then.
        uint64_t combinesAtFinalize = 0;
        uint64_t rowsAtFinalize = 0;
        uint64_t finalizeCount = 0;
    };
    enum class Failure { NONE, IN_FINALIZE, IN_GET_STATE };

    ScriptedSink(CallLog* log, std::string label, std::vector<Step> script = {}, Failure failure = Failure::NONE)
        : PhysicalAtom(tagTypes()), log(log), label(std::move(label)), script(std::move(script)), failure(failure) {}

    OperatorResultType sink(ThreadContext& context, DataChunk& input, PhysicalAtomState& state,
                            GlobalPhysicalAtomState&) const override {
        context.profiler.startPhysicalAtom(*this);
        auto& own = static_cast<State&>(state);
        Step step = scriptStep(script, own.position++, NEED);
        own.rows += input.count;
        log->add(label + "<" + tagText(input));
        context.profiler.endPhysicalAtom(input);
        return step.result;
    }
    void combine(ThreadContext& context, PhysicalAtomState& state,
                 GlobalPhysicalAtomState& globalState) const override {
        context.profiler.startPhysicalAtom(*this);
        auto& global = static_cast<Global&>(globalState);
        {
            std::lock_guard<std::mutex> guard(global.lock);
            global.combines++;
            global.rows += static_cast<State&>(state).rows;
        }
        log->add(label + ".combine");
        context.profiler.endPhysicalAtomCombine();
    }
    void finalize(ThreadContext& context, GlobalPhysicalAtomState& globalState) const override {
        context.profiler.startPhysicalAtom(*this);
        if (failure == Failure::IN_FINALIZE) {
            ErrorHandler::errorGeneric("scripted sink " + label + " failed to finalize");
        }
        auto& global = static_cast<Global&>(globalState);
        {
            std::lock_guard<std::mutex> guard(global.lock);
            global.combinesAtFinalize = global.combines;
            global.rowsAtFinalize = global.rows;
            global.finalizeCount++;
        }
        spinAtLeastOneMicrosecond();
        log->add(label + ".finalized");
        context.profiler.endPhysicalAtomFinalize();
    }
    bool isSink() const override { return true; }
    std::string getName() const override { return "SCRIPTED_SINK"; }
    std::string toString() const override { return label; }
    std::unique_ptr<PhysicalAtomState> getState() const override {
        if (failure == Failure::IN_GET_STATE) {
            ErrorHandler::errorGeneric("scripted sink " + label + " has no state");
        }
        return std::make_unique<State>();
    }
    std::unique_ptr<GlobalPhysicalAtomState> getGlobalState() const override { return std::make_unique<Global>(); }

private:
    CallLog* log;
    std::string label;
    std::vector<Step> script;
    Failure failure;
};

} // namespace zelkor::testing_support
