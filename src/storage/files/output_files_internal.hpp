// What the writing of output files and their placing share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/files/file_system.hpp"

// What the writing of output files and their placing share: the forms of hidden names and the copy block.
namespace zelkor::output_files {

// A file's hidden name until it is placed ends in this.
inline constexpr const char* TEMPORARY_EXTENSION = ".tmp";
// A replaced single file waits under its new file's temporary name with this in place of the extension.
inline constexpr const char* REPLACED_EXTENSION = ".old";
// Block size of the copy that appends a file onto an existing one, and of the runs an append's rows are cut into.
inline constexpr uint64_t APPEND_COPY_SIZE = 1 << 20;

// Raised by a plan that found a placing journal below an overwritten folder, before anything changed.
struct PlacingsBelow {
    std::vector<std::string> directories;
};

// Raised by a plan that found the file it appends to marked by a killed append by another name (FileSystem::
// tryReadMark), before anything changed: the placing is taken back there first (settleMark).
struct MarkedFile {
    std::string marked;
    std::string file;
};

// Moves `from` over `to` only while `to` names the file `replaced`, so that a file another program put at `to`
// meanwhile is never replaced: 0, EEXIST where another file stands there (both are left as they were), or the
// system's error number. Where nothing stands at `to`, `from` is moved there without replacing anything.
int replaceIfStill(FileSystem& fileSystem, const std::string& from, const std::string& to,
                   const FileIdentity& replaced);

// Clean-up that goes on past a failure.
template <class Action>
void quietly(Action&& action) noexcept {
    try {
        action();
    } catch (...) {
    }
}

} // namespace zelkor::output_files
