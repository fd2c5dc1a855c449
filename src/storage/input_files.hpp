#pragma once

#include <string>
#include <vector>

#include "storage/file_system.hpp"

namespace zelkor {

// The files that a reading atom's path names, in the order glob lists them: a glob pattern, one file, or a
// folder, which stands for every file ending in `extension` at any depth below it. A leading "~" names the
// home directory. Raises (parsing errors) "No files found in the folder: " + path when the path is none of
// these (then, on a line of its own, the path and why the system finds nothing there), and "No files found
// that match the pattern: " + pattern when nothing matches.
std::vector<std::string> resolveInputFiles(FileSystem& fileSystem, const std::string& path,
                                           const std::string& extension);

// Whether the folder holds, at any depth, a file ending in `extension`: a file resolveInputFiles would read.
bool folderHoldsFiles(FileSystem& fileSystem, const std::string& folder, const std::string& extension);

} // namespace zelkor
