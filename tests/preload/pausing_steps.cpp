// Preloaded into a test's child process: holds the process at a chosen step of the files it places, so that a test
// can let another process run in between. The child arms it through ctypes: pausing_steps_arm(kind, n, reached,
// release) makes the n-th step of that kind from then on (counted over every thread) wait before it is taken: the
// file `reached` is made, and the step is taken once the file `release` exists. One pause per arm. From then on, the
// first exclusive lock of a folder that is refused (another holds it) makes the file `reached` + ".refused": the
// process waits for another's lock.
// Kinds: 0, a placing step (a rename or a link); 1, an exclusive lock of a folder (a flock with LOCK_EX); 2, a read of a
// regular file whose name does not start with a dot (a read's scan of a file it listed, never a journal); 3, a write
// lease taken (fcntl F_SETLEASE F_WRLCK: a file had alone); 4, a truncate of such a file (ftruncate); 5, a positioned
// write onto one (pwrite: a move of its bytes); 6, a write onto such a file (write: an append's rows landing); 7, a
// removal of the engine's mark of a file (fremovexattr of user.zelkordb.placing); 8, the end of a listing of a folder
// (closedir: every name in it has been read).
// pausing_steps_arm_any(kinds, n, ...) is pausing_steps_arm for the steps of every kind whose bit (1 << kind) is set in
// `kinds`, counted together: the n-th of any of them waits.
// pausing_steps_arm_named(kind, n, name, reached, release) counts only the reads of kind 2 and the writes of kind 6 of a
// file named `name` (its last component), and the listings of kind 8 of a folder so named.
// pausing_steps_count() counts the steps of every kind from then on, pausing at none; pausing_steps_counted(kind) gives
// how many of that kind were taken since: a test's unpaused run tells it where it can pause.

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "visible_file.hpp"

namespace {

std::atomic<bool> armed{false};
// The kinds armed, one bit each.
std::atomic<int> armedKinds{0};
std::atomic<int64_t> steps{0};
std::atomic<int64_t> pauseAt{0};
std::atomic<bool> watchRefusals{false};
std::string reachedPath;
std::string releasePath;
std::string namedOnly;
std::atomic<bool> counting{false};
std::atomic<int64_t> counted[9];

void makeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd != -1) {
        close(fd);
    }
}

// Whether a read of `fd` counts: the file named as armed, where a name was given.
bool countedFile(int fd) {
    if (namedOnly.empty()) {
        return true;
    }
    char path[4096];
    if (!preload::pathOf(fd, path, sizeof(path))) {
        return false;
    }
    const char* name = std::strrchr(path, '/');
    return namedOnly == (name ? name + 1 : path);
}

// Whether a step of `kind` may be the one armed.
bool armedFor(int kind) { return armed.load() && (armedKinds.load() & (1 << kind)) != 0; }

template <class Function> Function next(const char* name) { return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name)); }

// Waits here when this step of `kind` is the one armed.
void pauseIfArmed(int kind) {
    if (counting.load()) {
        counted[kind].fetch_add(1);
    }
    if (!armed.load() || (armedKinds.load() & (1 << kind)) == 0 || steps.fetch_add(1) + 1 != pauseAt.load()) {
        return;
    }
    armed.store(false);
    makeFile(reachedPath);
    const timespec pause{0, 1000000};
    while (access(releasePath.c_str(), F_OK) != 0) {
        nanosleep(&pause, nullptr);
    }
    watchRefusals.store(true);
}

} // namespace

