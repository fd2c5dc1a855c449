// Preloaded into a test's child process: kills the process (SIGKILL) at a chosen step of the files it places. The
// child arms it through ctypes: killing_steps_arm(n) makes the n-th step from then on (counted over every thread)
// the last: the process is killed before it takes it. A step is a rename, a link, a removal of a file, a copy
// between files inside the system, or a write onto a visible regular file (each write of an append's rows onto the
// file it appends to; never the engine's hidden files, its journal, a pipe or a terminal).
// killing_steps_arm_torn(n) is killing_steps_arm(n) where the n-th step, when it is such a write, first writes half
// of its bytes: a kill that cuts a write short; killing_steps_arm_torn_at(n, bytes) first writes that many of them.
// killing_steps_disarm() stops counting and gives the steps counted since the arm.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "visible_file.hpp"

namespace {

std::atomic<bool> armed{false};
std::atomic<int64_t> steps{0};
std::atomic<int64_t> killAt{0};
std::atomic<bool> torn{false};
// The bytes a torn write writes before the kill; 0: half of them.
std::atomic<int64_t> tornBytes{0};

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
    torn.store(false);
    armed.store(true);
}

void killing_steps_arm_torn_at(int64_t n, int64_t bytes) {
    steps.store(0);
    killAt.store(n);
    torn.store(true);
    tornBytes.store(bytes);
    armed.store(true);
}

void killing_steps_arm_torn(int64_t n) { killing_steps_arm_torn_at(n, 0); }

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

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(fromDirectory, from, toDirectory, to, flags);
}

int link(const char* existing, const char* name) {
    if (killsNow()) {
        die();
    }
    static auto real = next<int (*)(const char*, const char*)>("link");
    return real(existing, name);
}

int linkat(int existingDirectory, const char* existing, int directory, const char* name, int flags) {
    // Not a hidden name given to a file made without one: the placing journal's, as the rename that never replaces
    // (renameat2, no step) gives it elsewhere, nor a hidden file's.
    if (!preload::namesAnUnnamedFileHidden(existing, name) && killsNow()) {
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

ssize_t write(int fd, const void* buffer, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (armed.load(std::memory_order_relaxed) && preload::visibleFile(fd) && killsNow()) {
        if (torn.load() && count > 1) {
            const auto bytes = static_cast<size_t>(tornBytes.load());
            real(fd, buffer, bytes > 0 ? std::min(bytes, count - 1) : count / 2);
        }
        die();
    }
    return real(fd, buffer, count);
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
