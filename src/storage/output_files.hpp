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
// plus the extension; a single file is shared by all threads. Nothing is created before the first getFile.
// prepare syncs and closes every file; place (which prepares first when that has not been done) moves each
// into place (an append onto an existing single file copies it, without its header); finish then, when
// overwriting, removes the earlier files of this naming pattern in the output directory and in the partition
// directories this pass wrote, never other files and never through glob. commit is place and finish. A request
// prepares its sets when a pass ends and, once it has succeeded as a whole, places them all before it finishes
// any, so that a set that cannot be placed takes back the sets placed before it. On any failure, and when the
// set is destroyed before it is finished, the files of this pass are removed and the earlier output is as it
// was: an append is truncated back, and a single file this pass replaced is moved back from where place kept
// it when asked to.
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
    // With `keepReplaced`, a single file replaced is first moved aside, so that a set destroyed before finish
    // moves it back: a later set of the same request may yet fail. Without, it is replaced in one move.
    void place(bool keepReplaced);
    // After place.
    void finish();
    void commit();

    FileSystem& getFileSystem() const { return fileSystem; }
    // The output directory (or, with a single file, the final file) after "~" expansion.
    const std::string& getTarget() const { return target; }

    // A partition value as one directory level: "/", "%" and NUL percent-encoded, "." and ".." spelled out.
    static std::string escapePartitionValue(const std::string& value);
    // Whether a bare file name is one this kind of set writes: "<uuid>_<digits>" and the extension.
    static bool isOutputFileName(const std::string& name, const std::string& extension);
    // The decimal hash of the calling thread's identifier, the same for every call on one thread.
    static std::string threadText();

private:
    void createDirectory(const std::string& directory);
    void syncAndClose(OutputFile& file);
    // Returns the target's size before the append.
    int64_t appendToTarget(OutputFile& file);
    // The files of this naming pattern that commit is to remove: listed before anything moves, so that a
    // directory that cannot be read fails the commit while the earlier output is still whole.
    std::vector<std::string> listEarlierOutput();
    // Removes what this pass created; never raises.
    void discard() noexcept;

    FileSystem& fileSystem;
    MadeDirectories* left;
    std::string target;
    std::string extension;
    bool singleFile;
    bool overwrite;
    bool prepared = false;
    bool committed = false;

    std::mutex filesLock; // guards files and createdDirectories
    std::map<std::string, std::unique_ptr<OutputFile>> files; // by thread and partition directory
    std::vector<std::string> createdDirectories;
    // Final paths moved into place, for the clean-up of a set that is not finished.
    std::vector<std::string> placed;
    // Single files replaced, each beside its final path under a name of this pass until finish.
    std::vector<std::pair<std::string, std::string>> replaced; // final path, where its earlier file waits
    // The target's size before this pass appended to it.
    int64_t appendedFrom = -1;
    // The earlier output that finish removes, listed by place.
    std::vector<std::string> earlier;
};

} // namespace zelkor
