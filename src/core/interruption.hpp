// Waits for another program that the host may end: a host that runs signal handlers of its own (the Python module,
// where Ctrl-C raises KeyboardInterrupt) says how to ask whether one asks the request to end, and a wait that a
// signal cuts short asks. The engine depends on no host: where none says, nothing asks and waits go on.
#pragma once

#include <chrono>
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

} // namespace zelkor
