#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "execution/scheduler.hpp"

namespace zelkor {

// The worker threads that take tasks from the scheduler's queue and run them.
class TaskExecutor {
public:
    // A thread count of 0 is one worker, so a pass can always end.
    TaskExecutor(ConcurrentQueue& queue, uint64_t threadCount);
    // The worker threads running now: none for a single worker, which is the calling thread; short of the count
    // asked for when startThreads failed part way.
    uint64_t getStartedThreads() const { return threads.size(); }
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;
    // Stops and joins workers still running, so unwinding past an executor never meets a joinable thread.
    ~TaskExecutor();

    void startThreads();
    // Workers finish the task they are running and leave; idle ones are woken at once.
    void stopThreadsAndJoin();
    // The body of every worker.
    static void executeForeverTask(ConcurrentQueue* queue, std::atomic<bool>* running);

    uint64_t getThreadCount() const { return threadCount; }

private:
    uint64_t threadCount;
    ConcurrentQueue* queue;
    std::vector<std::unique_ptr<std::thread>> threads;
    std::vector<std::unique_ptr<std::atomic<bool>>> runningFlags;
    // Whether the calling thread counts as the queue's one worker (a thread count of 1).
    bool callerWorks = false;
};

} // namespace zelkor
