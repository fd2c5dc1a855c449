#include "core/thread_storage.hpp"

#include <exception>

namespace zelkor {

namespace {

// Any of the engine's thread-locals: the loader allocates the engine's whole block on the first access to one.
thread_local volatile int reserved = 0;

} // namespace

void reserveThreadStorage() {
    // Reads the runtime's per-thread exception globals, which every throw and catch uses. The function is pure:
    // its result is kept, or the call would be left out.
    reserved = std::uncaught_exceptions();
}

} // namespace zelkor
