// The local file system's locks and leases: of files and folders, taken, waited for with a notice, and looked at;
// the files held for a read and their copies; and the descriptors that hold a lock, watched across forks so that no
// child keeps one, and closed.
#include "storage/files/local_file_system.hpp"
#include "core/locks_across_forks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"
#include "core/open_without_waiting.hpp"
#include "storage/files/local_file_system_internal.hpp"

namespace zelkor {

namespace local_files {

// Forks made by this process, counted before each and again once it is made (in the parent and in the child): odd
// from the first fork handler to the last.
std::atomic<uint64_t> forksMade{0};

// Whether a fork was made since `before` (forksMade then), or was under way then: a descriptor opened since may have
// been copied into the child before it was watched, and the child would keep the lock taken on its open file after.
// A fork is counted in its first handler, and the system copies the process only after the last: an open in
// between, watched once the copy is made (the opener's allocation waits for the C library's own fork lock), leaves
// the child an unwatched copy though the count read before the open is the count after it. Such a descriptor, which
// holds no lock yet, is closed and opened again: the close waits for the fork to end (`closing`), the child's copy
// then holds none, and the new open file is this process's alone. No lock is held from the open to the look, so
// that the opener may allocate and wait.
bool forkedSince(uint64_t before) { return (before & 1) != 0 || forksMade.load() != before; }

} // namespace local_files

namespace {

using local_files::descriptor;
using local_files::fileError;
using local_files::forkedSince;
using local_files::forksMade;
using local_files::identifyRegularFile;
using local_files::openRegularFile;
using local_files::refuseIrregularFile;

// flock `operation` of `fd`, tried again when a signal cuts it short: 0, or the system's error number (EINTR where
// the host ends the request that waits).
int flockOnce(int fd, int operation) {
    const bool waits = (operation & LOCK_NB) == 0;
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR && !(waits && interruptionRequested()));
    return result == 0 ? 0 : errno;
}

// Takes a lock that another holds: `attempt(false)` tries it without waiting, `attempt(true)` waits for it; each gives
// 0, or the system's error number (EWOULDBLOCK/EAGAIN while another holds it, EINTR where the host ends the request
// that waits). Tried again for a second, then waited for in turn with the other lockers; the wait is said once, as a
// process that holds the lock for good (a shell's flock) would otherwise hang the request without a word. A signal
// that cuts the wait short and that the host ends the request on (Ctrl-C in Python) throws, holding nothing the
// wait took. An uncontended lock costs the one call it always cost.
template <class Attempt>
int waitWithNotice(Attempt attempt, const std::string& notice) {
    int error = attempt(false);
    if (error != EWOULDBLOCK && error != EAGAIN) {
        return error;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        // A signal that came before the wait cut no call of it short: asked at each try.
        if (interruptionRequested() || !sleepUnlessInterrupted(pause)) {
            raiseInterrupted(notice);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        error = attempt(false);
        if (error != EWOULDBLOCK && error != EAGAIN) {
            return error;
        }
    }
    // On stderr besides the log: the user who waits looks at the terminal, not at the log file.
    const std::string said = notice + WaitCause::current();
    std::fprintf(stderr, "Warning: %s\n", said.c_str());
    std::fflush(stderr);
    log_message("WARNING", "Warning: %s", said.c_str());
    if (interruptionRequested()) {
        raiseInterrupted(notice);
    }
    error = attempt(true);
    if (error == EINTR) {
        raiseInterrupted(notice);
    }
    return error;
}

// The flock `operation` (LOCK_SH or LOCK_EX) of the directory `fd`, waited for: 0, or the system's error number.
int lockDirectoryWaiting(int fd, int operation, const std::string& directory) {
    return waitWithNotice([&](bool wait) { return flockOnce(fd, operation | (wait ? 0 : LOCK_NB)); },
                          "Waiting for the lock of the folder \"" + directory +
                              "\": another process, or another request of this one, holds it (an engine write "
                              "placing output there, or a lock taken outside the engine, such as flock)");
}

// The byte an append that waits for a file's lock takes first and keeps until it has placed its rows: a read takes
// the file's lock only while no one holds this byte, so reads that overlap one another cannot keep such an append
// out for good, while those that hold the file already finish. Far beyond any file's end (a lock there changes no
// byte) and outside the range of the file's own lock, so that taking it waits for no reader.
constexpr off_t PENDING_BYTE = off_t(1) << 62;

// A lock (F_RDLCK, F_WRLCK or F_UNLCK) of the bytes [start, start + length) of the open file `fd`, of the open file
// description, so that another handle of this process is excluded as another process is, and closing some other
// descriptor of the file does not drop it: 0, EAGAIN while another holds one that excludes it, EINVAL where the
// system has no such locks, EINTR where the host ends the request that waits, or another error number.
int lockRange(int fd, short type, off_t start, off_t length, bool wait) {
#ifdef F_OFD_SETLK
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = start;
    region.l_len = length;
    int result;
    do {
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region);
    } while (result != 0 && errno == EINTR && !(wait && interruptionRequested()));
    if (result == 0) {
        return 0;
    }
    return errno == EACCES ? EAGAIN : errno;
#else
    (void)fd, (void)type, (void)start, (void)length, (void)wait;
    return EINVAL;
#endif
}

// The lock of the file `fd` itself: every byte it can hold. A `lockf` or `fcntl` lock another program takes of the
// whole file excludes it, as one of its first bytes does.
int lockRecord(int fd, short type, bool wait) { return lockRange(fd, type, 0, PENDING_BYTE, wait); }

// Whether another open file holds the pending byte of `fd` exclusively: an append waits for the file, or places onto
// it, or a program locks the whole file. One call, which takes nothing: a reader that asks just before the append
// takes the byte is one that holds the file already, and the append waits for it as for those.
bool appendPending(int fd) {
#ifdef F_OFD_GETLK
    struct flock region {};
    region.l_type = F_RDLCK;
    region.l_whence = SEEK_SET;
    region.l_start = PENDING_BYTE;
    region.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
#else
    (void)fd;
    return false;
#endif
}

} // namespace

