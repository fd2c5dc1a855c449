#pragma once

// Included by one file of a test executable: replaces the global allocation functions with ones that count the
// calling thread's allocations while countingEnabled is set.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support {
inline thread_local bool countingEnabled = false;
inline thread_local uint64_t allocationCount = 0;
} // namespace testing_support

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (testing_support::countingEnabled) {
        testing_support::allocationCount++;
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
