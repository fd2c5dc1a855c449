#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"
#include "storage/files/file_system.hpp"
#include "storage/files/local_file_system.hpp"
#include "storage/files/placing_journal.hpp"

namespace zelkor::testing_support {

// A fresh directory under /tmp, removed with everything in it afterwards. With `enter`, it is also the
// working directory for the test's life.
class ScratchDirectory {
public:
    explicit ScratchDirectory(bool enter = false) {
        char name[] = "/tmp/zelkor_files_XXXXXX";
        path = mkdtemp(name);
        if (enter) {
            previous = FileSystem::getWorkingDirectory();
            FileSystem::setWorkingDirectory(path);
        }
    }
    ~ScratchDirectory() {
        if (!previous.empty()) {
            FileSystem::setWorkingDirectory(previous);
        }
        LocalFileSystem::removeDirectoryRecursive(path.c_str());
    }

    std::string operator/(const std::string& relative) const { return path + "/" + relative; }

    std::string path;
    std::string previous;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void makeDirectory(const std::string& path) { mkdir(path.c_str(), 0755); }

inline std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// Every path below `root` (files and directories), relative to it, sorted.
inline std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> result;
    LocalFileSystem fs;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                           const std::string& prefix) {
        fs.listFiles(dir, [&](const std::string& name, bool isDirectory) {
            result.push_back(prefix + name + (isDirectory ? "/" : ""));
            if (isDirectory) {
                walk(dir + "/" + name, prefix + name + "/");
            }
        });
    };
    walk(root, "");
    return sorted(result);
}

// What a process killed right after it wrote its placing journal in `directory` leaves behind: the journal the
// engine writes, with the entries `entries` gives it (each file's identity taken as it is now).
inline void leaveJournal(const std::string& directory, const std::function<void(PlacingJournal&)>& entries) {
    LocalFileSystem fs;
    const std::string path = directory + "/" + PlacingJournal::ownName();
    std::string text;
    {
        PlacingJournal journal(fs, directory, directory);
        entries(journal);
        journal.write();
        text = readFile(path);
    }
    writeFile(path, text);
}

// Appends `bytes` onto the file at `path` as an engine append places rows there: the file open to append under
// its exclusive lock, which it cannot have while a read holds the file (the handle is null then, and nothing is
// written); `between` runs after the bytes are written. With `finish` false the handle, which holds the lock, is
// returned (closing it is what a kill mid-append does to the lock).
inline std::unique_ptr<FileHandle> engineAppend(const std::string& path, const std::string& bytes,
                                                const std::function<void()>& between = nullptr, bool finish = true) {
    static LocalFileSystem fs;
    auto handle = fs.openFile(path, OPEN_WRITE | OPEN_APPEND);
    if (fs.tryLockFile(*handle, true) != 0) {
        return nullptr;
    }
    fs.writeAll(*handle, bytes.data(), bytes.size());
    if (between) {
        between();
    }
    if (!finish) {
        return handle;
    }
    return nullptr;
}

// Writes `bytes` into the file at `path` in place, as a program that opens it "r+" (or the shell's ">") does: the
// same file, its old bytes overwritten and the rest cut off.
inline void rewriteInPlace(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(bytes.size())), 0);
    std::fclose(file);
}

// The local file system as one that makes no file without a name: every hidden file of a writer is named.
class NamedFilesOnly : public LocalFileSystem {
public:
    std::unique_ptr<FileHandle> tryOpenUnnamedFile(const std::string&, bool) override { return nullptr; }
};

// The local file system, changing a file in the middle of a read that holds it: `change` runs once, before the
// `atReopen`-th open (from 1) of a held file whose path ends in `name`, or before its `atRead`-th read at a location
// (0: never).
class ChangingFileSystem : public LocalFileSystem {
public:
    std::unique_ptr<FileHandle> reopenFile(FileHandle& held) override {
        step(held.path, reopens, atReopen);
        return LocalFileSystem::reopenFile(held);
    }
    void read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) override {
        step(handle.path, reads, atRead);
        LocalFileSystem::read(handle, buffer, count, location);
    }
    using LocalFileSystem::read;

    std::string name;
    uint64_t atReopen = 0;
    uint64_t atRead = 0;
    std::function<void()> change;
    bool changed = false;

private:
    void step(const std::string& path, uint64_t& counted, uint64_t at) {
        if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (++counted == at && change && !changed) {
            changed = true;
            change();
        }
    }

    std::mutex lock;
    uint64_t reopens = 0;
    uint64_t reads = 0;
};

// An engine that reads and writes files through `fileSystem`, at `threads` threads.
inline std::unique_ptr<ZelkorDB> engineWith(std::unique_ptr<FileSystem> fileSystem, uint64_t threads) {
    auto db = std::make_unique<ZelkorDB>(std::make_unique<Schema>("files"));
    db->threads = threads;
    db->fileSystem = std::move(fileSystem);
    return db;
}

