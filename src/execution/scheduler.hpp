#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "execution/physical_atom.hpp"
#include "execution/physical_rule.hpp"
#include "execution/profiler.hpp"

namespace zelkor {

class ClientContext;

// A unit of work for a worker: runs one task of a pipeline.
class Task {
public:
    explicit Task(std::shared_ptr<PhysicalRuleExecutor> executor) : executor(std::move(executor)) {}
    virtual ~Task() = default;
    virtual void execute();

protected:
    std::shared_ptr<PhysicalRuleExecutor> executor;
};

// The one finalization of a pipeline, queued after all its tasks have combined.
class FinalizeTask : public Task {
public:
    using Task::Task;
    void execute() override;
};

// Spin rounds of both waits before they block, and the longest a blocked wait lasts before it looks again.
constexpr int WAIT_SPINS = 10000;
constexpr std::chrono::milliseconds WAIT_TIMEOUT{100};
constexpr size_t INITIAL_QUEUE_CAPACITY = 192;

// What the scheduling thread and the workers share: the task queue, the completion semaphore and the first
// error a worker met during the current pass.
struct ConcurrentQueue {
    ConcurrentQueue() : tasks(INITIAL_QUEUE_CAPACITY), completion(0, WAIT_SPINS) {}

    // Null entries only wake workers that are being stopped.
    moodycamel::BlockingConcurrentQueue<std::unique_ptr<Task>> tasks;
    // Signalled once for every task a worker took, whether it ran, failed or was skipped.
    moodycamel::LightweightSemaphore completion;

    // Runs (or, once the pass has failed, skips) a dequeued task, destroys it and signals completion. Never
    // throws: the first error of the pass is kept for the scheduling thread.
    void runTask(std::unique_ptr<Task> task) noexcept;
    // Keeps error when it is the pass's first; returns whether it was.
    bool recordError(std::exception_ptr error) noexcept;
    bool hasFailed() const { return failed.load(std::memory_order_acquire); }
    // The pass's first error, clearing the failure for the next pass.
    std::exception_ptr takeError();

    // Workers currently started on this queue; a pass with tasks and no worker would never end.
    std::atomic<uint64_t> workerCount{0};

private:
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr firstError;
};

// Runs a pass's pipelines on the task executor's workers, priority by priority, and finalizes each pipeline
// once all its tasks have combined. The calling thread schedules and waits, except for a priority group of at most
// one task, or when there is a single worker: then it runs the group itself, as one worker would, since handing a
// task over and waiting for it costs more than a small task (a recursion's late iterations) and gains nothing.
class Scheduler {
public:
    // The engine's context is not owned and may be null where no engine runs the passes.
    explicit Scheduler(ClientContext* clientContext = nullptr) : clientContext(clientContext) {}
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    // Returns when every pipeline is finalized. A failing stage's first error is rethrown here once the pass's
    // running tasks have ended; nothing further of the pass runs.
    void scheduleRules(const std::vector<std::shared_ptr<PhysicalRule>>& rules);
    // Groups in ascending priority; within a group the input order is kept.
    static std::vector<std::vector<std::shared_ptr<PhysicalRule>>>
    bucketByPriority(const std::vector<std::shared_ptr<PhysicalRule>>& rules);
    void schedulePriorityRules(const std::vector<std::shared_ptr<PhysicalRule>>& rules);
    // Queues one task per unit of the pipeline's source; returns how many. For worker threads only: a single worker
    // is the calling thread (TaskExecutor::startThreads), and nothing would take what is queued.
    uint64_t scheduleRule(const std::shared_ptr<PhysicalRule>& rule);
    void scheduleFinalize(const std::shared_ptr<PhysicalRule>& rule);

    // The profiles of every task and finalization since the last clear, merged (empty unless stages are timed).
    PhysicalAtomProfiler getAtomProfiler() const;
    void clearThreadContexts();
    // Task and finalization contexts handed out since the last clear.
    uint64_t getThreadContextCount() const { return contextsMade; }

    ConcurrentQueue& getQueue() { return queue; }

    // Passes run by `workers` workers, started by `start` only when a priority group first has tasks for more than
    // one: a request whose every group is a single task (a small one's) runs whole on the calling thread, and
    // starting and joining workers that never take a task would cost it more than its evaluation.
    void startWorkersWhenNeeded(uint64_t workers, std::function<void()> start);

private:
    enum class PipelineStatus : uint8_t { RUNNING, FINALIZATION_QUEUED, FINALIZED };

    ThreadContext* newThreadContext();
    // Folds the pass's task profiles into the merged one and frees their contexts, so that a recursion of many
    // passes holds one profile per stage, not one context per task it ever ran.
    void releaseThreadContexts();
    void enqueue(std::unique_ptr<Task> task);
    void scheduleTasks(const std::shared_ptr<PhysicalRule>& rule, uint64_t taskCount);
    bool runsOnCallingThread(uint64_t taskCount) const;
    // The workers the pass's tasks are split for: those started, else those that will be.
    uint64_t workers() const;
    // The kept executor of a pipeline that runs as one task on the calling thread, restarted, when the pipeline
    // was reset since its last run; otherwise a new one, kept when stages are untimed. Null when none is kept.
    PhysicalRuleExecutor* callerExecutor(const std::shared_ptr<PhysicalRule>& rule);
    // Runs every task of the group, then each finalization still due; a failure ends the pass as a worker's does.
    void runOnCallingThread(const std::vector<std::shared_ptr<PhysicalRule>>& rules,
                            const std::vector<uint64_t>& taskCounts);
    // Waits for one completion signal; false when the wait timed out.
    bool waitForCompletion();
    // After a failure: drops unstarted tasks, waits for running ones, then rethrows the pass's first error.
    [[noreturn]] void abortPass(std::exception_ptr callerError);
    static void requireSource(const PhysicalRule& rule);

    ClientContext* clientContext;
    ConcurrentQueue queue;
    // Workers not started yet, and what starts them: called by the first group that needs them, and again by the
    // next one where a start failed.
    uint64_t plannedWorkers = 0;
    std::function<void()> startWorkers;
    // Contexts of the running pass whose stages are timed. Untimed tasks all share one context: its profiler
    // records nothing, and the engine's context is all the rest it carries.
    std::vector<std::unique_ptr<ThreadContext>> threadContexts;
    std::unique_ptr<ThreadContext> untimedContext;
    PhysicalAtomProfiler mergedProfile;
    uint64_t contextsMade = 0;
    // Executors of reusable one-task pipelines run on the calling thread, for the passes that run the same
    // pipelines again (a recursion's reused plan). Each holds a share of its pipeline; the list is dropped with the contexts
    // and whenever a pass fails.
    std::vector<std::unique_ptr<PhysicalRuleExecutor>> callerExecutors;
    // Tasks queued and tasks accounted for (completion signals taken or dropped unstarted) in this pass.
    uint64_t queuedTasks = 0;
    uint64_t settledTasks = 0;
    // The task count of each pipeline of the group being scheduled, kept for the next group's.
    std::vector<uint64_t> taskCounts;
};

} // namespace zelkor
