// The marks of files an append places rows onto (FileSystem::tryReadMark), and the note of a folder's last look for
// killed writers' leftovers (FileSystem::lastLookForLeftovers): extended attributes of the file and of the folder.
#include "storage/files/local_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zelkor {

namespace {
constexpr const char* MARK_ATTRIBUTE = "user.zelkordb.placing";
constexpr const char* LOOKED_ATTRIBUTE = "user.zelkordb.looked";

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
    const auto& file = static_cast<UnixFileHandle&>(handle);
    const int fd = file.fd;
    // A descriptor stays on the file it was opened on: its identity then is the file's now, without a call.
    const std::string owner = file.opened ? std::to_string(file.opened->device) + ":" +
                                                std::to_string(file.opened->inode) + ":"
                                          : markOwner(fd);
    if (owner.empty()) {
        return errno;
    }
    const std::string text = owner + marked;
    return fsetxattr(fd, MARK_ATTRIBUTE, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

bool LocalFileSystem::identifyWhenOpened(FileHandle& handle, FileIdentity& identity) {
    const auto& file = static_cast<UnixFileHandle&>(handle);
    if (!file.opened) {
        return identify(handle, identity);
    }
    identity = *file.opened;
    return true;
}

int LocalFileSystem::tryRemoveMark(FileHandle& handle) {
    return fremovexattr(static_cast<UnixFileHandle&>(handle).fd, MARK_ATTRIBUTE) == 0 || errno == ENODATA ? 0 : errno;
}

int64_t LocalFileSystem::lastLookForLeftovers(const std::string& directory, const FileIdentity& identity) {
    // By the path, in one call: the note names the directory it was set on, so a directory put at the path since
    // `identity` was taken has a note of its own, or none. It names the user who looked too: a look removes only
    // that user's files, and is none of another's.
    char text[96];
    const ssize_t length = getxattr(directory.c_str(), LOOKED_ATTRIBUTE, text, sizeof(text) - 1);
    if (length <= 0) {
        return -1;
    }
    text[length] = '\0';
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long long user = 0;
    long long seconds = -1;
    int used = 0;
    if (sscanf(text, "%llu:%llu:%llu:%lld%n", &device, &inode, &user, &seconds, &used) != 4 || used != length ||
        device != identity.device || inode != identity.inode || user != currentUser() || seconds < 0) {
        return -1;
    }
    return seconds;
}

void LocalFileSystem::noteLookForLeftovers(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    struct stat status;
    if (fstat(fd, &status) == 0) {
        const std::string text = std::to_string(static_cast<uint64_t>(status.st_dev)) + ":" +
                                 std::to_string(static_cast<uint64_t>(status.st_ino)) + ":" +
                                 std::to_string(currentUser()) + ":" +
                                 std::to_string(static_cast<int64_t>(time(nullptr)));
        // A directory this user may not set attributes on (another's, a sticky folder) or a file system without
        // them is looked in by each process once, as a note it cannot keep.
        (void)fsetxattr(fd, LOOKED_ATTRIBUTE, text.data(), text.size(), 0);
    }
    ::close(fd);
}

} // namespace zelkor
