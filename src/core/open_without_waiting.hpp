// Opening a file without waiting for another program: shared by the engine's files and its log.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "core/interruption.hpp"

namespace zelkor {

// open(2) of `path` without waiting for a FIFO's other end (`flags` gets O_NONBLOCK). A regular file that another
// process holds alone (a write lease: an engine append writing its rows) refuses such an open at once: it is opened
// again, waiting, which lasts until that write is made, as the holder lets the file go once an open waits; a signal
// the host ends the request on throws.
inline int openWithoutWaiting(const std::string& path, int flags, mode_t mode = 0666) {
    int fd = open(path.c_str(), flags | O_NONBLOCK, mode);
    if (fd == -1 && errno == EWOULDBLOCK) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            do {
                fd = open(path.c_str(), flags, mode);
            } while (fd == -1 && errno == EINTR && !interruptionRequested());
            if (fd == -1 && errno == EINTR) {
                raiseInterrupted("opening \"" + path + "\", which another program holds alone");
            }
        } else {
            errno = EWOULDBLOCK;
        }
    }
    return fd;
}

} // namespace zelkor
