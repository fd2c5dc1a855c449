#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/file_system.hpp"

namespace zelkor {

// One file of a write pass: written under a temporary name beside its final one, moved into place at commit.
struct OutputFile {
    std::string temporary_path;
    std::string final_path;
    // Open for writing from creation; a writer that keeps its own handle may take it (commit then syncs the
    // file by path).
    std::unique_ptr<FileHandle> handle;
    // Leading bytes (a header) that an append onto an existing single file leaves out.
    uint64_t header_bytes = 0;
    // Serialises the writes of tasks that share the file.
    std::mutex lock;
    // Bytes written through OutputFileSet::write, and how many of them were sent on to the device early.
    uint64_t written = 0;
    uint64_t syncStarted = 0;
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

// The files that one pass of a writing atom creates, and how they replace or join the earlier output.
//
// Without a single file, each thread gets one file per partition directory, named "<uuid>_<thread digits>"
// plus the extension; a single file is shared by all threads. Until placed, a file has a hidden temporary name
// (isTemporaryName) beside its final one, which no pattern for the output matches. Nothing is created before the
// first getFile. prepare syncs and closes every file; place (which prepares first when that has not been done)
// moves each into place (an append onto an existing single file copies it, without its header). When
// overwriting a directory, place first sets aside, under hidden names, every earlier file of this naming
// pattern in the output directory and in its partition directories ("<name>=<value>") at any depth (never
// other files, never through glob, and through a link to a directory only where this pass writes new files),
// listed by findEarlierOutput; an earlier file that cannot be set aside fails the place
// before anything new is in place. finish removes what was set aside. commit is place and finish under the
// lock of placementDirectory. A request prepares its sets when a pass ends and, once it has succeeded as a
// whole, locks their placement directories, lists every set's earlier output, and places them all before it
// finishes any, so that a set that cannot be placed takes back the sets placed before it. On any failure, and
// when the set is destroyed before it is finished, the files of this pass are removed and the earlier output is
// as it was: an append is truncated back, and what place set aside is moved back.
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
    // Writes every byte at the file's end, under the file's lock. Every few MiB the bytes written so far start
    // for the device, so that the sync at commit does not wait for all of them at once.
    void write(OutputFile& file, const void* data, uint64_t count);
    bool empty();
    void prepare();
    // The text an append onto an existing single file puts first when the file does not end with it (a line
    // break); empty by default.
    void setAppendSeparator(std::string separator) { appendSeparator = std::move(separator); }
    // The directory whose lock keeps other writers (and the engine's readers) out while this set lists, places
    // and finishes: the output directory, or the directory of the single file (for an append, of the file a
    // link leads to).
    std::string placementDirectory() const;
    // Lists the earlier output that place sets aside when overwriting a directory; place lists it itself when
    // this was not called. Called for every set of a request before any is placed, so that no set takes another
    // set's new files for earlier output.
    void findEarlierOutput();
    // With `keepReplaced`, a single file replaced is first moved aside, so that a set destroyed before finish
    // moves it back: a later set of the same request may yet fail. Without, it is replaced in one move.
    void place(bool keepReplaced);
    // After place. Never fails: what was set aside and cannot be removed stays under its hidden name, and a
    // warning names it.
    void finish() noexcept;
    void commit();

    FileSystem& getFileSystem() const { return fileSystem; }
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
    // The decimal hash of the calling thread's identifier, the same for every call on one thread.
    static std::string threadText();

private:
    void createDirectory(const std::string& directory);
    void syncAndClose(OutputFile& file);
    // Returns the target's size before the append.
    int64_t appendToTarget(OutputFile& file);
    // The files of this naming pattern in the output directory and its partition directories: listed before
    // anything moves, so that a directory that cannot be read fails the commit while the earlier output is
    // still whole.
    std::vector<std::string> listEarlierOutput();
    // Moves each earlier file to a hidden name beside it, noted in `replaced`.
    void setEarlierAside();
    // Removes what this pass created; never raises.
    void discard() noexcept;
    // A single file's target that is a FIFO, socket or device is refused.
    void refuseIrregularTarget();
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

    std::mutex filesLock; // guards files and createdDirectories
    std::map<std::string, std::unique_ptr<OutputFile>> files; // by thread and partition directory
    std::vector<std::string> createdDirectories;
    // Final paths moved into place, for the clean-up of a set that is not finished.
    std::vector<std::string> placed;
    // Earlier files replaced (a single file, or the earlier output of a directory), each beside its path under
    // a hidden name of this pass until finish.
    std::vector<std::pair<std::string, std::string>> replaced; // final path, where its earlier file waits
    // The target's size before this pass appended to it.
    int64_t appendedFrom = -1;
    // The earlier output that place sets aside, listed by findEarlierOutput.
    std::vector<std::string> earlier;
};

} // namespace zelkor
