#include "execution/scheduler.hpp"

#include <algorithm>
#include <map>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"

namespace zelkor {

void Task::execute() { executor->execute(); }

void FinalizeTask::execute() { executor->finalize(); }

void ConcurrentQueue::runTask(std::unique_ptr<Task> task) noexcept {
    // Once the pass has failed, tasks still queued are dropped unrun.
    if (!hasFailed()) {
        try {
            const SharedWorkFailure share(failed);
            task->execute();
        } catch (...) {
            recordError(std::current_exception());
        }
    }
    // Destroyed before the signal, so that when the scheduler has seen every signal no task of the pass still
    // holds a share of a pipeline.
    task.reset();
    completion.signal();
}

bool ConcurrentQueue::recordError(std::exception_ptr error) noexcept {
    std::lock_guard<std::mutex> guard(errorLock);
    if (firstError) {
        return false;
    }
    firstError = std::move(error);
    failed.store(true, std::memory_order_release);
    return true;
}

std::exception_ptr ConcurrentQueue::takeError() {
    std::lock_guard<std::mutex> guard(errorLock);
    std::exception_ptr error = std::move(firstError);
    firstError = nullptr;
    failed.store(false, std::memory_order_release);
    return error;
}

Scheduler::~Scheduler() { clearThreadContexts(); }

void Scheduler::requireSource(const PhysicalRule& rule) {
    if (!rule.getSource().isSource()) {
        ErrorHandler::errorGeneric("Cannot schedule pipeline '" + rule.toString() + "': its first stage " +
                                   rule.getSource().getName() + " is not a source");
    }
}

void Scheduler::scheduleRules(const std::vector<std::shared_ptr<PhysicalRule>>& rules) {
    if (rules.empty()) {
        return;
    }
    // Refused before anything is queued, so a bad pass leaves no work behind.
    for (const auto& rule : rules) {
        requireSource(*rule);
    }
    if (workers() == 0) {
        ErrorHandler::errorGeneric("Cannot schedule pipelines: no worker thread has been started");
    }
    queuedTasks = 0;
    settledTasks = 0;
    // Every task of the pass has ended (or was dropped) when a group returns or throws.
    struct Release {
        Scheduler& scheduler;
        ~Release() { scheduler.releaseThreadContexts(); }
    } release{*this};
    if (rules.size() == 1) {
        // The common pass of a recursion: one pipeline, one group, nothing to sort.
        schedulePriorityRules(rules);
        return;
    }
    for (const auto& group : bucketByPriority(rules)) {
        schedulePriorityRules(group);
    }
}

std::vector<std::vector<std::shared_ptr<PhysicalRule>>>
Scheduler::bucketByPriority(const std::vector<std::shared_ptr<PhysicalRule>>& rules) {
    std::map<uint64_t, std::vector<std::shared_ptr<PhysicalRule>>> byPriority;
    for (const auto& rule : rules) {
        byPriority[rule->getPriority()].push_back(rule);
    }
    std::vector<std::vector<std::shared_ptr<PhysicalRule>>> groups;
    groups.reserve(byPriority.size());
    for (auto& [priority, group] : byPriority) {
        groups.push_back(std::move(group));
    }
    return groups;
}

ThreadContext* Scheduler::newThreadContext() {
    contextsMade++;
    if (!untimedContext) {
        untimedContext = std::make_unique<ThreadContext>(clientContext);
    }
    if (!untimedContext->profiler.isEnabled()) {
        return untimedContext.get();
    }
    threadContexts.push_back(std::make_unique<ThreadContext>(clientContext));
    return threadContexts.back().get();
}

void Scheduler::releaseThreadContexts() {
    for (const auto& context : threadContexts) {
        mergedProfile.append(context->profiler);
    }
    threadContexts.clear();
}

void Scheduler::enqueue(std::unique_ptr<Task> task) {
    queue.tasks.enqueue(std::move(task));
    queuedTasks++;
}

uint64_t Scheduler::scheduleRule(const std::shared_ptr<PhysicalRule>& rule) {
    requireSource(*rule);
    uint64_t taskCount = rule->getSourceTaskCount(workers());
    scheduleTasks(rule, taskCount);
    return taskCount;
}

void Scheduler::scheduleTasks(const std::shared_ptr<PhysicalRule>& rule, uint64_t taskCount) {
    for (uint64_t i = 0; i < taskCount; i++) {
        auto executor = std::make_shared<PhysicalRuleExecutor>(rule, newThreadContext());
        enqueue(std::make_unique<Task>(std::move(executor)));
    }
}

void Scheduler::scheduleFinalize(const std::shared_ptr<PhysicalRule>& rule) {
    // A context of its own, so the finalization's timing is a profile of its own.
    auto executor = std::make_shared<PhysicalRuleExecutor>(rule, newThreadContext());
    enqueue(std::make_unique<FinalizeTask>(std::move(executor)));
}

bool Scheduler::waitForCompletion() {
    if (queue.completion.wait(std::chrono::duration_cast<std::chrono::microseconds>(WAIT_TIMEOUT).count())) {
        settledTasks++;
        return true;
    }
    return false;
}

bool Scheduler::runsOnCallingThread(uint64_t taskCount) const { return taskCount <= 1 || workers() == 1; }

uint64_t Scheduler::workers() const {
    const uint64_t started = queue.workerCount.load(std::memory_order_relaxed);
    return started != 0 ? started : plannedWorkers;
}

void Scheduler::startWorkersWhenNeeded(uint64_t workers, std::function<void()> start) {
    plannedWorkers = workers;
    startWorkers = std::move(start);
}

PhysicalRuleExecutor* Scheduler::callerExecutor(const std::shared_ptr<PhysicalRule>& rule) {
    // A timed task profiles into a context of its own pass, which a kept executor would outlive.
    if (!untimedContext) {
        untimedContext = std::make_unique<ThreadContext>(clientContext);
    }
    if (untimedContext->profiler.isEnabled()) {
        return nullptr;
    }
    // A reset pipeline has neither a completed task nor a finalization.
    const bool fresh = rule->getCompletedCount() == 0 && !rule->isFinalized();
    PhysicalRuleExecutor* found = nullptr;
    // Executors whose pipeline nobody else holds any more will not run again.
    auto unused = std::remove_if(callerExecutors.begin(), callerExecutors.end(), [&](const auto& executor) {
        if (&executor->getPipeline() == rule.get()) {
            found = executor.get();
            return false;
        }
        return executor->getPipelineShares() == 1;
    });
    callerExecutors.erase(unused, callerExecutors.end());
    if (found && fresh && found->ranToSourceEnd()) {
        contextsMade++;
        found->restart();
        return found;
    }
    if (found) {
        return nullptr;
    }
    callerExecutors.push_back(std::make_unique<PhysicalRuleExecutor>(rule, newThreadContext()));
    return callerExecutors.back().get();
}

void Scheduler::runOnCallingThread(const std::vector<std::shared_ptr<PhysicalRule>>& rules,
                                   const std::vector<uint64_t>& taskCounts) {
    try {
        // In the order one worker would take them from the queue: every task, then each finalization.
        for (uint64_t i = 0; i < rules.size(); i++) {
            PhysicalRuleExecutor* kept =
                taskCounts[i] == 1 && rules[i]->isReusable() ? callerExecutor(rules[i]) : nullptr;
            if (kept) {
                // Its finalization follows at once, as a worker's pass may finalize a pipeline while the group's
                // other tasks still run.
                kept->execute();
                kept->finalize();
                continue;
            }
            for (uint64_t t = 0; t < taskCounts[i]; t++) {
                PhysicalRuleExecutor(rules[i], newThreadContext()).execute();
            }
        }
        for (const auto& rule : rules) {
            if (!rule->isFinalized()) {
                PhysicalRuleExecutor(rule, newThreadContext()).finalize();
            }
        }
    } catch (...) {
        // A failed run may leave an operator's state mid-input.
        callerExecutors.clear();
        abortPass(std::current_exception());
    }
}

void Scheduler::schedulePriorityRules(const std::vector<std::shared_ptr<PhysicalRule>>& rules) {
    if (rules.empty()) {
        return;
    }
    taskCounts.assign(rules.size(), 0);
    uint64_t taskCount = 0;
    for (uint64_t i = 0; i < rules.size(); i++) {
        requireSource(*rules[i]);
        taskCounts[i] = rules[i]->getSourceTaskCount(workers());
        taskCount += taskCounts[i];
    }
    if (runsOnCallingThread(taskCount)) {
        runOnCallingThread(rules, taskCounts);
        return;
    }
    // Nothing is queued yet: a start that fails fails the pass with nothing to wait for (a later pass tries again).
    if (queue.workerCount.load() == 0 && startWorkers) {
        startWorkers();
        startWorkers = nullptr;
    }
    if (queue.workerCount.load() == 0) {
        ErrorHandler::errorGeneric("Cannot schedule pipelines: no worker thread has been started");
    }
    std::vector<PipelineStatus> status(rules.size(), PipelineStatus::RUNNING);
    std::exception_ptr callerError;
    try {
        for (uint64_t i = 0; i < rules.size(); i++) {
            scheduleTasks(rules[i], taskCounts[i]);
        }
        while (true) {
            if (queue.hasFailed()) {
                break;
            }
            // Looking before the first wait lets a pipeline without tasks be finalized at once.
            bool allFinalized = true;
            for (uint64_t i = 0; i < rules.size(); i++) {
                if (status[i] == PipelineStatus::FINALIZED) {
                    continue;
                }
                if (rules[i]->isFinalized()) {
                    status[i] = PipelineStatus::FINALIZED;
                    continue;
                }
                allFinalized = false;
                if (status[i] == PipelineStatus::RUNNING && rules[i]->getCompletedCount() >= taskCounts[i]) {
                    scheduleFinalize(rules[i]);
                    status[i] = PipelineStatus::FINALIZATION_QUEUED;
                }
            }
            // The group also waits for the last signals, so no task of it is alive when the next one starts.
            if (allFinalized && settledTasks == queuedTasks) {
                return;
            }
            // At least every WAIT_TIMEOUT: a signal that ends the request fails the pass, and the workers' tasks end
            // at their next chunk.
            checkInterruption();
            waitForCompletion();
        }
    } catch (...) {
        callerError = std::current_exception();
    }
    abortPass(callerError);
}

void Scheduler::abortPass(std::exception_ptr callerError) {
    // An error of the scheduling thread itself stops the pass the same way a worker's does.
    if (callerError) {
        queue.recordError(callerError);
    }
    std::unique_ptr<Task> unstarted;
    while (queue.tasks.try_dequeue(unstarted)) {
        if (unstarted) {
            settledTasks++;
        }
        unstarted.reset();
    }
    // Tasks already taken by workers end and signal; those taken after the failure are skipped.
    while (settledTasks < queuedTasks) {
        waitForCompletion();
    }
    std::exception_ptr error = queue.takeError();
    queuedTasks = 0;
    settledTasks = 0;
    std::rethrow_exception(error);
}

PhysicalAtomProfiler Scheduler::getAtomProfiler() const {
    PhysicalAtomProfiler merged = mergedProfile;
    for (const auto& context : threadContexts) {
        merged.append(context->profiler);
    }
    return merged;
}

void Scheduler::clearThreadContexts() {
    callerExecutors.clear();
    threadContexts.clear();
    mergedProfile = PhysicalAtomProfiler();
    contextsMade = 0;
}

} // namespace zelkor
