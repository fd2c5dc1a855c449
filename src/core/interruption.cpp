// How waits and evaluations ask the host whether a signal ends the request (see interruption.hpp).
#include "core/interruption.hpp"

#include <cerrno>
#include <ctime>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {
std::atomic<InterruptionCheck> hostCheck{nullptr};

// The bits of interruption_detail::attention: a signal arrived that the answering thread has not asked about yet;
// the host ended the request, which now unwinds.
constexpr uint32_t ARRIVED = 1;
constexpr uint32_t ENDING = 2;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "set from a signal handler");

// Whether this thread answers for its request, and whether it already ended it: a take-back that meets a check
// while it unwinds goes on.
thread_local bool answers = false;
thread_local bool ended = false;
// The share of shared work this thread does, if any.
thread_local const SharedWorkFailure* share = nullptr;
} // namespace

namespace interruption_detail {
std::atomic<uint32_t> attention{0};

void answer() {
    if (answers) {
        if (ended || (attention.fetch_and(~ARRIVED) & ARRIVED) == 0) {
            return;
        }
        // Cleared before asking: a signal that comes while the host's handlers run is asked about at the next check.
        if (interruptionRequested()) {
            raiseInterrupted("evaluating");
        }
        return;
    }
    if ((attention.load(std::memory_order_acquire) & ENDING) != 0 && share != nullptr && share->anyFailed()) {
        // The request has failed already: this share's error is dropped with the work's later ones.
        throw InterruptedException("Interrupted while evaluating");
    }
}
} // namespace interruption_detail

using interruption_detail::attention;

void setInterruptionCheck(InterruptionCheck check) { hostCheck.store(check); }

bool interruptionRequested() {
    const InterruptionCheck check = hostCheck.load();
    return check != nullptr && check();
}

void raiseInterrupted(const std::string& what) {
    // However the host ended it (a wait cut short, a check), the request's other threads end their work too.
    if (answers) {
        ended = true;
        attention.fetch_or(ENDING);
    }
    throw InterruptedException("Interrupted while " + what);
}

bool sleepUnlessInterrupted(std::chrono::nanoseconds pause) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((pause - seconds).count())};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        if (interruptionRequested()) {
            return false;
        }
    }
    return true;
}

void noteSignalArrived() noexcept { attention.fetch_or(ARRIVED, std::memory_order_relaxed); }

AnsweringThread::AnsweringThread() {
    answers = true;
    ended = false;
    // A signal that came before the request was answered by the host before it started it.
    attention.store(0);
}

AnsweringThread::~AnsweringThread() {
    answers = false;
    ended = false;
    attention.store(0);
}

SharedWorkFailure::SharedWorkFailure(const std::atomic<bool>& failed, const SharedWorkFailure* outer)
    : failed(&failed), outer(outer), before(share) {
    share = this;
}

SharedWorkFailure::~SharedWorkFailure() { share = before; }

const SharedWorkFailure* SharedWorkFailure::current() { return share; }

bool SharedWorkFailure::anyFailed() const {
    for (const SharedWorkFailure* work = this; work != nullptr; work = work->outer) {
        if (work->failed->load(std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

} // namespace zelkor