namespace {
// Whether this process ever forked (fork(), and so os.fork, multiprocessing, a subprocess that forks): set before
// the fork, under `closing`, which every close of a locked file holds until then, so that no close lets a lock go
// with its descriptor while a child may share the open file. A child made without fork (vfork, posix_spawn) runs
// nothing of this process before its exec, which closes every descriptor the engine opens.
std::atomic<bool> forked{false};
std::shared_mutex closing;

// The descriptors whose open files hold a lock or lease of the engine, or wait for one: a forked child lets its copies
// go before it runs a line, since the last copy of an open file keeps its locks, and a child that outlives the
// process (a pool worker) would keep every later access of the file waiting. Each is let go by pointing it at
// /dev/null, so that the number stays the handle's, which may still close it, and no other open takes it meanwhile.
// A bit per descriptor, in blocks made as descriptors reach them and kept for the process's life: a read of many
// files at many threads watches and lets go of each, and a lock there had the threads wait on one another. A
// descriptor past the blocks (more than a million open) goes in the set under `watching`.
constexpr int WATCH_BLOCK_DESCRIPTORS = 4096;
constexpr int WATCH_BLOCKS = 256;
std::atomic<std::atomic<uint64_t>*> watchBlocks[WATCH_BLOCKS];
std::mutex watching;
std::unordered_set<int> watchedBeyond;

std::atomic<uint64_t>* watchWord(int fd, bool make) {
    const int block = fd / WATCH_BLOCK_DESCRIPTORS;
    if (fd < 0 || block >= WATCH_BLOCKS) {
        return nullptr;
    }
    std::atomic<uint64_t>* words = watchBlocks[block].load(std::memory_order_acquire);
    if (!words && make) {
        auto* made = new std::atomic<uint64_t>[WATCH_BLOCK_DESCRIPTORS / 64]();
        if (watchBlocks[block].compare_exchange_strong(words, made, std::memory_order_acq_rel)) {
            words = made;
        } else {
            delete[] made;
        }
    }
    return words ? &words[(fd % WATCH_BLOCK_DESCRIPTORS) / 64] : nullptr;
}

void watch(int fd) {
    if (std::atomic<uint64_t>* word = watchWord(fd, true)) {
        // Before the look at the count that follows (forkedSince): a fork counted after that look copies the bit.
        word->fetch_or(uint64_t(1) << (fd % 64), std::memory_order_seq_cst);
        return;
    }
    std::lock_guard<std::mutex> guard(watching);
    watchedBeyond.insert(fd);
}

void unwatch(int fd) {
    if (std::atomic<uint64_t>* word = watchWord(fd, false)) {
        word->fetch_and(~(uint64_t(1) << (fd % 64)), std::memory_order_relaxed);
        return;
    }
    if (fd / WATCH_BLOCK_DESCRIPTORS >= WATCH_BLOCKS) {
        std::lock_guard<std::mutex> guard(watching);
        watchedBeyond.erase(fd);
    }
}

// In the child, which runs only the forking thread: open, dup3 and close are safe there.
void letWatchedGo() {
    const int nowhere = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto letGo = [&](int fd) {
        if (nowhere == -1 || dup3(nowhere, fd, O_CLOEXEC) == -1) {
            ::close(fd);
        }
    };
    for (int block = 0; block < WATCH_BLOCKS; block++) {
        std::atomic<uint64_t>* words = watchBlocks[block].load(std::memory_order_relaxed);
        for (int w = 0; words && w < WATCH_BLOCK_DESCRIPTORS / 64; w++) {
            uint64_t bits = words[w].load(std::memory_order_relaxed);
            if (nowhere == -1) {
                words[w].store(0, std::memory_order_relaxed);
            }
            for (; bits != 0; bits &= bits - 1) {
                letGo(block * WATCH_BLOCK_DESCRIPTORS + w * 64 + __builtin_ctzll(bits));
            }
        }
    }
    for (const int fd : watchedBeyond) {
        letGo(fd);
    }
    if (nowhere == -1) {
        watchedBeyond.clear();
    } else {
        ::close(nowhere);
    }
}

const int forksWatched = pthread_atfork(
    [] {
        closing.lock();
        watching.lock();
        forked.store(true);
        forksMade.fetch_add(1);
    },
    [] {
        forksMade.fetch_add(1);
        watching.unlock();
        closing.unlock();
    },
    // The child's one thread has another id than the thread that locked them, which a lock held for writing checks
    // as it is let go: both are made anew there, unlocked, so that the child's closes and forks take them as ever.
    [] {
        letWatchedGo();
        forksMade.fetch_add(1);
        new (&watching) std::mutex;
        new (&closing) std::shared_mutex;
    });

// Closes `fd`, whose open file holds a lock of its own, where no other process can share that open file: false,
// with `fd` open still, where one may.
bool closeUnshared(int fd) {
    (void)forksWatched;
    if (forked.load()) {
        return false;
    }
    std::shared_lock<std::shared_mutex> guard(closing);
    if (forked.load()) {
        return false;
    }
    ::close(fd);
    return true;
}

// Lets the lock of `fd`'s open file go, which every descriptor of that open file shares.
void unlockDescriptor(int fd, UnixFileHandle::SharedLock lock) {
    if (lock == UnixFileHandle::SharedLock::RECORD) {
        struct flock region {};
        region.l_type = F_UNLCK;
        region.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
        fcntl(fd, F_OFD_SETLK, &region);
#endif
    } else if (lock == UnixFileHandle::SharedLock::WHOLE_FILE) {
        flock(fd, LOCK_UN);
    }
}

// Closes `fd` and lets its open file's lock go: with the close alone where no other process can share the open
// file, by an unlock first where one may.
void closeDescriptor(int fd, UnixFileHandle::SharedLock lock, bool isWatched) {
    if (isWatched) {
        {
            // No fork between the two: a child would keep a copy that no one lets go.
            std::shared_lock<std::shared_mutex> guard(closing);
            if (lock == UnixFileHandle::SharedLock::NONE || !forked.load()) {
                unwatch(fd);
                ::close(fd);
                return;
            }
        }
        // A child may share the open file: the lock goes first, while a fork still lets the child's copy go, so
        // that no copy a child keeps ever holds it.
        unlockDescriptor(fd, lock);
        std::shared_lock<std::shared_mutex> guard(closing);
        unwatch(fd);
        ::close(fd);
        return;
    }
    if (lock != UnixFileHandle::SharedLock::NONE && closeUnshared(fd)) {
        return;
    }
    unlockDescriptor(fd, lock);
    ::close(fd);
}
} // namespace