// The local file system with faults: plain writes move at most `writeChunk` bytes, the plain write numbered
// `failWrite` (from 1) fails, and so does every move while `failMove` is set, every listing of an existing
// directory while `failList` is set, and every quiet move to a name ending in ".old" (an earlier file set aside)
// while `failAside` is set.
class FaultyFileSystem : public LocalFileSystem {
public:
    int64_t write(FileHandle& handle, const void* buffer, int64_t count) override {
        // With `faultPath`, only the writes onto the file at that path count (not those of files reported under its
        // name, as the hidden files and journal of its writers are), and only they are cut.
        FileIdentity written, named;
        const bool counted = faultPath.empty() || (identify(handle, written) && identify(faultPath, named, true) &&
                                                   written.sameFile(named));
        if (!counted) {
            return LocalFileSystem::write(handle, buffer, count);
        }
        writes++;
        if (beforeWrite) {
            beforeWrite(writes);
        }
        if (failWrite != 0 && writes == failWrite) {
            ErrorHandler::errorGeneric("Could not write file \"" + handle.path + "\":No space left on device");
        }
        return LocalFileSystem::write(handle, buffer, std::min<int64_t>(count, writeChunk));
    }
    void moveFile(const std::string& source, const std::string& target) override {
        if (failMove) {
            ErrorHandler::errorGeneric("Could not move  \"" + source + "\":");
        }
        LocalFileSystem::moveFile(source, target);
    }
    int tryMoveFile(const std::string& source, const std::string& target) override {
        const int fault = moveFault(source, target);
        return fault != 0 ? fault : LocalFileSystem::tryMoveFile(source, target);
    }
    // A move that never replaces, and a swap, are moves as tryMoveFile is.
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override {
        const int fault = moveFault(source, target);
        return fault != 0 ? fault : LocalFileSystem::tryMoveFileNoReplace(source, target);
    }
    int tryExchangeFiles(const std::string& first, const std::string& second) override {
        const int fault = moveFault(first, second);
        return fault != 0 ? fault : LocalFileSystem::tryExchangeFiles(first, second);
    }
    int moveFault(const std::string& source, const std::string& target) {
        tryMoves++;
        if (tryMoves == failTryMoveAt ||
            (failMove && source.size() > 4 && source.compare(source.size() - 4, 4, ".tmp") == 0)) {
            return EIO;
        }
        if (failAside && target.size() > 4 && target.compare(target.size() - 4, 4, ".old") == 0) {
            return EPERM;
        }
        return 0;
    }
    // A file system that grants no hold of a file (the error it gives, as one without leases gives EINVAL, or
    // EACCES for a file of another user), while `noHold` is set.
    int beginAlone(FileHandle& handle) override { return noHold != 0 ? noHold : LocalFileSystem::beginAlone(handle); }
    int writersOf(const std::string& path, const FileIdentity& file) override {
        return noHold != 0 ? noHold : LocalFileSystem::writersOf(path, file);
    }
    // A file system whose directories cannot be locked, while `noLocks` is set.
    std::vector<std::unique_ptr<FileHandle>> lockDirectories(const std::vector<std::string>& directories) override {
        return noLocks ? std::vector<std::unique_ptr<FileHandle>>() : LocalFileSystem::lockDirectories(directories);
    }
    // Copies go through write, where the faults are.
    bool copyRange(FileHandle&, uint64_t, uint64_t, FileHandle&) override { return false; }
    bool listFiles(const std::string& directory,
                   const std::function<void(const std::string&, bool)>& callback) override {
        if (failList && directoryExists(directory)) {
            ErrorHandler::errorGeneric("Cannot open directory \"" + directory + "\":Permission denied");
        }
        {
            std::lock_guard<std::mutex> guard(listingsLock);
            listings[directory]++;
        }
        return LocalFileSystem::listFiles(directory, callback);
    }
    // Records each name a file without one is given.
    int tryNameFile(FileHandle& handle, const std::string& path) override {
        const int error = LocalFileSystem::tryNameFile(handle, path);
        if (error == 0) {
            std::lock_guard<std::mutex> guard(listingsLock);
            named.push_back(path);
        }
        return error;
    }
    // How often each directory was listed, by the path it was listed by.
    uint64_t listingsOf(const std::string& directory) {
        std::lock_guard<std::mutex> guard(listingsLock);
        const auto found = listings.find(directory);
        return found == listings.end() ? 0 : found->second;
    }

    int64_t writeChunk = INT64_MAX;
    uint64_t writes = 0;
    uint64_t failWrite = 0;
    std::string faultPath;
    // Runs before each counted write, with its number.
    std::function<void(uint64_t)> beforeWrite;
    // moveFile raising, or a tryMoveFile of a new file into place failing.
    bool failMove = false;
    // The n-th tryMoveFile failing, from 1.
    uint64_t failTryMoveAt = 0;
    uint64_t tryMoves = 0;
    bool failList = false;
    bool noLocks = false;
    int noHold = 0;
    bool failAside = false;
    std::mutex listingsLock;
    std::map<std::string, uint64_t> listings;
    std::vector<std::string> named;
};

} // namespace zelkor::testing_support
