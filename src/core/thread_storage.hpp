#pragma once

#include <exception>
#include <memory>

namespace zelkor {

// Sets up the calling thread's thread-local storage of the engine and of the C++ runtime, once per thread. Both
// libraries are loaded after the process started (the module is imported), so the loader allocates their blocks
// on a thread's first use, and ends the process when it cannot (a thread started late in a request that ran out
// of memory met that). Called where a thread starts its work, before any other of the engine's code. Returns
// false, having touched neither block, when the thread's heap has no room for them: the thread must then run
// none of the engine's code and throw nothing (a throw uses the runtime's block); threadOutOfMemory() is an
// error to record instead.
[[nodiscard]] bool reserveThreadStorage() noexcept;
// A std::bad_alloc made ahead, for a thread that may not throw one.
std::exception_ptr threadOutOfMemory() noexcept;

namespace detail {
// Makes the calling thread's end destroy `object` by `destroy` (objects go in the reverse order of their coming).
// Throws std::bad_alloc when that cannot be recorded; the object is then the caller's to destroy.
void destroyAtThreadEnd(void* object, void (*destroy)(void*));
} // namespace detail

// The calling thread's T (one per Tag), made on the thread's first call and destroyed when the thread ends: the
// place of a thread_local of a type with a destructor. The C library records such a destructor on the thread's
// first use of the variable, and when that record cannot be allocated it aborts the process; a worker started late
// in a request that ran out of memory met that. Here the first call throws std::bad_alloc instead. Not inlined: a
// caller finds the object with one lookup of the module's thread-local block.
template <class T, class Tag = T> [[gnu::noinline]] T& threadOwned() {
    // A plain pointer: nothing is recorded for it at the thread's end.
    thread_local T* mine = nullptr;
    if (!mine) [[unlikely]] {
        auto made = std::make_unique<T>();
        detail::destroyAtThreadEnd(made.get(), [](void* object) {
            mine = nullptr;
            delete static_cast<T*>(object);
        });
        mine = made.release();
    }
    return *mine;
}

} // namespace zelkor
