#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "parquet/thrift_transport.hpp"
#include "storage/files/file_system.hpp"

namespace zelkor {

// A Parquet file read through the engine's file system: positional reads on a handle of its own. A file written
// while it is read (in place, by another program) would give bytes of two files at the offsets of one footer: every
// read checks, once it has its bytes, that the file is still as it was opened, and fails naming it otherwise. A file
// written at its length with its time set back passes that check: each range read is kept with a digest of its
// bytes, for the reader to compare with the file's bytes once its status says it may have been written.
class FileParquetInput : public ParquetInput {
public:
    FileParquetInput(FileSystem& fileSystem, std::string path)
        : fileSystem(fileSystem), name(std::move(path)), handle(fileSystem.openFile(name, OPEN_READ)),
          fileSize(uint64_t(handle->getFileSize())) {
        known = fileSystem.identify(*handle, opened);
        seenChanged = opened.changed;
    }

    uint64_t size() override { return fileSize; }
    void read(uint8_t* target, uint64_t length, uint64_t location) override {
        if (location > fileSize || length > fileSize - location) {
            ErrorHandler::errorGeneric("Read past the end of file '" + name + "'");
        }
        if (length > 0) {
            try {
                handle->read(target, length, location);
            } catch (...) {
                // Cut shorter than it was opened: the bytes are gone, and the failure says why.
                if (changedSinceOpened()) {
                    writtenWhileRead(name);
                }
                throw;
            }
            ranges.push_back({location, length, digestBytes(target, length)});
        }
        if (changedSinceOpened()) {
            writtenWhileRead(name);
        }
    }
    int64_t takeReadRanges(std::vector<ParquetReadRange>& into) override {
        into.insert(into.end(), ranges.begin(), ranges.end());
        ranges.clear();
        return known ? seenChanged : 0;
    }
    bool holdsAsRead(const std::vector<ParquetReadRange>& read) override {
        std::vector<uint8_t> bytes;
        for (const ParquetReadRange& range : read) {
            bytes.resize(range.length);
            try {
                handle->read(bytes.data(), range.length, range.location);
            } catch (const ZelkorException&) {
                // Cut shorter than the bytes read there: not the file they came from.
                return false;
            }
            if (digestBytes(bytes.data(), range.length) != range.digest) {
                return false;
            }
        }
        return !changedSinceOpened();
    }
    bool changedSinceOpened() override {
        FileIdentity now;
        if (!known || !fileSystem.identify(*handle, now)) {
            return false;
        }
        seenChanged = now.changed;
        return now.size != opened.size || now.modified != opened.modified;
    }
    const std::string& path() const override { return name; }
    int64_t modified() override { return known ? opened.modified : 0; }
    int64_t changedNow() override {
        FileIdentity now;
        return known && fileSystem.identify(*handle, now) ? now.changed : 0;
    }

    [[noreturn]] static void writtenWhileRead(const std::string& path) {
        ErrorHandler::errorGeneric("Could not read file \"" + path + "\": it was written while it was read");
    }

    // Opens the file anew for every scan.
    static ParquetInputOpener opener(FileSystem& fileSystem, const std::string& path) {
        return [&fileSystem, path]() -> std::unique_ptr<ParquetInput> {
            return std::make_unique<FileParquetInput>(fileSystem, path);
        };
    }

private:
    FileSystem& fileSystem;
    std::string name;
    std::unique_ptr<FileHandle> handle;
    uint64_t fileSize;
    FileIdentity opened;
    bool known = false;
    std::vector<ParquetReadRange> ranges;
    // The status change time the last look at the file saw (at its opening, or after a read).
    int64_t seenChanged = 0;
};

} // namespace zelkor
