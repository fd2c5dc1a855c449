// The file system the engine reads and writes through: open flags, locks, file identities, file handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// glibc's <fcntl.h> defines LOCK_READ and LOCK_WRITE as macros (flags of mandatory locks, which Linux no longer
// has); they would rewrite the lock names below. Taken in here once, before the names are declared.
#include <fcntl.h>
#undef LOCK_READ
#undef LOCK_WRITE

namespace zelkor {

class FileSystem;

// Open flags, one byte; bits combine. One of OPEN_READ and OPEN_WRITE is required.
using FileOpenFlags = uint8_t;
constexpr FileOpenFlags OPEN_READ = 1 << 0;
constexpr FileOpenFlags OPEN_WRITE = 1 << 1;
// Every write reaches the device before it returns.
constexpr FileOpenFlags OPEN_SYNC = 1 << 2;
// With OPEN_WRITE: create when missing, keep existing contents.
constexpr FileOpenFlags OPEN_CREATE = 1 << 3;
// With OPEN_WRITE and without OPEN_CREATE: create when missing, empty when present.
constexpr FileOpenFlags OPEN_CREATE_TRUNCATE = 1 << 4;
// With OPEN_WRITE: every plain write goes to the end of the file.
constexpr FileOpenFlags OPEN_APPEND = 1 << 5;
// A link at the end of the path is refused, never followed.
constexpr FileOpenFlags OPEN_NO_FOLLOW = 1 << 6;
// With a create: a file made by the open is writable by its owner alone, whatever the umask, and readable as the
// umask lets.
constexpr FileOpenFlags OPEN_OWNER_ONLY = 1 << 7;

// Advisory whole-file locks that never wait.
enum class FileLockType : uint8_t { LOCK_NONE = 0, LOCK_READ = 1, LOCK_WRITE = 2 };

enum class FileCompressionType : uint8_t { COMPRESSION_AUTO = 0, COMPRESSION_NONE = 1, COMPRESSION_GZIP = 2 };

enum class FileType : uint8_t {
    FILE_REGULAR = 0,
    FILE_DIRECTORY = 1,
    FILE_FIFO = 2,
    FILE_SOCKET = 3,
    FILE_LINK = 4,
    FILE_BLOCK_DEVICE = 5,
    FILE_CHARACTER_DEVICE = 6,
    FILE_INVALID = 7
};

// The inode each regular file's folder entry named when a listing of this thread gave it, by the path the listing
// gave, kept while `into` is set; `current` is the entry's while a listFiles callback runs (0: not known). Only the
// local file system keeps them. Where `listingAgain` is set too, the listing is checked against the one kept: each
// path kept gets the inode its entry names now as `again` (0 there: an entry that is no regular file's, such as a
// link), and no path is added (a second table of every path would cost a read of many files as much memory again).
class ListedInodes {
public:
    // Called as a listing starts: the first since clear keeps every path it gives, in its order; a later one finds
    // them there.
    void startListing();
    // The inode the entry at `path` names now, as the path's `again` where `listingAgain` is set; else kept as its.
    void keep(const std::string& path, uint64_t inode);
    // Whether a listing gave `path` as a regular file's entry.
    bool has(std::string_view path) const;
    // The first path kept that the listing again gave with another inode than it was kept with, or as no regular
    // file's entry, or that it did not give and `replaced` takes for replaced (given the path and the inode kept);
    // empty where none. A path not listed again was removed, or is caught between the two renames of a rotation:
    // the file a read took by it tells which (InputFiles::changedSinceListed).
    std::string firstChanged(const std::function<bool(std::string_view, uint64_t)>& replaced) const;
    size_t size() const { return kept.size(); }
    void clear();

    static thread_local ListedInodes* into;
    static thread_local bool listingAgain;
    static thread_local uint64_t current;

private:
    struct Entry {
        uint64_t inode = 0;
        // 0: not listed again; NOT_REGULAR: listed again as no regular file's entry.
        uint64_t again = 0;
        // Where the path starts in `text`; it ends where the next one's starts.
        size_t at = 0;
        // The place of the path's first entry, which holds what is kept of it: itself, unless the first listing
        // gave the path before (a walk reaching a folder by two routes), as a table of every path would keep it.
        size_t first = 0;
    };
    static constexpr uint64_t NOT_REGULAR = UINT64_MAX;
    std::string_view pathAt(size_t place) const {
        const size_t end = place + 1 < kept.size() ? kept[place + 1].at : text.size();
        return std::string_view(text).substr(kept[place].at, end - kept[place].at);
    }
    // The first entry of `path` (npos: none). Tried first where the listing's order finds it: the place after the
    // last one found or the one after it (a name between them that the read passes over, such as a write's pending
    // file), and for a look that is no listing's, the first place (a look from the start again). A folder lists in
    // the same order each time while its entries stay, and a read looks its files up in that order, so each look is
    // one comparison, near the last; else by `slots`.
    size_t find(std::string_view path, bool fromStart) const;
    // Makes `slots`, and each entry's `first`, once the first listing has ended.
    void index() const;
    void addToIndex(size_t place) const;

