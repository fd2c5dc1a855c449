/*
 * Checks how a PhysicalRuleExecutor drives a source, its operators and a sink, mostly with
 * scripted stages that write their calls into a CallLog, so that a test can compare the order of
 * calls as plain text. A pipeline is built from scripts, run by one or more tasks, and then
 * inspected through the log, the completed count and the sink's global state. execute covers one
 * task up to its combine, while finalize is a separate step after the tasks. The stages get a raw
 * pointer to the log, so the log has to outlive the runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "execution/physical_rule.hpp"
#include "core/error_handler.hpp"
#include "scripted_stages.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// Operators are named op0, op1 and so on in flow order, which is how the expected calls tell them
// apart. An empty sink script lets the sink take chunks until the source ends; an operator whose
// script has run out goes on asking for more input.
std::shared_ptr<PhysicalRule> makePipeline(CallLog& log, std::vector<Step> sourceScript,
                                           std::vector<std::vector<Step>> operatorScripts,
                                           std::vector<Step> sinkScript = {}) {
    // Declared as the base type because the PhysicalRule constructor takes these variables
    // themselves and empties them; a unique_ptr to a derived stage would not bind there.
    std::unique_ptr<PhysicalAtom> source = std::make_unique<ScriptedSource>(&log, "src", std::move(sourceScript));
    std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "sink", std::move(sinkScript));
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    for (uint64_t i = 0; i < operatorScripts.size(); i++) {
        operators.push_back(std::make_unique<ScriptedOperator>(&log, "op" + std::to_string(i), operatorScripts[i]));
    }
    return std::make_shared<PhysicalRule>(source, sink, operators, 0);
}

// Makes a new executor per call, so calling it twice on one pipeline stands for two tasks. It
// stops short of finalize, which leaves the pipeline completed once per task but not finalized.
void runTask(const std::shared_ptr<PhysicalRule>& pipeline, ThreadContext& context) {
    PhysicalRuleExecutor executor(pipeline, &context);
    executor.initialize();
    executor.execute();
    EXPECT_TRUE(executor.isFinished());
}

// In calls, src>1 is the source's first chunk, sink<1 its arrival at the sink, F a finished result
// and _ a chunk without rows. An operator's output number is the input number times ten plus the
// count of earlier calls on that same input: op0 turns chunk 1 into 10, then 11, and op1 turns 11
// into 110, then 111.
struct PushCase {
    const char* behaviour;
    std::vector<Step> source;
    std::vector<std::vector<Step>> operators;
    std::vector<Step> sink;
    std::vector<std::string> calls;
};

TEST(PhysicalRuleExecutor, DrivesScriptedStagesThroughTheExpectedCalls) {
    const Step EMPTY_NEED{OperatorResultType::NEED_MORE_INPUT, 0};
    const Step EMPTY_MORE{OperatorResultType::HAVE_MORE_OUTPUT, 0};
    // Take the case that drains the operator nearest the sink first. op0 answers MORE for chunk 1,
    // so it is owed another call on it, but its output 10 goes to op1 first. op1 gives 100 and
    // 101, and only after its NEED does op0 produce 11. The source is asked again once both have
    // answered NEED. A DONE from an operator or the sink drops whatever is still owed and leads
    // straight to combine.
    const std::vector<PushCase> cases = {
        {"without operators each source chunk goes straight to the sink",
         {NEED, MORE},
         {},
         {},
         {"src.start", "src>1", "sink<1", "src>2", "sink<2", "src>F", "sink.combine"}},
        {"a source finishing at once still combines once",
         {DONE},
         {{}, {}},
         {},
         {"src.start", "src>F", "sink.combine"}},
        {"an operator with three more outputs feeds four chunks before the source is asked again",
         {NEED, NEED},
         {{MORE, MORE, MORE, NEED}},
         {},
         {"src.start", "src>1", "op0 1>10", "sink<10", "op0 1>11", "sink<11", "op0 1>12", "sink<12", "op0 1>13",
          "sink<13", "src>2", "op0 2>20", "sink<20", "src>F", "sink.combine"}},
        {"the operator nearest the sink is drained first",
         {NEED},
         {{MORE, NEED}, {MORE, NEED, MORE, NEED}},
         {},
         {"src.start", "src>1", "op0 1>10", "op1 10>100", "sink<100", "op1 10>101", "sink<101", "op0 1>11",
          "op1 11>110", "sink<110", "op1 11>111", "sink<111", "src>F", "sink.combine"}},
        {"a finishing sink ends the run without asking the source again",
         {NEED, NEED, NEED},
         {},
         {NEED, DONE},
         {"src.start", "src>1", "sink<1", "src>2", "sink<2", "sink.combine"}},
        {"a finishing operator drops the output still pending before it",
         {NEED, NEED},
         {{MORE, MORE, NEED}, {NEED, DONE}},
         {},
         {"src.start", "src>1", "op0 1>10", "op1 10>100", "sink<100", "op0 1>11", "op1 11>F", "sink.combine"}},
        {"a finishing sink also drops pending operator output",
         {NEED},
         {{MORE, NEED}},
         {DONE},
         {"src.start", "src>1", "op0 1>10", "sink<10", "sink.combine"}},
        {"chunks without rows go on through every stage",
         {EMPTY_NEED, NEED},
         {{EMPTY_MORE, EMPTY_NEED}, {EMPTY_NEED, EMPTY_NEED}},
         {},
         {"src.start", "src>_", "op0 _>_", "op1 _>_", "sink<_", "op0 _>_", "op1 _>_", "sink<_", "src>2", "op0 2>20",
          "op1 20>200", "sink<200", "src>F", "sink.combine"}},
    };
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        CallLog log;
        auto pipeline = makePipeline(log, c.source, c.operators, c.sink);
        ThreadContext context(nullptr);
        runTask(pipeline, context);
        EXPECT_EQ(log.snapshot(), c.calls);
        EXPECT_EQ(pipeline->getCompletedCount(), 1u);
        EXPECT_FALSE(pipeline->isFinalized());
        auto& sinkGlobal = static_cast<ScriptedSink::Global&>(pipeline->getSinkGlobalState());
        EXPECT_EQ(sinkGlobal.combines, 1u);
    }
}

TEST(PhysicalRuleExecutor, EveryStageCallIsTimedWithItsRows) {
    CallLog log;
    auto pipeline =
        makePipeline(log, {Step{OperatorResultType::NEED_MORE_INPUT, 7}},
                     {{Step{OperatorResultType::HAVE_MORE_OUTPUT, 5}, Step{OperatorResultType::NEED_MORE_INPUT, 3}}});
    ThreadContext context(nullptr);
    runTask(pipeline, context);
    std::vector<PhysicalAtom*> atoms = pipeline->getPhysicalAtoms();
    ASSERT_EQ(atoms.size(), 3u);
    // The source hands on 7 rows. The operator is called twice on that one chunk and gives 5 and
    // then 3, so its profile adds up to 8, and the sink is charged with the same 5 + 3 rows it
    // receives.
    const std::vector<uint64_t> rows = {7, 8, 8};
    for (uint64_t i = 0; i < atoms.size(); i++) {
        const PhysicalAtomProfile* profile = context.profiler.getProfile(atoms[i]->getId());
        ASSERT_NE(profile, nullptr) << i;
        EXPECT_EQ(profile->rows, rows[i]) << atoms[i]->getName();
    }
}

TEST(PhysicalRuleExecutor, FinalizesOnceAfterTheTasksAndCountsTheFinalization) {
    CallLog log;
    auto pipeline = makePipeline(log, {Step{OperatorResultType::NEED_MORE_INPUT, 4}}, {});
    ThreadContext first(nullptr);
    ThreadContext second(nullptr);
    // The finalization gets a context of its own, so that a profile found in it cannot come from
    // one of the tasks.
    ThreadContext finalizing(nullptr);
    runTask(pipeline, first);
    runTask(pipeline, second);
    // This executor runs no task; finalize works on what the tasks have already combined into the
    // shared sink state.
    PhysicalRuleExecutor finalizer(pipeline, &finalizing);
    finalizer.finalize();
    EXPECT_TRUE(pipeline->isFinalized());
    EXPECT_EQ(pipeline->getCompletedCount(), 3u);
    auto& sinkGlobal = static_cast<ScriptedSink::Global&>(pipeline->getSinkGlobalState());
    // Each task walks the source script from its start, so two tasks bring 4 + 4 = 8 rows. Both
    // must have combined before the sink is finalized, or these snapshots would be lower.
    EXPECT_EQ(sinkGlobal.combinesAtFinalize, 2u);
    EXPECT_EQ(sinkGlobal.rowsAtFinalize, 8u);

    // A second finalize has no effect, whether it comes from another executor or from the one that
    // did the work: the count stays at 2 tasks + 1 finalization = 3 and neither stage logs again.
    PhysicalRuleExecutor again(pipeline, &finalizing);
    again.finalize();
    finalizer.finalize();
    EXPECT_EQ(pipeline->getCompletedCount(), 3u) << "tasks + 1";
    EXPECT_EQ(log.countOf("src.finalize"), 1u);
    EXPECT_EQ(log.countOf("sink.finalized"), 1u);
    EXPECT_LT(log.firstIndexOf("src.finalize"), log.firstIndexOf("sink.finalized")) << "source first";
    EXPECT_NE(finalizing.profiler.getProfile(pipeline->getSink().getId()), nullptr);
}

// An operator that counts the task states it hands out.
class StateCountingOperator : public ScriptedOperator {
public:
    StateCountingOperator(CallLog* log, std::atomic<uint64_t>* states)
        : ScriptedOperator(log, "op", std::vector<Step>{NEED}), states(states) {}
    // getState is const, so the count is kept outside the operator behind a borrowed pointer;
    // being atomic, it also stays right when tasks on several threads ask for states.
    std::unique_ptr<PhysicalAtomState> getState() const override {
        states->fetch_add(1);
        return ScriptedOperator::getState();
    }

private:
    std::atomic<uint64_t>* states;
};

// src (walking the script) -> one state-counting operator -> sink.
std::shared_ptr<PhysicalRule> countingPipeline(CallLog& log, std::atomic<uint64_t>& states, std::vector<Step> script) {
    std::unique_ptr<PhysicalAtom> source = std::make_unique<ScriptedSource>(&log, "src", std::move(script));
    std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "sink", std::vector<Step>{});
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    operators.push_back(std::make_unique<StateCountingOperator>(&log, &states));
    return std::make_shared<PhysicalRule>(source, sink, operators, 0);
}

// Most tasks of a large scan find every unit taken: a task whose source ends at once makes no operator state,
// yet still combines; a task with rows makes each operator's state once.
TEST(PhysicalRuleExecutor, OperatorStatesAreMadeOnlyForTasksWithRows) {
    struct Case {
        std::vector<Step> source;
        uint64_t expectedStates;
    };
    // With DONE first, no chunk reaches the operator and no state is made. With two MORE steps the
    // operator sees two chunks but uses one state for both.
    for (const Case& c : std::vector<Case>{{{DONE}, 0}, {{MORE, MORE, DONE}, 1}}) {
        CallLog log;
        std::atomic<uint64_t> states{0};
        auto pipeline = countingPipeline(log, states, c.source);
        ThreadContext context(nullptr);
        PhysicalRuleExecutor executor(pipeline, &context);
        // execute is called without initialize here, so it has to prepare what the task needs by
        // itself.
        executor.execute();
        EXPECT_TRUE(executor.isFinished());
        EXPECT_EQ(states.load(), c.expectedStates) << c.source.size();
        EXPECT_EQ(pipeline->getCompletedCount(), 1u);
    }
}

TEST(PhysicalRule, TakesOverItsStagesAndPrintsSinkThenSourceThenOperators) {
    CallLog log;
    std::unique_ptr<PhysicalAtom> source = std::make_unique<ScriptedSource>(&log, "R", std::vector<Step>{});
    std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "S");
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    operators.push_back(std::make_unique<ScriptedOperator>(&log, "A"));
    operators.push_back(std::make_unique<ScriptedOperator>(&log, "B"));
    const PhysicalAtom* sourceAddress = source.get();
    const PhysicalAtom* sinkAddress = sink.get();
    const PhysicalAtom* firstOperator = operators[0].get();

    PhysicalRule pipeline(source, sink, operators, 3);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(sink, nullptr);
    EXPECT_TRUE(operators.empty());
    EXPECT_EQ(pipeline.toString(), "S :- R, A, B");
    // This size counts the operators alone, while getPhysicalAtoms returns the source, the
    // operators in order and the sink: 1 + 2 + 1 = 4.
    EXPECT_EQ(pipeline.getPhysicalAtomsSize(), 2u);
    std::vector<PhysicalAtom*> atoms = pipeline.getPhysicalAtoms();
    ASSERT_EQ(atoms.size(), 4u);
    EXPECT_EQ(atoms[0], sourceAddress);
    EXPECT_EQ(atoms[1], firstOperator);
    EXPECT_EQ(atoms[3], sinkAddress);
    EXPECT_EQ(pipeline.getPriority(), 3u);
    pipeline.setPriority(1);
    EXPECT_EQ(pipeline.getPriority(), 1u);
    EXPECT_EQ(pipeline.getSourceMaxThreads(), 1u);
    EXPECT_NE(dynamic_cast<ScriptedSink::Global*>(&pipeline.getSinkGlobalState()), nullptr);
    EXPECT_NE(dynamic_cast<ScriptedSource::Global*>(&pipeline.getSourceGlobalState()), nullptr);

    std::unique_ptr<PhysicalAtom> bareSource = std::make_unique<ScriptedSource>(&log, "R", std::vector<Step>{});
    std::unique_ptr<PhysicalAtom> bareSink = std::make_unique<ScriptedSink>(&log, "S");
    std::vector<std::unique_ptr<PhysicalAtom>> none;
    EXPECT_EQ(PhysicalRule(bareSource, bareSink, none, 0).toString(), "S :- R");
}

} // namespace

namespace {

// Declares BIGINT but hands on INTEGER rows: a stage fault the executor catches in debug builds.
class MistypedSource : public PhysicalAtom {
public:
    struct State : PhysicalAtomState {
        bool done = false;
    };
    MistypedSource() : PhysicalAtom({LogicalType(LogicalTypeId::BIGINT)}) {}
    OperatorResultType getData(ThreadContext&, DataChunk& output, PhysicalAtomState& state,
                               GlobalPhysicalAtomState&) const override {
        auto& own = static_cast<State&>(state);
        if (own.done) {
            output.count = 0;
            return OperatorResultType::FINISHED;
        }
        own.done = true;
        // Puts an INTEGER vector where the constructor declared BIGINT. The chunk gets one row, so
        // it does not pass as empty.
        output.columns[0] = Vector(LogicalType(LogicalTypeId::INTEGER), STANDARD_VECTOR_SIZE);
        output.count = 1;
        return OperatorResultType::HAVE_MORE_OUTPUT;
    }
    bool isSource() const override { return true; }
    std::string getName() const override { return "MISTYPED_SOURCE"; }
    std::unique_ptr<PhysicalAtomState> getState() const override { return std::make_unique<State>(); }
};

TEST(PhysicalRuleExecutor, DebugBuildsRefuseOutputsOfUndeclaredTypes) {
#ifdef NDEBUG
    GTEST_SKIP() << "the type check runs in debug builds only";
#else
    CallLog log;
    std::unique_ptr<PhysicalAtom> source = std::make_unique<MistypedSource>();
    std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "sink", std::vector<Step>{});
    std::vector<std::unique_ptr<PhysicalAtom>> operators;
    auto pipeline = std::make_shared<PhysicalRule>(source, sink, operators, 0);
    ThreadContext context(nullptr);
    PhysicalRuleExecutor executor(pipeline, &context);
    executor.initialize();
    expectRaises<GenericException>([&] { executor.execute(); },
                                   "Stage MISTYPED_SOURCE produced column 0 as LogicalType(INTEGER, PType(INTEGER)), "
                                   "declared LogicalType(BIGINT, PType(BIGINT))");
#endif
}

// A pipeline run, reset and run again by the same restarted executor: the second run starts from fresh shared
// states and fresh source and sink states (so it sees its own rows only, and finalizes once more), while the
// operator's state is made once for both runs.
TEST(PhysicalRuleExecutor, RestartedExecutorRunsAResetPipelineAgainKeepingOperatorStates) {
    // The log and the state counter live outside the loop and grow over all three runs, which lets
    // the checks tell "once per run" from "once in total".
    CallLog log;
    std::atomic<uint64_t> states{0};
    auto pipeline = countingPipeline(log, states, {MORE, Step{OperatorResultType::NEED_MORE_INPUT, 3}, DONE});
    ThreadContext context(nullptr);
    PhysicalRuleExecutor executor(pipeline, &context);
    for (uint64_t run = 1; run <= 3; run++) {
        SCOPED_TRACE(run);
        if (run > 1) {
            // The two calls clear different things: reset puts back the pipeline's completed count
            // and finalized flag, restart the executor's finished flag.
            pipeline->reset();
            EXPECT_EQ(pipeline->getCompletedCount(), 0u);
            EXPECT_FALSE(pipeline->isFinalized());
            executor.restart();
            EXPECT_FALSE(executor.isFinished());
        }
        executor.execute();
        executor.finalize();
        EXPECT_TRUE(executor.isFinished());
        EXPECT_TRUE(pipeline->isFinalized());
        EXPECT_EQ(pipeline->getCompletedCount(), 2u);
        // Fetched again in each run, because reset gives the pipeline fresh shared states. Had the
        // sink's state survived, the second run would show 2 combines and 8 rows instead of 1 and
        // 4.
        auto& sinkGlobal = static_cast<ScriptedSink::Global&>(pipeline->getSinkGlobalState());
        EXPECT_EQ(sinkGlobal.combinesAtFinalize, 1u);
        EXPECT_EQ(sinkGlobal.rowsAtFinalize, 4u);
        EXPECT_EQ(static_cast<ScriptedSource::Global&>(pipeline->getSourceGlobalState()).tasksStarted.load(), 1u);
        EXPECT_EQ(log.countOf("src.start"), run);
        EXPECT_EQ(log.countOf("sink.finalized"), run);
        EXPECT_EQ(states.load(), 1u);
    }
}

} // namespace
