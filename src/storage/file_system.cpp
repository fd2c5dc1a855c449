/*
 * Tells a file's type from the end of its path alone, comparing the tail byte by byte and
 * lower-casing only the path's side, so suffixes must be given in lower case.
 */
#include "storage/file_system.hpp"

#include <cctype>

namespace zelkor {

namespace {

bool endsWithLowerCase(const std::string& path, const std::string& suffix) {
    if (path.size() < suffix.size()) {
        return false;
    }
    size_t offset = path.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(path[offset + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool FileSystem::isCSVFile(const std::string& path) { return endsWithLowerCase(path, ".csv"); }

bool FileSystem::isParquetFile(const std::string& path) { return endsWithLowerCase(path, ".parquet"); }

} // namespace zelkor
