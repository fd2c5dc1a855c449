// The local file system over POSIX calls: files opened, read, written, synced and identified; paths and
// directories looked at, made and removed.
#include "storage/files/local_file_system.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/open_without_waiting.hpp"
#include "storage/files/local_file_system_internal.hpp"
#include "core/string_util.hpp"

namespace zelkor {

namespace {

using local_files::descriptor;
using local_files::fileError;
using local_files::forkedSince;
using local_files::forksMade;
using local_files::identifyRegularFile;
using local_files::openRegularFile;
using local_files::readsWaitNow;
using local_files::refuseIrregularFile;

bool statPath(const std::string& path, struct stat& status) {
    return !path.empty() && stat(path.c_str(), &status) == 0;
}

FileType fileTypeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return FileType::FILE_REGULAR;
    case S_IFDIR:
        return FileType::FILE_DIRECTORY;
    case S_IFIFO:
        return FileType::FILE_FIFO;
    case S_IFSOCK:
        return FileType::FILE_SOCKET;
    case S_IFLNK:
        return FileType::FILE_LINK;
    case S_IFBLK:
        return FileType::FILE_BLOCK_DEVICE;
    case S_IFCHR:
        return FileType::FILE_CHARACTER_DEVICE;
    default:
        return FileType::FILE_INVALID;
    }
}

void identityOf(const struct stat& status, FileIdentity& identity) {
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    identity.size = static_cast<int64_t>(status.st_size);
    identity.modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    identity.owner = static_cast<uint64_t>(status.st_uid);
    identity.links = static_cast<uint64_t>(status.st_nlink);
    identity.type = fileTypeOf(status.st_mode);
    identity.mode = static_cast<uint32_t>(status.st_mode & 07777);
    identity.birth = 0;
}

#ifdef STATX_BTIME
// With the birth time where the file system keeps one: -1 where statx is not there (an old kernel, a sandbox that
// refuses it), and the caller asks stat instead.
int identityByStatx(int directory, const char* path, int flags, FileIdentity& identity) {
    struct statx status;
    if (statx(directory, path, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        return errno == ENOSYS || errno == EPERM ? -1 : 0;
    }
    identity.device = static_cast<uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
    identity.inode = static_cast<uint64_t>(status.stx_ino);
    identity.size = static_cast<int64_t>(status.stx_size);
    identity.modified = static_cast<int64_t>(status.stx_mtime.tv_sec) * 1000000000 + status.stx_mtime.tv_nsec;
    identity.changed = static_cast<int64_t>(status.stx_ctime.tv_sec) * 1000000000 + status.stx_ctime.tv_nsec;
    identity.owner = static_cast<uint64_t>(status.stx_uid);
    identity.links = static_cast<uint64_t>(status.stx_nlink);
    identity.type = fileTypeOf(static_cast<mode_t>(status.stx_mode));
    identity.mode = static_cast<uint32_t>(status.stx_mode & 07777);
    identity.birth = (status.stx_mask & STATX_BTIME) != 0
                         ? static_cast<int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec
                         : 0;
    return 1;
}
#endif

// Lets a descriptor that openWithoutWaiting opened with `flags` wait again, as writes of a regular file do (one that
// is only read needs not: readsWaitNow).
// F_SETFL sets only the status flags (O_APPEND, O_NONBLOCK, O_ASYNC, O_DIRECT, O_NOATIME; O_SYNC on some systems), of
// which the engine opens with O_APPEND and O_SYNC alone: the open's own flags less O_NONBLOCK are the file's, and
// need not be asked for (F_GETFL) first.
void waitAgain(int fd, int flags) { fcntl(fd, F_SETFL, flags & (O_APPEND | O_SYNC)); }

} // namespace

namespace local_files {

[[noreturn]] void refuseIrregularFile(const std::string& path) {
    ErrorHandler::errorGeneric("Cannot open file \"" + path + "\": not a regular file");
}

// `path` opened with `mode` without waiting (a FIFO with no writer, or no reader, would block the request for
// good): a socket is refused as no regular file, and so is what identifyRegularFile then finds is none, before
// a byte is read or written.
int openRegularFile(const std::string& path, int mode, mode_t rights) {
    const int fd = openWithoutWaiting(path, mode, rights);
    if (fd == -1) {
        // What a FIFO without a reader answers a writer that does not wait, and a socket any open.
        if (errno == ENXIO) {
            refuseIrregularFile(path);
        }
        fileError("Cannot open file ", path);
    }
    return fd;
}

// What the open file `fd` is, with its birth time as identify gives it (a read's check of which file it opened
// needs no call then): false where it is no regular file, or cannot be told.
bool identifyRegularFile(int fd, FileIdentity& opened) {
    bool known = false;
#ifdef STATX_BTIME
    known = identityByStatx(fd, "", AT_EMPTY_PATH, opened) == 1;
#endif
    if (!known) {
        struct stat status;
        known = fstat(fd, &status) == 0;
        if (known) {
            identityOf(status, opened);
        }
    }
    return known && opened.type == FileType::FILE_REGULAR;
}

} // namespace local_files

