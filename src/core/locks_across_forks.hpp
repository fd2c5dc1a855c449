// The locks of the whole process that a forked child can meet as it makes and uses a db of its own.
#pragma once

#include <mutex>

namespace zelkor {

// In the order a thread may take them one inside another: a fork takes every lock of a lower order first.
enum class ForkOrder { CATALOG, FILES, LOG, ARRAYS, FRAMES, ARENAS, THREAD_STARTS };

// Holds `lock` across every fork() from now on and makes it anew, unlocked, in the child: a child forked while
// another thread held it (a host's request allocating or logging) would otherwise wait for it for good, as the
// holder is not copied into the child. Taken in `order`, so that the fork never waits for a thread that waits for
// a lock the fork holds. `lock` must live as long as the process.
void holdAcrossForks(std::mutex& lock, ForkOrder order);

// Held by every start of one of the engine's threads, and across every fork. The C library starts a thread on a stack
// an ended thread left and frees that thread's thread-local blocks after taking the stack: a child forked in between
// finds the stack free again, with the blocks still named, and frees them a second time as its own threads start and
// end (a heap corrupt in a forked child that makes a db). A thread that holds it takes no other lock.
std::mutex& threadStartsLock();

} // namespace zelkor
