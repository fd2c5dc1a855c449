// What the local file system's source files share: the shape of their messages, a handle's descriptor, the opens
// of regular files, and the count of forks that an open watched in children is checked against.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/types.h>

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

// Forks made by this process, counted twice each, before it and once it is made: odd while one is under way. Read
// before a descriptor is opened, and compared (forkedSince) once it is watched in children.
extern std::atomic<uint64_t> forksMade;
bool forkedSince(uint64_t before);

// Refuses `path`, found to be no regular file, as an open of it.
[[noreturn]] void refuseIrregularFile(const std::string& path);
// `path` opened with `mode` without waiting: a descriptor, or an error naming the file.
int openRegularFile(const std::string& path, int mode, mode_t rights = 0666);
// What the open file `fd` is, birth time included: false where it is no regular file, or cannot be told.
bool identifyRegularFile(int fd, FileIdentity& opened);

} // namespace zelkor::local_files
