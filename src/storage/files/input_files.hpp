// The files a read takes: listed under the folders' locks, held from their listing until read, and opened for it.
#pragma once

#include <atomic>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/files/file_system.hpp"
#include "storage/files/placing_journal.hpp"

namespace zelkor {

// The files that a reading atom's path names, in the order glob lists them: a glob pattern, one file, or a
// folder, which stands for every file ending in `extension` at any depth below it. A leading "~" names the
// home directory. Raises (parsing errors) "No files found in the folder: " + path when the path is none of
// these (then, on a line of its own, the path and why the system finds nothing there), and "No files found
// that match the pattern: " + pattern when nothing matches.
std::vector<std::string> resolveInputFiles(FileSystem& fileSystem, const std::string& path,
                                           const std::string& extension);
// As resolveInputFiles, but a path that names nothing to read gives no files instead of raising.
std::vector<std::string> findInputFiles(FileSystem& fileSystem, const std::string& path, const std::string& extension);

// Whether the folder holds, at any depth, a file ending in `extension`: a file resolveInputFiles would read.
// Listed as InputFiles lists, taking turns with the writers that place output there.
bool folderHoldsFiles(FileSystem& fileSystem, const std::string& folder, const std::string& extension);

// `directory` without trailing separators, and then each folder above it while the last one's name is a partition
// level "<name>=<value>": the first folder that is no level ends the list. Output partitioned by hand (a folder
// "b/DAY=1" written as a target of its own) shares its folder with the partitioned output of the folder above, which
// is placed under the lock of that top folder: a file there is governed by both, and its readers and writers lock all.
std::vector<std::string> withPartitionLevels(const std::string& separator, std::string directory);

// Takes back what killed writers left placing in the folders a read of `directory` takes turns with: every folder
// below it and its partition levels "<name>=<value>" above. A writer placing in `directory` calls it before it locks
// the directory, as those folders' writers place files it lists or replaces; no lock is held after.
void takeBackPlacingsAround(FileSystem& fileSystem, const std::string& directory);

// Takes back what a killed append by the name `marked` left on the file named `file`, under the locks a read of
// `marked` takes (raising where its rows cannot be taken out, as that read does), then takes the mark off the file
// where it still names `marked`: found under those locks, with the file held, it is no live append's. False where
// the mark stays (this user may not change the file's attributes). Called with no lock held.
bool settleMark(FileSystem& fileSystem, const std::string& marked, const std::string& file);

// Whether a read made on this thread holds the file at `path` now (InputFiles): this thread must not wait for that
// file's lock, as the read waits for this thread to go on.
bool heldByReadsOfThisThread(FileSystem& fileSystem, const std::string& path);

// The files of one read, as resolveInputFiles lists them, listed under shared locks of every directory that the
// engine's writers may lock while they place output the read takes (the folder read and each directory below it, or
// each directory a pattern's folders match and the folder of each file a pattern or a file names; and the partition
// levels "<name>=<value>" of these up to the folder above them, where a partitioned output is placed), taken in the
// order the writers take theirs, and held from then on: a later open of one of them through this file system opens the
// file that was listed, even once a writer has set it aside, and each held file keeps a shared lock of its own (taken
// before the folders' locks go) until this object goes, which an engine append onto it waits for, by whatever name
// either knows the file. So a read of a folder takes one request's whole output, whatever the writers do meanwhile,
// and every file whole as it is when read, never part of an engine append. Every other call goes to the file system
// the files are on. A file that cannot be held (no descriptor left) is opened by its name, and locked then, while it
// is read: the open refuses, naming it, where its name leads to another file than the listing found (a logger's
// rotation), as the read would otherwise miss the listed file's rows.
class InputFiles final : public FileSystem {
public:
    // `workers`: how many threads may hold the files of a large folder.
    InputFiles(FileSystem& base, const std::string& path, const std::string& extension, uint64_t workers = 1);
    // The first `count` files of `path` (all: UINT64_MAX) as a read of them lists them, listed for their columns'
    // types only, or null when the path names nothing to read (a missing path, a folder or pattern of no such file):
    // no error. Listing stops at the last file wanted; only the folders of the files listed are locked, and only
    // the first file, the one detection reads first, is held (another is opened by its name).
    static std::unique_ptr<InputFiles> forTypes(FileSystem& base, const std::string& path, const std::string& extension,
                                                uint64_t count);

