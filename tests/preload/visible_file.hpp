#pragma once

// What the preloads count as a step on a user's file: a regular file whose name does not start with a dot (the
// engine's hidden files and journals do), and that has a name at all.

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace preload {

// The path `fd` was opened by (or has now), into `path` of `size` bytes: false where it has none.
inline bool pathOf(int fd, char* path, size_t size) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    return true;
}

// Whether `fd` is a regular file with a name that does not start with a dot.
inline bool visibleFile(int fd) {
    struct stat status;
    // A file with no name (made unnamed, or removed) is no user's.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink == 0) {
        return false;
    }
    char path[4096];
    if (!pathOf(fd, path, sizeof(path))) {
        return false;
    }
    // A file made without a name keeps a name of its own here ("#<inode>") after it is given one: the file must be
    // at the path.
    struct stat named;
    if (stat(path, &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
        return false;
    }
    const char* name = std::strrchr(path, '/');
    return name == nullptr || name[1] != '.';
}

// Whether a link of `existing` at `name` gives a file made without a name (by its descriptor, "" with AT_EMPTY_PATH,
// or through /proc) a hidden name: as the open that makes a named hidden file, no step on a user's file.
inline bool namesAnUnnamedFileHidden(const char* existing, const char* name) {
    const char* last = std::strrchr(name, '/');
    return (existing[0] == '\0' || std::strncmp(existing, "/proc/self/fd/", 14) == 0) &&
           (last ? last[1] : name[0]) == '.';
}

} // namespace preload
