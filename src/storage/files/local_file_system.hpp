// The local file system over POSIX calls, and its file handle, a descriptor.
#pragma once

#include "storage/files/file_system.hpp"

namespace zelkor {

// A POSIX file descriptor; -1 once closed.
class UnixFileHandle : public FileHandle {
public:
    UnixFileHandle(FileSystem& file_system, std::string path, int fd)
        : FileHandle(file_system, std::move(path)), fd(fd) {}
    ~UnixFileHandle() override { close(); }
    void close() override;

    int fd;
    // A lock of the open file itself (F_OFD_SETLK or flock), which a forked child shares: in a process that ever
    // forked, close releases it first, or the child would hold it on for as long as it lives; in one that never
    // did, it goes with the last descriptor of the open file, as the system releases it then.
    enum class SharedLock { NONE, RECORD, WHOLE_FILE } sharedLock = SharedLock::NONE;
    // The descriptor is let go in a forked child (it holds or waits for a lock or lease): set before the lock is
    // asked for, so that no fork in between leaves the child a copy that holds it.
    bool watched = false;
    void watchInChildren();
    // A copy of a held descriptor shares its file position with every other copy: such a handle keeps a
    // position of its own, and reads at it.
    bool ownPosition = false;
    uint64_t position = 0;
    // The descriptor's position is known to be the file's start: a new descriptor's, until a read, write or copy
    // through it moves it (every one goes through this file system), so a seek to the start or an ask for the
    // position needs no call then.
    bool atStart = true;
    // A held file that was empty when held: it may be one whose bytes the system makes as they are read (/proc),
    // which a read at a position makes anew each time, so its copies read on through an open file of their own.
    bool listedEmpty = false;
    // What the file was when it was opened by name; none for a held file or its copies, so that a read holding
    // thousands keeps no identity for each.
    std::unique_ptr<const FileIdentity> opened;
    // `opened` was found once the file's lock was taken (openLockedForReading): its length is the file's for as long
    // as the handle holds the lock, as no append of the engine places rows meanwhile.
    bool openedUnderLock = false;
    // A held file's descriptor, which its copies read through: closed (and its lock let go, as `sharedLock` says)
    // when the last handle of it goes, as the system lets the lock go with the last copy of a descriptor. No copy
    // costs a descriptor, nor a close that the system would have to look at the file's locks for.
    struct Descriptor;
    std::shared_ptr<Descriptor> shared;
    // An append's turn of the file (waitForFileTurn): open for writing only to lock the pending byte, which
    // writersOf tells from another program's writer while the handle is open.
    bool turn = false;
    uint64_t turnDevice = 0;
    uint64_t turnInode = 0;
};

// The engine's file system: POSIX files, every failure an engine error naming the file, and glob with "*",
// "?", "[...]", "**" for any depth of directories and a leading "~" for the home directory.
class LocalFileSystem : public FileSystem {
public:
    std::unique_ptr<FileHandle> openFile(const std::string& path, FileOpenFlags flags,
                                         FileLockType lock = FileLockType::LOCK_NONE,
                                         FileCompressionType compression =
                                             FileCompressionType::COMPRESSION_NONE) override;
    void read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) override;
    void write(FileHandle& handle, const void* buffer, int64_t count, uint64_t location) override;
    int64_t read(FileHandle& handle, void* buffer, int64_t count) override;
    int64_t write(FileHandle& handle, const void* buffer, int64_t count) override;
    int64_t getFileSize(FileHandle& handle) override;
    int64_t openedSize(FileHandle& handle) override;
    int64_t getLastModifiedTime(FileHandle& handle) override;
    FileType getFileType(FileHandle& handle) override;
    void truncate(FileHandle& handle, int64_t newSize) override;
    bool directoryExists(const std::string& directory) override;
    void createDirectory(const std::string& directory) override;
    void removeDirectory(const std::string& directory) override;
    bool listFiles(const std::string& directory,
                   const std::function<void(const std::string&, bool)>& callback) override;
    void moveFile(const std::string& source, const std::string& target) override;
    bool fileExists(const std::string& filename) override;
    bool isLink(const std::string& path) override;
    std::string pathError(const std::string& path) override;
    void removeFile(const std::string& filename) override;
    int tryMoveFile(const std::string& source, const std::string& target) override;
    int tryRemoveFile(const std::string& path) override;
    int tryRemoveDirectory(const std::string& directory) override;
    int tryReadAt(const std::string& path, void* buffer, uint64_t count, uint64_t location) override;
    int tryLinkFile(const std::string& existing, const std::string& link) override;
    int directoryWriteError(const std::string& directory) override;
    int tryReserve(FileHandle& handle, uint64_t location, uint64_t count) override;
    int tryLockFile(FileHandle& handle, bool exclusive) override;
    std::unique_ptr<FileHandle> openLockedForReading(const std::string& path) override;
    void waitForFileLock(const std::string& path, bool exclusive) override;
    std::unique_ptr<FileHandle> waitForFileTurn(const std::string& path, bool exclusive) override;
    int beginAlone(FileHandle& handle) override;
    bool aloneWaitedFor(FileHandle& handle) override;
    int lookAtAlone(FileHandle& handle) override;
    void endAlone(FileHandle& handle) override;
    int writersOf(const std::string& path, const FileIdentity& file) override;
    int setAppending(FileHandle& handle, bool append) override;
    bool identify(const std::string& path, FileIdentity& identity, bool follow = false) override;
    bool identify(FileHandle& handle, FileIdentity& identity) override;
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override;
    int tryExchangeFiles(const std::string& first, const std::string& second) override;
    std::unique_ptr<FileHandle> tryOpenUnnamedFile(const std::string& directory, bool ownerOnly = false) override;
    int tryNameFile(FileHandle& handle, const std::string& path) override;
    int tryGiveUmaskMode(FileHandle* handle, const std::string& path) override;
    int tryReadMark(FileHandle& handle, std::string& marked) override;
    int trySetMark(FileHandle& handle, const std::string& marked) override;
    bool identifyWhenOpened(FileHandle& handle, FileIdentity& identity) override;
    int tryRemoveMark(FileHandle& handle) override;
    int64_t lastLookForLeftovers(const std::string& directory, const FileIdentity& identity) override;
    void noteLookForLeftovers(const std::string& directory) override;
    bool tryRemoveLeftover(const std::string& path, int64_t idleSeconds) override;
    bool copyRange(FileHandle& input, uint64_t location, uint64_t count, FileHandle& output) override;
    std::vector<std::unique_ptr<FileHandle>> lockDirectories(const std::vector<std::string>& directories) override;
    std::unique_ptr<FileHandle> lockDirectoryShared(const std::string& directory) override;
    std::unique_ptr<FileHandle> tryLockDirectoryShared(const std::string& directory, bool& busy) override;
    bool directoryLocked(const std::string& directory) override;
    std::unique_ptr<FileHandle> holdFile(const std::string& path, bool& busy, std::string& mark) override;
    bool appendHasTurn(FileHandle& handle) override;
    bool canHoldFiles(uint64_t count) override;
    void makeRoomForFiles(uint64_t count) override;
    std::unique_ptr<FileHandle> reopenFile(FileHandle& held) override;
    FileType getPathType(const std::string& path) override;
    std::string resolvePath(const std::string& path) override;
    uint64_t maximumNameLength(const std::string& directory) override;
    void fileSync(FileHandle& handle) override;
    void startSync(FileHandle& handle, uint64_t location, uint64_t count) override;
    std::vector<std::string> glob(const std::string& pattern, bool folder = false) override;
    void globEach(const std::string& pattern, const std::function<bool(const std::string&)>& visit,
                  bool folder = false) override;
    void seek(FileHandle& handle, uint64_t location) override;
    uint64_t seekPosition(FileHandle& handle) override;
    bool canSeek() override { return true; }
    bool onDiskFile(FileHandle&) override { return true; }
    std::string getFileSeparator() override { return "/"; }
    std::string getName() const override { return "LocalFileSystem"; }

    // Removes the directory and everything beneath it, symbolic links unlinked, never followed; 0 or -1.
    static int removeDirectoryRecursive(const char* path);

private:
    // glob's walk; `lazily`: listing no directory further than `visit` needs (not through listFiles).
    void globWith(const std::string& pattern, bool lazily, bool folder,
                  const std::function<bool(const std::string&)>& visit);
};

// Raises the process's soft limit of open files to its hard limit, as a language runtime does when it starts: a read
// holds each file it lists, a descriptor apiece, until it has read it, and the soft limit (1,024 on many systems) is
// kept low only for programs that pass descriptors to select(), which the engine never does.
void raiseOpenFilesLimit();

} // namespace zelkor