std::unique_ptr<FileHandle> LocalFileSystem::openFile(const std::string& path, FileOpenFlags flags, FileLockType lock,
                                                      FileCompressionType compression) {
    if (compression != FileCompressionType::COMPRESSION_NONE) {
        ErrorHandler::errorNotImplemented("Unsupported compression type for default file system");
    }
    bool reading = flags & OPEN_READ;
    bool writing = flags & OPEN_WRITE;
    if (!reading && !writing) {
        ErrorHandler::errorNotImplemented("READ, WRITE or both should be specified when opening a file");
    }
    // Close-on-exec for every file: a child a caller starts during a read or a write inherits none of them.
    int mode = (reading && writing ? O_RDWR : (reading ? O_RDONLY : O_WRONLY)) | O_CLOEXEC;
    if (writing) {
        if (flags & OPEN_CREATE) {
            mode |= O_CREAT;
        } else if (flags & OPEN_CREATE_TRUNCATE) {
            mode |= O_CREAT | O_TRUNC;
        }
        if (flags & OPEN_APPEND) {
            mode |= O_APPEND;
        }
    }
    if (flags & OPEN_SYNC) {
        mode |= O_SYNC;
    }
    if (flags & OPEN_NO_FOLLOW) {
        mode |= O_NOFOLLOW;
    }
    const uint64_t forks = forksMade.load();
    const bool ownerOnly = writing && (flags & OPEN_OWNER_ONLY) && (flags & (OPEN_CREATE | OPEN_CREATE_TRUNCATE));
    const int fd = openRegularFile(path, mode, ownerOnly ? 0644 : 0666);
    FileIdentity opened;
    if (!identifyRegularFile(fd, opened)) {
        ::close(fd);
        refuseIrregularFile(path);
    }
    // A descriptor only read through keeps O_NONBLOCK (readsWaitNow); one that writes waits again.
    if (writing) {
        waitAgain(fd, mode);
    }
    auto handle = std::make_unique<UnixFileHandle>(*this, path, fd);
    handle->opened = std::make_unique<const FileIdentity>(opened);
    // A regular file, as the open made sure: no pipe or socket to pass over.
    if (lock != FileLockType::LOCK_NONE) {
        handle->watchInChildren();
        if (forkedSince(forks)) {
            handle.reset();
            return openFile(path, flags, lock, compression);
        }
        struct flock region {};
        region.l_type = lock == FileLockType::LOCK_READ ? F_RDLCK : F_WRLCK;
        region.l_whence = SEEK_SET;
        region.l_start = 0;
        region.l_len = 0;
        // A lock of the open file, not of the process: another handle of this process is refused as another
        // process is, and closing some other descriptor of the file does not drop it.
        int locked = -1;
#ifdef F_OFD_SETLK
        locked = fcntl(fd, F_OFD_SETLK, &region);
        if (locked == 0) {
            handle->sharedLock = UnixFileHandle::SharedLock::RECORD;
        } else if (errno == EINVAL) {
            locked = fcntl(fd, F_SETLK, &region);
        }
#else
        locked = fcntl(fd, F_SETLK, &region);
#endif
        if (locked == -1) {
            int lockError = errno;
            handle.reset();
            fileError("Cannot open file ", path, lockError);
        }
    }
    return handle;
}

void LocalFileSystem::read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) {
    // Loops over partial reads; reaching the end before `count` bytes is a failure.
    auto bytes = static_cast<uint8_t*>(buffer);
    bool waits = false;
    while (count > 0) {
        ssize_t got = pread(descriptor(handle), bytes, static_cast<size_t>(count), static_cast<off_t>(location));
        if (got < 0 && !waits && readsWaitNow(descriptor(handle))) {
            waits = true;
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                ErrorHandler::errorGeneric("Could not read file \"" + handle.path + "\":end of file reached");
            }
            fileError("Could not read file ", handle.path);
        }
        bytes += got;
        count -= got;
        location += static_cast<uint64_t>(got);
    }
}

void LocalFileSystem::write(FileHandle& handle, const void* buffer, int64_t count, uint64_t location) {
    auto bytes = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        ssize_t put = pwrite(descriptor(handle), bytes, static_cast<size_t>(count), static_cast<off_t>(location));
        if (put <= 0) {
            fileError("Could not write file ", handle.path);
        }
        bytes += put;
        count -= put;
        location += static_cast<uint64_t>(put);
    }
}

