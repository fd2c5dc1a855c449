// Preloaded into a test's child process: holds each fork() open until a read on another thread has opened the file
// ZELKOR_FORK_AT_OPEN_NAME (its last component), once the other fork handlers have run, and that open until the fork
// is made, so that the fork copies a descriptor just opened and its opener goes on only after the copy.
// The read is held first as it makes room for its thread-locals (a malloc of 16 KiB) after its look at how many
// descriptors it may open (an open of "/") that follows a shared lock of a folder (flock LOCK_SH): its last step that
// takes a lock before it opens the file it holds. There it waits for the next fork (ten seconds at most), which lets
// it on: forks_at_an_open_parked() tells it waits there. Once that fork is made, the read's first positioned read
// waits until the test lets it go, its file's lock taken: forks_at_an_open_reached() tells it is there, and
// forks_at_an_open_release() lets it on. forks_at_an_open_caught() counts the forks that met such an open. A forked
// child waits nowhere.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> inChild{false};
// Forks begun (the last prepare handler) and made (the first parent handler): unequal while one is under way.
std::atomic<uint64_t> forksBegun{0};
std::atomic<uint64_t> forksMade{0};
std::atomic<uint64_t> openedInFork{0};
std::atomic<int> caught{0};
std::atomic<bool> parked{false};
std::atomic<bool> reached{false};
std::atomic<bool> released{false};

// The steps of the read held, on its thread.
__attribute__((tls_model("initial-exec"))) thread_local bool folderLocked = false;
__attribute__((tls_model("initial-exec"))) thread_local bool roomNext = false;
__attribute__((tls_model("initial-exec"))) thread_local bool opensNext = false;
__attribute__((tls_model("initial-exec"))) thread_local bool readsNext = false;

template <class Test> bool waitFor(Test test, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

bool named(const char* path) {
    const char* name = std::getenv("ZELKOR_FORK_AT_OPEN_NAME");
    if (name == nullptr || path == nullptr) {
        return false;
    }
    const char* last = std::strrchr(path, '/');
    return std::strcmp(last != nullptr ? last + 1 : path, name) == 0;
}

// Before an open: the read's look at its descriptors once it holds its folder.
void beforeOpen(const char* path) {
    if (inChild.load() || !folderLocked || path == nullptr || std::strcmp(path, "/") != 0) {
        return;
    }
    folderLocked = false;
    roomNext = true;
}

// The read making room for its thread-locals after that look waits for a fork to begin.
void beforeMalloc(size_t size) {
    if (!roomNext || size != 16384 || inChild.load()) {
        return;
    }
    roomNext = false;
    const int saved = errno;
    parked.store(true);
    if (waitFor([] { return forksBegun.load() != forksMade.load(); }, 10000)) {
        opensNext = true;
    }
    parked.store(false);
    errno = saved;
}

// After an open: the held read's open of the file waits for the fork to be made.
int afterOpen(const char* path, int fd) {
    if (!opensNext || fd == -1 || !named(path)) {
        return fd;
    }
    opensNext = false;
    const int saved = errno;
    const uint64_t fork = forksBegun.load();
    openedInFork.store(fork);
    waitFor([fork] { return forksMade.load() >= fork; }, 5000);
    readsNext = true;
    errno = saved;
    return fd;
}

template <class Function> Function next(const char* name) { return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name)); }

mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Registered as the preload loads, before any library the process loads later: the last prepare handler to run and
// the first parent handler.
const int forksHeld = pthread_atfork(
    [] {
        if (inChild.load()) {
            return;
        }
        const uint64_t fork = forksBegun.fetch_add(1) + 1;
        if (waitFor([fork] { return openedInFork.load() == fork; }, 2000)) {
            caught.fetch_add(1);
        }
    },
    [] { forksMade.store(forksBegun.load()); }, [] { inChild.store(true); });

} // namespace

extern "C" {

void* __libc_malloc(size_t size);

void* malloc(size_t size) {
    beforeMalloc(size);
    return __libc_malloc(size);
}

int forks_at_an_open_parked() { return parked.load() ? 1 : 0; }
int forks_at_an_open_caught() { return caught.load(); }
int forks_at_an_open_reached() { return reached.load() ? 1 : 0; }
void forks_at_an_open_release() {
    reached.store(false);
    released.store(true);
}

int flock(int fd, int operation) {
    static auto real = next<int (*)(int, int)>("flock");
    const int result = real(fd, operation);
    if (result == 0 && (operation & LOCK_SH) != 0) {
        folderLocked = true;
    }
    return result;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    beforeOpen(path);
    return afterOpen(path, real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    beforeOpen(path);
    return afterOpen(path, real(path, flags, mode));
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    beforeOpen(path);
    return afterOpen(path, real(folder, path, flags, mode));
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    beforeOpen(path);
    return afterOpen(path, real(folder, path, flags, mode));
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (readsNext && !inChild.load()) {
        readsNext = false;
        released.store(false);
        reached.store(true);
        waitFor([] { return released.load(); }, 10000);
    }
    return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return pread64(fd, buffer, count, offset);
}

} // extern "C"
