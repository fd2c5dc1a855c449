// Output files written under hidden names, one set per write, and the earlier output each replaces or joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/files/file_system.hpp"

namespace zelkor {

// One file of a write pass: written under a temporary name beside its final one, moved into place at commit.
struct OutputFile {
    std::string temporary_path;
    std::string final_path;
    // Open for writing, with a write lock, from creation until the file is placed or removed: the lock tells the
    // next writer there that this file's writer still runs. A writer that keeps its own handle may take it
    // (prepare then opens the file again, locked).
    std::unique_ptr<FileHandle> handle;
    // A single file's is made without a name where the file system allows (FileSystem::tryOpenUnnamedFile): a
    // writer killed before it places the file leaves nothing, so no writer has to look for its files. It gets
    // `temporary_path` (OutputFileSet::nameFile) only once the placing's journal naming it is written, or before it
    // is closed where descriptors run short.
    bool unnamed = false;
    // Moved from `temporary_path` to its place by a placing that finished: nothing stands at the hidden name.
    bool moved = false;
    // Made writable by its owner alone: an append's rows, which a take-back after a kill reads to know what the
    // append put on the file, so that no other user could have changed them. Moved into place as a new
    // file, it gets the umask's rights first (OutputPlacement::run).
    bool ownerOnly = false;
    // Leading bytes (a header) that an append onto an existing single file leaves out.
    uint64_t header_bytes = 0;
    // The file's own bytes, before a placing copied other appends' rows onto it: a placing started again (after a
    // wait for a lock) copies them anew from there. -1 until a placing copies any.
    int64_t ownBytes = -1;
    // Serialises the writes of tasks that share the file.
    std::mutex lock;
    // Bytes written through OutputFileSet::write, and how many of them were sent on to the device early.
    uint64_t written = 0;
    uint64_t syncStarted = 0;
    // The rows of an append onto an existing single file, which another program may append to as well, go onto it
    // in writes that each end at the end of a row, whatever the rows hold (quoted line breaks too): each write
    // through OutputFileSet::write holds whole rows, and these are the ends (counted as `written` counts) of runs of
    // such writes of about a copy block each, a larger write a run of its own; `largestPiece` is the longest run.
    std::vector<uint64_t> pieceEnds;
    uint64_t largestPiece = 0;
    // A file of a set with more files than the process may keep open is closed between writes while descriptors
    // run short, and opened again by its next write: when it was last written (a tick of its set), and which file
    // it was when closed, so that the reopen writes on into that file and no other put at its name.
    std::atomic<uint64_t> lastUse{0};
    FileIdentity closedAs;
};

// The directories that unfinished sets of a request made and could not remove when they were taken back, because
// another set's files were still in them; the request removes them, deepest first, once every set is gone.
class MadeDirectories {
public:
    void add(FileSystem& fileSystem, const std::string& directory) noexcept;
    void removeAll() noexcept;
    // After a request whose sets all finished: what is left there holds their output.
    void forget() noexcept;

private:
    std::mutex lock;
    std::vector<std::pair<FileSystem*, std::string>> directories;
};

class OutputPlacement;

// The files that one pass of a writing atom creates, and how they replace or join the earlier output.
//
// Without a single file, each thread gets one file per partition directory, named "<uuid>_<thread digits>"
// plus the extension; a single file is shared by all threads. Until placed, a file has a hidden temporary name
// (isTemporaryName) beside its final one, which no pattern for the output matches. Nothing is created before the
// first getFile. prepare syncs each file, locked till placed. placeAll places the sets of one request as one step, in
// two phases. The first makes everything the step needs and may fail, leaving every visible file as it was: it
// lists the earlier output of every set (every earlier file of this naming pattern in an overwritten output
// directory and in its partition directories "<name>=<value>" at any depth, never other files, never through
// glob, and through a link to a directory only where this pass writes new files), names where each earlier file
// waits, gives each single file it replaces its whole new content in a hidden file (of the overwrites of one file
// in a request the later, by setOrder, decides, and the rows of the appends follow, in their order, without their
// headers, onto the overwrite's file), sets aside room on the disk for the rows appended onto an existing file,
// and writes in each placement directory a journal of what the second phase does there. The second phase only
// moves files (renames, which allocate nothing), then appends onto existing files; a call that fails takes back
// what was done before it, so the earlier output is whole again before the request's error is raised. Once
// everything is in place each journal is marked committed; what was replaced is then removed, which cannot fail
// the request, and the journals go. A journal left by a killed process is taken back (PlacingJournal::takeBack) by the
// next placeAll or engine read of its directory. A set destroyed before it is placed removes its files. A
// request's sets are placed under the locks of their placement directories, which the engine's readers of those
// directories share.
class OutputFileSet {
public:
    // `path` is the output directory, or with `singleFile` the output file with or without `extension`; a
    // leading "~" names the home directory. A directory this set made that still holds another set's files when
    // this one is taken back goes to `left`, when given.
    OutputFileSet(FileSystem& fileSystem, const std::string& path, std::string extension, bool singleFile,
                  bool overwrite, MadeDirectories* left = nullptr);
    OutputFileSet(const OutputFileSet&) = delete;
    OutputFileSet& operator=(const OutputFileSet&) = delete;
    ~OutputFileSet();

