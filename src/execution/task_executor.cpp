#include "execution/task_executor.hpp"

#include "core/locks_across_forks.hpp"
#include "core/thread_storage.hpp"

#include <mutex>

namespace zelkor {

TaskExecutor::TaskExecutor(ConcurrentQueue& queue, uint64_t threadCount)
    : threadCount(threadCount == 0 ? 1 : threadCount), queue(&queue) {}

TaskExecutor::~TaskExecutor() { stopThreadsAndJoin(); }

void TaskExecutor::startThreads() {
    // A single worker would only ever wait: the scheduler runs every task of a pass with one worker on the
    // calling thread (Scheduler::runsOnCallingThread), so that thread is the worker and none is started. Starting
    // and joining a thread that runs nothing cost more than a small request's whole evaluation.
    if (threadCount == 1) {
        if (!callerWorks) {
            callerWorks = true;
            queue->workerCount.fetch_add(1);
        }
        return;
    }
    threads.reserve(threads.size() + threadCount);
    runningFlags.reserve(runningFlags.size() + threadCount);
    for (uint64_t i = 0; i < threadCount; i++) {
        auto running = std::make_unique<std::atomic<bool>>(true);
        std::unique_ptr<std::thread> thread;
        {
            std::lock_guard<std::mutex> guard(threadStartsLock());
            thread = std::make_unique<std::thread>(executeForeverTask, queue, running.get());
        }
        threads.push_back(std::move(thread));
        runningFlags.push_back(std::move(running));
        queue->workerCount.fetch_add(1);
    }
}

void TaskExecutor::stopThreadsAndJoin() {
    for (auto& running : runningFlags) {
        running->store(false);
    }
    // One empty task per worker ends its wait now rather than at its next time-out.
    for (uint64_t i = 0; i < threads.size(); i++) {
        queue->tasks.enqueue(nullptr);
    }
    for (auto& thread : threads) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    queue->workerCount.fetch_sub(threads.size() + (callerWorks ? 1 : 0));
    callerWorks = false;
    threads.clear();
    runningFlags.clear();
}

void TaskExecutor::executeForeverTask(ConcurrentQueue* queue, std::atomic<bool>* running) {
    std::unique_ptr<Task> task;
    // Set up before the first task rather than at the start: a worker that runs none never allocates, and takes
    // no malloc arena (64 MiB of address space each).
    bool storageReserved = false;
    while (running->load(std::memory_order_acquire)) {
        if (!queue->tasks.wait_dequeue_timed(task, WAIT_TIMEOUT)) {
            continue;
        }
        if (task) {
            if (!storageReserved && !reserveThreadStorage()) {
                // No room for the thread-locals: the pass fails out of memory, its tasks dropped unrun.
                queue->recordError(threadOutOfMemory());
            } else {
                storageReserved = true;
            }
            queue->runTask(std::move(task));
        }
    }
}

} // namespace zelkor
