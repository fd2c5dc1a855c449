#include "storage/output_files.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"

namespace zelkor {

namespace {

constexpr const char* TEMPORARY_EXTENSION = ".tmp";
// A replaced single file waits under its new file's temporary name with this in place of the extension.
constexpr const char* REPLACED_EXTENSION = ".old";
// Block size of the copy that appends a file onto an existing one.
constexpr uint64_t APPEND_COPY_SIZE = 1 << 16;
// Written bytes are handed on to the device in steps of this size while a pass still writes.
constexpr uint64_t EARLY_SYNC_STEP = uint64_t(4) << 20;

// Clean-up that goes on past a failure.
template <class Action>
void quietly(Action&& action) noexcept {
    try {
        action();
    } catch (...) {
    }
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

OutputFileSet::OutputFileSet(FileSystem& fileSystem, const std::string& path, std::string extension, bool singleFile,
                             bool overwrite, MadeDirectories* left)
    : fileSystem(fileSystem), left(left), target(FileSystem::expandPath(path)), extension(std::move(extension)),
      singleFile(singleFile), overwrite(overwrite) {
    if (singleFile && !endsWith(target, this->extension)) {
        target += this->extension;
    }
}

OutputFileSet::~OutputFileSet() {
    if (!committed) {
        discard();
    }
}

std::string OutputFileSet::threadText() { return std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())); }

std::string OutputFileSet::escapePartitionValue(const std::string& value) {
    if (value == ".") {
        return "%2E";
    }
    if (value == "..") {
        return "%2E%2E";
    }
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '/':
            escaped += "%2F";
            break;
        case '%':
            escaped += "%25";
            break;
        case '\0':
            escaped += "%00";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

bool OutputFileSet::isOutputFileName(const std::string& name, const std::string& extension) {
    constexpr uint64_t UUID_LENGTH = 36;
    if (name.size() < UUID_LENGTH + 2 + extension.size() || !endsWith(name, extension) || name[UUID_LENGTH] != '_') {
        return false;
    }
    for (uint64_t i = 0; i < UUID_LENGTH; i++) {
        char c = name[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    uint64_t digitsEnd = name.size() - extension.size();
    for (uint64_t i = UUID_LENGTH + 1; i < digitsEnd; i++) {
        if (!StringUtils::characterIsDigit(name[i])) {
            return false;
        }
    }
    return true;
}

void OutputFileSet::createDirectory(const std::string& directory) {
    if (directory.empty() || fileSystem.directoryExists(directory)) {
        return;
    }
    // Missing parents first, each noted, so that a pass that fails removes every level it made.
    const std::string separator = fileSystem.getFileSeparator();
    const auto slash = directory.rfind(separator);
    if (slash != std::string::npos && slash != 0) {
        createDirectory(directory.substr(0, slash));
        if (slash + separator.size() == directory.size()) {
            return; // "a/b/" was made as "a/b"
        }
    }
    fileSystem.createDirectory(directory);
    createdDirectories.push_back(directory);
}

OutputFile& OutputFileSet::getFile(const std::vector<std::string>& levels,
                                   const std::function<void(OutputFile&)>& created) {
    std::string thread = threadText();
    std::string separator = fileSystem.getFileSeparator();
    std::string directory = target;
    std::string key;
    if (!singleFile) {
        for (auto& level : levels) {
            directory += separator + level;
        }
        key = directory + '\n' + thread;
    }

    std::lock_guard<std::mutex> guard(filesLock);
    auto found = files.find(key);
    if (found != files.end()) {
        return *found->second;
    }
    auto file = std::make_unique<OutputFile>();
    std::string uuid = StringUtils::getUUID();
    if (singleFile) {
        auto slash = target.rfind(separator);
        if (slash != std::string::npos && slash != 0) {
            createDirectory(target.substr(0, slash));
        }
        file->final_path = target;
        file->temporary_path = target.substr(0, target.size() - extension.size()) + "." + uuid + TEMPORARY_EXTENSION;
    } else {
        std::string levelPath = target;
        createDirectory(levelPath);
        for (auto& level : levels) {
            levelPath += separator + level;
            createDirectory(levelPath);
        }
        std::string stem = directory + separator + uuid + "_" + thread;
        file->final_path = stem + extension;
        file->temporary_path = stem + TEMPORARY_EXTENSION;
    }
    OutputFile& result = *files.emplace(key, std::move(file)).first->second;
    try {
        result.handle = fileSystem.openFile(result.temporary_path, OPEN_WRITE | OPEN_CREATE_TRUNCATE,
                                            FileLockType::LOCK_WRITE);
    } catch (...) {
        files.erase(key);
        throw;
    }
    if (created) {
        created(result);
    }
    return result;
}

void OutputFileSet::write(OutputFile& file, const void* data, uint64_t count) {
    std::lock_guard<std::mutex> guard(file.lock);
    fileSystem.writeAll(*file.handle, data, count);
    file.written += count;
    if (file.written - file.syncStarted >= EARLY_SYNC_STEP) {
        fileSystem.startSync(*file.handle, file.syncStarted, file.written - file.syncStarted);
        file.syncStarted = file.written;
    }
}

bool OutputFileSet::empty() {
    std::lock_guard<std::mutex> guard(filesLock);
    return files.empty();
}

void OutputFileSet::syncAndClose(OutputFile& file) {
    if (file.handle) {
        fileSystem.fileSync(*file.handle);
        file.handle->close();
        file.handle.reset();
    } else {
        auto handle = fileSystem.openFile(file.temporary_path, OPEN_READ);
        fileSystem.fileSync(*handle);
    }
}

int64_t OutputFileSet::appendToTarget(OutputFile& file) {
    auto output = fileSystem.openFile(target, OPEN_WRITE | OPEN_APPEND, FileLockType::LOCK_WRITE);
    int64_t oldSize = fileSystem.getFileSize(*output);
    try {
        auto input = fileSystem.openFile(file.temporary_path, OPEN_READ, FileLockType::LOCK_READ);
        uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(*input), 0));
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[APPEND_COPY_SIZE]);
        for (uint64_t offset = file.header_bytes; offset < size;) {
            uint64_t count = std::min(APPEND_COPY_SIZE, size - offset);
            fileSystem.read(*input, buffer.get(), static_cast<int64_t>(count), offset);
            fileSystem.writeAll(*output, buffer.get(), count);
            offset += count;
        }
        fileSystem.fileSync(*output);
    } catch (...) {
        if (oldSize >= 0) {
            try {
                fileSystem.truncate(*output, oldSize);
            } catch (...) {
            }
        }
        throw;
    }
    output->close();
    fileSystem.removeFile(file.temporary_path);
    return oldSize;
}

void OutputFileSet::prepare() {
    if (prepared) {
        return;
    }
    try {
        for (auto& entry : files) {
            syncAndClose(*entry.second);
        }
    } catch (...) {
        discard();
        throw;
    }
    prepared = true;
}

void OutputFileSet::place(bool keepReplaced) {
    prepare();
    try {
        if (overwrite && !singleFile) {
            earlier = listEarlierOutput();
        }
        for (auto& entry : files) {
            OutputFile& file = *entry.second;
            if (singleFile && !overwrite && fileSystem.fileExists(target)) {
                appendedFrom = appendToTarget(file);
                continue;
            }
            // A link that leads nowhere is replaced too, and must come back as it was.
            if (singleFile && keepReplaced &&
                (fileSystem.fileExists(file.final_path) || fileSystem.isLink(file.final_path))) {
                const std::string& temporary = file.temporary_path;
                std::string aside =
                    temporary.substr(0, temporary.size() - std::string(TEMPORARY_EXTENSION).size()) + REPLACED_EXTENSION;
                fileSystem.moveFile(file.final_path, aside);
                replaced.emplace_back(file.final_path, std::move(aside));
            }
            fileSystem.moveFile(file.temporary_path, file.final_path);
            placed.push_back(file.final_path);
        }
    } catch (...) {
        discard();
        throw;
    }
}

void OutputFileSet::finish() {
    // The new output is in place: from here on a failure must not take it away again.
    committed = true;
    for (auto& [finalPath, aside] : replaced) {
        // Left behind, it is a stray file beside the output, not a fault of the output.
        try {
            fileSystem.removeFile(aside);
        } catch (...) {
        }
    }
    replaced.clear();
    for (auto& path : earlier) {
        // Another pass of the request that overwrote the same directory, finished before this one, listed and
        // removed it too.
        if (fileSystem.fileExists(path)) {
            fileSystem.removeFile(path);
        }
    }
    earlier.clear();
}

void OutputFileSet::commit() {
    place(false);
    finish();
}

std::vector<std::string> OutputFileSet::listEarlierOutput() {
    std::string separator = fileSystem.getFileSeparator();
    std::set<std::string> directories{target};
    for (auto& entry : files) {
        const std::string& path = entry.second->final_path;
        // Every level between the output directory and the file: partition directories of this pass.
        for (auto slash = path.rfind(separator); slash != std::string::npos && slash > target.size();
             slash = path.rfind(separator, slash - 1)) {
            directories.insert(path.substr(0, slash));
        }
    }
    std::vector<std::string> earlier;
    for (auto& directory : directories) {
        fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
            if (!isDirectory && isOutputFileName(name, extension)) {
                earlier.push_back(FileSystem::joinPath(directory, name));
            }
        });
    }
    return earlier;
}

