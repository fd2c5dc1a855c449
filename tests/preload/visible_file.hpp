#pragma once

// What the preloads count as a step on a user's file: a regular file whose name does not start with a dot (the
// engine's hidden files and journals do).

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace preload {

// Whether `fd` is a regular file whose name does not start with a dot.
inline bool visibleFile(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof(path) - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    const char* name = std::strrchr(path, '/');
    return name == nullptr || name[1] != '.';
}

} // namespace preload
