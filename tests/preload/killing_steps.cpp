// Preloaded into a test's child process: kills the process (SIGKILL) at a chosen step of the files it places. The
// child arms it through ctypes: killing_steps_arm(n) makes the n-th step from then on (counted over every thread)
// the last: the process is killed before it takes it. A step is a rename, a link, a removal of a file, a copy
// between files inside the system, or a mark set on an open file (an append marks the file it places rows onto
// before the first row and after the last).
// killing_steps_disarm() stops counting and gives the steps counted since the arm.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::atomic<bool> armed{false};
std::atomic<int64_t> steps{0};
std::atomic<int64_t> killAt{0};

// Whether this step is the one the process dies at.
bool killsNow() {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    return steps.fetch_add(1, std::memory_order_relaxed) + 1 == killAt.load(std::memory_order_relaxed);
}

[[noreturn]] void die() {
    kill(getpid(), SIGKILL);
    while (true) {
        pause();
    }
}

template <class Function> Function next(const char* name) { return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" {

void killing_steps_arm(int64_t n) {
    steps.store(0);
    killAt.store(n);
    armed.store(true);
}

int64_t killing_steps_disarm() {
    armed.store(false);
    return steps.load();
}

int rename(const char* from, const char* to) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(fromDirectory, from, toDirectory, to);
}

int link(const char* existing, const char* name) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(const char*, const char*)>("link");
    return real(existing, name);
}

int linkat(int existingDirectory, const char* existing, int directory, const char* name, int flags) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(existingDirectory, existing, directory, name, flags);
}

int unlink(const char* path) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(const char*)>("unlink");
    return real(path);
}

int unlinkat(int directory, const char* path, int flags) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(directory, path, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    return real(fd, name, value, size, flags);
}

ssize_t copy_file_range(int input, off64_t* inputOffset, int output, off64_t* outputOffset, size_t count,
                        unsigned int flags) {
    if (killsNow()) {
        die();
    }
    static auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    return real(input, inputOffset, output, outputOffset, count, flags);
}
}