    // The paths one after another: no allocation for each, and, once let go, no small holes left among the read's
    // own allocations (a read of many files keeps the listing's paths twice meanwhile).
    std::string text;
    mutable std::vector<Entry> kept;
    bool firstListing = true;
    mutable size_t next = 0;
    mutable bool indexed = false;
    // The place + 1 of each path's first entry at the path's hash, probing on; 0: none. A power of two, at most 3/4
    // full. Places fit: a listing of 2^32 paths would not fit in memory.
    mutable std::vector<uint32_t> slots;
    mutable size_t indexedPaths = 0;
};

// What stands at a path: which file it is (device and inode), and what a writer changes about it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    // Last modification, in nanoseconds.
    int64_t modified = 0;
    // Last change of the file or of its status (ctime), in nanoseconds: another program may set `modified` back
    // (cp -p, touch -d), never this; a chmod, a new link or an attribute changes it too, the bytes as they were.
    int64_t changed = 0;
    uint64_t owner = 0;
    uint64_t links = 0;
    FileType type = FileType::FILE_INVALID;
    // The permission bits (07777 of st_mode).
    uint32_t mode = 0;
    // When the file was made, in nanoseconds; 0 where the file system does not tell. A file made anew (a copy, a
    // file restored from a backup) may get the device and inode of one removed before it, never its birth time.
    int64_t birth = 0;

    bool sameFile(const FileIdentity& other) const;
};

// Which file a FileIdentity names, alone: what sameFile compares, kept for each of many files at a third the size.
struct WhichFile {
    uint64_t device = 0;
    // 0: none.
    uint64_t inode = 0;
    int64_t birth = 0;

    WhichFile() = default;
    explicit WhichFile(const FileIdentity& identity)
        : device(identity.device), inode(identity.inode), birth(identity.birth) {}
    bool sameFile(const FileIdentity& other) const {
        return device == other.device && inode == other.inode &&
               (birth == 0 || other.birth == 0 || birth == other.birth);
    }
};

inline bool FileIdentity::sameFile(const FileIdentity& other) const { return WhichFile(*this).sameFile(other); }

// Raised by a step of the engine that needs the lock of a file (FileSystem::tryLockFile) while another open file
// holds one that excludes it: the caller that catches it lets every lock it holds go, waits for that one
// (FileSystem::waitForFileLock) and starts again, so that no two steps wait for each other. Never reaches the user.
struct FileLockBusy {
    std::string path;
    bool exclusive;
};

// Why the waits of this thread are made while it lives: said after the notice of a wait that lasts, so that a user
// whose request waits for a lock someone else holds for good learns what led there and how to leave it.
class WaitCause {
public:
    explicit WaitCause(std::string cause);
    ~WaitCause();
    WaitCause(const WaitCause&) = delete;
    WaitCause& operator=(const WaitCause&) = delete;
    // The innermost cause, with its leading space, or empty.
    static const std::string& current();

private:
    std::string outer;
};

// An open file. Every operation forwards to the file system that opened it. Used by one thread at a time.
class FileHandle {
public:
    FileHandle(FileSystem& file_system, std::string path) : file_system(file_system), path(std::move(path)) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    virtual ~FileHandle() = default;

    // Releases the operating-system resource; later calls do nothing.
    virtual void close() = 0;

    int64_t read(void* buffer, uint64_t count);
    int64_t write(const void* buffer, uint64_t count);
    void read(void* buffer, uint64_t count, uint64_t location);
    void write(const void* buffer, uint64_t count, uint64_t location);
    void seek(uint64_t location);
    void reset();
    uint64_t seekPosition();
    void sync();
    void truncate(int64_t newSize);
    bool canSeek();
    bool onDiskFile();
    int64_t getFileSize();
    // The length as the open found it, where it asked under the file's lock (FileSystem::openLockedForReading);
    // else getFileSize.
    int64_t openedSize();
    FileType getType();

