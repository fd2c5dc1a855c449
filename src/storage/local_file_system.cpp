#include "storage/local_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"

namespace zelkor {

namespace {

// The shape of every file message: prefix "path": and the system's text for the error, then what else the
// reader needs to act on it.
[[noreturn]] void fileError(const char* prefix, const std::string& path, int error = errno,
                            const std::string& detail = "") {
    ErrorHandler::errorGeneric(std::string(prefix) + "\"" + path + "\":" + std::strerror(error) + detail);
}

int descriptor(FileHandle& handle) { return static_cast<UnixFileHandle&>(handle).fd; }

bool statPath(const std::string& path, struct stat& status) {
    return !path.empty() && stat(path.c_str(), &status) == 0;
}

int64_t modifiedNanoseconds(const struct stat& status) {
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Whether a held file was written since it was held: its time moved, or its length, which an append moves also
// within one tick of a coarse clock.
bool writtenSinceHeld(const UnixFileHandle& file, const struct stat& status) {
    return file.heldSize >= 0 && (status.st_size != file.heldSize || modifiedNanoseconds(status) != file.heldModified);
}

// How a read that holds a file tells an engine append placed onto it since from any other change, without reading
// the file twice: the append leaves the file's bytes up to the length it started from as they were, and marks the
// file, as the extended attribute APPEND_MARK, with the state it started from and, once every row is written, the
// state it left. A run of engine appends, each starting from the state the one before left, keeps the state the
// first started from: from that state on, the file was only appended to. So a held file whose listed state lies in
// the run (at or after its start) and that is now as the run's last append left it holds, up to its listed length,
// the bytes it was listed with. While an append places its rows it holds the file's write lock (from before its
// mark until its request is placed): a file marked as under way is taken for one only while another open file holds
// a lock of it, so that the mark of a process killed mid-append is not. Where the file system keeps no mark (or
// one could not be made), the lock alone tells an append under way. The mark names the file by device and inode, so
// a copy that carries it along (cp -a onto an existing file included) is not taken for the file marked. Any other
// change, in place or not, moves the file's time or length away from the mark's, and the file is read whole.
constexpr const char* APPEND_MARK = "user.zelkordb.appended";
constexpr const char* APPEND_MARK_KIND = "zelkordb append 1";

struct AppendMark {
    uint64_t device = 0;
    uint64_t inode = 0;
    // The state (length, modification time in ns) the run of appends started from.
    int64_t runSize = 0;
    int64_t runModified = 0;
    // The state the last append started from, and the length its rows take the file to.
    int64_t startSize = 0;
    int64_t startModified = 0;
    int64_t plannedEnd = 0;
    // The state the last append left once every row was written; -1 while it is under way.
    int64_t endSize = -1;
    int64_t endModified = 0;
};

// The mark of the file open as `fd`, when it has one in this engine's form.
bool readAppendMark(int fd, AppendMark& mark) {
    char text[256];
    const ssize_t length = fgetxattr(fd, APPEND_MARK, text, sizeof(text) - 1);
    const uint64_t kind = std::strlen(APPEND_MARK_KIND);
    if (length <= static_cast<ssize_t>(kind) || std::memcmp(text, APPEND_MARK_KIND, kind) != 0) {
        return false;
    }
    text[length] = '\0';
    unsigned long long device, inode;
    long long fields[7];
    int used = 0;
    if (std::sscanf(text + kind, " %llu %llu %lld %lld %lld %lld %lld %lld %lld%n", &device, &inode, &fields[0],
                    &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &used) != 9 ||
        static_cast<ssize_t>(kind) + used != length) {
        return false;
    }
    mark = {device, inode, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
    return true;
}

bool writeAppendMark(int fd, const AppendMark& mark) {
    char text[256];
    const int length =
        std::snprintf(text, sizeof(text), "%s %llu %llu %lld %lld %lld %lld %lld %lld %lld", APPEND_MARK_KIND,
                      static_cast<unsigned long long>(mark.device), static_cast<unsigned long long>(mark.inode),
                      static_cast<long long>(mark.runSize), static_cast<long long>(mark.runModified),
                      static_cast<long long>(mark.startSize), static_cast<long long>(mark.startModified),
                      static_cast<long long>(mark.plannedEnd), static_cast<long long>(mark.endSize),
                      static_cast<long long>(mark.endModified));
    return length > 0 && fsetxattr(fd, APPEND_MARK, text, static_cast<size_t>(length), 0) == 0;
}

bool marksFile(const AppendMark& mark, const struct stat& status) {
    return mark.device == static_cast<uint64_t>(status.st_dev) && mark.inode == static_cast<uint64_t>(status.st_ino);
}

// Whether another open file than `fd` holds a lock of the file: an engine append holds its write lock.
bool lockedElsewhere(int fd) {
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
#ifdef F_OFD_GETLK
    if (fcntl(fd, F_OFD_GETLK, &region) == 0) {
        return region.l_type != F_UNLCK;
    }
    region = {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
#endif
    return fcntl(fd, F_GETLK, &region) == 0 && region.l_type != F_UNLCK;
}

// Whether what a held file, written since it was held, holds past its listed length is what engine appends placed
// after the listing (see APPEND_MARK above).
bool engineAppendedSinceHeld(const UnixFileHandle& file, const struct stat& status) {
    AppendMark mark;
    const bool marked = readAppendMark(file.fd, mark) && marksFile(mark, status);
    const int64_t size = status.st_size;
    const bool inRun =
        marked && file.heldSize >= mark.runSize && file.heldModified >= mark.runModified && file.heldSize <= size;
    if (marked && mark.endSize >= 0) {
        return inRun && size == mark.endSize && modifiedNanoseconds(status) == mark.endModified &&
               file.heldModified <= mark.endModified;
    }
    if (marked && (!inRun || size > mark.plannedEnd)) {
        return false;
    }
    return lockedElsewhere(file.fd);
}

// Whether bytes read past a held file's listed length are to be left out: an engine append's, placed after the
// listing. A file changed in any other way is read whole as it is now, and its state now becomes the one held, so
// that an engine append placed onto it from here on is left out in turn. Asked after the bytes are read: an append
// that placed them marked the file, and took its lock, before its first row.
bool leavesOutPastHeld(UnixFileHandle& file) {
    struct stat status;
    if (fstat(file.fd, &status) != 0) {
        return true;
    }
    if (!writtenSinceHeld(file, status)) {
        return false;
    }
    if (engineAppendedSinceHeld(file, status)) {
        return true;
    }
    file.heldSize = status.st_size;
    file.heldModified = modifiedNanoseconds(status);
    return false;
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

// flock `operation` of `fd`, tried again when a signal cuts it short: 0, or the system's error number.
int flockOnce(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// The flock `operation` (LOCK_SH or LOCK_EX) of the directory `fd`: 0, or the system's error number. A lock held
// elsewhere is tried again for a second, then waited for in turn with the other lockers; the wait is said once,
// as a process that holds the folder's lock for good (a shell's flock) would otherwise hang the request without
// a word. An uncontended lock costs the one call it always cost.
int lockDirectoryWaiting(int fd, int operation, const std::string& directory) {
    int error = flockOnce(fd, operation | LOCK_NB);
    if (error != EWOULDBLOCK) {
        return error;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        error = flockOnce(fd, operation | LOCK_NB);
        if (error != EWOULDBLOCK) {
            return error;
        }
    }
    // On stderr besides the log: the user who waits looks at the terminal, not at the log file.
    const std::string notice = "Waiting for the lock of the folder \"" + directory +
                               "\": another process, or another request of this one, holds it (an engine write "
                               "placing output there, or a lock taken outside the engine, such as flock)";
    std::fprintf(stderr, "Warning: %s\n", notice.c_str());
    std::fflush(stderr);
    log_message("WARNING", "Warning: %s", notice.c_str());
    return flockOnce(fd, operation);
}

} // namespace

void UnixFileHandle::close() {
    if (fd != -1) {
        if (sharedLock == SharedLock::RECORD) {
            struct flock region {};
            region.l_type = F_UNLCK;
            region.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
            fcntl(fd, F_OFD_SETLK, &region);
#endif
        } else if (sharedLock == SharedLock::WHOLE_FILE) {
            flock(fd, LOCK_UN);
        }
        ::close(fd);
        fd = -1;
    }
}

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
    int mode = reading && writing ? O_RDWR : (reading ? O_RDONLY : O_WRONLY);
    if (writing) {
        mode |= O_CLOEXEC;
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
    // A file is opened without waiting (a FIFO with no writer, or no reader, would block the request for good)
    // and must be a regular file: FIFOs, sockets and devices are refused before a byte is read or written.
    int fd = open(path.c_str(), mode | O_NONBLOCK, 0666);
    if (fd == -1) {
        // What a FIFO without a reader answers a writer that does not wait.
        if (errno == ENXIO) {
            ErrorHandler::errorGeneric("Cannot open file \"" + path + "\": not a regular file");
        }
        fileError("Cannot open file ", path);
    }
    {
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            ErrorHandler::errorGeneric("Cannot open file \"" + path + "\": not a regular file");
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    auto handle = std::make_unique<UnixFileHandle>(*this, path, fd);
    if (lock != FileLockType::LOCK_NONE) {
        struct stat status;
        bool pipeLike = fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
        if (!pipeLike) {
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
    }
    return handle;
}

void LocalFileSystem::read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) {
    // Loops over partial reads; reaching the end before `count` bytes is a failure.
    auto& file = static_cast<UnixFileHandle&>(handle);
    const bool pastHeld =
        file.heldSize >= 0 && location + static_cast<uint64_t>(count) > static_cast<uint64_t>(file.heldSize);
    auto bytes = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        ssize_t got = pread(descriptor(handle), bytes, static_cast<size_t>(count), static_cast<off_t>(location));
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
    if (pastHeld && leavesOutPastHeld(file)) {
        ErrorHandler::errorGeneric("Could not read file \"" + handle.path + "\":end of file reached");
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
    // Where a held file's read starts: the bytes it gets past the listed length may be an append's.
    int64_t at = 0;
    if (file.heldSize >= 0) {
        at = file.ownPosition ? static_cast<int64_t>(file.position) : lseek(file.fd, 0, SEEK_CUR);
    }
    ssize_t got = file.ownPosition ? pread(file.fd, buffer, static_cast<size_t>(count), static_cast<off_t>(file.position))
                                   : ::read(file.fd, buffer, static_cast<size_t>(count));
    if (got == -1) {
        fileError("Could not read file ", handle.path);
    }
    if (file.heldSize >= 0 && at + got > file.heldSize && leavesOutPastHeld(file)) {
        got = std::max<int64_t>(file.heldSize - at, 0);
        if (!file.ownPosition) {
            lseek(file.fd, static_cast<off_t>(at + got), SEEK_SET);
        }
    }
    if (file.ownPosition) {
        file.position += static_cast<uint64_t>(got);
    }
    return got;
}

int64_t LocalFileSystem::write(FileHandle& handle, const void* buffer, int64_t count) {
    ssize_t put = ::write(descriptor(handle), buffer, static_cast<size_t>(count));
    if (put == -1) {
        fileError("Could not write file ", handle.path);
    }
    return put;
}

int64_t LocalFileSystem::getFileSize(FileHandle& handle) {
    struct stat status;
    if (fstat(descriptor(handle), &status) != 0) {
        return -1;
    }
    auto& file = static_cast<UnixFileHandle&>(handle);
    if (!writtenSinceHeld(file, status)) {
        return status.st_size;
    }
    if (engineAppendedSinceHeld(file, status)) {
        return std::min<int64_t>(status.st_size, file.heldSize);
    }
    file.heldSize = status.st_size;
    file.heldModified = modifiedNanoseconds(status);
    return status.st_size;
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
    if (mkdir(directory.c_str(), 0755) == 0) {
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

bool LocalFileSystem::beginAppend(FileHandle& handle, uint64_t count) {
    const int fd = descriptor(handle);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return false;
    }
    AppendMark mark;
    AppendMark last;
    // The run goes on only from the very state the last append left.
    const bool goesOn = readAppendMark(fd, last) && marksFile(last, status) && last.endSize == status.st_size &&
                        last.endModified == modifiedNanoseconds(status);
    mark.device = static_cast<uint64_t>(status.st_dev);
    mark.inode = static_cast<uint64_t>(status.st_ino);
    mark.startSize = status.st_size;
    mark.startModified = modifiedNanoseconds(status);
    mark.runSize = goesOn ? last.runSize : mark.startSize;
    mark.runModified = goesOn ? last.runModified : mark.startModified;
    mark.plannedEnd = mark.startSize + static_cast<int64_t>(count);
    return writeAppendMark(fd, mark);
}

void LocalFileSystem::endAppend(FileHandle& handle) {
    const int fd = descriptor(handle);
    struct stat status;
    AppendMark mark;
    if (fstat(fd, &status) != 0 || !readAppendMark(fd, mark) || !marksFile(mark, status) || mark.endSize >= 0) {
        return;
    }
    mark.endSize = status.st_size;
    mark.endModified = modifiedNanoseconds(status);
    writeAppendMark(fd, mark);
}

namespace {

void identityOf(const struct stat& status, FileIdentity& identity) {
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    identity.size = static_cast<int64_t>(status.st_size);
    identity.modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.owner = static_cast<uint64_t>(status.st_uid);
    identity.links = static_cast<uint64_t>(status.st_nlink);
    identity.type = fileTypeOf(status.st_mode);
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
    identity.owner = static_cast<uint64_t>(status.stx_uid);
    identity.links = static_cast<uint64_t>(status.stx_nlink);
    identity.type = fileTypeOf(static_cast<mode_t>(status.stx_mode));
    identity.birth = (status.stx_mask & STATX_BTIME) != 0
                         ? static_cast<int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec
                         : 0;
    return 1;
}
#endif

} // namespace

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
    for (bool first = true; count > 0; first = false) {
        const ssize_t copied = copy_file_range(descriptor(input), &from, descriptor(output), nullptr, count, 0);
        if (copied < 0 && errno == EINTR) {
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
        count -= static_cast<uint64_t>(copied);
    }
    return true;
#else
    (void)input, (void)location, (void)count, (void)output;
    return false;
#endif
}

std::vector<std::unique_ptr<FileHandle>> LocalFileSystem::lockDirectories(const std::vector<std::string>& directories) {
    struct Opened {
        dev_t device;
        ino_t inode;
        std::unique_ptr<FileHandle> handle;
    };
    std::vector<Opened> opened;
    for (const std::string& directory : directories) {
        int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            continue;
        }
        auto handle = std::make_unique<UnixFileHandle>(*this, directory, fd);
        struct stat status;
        if (fstat(fd, &status) != 0) {
            continue;
        }
        // One lock per directory, however it is named: a second handle of it would wait for the first.
        bool seen = false;
        for (const Opened& other : opened) {
            seen = seen || (other.device == status.st_dev && other.inode == status.st_ino);
        }
        if (!seen) {
            opened.push_back({status.st_dev, status.st_ino, std::move(handle)});
        }
    }
    std::sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    });
    std::vector<std::unique_ptr<FileHandle>> locks;
    for (Opened& entry : opened) {
        // flock locks belong to the open file: two handles of one process exclude each other.
        if (lockDirectoryWaiting(descriptor(*entry.handle), LOCK_EX, entry.handle->path) == 0) {
            static_cast<UnixFileHandle&>(*entry.handle).sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
            locks.push_back(std::move(entry.handle));
        }
    }
    return locks;
}

std::unique_ptr<FileHandle> LocalFileSystem::lockDirectoryShared(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return nullptr;
    }
    auto handle = std::make_unique<UnixFileHandle>(*this, directory, fd);
    if (lockDirectoryWaiting(fd, LOCK_SH, directory) != 0) {
        return nullptr;
    }
    handle->sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
    return handle;
}

std::unique_ptr<FileHandle> LocalFileSystem::tryLockDirectoryShared(const std::string& directory, bool& busy) {
    busy = false;
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return nullptr;
    }
    auto handle = std::make_unique<UnixFileHandle>(*this, directory, fd);
    const int error = flockOnce(fd, LOCK_SH | LOCK_NB);
    if (error != 0) {
        busy = error == EWOULDBLOCK;
        return nullptr;
    }
    handle->sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
    return handle;
}

bool LocalFileSystem::directoryLocked(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    // A shared lock is refused only while an exclusive one is held.
    const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

std::unique_ptr<FileHandle> LocalFileSystem::holdFile(const std::string& path) {
    // Opened for reading without waiting; a file that cannot be read is left to the open by name, which says why.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd == -1) {
        return nullptr;
    }
    // Descriptors are numbered lowest first: past half the process's limit, the readers' own opens (and the rest
    // of the process) keep what is left, and the file is opened by its name later.
    struct rlimit limit;
    const bool spare = getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
                       static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
    struct stat status;
    if (!spare || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto handle = std::make_unique<UnixFileHandle>(*this, path, fd);
    handle->heldSize = status.st_size;
    handle->heldModified = modifiedNanoseconds(status);
    return handle;
}

bool LocalFileSystem::canHoldFiles(uint64_t count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    // The lowest free descriptor tells about how many are open: the held files and the reader's own opens of
    // them must fit below the limit besides.
    const int probe = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe == -1) {
        return false;
    }
    ::close(probe);
    return static_cast<rlim_t>(probe) + 2 * static_cast<rlim_t>(count) < limit.rlim_cur;
}

std::unique_ptr<FileHandle> LocalFileSystem::reopenFile(FileHandle& held) {
    const auto& file = static_cast<UnixFileHandle&>(held);
    // A file listed empty may be one whose bytes the system makes as they are read (/proc): a read at a position
    // makes them anew each time, so it is read on through an open file of its own, as a file opened by name is.
    // The open names the held descriptor: the file it refers to, whatever name it has now.
    if (file.heldSize == 0) {
        const int fd = open(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat status;
        if (fd != -1 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            auto handle = std::make_unique<UnixFileHandle>(*this, held.path, fd);
            handle->heldSize = file.heldSize;
            handle->heldModified = file.heldModified;
            return handle;
        }
        if (fd != -1) {
            ::close(fd);
        }
    }
    // A copy of the held descriptor, read at a position of its own.
    const int fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    if (fd == -1) {
        fileError("Cannot open file ", held.path);
    }
    auto handle = std::make_unique<UnixFileHandle>(*this, held.path, fd);
    handle->ownPosition = true;
    handle->heldSize = file.heldSize;
    handle->heldModified = file.heldModified;
    return handle;
}

std::string LocalFileSystem::resolvePath(const std::string& path) {
    char* resolved = path.empty() ? nullptr : realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string result(resolved);
    free(resolved);
    return result;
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
    if (lseek(file.fd, static_cast<off_t>(location), SEEK_SET) == -1) {
        fileError("Could not seek file ", handle.path);
    }
}

uint64_t LocalFileSystem::seekPosition(FileHandle& handle) {
    if (!canSeek()) {
        ErrorHandler::errorNotImplemented("Cannot seek in files of this type");
    }
    if (static_cast<UnixFileHandle&>(handle).ownPosition) {
        return static_cast<UnixFileHandle&>(handle).position;
    }
    off_t position = lseek(descriptor(handle), 0, SEEK_CUR);
    if (position == -1) {
        fileError("Could not get file position file ", handle.path);
    }
    return static_cast<uint64_t>(position);
}

} // namespace zelkor
