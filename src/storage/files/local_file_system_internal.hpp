// What the local file system's source files share: the shape of their messages, and a handle's descriptor.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "core/error_handler.hpp"
#include "storage/files/local_file_system.hpp"

namespace zelkor::local_files {

// The shape of every file message: prefix "path": and the system's text for the error, then what else the
// reader needs to act on it.
[[noreturn]] inline void fileError(const char* prefix, const std::string& path, int error = errno,
                                   const std::string& detail = "") {
    ErrorHandler::errorGeneric(std::string(prefix) + "\"" + path + "\":" + std::strerror(error) + detail);
}

inline int descriptor(FileHandle& handle) { return static_cast<UnixFileHandle&>(handle).fd; }

// A descriptor the engine only reads through keeps the O_NONBLOCK of its open without waiting: on a regular file it
// changes no read (open(2)), and leaving it spares a call for each file. A file that honours it all the same (a
// /proc file whose reads wait for news) answers EAGAIN: true then, once the descriptor waits (made to here, or by
// another reader of it meanwhile), and the caller asks once again; errno is left as the read set it otherwise.
inline bool readsWaitNow(int fd) {
    if (errno != EAGAIN) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && ((flags & O_NONBLOCK) == 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)) {
        return true;
    }
    errno = EAGAIN;
    return false;
}

} // namespace zelkor::local_files