    // The calling thread's file in the partition directory made of `levels` ("name=value" pieces, escaped by
    // escapePartitionValue), created on first use; `created` runs once for a new file, under the set's lock
    // (to write a header and set header_bytes).
    OutputFile& getFile(const std::vector<std::string>& levels = {},
                        const std::function<void(OutputFile&)>& created = nullptr);
    // Writes every byte at the file's end, under the file's lock: whole rows, for a set that appends to a single
    // file. Every few MiB the bytes written so far start for the device, so that the sync at commit does not wait
    // for all of them at once.
    void write(OutputFile& file, const void* data, uint64_t count);
    bool empty();
    // Syncs the files that may be placed as they are (an append's rows are synced where they go) and keeps them
    // locked till placed.
    void prepare();
    // The text an append onto an existing single file puts first when the file does not end with it (a line
    // break); empty by default.
    void setAppendSeparator(std::string separator) { appendSeparator = std::move(separator); }
    // Where the set's writer stands in its request (the position of its rule): of two overwrites of one single
    // file in a request, the later decides; 0 by default.
    void setOrder(uint64_t position) { order = position; }
    // The directory whose lock keeps other writers (and the engine's readers) out while this set lists, places
    // and finishes: the output directory, or the directory of the single file (for an append, of the file a
    // link leads to).
    std::string placementDirectory() const;
    // Every directory whose lock the set's request holds while it places the set: the placement directory and,
    // where a folder output shares its files with the writers of other folders, theirs. A partition level
    // "<name>=<value>" written as a folder of its own is placed into by the writers of the folders above it too (up
    // to the first that is no level), so it takes their locks, as a read of it takes theirs; found as the path
    // names them and as the system resolves it (a link, ".."), so that two writers that share files share a lock
    // however each names its folder. A partitioned output that writes through a level that is a link to a folder
    // elsewhere takes that folder's lock too, which the folder's own writers take. Lists no directory. Found once,
    // when the set's files are all made: the placing looks again only at the directories whose locks it holds.
    const std::vector<std::string>& placementLocks() const;
    // Lists the earlier output that placeAll sets aside when overwriting a directory; placeAll lists it itself
    // when this was not called. Called for every set of a request before any is placed, so that no set takes
    // another set's new files for earlier output.
    void findEarlierOutput();
    // Places the output of every set of one request under the locks of `directories` (the sets' placementLocks).
    // Raises with every earlier file as it was, or places everything; what was replaced and cannot be removed stays
    // under its hidden name, and a warning names it. First takes back what a killed writer left cut short where the
    // sets place: in a partition level an append writes into, found by its journal, and
    // below an overwritten folder, found as its earlier output is listed. Such a placing is taken back under that
    // folder's own lock, with these locks let go, and the sets are placed again from the start.
    static void placeUnderLocks(const std::vector<OutputFileSet*>& sets, const std::vector<std::string>& directories);
    // placeUnderLocks of this set alone, under its placementLocks.
    void commit();
    FileSystem& getFileSystem() const { return fileSystem; }
    bool isSingleFile() const { return singleFile; }
    // For a single file's append that wrote no row: the file is made with `text` (its header, or nothing) only where
    // no file stands at the target when the set is placed; onto a file there, it changes nothing of the file or of
    // its folder, with nothing made beside it even for a moment. False for any other set, which makes its file now.
    bool deferFileOfNoRows(std::string text);
    // The output directory (or, with a single file, the final file) after "~" expansion.
    const std::string& getTarget() const { return target; }

    // A partition value as one directory level: "/", "%" and NUL percent-encoded, "." and ".." spelled out.
    static std::string escapePartitionValue(const std::string& value);
    // Whether a bare file name is one this kind of set writes: "<uuid>_<digits>" and the extension.
    static bool isOutputFileName(const std::string& name, const std::string& extension);
    // Whether a bare file name is one a set gives a file before it is in place, or an earlier file while it is
    // replaced: "." first, then "<uuid>_<digits>" or a name, "." and a UUID, then ".tmp" or ".old". Readers
    // never take such a file.
    static bool isTemporaryName(const std::string& name);
    // Whether a bare file name is the placing journal's, or the record of killed appends' rows beside it (temporary
    // names both: no read takes them, and no sweep takes them for leftovers).
    static bool isPlacingJournalName(const std::string& name);
    // The decimal hash of the calling thread's identifier, the same for every call on one thread.
    static std::string threadText();
    // Gives a file of a set that has no name yet (OutputFile::unnamed) its hidden name: 0, or the system's error
    // number.
    static int nameFile(FileSystem& fileSystem, OutputFile& file);

private:
    friend class OutputPlacement;
    friend class LeftoverFiles;

