#pragma once

#include <string>

namespace zelkor {

// File-type tests by extension; the file itself is not looked at.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // True when the path, compared in lower case, ends in ".csv".
    static bool isCSVFile(const std::string& path);
    // True when the path, compared in lower case, ends in ".parquet".
    static bool isParquetFile(const std::string& path);
};

} // namespace zelkor