struct UnixFileHandle::Descriptor {
    Descriptor(int fd, SharedLock lock, bool watched) : fd(fd), lock(lock), watched(watched) {}
    ~Descriptor() { closeDescriptor(fd, lock, watched); }
    const int fd;
    const SharedLock lock;
    const bool watched;
};

namespace {

// The files this process holds an append's turn of, by device and inode, each as many times as it is held.
std::mutex turnsMutex;
const bool turnsMutexHeldAcrossForks = (holdAcrossForks(turnsMutex, ForkOrder::FILES), true);
std::multiset<std::pair<uint64_t, uint64_t>> turnsHeld;

bool holdsTurnOf(uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> guard(turnsMutex);
    return turnsHeld.count({device, inode}) > 0;
}

} // namespace

void UnixFileHandle::watchInChildren() {
    if (!watched) {
        watch(fd);
        watched = true;
    }
}

void UnixFileHandle::close() {
    if (turn) {
        std::lock_guard<std::mutex> guard(turnsMutex);
        const auto held = turnsHeld.find({turnDevice, turnInode});
        if (held != turnsHeld.end()) {
            turnsHeld.erase(held);
        }
        turn = false;
    }
    if (fd != -1) {
        if (shared) {
            shared.reset();
        } else {
            closeDescriptor(fd, sharedLock, watched);
        }
        fd = -1;
        watched = false;
    }
}