int64_t LocalFileSystem::read(FileHandle& handle, void* buffer, int64_t count) {
    auto& file = static_cast<UnixFileHandle&>(handle);
    ssize_t got;
    for (bool waits = false;; waits = true) {
        got = file.ownPosition ? pread(file.fd, buffer, static_cast<size_t>(count), static_cast<off_t>(file.position))
                               : ::read(file.fd, buffer, static_cast<size_t>(count));
        if (got != -1 || waits || !readsWaitNow(file.fd)) {
            break;
        }
    }
    if (got == -1) {
        fileError("Could not read file ", handle.path);
    }
    file.atStart = file.atStart && got == 0;
    if (file.ownPosition) {
        file.position += static_cast<uint64_t>(got);
    }
    return got;
}

int64_t LocalFileSystem::write(FileHandle& handle, const void* buffer, int64_t count) {
    auto& file = static_cast<UnixFileHandle&>(handle);
    ssize_t put = ::write(file.fd, buffer, static_cast<size_t>(count));
    if (put == -1) {
        fileError("Could not write file ", handle.path);
    }
    file.atStart = file.atStart && put == 0;
    return put;
}

int64_t LocalFileSystem::getFileSize(FileHandle& handle) {
    struct stat status;
    return fstat(descriptor(handle), &status) == 0 ? status.st_size : -1;
}

int64_t LocalFileSystem::openedSize(FileHandle& handle) {
    const auto& file = static_cast<UnixFileHandle&>(handle);
    return file.opened && file.openedUnderLock ? file.opened->size : getFileSize(handle);
}

int64_t LocalFileSystem::getLastModifiedTime(FileHandle& handle) {
    struct stat status;
    return fstat(descriptor(handle), &status) == 0 ? status.st_mtime : -1;
}

FileType LocalFileSystem::getFileType(FileHandle& handle) {
    struct stat status;
    if (fstat(descriptor(handle), &status) != 0) {
        return FileType::FILE_INVALID;
    }
    return fileTypeOf(status.st_mode);
}

FileType LocalFileSystem::getPathType(const std::string& path) {
    struct stat status;
    return statPath(path, status) ? fileTypeOf(status.st_mode) : FileType::FILE_INVALID;
}

void LocalFileSystem::truncate(FileHandle& handle, int64_t newSize) {
    if (ftruncate(descriptor(handle), static_cast<off_t>(newSize)) != 0) {
        fileError("Could not truncate file ", handle.path);
    }
}

bool LocalFileSystem::directoryExists(const std::string& directory) {
    struct stat status;
    return statPath(directory, status) && S_ISDIR(status.st_mode);
}

bool LocalFileSystem::fileExists(const std::string& filename) {
    struct stat status;
    return statPath(filename, status) && !S_ISDIR(status.st_mode);
}

bool LocalFileSystem::isLink(const std::string& path) {
    struct stat status;
    return !path.empty() && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string LocalFileSystem::pathError(const std::string& path) {
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) == 0) {
        return std::string();
    }
    return std::strerror(errno);
}

void LocalFileSystem::createDirectory(const std::string& directory) {
    struct stat status;
    if (statPath(directory, status)) {
        if (!S_ISDIR(status.st_mode)) {
            fileError("Could not create directory ", directory, ENOTDIR);
        }
        return;
    }
    // Every right the umask leaves, as mkdir(1) gives them: a team's umask 002 in a setgid group folder lets the
    // group write the folders the engine makes there.
    if (mkdir(directory.c_str(), 0777) == 0) {
        return;
    }
    // Made meanwhile by another writer: there it is. A name that exists but leads to no directory (a link to
    // nothing) is refused: a caller may take the directory for one it made, and remove it on a failure.
    const int error = errno;
    if (error != EEXIST || !directoryExists(directory)) {
        fileError("Could not create directory ", directory, error);
    }
}

int LocalFileSystem::removeDirectoryRecursive(const char* path) {
    DIR* directory = opendir(path);
    if (!directory) {
        return -1;
    }
    int result = 0;
    while (struct dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        std::string child = std::string(path) + "/" + entry->d_name;
        struct stat status;
        if (lstat(child.c_str(), &status) != 0) {
            result = -1;
        } else if (S_ISDIR(status.st_mode)) {
            result = removeDirectoryRecursive(child.c_str());
        } else {
            result = unlink(child.c_str());
        }
        if (result != 0) {
            break;
        }
    }
    closedir(directory);
    return result != 0 ? result : rmdir(path);
}

void LocalFileSystem::removeDirectory(const std::string& directory) { removeDirectoryRecursive(directory.c_str()); }