    // The next line without its line feed; carriage returns are dropped wherever they stand. At the end of the
    // file the bytes read so far (possibly none). Reads a byte per call: meant for a few lines only.
    std::string readLine();

    FileSystem& file_system;
    std::string path;
};

// The file system interface. Every operation an implementation does not support raises a "not implemented"
// error naming the operation and the file system. Stateless: any number of threads use it at once.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual std::unique_ptr<FileHandle> openFile(const std::string& path, FileOpenFlags flags,
                                                 FileLockType lock = FileLockType::LOCK_NONE,
                                                 FileCompressionType compression =
                                                     FileCompressionType::COMPRESSION_NONE);
    // Exactly `count` bytes at `location`, or an error; the file position is not used.
    virtual void read(FileHandle& handle, void* buffer, int64_t count, uint64_t location);
    virtual void write(FileHandle& handle, const void* buffer, int64_t count, uint64_t location);
    // Up to `count` bytes at the current position, which advances; 0 at the end of the file.
    virtual int64_t read(FileHandle& handle, void* buffer, int64_t count);
    virtual int64_t write(FileHandle& handle, const void* buffer, int64_t count);
    virtual int64_t getFileSize(FileHandle& handle);
    // FileHandle::openedSize: getFileSize by default.
    virtual int64_t openedSize(FileHandle& handle);
    virtual int64_t getLastModifiedTime(FileHandle& handle);
    virtual FileType getFileType(FileHandle& handle);
    virtual void truncate(FileHandle& handle, int64_t newSize);
    virtual bool directoryExists(const std::string& directory);
    virtual void createDirectory(const std::string& directory);
    virtual void removeDirectory(const std::string& directory);
    // Calls the callback with each entry's bare name and whether it is a directory; false when there is no
    // such directory. A directory that exists but cannot be read raises.
    virtual bool listFiles(const std::string& directory,
                           const std::function<void(const std::string&, bool)>& callback);
    virtual void moveFile(const std::string& source, const std::string& target);
    virtual bool fileExists(const std::string& filename);
    // True for a symbolic link, whether or not it leads anywhere; false where the file system has none.
    virtual bool isLink(const std::string& path);
    // Why nothing is found at `path`, in the system's words (strerror); empty when something is there or the file
    // system cannot tell.
    virtual std::string pathError(const std::string& path);
    virtual void removeFile(const std::string& filename);
    // Without raising, so without a logged error: moveFile, the removal of a file that is not a directory, and
    // the removal of an empty directory. 0, or the system's error number (ENOTEMPTY for a directory that still
    // holds something); by default ENOSYS.
    virtual int tryMoveFile(const std::string& source, const std::string& target);
    virtual int tryRemoveFile(const std::string& path);
    virtual int tryRemoveDirectory(const std::string& directory);
    // Reads exactly `count` bytes at `location` of a regular file, without raising: 0, or the system's error
    // number (EIO for a file that ends first); by default ENOSYS.
    virtual int tryReadAt(const std::string& path, void* buffer, uint64_t count, uint64_t location);
    // A second name for an existing file (a link itself, when `existing` is one), without raising: 0, or the
    // system's error number; by default ENOSYS.
    virtual int tryLinkFile(const std::string& existing, const std::string& link);
    // What stands at `path`: the link itself where the path ends in one, unless `follow`. False when nothing is
    // there or the file system cannot tell (by default).
    virtual bool identify(const std::string& path, FileIdentity& identity, bool follow = false);
    // The file an open handle reads or writes; false where the file system cannot tell (by default).
    virtual bool identify(FileHandle& handle, FileIdentity& identity);
    // tryMoveFile that never replaces: EEXIST when something stands at `target` (a link that leads nowhere too);
    // by default ENOSYS.
    virtual int tryMoveFileNoReplace(const std::string& source, const std::string& target);
    // Swaps the files at `first` and `second` in one step, both of which must exist: 0, or the system's error
    // number; EINVAL or ENOSYS where the file system cannot (by default ENOSYS).
    virtual int tryExchangeFiles(const std::string& first, const std::string& second);
    // A regular file made in `directory` without a name, open to read and write: no other process sees it, and it
    // is gone with the last descriptor of it (a killed process leaves nothing) unless tryNameFile names it first.
    // Null where the file system makes no such file or this process could not name it (by default); the caller
    // makes a named file, whose open reports what is wrong with the directory. `ownerOnly`: writable by its owner
    // alone, whatever the umask (or a default ACL) gives, and readable as that lets, before it can have a name.
    virtual std::unique_ptr<FileHandle> tryOpenUnnamedFile(const std::string& directory, bool ownerOnly = false);
    // Gives the file open as `handle` (made by tryOpenUnnamedFile) the name `path`, never over what stands there:
    // 0, EEXIST when something does, or the system's error number; by default ENOSYS.
    virtual int tryNameFile(FileHandle& handle, const std::string& path);
    // Gives a file made writable by its owner alone (OPEN_OWNER_ONLY, tryOpenUnnamedFile's `ownerOnly`) the
    // rights a file made now gets from the umask, before it becomes a file users see: by `handle` where it is open,
    // else at `path`. 0, or the system's error number; by default 0 (no modes).
    virtual int tryGiveUmaskMode(FileHandle* handle, const std::string& path);
    // An engine append onto a file (of any number of names: one can be made meanwhile) marks it, for as long as it
    // places its rows, with the path of the name it appends by (its folder resolved): the folder whose journal takes
    // the append back, were it killed, so that an access by another name finds that journal too. The mark of the
    // open file: 0 with it, ENODATA where it has none, or the system's error number; by default ENOTSUP (nothing is
    // marked).
    virtual int tryReadMark(FileHandle& handle, std::string& marked);
    // What the file open as `handle` was when it was opened, its names then too: which file a handle reads never
    // changes, so a check of that needs no call of its own. By default identify(handle), as it is now.
    virtual bool identifyWhenOpened(FileHandle& handle, FileIdentity& identity);
    // Marks the file open as `handle` (for writing): 0, or why not; by default ENOTSUP.
    virtual int trySetMark(FileHandle& handle, const std::string& marked);
    // Takes the mark off the file open as `handle`: 0 where it has none now, or why not; by default ENOTSUP.
    virtual int tryRemoveMark(FileHandle& handle);
    // When a process of this user last looked in the directory `identity` names (at `directory`) for the files killed
    // writers left (LeftoverFiles), in seconds of the system clock: -1 where that is not known (by default), as of a
    // copy of the directory, which notes another directory's look, or of another user's look, which removes only
    // that user's files. noteLookForLeftovers notes a look made now; where the
    // directory takes no note (by default), nothing is noted.
    virtual int64_t lastLookForLeftovers(const std::string& directory, const FileIdentity& identity);
    virtual void noteLookForLeftovers(const std::string& directory);
    // Why this process cannot make, rename or remove files in `directory`, as the system's error number (EACCES,
    // EROFS, ...); 0 when it can, or the file system cannot tell (by default).
    virtual int directoryWriteError(const std::string& directory);
    // Sets aside room for `count` bytes at `location` of a file open for writing, without changing its size, so
    // that writing them later cannot run out of room (nor past the process's limit of file size): 0, or the
    // system's error number. 0 where the file system cannot set room aside (by default).
    virtual int tryReserve(FileHandle& handle, uint64_t location, uint64_t count);
    // A lock of the open file itself (an open file description's record lock, which every name of the file shares:
    // hard links, symbolic links, bind mounts), shared or exclusive, taken without waiting: 0, EAGAIN while another
    // open file holds one that excludes it (of this process too, or a `lockf`/`fcntl` lock of another program), or
    // another error number. 0 where the file system does not lock files (by default): nothing is then locked. The
    // lock is released when the handle is closed. An exclusive lock needs the handle open for writing.
    virtual int tryLockFile(FileHandle& handle, bool exclusive);
    // The file at `path` opened for reading and locked shared (tryLockFile) before the open asks which file it is:
    // what identifyWhenOpened then gives, its length too, is the file as it stands under that lock. Null, the file
    // closed, while another open file holds a lock that excludes it; raises as openFile does otherwise (what is no
    // regular file too). By default openFile, then tryLockFile.
    virtual std::unique_ptr<FileHandle> openLockedForReading(const std::string& path);
    // Waits until the file at `path` can be locked so (shared or exclusive), then returns without keeping the lock:
    // the caller, which let go of every lock it held meanwhile, starts again. A wait that lasts a second is said once,
    // on stderr and in the log, naming the file. Returns at once where the file is gone or cannot be opened (by
    // default).
    virtual void waitForFileLock(const std::string& path, bool exclusive);
    // waitForFileLock, for a caller that let its locks go. Exclusive: the file's turn, held by the returned handle
    // until it goes and taken before the wait, so that no new read that asks appendHasTurn takes the file meanwhile
    // and the reads holding it now are all that is waited for; the caller keeps it while it starts again, and lets it
    // go before it waits for anything but folders' locks, so that two turns never wait for each other. Shared: waits
    // too while another has the file's turn (null then). By default waitForFileLock, and null.
    virtual std::unique_ptr<FileHandle> waitForFileTurn(const std::string& path, bool exclusive);
    // Makes the open file `handle` the only open file of it until endAlone: 0 when no other open file of it exists
    // (of this process or another), and from then on an open of it by anyone waits until endAlone (or, at the most, the
    // system's lease break time); the system's error number otherwise (EAGAIN while another has it open, EACCES where
    // this user does not own it). By default ENOSYS. So a caller that removes bytes from a file another program may
    // append to does it where no line can be appended meanwhile. The handle must be open for writing.
    virtual int beginAlone(FileHandle& handle);
    // Whether another open of the file waits for endAlone.
    virtual bool aloneWaitedFor(FileHandle& handle);
    // 0 while `handle` still has its file alone as beginAlone made it, EAGAIN once another open has waited for it
    // (from then on the system lets that open in after its lease-break time), else the system's error number of a
    // look it refused. By default ENOSYS.
    virtual int lookAtAlone(FileHandle& handle);
    virtual void endAlone(FileHandle& handle);
    // Whether the file at `path` (no link followed), which is to be `file`, is open for writing anywhere now, this
    // process included: 0 where it is not, EAGAIN where it is, ESTALE where another file stands at `path`, else the
    // system's error number that kept it from being told (EACCES where this user does not own it, EINVAL where the
    // file system cannot tell, EBUSY where this process holds an append's turn of it, open for writing, which hides
    // any other). By default ENOSYS. Where beginAlone is refused, it tells a program that may write bytes a cut
    // would take from one that only reads.
    virtual int writersOf(const std::string& path, const FileIdentity& file);
    // Whether every write through `handle` goes to the file's end (it was opened to append); `append` false makes its
    // positioned writes land where they say. Without raising: 0, or the system's error number; by default ENOSYS.
    virtual int setAppending(FileHandle& handle, bool append);
    // Removes the hidden file at `path` when it is what a writer no longer running left: a regular file of this
    // process's user (a link is never followed), with no other name, unchanged for `idleSeconds` and without the
    // write lock a live writer holds on each of its hidden files. Without raising: true when it was removed. By
    // default nothing is removed.
    virtual bool tryRemoveLeftover(const std::string& path, int64_t idleSeconds);
    // Copies `count` bytes at `location` of `input` to the end of `output` inside the system, without passing
    // them through the process; raises as a write does. False when the two files cannot be copied that way
    // (nothing is written then); by default false.
    virtual bool copyRange(FileHandle& input, uint64_t location, uint64_t count, FileHandle& output);
    // Exclusive locks on existing directories, each held until its handle is closed or destroyed. Every caller
    // that locks one of them waits for the holder, whether it is another process or another handle of this one;
    // the locks are taken in one order, so two callers never wait for each other. A directory that is missing,
    // cannot be opened or whose file system does not lock is left unlocked. By default nothing is locked.
    virtual std::vector<std::unique_ptr<FileHandle>> lockDirectories(const std::vector<std::string>& directories);
    // A shared lock on an existing directory, held until the handle is closed or destroyed: it waits for (and
    // keeps out) the holder of an exclusive lock of lockDirectories, never another shared holder. Null where the
    // directory is missing, cannot be opened or its file system does not lock (by default).
    virtual std::unique_ptr<FileHandle> lockDirectoryShared(const std::string& directory);
    // lockDirectoryShared without waiting: null with `busy` set while an exclusive lock is held; by default as
    // lockDirectoryShared.
    virtual std::unique_ptr<FileHandle> tryLockDirectoryShared(const std::string& directory, bool& busy);
    // Whether an exclusive lock of lockDirectories is held on the directory now, by this process or another; false
    // where the directory is missing or its file system does not lock (by default).
    virtual bool directoryLocked(const std::string& directory);
    // The file at `path` held as it is now, without raising: a later reopenFile opens this very file, even once it
    // has been renamed or removed, and it is kept under a shared lock (tryLockFile) until the handle goes, so no
    // engine append places rows onto it meanwhile: a read of it takes it whole as it is when read. Null with `busy`
    // set while another open file holds an exclusive lock of it (an engine append placing rows there, or a program's
    // lock): the caller lets its locks go, waits for that one (waitForFileTurn) and starts again. Null with `busy`
    // clear when it is no regular file, cannot be read or held (the local file system holds files while it has more
    // than half its descriptors left), or the file system does not hold files (by default). `mark`: the held file's
    // mark (tryReadMark), read once the file is locked where it has more than one name; else empty.
    virtual std::unique_ptr<FileHandle> holdFile(const std::string& path, bool& busy, std::string& mark);
    // Whether an append has the turn of the file a handle of holdFile holds (waitForFileTurn), or another open file
    // locks the whole of it exclusively: a read that holds no other file's lock lets such a file go and waits for
    // its turn. One call, which takes nothing. False by default.
    virtual bool appendHasTurn(FileHandle& handle);
    // Whether `count` files can be held while a read also opens each of them once (a held file costs a
    // descriptor of its own besides the reader's): a read that would run out of descriptors holds none and
    // opens its files by name. True by default.
    virtual bool canHoldFiles(uint64_t count);
    // Makes room at once for a read to hold `count` files, before it opens them on several threads (the local file
    // system grows the process's table of descriptors in one step). Nothing by default.
    virtual void makeRoomForFiles(uint64_t count);
    // Opens for reading, with a position of its own, the file a handle of holdFile holds; by default (and where
    // the system cannot) by its path.
    virtual std::unique_ptr<FileHandle> reopenFile(FileHandle& held);
    // What `path` names, links followed; FILE_INVALID when nothing is there. By default only a regular file or a
    // directory is told.
    virtual FileType getPathType(const std::string& path);
    // The path with every link resolved, or the path as given when it cannot be resolved (by default).
    virtual std::string resolvePath(const std::string& path);
    // The longest file name in bytes that `directory` takes (255 by default).
    virtual uint64_t maximumNameLength(const std::string& directory);
    virtual void fileSync(FileHandle& handle);
    // Starts moving the written bytes [location, location + count) to the device without waiting for them, so
    // that a later fileSync waits for less. Only a hint: by default it does nothing, and it reports nothing
    // (fileSync does).
    virtual void startSync(FileHandle& handle, uint64_t location, uint64_t count);
    // The paths a pattern matches, as Python's glob (recursive for "**") finds them. With `folder`, as a read of a
    // folder takes every file below it instead: hidden names too, and each directory once, however often links lead
    // to it, so that no file is read twice. Callers pass `folder` whatever the override's default.
    virtual std::vector<std::string> glob(const std::string& pattern, bool folder = false);
    // The paths glob gives, in its order, handed to `visit` one by one until it returns false; a file system may
    // then leave the rest unlisted. By default glob's whole list is walked.
    virtual void globEach(const std::string& pattern, const std::function<bool(const std::string&)>& visit,
                          bool folder = false);
    virtual void seek(FileHandle& handle, uint64_t location);
    virtual void reset(FileHandle& handle);
    virtual uint64_t seekPosition(FileHandle& handle);
    virtual bool canSeek();
    virtual bool onDiskFile(FileHandle& handle);
    virtual std::string getFileSeparator();
    virtual std::string getName() const = 0;

    // Writes all `count` bytes at the current position, looping over short writes; a write that makes no
    // progress raises the write message.
    void writeAll(FileHandle& handle, const void* buffer, uint64_t count);

    static std::string getWorkingDirectory();
    // The user the process acts as (its effective user id).
    static uint64_t currentUser();
    static void setWorkingDirectory(const std::string& path);
    // The value of HOME, or empty.
    static std::string getHomeDirectory();
    // Physical memory of the machine in bytes.
    static uint64_t getAvailableMemory();
    static std::string pathSeparator() { return "/"; }
    // a + "/" + b, nothing else changed.
    static std::string joinPath(const std::string& a, const std::string& b);
    static std::string convertSeparators(const std::string& path) { return path; }
    // The last non-empty path piece up to its first dot: dir/file.tar.gz gives file.
    static std::string extractBaseName(const std::string& path);
    // "~" and paths starting "~/" name the home directory (when HOME is set); other paths are unchanged.
    static std::string expandPath(const std::string& path);

    static bool isExtensionFile(const std::string& path, const std::string& extension);
    // True when the path, compared in lower case, ends in ".csv".
    static bool isCSVFile(const std::string& path);
    // True when the path, compared in lower case, ends in ".parquet".
    static bool isParquetFile(const std::string& path);

protected:
    [[noreturn]] void notImplemented(const char* operation) const;
};

} // namespace zelkor