int LocalFileSystem::tryLockFile(FileHandle& handle, bool exclusive) {
    auto& file = static_cast<UnixFileHandle&>(handle);
    file.watchInChildren();
    const int error = lockRecord(file.fd, exclusive ? F_WRLCK : F_RDLCK, false);
    if (error == 0) {
        file.sharedLock = UnixFileHandle::SharedLock::RECORD;
        return 0;
    }
    // A file system that does not lock files: nothing is locked, as a folder that cannot be locked is not.
    return error == EAGAIN ? EAGAIN : (error == EINVAL || error == ENOLCK || error == EOPNOTSUPP ? 0 : error);
}

std::unique_ptr<FileHandle> LocalFileSystem::openLockedForReading(const std::string& path) {
    const uint64_t forks = forksMade.load();
    auto handle = std::make_unique<UnixFileHandle>(*this, path, openRegularFile(path, O_RDONLY | O_CLOEXEC));
    handle->watchInChildren();
    if (forkedSince(forks)) {
        handle.reset();
        return openLockedForReading(path);
    }
    // The lock before the statx: the length it gives is then the file's until the handle goes, with no fstat to
    // ask it again. What is no regular file is refused all the same, its lock (which guards nothing) let go with
    // it, and never waited for.
    const int locked = tryLockFile(*handle, false);
    FileIdentity opened;
    if (!identifyRegularFile(handle->fd, opened)) {
        handle.reset();
        refuseIrregularFile(path);
    }
    if (locked == EAGAIN) {
        return nullptr;
    }
    handle->opened = std::make_unique<const FileIdentity>(opened);
    // Where the file system locks nothing (0 all the same) no later lock can be waited for either.
    handle->openedUnderLock = locked == 0;
    return handle;
}

