#pragma once

#include <memory>
#include <string>

#include "core/error_handler.hpp"
#include "parquet/thrift_transport.hpp"
#include "storage/file_system.hpp"

namespace zelkor {

// A Parquet file read through the engine's file system: positional reads on a handle of its own.
class FileParquetInput : public ParquetInput {
public:
    FileParquetInput(FileSystem& fileSystem, std::string path)
        : name(std::move(path)), handle(fileSystem.openFile(name, OPEN_READ)),
          fileSize(uint64_t(handle->getFileSize())) {}

    uint64_t size() override { return fileSize; }
    void read(uint8_t* target, uint64_t length, uint64_t location) override {
        if (location > fileSize || length > fileSize - location) {
            ErrorHandler::errorGeneric("Read past the end of file '" + name + "'");
        }
        if (length > 0) {
            handle->read(target, length, location);
        }
    }
    const std::string& path() const override { return name; }

    // Opens the file anew for every scan.
    static ParquetInputOpener opener(FileSystem& fileSystem, const std::string& path) {
        return [&fileSystem, path]() -> std::unique_ptr<ParquetInput> {
            return std::make_unique<FileParquetInput>(fileSystem, path);
        };
    }

private:
    std::string name;
    std::unique_ptr<FileHandle> handle;
    uint64_t fileSize;
};

} // namespace zelkor
