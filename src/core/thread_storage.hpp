#pragma once

namespace zelkor {

// Sets up the calling thread's thread-local storage of the engine and of the C++ runtime, once per thread. Both
// libraries are loaded after the process started (the module is imported), so the loader allocates their blocks
// on a thread's first use; when that first use is the throw of a std::bad_alloc, there is no memory for them
// and the loader ends the process. Called where a thread starts its work, while memory is still to be had.
void reserveThreadStorage();

} // namespace zelkor