void LocalFileSystem::waitForFileLock(const std::string& path, bool exclusive) {
    // Opened as the lock asks (an exclusive one needs a file open for writing), without waiting for a FIFO.
    const uint64_t forks = forksMade.load();
    const int fd = openWithoutWaiting(path, (exclusive ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    // Closed with the handle, however the wait ends, and not left to a child.
    UnixFileHandle opened(*this, path, fd);
    opened.watchInChildren();
    if (forkedSince(forks)) {
        opened.close();
        return waitForFileLock(path, exclusive);
    }
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        waitWithNotice(
            [&](bool wait) { return lockRecord(fd, exclusive ? F_WRLCK : F_RDLCK, wait); },
            "Waiting for the lock of the file \"" + path +
                "\": another process, or another request of this one, holds it (an engine read or append of that "
                "file, or a lock taken outside the engine, such as lockf)");
    }
    // Closing the file releases the lock: the caller starts again and takes it then.
}

std::unique_ptr<FileHandle> LocalFileSystem::waitForFileTurn(const std::string& path, bool exclusive) {
    const uint64_t forks = forksMade.load();
    const int fd = openWithoutWaiting(path, (exclusive ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd == -1) {
        return nullptr;
    }
    auto handle = std::make_unique<UnixFileHandle>(*this, path, fd);
    // What the wait takes is let go with the handle however the wait ends, an interrupted one too, and not left to
    // a child that shares the open file.
    handle->sharedLock = UnixFileHandle::SharedLock::RECORD;
    handle->watchInChildren();
    if (forkedSince(forks)) {
        handle.reset();
        return waitForFileTurn(path, exclusive);
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return nullptr;
    }
    if (!exclusive) {
        // The pending byte is waited for and let go at once, then the file's lock: what holdFile needs free.
        waitWithNotice(
            [&](bool wait) {
                const int error = lockRange(fd, F_RDLCK, PENDING_BYTE, 1, wait);
                if (error != 0) {
                    return error;
                }
                lockRange(fd, F_UNLCK, PENDING_BYTE, 1, false);
                return lockRecord(fd, F_RDLCK, wait);
            },
            "Waiting for the lock of the file \"" + path +
                "\": another process, or another request of this one, appends to it or waits to (an engine append "
                "of that file, or a lock taken outside the engine, such as lockf)");
        return nullptr;
    }
    // The pending byte, then the file's lock once the reads that hold it have finished; one notice for both. The
    // byte stays taken again and again by this one open file, whichever attempt gets the lock.
    const int error = waitWithNotice(
        [&](bool wait) {
            const int pending = lockRange(fd, F_WRLCK, PENDING_BYTE, 1, wait);
            return pending != 0 ? pending : lockRecord(fd, F_WRLCK, wait);
        },
        "Waiting for the lock of the file \"" + path +
            "\": another process, or another request of this one, holds it (an engine read or append of that "
            "file, or a lock taken outside the engine, such as lockf)");
    if (error != 0) {
        return nullptr;
    }
    // The file's lock goes, for the caller to take it again; the pending byte stays with the handle.
    lockRecord(fd, F_UNLCK, false);
    handle->turnDevice = static_cast<uint64_t>(status.st_dev);
    handle->turnInode = static_cast<uint64_t>(status.st_ino);
    {
        std::lock_guard<std::mutex> guard(turnsMutex);
        turnsHeld.insert({handle->turnDevice, handle->turnInode});
    }
    handle->turn = true;
    return handle;
}

int LocalFileSystem::beginAlone(FileHandle& handle) {
#ifdef F_SETLEASE
    const int fd = descriptor(handle);
    // A write lease: refused while another open file of it exists, and an open of it by anyone waits while it is held.
    // The open that waits sends the holder a signal: SIGURG, which is ignored unless a program asks for it, and then
    // the owner is cleared so that no signal is sent at all; the holder asks (aloneWaitedFor) instead.
    if (fcntl(fd, F_SETSIG, SIGURG) != 0) {
        return errno;
    }
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        return errno;
    }
    fcntl(fd, F_SETOWN, 0);
    return 0;
#else
    (void)handle;
    return ENOSYS;
#endif
}

bool LocalFileSystem::aloneWaitedFor(FileHandle& handle) {
#ifdef F_GETLEASE
    // A lease being broken reports the lease it is going down to.
    return fcntl(descriptor(handle), F_GETLEASE) != F_WRLCK;
#else
    (void)handle;
    return false;
#endif
}

int LocalFileSystem::lookAtAlone(FileHandle& handle) {
#ifdef F_GETLEASE
    const int lease = fcntl(descriptor(handle), F_GETLEASE);
    return lease == -1 ? errno : lease == F_WRLCK ? 0 : EAGAIN;
#else
    (void)handle;
    return ENOSYS;
#endif
}

void LocalFileSystem::endAlone(FileHandle& handle) {
#ifdef F_SETLEASE
    fcntl(descriptor(handle), F_SETLEASE, F_UNLCK);
#else
    (void)handle;
#endif
}

int LocalFileSystem::writersOf(const std::string& path, const FileIdentity& file) {
#ifdef F_SETLEASE
    // A read lease: refused (EAGAIN) exactly while some open file of it is open for writing, and let go at once. It
    // is asked of a descriptor of its own, only read through, since one of this process that writes would refuse it
    // too. O_NONBLOCK: an open beside another's write lease is refused rather than waited for, and that holder may
    // write. The append's lock is a lock of the open file of the caller's descriptor, which closing this one keeps.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    // An open that waits for the lease in between sends SIGURG, which is ignored unless a program asks for it, not
    // SIGIO, which would end the process.
    int error = fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
    if (error == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    // What was looked at is the file that is to be taken back, not another that stood at its name meanwhile; this
    // process's own turn of it is open for writing too, and hides whether any other open is.
    struct stat status;
    if (fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_dev) != file.device ||
        static_cast<uint64_t>(status.st_ino) != file.inode) {
        error = ESTALE;
    } else if (error == EAGAIN && holdsTurnOf(file.device, file.inode)) {
        error = EBUSY;
    }
    ::close(fd);
    return error;
#else
    (void)path, (void)file;
    return ENOSYS;
#endif
}

namespace {
// A folder opened for its lock and watched in children, opened again where a fork came between the two
// (forkedSince); null where it cannot be opened.
std::unique_ptr<UnixFileHandle> openFolderToLock(LocalFileSystem& fileSystem, const std::string& directory) {
    for (;;) {
        const uint64_t forks = forksMade.load();
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            return nullptr;
        }
        auto handle = std::make_unique<UnixFileHandle>(fileSystem, directory, fd);
        handle->watchInChildren();
        if (!forkedSince(forks)) {
            return handle;
        }
    }
}
} // namespace

