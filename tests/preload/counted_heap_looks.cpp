// Preloaded into a test's child process: counts the calls of the C library's mallinfo2 (a look at the heap's free
// bytes, which walks every free chunk of every arena) and of malloc_trim, each handed on to the library's own.
// counted_heap_looks() and counted_heap_trims() give the counts so far.

#include <atomic>
#include <cstddef>
#include <dlfcn.h>
#include <malloc.h>

namespace {

std::atomic<long> looks{0};
std::atomic<long> trims{0};

} // namespace

extern "C" {

struct mallinfo2 mallinfo2(void) {
    looks.fetch_add(1, std::memory_order_relaxed);
    static const auto real = reinterpret_cast<struct mallinfo2 (*)()>(dlsym(RTLD_NEXT, "mallinfo2"));
    return real();
}

int malloc_trim(size_t pad) {
    trims.fetch_add(1, std::memory_order_relaxed);
    static const auto real = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
    return real(pad);
}

long counted_heap_looks() { return looks.load(); }

long counted_heap_trims() { return trims.load(); }
}