void LocalFileSystem::moveFile(const std::string& source, const std::string& target) {
    if (rename(source.c_str(), target.c_str()) != 0) {
        int error = errno;
        fileError("Could not move  ", source, error, " (target \"" + target + "\")");
    }
}

void LocalFileSystem::removeFile(const std::string& filename) {
    if (std::remove(filename.c_str()) != 0) {
        fileError("Could not remove file ", filename);
    }
}

int LocalFileSystem::tryMoveFile(const std::string& source, const std::string& target) {
    return rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

int LocalFileSystem::tryRemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int LocalFileSystem::tryRemoveDirectory(const std::string& directory) {
    return rmdir(directory.c_str()) == 0 ? 0 : errno;
}

int LocalFileSystem::tryReadAt(const std::string& path, void* buffer, uint64_t count, uint64_t location) {
    const int fd = openWithoutWaiting(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return errno;
    }
    struct stat status;
    int error = fstat(fd, &status) != 0 ? errno : (S_ISREG(status.st_mode) ? 0 : EINVAL);
    auto bytes = static_cast<uint8_t*>(buffer);
    while (error == 0 && count > 0) {
        const ssize_t got = pread(fd, bytes, count, static_cast<off_t>(location));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got == 0 ? EIO : errno;
            break;
        }
        bytes += got;
        count -= static_cast<uint64_t>(got);
        location += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return error;
}

int LocalFileSystem::setAppending(FileHandle& handle, bool append) {
    const int fd = descriptor(handle);
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return errno;
    }
    return fcntl(fd, F_SETFL, append ? flags | O_APPEND : flags & ~O_APPEND) == 0 ? 0 : errno;
}

bool LocalFileSystem::identify(const std::string& path, FileIdentity& identity, bool follow) {
    if (path.empty()) {
        return false;
    }
#ifdef STATX_BTIME
    const int found = identityByStatx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, identity);
    if (found >= 0) {
        return found == 1;
    }
#endif
    struct stat status;
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        return false;
    }
    identityOf(status, identity);
    return true;
}

bool LocalFileSystem::identify(FileHandle& handle, FileIdentity& identity) {
#ifdef STATX_BTIME
    const int found = identityByStatx(descriptor(handle), "", AT_EMPTY_PATH, identity);
    if (found >= 0) {
        return found == 1;
    }
#endif
    struct stat status;
    if (fstat(descriptor(handle), &status) != 0) {
        return false;
    }
    identityOf(status, identity);
    return true;
}

std::string LocalFileSystem::resolvePath(const std::string& path) {
    char* resolved = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string result(resolved);
    free(resolved);
    // Below a working folder deeper than PATH_MAX, realpath may still put the whole path together, which no call
    // takes (ENAMETOOLONG): the name as given reaches the file.
    return result.size() < PATH_MAX ? result : path;
}

uint64_t LocalFileSystem::maximumNameLength(const std::string& directory) {
    const long length = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    return length > 0 ? static_cast<uint64_t>(length) : 255;
}

void LocalFileSystem::fileSync(FileHandle& handle) {
    if (fsync(descriptor(handle)) != 0) {
        fileError("Could not sync  ", handle.path);
    }
}

void LocalFileSystem::startSync(FileHandle& handle, uint64_t location, uint64_t count) {
#ifdef __linux__
    // Write-out only, no wait and no metadata: a failure shows again, and is reported, at fileSync.
    sync_file_range(descriptor(handle), static_cast<off64_t>(location), static_cast<off64_t>(count),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)handle, (void)location, (void)count;
#endif
}

void LocalFileSystem::seek(FileHandle& handle, uint64_t location) {
    if (!canSeek()) {
        ErrorHandler::errorNotImplemented("Cannot seek in files of this type");
    }
    auto& file = static_cast<UnixFileHandle&>(handle);
    if (file.ownPosition) {
        file.position = location;
        return;
    }
    if (file.atStart && location == 0) {
        return;
    }
    if (lseek(file.fd, static_cast<off_t>(location), SEEK_SET) == -1) {
        fileError("Could not seek file ", handle.path);
    }
    file.atStart = location == 0;
}

uint64_t LocalFileSystem::seekPosition(FileHandle& handle) {
    if (!canSeek()) {
        ErrorHandler::errorNotImplemented("Cannot seek in files of this type");
    }
    if (static_cast<UnixFileHandle&>(handle).ownPosition) {
        return static_cast<UnixFileHandle&>(handle).position;
    }
    if (static_cast<UnixFileHandle&>(handle).atStart) {
        return 0;
    }
    off_t position = lseek(descriptor(handle), 0, SEEK_CUR);
    if (position == -1) {
        fileError("Could not get file position file ", handle.path);
    }
    return static_cast<uint64_t>(position);
}

} // namespace zelkor