void OutputFileSet::discard() noexcept {
    for (auto& entry : files) {
        OutputFile& file = *entry.second;
        if (file.handle) {
            file.handle->close();
        }
        quietly([&] {
            if (fileSystem.fileExists(file.temporary_path)) {
                fileSystem.removeFile(file.temporary_path);
            }
        });
    }
    for (auto& path : placed) {
        quietly([&] { fileSystem.removeFile(path); });
    }
    placed.clear();
    for (auto& [finalPath, aside] : replaced) {
        quietly([&] { fileSystem.moveFile(aside, finalPath); });
    }
    replaced.clear();
    if (appendedFrom >= 0) {
        quietly([&] {
            auto output = fileSystem.openFile(target, OPEN_WRITE, FileLockType::LOCK_WRITE);
            fileSystem.truncate(*output, appendedFrom);
        });
        appendedFrom = -1;
    }
    // Only directories this pass made, the deepest first. One that still holds another set's files is left to the
    // request, which removes it once that set is taken back too.
    for (auto directory = createdDirectories.rbegin(); directory != createdDirectories.rend(); ++directory) {
        try {
            fileSystem.removeFile(*directory);
        } catch (...) {
            if (left) {
                left->add(fileSystem, *directory);
            }
        }
    }
    createdDirectories.clear();
}

void MadeDirectories::add(FileSystem& fileSystem, const std::string& directory) noexcept {
    std::lock_guard<std::mutex> guard(lock);
    quietly([&] { directories.emplace_back(&fileSystem, directory); });
}

void MadeDirectories::removeAll() noexcept {
    std::vector<std::pair<FileSystem*, std::string>> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(directories);
    }
    // Children before their parents, whichever set made them. The longer path goes first, which is the child's
    // where both are spelled alike; a folder named two ways ("./g", "/abs/g") can still come before its child, so
    // rounds go on while one removes something.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (bool removed = true; removed && !taken.empty();) {
        removed = false;
        std::vector<std::pair<FileSystem*, std::string>> kept;
        for (auto& entry : taken) {
            auto& [fileSystem, directory] = entry;
            bool gone = false;
            quietly([&] {
                if (fileSystem->directoryExists(directory)) {
                    fileSystem->removeFile(directory);
                    removed = true;
                }
                gone = true;
            });
            if (!gone) {
                quietly([&] { kept.push_back(std::move(entry)); });
            }
        }
        taken.swap(kept);
    }
}

void MadeDirectories::forget() noexcept {
    std::lock_guard<std::mutex> guard(lock);
    directories.clear();
}

} // namespace zelkor
