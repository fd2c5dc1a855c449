// The local file system's calls that outputs are placed with: room set aside, links, files made without a name and
// named later, moves that never replace, exchanges, copies between files, and leftovers removed.
#include "storage/files/local_file_system.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "storage/files/local_file_system_internal.hpp"

namespace zelkor {

namespace {

using local_files::descriptor;
using local_files::fileError;
using local_files::readsWaitNow;

} // namespace

int LocalFileSystem::tryLinkFile(const std::string& existing, const std::string& link) {
    return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int LocalFileSystem::directoryWriteError(const std::string& directory) {
    // The effective user's rights, as an open or a rename checks them.
    return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int LocalFileSystem::tryReserve(FileHandle& handle, uint64_t location, uint64_t count) {
    if (count == 0) {
        return 0;
    }
    // The room set aside counts against no limit of the process's file size, which the rows written later do.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        location + count > static_cast<uint64_t>(limit.rlim_cur)) {
        return EFBIG;
    }
#ifdef __linux__
    int result;
    do {
        result =
            fallocate(descriptor(handle), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(location), static_cast<off_t>(count));
    } while (result != 0 && errno == EINTR);
    // A file system that cannot set room aside is written as it is.
    if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        return errno;
    }
#else
    (void)handle, (void)location, (void)count;
#endif
    return 0;
}

std::unique_ptr<FileHandle> LocalFileSystem::tryOpenUnnamedFile(const std::string& directory, bool ownerOnly) {
#ifdef O_TMPFILE
    // Named later by its descriptor, or through /proc, which an unprivileged process can always link from (before
    // Linux 6.10 AT_EMPTY_PATH needs a capability): without /proc, no file is made unnamed.
    static const bool nameable = access("/proc/self/fd", X_OK) == 0;
    if (!nameable) {
        return nullptr;
    }
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                          ownerOnly ? 0644 : 0666);
    if (fd == -1) {
        return nullptr;
    }
    // A folder's default ACL gives a new file rights the mode asked for does not: set again, as it has no name,
    // keeping the read bits the umask or the ACL gave and no write bit but the owner's. Rights that are those already
    // (no ACL gave more, as in most folders) are not set again: the same bits would change nothing.
    struct stat made;
    if (ownerOnly && (fstat(fd, &made) != 0 ||
                      ((made.st_mode & 07777 & ~mode_t(0644)) != 0 && fchmod(fd, made.st_mode & 0644) != 0))) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<UnixFileHandle>(*this, directory, fd);
#else
    return nullptr;
#endif
}

int LocalFileSystem::tryNameFile(FileHandle& handle, const std::string& path) {
    // By the descriptor itself where the kernel lets the process that opened the file link it so (Linux 6.10 and
    // later): no walk through /proc, which costs a request's small appends more than the rest of their naming.
    // Refused (ENOENT, as without the capability), it is named through /proc, as from then on.
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(descriptor(handle), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
            return errno;
        }
    }
    const std::string open = "/proc/self/fd/" + std::to_string(descriptor(handle));
    if (::linkat(AT_FDCWD, open.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return errno;
    }
    byDescriptor.store(false, std::memory_order_relaxed);
    return 0;
}

namespace {

// The process's umask, read where the system tells it without changing it (Linux 4.7 and later); else set and set
// back under a lock of this process's own, which another thread's file made meanwhile could see, so only then.
mode_t currentUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof(line), status)) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) {
            return static_cast<mode_t>(mask & 0777);
        }
    }
    static std::mutex* asking = new std::mutex;
    const std::lock_guard<std::mutex> hold(*asking);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

int LocalFileSystem::tryGiveUmaskMode(FileHandle* handle, const std::string& path) {
    const mode_t mode = 0666 & ~currentUmask();
    if (handle) {
        return fchmod(descriptor(*handle), mode) == 0 ? 0 : errno;
    }
    // The request's own hidden file: a link there is none of its files, and is not followed.
    struct stat named;
    if (lstat(path.c_str(), &named) != 0) {
        return errno;
    }
    if (!S_ISREG(named.st_mode)) {
        return EINVAL;
    }
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int LocalFileSystem::tryMoveFileNoReplace(const std::string& source, const std::string& target) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
#endif
    // A file system without it: a second name (which never replaces), then the first goes.
    if (::link(source.c_str(), target.c_str()) != 0) {
        return errno;
    }
    unlink(source.c_str());
    return 0;
}

int LocalFileSystem::tryExchangeFiles(const std::string& first, const std::string& second) {
#ifdef RENAME_EXCHANGE
    return renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    return ENOSYS;
#endif
}

bool LocalFileSystem::tryRemoveLeftover(const std::string& path, int64_t idleSeconds) {
#ifdef F_OFD_GETLK
    // Looked at before it is opened: a device or FIFO is never opened, a link never followed. A file with a second
    // name (a replaced file kept while a request places) is not a leftover alone.
    struct stat named;
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != geteuid() ||
        named.st_nlink != 1 || static_cast<int64_t>(time(nullptr)) - named.st_mtime < idleSeconds) {
        return false;
    }
    // Read-only is enough to ask for the lock's holder, and needs no write permission on the file.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    struct stat opened;
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    // An open file description's lock, which a writer holds from its file's creation until it is placed: it is
    // reported to every other description, of this process too. Where such locks are unknown nothing is removed.
    const bool unlocked = fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
                      fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type == F_UNLCK;
    const bool removed = unlocked && unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
#else
    (void)path, (void)idleSeconds;
    return false;
#endif
}

bool LocalFileSystem::copyRange(FileHandle& input, uint64_t location, uint64_t count, FileHandle& output) {
#ifdef __linux__
    auto from = static_cast<loff_t>(location);
    bool waits = false;
    for (bool first = true; count > 0; first = false) {
        const ssize_t copied = copy_file_range(descriptor(input), &from, descriptor(output), nullptr, count, 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied < 0 && !waits && readsWaitNow(descriptor(input))) {
            waits = true;
            continue;
        }
        // Files the system cannot copy between (other file systems, kinds of file, an output opened to append):
        // the caller copies them.
        if (copied < 0 && first &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)) {
            return false;
        }
        if (copied < 0) {
            fileError("Could not write file ", output.path);
        }
        if (copied == 0) {
            ErrorHandler::errorGeneric("Could not read file \"" + input.path + "\":end of file reached");
        }
        static_cast<UnixFileHandle&>(output).atStart = false;
        count -= static_cast<uint64_t>(copied);
    }
    return true;
#else
    (void)input, (void)location, (void)count, (void)output;
    return false;
#endif
}

} // namespace zelkor
