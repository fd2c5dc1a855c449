#include "storage/output_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

constexpr uint64_t UUID_LENGTH = 36;

// Whether the 36 bytes at `at` are a UUID as StringUtils::getUUID writes it (lower-case hexadecimal).
bool isUuidAt(const std::string& text, uint64_t at) {
    if (text.size() < at + UUID_LENGTH) {
        return false;
    }
    for (uint64_t i = 0; i < UUID_LENGTH; i++) {
        char c = text[at + i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Whether a directory name has the form of a partition level, "<name>=<value>".
bool isPartitionDirectoryName(const std::string& name) {
    const auto equals = name.find('=');
    return equals != std::string::npos && equals > 0;
}

// Whether text[from, to) is one or more decimal digits.
bool allDigits(const std::string& text, uint64_t from, uint64_t to) {
    if (from >= to) {
        return false;
    }
    for (uint64_t i = from; i < to; i++) {
        if (!StringUtils::characterIsDigit(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

OutputFileSet::OutputFileSet(FileSystem& fileSystem, const std::string& path, std::string extension, bool singleFile,
                             bool overwrite, MadeDirectories* left)
    : fileSystem(fileSystem), left(left), target(FileSystem::expandPath(path)), extension(std::move(extension)),
      singleFile(singleFile), overwrite(overwrite) {
    if (singleFile && !endsWith(target, this->extension)) {
        target += this->extension;
    }
    refuseIrregularTarget();
}

void OutputFileSet::refuseIrregularTarget() {
    if (!singleFile) {
        return;
    }
    // A FIFO or a device would block the write until a reader comes, or take the rows away; a move onto it
    // would replace the node itself. Refused as an input of that kind is.
    switch (fileSystem.getPathType(target)) {
    case FileType::FILE_FIFO:
    case FileType::FILE_SOCKET:
    case FileType::FILE_BLOCK_DEVICE:
    case FileType::FILE_CHARACTER_DEVICE:
        ErrorHandler::errorGeneric("Cannot open file \"" + target + "\": not a regular file");
    default:
        break;
    }
}

std::string OutputFileSet::hiddenSingleFileName(const std::string& directory, const std::string& stem,
                                                const std::string& uuid) {
    // ".<stem>.<uuid>.tmp", the stem cut short (at the start of a character) where the whole would be longer
    // than the directory takes: a target whose name fits gets a hidden name that fits.
    const uint64_t fixed = 2 + uuid.size() + std::string(TEMPORARY_EXTENSION).size();
    uint64_t kept = stem.size();
    const uint64_t longest = fileSystem.maximumNameLength(directory.empty() ? "." : directory);
    if (fixed + kept > longest) {
        kept = longest > fixed ? longest - fixed : 0;
        while (kept > 0 && (static_cast<unsigned char>(stem[kept]) & 0xC0) == 0x80) {
            kept--;
        }
    }
    return "." + stem.substr(0, kept) + "." + uuid + TEMPORARY_EXTENSION;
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
    if (name.size() < UUID_LENGTH + 2 + extension.size() || !endsWith(name, extension) || name[UUID_LENGTH] != '_') {
        return false;
    }
    return isUuidAt(name, 0) && allDigits(name, UUID_LENGTH + 1, name.size() - extension.size());
}

bool OutputFileSet::isTemporaryName(const std::string& name) {
    if (name.empty() || name[0] != '.' || !(endsWith(name, TEMPORARY_EXTENSION) || endsWith(name, REPLACED_EXTENSION))) {
        return false;
    }
    // Both extensions are four bytes long.
    const uint64_t stemEnd = name.size() - 4;
    // ".<uuid>_<digits>": a file of a directory's output.
    if (stemEnd > 1 + UUID_LENGTH + 1 && name[1 + UUID_LENGTH] == '_' && isUuidAt(name, 1) &&
        allDigits(name, 2 + UUID_LENGTH, stemEnd)) {
        return true;
    }
    // ".<name>.<uuid>": a single file's, or an earlier file set aside.
    return stemEnd >= 2 + UUID_LENGTH && name[stemEnd - UUID_LENGTH - 1] == '.' && isUuidAt(name, stemEnd - UUID_LENGTH);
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
        // Hidden beside the file: ".<name without extension>.<uuid>.tmp".
        const uint64_t nameStart = slash == std::string::npos ? 0 : slash + separator.size();
        file->temporary_path =
            target.substr(0, nameStart) +
            hiddenSingleFileName(target.substr(0, nameStart),
                                 target.substr(nameStart, target.size() - extension.size() - nameStart), uuid);
    } else {
        std::string levelPath = target;
        createDirectory(levelPath);
        for (auto& level : levels) {
            levelPath += separator + level;
            createDirectory(levelPath);
        }
        std::string name = uuid + "_" + thread;
        file->final_path = directory + separator + name + extension;
        file->temporary_path = directory + separator + "." + name + TEMPORARY_EXTENSION;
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
        // A file whose last line has no line break (as editors leave it) would take the first row into that
        // line.
        const uint64_t separatorSize = appendSeparator.size();
        if (separatorSize > 0 && oldSize > 0) {
            bool ended = static_cast<uint64_t>(oldSize) >= separatorSize;
            if (ended) {
                // A file this user may write but not read (a drop box) is appended to as it is.
                std::string last(separatorSize, '\0');
                ended = fileSystem.tryReadAt(target, last.data(), separatorSize,
                                             static_cast<uint64_t>(oldSize) - separatorSize) != 0 ||
                        last == appendSeparator;
            }
            if (!ended) {
                fileSystem.writeAll(*output, appendSeparator.data(), separatorSize);
            }
        }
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

std::string OutputFileSet::placementDirectory() const {
    if (!singleFile) {
        return target;
    }
    const std::string separator = fileSystem.getFileSeparator();
    // An append goes into the file a link leads to: its writers take turns in that file's directory, however
    // each names the file. An overwrite replaces the link itself, in the link's directory.
    const std::string target = !overwrite && fileSystem.isLink(this->target) ? fileSystem.resolvePath(this->target)
                                                                             : this->target;
    const auto slash = target.rfind(separator);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? separator : target.substr(0, slash);
}

void OutputFileSet::findEarlierOutput() {
    if (overwrite && !singleFile && !listed) {
        earlier = listEarlierOutput();
    }
    listed = true;
}

void OutputFileSet::place(bool keepReplaced) {
    prepare();
    try {
        refuseIrregularTarget();
        findEarlierOutput();
        setEarlierAside();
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

void OutputFileSet::setEarlierAside() {
    const std::string separator = fileSystem.getFileSeparator();
    const std::string pass = StringUtils::getUUID();
    for (const std::string& path : earlier) {
        // Set aside already by another set of the request that overwrote the same directory.
        if (!fileSystem.fileExists(path) && !fileSystem.isLink(path)) {
            continue;
        }
        const auto slash = path.rfind(separator);
        const uint64_t nameStart = slash == std::string::npos ? 0 : slash + separator.size();
        std::string aside = path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + pass + REPLACED_EXTENSION;
        // Before any new file is in place: an earlier file that cannot go (a sticky directory of another user's
        // files, a directory without write permission) leaves the request with nothing written.
        const int error = fileSystem.tryMoveFile(path, aside);
        if (error != 0) {
            ErrorHandler::errorGeneric("Could not replace the earlier output \"" + path + "\":" + std::strerror(error) +
                                       " (the request's output is not written)");
        }
        replaced.emplace_back(path, std::move(aside));
    }
}

void OutputFileSet::finish() noexcept {
    // The new output is in place: from here on a failure must not take it away again.
    committed = true;
    for (auto& [finalPath, aside] : replaced) {
        // Left behind, it is a hidden file beside the output, which no reader takes: a warning, not a failure.
        const int removed = fileSystem.tryRemoveFile(aside);
        if (removed != 0 && removed != ENOENT) {
            log_message("WARNING", "Warning: the earlier output \"%s\" is replaced, but its file could not be removed "
                                   "and stays as \"%s\": %s",
                        finalPath.c_str(), aside.c_str(), std::strerror(removed));
        }
    }
    replaced.clear();
    earlier.clear();
}

void OutputFileSet::commit() {
    auto locks = fileSystem.lockDirectories({placementDirectory()});
    place(false);
    finish();
}

bool OutputFileSet::writesThrough(const std::string& directory) {
    const std::string below = directory + fileSystem.getFileSeparator();
    for (auto& entry : files) {
        const std::string& path = entry.second->final_path;
        if (path.compare(0, below.size(), below) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> OutputFileSet::listEarlierOutput() {
    std::vector<std::string> earlier;
    std::vector<std::string> directories{target};
    while (!directories.empty()) {
        const std::string directory = std::move(directories.back());
        directories.pop_back();
        fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
            std::string path = FileSystem::joinPath(directory, name);
            if (!isDirectory) {
                if (isOutputFileName(name, extension)) {
                    earlier.push_back(std::move(path));
                }
            } else if (isPartitionDirectoryName(name) && (!fileSystem.isLink(path) || writesThrough(path))) {
                // Only the writer's own partition levels, and through a link only where this pass writes its new
                // files: what an overwrite removes lies below the output directory, or where its new output goes.
                directories.push_back(std::move(path));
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
        fileSystem.tryRemoveFile(file.temporary_path);
    }
    for (auto& path : placed) {
        fileSystem.tryRemoveFile(path);
    }
    placed.clear();
    for (auto& [finalPath, aside] : replaced) {
        const int error = fileSystem.tryMoveFile(aside, finalPath);
        if (error != 0) {
            log_message("WARNING", "Warning: the earlier output \"%s\" could not be put back and stays as \"%s\": %s",
                        finalPath.c_str(), aside.c_str(), std::strerror(error));
        }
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
    // request, which removes it once that set is taken back too. Nothing of this is an error to report.
    for (auto directory = createdDirectories.rbegin(); directory != createdDirectories.rend(); ++directory) {
        const int error = fileSystem.tryRemoveDirectory(*directory);
        if (error != 0 && error != ENOENT && left) {
            left->add(fileSystem, *directory);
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
            const int error = fileSystem->tryRemoveDirectory(directory);
            if (error == 0) {
                removed = true;
            } else if (error != ENOENT) {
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
