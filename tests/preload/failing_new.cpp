// Preloaded into a test's child process: the global allocation functions, one of whose calls can be made to fail.
// The child arms it through ctypes: failing_new_arm(n) makes the n-th call from then on (counted over every thread)
// throw std::bad_alloc, or return null for a nothrow form; failing_new_disarm() stops counting and gives the calls
// counted since the arm. Every call is counted while armed, the failing one included.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<int64_t> calls{0};
std::atomic<int64_t> failAt{0};

// Whether this call is the one to fail.
bool failsNow() {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    return calls.fetch_add(1, std::memory_order_relaxed) + 1 == failAt.load(std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (failsNow()) {
        return nullptr;
    }
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size ? size : 1);
    }
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size ? size : 1) == 0 ? memory : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (void* memory = allocate(size, alignment)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

extern "C" {
__attribute__((visibility("default"))) void failing_new_arm(int64_t n) {
    calls.store(0);
    failAt.store(n);
    armed.store(true);
}
__attribute__((visibility("default"))) int64_t failing_new_disarm() {
    armed.store(false);
    return calls.load();
}
}

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, std::size_t(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