extern "C" {

void pausing_steps_arm_any(int kinds, int64_t n, const char* reached, const char* release) {
    namedOnly.clear();
    reachedPath = reached;
    releasePath = release;
    steps.store(0);
    pauseAt.store(n);
    armedKinds.store(kinds);
    armed.store(true);
}

void pausing_steps_arm(int kind, int64_t n, const char* reached, const char* release) {
    pausing_steps_arm_any(1 << kind, n, reached, release);
}

void pausing_steps_count() {
    for (auto& kind : counted) {
        kind.store(0);
    }
    counting.store(true);
}

int64_t pausing_steps_counted(int kind) { return counted[kind].load(); }

void pausing_steps_arm_named(int kind, int64_t n, const char* name, const char* reached, const char* release) {
    pausing_steps_arm(kind, n, reached, release);
    namedOnly = name;
}

int rename(const char* from, const char* to) {
    pauseIfArmed(0);
    static auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    pauseIfArmed(0);
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(fromDirectory, from, toDirectory, to);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    pauseIfArmed(0);
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(fromDirectory, from, toDirectory, to, flags);
}

int link(const char* existing, const char* name) {
    pauseIfArmed(0);
    static auto real = next<int (*)(const char*, const char*)>("link");
    return real(existing, name);
}

// A placing journal's name: the older one every user's engine kept, or a user's own, ".zelkordb-placing.<id>.tmp".
bool isJournalName(const char* name) {
    const char* prefix = ".zelkordb-placing.";
    if (std::strcmp(name, ".zelkordb-placing.tmp") == 0) {
        return true;
    }
    if (std::strncmp(name, prefix, std::strlen(prefix)) != 0) {
        return false;
    }
    const char* digits = name + std::strlen(prefix);
    const char* end = digits;
    while (*end >= '0' && *end <= '9') {
        end++;
    }
    return end != digits && std::strcmp(end, ".tmp") == 0;
}

int linkat(int existingDirectory, const char* existing, int directory, const char* name, int flags) {
    // The placing journal given its name is a step, as the rename that gives it elsewhere; a hidden file's is not.
    const char* last = std::strrchr(name, '/');
    if (!preload::namesAnUnnamedFileHidden(existing, name) || isJournalName(last ? last + 1 : name)) {
        pauseIfArmed(0);
    }
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(existingDirectory, existing, directory, name, flags);
}

int flock(int fd, int operation) {
    if ((operation & LOCK_EX) != 0) {
        pauseIfArmed(1);
    }
    static auto real = next<int (*)(int, int)>("flock");
    const int result = real(fd, operation);
    if (result != 0 && errno == EWOULDBLOCK && (operation & LOCK_EX) != 0 && watchRefusals.exchange(false)) {
        const int error = errno;
        makeFile(reachedPath + ".refused");
        errno = error;
    }
    return result;
}

ssize_t read(int fd, void* buffer, size_t count) {
    if ((armedFor(2) || counting.load()) && preload::visibleFile(fd) && countedFile(fd)) {
        pauseIfArmed(2);
    }
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buffer, count);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    if ((armedFor(2) || counting.load()) && preload::visibleFile(fd) && countedFile(fd)) {
        pauseIfArmed(2);
    }
    static auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    if ((armedFor(2) || counting.load()) && preload::visibleFile(fd) && countedFile(fd)) {
        pauseIfArmed(2);
    }
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buffer, count, offset);
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    if (command == F_SETLEASE && argument == F_WRLCK) {
        pauseIfArmed(3);
    }
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    return real(fd, command, argument);
}

int ftruncate(int fd, off_t length) {
    if ((armedFor(4) || counting.load()) && preload::visibleFile(fd)) {
        pauseIfArmed(4);
    }
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    return real(fd, length);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    if ((armedFor(6) || counting.load()) && preload::visibleFile(fd) && countedFile(fd)) {
        pauseIfArmed(6);
    }
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, count);
}

int fremovexattr(int fd, const char* name) {
    if (std::strcmp(name, "user.zelkordb.placing") == 0) {
        pauseIfArmed(7);
    }
    static auto real = next<int (*)(int, const char*)>("fremovexattr");
    return real(fd, name);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if ((armedFor(5) || counting.load()) && preload::visibleFile(fd)) {
        pauseIfArmed(5);
    }
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return real(fd, buffer, count, offset);
}

int closedir(DIR* listing) {
    if ((armedFor(8) || counting.load()) && countedFile(dirfd(listing))) {
        pauseIfArmed(8);
    }
    static auto real = next<int (*)(DIR*)>("closedir");
    return real(listing);
}
}
