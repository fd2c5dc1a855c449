// Every lock of the whole process held across fork(), taken in one order by one fork handler.
#include "core/locks_across_forks.hpp"

#include <algorithm>
#include <new>
#include <pthread.h>
#include <vector>

namespace zelkor {

namespace {

struct Held {
    std::mutex* lock;
    ForkOrder order;
};

// Never destroyed: a fork during static destruction still finds them.
std::mutex& registryLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<Held>& registry() {
    static auto* held = new std::vector<Held>;
    return *held;
}

void beforeFork() {
    registryLock().lock();
    for (const Held& held : registry()) {
        held.lock->lock();
    }
}

void afterForkInParent() {
    for (auto held = registry().rbegin(); held != registry().rend(); ++held) {
        held->lock->unlock();
    }
    registryLock().unlock();
}

// The child's one thread is not the thread that took them, as far as a lock that checks its owner knows: each is
// made anew.
void afterForkInChild() {
    for (const Held& held : registry()) {
        new (held.lock) std::mutex;
    }
    new (&registryLock()) std::mutex;
}

} // namespace

void holdAcrossForks(std::mutex& lock, ForkOrder order) {
    static const int installed = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    (void)installed;
    std::lock_guard<std::mutex> guard(registryLock());
    std::vector<Held>& held = registry();
    // Kept sorted by order, each order's locks as they came.
    const auto place = std::upper_bound(held.begin(), held.end(), order,
                                        [](ForkOrder wanted, const Held& other) { return wanted < other.order; });
    held.insert(place, Held{&lock, order});
}

std::mutex& threadStartsLock() {
    // Never destroyed: a thread may start during static destruction.
    static std::mutex* lock = [] {
        auto* made = new std::mutex;
        holdAcrossForks(*made, ForkOrder::THREAD_STARTS);
        return made;
    }();
    return *lock;
}

namespace {
// Made as the library loads, before any thread of the engine: a fork during its first making would leave the child
// waiting on the guard of the static for good.
const bool threadStartsLockMade = (threadStartsLock(), true);
} // namespace

} // namespace zelkor