    ~InputFiles() override;

    const std::vector<std::string>& paths() const { return files; }
    // Whether this read holds the file (FileSystem::sameFile).
    bool holds(const FileIdentity& file) const;
    // The folder above the partition levels of the folder read, or of the folder a pattern or a file lies in: the
    // topmost directory whose lock a read of `path` takes while it lists and holds its files.
    static std::string lockedDirectory(FileSystem& fileSystem, const std::string& path);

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
    bool identify(const std::string& path, FileIdentity& identity, bool follow = false) override;
    bool identify(FileHandle& handle, FileIdentity& identity) override;
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override;
    std::unique_ptr<FileHandle> tryOpenUnnamedFile(const std::string& directory, bool ownerOnly = false) override;
    int tryNameFile(FileHandle& handle, const std::string& path) override;
    int tryGiveUmaskMode(FileHandle* handle, const std::string& path) override;
    int tryReadMark(FileHandle& handle, std::string& marked) override;
    int trySetMark(FileHandle& handle, const std::string& marked) override;
    bool identifyWhenOpened(FileHandle& handle, FileIdentity& identity) override;
    int tryRemoveMark(FileHandle& handle) override;
    int64_t lastLookForLeftovers(const std::string& directory, const FileIdentity& identity) override;
    void noteLookForLeftovers(const std::string& directory) override;
    int directoryWriteError(const std::string& directory) override;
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
    bool tryRemoveLeftover(const std::string& path, int64_t idleSeconds) override;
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
    void reset(FileHandle& handle) override;
    uint64_t seekPosition(FileHandle& handle) override;
    bool canSeek() override;
    bool onDiskFile(FileHandle& handle) override;
    std::string getFileSeparator() override;
    std::string getName() const override { return base.getName(); }

private:
    InputFiles(FileSystem& base, std::vector<std::string> files);
    // Holds files[0, count), on up to `workers` threads: the path of a file another holds an exclusive lock of (an
    // engine append placing rows there), with none held then, or empty. A file of a folder's listing that is gone
    // from its name as the read comes to it leaves `files` for `goneWhenHeld`.
    std::string holdFiles(uint64_t count, uint64_t workers);
    // Lists the read's files again (listAgain), every file held: the path of one that changed since the listing
    // (replacedSinceListed then set), or empty. `listings`: how many the read made.
    std::string changedSinceListed(uint64_t listings);
    // Against the listing again `listedAgain`, the path of a file the read would leave out or take twice (a name listed
    // before and there again, a path listed a number of times it is not listed now), or of a file made since, the
    // first FEW_LISTINGS times; else empty.
    std::string namesChangedSince(const std::vector<std::string>& listedAgain, uint64_t listings);
    // Holds the files as holdFiles does, until none is busy nor marked by a killed append by another name
    // (FileSystem::tryReadMark): every lock is let go before one is waited for or its append taken back there.
    // `listed` lists the files under the folders' locks, which it returns.
    template <class Listed> void holdUnmarked(uint64_t count, uint64_t workers, Listed listed);
    // Closes the held files, on up to `workers` threads where they are many.
    void letGo() noexcept;
    // Refuses the read of a file not held whose name leads to another file now, or to none (`gone`).
    [[noreturn]] void replacedWhileRead(const std::string& path, bool gone = false) const;

