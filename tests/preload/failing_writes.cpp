// Preloaded into a test's child process: makes its writes onto a user's file fail, as a full disk makes them. The
// child arms it through ctypes: failing_writes_arm(n, error) makes the n-th write (write, writev) onto a visible
// regular file from then on (counted over every thread), and every one after it, fail with the error number `error`
// before a byte lands; failing_writes_disarm() stops it and gives the writes counted since the arm. Writes at a
// position (pwrite) overwrite bytes the file has already and are let through, as on a full disk.
// failing_writes_no_room(1) makes every fallocate onto a visible regular file fail with EOPNOTSUPP, as on a file
// system that cannot set room aside (ext2, ramfs), so the rows are written without any set aside.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "visible_file.hpp"

namespace {

std::atomic<bool> armed{false};
std::atomic<int64_t> writes{0};
std::atomic<int64_t> failFrom{0};
std::atomic<int> failWith{0};
std::atomic<bool> noRoom{false};

// Whether this write onto `fd` fails.
bool failsNow(int fd) {
    if (!armed.load(std::memory_order_relaxed) || !preload::visibleFile(fd)) {
        return false;
    }
    return writes.fetch_add(1, std::memory_order_relaxed) + 1 >= failFrom.load(std::memory_order_relaxed);
}

template <class Function> Function next(const char* name) { return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" {

void failing_writes_arm(int64_t n, int error) {
    writes.store(0);
    failFrom.store(n);
    failWith.store(error);
    armed.store(true);
}

int64_t failing_writes_disarm() {
    armed.store(false);
    return writes.load();
}

void failing_writes_no_room(int on) { noRoom.store(on != 0); }

int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (noRoom.load(std::memory_order_relaxed) && preload::visibleFile(fd)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return real(fd, mode, offset, length);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    if (failsNow(fd)) {
        errno = failWith.load();
        return -1;
    }
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
    if (failsNow(fd)) {
        errno = failWith.load();
        return -1;
    }
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return real(fd, vectors, count);
}
}
