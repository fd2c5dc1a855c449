/*
 * Runs scripted pipelines through Scheduler and TaskExecutor and checks their order, counts,
 * errors and the threads that did the work. A PipelineSpec describes a pipeline, the fixture turns
 * it into a PhysicalRule of scripted stages and schedules it, and the outcome is read from the
 * counters in the stages' global states and from a shared call log. The executor works on the
 * scheduler's queue, so the scheduler has to be created first and destroyed last. The fixture's
 * log lives for a whole test, even when scheduler and workers are replaced, so tests that loop
 * over cases choose their labels with that in mind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"
#include "execution/scheduler.hpp"
#include "execution/task_executor.hpp"
#include "scripted_stages.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// The setters return a reference to the object they are called on, so a chain on a temporary has
// to be copied into a PipelineSpec or used within the same expression. Binding the result to a
// reference would leave it dangling.
struct PipelineSpec {
    PipelineSpec(std::string label, uint64_t priority = 0, uint64_t units = 1)
        : label(std::move(label)), priority(priority), units(units) {}
    PipelineSpec& chunks(uint64_t count, uint64_t rows) {
        chunksPerTask = count;
        rowsPerChunk = rows;
        return *this;
    }
    PipelineSpec& failing(bool refuse, ScriptedSink::Failure failure) {
        refusingOperator = refuse;
        sinkFailure = failure;
        return *this;
    }
    // The hook runs on whichever thread runs the task, possibly on several at once, so what it
    // touches has to be atomic or locked and has to outlive the pass.
    PipelineSpec& starting(std::function<void()> hook) {
        onTaskStart = std::move(hook);
        return *this;
    }

    std::string label;
    uint64_t priority;
    uint64_t units;
    uint64_t chunksPerTask = 2;
    uint64_t rowsPerChunk = 5;
    // A base-class stage as the only operator: its execute refuses.
    bool refusingOperator = false;
    ScriptedSink::Failure sinkFailure = ScriptedSink::Failure::NONE;
    std::function<void()> onTaskStart;
};

// A scheduler and its workers over one call log, as the engine driver sets them up for an evaluation.
class SchedulerTest : public ::testing::Test {
protected:
    // The executor is built on the scheduler's queue, hence the order. A test may call this again
    // after TearDown to get a new pair; the log is kept.
    void start(uint64_t threads) {
        scheduler = std::make_unique<Scheduler>();
        executor = std::make_unique<TaskExecutor>(scheduler->getQueue(), threads);
        executor->startThreads();
    }
    // Tests also call this themselves between cases, and some never create an executor, so it has
    // to work with null pointers and when called twice. Workers are joined and the executor
    // dropped before the scheduler, because they use its queue.
    void TearDown() override {
        if (executor) {
            executor->stopThreadsAndJoin();
        }
        executor.reset();
        scheduler.reset();
    }

    // Each task of the source emits chunksPerTask chunks of rowsPerChunk rows, and there is one
    // task per unit. The stages keep a pointer to the fixture's log, so a pipeline must not run
    // after the fixture is gone.
    std::shared_ptr<PhysicalRule> pipeline(const PipelineSpec& spec) {
        std::vector<Step> script(spec.chunksPerTask, Step{OperatorResultType::NEED_MORE_INPUT, spec.rowsPerChunk});
        auto source = std::make_unique<ScriptedSource>(&log, spec.label, script, spec.units);
        // The hook has to be set while the pointer still has its concrete type; the next line
        // turns it into a PhysicalAtom pointer.
        source->onTaskStart = spec.onTaskStart;
        std::unique_ptr<PhysicalAtom> sourceAtom = std::move(source);
        std::unique_ptr<PhysicalAtom> sink =
            std::make_unique<ScriptedSink>(&log, spec.label, std::vector<Step>{}, spec.sinkFailure);
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        operators.push_back(std::make_unique<ScriptedOperator>(&log, spec.label + "op"));
        // Placed after the scripted operator, so a task gets as far as having a source chunk
        // processed before this stage refuses.
        if (spec.refusingOperator) {
            operators.push_back(std::make_unique<PhysicalAtom>(tagTypes()));
        }
        return std::make_shared<PhysicalRule>(sourceAtom, sink, operators, spec.priority);
    }

    // The cast is unchecked, so this is for rules whose sink is a ScriptedSink, as pipeline()
    // builds them. The same goes for sourceGlobal and its source.
    static ScriptedSink::Global& sinkGlobal(const std::shared_ptr<PhysicalRule>& rule) {
        return static_cast<ScriptedSink::Global&>(rule->getSinkGlobalState());
    }
    static ScriptedSource::Global& sourceGlobal(const std::shared_ptr<PhysicalRule>& rule) {
        return static_cast<ScriptedSource::Global&>(rule->getSourceGlobalState());
    }

    // The guard covers just the scheduling call. A braced list such as run({rule}) makes a
    // temporary vector that holds extra references, but it is gone once the statement ends, so
    // use_count checks afterwards are not disturbed by it.
    void run(const std::vector<std::shared_ptr<PhysicalRule>>& rules) {
        HangGuard guard;
        scheduler->scheduleRules(rules);
    }

    // Every task ran, combined before the one finalization, and nothing of the pass still holds the pipeline.
    void expectCompleted(const std::shared_ptr<PhysicalRule>& rule, const PipelineSpec& spec) {
        SCOPED_TRACE(spec.label);
        EXPECT_TRUE(rule->isFinalized());
        // The finalization counts as one more completed task, so a pipeline of 3 units ends at 4
        // and one without units at 1.
        EXPECT_EQ(rule->getCompletedCount(), spec.units + 1);
        EXPECT_EQ(sourceGlobal(rule).tasksStarted.load(), spec.units);
        EXPECT_EQ(sourceGlobal(rule).finalizeCount.load(), 1u);
        EXPECT_EQ(sinkGlobal(rule).finalizeCount, 1u);
        EXPECT_EQ(sinkGlobal(rule).combinesAtFinalize, spec.units);
        // Rows seen by the time of the finalization: the default spec with 3 units gives 3 * 2 * 5
        // = 30. A smaller number would mean that the sink was finalized before some task had
        // combined.
        EXPECT_EQ(sinkGlobal(rule).rowsAtFinalize, spec.units * spec.chunksPerTask * spec.rowsPerChunk);
        // The parameter is a reference and adds no count, so the caller may hold just one
        // shared_ptr to the rule when it calls this.
        EXPECT_EQ(rule.use_count(), 1);
    }

    CallLog log;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<TaskExecutor> executor;
};

TEST(SchedulerGrouping, BucketsByAscendingPriorityKeepingInputOrderWithinAGroup) {
    CallLog log;
    std::vector<std::shared_ptr<PhysicalRule>> rules;
    // Priority 2 appears twice with another priority between, so the last group shows that equal
    // priorities are gathered and stay in input order: rules 0 and 2.
    for (uint64_t priority : {2, 0, 2, 1}) {
        std::unique_ptr<PhysicalAtom> source = std::make_unique<ScriptedSource>(&log, "s", std::vector<Step>{});
        std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "k");
        std::vector<std::unique_ptr<PhysicalAtom>> none;
        rules.push_back(std::make_shared<PhysicalRule>(source, sink, none, priority));
    }
    auto groups = Scheduler::bucketByPriority(rules);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (std::vector<std::shared_ptr<PhysicalRule>>{rules[1]}));
    EXPECT_EQ(groups[1], (std::vector<std::shared_ptr<PhysicalRule>>{rules[3]}));
    EXPECT_EQ(groups[2], (std::vector<std::shared_ptr<PhysicalRule>>{rules[0], rules[2]}));
    EXPECT_TRUE(Scheduler::bucketByPriority({}).empty());
}

TEST_F(SchedulerTest, PriorityGroupsRunInOrderAndPipelinesOfOneGroupSideBySide) {
    start(8);
    // Each priority-2 task waits until the other pipeline's task has started too.
    Rendezvous bothStarted(2);
    // Counted rather than asserted inside the hook, because the hook runs on a worker; the test
    // thread checks the number after the pass.
    std::atomic<uint64_t> rendezvousMissed{0};
    auto meet = [&] {
        if (!bothStarted.arriveAndWait()) {
            rendezvousMissed++;
        }
    };
    // The specs are deliberately not sorted by priority, so running them in input order would
    // break the expected sequence b, d, then a and c.
    std::vector<PipelineSpec> specs = {
        PipelineSpec("a", 2, 1).starting(meet),
        PipelineSpec("b", 0, 3),
        PipelineSpec("c", 2, 1).starting(meet),
        PipelineSpec("d", 1, 2),
    };
    std::vector<std::shared_ptr<PhysicalRule>> rules;
    for (const auto& spec : specs) {
        rules.push_back(pipeline(spec));
    }
    run(rules);
    EXPECT_EQ(rendezvousMissed.load(), 0u) << "the two priority-2 pipelines did not run side by side";

    std::vector<std::string> calls = log.snapshot();
    // An entry that is not in the log gets the index calls.size(), so a pipeline that was never
    // finalized fails the comparison below instead of passing unnoticed.
    auto first = [&](const std::string& entry) { return std::find(calls.begin(), calls.end(), entry) - calls.begin(); };
    const std::vector<std::vector<std::string>> groups = {{"b"}, {"d"}, {"a", "c"}};
    for (uint64_t earlier = 0; earlier < groups.size(); earlier++) {
        for (uint64_t later = earlier + 1; later < groups.size(); later++) {
            for (const auto& done : groups[earlier]) {
                for (const auto& next : groups[later]) {
                    EXPECT_LT(first(done + ".finalized"), first(next + ".start"))
                        << next << " started before " << done << " was finalized";
                }
            }
        }
    }
    rules.clear();
}

TEST_F(SchedulerTest, EachUnitGetsATaskAndEachPipelineOneFinalizationAfterAllCombines) {
    start(8);
    // The last task to start lingers, so a finalization queued before it combined would see one combine less.
    std::atomic<uint64_t> started{0};
    auto lingerIfLast = [&] {
        // Exactly one task sees the counter reach 8, since the increment is atomic. It then spins
        // for 5 ms, which gives the other seven time to combine first.
        if (++started == 8) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    };
    const std::vector<PipelineSpec> specs = {
        PipelineSpec("slow last task", 0, 8).starting(lingerIfLast),
        PipelineSpec("three units", 0, 3),
        PipelineSpec("no units", 0, 0),
        PipelineSpec("many units", 0, 64).chunks(3, 1024),
        PipelineSpec("later", 4, 2),
    };
    std::vector<std::shared_ptr<PhysicalRule>> rules;
    // One context per task plus one per finalization: 9 + 4 + 1 + 65 + 3 = 82 for the specs above.
    // The contexts of both priority groups are counted together, so they are kept from group to
    // group.
    uint64_t expectedContexts = 0;
    for (const auto& spec : specs) {
        rules.push_back(pipeline(spec));
        expectedContexts += spec.units + 1;
    }
    run(rules);
    EXPECT_EQ(scheduler->getThreadContextCount(), expectedContexts);
    for (uint64_t i = 0; i < specs.size(); i++) {
        expectCompleted(rules[i], specs[i]);
    }
    EXPECT_EQ(log.countOf("no units.start"), 0u);
}

TEST_F(SchedulerTest, PipelineWithoutUnitsIsFinalizedAlone) {
    start(2);
    PipelineSpec spec = PipelineSpec("empty", 0, 0);
    auto rule = pipeline(spec);
    run({rule});
    expectCompleted(rule, spec);
    EXPECT_EQ(scheduler->getThreadContextCount(), 1u);
    // The sink's finalize writes both entries, on entry and at its end. The source is finalized
    // too, as expectCompleted checks, but that leaves no trace in the log.
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"empty.finalize", "empty.finalized"}));
}

TEST_F(SchedulerTest, EmptyPassReturnsAtOnceAndQueuesNothing) {
    start(2);
    run({});
    EXPECT_EQ(scheduler->getThreadContextCount(), 0u);
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(SchedulerTest, MergedProfileCoversEveryTaskAndFinalizationUntilCleared) {
    start(8);
    // x yields 3 * 2 * 7 = 42 rows and y yields 2 * 1 * 11 = 22. The scripted operator passes its
    // input on unchanged here, so source, operator and sink of a pipeline must report the same
    // number. Contexts add up to (3 + 1) + (2 + 1) = 7.
    PipelineSpec threeTasks = PipelineSpec("x", 0, 3).chunks(2, 7);
    PipelineSpec twoTasks = PipelineSpec("y", 1, 2).chunks(1, 11);
    auto x = pipeline(threeTasks);
    auto y = pipeline(twoTasks);
    run({x, y});
    EXPECT_EQ(scheduler->getThreadContextCount(), 7u);

    // Held by value, so it can still be read after the contexts have been cleared, while a new
    // call to getAtomProfiler then finds nothing.
    PhysicalAtomProfiler merged = scheduler->getAtomProfiler();
    const std::vector<std::pair<std::shared_ptr<PhysicalRule>, uint64_t>> expectedRows = {{x, 42}, {y, 22}};
    for (const auto& [rule, rows] : expectedRows) {
        for (PhysicalAtom* atom : rule->getPhysicalAtoms()) {
            const PhysicalAtomProfile* profile = merged.getProfile(atom->getId());
            ASSERT_NE(profile, nullptr) << atom->toString();
            EXPECT_EQ(profile->rows, rows) << atom->toString();
        }
        // Only the finalization's own context saw the sink's finalize.
        EXPECT_GT(merged.getProfile(rule->getSink().getId())->finalizeTime, 0.0);
    }
    std::string table = merged.toString(x->getPhysicalAtoms());
    EXPECT_NE(table.find("SCRIPTED_SOURCE"), std::string::npos);

    scheduler->clearThreadContexts();
    EXPECT_EQ(scheduler->getThreadContextCount(), 0u);
    EXPECT_EQ(scheduler->getAtomProfiler().getEntryCount(), 0u);
}

TEST_F(SchedulerTest, ThreadCountZeroStartsOneWorker) {
    scheduler = std::make_unique<Scheduler>();
    executor = std::make_unique<TaskExecutor>(scheduler->getQueue(), 0);
    // The count is raised to 1 in the constructor, before a start, so the executor never reports
    // zero workers.
    EXPECT_EQ(executor->getThreadCount(), 1u);
    executor->startThreads();
    PipelineSpec spec = PipelineSpec("solo", 0, 5);
    auto rule = pipeline(spec);
    run({rule});
    expectCompleted(rule, spec);
}

// The threads of this process now, as the kernel lists them.
uint64_t processThreads() {
    uint64_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        count++;
    }
    return count;
}

TEST_F(SchedulerTest, OneWorkerIsTheCallingThreadAndNoThreadIsStarted) {
    const uint64_t before = processThreads();
    start(1);
    EXPECT_EQ(executor->getStartedThreads(), 0u);
    EXPECT_EQ(processThreads(), before);
    const std::thread::id caller = std::this_thread::get_id();
    // Atomic because a hook that did run on another thread would update it at the same time as
    // others.
    std::atomic<uint64_t> elsewhere{0};
    const auto onCaller = [&] {
        if (std::this_thread::get_id() != caller) {
            elsewhere++;
        }
    };
    // Groups of several tasks, which more workers would share.
    std::vector<PipelineSpec> specs{PipelineSpec("a", 0, 5).starting(onCaller),
                                    PipelineSpec("b", 0, 3).starting(onCaller),
                                    PipelineSpec("c", 1, 4).starting(onCaller)};
    std::vector<std::shared_ptr<PhysicalRule>> rules;
    for (const PipelineSpec& spec : specs) {
        rules.push_back(pipeline(spec));
    }
    run(rules);
    for (uint64_t i = 0; i < rules.size(); i++) {
        expectCompleted(rules[i], specs[i]);
    }
    EXPECT_EQ(elsewhere.load(), 0u);
    // Stopped and started again, as each evaluation does: the count of workers comes back to one, not two.
    executor->stopThreadsAndJoin();
    EXPECT_EQ(scheduler->getQueue().workerCount.load(), 0u);
    executor->startThreads();
    // The second call has to change nothing, or the scheduler would count a worker that does not
    // exist.
    executor->startThreads();
    EXPECT_EQ(scheduler->getQueue().workerCount.load(), 1u);
    PipelineSpec again("again", 0, 6);
    auto rule = pipeline(again);
    run({rule});
    expectCompleted(rule, again);
}

TEST_F(SchedulerTest, PassWithoutWorkersIsRefusedRatherThanWaitedFor) {
    scheduler = std::make_unique<Scheduler>();
    // The pipeline has a single task, which the calling thread could run on its own, yet the pass
    // is refused: without a started worker or a way to start one, the scheduler does not begin.
    auto rule = pipeline(PipelineSpec("orphan", 0, 1));
    expectRaises<GenericException>([&] { run({rule}); },
                                   "Cannot schedule pipelines: no worker thread has been started");
    EXPECT_EQ(scheduler->getThreadContextCount(), 0u);
}

TEST_F(SchedulerTest, PipelineWhoseFirstStageIsNoSourceIsRefusedBeforeAnythingIsQueued) {
    start(4);
    // The valid pipeline has the lower priority and would run first, so the empty log at the end
    // proves that the whole pass is checked before its first group is queued.
    auto good = pipeline(PipelineSpec("good", 0, 1));
    std::unique_ptr<PhysicalAtom> notSource = std::make_unique<ScriptedOperator>(&log, "notsource");
    std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "k");
    std::vector<std::unique_ptr<PhysicalAtom>> none;
    auto bad = std::make_shared<PhysicalRule>(notSource, sink, none, 1);
    // The rule's text names the sink first and then the source, here k and notsource. The
    // single-rule entry point has to give the same message.
    const std::string message =
        "Cannot schedule pipeline 'k :- notsource': its first stage SCRIPTED_OPERATOR is not a source";
    expectRaises<GenericException>([&] { run({good, bad}); }, message);
    expectRaises<GenericException>([&] { scheduler->scheduleRule(bad); }, message);
    EXPECT_EQ(scheduler->getThreadContextCount(), 0u);
    EXPECT_TRUE(log.snapshot().empty());
}

// Shared by two tests, one where workers run the tasks and one where the calling thread does. The
// notImplemented flag selects the error code that has to survive the trip from the stage to the
// caller.
struct FailureCase {
    const char* where;
    PipelineSpec failing;
    std::string message;
    bool notImplemented;
};

std::vector<FailureCase> failureCases() {
    return {
        {"an operator that refuses to execute", PipelineSpec("fail", 0, 3).failing(true, ScriptedSink::Failure::NONE),
         "Calling execute on general physical atom", true},
        {"a sink's finalize", PipelineSpec("fail", 0, 3).failing(false, ScriptedSink::Failure::IN_FINALIZE),
         "scripted sink fail failed to finalize", false},
        {"a sink's getState", PipelineSpec("fail", 0, 3).failing(false, ScriptedSink::Failure::IN_GET_STATE),
         "scripted sink fail has no state", false},
    };
}

TEST_F(SchedulerTest, StageErrorIsRethrownToTheCallerAndStopsThePass) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.where);
        start(8);
        auto failing = pipeline(c.failing);
        auto sibling = pipeline(PipelineSpec("sibling", 0, 16));
        // Its priority 1 group comes after the failing one, although it is first in the list given
        // to run, so a single start of it would mean that the pass went on after the error.
        auto later = pipeline(PipelineSpec("later", 1, 4));
        auto check = [&](const ZelkorException& e) {
            EXPECT_EQ(e.getCode(), c.notImplemented ? NotImplementedException::CODE : GenericException::CODE);
        };
        // Expects the common base type and leaves the exact kind to check, which compares codes,
        // because the cases differ in the exception they raise.
        expectRaises<ZelkorException>([&] { run({later, failing, sibling}); }, c.message, check);
        EXPECT_FALSE(failing->isFinalized());
        EXPECT_EQ(log.countOf("fail.finalized"), 0u);
        EXPECT_EQ(log.countOf("later.start"), 0u) << "a later priority started after the failure";
        // The exception may reach the caller only after running tasks have ended and queued ones
        // are gone; otherwise a worker could still use a pipeline that the caller is about to
        // destroy.
        EXPECT_EQ(failing.use_count(), 1) << "a task of the failed pass is still alive";
        EXPECT_EQ(sibling.use_count(), 1);

        // The same scheduler and workers run the next pass as if nothing had happened.
        PipelineSpec retrySpec = PipelineSpec("retry", 0, 6);
        auto retry = pipeline(retrySpec);
        run({retry});
        expectCompleted(retry, retrySpec);
        // The pipelines made above are still alive here and die at the end of the loop body, after
        // the scheduler and workers they ran on.
        TearDown();

        // And so do a new scheduler and executor.
        start(8);
        PipelineSpec freshSpec = PipelineSpec("fresh", 0, 6);
        auto fresh = pipeline(freshSpec);
        run({fresh});
        expectCompleted(fresh, freshSpec);
        TearDown();
    }
}

TEST_F(SchedulerTest, TasksNotStartedWhenAWorkerFailsAreDropped) {
    // One worker takes the tasks in queue order, so the failing task runs before any other.
    start(1);
    auto failing = pipeline(PipelineSpec("fail", 0, 1).failing(true, ScriptedSink::Failure::NONE));
    auto queuedBehind = pipeline(PipelineSpec("behind", 0, 100));
    expectRaises<NotImplementedException>(
        [&] {
            run({failing, queuedBehind});
        },
        "Calling execute on general physical atom");
    // Both pipelines share priority 0 and the failing one is listed first, so its error comes up
    // with 100 tasks still queued. None of them may start, and the use_count below shows that they
    // were released too.
    EXPECT_EQ(sourceGlobal(queuedBehind).tasksStarted.load(), 0u);
    EXPECT_FALSE(queuedBehind->isFinalized());
    EXPECT_EQ(queuedBehind.use_count(), 1);
}

TEST_F(SchedulerTest, DestroyingAnExecutorStopsAndJoinsItsWorkers) {
    start(4);
    PipelineSpec spec = PipelineSpec("p", 0, 8);
    auto rule = pipeline(spec);
    run({rule});
    expectCompleted(rule, spec);
    // No stopThreadsAndJoin: the destructor must stop and join, or std::terminate ends the test binary.
    executor.reset();
    // Dropped after the executor, whose workers read this scheduler's queue until they are joined.
    // TearDown later finds both pointers null.
    scheduler.reset();
}

} // namespace

namespace {

// Which threads ran a pipeline's tasks, recorded by its tasks' start hook.
struct ThreadsSeen {
    std::mutex lock;
    std::vector<std::thread::id> ids;
    std::function<void()> hook() {
        return [this] {
            std::lock_guard<std::mutex> guard(lock);
            ids.push_back(std::this_thread::get_id());
        };
    }
    // The caller is the thread that asks, so this has to be called from the thread that ran the
    // pass. An empty record gives false here and in noneOnCaller, so a pipeline that never ran
    // satisfies neither; a mix of threads satisfies neither as well.
    bool onlyCaller() {
        std::lock_guard<std::mutex> guard(lock);
        return !ids.empty() && std::all_of(ids.begin(), ids.end(),
                                           [](std::thread::id id) { return id == std::this_thread::get_id(); });
    }
    bool noneOnCaller() {
        std::lock_guard<std::mutex> guard(lock);
        return !ids.empty() && std::none_of(ids.begin(), ids.end(),
                                            [](std::thread::id id) { return id == std::this_thread::get_id(); });
    }
};

// Two rules decide where tasks run: a group with one task stays on the calling thread even with
// eight workers, and a single worker is the calling thread itself. A group of five tasks with
// eight workers leaves the calling thread without any task.
TEST_F(SchedulerTest, GroupOfOneTaskOrASingleWorkerRunsOnTheCallingThreadWithTheSameOutcome) {
    struct Case {
        const char* what;
        uint64_t workers;
        uint64_t units; // of each of the two pipelines, priorities 0 and 1
        bool onCaller;
    };
    const std::vector<Case> cases = {
        {"one task per group, eight workers", 8, 1, true},
        {"several tasks, one worker", 1, 5, true},
        {"several tasks, eight workers", 8, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.workers);
        ThreadsSeen first;
        ThreadsSeen second;
        // The case's text is part of the labels because the log keeps the entries of earlier
        // cases, and firstIndexOf would otherwise find those.
        const std::string label = c.what;
        PipelineSpec firstSpec = PipelineSpec(label + "/first", 0, c.units).starting(first.hook());
        PipelineSpec secondSpec = PipelineSpec(label + "/second", 1, c.units).starting(second.hook());
        auto a = pipeline(firstSpec);
        auto b = pipeline(secondSpec);
        // Listed in reverse, so the order checked below has to come from the priorities.
        run({b, a});
        expectCompleted(a, firstSpec);
        expectCompleted(b, secondSpec);
        // Two pipelines with one finalization each: 4 contexts for one unit, 12 for five units.
        // The number is the same whether the caller or the workers ran them.
        EXPECT_EQ(scheduler->getThreadContextCount(), 2 * (c.units + 1));
        EXPECT_EQ(first.onlyCaller(), c.onCaller);
        EXPECT_EQ(second.onlyCaller(), c.onCaller);
        EXPECT_EQ(first.noneOnCaller(), !c.onCaller);
        EXPECT_LT(log.firstIndexOf(label + "/first.finalized"), log.firstIndexOf(label + "/second.start"));
        TearDown();
    }
}

TEST_F(SchedulerTest, WorkersStartWhenAGroupFirstHasSeveralTasksAndAStartThatFailsQueuesNothing) {
    scheduler = std::make_unique<Scheduler>();
    executor = std::make_unique<TaskExecutor>(scheduler->getQueue(), 4);
    const uint64_t before = processThreads();
    uint64_t starts = 0;
    bool refuse = true;
    // The executor exists but is not started, and the callback is the scheduler's way to start it
    // on demand. It captures refuse by reference, so the test can change its answer between
    // passes.
    scheduler->startWorkersWhenNeeded(4, [&] {
        starts++;
        if (refuse) {
            ErrorHandler::errorGeneric("no threads today");
        }
        executor->startThreads();
    });
    // Groups of one task each: the calling thread runs them, and no worker is started.
    ThreadsSeen small;
    PipelineSpec firstSpec = PipelineSpec("small/first", 0, 1).starting(small.hook());
    PipelineSpec secondSpec = PipelineSpec("small/second", 1, 1).starting(small.hook());
    auto a = pipeline(firstSpec);
    auto b = pipeline(secondSpec);
    run({b, a});
    expectCompleted(a, firstSpec);
    expectCompleted(b, secondSpec);
    EXPECT_TRUE(small.onlyCaller());
    EXPECT_EQ(starts, 0u);
    EXPECT_EQ(processThreads(), before);
    // A group of five tasks whose workers cannot start: refused before any task is queued or run.
    PipelineSpec refusedSpec("refused", 0, 5);
    auto refused = pipeline(refusedSpec);
    // The callback's own exception reaches the caller. Neither a started task nor a queued one may
    // be left behind, since workers started later would pick it up.
    expectRaises<GenericException>([&] { run({refused}); }, "no threads today");
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(sourceGlobal(refused).tasksStarted.load(), 0u);
    EXPECT_EQ(scheduler->getQueue().tasks.size_approx(), 0u);
    // The next such group tries again, and its tasks run on the workers started then, once for every later pass.
    refuse = false;
    // The first pass makes the second call to the callback, which now succeeds. The second pass
    // reuses the four workers, so starts stays at 2.
    for (const char* label : {"wide/first", "wide/second"}) {
        ThreadsSeen wide;
        PipelineSpec spec = PipelineSpec(label, 0, 5).starting(wide.hook());
        auto rule = pipeline(spec);
        run({rule});
        expectCompleted(rule, spec);
        EXPECT_TRUE(wide.noneOnCaller());
    }
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(executor->getStartedThreads(), 4u);
}

TEST_F(SchedulerTest, FailureOfATaskOnTheCallingThreadStopsThePassAndTheNextPassRuns) {
    for (const FailureCase& c : failureCases()) {
        SCOPED_TRACE(c.where);
        start(8);
        PipelineSpec failingSpec = c.failing;
        // Cuts the failing pipeline to one task, so its group runs on the calling thread despite
        // the eight workers, and the error arises there instead of on a worker.
        failingSpec.units = 1;
        auto failing = pipeline(failingSpec);
        const std::string later = std::string(c.where) + "/later";
        auto laterRule = pipeline(PipelineSpec(later, 1, 1));
        expectRaises<ZelkorException>([&] { run({laterRule, failing}); }, c.message);
        EXPECT_FALSE(failing->isFinalized());
        EXPECT_EQ(log.countOf(later + ".start"), 0u);
        EXPECT_EQ(failing.use_count(), 1);

        // A single unit again, so the retry takes the same calling-thread path that has just
        // failed.
        PipelineSpec retrySpec = PipelineSpec("retry", 0, 1);
        auto retry = pipeline(retrySpec);
        run({retry});
        expectCompleted(retry, retrySpec);
        TearDown();
    }
}

// A recursion's reused pipeline, reset and run pass after pass: an untimed scheduler keeps the executor of a
// reusable one-task pipeline, so its operator's state carries over (the scripted operator answers its first
// call ever with 7 rows, every later one with its input's 5); anything else gets a fresh executor every pass.
TEST(SchedulerReuse, OnlyAnUntimedSchedulerKeepsTheExecutorOfAReusableOneTaskPipeline) {
    struct Case {
        const char* what;
        bool timed;
        bool reusable;
        uint64_t units;
        // Rows for passes 2 and 3. Each task reads two chunks of 5: a fresh operator state turns
        // them into 7 + 5 = 12, a kept one into 5 + 5 = 10. Three tasks with fresh states give 36.
        uint64_t secondPassRows;
    };
    const std::vector<Case> cases = {
        {"untimed, reusable, one task", false, true, 1, 10},
        {"untimed, not reusable", false, false, 1, 12},
        {"untimed, reusable, three tasks", false, true, 3, 36},
        {"timed, reusable", true, true, 1, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientContext engine;
        CallLog log;
        // Passing the engine's context selects the untimed scheduler, and a null pointer the timed
        // one.
        auto scheduler = std::make_unique<Scheduler>(c.timed ? nullptr : &engine);
        // Declared after the scheduler and therefore destroyed before it, as the workers need its
        // queue.
        TaskExecutor workers(scheduler->getQueue(), 2);
        workers.startThreads();
        std::unique_ptr<PhysicalAtom> source = std::make_unique<ScriptedSource>(
            &log, "src", std::vector<Step>(2, Step{OperatorResultType::NEED_MORE_INPUT, 5}), c.units);
        std::unique_ptr<PhysicalAtom> sink = std::make_unique<ScriptedSink>(&log, "sink");
        std::vector<std::unique_ptr<PhysicalAtom>> operators;
        operators.push_back(
            std::make_unique<ScriptedOperator>(&log, "op", std::vector<Step>{Step{OperatorResultType::NEED_MORE_INPUT, 7}}));
        auto rule = std::make_shared<PhysicalRule>(source, sink, operators, 1);
        if (c.reusable) {
            rule->setReusable();
        }
        for (uint64_t pass = 1; pass <= 3; pass++) {
            SCOPED_TRACE(pass);
            if (pass > 1) {
                // Makes the finished rule ready for another pass with new sink counters. Without
                // that, finalizeCount would not be 1 again and the rows of earlier passes would be
                // added in.
                rule->reset();
            }
            HangGuard guard;
            scheduler->scheduleRules({rule});
            // Looked up again in each pass, because a reference taken before the reset may no
            // longer point at the current state.
            auto& sinkGlobal = static_cast<ScriptedSink::Global&>(rule->getSinkGlobalState());
            EXPECT_TRUE(rule->isFinalized());
            EXPECT_EQ(sinkGlobal.finalizeCount, 1u);
            EXPECT_EQ(sinkGlobal.combinesAtFinalize, c.units);
            // The first pass has no earlier state in any case, so it yields 12 rows per task
            // throughout. The difference between kept and fresh executors shows from the second
            // pass on.
            EXPECT_EQ(sinkGlobal.rowsAtFinalize, pass == 1 ? 12u * c.units : c.secondPassRows);
        }
        // The kept executor holds a reference to the pipeline between passes, so the count can
        // return to 1 only once the contexts are cleared.
        scheduler->clearThreadContexts();
        EXPECT_EQ(rule.use_count(), 1) << "the kept executor lets go of the pipeline";
        workers.stopThreadsAndJoin();
    }
}

} // namespace