    // placeUnderLocks with the locks held: a placing journal below an overwritten folder raises before anything
    // changes, for placeUnderLocks to take it back without them.
    static void placeAll(const std::vector<OutputFileSet*>& sets);
    // Notes in journalsBelow a placing journal (or anything else at its name) in `directory`, below the target.
    void findJournalBelow(const std::string& directory);
    std::vector<std::string> findPlacementLocks() const;
    void createDirectory(const std::string& directory);
    // Syncs the file where `sync`; it stays open, with its lock, while `keepLocked`.
    void syncFile(OutputFile& file, bool keepLocked, bool sync);
    // With filesLock held, where descriptors run short: closes the files written longest ago that no task writes
    // now, `writing` (whose lock the caller holds) aside.
    void closeIdleFiles(const OutputFile* writing);
    // With filesLock held, before a new file of a folder output is opened: whether descriptors run short, as
    // FileSystem::canHoldFiles(FREE_DESCRIPTORS_KEPT) tells, probed only as often as the opens since need.
    bool descriptorsShort();
    // Opens a file closed by closeIdleFiles or prepare again, locked, its writes going to its end; raises where
    // another file stands at its name.
    void reopen(OutputFile& file);
    // The files of this naming pattern in the output directory and its partition directories: listed before
    // anything moves, so that a directory that cannot be read fails the commit while the earlier output is
    // still whole.
    std::vector<std::string> listEarlierOutput();
    // Removes what this pass created; never raises.
    void discard() noexcept;
    // A single file's target that is a FIFO, socket or device is refused.
    void refuseIrregularTarget();
    // Under the placing's locks, after any take-back there: the file deferFileOfNoRows deferred, where its target is
    // missing now.
    void makeDeferredFile();
    // An output whose `folder` (a single file's, or a folder output's level) this process may not make files in is
    // refused, naming the output and the folder rather than the hidden file the open would name.
    void refuseUnwritableFolder(const std::string& folder);
    // The bare hidden name of a single file's temporary file, short enough for `directory`.
    std::string hiddenSingleFileName(const std::string& directory, const std::string& stem, const std::string& uuid);
    // Whether a file of this pass lies below `directory`.
    bool writesThrough(const std::string& directory);

    FileSystem& fileSystem;
    MadeDirectories* left;
    std::string target;
    std::string extension;
    bool singleFile;
    bool overwrite;
    bool prepared = false;
    bool listed = false;
    bool committed = false;
    std::string appendSeparator;
    // What deferFileOfNoRows deferred: the text of the file, and whether there is one to make.
    std::string textOfNoRows;
    bool deferredNoRows = false;
    // Which of two writes of one single file comes later: by order, then by the sequence the sets were made in.
    uint64_t order = 0;
    uint64_t sequence;

    std::mutex filesLock; // guards files and createdDirectories
    std::map<std::string, std::unique_ptr<OutputFile>> files; // by thread and partition directory
    std::vector<std::string> createdDirectories;
    // Counts writes, for OutputFile::lastUse; whether closeIdleFiles closed any file (under filesLock).
    std::atomic<uint64_t> useTicks{0};
    bool closedSome = false;
    // Whether descriptorsShort found many to spare, and the output files opened then (under filesLock).
    bool spareProbed = false;
    uint64_t openedAtProbe = 0;
    // Whether a file of this single file's set has, or had before its placing, a hidden name: a writer killed then
    // leaves it, for a later writer's look in the folder (LeftoverFiles) to find.
    bool namedBeforePlacing = false;
    // The earlier output that placeAll sets aside, listed by findEarlierOutput.
    std::vector<std::string> earlier;
    // Found in that listing: the directories below the target that hold a placing journal, and the hidden files that
    // may be a killed writer's (LeftoverFiles), so that the one listing serves both.
    std::vector<std::string> journalsBelow;
    std::vector<std::string> leftovers;
    // The journals below that a take-back of this request left standing (one this user may not remove leaves a
    // whole output, read as it is), by directory: passed over while the same file stands there.
    std::map<std::string, FileIdentity> journalsKeptBelow;
    // What placementLocks found.
    mutable std::optional<std::vector<std::string>> locksFound;
    // This user's journal name, asked once a request: every level of a partitioned output is looked at for it.
    std::string ownJournal;
    // The marks of appended files (FileSystem::tryReadMark) this request settled and could not take off (a file
    // whose attributes this user may not change): passed over once their placing is taken back.
    std::set<std::string> marksSettled;
};

} // namespace zelkor