std::vector<std::unique_ptr<FileHandle>> LocalFileSystem::lockDirectories(const std::vector<std::string>& directories) {
    struct Opened {
        dev_t device;
        ino_t inode;
        std::unique_ptr<FileHandle> handle;
    };
    std::vector<Opened> opened;
    for (const std::string& directory : directories) {
        std::unique_ptr<UnixFileHandle> handle = openFolderToLock(*this, directory);
        struct stat status;
        if (!handle || fstat(handle->fd, &status) != 0) {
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
        static_cast<UnixFileHandle&>(*entry.handle).watchInChildren();
        if (lockDirectoryWaiting(descriptor(*entry.handle), LOCK_EX, entry.handle->path) == 0) {
            static_cast<UnixFileHandle&>(*entry.handle).sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
            locks.push_back(std::move(entry.handle));
        }
    }
    return locks;
}

std::unique_ptr<FileHandle> LocalFileSystem::lockDirectoryShared(const std::string& directory) {
    auto handle = openFolderToLock(*this, directory);
    if (!handle || lockDirectoryWaiting(handle->fd, LOCK_SH, directory) != 0) {
        return nullptr;
    }
    handle->sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
    return handle;
}

std::unique_ptr<FileHandle> LocalFileSystem::tryLockDirectoryShared(const std::string& directory, bool& busy) {
    busy = false;
    auto handle = openFolderToLock(*this, directory);
    if (!handle) {
        return nullptr;
    }
    const int error = flockOnce(handle->fd, LOCK_SH | LOCK_NB);
    if (error != 0) {
        busy = error == EWOULDBLOCK;
        return nullptr;
    }
    handle->sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
    return handle;
}

bool LocalFileSystem::directoryLocked(const std::string& directory) {
    // Watched before its lock is taken, and opened again where a fork came first: a child's copy from before the
    // watch would keep the lock after the close.
    const std::unique_ptr<UnixFileHandle> handle = openFolderToLock(*this, directory);
    if (!handle) {
        return false;
    }
    // A shared lock is refused only while an exclusive one is held.
    if (flock(handle->fd, LOCK_SH | LOCK_NB) == 0) {
        handle->sharedLock = UnixFileHandle::SharedLock::WHOLE_FILE;
        return false;
    }
    return errno == EWOULDBLOCK;
}

std::unique_ptr<FileHandle> LocalFileSystem::holdFile(const std::string& path, bool& busy, std::string& mark) {
    busy = false;
    mark.clear();
    const uint64_t forks = forksMade.load();
    // Opened for reading without waiting; a file that cannot be read is left to the open by name, which says why.
    const int fd = openWithoutWaiting(path, O_RDONLY | O_CLOEXEC);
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
    auto handle = std::make_unique<UnixFileHandle>(*this, path, fd);
    handle->watchInChildren();
    if (forkedSince(forks)) {
        handle.reset();
        return holdFile(path, busy, mark);
    }
    const int locked = tryLockFile(*handle, false);
    if (locked != 0) {
        busy = locked == EAGAIN;
        return nullptr;
    }
    handle->listedEmpty = status.st_size == 0;
    // Read under the lock: no append places rows now, so a mark is a killed one's (or one its placing left).
    if (status.st_nlink > 1 && tryReadMark(*handle, mark) != 0) {
        mark.clear();
    }
    // Made here, before any reader copies the handle, as several may at once: the lock is taken and stays as it is.
    handle->shared = std::make_shared<UnixFileHandle::Descriptor>(fd, handle->sharedLock, handle->watched);
    handle->watched = false;
    return handle;
}

bool LocalFileSystem::appendHasTurn(FileHandle& handle) { return appendPending(descriptor(handle)); }

std::unique_ptr<FileHandle> LocalFileSystem::reopenFile(FileHandle& held) {
    const auto& file = static_cast<UnixFileHandle&>(held);
    // A file listed empty may be one whose bytes the system makes as they are read (/proc): a read at a position
    // makes them anew each time, so it is read on through an open file of its own, as a file opened by name is.
    // The open names the held descriptor: the file it refers to, whatever name it has now.
    if (file.listedEmpty) {
        const int fd = openWithoutWaiting("/proc/self/fd/" + std::to_string(file.fd), O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (fd != -1 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            return std::make_unique<UnixFileHandle>(*this, held.path, fd);
        }
        if (fd != -1) {
            ::close(fd);
        }
    }
    // A held file's descriptor itself, read at a position of its own: it stays open, and the file locked, until
    // the held handle and every such copy have gone.
    if (file.shared) {
        auto handle = std::make_unique<UnixFileHandle>(*this, held.path, file.fd);
        handle->shared = file.shared;
        handle->ownPosition = true;
        return handle;
    }
    // A copy of another descriptor (an unnamed output's), read at a position of its own. It shares the file's
    // lock, which it never releases: the lock goes with the handle copied, or, in a process that never forked,
    // with the last copy (UnixFileHandle::close), so no copy may outlive the handle it copies.
    auto handle = std::make_unique<UnixFileHandle>(*this, held.path, -1);
    handle->ownPosition = true;
    {
        // The copy shares the open file's lock from the first: no fork comes between it and its watch, as no new
        // open of the file could stand in for a copy a child took first.
        std::shared_lock<std::shared_mutex> guard(closing);
        handle->fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (handle->fd != -1 && file.watched) {
            watch(handle->fd);
            handle->watched = true;
        }
    }
    if (handle->fd == -1) {
        fileError("Cannot open file ", held.path);
    }
    return handle;
}

} // namespace zelkor
