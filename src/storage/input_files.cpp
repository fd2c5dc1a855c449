#include "storage/input_files.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "storage/output_files.hpp"

namespace zelkor {

namespace {

// The pattern of every file ending in `extension` below a folder.
std::string filesBelow(FileSystem& fileSystem, const std::string& extension) {
    std::string separator = fileSystem.getFileSeparator();
    return separator + "**" + separator + "*" + extension;
}

} // namespace

std::vector<std::string> resolveInputFiles(FileSystem& fileSystem, const std::string& path,
                                           const std::string& extension) {
    std::string expanded = FileSystem::expandPath(path);
    std::string pattern = path;
    std::string expandedPattern = expanded;
    if (!StringUtils::hasGlob(expanded) && !fileSystem.fileExists(expanded)) {
        if (!fileSystem.directoryExists(expanded)) {
            const std::string why = fileSystem.pathError(expanded);
            ErrorHandler::errorParsing("No files found in the folder: " + path +
                                       (why.empty() ? "" : "\n\"" + expanded + "\": " + why));
        }
        std::string below = filesBelow(fileSystem, extension);
        pattern += below;
        expandedPattern += below;
    }
    std::vector<std::string> files = fileSystem.glob(expandedPattern);
    // A write's pending files (and a killed writer's) are no input, whatever the pattern.
    const std::string separator = fileSystem.getFileSeparator();
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& file) {
                                   const auto slash = file.rfind(separator);
                                   return OutputFileSet::isTemporaryName(
                                       slash == std::string::npos ? file : file.substr(slash + separator.size()));
                               }),
                files.end());
    if (files.empty()) {
        ErrorHandler::errorParsing("No files found that match the pattern: " + pattern);
    }
    return files;
}

bool folderHoldsFiles(FileSystem& fileSystem, const std::string& folder, const std::string& extension) {
    return !fileSystem.glob(FileSystem::expandPath(folder) + filesBelow(fileSystem, extension)).empty();
}

} // namespace zelkor
