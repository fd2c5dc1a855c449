#include "core/interruption.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/error_handler.hpp"

namespace zelkor {

namespace {
std::atomic<InterruptionCheck> hostCheck{nullptr};
} // namespace

void setInterruptionCheck(InterruptionCheck check) { hostCheck.store(check); }

bool interruptionRequested() {
    const InterruptionCheck check = hostCheck.load();
    return check != nullptr && check();
}

void raiseInterrupted(const std::string& what) { throw InterruptedException("Interrupted while " + what); }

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

} // namespace zelkor
