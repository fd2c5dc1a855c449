// Output files written under hidden names, one set per write, with the earlier output each replaces or joins, and the
// locks their placing holds.
#include "storage/files/output_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "storage/files/input_files.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/leftover_files.hpp"
#include "storage/files/output_files_internal.hpp"
#include "storage/files/placing_journal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using namespace output_files;

namespace {

// Numbers the sets in the order they are made.
std::atomic<uint64_t> nextSequence{0};
// Written bytes are handed on to the device in steps of this size while a pass still writes.
constexpr uint64_t EARLY_SYNC_STEP = uint64_t(4) << 20;
// A folder output of more files than descriptors allow (a partition a day over years, or many partitioned outputs in
// one request) closes files between writes once it has this many and fewer than twice FREE_DESCRIPTORS_KEPT
// descriptors are free; each time the quarter written longest ago.
constexpr uint64_t FEWEST_FILES_TO_CLOSE = 4;
constexpr uint64_t FREE_DESCRIPTORS_KEPT = 32;
// A probe that finds descriptors for FILES_PER_PROBE more files besides those kept free is good for the next
// FILES_PER_PROBE files the process's output sets open, whichever set opens them: however they share them out, the
// kept ones are still free then, with as many again left for the rest of the process's opens meanwhile. The probe
// finds the lowest free descriptor, which counts those open only while few are open above it: holes below open
// ones are what a set's closes between writes leave, so no probe is good for more than one file while a set that
// closed some lives.
constexpr uint64_t FILES_PER_PROBE = 64;
// The files every output set of the process has opened, new or again; the sets that closed files between writes.
std::atomic<uint64_t> outputFilesOpened{0};
std::atomic<uint64_t> setsThatClosedFiles{0};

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
      singleFile(singleFile), overwrite(overwrite), sequence(nextSequence.fetch_add(1, std::memory_order_relaxed)) {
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
    if (closedSome) {
        setsThatClosedFiles.fetch_sub(1, std::memory_order_relaxed);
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
    if (isPlacingJournalName(name)) {
        return true;
    }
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

bool OutputFileSet::isPlacingJournalName(const std::string& name) {
    // Every record's name begins so: the other names of a listed folder, nearly all of them, stop at this compare.
    static constexpr std::string_view RECORDS = ".zelkordb-";
    static_assert(std::string_view(PlacingJournal::PREFIX).starts_with(RECORDS) &&
                  std::string_view(KilledRows::PREFIX).starts_with(RECORDS));
    if (name.compare(0, RECORDS.size(), RECORDS) != 0) {
        return false;
    }
    return name == PlacingJournal::NAME || name == KilledRows::NAME ||
           placing_text::recordUser(PlacingJournal::PREFIX, name) != UINT64_MAX ||
           placing_text::recordUser(KilledRows::PREFIX, name) != UINT64_MAX;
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

void OutputFileSet::refuseUnwritableFolder(const std::string& folder) {
    // The open of the hidden file would fail under a name the user never gave, even where the file itself may
    // be written.
    const int error = fileSystem.directoryWriteError(folder);
    if (error != EACCES && error != EPERM && error != EROFS) {
        return;
    }
    std::string message = "Could not write file \"" + target + "\": the folder \"" + folder + "\" is not writable (" +
                          std::strerror(error) + ")";
    message += singleFile ? "; the engine writes the rows beside the file first" : "; the engine writes the rows there";
    if (placementDirectory() == folder) {
        message += ", and keeps its placing journal there";
    }
    ErrorHandler::errorGeneric(message);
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
    // Where a single file's hidden file is made.
    std::string folder;
    if (singleFile) {
        auto slash = target.rfind(separator);
        if (slash != std::string::npos && slash != 0) {
            createDirectory(target.substr(0, slash));
        }
        file->final_path = target;
        // Hidden beside the file: ".<name without extension>.<uuid>.tmp". An append through a link is placed in
        // the directory of the file the link leads to, whose journal names the rows' file beside it.
        const std::string beside = !overwrite && fileSystem.isLink(target) ? fileSystem.resolvePath(target) : target;
        slash = beside.rfind(separator);
        folder = slash == std::string::npos ? "." : beside.substr(0, slash == 0 ? 1 : slash);
        const uint64_t nameStart = slash == std::string::npos ? 0 : slash + separator.size();
        const uint64_t stemEnd = endsWith(beside, extension) ? beside.size() - extension.size() : beside.size();
        file->temporary_path = beside.substr(0, nameStart) +
                               hiddenSingleFileName(beside.substr(0, nameStart),
                                                    beside.substr(nameStart, stemEnd - nameStart), uuid);
    } else {
        std::string levelPath = target;
        createDirectory(levelPath);
        for (auto& level : levels) {
            levelPath += separator + level;
            createDirectory(levelPath);
        }
        folder = directory;
        std::string name = uuid + "_" + thread;
        file->final_path = directory + separator + name + extension;
        file->temporary_path = directory + separator + "." + name + TEMPORARY_EXTENSION;
    }
    if (files.size() >= FEWEST_FILES_TO_CLOSE && descriptorsShort()) {
        closeIdleFiles(nullptr);
    }
    outputFilesOpened.fetch_add(1, std::memory_order_relaxed);
    OutputFile& result = *files.emplace(key, std::move(file)).first->second;
    result.lastUse = useTicks.fetch_add(1, std::memory_order_relaxed);
    result.ownerOnly = singleFile && !overwrite;
    try {
        if (singleFile) {
            result.handle = fileSystem.tryOpenUnnamedFile(folder, result.ownerOnly);
            result.unnamed = result.handle != nullptr;
            namedBeforePlacing = namedBeforePlacing || !result.unnamed;
        }
        if (!result.handle) {
            try {
                // Unreported until the folder is looked at: a folder the user may not write is named, not the
                // hidden file. Asked only once an open fails, so each new file costs no call more.
                UnreportedErrors quiet;
                result.handle = fileSystem.openFile(
                    result.temporary_path,
                    OPEN_WRITE | OPEN_CREATE_TRUNCATE | (result.ownerOnly ? OPEN_OWNER_ONLY : FileOpenFlags(0)),
                    FileLockType::LOCK_WRITE);
            } catch (const GenericException& failed) {
                refuseUnwritableFolder(folder);
                ErrorHandler::errorGeneric(failed.what());
            }
        }
        // A write or sync that fails is reported under the name the user will see, not the hidden one.
        result.handle->path = result.final_path;
    } catch (...) {
        // The file may exist though its handle could not be made.
        if (result.handle) {
            result.handle->close();
        }
        if (!result.unnamed) {
            fileSystem.tryRemoveFile(result.temporary_path);
        }
        files.erase(key);
        throw;
    }
    if (created) {
        created(result);
    }
    return result;
}

bool OutputFileSet::descriptorsShort() {
    // Each set probes at its first need, so a request sees the limit as it is now.
    const uint64_t opened = outputFilesOpened.load(std::memory_order_relaxed);
    const bool holes = setsThatClosedFiles.load(std::memory_order_relaxed) != 0;
    if (spareProbed && !holes && opened - openedAtProbe < FILES_PER_PROBE) {
        return false;
    }
    spareProbed = !holes && fileSystem.canHoldFiles(FREE_DESCRIPTORS_KEPT + FILES_PER_PROBE);
    openedAtProbe = opened;
    return !spareProbed && !fileSystem.canHoldFiles(FREE_DESCRIPTORS_KEPT);
}

void OutputFileSet::closeIdleFiles(const OutputFile* writing) {
    // Only a folder output's files, each its own thread's: a single file's writes go on while it is placed. A
    // closed file is no longer locked: another writer's sweep takes it for a killed writer's once it is unchanged for
    // six hours, and its next write then fails, naming it.
    if (singleFile) {
        return;
    }
    // The ticks are read once: other tasks' writes move them while the files are ordered.
    std::vector<std::pair<uint64_t, OutputFile*>> open;
    for (auto& entry : files) {
        OutputFile* file = entry.second.get();
        if (file != writing && file->handle) {
            open.emplace_back(file->lastUse.load(std::memory_order_relaxed), file);
        }
    }
    const uint64_t count = open.size() / 4;
    if (count == 0) {
        return;
    }
    std::nth_element(open.begin(), open.begin() + static_cast<int64_t>(count - 1), open.end());
    for (uint64_t i = 0; i < count; i++) {
        OutputFile& file = *open[i].second;
        // A file being written is passed over: its writer holds its lock, and this lock after it would invert the
        // order write() takes them in.
        if (!file.lock.try_lock()) {
            continue;
        }
        std::lock_guard<std::mutex> guard(file.lock, std::adopt_lock);
        // Where the file system cannot tell a file again, it stays open.
        if (fileSystem.identify(*file.handle, file.closedAs)) {
            file.handle.reset();
            if (!closedSome) {
                setsThatClosedFiles.fetch_add(1, std::memory_order_relaxed);
            }
            closedSome = true;
        }
    }
}

void OutputFileSet::reopen(OutputFile& file) {
    outputFilesOpened.fetch_add(1, std::memory_order_relaxed);
    auto handle = fileSystem.openFile(file.temporary_path, OPEN_WRITE | OPEN_APPEND | OPEN_NO_FOLLOW,
                                      FileLockType::LOCK_WRITE);
    FileIdentity now;
    if (!fileSystem.identify(*handle, now) || !now.sameFile(file.closedAs) || now.size != file.closedAs.size) {
        ErrorHandler::errorGeneric("Could not write file \"" + file.final_path + "\": its hidden file \"" +
                                   file.temporary_path + "\" was replaced or changed while the rows were written");
    }
    handle->path = file.final_path;
    file.handle = std::move(handle);
}

void OutputFileSet::write(OutputFile& file, const void* data, uint64_t count) {
    std::lock_guard<std::mutex> guard(file.lock);
    if (!file.handle) {
        std::lock_guard<std::mutex> filesGuard(filesLock);
        if (!fileSystem.canHoldFiles(FREE_DESCRIPTORS_KEPT)) {
            closeIdleFiles(&file);
        }
        reopen(file);
    }
    file.lastUse = useTicks.fetch_add(1, std::memory_order_relaxed);
    fileSystem.writeAll(*file.handle, data, count);
    file.written += count;
    if (singleFile && !overwrite) {
        // The run goes on while it stays within a copy block.
        const uint64_t runs = file.pieceEnds.size();
        const uint64_t runStart = runs < 2 ? 0 : file.pieceEnds[runs - 2];
        if (runs > 0 && file.written - runStart <= APPEND_COPY_SIZE) {
            file.pieceEnds.back() = file.written;
        } else {
            file.pieceEnds.push_back(file.written);
        }
        const uint64_t last = file.pieceEnds.size() < 2 ? 0 : file.pieceEnds[file.pieceEnds.size() - 2];
        file.largestPiece = std::max(file.largestPiece, file.written - last);
    }
    if (file.written - file.syncStarted >= EARLY_SYNC_STEP) {
        fileSystem.startSync(*file.handle, file.syncStarted, file.written - file.syncStarted);
        file.syncStarted = file.written;
    }
}

bool OutputFileSet::deferFileOfNoRows(std::string text) {
    if (!singleFile || overwrite) {
        return false;
    }
    textOfNoRows = std::move(text);
    deferredNoRows = true;
    return true;
}

void OutputFileSet::makeDeferredFile() {
    // Decided under the locks, as the placing decides between an append in place and a new file: the file may have
    // gone since the rows were written, by the user or a take-back.
    if (!deferredNoRows || !files.empty() || fileSystem.fileExists(target)) {
        return;
    }
    getFile({}, [&](OutputFile& file) {
        fileSystem.writeAll(*file.handle, textOfNoRows.data(), textOfNoRows.size());
        file.header_bytes = textOfNoRows.size();
    });
}

bool OutputFileSet::empty() {
    std::lock_guard<std::mutex> guard(filesLock);
    return files.empty();
}

void OutputFileSet::syncFile(OutputFile& file, bool keepLocked, bool sync) {
    if (!file.handle) {
        reopen(file);
    }
    if (sync) {
        fileSystem.fileSync(*file.handle);
    }
    if (!keepLocked) {
        // Closed, it needs its name; named before the placing's journal, a kill leaves it for a later look.
        const int error = nameFile(fileSystem, file);
        if (error != 0) {
            ErrorHandler::errorGeneric("Could not write file \"" + file.final_path + "\":" + std::strerror(error) +
                                       " (the request's output is not written)");
        }
        namedBeforePlacing = true;
        file.handle.reset();
    }
}

int OutputFileSet::nameFile(FileSystem& fileSystem, OutputFile& file) {
    if (!file.unnamed) {
        return 0;
    }
    const int error = fileSystem.tryNameFile(*file.handle, file.temporary_path);
    file.unnamed = error != 0;
    return error;
}

void OutputFileSet::prepare() {
    if (prepared) {
        return;
    }
    // Kept open and locked until placed: by the lock a later writer there tells them from a killed writer's. Closed
    // only where descriptors run short, as the open files of a request's sets add up.
    // A set that closed files between writes had descriptors run short already; the free ones it counts now may be
    // those its own closes left.
    const bool keepLocked = !closedSome && fileSystem.canHoldFiles(files.size());
    // An append's rows are copied onto the file and synced there; where they become the file instead, the placing
    // syncs them then.
    const bool copiedOnly = singleFile && !overwrite;
    try {
        for (auto& entry : files) {
            syncFile(*entry.second, keepLocked, !copiedOnly);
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

const std::vector<std::string>& OutputFileSet::placementLocks() const {
    if (!locksFound) {
        locksFound = findPlacementLocks();
    }
    return *locksFound;
}

std::vector<std::string> OutputFileSet::findPlacementLocks() const {
    const std::string directory = placementDirectory();
    if (singleFile) {
        return {directory};
    }
    const std::string separator = fileSystem.getFileSeparator();
    std::vector<std::string> locks = withPartitionLevels(separator, directory);
    const std::string resolved = fileSystem.resolvePath(directory);
    if (resolved != directory) {
        for (std::string& level : withPartitionLevels(separator, resolved)) {
            locks.push_back(std::move(level));
        }
    }
    // Levels below the target that are links, each once: a partitioned output's files sit a few levels deep.
    std::set<std::string> looked;
    for (const auto& entry : files) {
        const std::string& path = entry.second->final_path;
        for (auto slash = path.find(separator, target.size() + separator.size()); slash != std::string::npos;
             slash = path.find(separator, slash + separator.size())) {
            std::string level = path.substr(0, slash);
            if (looked.insert(level).second && fileSystem.isLink(level)) {
                locks.push_back(fileSystem.resolvePath(level));
            }
        }
    }
    return locks;
}

void OutputFileSet::findEarlierOutput() {
    if (overwrite && !singleFile && !listed) {
        earlier = listEarlierOutput();
    }
    listed = true;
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
    journalsBelow.clear();
    leftovers.clear();
    // In the target, a folder output's hidden files are its writers' unless it is itself a partition level, whose
    // folder output files the writer of the folder above places under that folder's lock; a single file's there are
    // its writers'. Below, a level's folder output files are this folder's writers'; a single file's there are placed
    // under that level's own lock.
    const std::string separator = fileSystem.getFileSeparator();
    const auto slash = target.rfind(separator);
    const bool folderFormsInTarget =
        !LeftoverFiles::isPartitionLevel(slash == std::string::npos ? target : target.substr(slash + separator.size()));
    // Each directory with whether it was reached through a link, where no hidden file is this folder's writers'.
    std::vector<std::pair<std::string, bool>> directories{{target, false}};
    while (!directories.empty()) {
        const std::string directory = std::move(directories.back().first);
        const bool throughLink = directories.back().second;
        directories.pop_back();
        const bool below = directory != target;
        fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
            std::string path = FileSystem::joinPath(directory, name);
            if (!isDirectory) {
                if (isOutputFileName(name, extension)) {
                    earlier.push_back(std::move(path));
                } else if (!throughLink && LeftoverFiles::mayBeLeftover(name, below || folderFormsInTarget, !below)) {
                    leftovers.push_back(std::move(path));
                }
            } else if (isPartitionDirectoryName(name)) {
                // Only the writer's own partition levels, and through a link only where this pass writes its new
                // files: what an overwrite removes lies below the output directory, or where its new output goes. A
                // level behind a link is read as part of the folder all the same, so its journal is looked for.
                const bool link = fileSystem.isLink(path);
                if (!link || writesThrough(path)) {
                    directories.emplace_back(std::move(path), throughLink || link);
                } else {
                    findJournalBelow(path);
                }
            }
        });
        if (below) {
            findJournalBelow(directory);
        }
    }
    return earlier;
}

void OutputFileSet::findJournalBelow(const std::string& directory) {
    // Whatever stands at the journal's name, as a read of the level meets it: a listing leaves a dangling link out.
    FileIdentity found;
    if (ownJournal.empty()) {
        ownJournal = PlacingJournal::ownName();
    }
    if (!fileSystem.identify(FileSystem::joinPath(directory, ownJournal), found) &&
        !fileSystem.identify(FileSystem::joinPath(directory, PlacingJournal::NAME), found)) {
        return;
    }
    const auto kept = journalsKeptBelow.find(directory);
    if (kept == journalsKeptBelow.end() || !kept->second.sameFile(found) || kept->second.size != found.size ||
        kept->second.modified != found.modified) {
        journalsBelow.push_back(directory);
    }
}

void OutputFileSet::discard() noexcept {
    for (auto& entry : files) {
        OutputFile& file = *entry.second;
        if (file.handle) {
            file.handle->close();
        }
        if (!file.unnamed) {
            fileSystem.tryRemoveFile(file.temporary_path);
        }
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

void OutputFileSet::placeUnderLocks(const std::vector<OutputFileSet*>& sets,
                                    const std::vector<std::string>& directories) {
    if (sets.empty()) {
        return;
    }
    FileSystem& fileSystem = sets.front()->fileSystem;
    // Where descriptors ran short while the rows were written, the placing needs some of its own (a lock and a journal
    // a folder): the prepared sets' files, synced already, let their locks go now, as prepare lets them go then.
    if (std::any_of(sets.begin(), sets.end(), [](const OutputFileSet* set) { return set->closedSome; })) {
        for (OutputFileSet* set : sets) {
            for (auto& entry : set->files) {
                // A file without a name is named first, as prepare names one it closes: closed, it would be gone.
                OutputFile& file = *entry.second;
                if (set->prepared && OutputFileSet::nameFile(fileSystem, file) == 0) {
                    set->namedBeforePlacing = set->namedBeforePlacing || set->singleFile;
                    file.handle.reset();
                }
            }
        }
    }
    // Into a partition level an append places files beside what a placing cut short there left: taken back first.
    // Known by its journal alone, so that an append lists no folder.
    std::set<std::string> looked;
    for (OutputFileSet* set : sets) {
        if (set->singleFile || set->overwrite) {
            continue;
        }
        const std::string separator = set->fileSystem.getFileSeparator();
        for (const auto& entry : set->files) {
            const std::string& path = entry.second->final_path;
            for (auto slash = path.find(separator, set->target.size() + separator.size()); slash != std::string::npos;
                 slash = path.find(separator, slash + separator.size())) {
                std::string level = path.substr(0, slash);
                if (looked.insert(level).second && PlacingJournal::standsIn(set->fileSystem, level)) {
                    takeBackPlacingsAround(set->fileSystem, level);
                }
            }
        }
    }
    // The turn of the file last waited for: new reads of it wait while the placing starts again (waitForFileTurn).
    std::unique_ptr<FileHandle> turn;
    while (true) {
        std::vector<std::string> below;
        std::unique_ptr<FileLockBusy> busy;
        std::unique_ptr<MarkedFile> marked;
        {
            const auto locks = fileSystem.lockDirectories(directories);
            // Gone before the locks: the names this placing makes and takes out leave the folders' kept listings.
            const placing_text::OwnNameChanges own;
            try {
                placeAll(sets);
                return;
            } catch (PlacingsBelow& found) {
                below = std::move(found.directories);
            } catch (FileLockBusy& held) {
                busy = std::make_unique<FileLockBusy>(std::move(held));
            } catch (MarkedFile& found) {
                marked = std::make_unique<MarkedFile>(std::move(found));
            }
        }
        // A turn is kept only while the placing starts again: settling a mark or taking a placing back below waits
        // for other files, which may be waiting for it.
        if (marked || !below.empty()) {
            turn.reset();
        }
        if (marked && !settleMark(fileSystem, marked->marked, marked->file)) {
            for (OutputFileSet* set : sets) {
                set->marksSettled.insert(marked->marked);
            }
        }
        // A file the request appends to (or a take-back cuts) is held by another: an engine read of it, by some
        // name, or a lock taken outside the engine. Waited for with every lock let go, so that the reader, which may
        // wait for one of these folders' locks, never waits for this request; then the placing starts again.
        if (busy) {
            if (heldByReadsOfThisThread(fileSystem, busy->path)) {
                ErrorHandler::errorGeneric("Could not write file \"" + busy->path + "\": this request still reads it"
                                           " (the request's output is not written)");
            }
            turn.reset();
            turn = fileSystem.waitForFileTurn(busy->path, busy->exclusive);
        }
        // Not under this request's locks: a reader or writer of that folder may hold its lock while it waits for
        // one of them. A journal that stays there (one this user may not remove) leaves a whole output, listed as
        // it is: the next listing passes over it while it is the same file. Any other journal found then (one a
        // writer killed meanwhile left, there or in another level) is taken back as this one was, so the loop ends
        // once no placing is cut short below.
        for (const std::string& directory : below) {
            takeBackPlacingsAround(fileSystem, directory);
            FileIdentity left;
            const bool stays = fileSystem.identify(FileSystem::joinPath(directory, PlacingJournal::ownName()), left) ||
                               fileSystem.identify(FileSystem::joinPath(directory, PlacingJournal::NAME), left);
            for (OutputFileSet* set : sets) {
                if (stays) {
                    set->journalsKeptBelow[directory] = left;
                } else {
                    set->journalsKeptBelow.erase(directory);
                }
            }
        }
        for (OutputFileSet* set : sets) {
            set->listed = false;
            set->earlier.clear();
        }
    }
}

void OutputFileSet::commit() { placeUnderLocks({this}, placementLocks()); }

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
