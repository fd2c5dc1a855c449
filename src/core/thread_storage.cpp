#include "core/thread_storage.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace zelkor {

namespace {

// Any of the engine's thread-locals: the loader allocates the engine's whole block on the first access to one.
thread_local volatile int reserved = 0;

// More than the engine's and the runtime's thread-local blocks together (about 1 KiB).
constexpr size_t ROOM_BYTES = 16384;

// Made as the library loads: copying it allocates nothing.
const std::exception_ptr preparedOutOfMemory = std::make_exception_ptr(std::bad_alloc());

// An object a thread's end destroys; the thread's list runs from its latest.
struct ThreadOwned {
    void* object;
    void (*destroy)(void*);
    ThreadOwned* next;
};

thread_local ThreadOwned* threadOwnedList = nullptr;

void destroyThreadOwned(void* list) {
    threadOwnedList = nullptr;
    for (auto* entry = static_cast<ThreadOwned*>(list); entry;) {
        ThreadOwned* next = entry->next;
        entry->destroy(entry->object);
        delete entry;
        entry = next;
    }
}

// The key whose value, a thread's list, the thread's end hands to destroyThreadOwned. Setting a key's value
// allocates nothing for the first keys of a process and reports a failure otherwise, where a thread_local's
// destructor record aborts when it cannot be allocated.
pthread_key_t threadOwnedKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        if (pthread_key_create(&made, destroyThreadOwned) != 0) {
            throw std::bad_alloc();
        }
        return made;
    }();
    return key;
}

} // namespace

bool reserveThreadStorage() noexcept {
    // The loader takes both blocks from the thread's malloc arena: room freed there just before serves them.
    void* room = std::malloc(ROOM_BYTES);
    if (!room) {
        return false;
    }
    std::free(room);
    // Reads the runtime's per-thread exception globals, which every throw and catch uses. The function is pure:
    // its result is kept, or the call would be left out.
    reserved = std::uncaught_exceptions();
    return true;
}

std::exception_ptr threadOutOfMemory() noexcept { return preparedOutOfMemory; }

namespace detail {

void destroyAtThreadEnd(void* object, void (*destroy)(void*)) {
    const pthread_key_t key = threadOwnedKey();
    auto* entry = new ThreadOwned{object, destroy, threadOwnedList};
    if (pthread_setspecific(key, entry) != 0) {
        delete entry;
        throw std::bad_alloc();
    }
    threadOwnedList = entry;
}

} // namespace detail

} // namespace zelkor
