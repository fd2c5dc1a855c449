// Waits for another program that the host may end, and evaluations that a signal ends: a host that runs signal
// handlers of its own (the Python module, where Ctrl-C raises KeyboardInterrupt) says how to ask whether one asks the
// request to end, and a wait that a signal cuts short asks, as does an evaluation that a signal's arrival reached.
// The engine depends on no host: where none says, nothing asks and waits go on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zelkor {

// Runs what the host does on the signals that arrived: true where that ends the request. Called on the waiting
// thread, outside any lock of the engine's own.
using InterruptionCheck = bool (*)();

void setInterruptionCheck(InterruptionCheck check);

// Whether the host ends the request: asked where a signal has cut a wait short, and before a wait blocks (a signal
// that came before it cut nothing short). False where no host said how.
bool interruptionRequested();

// Ends the request that waited for `what`: thrown as a failed request's error is, so that it unwinds as one does,
// but not reported, as the host raises what its own handler raised.
[[noreturn]] void raiseInterrupted(const std::string& what);

// Sleeps for `pause`: false, at once, where a signal cuts it short and the host ends the request.
bool sleepUnlessInterrupted(std::chrono::nanoseconds pause);

namespace interruption_detail {
// Nonzero once a signal arrived, or while the request it ended unwinds: what every check looks at first.
extern std::atomic<uint32_t> attention;
void answer();
} // namespace interruption_detail

// A signal the host answers has arrived: called by the host's own handler of it, so async-signal-safe.
void noteSignalArrived() noexcept;

// Looked at between chunks, tasks and passes of an evaluation, so that a signal's handler that raises ends the
// request within a chunk's work, not once it has stored its rows: one relaxed load until a signal comes. On the
// thread that answers for the request it asks the host, and ends the request where the host says so; on a thread
// working for it (a worker's task, a helper of a parallel phase) it ends that work once the work has failed.
inline void checkInterruption() {
    if (interruption_detail::attention.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        interruption_detail::answer();
    }
}

// Held by the host on the thread that runs a request, for the request's duration: that thread answers the signals
// that arrive meanwhile. One at a time: only the host's main thread runs its handlers.
class AnsweringThread {
public:
    AnsweringThread();
    ~AnsweringThread();
    AnsweringThread(const AnsweringThread&) = delete;
    AnsweringThread& operator=(const AnsweringThread&) = delete;
};

// Held on a thread for the duration of one share of shared work (a worker's task, a parallel phase's helper):
// `failed` is that work's failure, and `outer` the share of the work that started it (a helper's caller), whose
// failure counts as well. Either ends the share at its next check once a signal has ended the request.
class SharedWorkFailure {
public:
    explicit SharedWorkFailure(const std::atomic<bool>& failed, const SharedWorkFailure* outer = current());
    ~SharedWorkFailure();
    SharedWorkFailure(const SharedWorkFailure&) = delete;
    SharedWorkFailure& operator=(const SharedWorkFailure&) = delete;

    // The share this thread works on, if any: handed to the helpers a share starts.
    static const SharedWorkFailure* current();
    bool anyFailed() const;

private:
    const std::atomic<bool>* failed;
    const SharedWorkFailure* outer;
    const SharedWorkFailure* before;
};

} // namespace zelkor
