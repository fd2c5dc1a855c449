// Opening a file without waiting for a FIFO's other end, and waiting, said, for a write lease another program holds.
#include "core/open_without_waiting.hpp"

#include "core/error_handler.hpp"
#include "core/interruption.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>

namespace zelkor {

int openWithoutWaitingAt(int folder, const char* name, int flags, const std::string& shown, mode_t mode,
                         bool logged) {
    int fd = openat(folder, name, flags | O_NONBLOCK, mode);
    if (fd != -1 || errno != EWOULDBLOCK) {
        return fd;
    }
    struct stat status;
    if (fstatat(folder, name, &status, 0) != 0 || !S_ISREG(status.st_mode)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    const std::string notice = "Waiting to open \"" + shown +
                               "\": another program holds the file alone (a write lease, as a program writing it or "
                               "a file server's oplock or delegation holds one) and has not let it go";
    const std::string waited = "opening \"" + shown + "\", which another program holds alone";
    // The first refused open asked the holder to let go: an engine append does within a few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (interruptionRequested() || !sleepUnlessInterrupted(pause)) {
            raiseInterrupted(waited);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        fd = openat(folder, name, flags | O_NONBLOCK, mode);
        if (fd != -1 || errno != EWOULDBLOCK) {
            return fd;
        }
    }
    // On stderr besides the log: the user who waits looks at the terminal, not at the log file.
    std::fprintf(stderr, "Warning: %s\n", notice.c_str());
    std::fflush(stderr);
    if (logged) {
        log_message("WARNING", "Warning: %s", notice.c_str());
    }
    do {
        fd = openat(folder, name, flags, mode);
    } while (fd == -1 && errno == EINTR && !interruptionRequested());
    if (fd == -1 && errno == EINTR) {
        raiseInterrupted(waited);
    }
    return fd;
}

int openWithoutWaiting(const std::string& path, int flags, mode_t mode, bool logged) {
    return openWithoutWaitingAt(AT_FDCWD, path.c_str(), flags, path, mode, logged);
}

} // namespace zelkor
