// How many files the process may open: the soft limit raised when the module loads, the table of descriptors grown
// ahead of a read that holds thousands of files, and whether a read has descriptors enough to hold its files.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "storage/files/local_file_system.hpp"

namespace zelkor {

namespace {

// The descriptors the table is grown to when the module loads (within the soft limit): a read of up to half as many
// files holds them without growing it again.
constexpr rlim_t DESCRIPTORS_GROWN_AT_LOAD = rlim_t(1) << 15;

// The number of threads of this process, from /proc/self/status; 0 where it cannot be told.
uint64_t threadsOfProcess() {
    FILE* status = fopen("/proc/self/status", "re");
    if (!status) {
        return 0;
    }
    uint64_t threads = 0;
    char line[256];
    while (fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, "Threads:", 8) == 0) {
            threads = std::strtoull(line + 8, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return threads;
}

// Grows the process's table of descriptors at once to fit `count` more than are open (within the soft limit, and
// `most` in all), where it is smaller. The kernel grows it by doubling as descriptors are opened, and each growth in a
// process of several threads waits for an RCU grace period (10-40 ms on a busy machine): a read that opened 2,000
// files one by one on its threads waited for four or five of them, idle. One growth here waits for one at most, and
// for none when the process runs one thread or the table is large enough already. A descriptor duplicated at the
// last one needed makes the kernel grow the table to fit it (to a power of two), and is closed at once.
void growDescriptorTable(rlim_t count, rlim_t most = RLIM_INFINITY) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // The lowest free descriptor tells about how many are open.
    const int probe = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe == -1) {
        return;
    }
    const rlim_t last = std::min({static_cast<rlim_t>(probe) + count, limit.rlim_cur, most}) - 1;
    if (static_cast<rlim_t>(probe) < last && last <= static_cast<rlim_t>(INT_MAX)) {
        const int far = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(last));
        if (far != -1) {
            ::close(far);
        }
    }
    ::close(probe);
}

} // namespace

void raiseOpenFilesLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Refused (a hard limit of "unlimited" past what the kernel allows): the soft limit stays as it is.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Grown now while the process runs one thread, when the kernel needs no grace period to grow it: a read that
    // holds thousands of files later opens them without waiting. Up to DESCRIPTORS_GROWN_AT_LOAD only, as the
    // table's kernel memory (eight bytes a descriptor) stays for the process's life.
    if (threadsOfProcess() == 1) {
        growDescriptorTable(DESCRIPTORS_GROWN_AT_LOAD, DESCRIPTORS_GROWN_AT_LOAD);
    }
}

void LocalFileSystem::makeRoomForFiles(uint64_t count) {
    // The held files, and the readers' opens of them beside, a few at a time: a table grown more than the read needs
    // would cost a grace period of its own.
    growDescriptorTable(static_cast<rlim_t>(count) + 64);
}

bool LocalFileSystem::canHoldFiles(uint64_t count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    // The lowest free descriptor tells about how many are open: the held files and the reader's own opens of
    // them must fit below the limit besides.
    const int probe = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe == -1) {
        return false;
    }
    ::close(probe);
    return static_cast<rlim_t>(probe) + 2 * static_cast<rlim_t>(count) < limit.rlim_cur;
}

} // namespace zelkor
