#include "storage/input_files.hpp"

#include <algorithm>
#include <atomic>

#include "core/error_handler.hpp"
#include "core/run_on_threads.hpp"
#include "core/string_util.hpp"
#include "storage/output_files.hpp"

namespace zelkor {

namespace {

// The pattern of every file ending in `extension` below a folder.
std::string filesBelow(FileSystem& fileSystem, const std::string& extension) {
    std::string separator = fileSystem.getFileSeparator();
    return separator + "**" + separator + "*" + extension;
}

bool endsWithSeparator(const std::string& text, const std::string& separator) {
    return text.size() >= separator.size() &&
           text.compare(text.size() - separator.size(), separator.size(), separator) == 0;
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

namespace {

// The shared lock of `directory`. A placing a killed writer left there is taken back first, under the writers'
// lock, so that the read takes one request's whole output; one that cannot be taken back fails the read.
std::unique_ptr<FileHandle> lockForReading(FileSystem& fileSystem, const std::string& directory) {
    auto lock = fileSystem.lockDirectoryShared(directory);
    // Seen under the shared lock, a journal is no live writer's: a writer keeps the lock while it places. Looked
    // for again each time the lock is shared anew: a writer may have placed, and been killed, in between.
    while (lock && OutputFileSet::placingWasCut(fileSystem, directory)) {
        lock.reset();
        int left;
        {
            const auto locks = fileSystem.lockDirectories({directory});
            if (locks.empty()) {
                ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" +
                                           directory + "\":the folder could not be locked");
            }
            left = OutputFileSet::takeBackCutPlacing(fileSystem, directory);
        }
        lock = fileSystem.lockDirectoryShared(directory);
        // Taken back, but its journal cannot be removed (this user may not): the output there is whole.
        if (left != 0) {
            break;
        }
    }
    return lock;
}

// An append through a link to a file is placed in the directory of the file it leads to, where its writers take
// turns: a placing cut short there is taken back too before the link is read. Its lock is not kept, as a read
// never waits for one lock while it holds another.
void takeBackBehindLink(FileSystem& fileSystem, const std::string& path) {
    const std::string expanded = FileSystem::expandPath(path);
    if (StringUtils::hasGlob(expanded) || !fileSystem.isLink(expanded) || !fileSystem.fileExists(expanded)) {
        return;
    }
    const std::string resolved = fileSystem.resolvePath(expanded);
    const std::string separator = fileSystem.getFileSeparator();
    const auto slash = resolved.rfind(separator);
    if (slash != std::string::npos) {
        lockForReading(fileSystem, slash == 0 ? separator : resolved.substr(0, slash));
    }
}

} // namespace

bool folderHoldsFiles(FileSystem& fileSystem, const std::string& folder, const std::string& extension) {
    takeBackBehindLink(fileSystem, folder);
    const auto lock = lockForReading(fileSystem, InputFiles::lockedDirectory(fileSystem, folder));
    return !fileSystem.glob(FileSystem::expandPath(folder) + filesBelow(fileSystem, extension)).empty();
}

std::string InputFiles::lockedDirectory(FileSystem& fileSystem, const std::string& path) {
    const std::string separator = fileSystem.getFileSeparator();
    std::string directory = FileSystem::expandPath(path);
    if (StringUtils::hasGlob(directory)) {
        // The pieces before the first one with a wildcard.
        const auto wildcard = directory.find_first_of("*?[");
        const auto slash = directory.rfind(separator, wildcard);
        directory = slash == std::string::npos ? "." : directory.substr(0, slash == 0 ? 1 : slash);
    } else if (!fileSystem.directoryExists(directory)) {
        const auto slash = directory.rfind(separator);
        directory = slash == std::string::npos ? "." : directory.substr(0, slash == 0 ? 1 : slash);
    }
    // A partitioned output is placed under the lock of its top folder.
    while (true) {
        while (directory.size() > separator.size() && endsWithSeparator(directory, separator)) {
            directory.resize(directory.size() - separator.size());
        }
        const auto slash = directory.rfind(separator);
        const std::string name = slash == std::string::npos ? directory : directory.substr(slash + separator.size());
        const auto equals = name.find('=');
        if (equals == std::string::npos || equals == 0) {
            return directory;
        }
        directory = slash == std::string::npos ? "." : directory.substr(0, slash == 0 ? 1 : slash);
    }
}

InputFiles::InputFiles(FileSystem& base, const std::string& path, const std::string& extension, uint64_t workers)
    : base(base) {
    // Held only while the files are listed and held: a read never waits for one lock while it holds another.
    takeBackBehindLink(base, path);
    const auto lock = lockForReading(base, lockedDirectory(base, path));
    files = resolveInputFiles(base, path, extension);
    // A folder of many files is held on several threads, as its files would be opened by the read's workers.
    constexpr uint64_t FILES_PER_THREAD = 256;
    if (!base.canHoldFiles(files.size())) {
        return;
    }
    std::vector<std::unique_ptr<FileHandle>> handles(files.size());
    std::atomic<uint64_t> next{0};
    runOnThreads(std::clamp<uint64_t>(files.size() / FILES_PER_THREAD, 1, std::max<uint64_t>(workers, 1)),
                 [&](const std::atomic<bool>& failed) {
                     for (uint64_t i = next.fetch_add(1); i < files.size() && !failed; i = next.fetch_add(1)) {
                         handles[i] = base.holdFile(files[i]);
                     }
                 });
    held.reserve(files.size());
    for (uint64_t i = 0; i < files.size(); i++) {
        if (handles[i]) {
            held.emplace(files[i], std::move(handles[i]));
        }
    }
}

std::unique_ptr<FileHandle> InputFiles::openFile(const std::string& path, FileOpenFlags flags, FileLockType lock,
                                                 FileCompressionType compression) {
    if (flags == OPEN_READ && lock == FileLockType::LOCK_NONE && compression == FileCompressionType::COMPRESSION_NONE) {
        const auto found = held.find(path);
        if (found != held.end()) {
            return base.reopenFile(*found->second);
        }
    }
    return base.openFile(path, flags, lock, compression);
}

void InputFiles::read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) {
    base.read(handle, buffer, count, location);
}
void InputFiles::write(FileHandle& handle, const void* buffer, int64_t count, uint64_t location) {
    base.write(handle, buffer, count, location);
}
int64_t InputFiles::read(FileHandle& handle, void* buffer, int64_t count) { return base.read(handle, buffer, count); }
int64_t InputFiles::write(FileHandle& handle, const void* buffer, int64_t count) {
    return base.write(handle, buffer, count);
}
int64_t InputFiles::getFileSize(FileHandle& handle) { return base.getFileSize(handle); }
int64_t InputFiles::getLastModifiedTime(FileHandle& handle) { return base.getLastModifiedTime(handle); }
FileType InputFiles::getFileType(FileHandle& handle) { return base.getFileType(handle); }
void InputFiles::truncate(FileHandle& handle, int64_t newSize) { base.truncate(handle, newSize); }
bool InputFiles::directoryExists(const std::string& directory) { return base.directoryExists(directory); }
void InputFiles::createDirectory(const std::string& directory) { base.createDirectory(directory); }
void InputFiles::removeDirectory(const std::string& directory) { base.removeDirectory(directory); }
bool InputFiles::listFiles(const std::string& directory,
                           const std::function<void(const std::string&, bool)>& callback) {
    return base.listFiles(directory, callback);
}
void InputFiles::moveFile(const std::string& source, const std::string& target) { base.moveFile(source, target); }
bool InputFiles::fileExists(const std::string& filename) { return base.fileExists(filename); }
bool InputFiles::isLink(const std::string& path) { return base.isLink(path); }
std::string InputFiles::pathError(const std::string& path) { return base.pathError(path); }
void InputFiles::removeFile(const std::string& filename) { base.removeFile(filename); }
int InputFiles::tryMoveFile(const std::string& source, const std::string& target) {
    return base.tryMoveFile(source, target);
}
int InputFiles::tryRemoveFile(const std::string& path) { return base.tryRemoveFile(path); }
int InputFiles::tryRemoveDirectory(const std::string& directory) { return base.tryRemoveDirectory(directory); }
int InputFiles::tryReadAt(const std::string& path, void* buffer, uint64_t count, uint64_t location) {
    return base.tryReadAt(path, buffer, count, location);
}
std::vector<std::unique_ptr<FileHandle>> InputFiles::lockDirectories(const std::vector<std::string>& directories) {
    return base.lockDirectories(directories);
}
std::unique_ptr<FileHandle> InputFiles::lockDirectoryShared(const std::string& directory) {
    return base.lockDirectoryShared(directory);
}
bool InputFiles::directoryLocked(const std::string& directory) { return base.directoryLocked(directory); }
std::unique_ptr<FileHandle> InputFiles::holdFile(const std::string& path) { return base.holdFile(path); }
bool InputFiles::canHoldFiles(uint64_t count) { return base.canHoldFiles(count); }
std::unique_ptr<FileHandle> InputFiles::reopenFile(FileHandle& held) { return base.reopenFile(held); }
FileType InputFiles::getPathType(const std::string& path) { return base.getPathType(path); }
std::string InputFiles::resolvePath(const std::string& path) { return base.resolvePath(path); }
uint64_t InputFiles::maximumNameLength(const std::string& directory) { return base.maximumNameLength(directory); }
void InputFiles::fileSync(FileHandle& handle) { base.fileSync(handle); }
void InputFiles::startSync(FileHandle& handle, uint64_t location, uint64_t count) {
    base.startSync(handle, location, count);
}
std::vector<std::string> InputFiles::glob(const std::string& pattern) { return base.glob(pattern); }
void InputFiles::seek(FileHandle& handle, uint64_t location) { base.seek(handle, location); }
void InputFiles::reset(FileHandle& handle) { base.reset(handle); }
uint64_t InputFiles::seekPosition(FileHandle& handle) { return base.seekPosition(handle); }
bool InputFiles::canSeek() { return base.canSeek(); }
bool InputFiles::onDiskFile(FileHandle& handle) { return base.onDiskFile(handle); }
std::string InputFiles::getFileSeparator() { return base.getFileSeparator(); }

} // namespace zelkor
