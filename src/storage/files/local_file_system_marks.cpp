// The marks of files an append places rows onto (FileSystem::tryReadMark), as an extended attribute of the file.
#include "storage/files/local_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace zelkor {

namespace {
constexpr const char* MARK_ATTRIBUTE = "user.zelkordb.placing";

// The file a mark was set on, as "<device>:<inode>:" before the path: a copy made with its attributes (cp -a,
// rsync -X, tar --xattrs) carries the mark of another file, which is none of its own.
std::string markOwner(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return std::string();
    }
    return std::to_string(static_cast<uint64_t>(status.st_dev)) + ":" +
           std::to_string(static_cast<uint64_t>(status.st_ino)) + ":";
}
} // namespace

int LocalFileSystem::tryReadMark(FileHandle& handle, std::string& marked) {
    const int fd = static_cast<UnixFileHandle&>(handle).fd;
    // Most files have none: one call tells.
    char first[4096];
    ssize_t length = fgetxattr(fd, MARK_ATTRIBUTE, first, sizeof(first));
    if (length >= 0) {
        marked.assign(first, static_cast<size_t>(length));
    }
    // Longer than that, or set anew, longer, between the calls.
    while (length < 0 && errno == ERANGE) {
        length = fgetxattr(fd, MARK_ATTRIBUTE, nullptr, 0);
        if (length >= 0) {
            marked.resize(static_cast<size_t>(length));
            length = fgetxattr(fd, MARK_ATTRIBUTE, marked.data(), marked.size());
            marked.resize(static_cast<size_t>(std::max<ssize_t>(length, 0)));
        }
    }
    if (length < 0) {
        return errno == ENOTSUP ? ENODATA : errno;
    }
    // The engine marks with the file's own identity and a whole path: any other text is no mark of its own, and is
    // left as it is.
    const std::string owner = markOwner(fd);
    if (owner.empty() || marked.compare(0, owner.size(), owner) != 0 || marked.size() == owner.size() ||
        marked[owner.size()] != '/' || marked.find('\0') != std::string::npos) {
        return ENODATA;
    }
    marked.erase(0, owner.size());
    return 0;
}

int LocalFileSystem::trySetMark(FileHandle& handle, const std::string& marked) {
    const int fd = static_cast<UnixFileHandle&>(handle).fd;
    const std::string owner = markOwner(fd);
    if (owner.empty()) {
        return errno;
    }
    const std::string text = owner + marked;
    return fsetxattr(fd, MARK_ATTRIBUTE, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

uint64_t LocalFileSystem::namesWhenOpened(FileHandle& handle) {
    return static_cast<UnixFileHandle&>(handle).names;
}

int LocalFileSystem::tryRemoveMark(FileHandle& handle) {
    return fremovexattr(static_cast<UnixFileHandle&>(handle).fd, MARK_ATTRIBUTE) == 0 || errno == ENODATA ? 0 : errno;
}

} // namespace zelkor
