#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/interruption.hpp"
#include "core/locks_across_forks.hpp"
#include "core/thread_storage.hpp"

namespace zelkor {

// Runs work on `threads` threads, the calling one among them, and rethrows the first error once all have ended.
// work receives a flag that is set as soon as any thread has failed, so that the others can stop early. For
// one-off parallel phases outside the task scheduler (converting a DataFrame, building a table's partitions).
template <class Work> void runOnThreads(uint64_t threads, Work&& work) {
    std::mutex errorLock;
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    // The caller's own share (a worker's task) lives until every helper has joined.
    const SharedWorkFailure* caller = SharedWorkFailure::current();
    auto guarded = [&]() {
        // A helper without room for its thread-locals leaves its share to the others, as one not started does.
        if (!reserveThreadStorage()) {
            return;
        }
        try {
            const SharedWorkFailure share(failed, caller);
            work(static_cast<const std::atomic<bool>&>(failed));
        } catch (...) {
            std::lock_guard<std::mutex> guard(errorLock);
            if (!error) {
                error = std::current_exception();
            }
            failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads > 0 ? threads - 1 : 0);
        for (uint64_t t = 1; t < threads; t++) {
            std::lock_guard<std::mutex> starting(threadStartsLock());
            helpers.emplace_back(guarded);
        }
    } catch (...) {
        // Threads that cannot be started leave their share to the ones that run.
    }
    guarded();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace zelkor