    FileSystem& base;
    std::vector<std::string> files;
    // How many threads may hold, and let go, the files of a large folder.
    uint64_t workers = 1;
    // By path; read-only once made, so the read's workers open from it at once.
    std::unordered_map<std::string, std::unique_ptr<FileHandle>> held;
    // The read's files it does not hold, each locked when it is opened, with what each was at the listing (no inode:
    // not taken, for a file only typed): one opened by its name must be that very file. Found by path through an
    // open-addressed table of places in `files` (listed anew only before holdFiles makes this again): a read of
    // 20,000 files it cannot hold keeps about 37 bytes for each, where a map of paths kept 80.
    class UnheldFiles {
    public:
        // The files at the places `unheld` picks, each as `listed` says (indexed as `files`).
        void make(const std::vector<std::string>& files, std::vector<WhichFile> listed,
                  const std::function<bool(size_t)>& unheld);
        void clear();
        // What the unheld file at `path` was at the listing, or null where the read holds it or has no such file.
        const WhichFile* find(const std::vector<std::string>& files, std::string_view path) const;

    private:
        std::vector<WhichFile> listed;
        // Place + 1 of each unheld file, at its path's hash, probing on; 0: no file. A power of two, at most 3/4 full.
        std::vector<size_t> slots;
        // Whether the file at each place is unheld.
        std::vector<bool> unheldAt;
        // The place after the file last found: a read opens its files in their order (detection, then the scan),
        // so the next is most often there, and is found without a look at the table spread over memory. A hint
        // only, which readers on several threads set as they go: the path there is compared before it is taken.
        mutable std::atomic<size_t> next{0};
    };
    UnheldFiles unheld;
    // Each held file's mark, where it has one.
    std::vector<std::pair<std::string, std::string>> marks;
    // The inode each file's folder entry named at the listing (ListedInodes), and whether holdFiles found a file
    // replaced since: the read then lists its folders again.
    ListedInodes listedInodes;
    bool replacedSinceListed = false;
    // The files of this listing gone from their names as the read came to hold them (removed, or caught between the
    // two renames of a rotation), and, sorted, every path the read's earlier listings gave: a path of these listed
    // again, or there by its name, was replaced, not removed, and the read lists its folders again. Kept only while
    // the read lists them again.
    std::vector<std::string> goneWhenHeld;
    std::vector<std::string> listedBefore;
    // Lists the read's files as the read did, where it read a folder or a pattern.
    std::function<std::vector<std::string>()> listAgain;

    // Where other users' requests were killed placing files the read takes, the read takes the folder as the last
    // finished request left it: at a name the killed request gave a new file, the file it replaced (or none), and at
    // a name it emptied, the file it set aside. `earlier`: the file read for each such name, by the name; `leftOut`:
    // new files not read; `takes`: whether the read's listing takes a file at a name.
    std::unordered_map<std::string, std::string> earlier;
    std::unordered_set<std::string> leftOut;
    std::function<bool(const std::string&)> takes;
    // Sets `takes` for a read of `path`: below a folder, files of `extension`; matched by a pattern of no "**"; the
    // file named.
    void takeNamesOf(FileSystem& base, const std::string& path, const std::string& extension);
    // The listing `listed` as the last finished requests left its folders.
    std::vector<std::string> pastKilled(std::vector<std::string> listed) const;
    // The read's files as resolveInputFiles lists them, as the last finished requests left their folders.
    std::vector<std::string> listedPast(FileSystem& base, const std::string& path, const std::string& extension) const;
    // The file read for the name `path`.
    const std::string& sourceOf(const std::string& path) const;
    // Takes `past` as what the read takes in place of what killed placings left, found under the folders' locks.
    void takePast(const PlacingJournal::EarlierFiles& past);
    // A file of the first `bytes` bytes of the file at `path`, in memory alone: a name that opens it, kept open
    // while the read lives (`copies`, by the path they are of, with their byte counts and descriptors).
    std::string copyOfFirst(const std::string& path, uint64_t bytes);
    std::unordered_map<std::string, std::pair<uint64_t, int>> copies;
};

} // namespace zelkor
