// Opening a file without waiting for another program: shared by the engine's files and its log.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/types.h>

namespace zelkor {

// open(2) of `path` without waiting for a FIFO's other end (`flags` gets O_NONBLOCK). A regular file that another
// process holds alone (a write lease: an engine append writing its rows, a file server's oplock) refuses such an
// open at once: it is tried again for a second, as the holder lets the file go once an open asks, then waited for,
// which lasts until the holder lets go or the system breaks its lease; that wait is said once, naming the file, on
// stderr and, where `logged`, in the log. A signal the host ends the request on throws.
int openWithoutWaiting(const std::string& path, int flags, mode_t mode = 0666, bool logged = true);

// The same, of `name` in the folder open at `folder` (AT_FDCWD: the working folder); `shown` names the file in
// what is said.
int openWithoutWaitingAt(int folder, const char* name, int flags, const std::string& shown, mode_t mode = 0666,
                         bool logged = true);

} // namespace zelkor
