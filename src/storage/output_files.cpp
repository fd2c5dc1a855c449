#include "storage/output_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "storage/input_files.hpp"
#include "storage/leftover_files.hpp"
#include "storage/placing_journal.hpp"

namespace zelkor {

namespace {

constexpr const char* TEMPORARY_EXTENSION = ".tmp";
// A replaced single file waits under its new file's temporary name with this in place of the extension.
constexpr const char* REPLACED_EXTENSION = ".old";
// Block size of the copy that appends a file onto an existing one.
constexpr uint64_t APPEND_COPY_SIZE = 1 << 20;
// Numbers the sets in the order they are made.
std::atomic<uint64_t> nextSequence{0};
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
    if (name == PlacingJournal::NAME) {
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

bool OutputFileSet::isPlacingJournalName(const std::string& name) { return name == PlacingJournal::NAME; }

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
                          std::strerror(error) + "); the engine writes the rows beside the file first";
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
        refuseUnwritableFolder(slash == std::string::npos ? "." : beside.substr(0, slash == 0 ? 1 : slash));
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
        std::string name = uuid + "_" + thread;
        file->final_path = directory + separator + name + extension;
        file->temporary_path = directory + separator + "." + name + TEMPORARY_EXTENSION;
    }
    OutputFile& result = *files.emplace(key, std::move(file)).first->second;
    try {
        result.handle = fileSystem.openFile(result.temporary_path, OPEN_WRITE | OPEN_CREATE_TRUNCATE,
                                            FileLockType::LOCK_WRITE);
        // A write or sync that fails is reported under the name the user will see, not the hidden one.
        result.handle->path = result.final_path;
    } catch (...) {
        // The file may exist though its handle could not be made.
        if (result.handle) {
            result.handle->close();
        }
        fileSystem.tryRemoveFile(result.temporary_path);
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

bool OutputFileSet::empty() {
    std::lock_guard<std::mutex> guard(filesLock);
    return files.empty();
}

void OutputFileSet::syncFile(OutputFile& file, bool keepLocked, bool sync) {
    if (!file.handle) {
        file.handle = fileSystem.openFile(file.temporary_path, OPEN_WRITE, FileLockType::LOCK_WRITE);
    }
    if (sync) {
        fileSystem.fileSync(*file.handle);
    }
    if (!keepLocked) {
        file.handle.reset();
    }
}

void OutputFileSet::prepare() {
    if (prepared) {
        return;
    }
    // Kept open and locked until placed: by the lock a later writer there tells them from a killed writer's. Closed
    // only where descriptors run short, as the open files of a request's sets add up.
    const bool keepLocked = fileSystem.canHoldFiles(files.size());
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

std::vector<std::string> OutputFileSet::placementLocks() const {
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

namespace {

// Copies bytes [from, its size) of `input` onto the end of `output`, inside the system where it can, else through
// `buffer` of APPEND_COPY_SIZE bytes. Allocates nothing unless a call fails.
void copyOnto(FileSystem& fileSystem, FileHandle& input, uint64_t from, FileHandle& output, uint8_t* buffer) {
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(input), 0));
    if (from >= size || fileSystem.copyRange(input, from, size - from, output)) {
        return;
    }
    for (uint64_t offset = from; offset < size;) {
        const uint64_t count = std::min(APPEND_COPY_SIZE, size - offset);
        fileSystem.read(input, buffer, static_cast<int64_t>(count), offset);
        fileSystem.writeAll(output, buffer, count);
        offset += count;
    }
}

// Appends `separator`, then bytes [from, its size) of `input`, onto the end of `output`, a file another program may
// append to meanwhile: each write, made in append mode, lands whole at the file's end and ends at the end of a row,
// at one of the ends `pieceEnds` gives (counted from `from`), so that the other program's lines and these rows stay
// whole beside each other. `buffer`, of `capacity` bytes, holds the separator and the longest piece. Whether every
// write landed right after the one before (from `expected` on, which moves past each) is kept in `alone`. Allocates
// nothing unless a call fails.
void appendInPieces(FileSystem& fileSystem, FileHandle& input, uint64_t from, const std::vector<uint64_t>& pieceEnds,
                    const std::string& separator, FileHandle& output, uint8_t* buffer, uint64_t capacity,
                    uint64_t& expected, bool& alone) {
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(input), 0));
    uint64_t prefix = separator.size();
    std::memcpy(buffer, separator.data(), prefix);
    uint64_t offset = from;
    for (uint64_t piece = 0; offset < size || prefix > 0; piece++) {
        // Past the recorded pieces (nothing is, as the rows all went through OutputFileSet::write) the rest goes in
        // blocks.
        const uint64_t end = piece < pieceEnds.size() ? std::min(size, from + pieceEnds[piece]) : size;
        const uint64_t count = end > offset ? std::min(end - offset, capacity - prefix) : 0;
        if (count > 0) {
            fileSystem.read(input, buffer + prefix, static_cast<int64_t>(count), offset);
        }
        fileSystem.writeAll(output, buffer, prefix + count);
        const uint64_t landed = fileSystem.seekPosition(output);
        alone = alone && landed == expected + prefix + count;
        expected = landed;
        offset += count;
        prefix = 0;
    }
}

// Whether rows appended to the file at `path`, of `size` bytes, must start with `separator`: the file has bytes
// and does not end with it (as an editor may leave its last line). A file this user may write but not read (a
// drop box) is appended to as it is.
bool needsSeparator(FileSystem& fileSystem, const std::string& path, int64_t size, const std::string& separator) {
    if (separator.empty() || size <= 0) {
        return false;
    }
    if (static_cast<uint64_t>(size) < separator.size()) {
        return true;
    }
    std::string last(separator.size(), '\0');
    return fileSystem.tryReadAt(path, last.data(), separator.size(),
                                static_cast<uint64_t>(size) - separator.size()) == 0 &&
           last != separator;
}

// `hidden` (".<stem>.<uuid>.tmp") with `extension` in place of ".tmp".
std::string besideHidden(const std::string& hidden, const char* extension) {
    return hidden.substr(0, hidden.size() - std::string(TEMPORARY_EXTENSION).size()) + extension;
}

bool existsAt(FileSystem& fileSystem, const std::string& path) {
    return fileSystem.fileExists(path) || fileSystem.isLink(path);
}

// `path` as a name relative to `root`, the directory below which it was made: a placing journal names files
// relative to its own directory.
std::string nameBelow(const std::string& root, const std::string& path) {
    std::string rest;
    if (root == "." && path.compare(0, 2, "./") != 0) {
        rest = path;
    } else {
        const std::string prefix = root == "/" ? root : root + "/";
        if (path.compare(0, prefix.size(), prefix) != 0) {
            ErrorHandler::errorGeneric("Could not place \"" + path + "\": it is not below \"" + root + "\"");
        }
        rest = path.substr(prefix.size());
    }
    std::string name;
    for (char c : rest) {
        if (c != '/' || (!name.empty() && name.back() != '/')) {
            name += c;
        }
    }
    return name;
}

// The directory a single file's writers place it in, as placementDirectory names it.
std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// The placing step of one request. plan makes everything the step needs and may fail while every visible file is
// as it was; run only moves files and, last, appends onto existing files, taking back what it did when a call
// fails; finish removes what was replaced and cannot fail. Each placement directory's journal says what is done
// there, for the next writer or reader should the process be killed in between.
class OutputPlacement {
public:
    OutputPlacement() = default;
    OutputPlacement(const OutputPlacement&) = delete;
    OutputPlacement& operator=(const OutputPlacement&) = delete;
    ~OutputPlacement();

    void plan(const std::vector<OutputFileSet*>& sets);
    void run();
    void finish(const std::vector<OutputFileSet*>& sets) noexcept;

private:
    struct Move {
        FileSystem* fileSystem;
        std::string from;
        std::string to;
        // Where a file at `to` that the move replaces waits until the request is placed; empty when `to` is new.
        std::string kept;
        // Whether `from` is an earlier file set aside, under the hidden name `to`.
        bool earlier = false;
        // The journal of the move's placement directory, and that directory as the move's paths spell it.
        uint64_t journal = 0;
        std::string root;
    };
    // Rows appended onto an existing file: written onto it after every move, with room set aside for them in plan,
    // and truncated back on failure.
    struct InPlaceAppend {
        FileSystem* fileSystem;
        std::unique_ptr<FileHandle> output;
        int64_t sizeBefore = 0;
        // Written first: the file does not end with it.
        std::string separator;
        // Each new file, and where its rows start (past its header).
        std::vector<std::pair<std::unique_ptr<FileHandle>, uint64_t>> inputs;
        // Each input's file of its set, which knows where its rows may be cut.
        std::vector<const OutputFile*> sources;
        // The hidden files of the inputs, relative to the placement directory.
        std::vector<std::string> inputNames;
        // The appended file's name in its directory (that of the file a link leads to).
        std::string name;
        uint64_t journal = 0;
        // The bytes the rows take, set aside once the journal is written: a kill after that gives them back.
        uint64_t reserved = 0;
        bool roomSetAside = false;
        bool started = false;
        // The file is marked as appended to by the engine (FileSystem::beginAppend).
        bool marked = false;
        // Where the rows' writes end so far, and whether each landed right after the one before, from sizeBefore
        // on: only then does the file past sizeBefore hold nothing but the request's rows.
        uint64_t end = 0;
        bool alone = true;
    };

    // A copy buffer of at least `size` bytes (and a copy block).
    uint8_t* copyBuffer(uint64_t size = 0);
    void planSingleFile(const std::vector<OutputFileSet*>& writes);
    // Appends the rows of `file` onto `output`, open at the end of the hidden file `path`.
    void appendRows(FileSystem& fileSystem, const std::string& path, FileHandle& output, const OutputFileSet& set,
                    const OutputFile& file);
    // The journal of the placement directory of `set`, made when it is the first set there.
    uint64_t journalOf(const OutputFileSet& set);
    // Writes every journal, whole, before anything moves.
    void writeJournals(const std::vector<OutputFileSet*>& sets);
    // Takes back the first `count` moves, the last first.
    void undoMoves(uint64_t count) noexcept;
    // Truncates back what the appends wrote (and the room set aside for them).
    void undoAppends() noexcept;

    std::vector<Move> moves;
    std::vector<InPlaceAppend> appends;
    // One per placement directory, by its real path; a journal written and not placed is removed with it, as by
    // then the request's moves are taken back in this process.
    std::vector<std::pair<std::string, PlacingJournal>> journals;
    bool placed = false;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t bufferSize = 0;
};

OutputPlacement::~OutputPlacement() {
    if (placed) {
        return;
    }
    undoAppends();
    for (auto& append : appends) {
        append.output->close();
        for (auto& input : append.inputs) {
            input.first->close();
        }
    }
}

uint8_t* OutputPlacement::copyBuffer(uint64_t size) {
    size = std::max(size, APPEND_COPY_SIZE);
    if (!buffer || bufferSize < size) {
        buffer.reset(new uint8_t[size]);
        bufferSize = size;
    }
    return buffer.get();
}

namespace {

// Raised by a plan that found a placing journal below an overwritten folder, before anything changed.
struct PlacingsBelow {
    std::vector<std::string> directories;
};

} // namespace

uint64_t OutputPlacement::journalOf(const OutputFileSet& set) {
    // One journal per directory, however the sets name it.
    const std::string directory = set.fileSystem.resolvePath(set.placementDirectory());
    for (uint64_t i = 0; i < journals.size(); i++) {
        if (&journals[i].second.getFileSystem() == &set.fileSystem && journals[i].first == directory) {
            return i;
        }
    }
    journals.emplace_back(directory, PlacingJournal(set.fileSystem, directory, set.getTarget()));
    return journals.size() - 1;
}

void OutputPlacement::plan(const std::vector<OutputFileSet*>& given) {
    // In the order of their writers in the request, whatever order their passes ended in.
    std::vector<OutputFileSet*> sets(given);
    std::sort(sets.begin(), sets.end(), [](const OutputFileSet* a, const OutputFileSet* b) {
        return a->order != b->order ? a->order < b->order : a->sequence < b->sequence;
    });
    // A placing that a killed process left in one of the directories is taken back before anything here is
    // listed or measured: in each placement directory, and in the folders above a partition level, whose writers
    // place files in it. Only under the lock the caller holds: without it, the journal may be a live writer's.
    for (OutputFileSet* set : sets) {
        for (const std::string& directory : set->placementLocks()) {
            if (!PlacingJournal::standsIn(set->fileSystem, directory) || !set->fileSystem.directoryLocked(directory)) {
                continue;
            }
            const int error = PlacingJournal::takeBack(set->fileSystem, directory);
            if (error != 0) {
                ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" +
                                           directory + "\":" + std::strerror(error) +
                                           " (the request's output is not written)");
            }
        }
    }
    // Every set's earlier output is listed before anything moves: one set's new files are never another's earlier
    // output.
    std::vector<std::string> journalsBelow;
    for (OutputFileSet* set : sets) {
        // The target may have become a FIFO or a device since the write was bound.
        set->refuseIrregularTarget();
        set->prepare();
        set->findEarlierOutput();
        journalsBelow.insert(journalsBelow.end(), set->journalsBelow.begin(), set->journalsBelow.end());
    }
    // A placing cut short below an overwritten folder is taken back before its files are taken for earlier output:
    // by placeUnderLocks, under that folder's own lock, which a single file's writer there takes alone. Nothing has
    // changed yet.
    if (!journalsBelow.empty()) {
        throw PlacingsBelow{std::move(journalsBelow)};
    }
    LeftoverFiles::removeFor(sets);
    // The earlier files go first, before any new file is in place: one that cannot go (a sticky directory of
    // another user's files, a directory without write permission) fails the request with nothing new visible.
    // Drawn only where an earlier file is set aside: most requests set none aside.
    std::string pass;
    std::set<std::string> setAside;
    for (OutputFileSet* set : sets) {
        FileSystem& fileSystem = set->fileSystem;
        const std::string separator = fileSystem.getFileSeparator();
        const uint64_t journal = journalOf(*set);
        for (const std::string& path : set->earlier) {
            // Two overwrites of one directory list its earlier files twice.
            if (!setAside.insert(path).second || (!fileSystem.fileExists(path) && !fileSystem.isLink(path))) {
                continue;
            }
            const auto slash = path.rfind(separator);
            const uint64_t nameStart = slash == std::string::npos ? 0 : slash + separator.size();
            if (pass.empty()) {
                pass = StringUtils::getUUID();
            }
            moves.push_back({&fileSystem, path,
                             path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + pass + REPLACED_EXTENSION,
                             std::string(), true, journal, set->target});
        }
    }
    std::vector<std::vector<OutputFileSet*>> singleFiles;
    std::map<std::string, uint64_t> singleFileOf;
    for (OutputFileSet* set : sets) {
        if (!set->singleFile) {
            const uint64_t journal = journalOf(*set);
            for (auto& entry : set->files) {
                const OutputFile& file = *entry.second;
                moves.push_back({&set->fileSystem, file.temporary_path, file.final_path, std::string(), false, journal,
                                 set->target});
            }
        } else if (!set->files.empty()) {
            const auto group = singleFileOf.emplace(set->target, singleFiles.size()).first->second;
            if (group == singleFiles.size()) {
                singleFiles.emplace_back();
            }
            singleFiles[group].push_back(set);
        }
    }
    for (const auto& writes : singleFiles) {
        planSingleFile(writes);
    }
    writeJournals(sets);
    for (InPlaceAppend& append : appends) {
        // Before anything changes the file (setting room aside moves its time): a read that listed it before leaves
        // out what it finds past its listed length only where the mark says an engine append placed it.
        append.marked = append.fileSystem->beginAppend(*append.output, append.reserved);
        append.roomSetAside = true;
        const int error = append.fileSystem->tryReserve(*append.output, static_cast<uint64_t>(append.sizeBefore),
                                                        append.reserved);
        if (error != 0) {
            ErrorHandler::errorGeneric("Could not write file \"" + append.output->path + "\":" + std::strerror(error) +
                                       " (the request's output is not written)");
        }
    }
}

void OutputPlacement::planSingleFile(const std::vector<OutputFileSet*>& writes) {
    FileSystem& fileSystem = writes.front()->fileSystem;
    const std::string& target = writes.front()->target;
    if (fileSystem.directoryExists(target)) {
        ErrorHandler::errorGeneric("Could not write file \"" + target + "\":" + std::strerror(EISDIR) +
                                   " (the request's output is not written)");
    }
    // Of two overwrites, the one made last; every append's rows follow its rows.
    const OutputFileSet* decides = nullptr;
    std::vector<const OutputFileSet*> appending;
    for (const OutputFileSet* set : writes) {
        if (set->overwrite) {
            decides = set;
        } else {
            appending.push_back(set);
        }
    }
    auto fileOf = [](const OutputFileSet* set) -> const OutputFile& { return *set->files.begin()->second; };
    const bool exists = existsAt(fileSystem, target);
    if (!decides && fileSystem.fileExists(target)) {
        // Onto the file itself, after every move: nothing else of the request can fail then, and the room the
        // rows take is set aside now. Killed part way, the journal has the file truncated back.
        InPlaceAppend append;
        append.fileSystem = &fileSystem;
        append.journal = journalOf(*appending.front());
        append.output = fileSystem.openFile(target, OPEN_WRITE | OPEN_APPEND, FileLockType::LOCK_WRITE);
        append.sizeBefore = fileSystem.getFileSize(*append.output);
        // The journal names the file in its own directory, that of the file a link leads to, where the rows were
        // written beside it; a link changed since then fails the request before anything moves.
        const std::string resolved = fileSystem.isLink(target) ? fileSystem.resolvePath(target) : target;
        const std::string directory = parentDirectory(resolved);
        append.name = nameBelow(directory, resolved);
        FileIdentity opened, named;
        bool same = !fileSystem.identify(*append.output, opened) ||
                    (fileSystem.identify(resolved, named, true) && opened.sameFile(named));
        for (const OutputFileSet* set : appending) {
            same = same && parentDirectory(fileOf(set).temporary_path) == directory;
            append.inputNames.push_back(nameBelow(directory, fileOf(set).temporary_path));
        }
        if (!same) {
            ErrorHandler::errorGeneric("Could not write file \"" + target + "\": the file it names changed while the "
                                       "rows were written (the request's output is not written)");
        }
        if (needsSeparator(fileSystem, target, append.sizeBefore, appending.front()->appendSeparator)) {
            append.separator = appending.front()->appendSeparator;
        }
        uint64_t rows = append.separator.size();
        uint64_t longest = 0;
        for (const OutputFileSet* set : appending) {
            const OutputFile& file = fileOf(set);
            append.inputs.emplace_back(fileSystem.openFile(file.temporary_path, OPEN_READ), file.header_bytes);
            append.sources.push_back(&file);
            const auto size =
                static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(*append.inputs.back().first), 0));
            rows += size > file.header_bytes ? size - file.header_bytes : 0;
            longest = std::max(longest, file.largestPiece);
        }
        copyBuffer(append.separator.size() + longest);
        append.reserved = rows;
        appends.push_back(std::move(append));
        return;
    }
    // The overwrite's file, or with none (in place of a link that leads nowhere) the first append's, header and
    // all; the other appends' rows go onto it.
    const OutputFileSet* whole = decides ? decides : appending.front();
    const std::string& path = fileOf(whole).temporary_path;
    const uint64_t firstAppended = decides ? 0 : 1;
    // Without an overwrite, the file placed is an append's, whose rows prepare left unsynced.
    if (!decides || !appending.empty()) {
        // Locked already, by the set's own handle.
        auto output = fileSystem.openFile(path, OPEN_WRITE | OPEN_APPEND);
        output->path = target;
        for (uint64_t i = firstAppended; i < appending.size(); i++) {
            appendRows(fileSystem, path, *output, *appending[i], fileOf(appending[i]));
        }
        fileSystem.fileSync(*output);
        output->close();
    }
    moves.push_back({&fileSystem, path, target, exists ? besideHidden(path, REPLACED_EXTENSION) : std::string(), false,
                     journalOf(*whole), whole->placementDirectory()});
}

void OutputPlacement::appendRows(FileSystem& fileSystem, const std::string& path, FileHandle& output,
                                 const OutputFileSet& set, const OutputFile& file) {
    if (needsSeparator(fileSystem, path, fileSystem.getFileSize(output), set.appendSeparator)) {
        fileSystem.writeAll(output, set.appendSeparator.data(), set.appendSeparator.size());
    }
    auto input = fileSystem.openFile(file.temporary_path, OPEN_READ);
    copyOnto(fileSystem, *input, file.header_bytes, output, copyBuffer());
}

void OutputPlacement::writeJournals(const std::vector<OutputFileSet*>& sets) {
    for (const Move& move : moves) {
        PlacingJournal& journal = journals[move.journal].second;
        if (move.earlier) {
            journal.setAside(nameBelow(move.root, move.from), nameBelow(move.root, move.to));
        } else {
            journal.moveIn(nameBelow(move.root, move.from), nameBelow(move.root, move.to),
                           move.kept.empty() ? std::string() : nameBelow(move.root, move.kept));
        }
    }
    for (const InPlaceAppend& append : appends) {
        PlacingJournal& journal = journals[append.journal].second;
        journal.append(append.name, *append.output, static_cast<uint64_t>(append.sizeBefore), append.separator);
        for (uint64_t i = 0; i < append.inputs.size(); i++) {
            journal.appendSource(append.inputNames[i], append.inputs[i].second);
        }
    }
    for (OutputFileSet* set : sets) {
        const uint64_t index = journalOf(*set);
        const std::string root = set->singleFile ? set->placementDirectory() : set->target;
        for (auto& entry : set->files) {
            // A hidden file outside the directory (beside a link an append goes through) is no file of its
            // journal; its set removes it.
            const std::string& hidden = entry.second->temporary_path;
            if (!set->singleFile || parentDirectory(hidden) == root) {
                journals[index].second.temporary(nameBelow(root, hidden));
            }
        }
    }
    for (auto& [directory, journal] : journals) {
        // A directory where the request neither moves nor appends anything needs none. One that holds a journal
        // still could not be locked: that journal may be a writer's placing now, and stays its own.
        if (journal.needed(journals.size() == 1) && !PlacingJournal::standsIn(journal.getFileSystem(), directory)) {
            journal.write();
        }
    }
}

void OutputPlacement::run() {
    uint64_t done = 0;
    int error = 0;
    for (; done < moves.size() && error == 0; done++) {
        Move& move = moves[done];
        FileSystem& fileSystem = *move.fileSystem;
        if (move.kept.empty()) {
            error = fileSystem.tryMoveFile(move.from, move.to);
        } else {
            // The replaced file keeps a second name first, so that the target is never missing; where the file
            // system has no links, it is moved aside.
            const bool linked = fileSystem.tryLinkFile(move.to, move.kept) == 0;
            error = linked ? 0 : fileSystem.tryMoveFile(move.to, move.kept);
            if (error == 0) {
                error = fileSystem.tryMoveFile(move.from, move.to);
                if (error != 0 && linked) {
                    fileSystem.tryRemoveFile(move.kept);
                } else if (error != 0) {
                    fileSystem.tryMoveFile(move.kept, move.to);
                }
            }
        }
    }
    if (error != 0) {
        const Move& failed = moves[done - 1];
        undoMoves(done - 1);
        if (failed.earlier) {
            ErrorHandler::errorGeneric("Could not replace the earlier output \"" + failed.from +
                                       "\":" + std::strerror(error) + " (the request's output is not written)");
        }
        ErrorHandler::errorGeneric("Could not write file \"" + failed.to + "\":" + std::strerror(error) +
                                   " (the request's output is not written)");
    }
    try {
        for (auto& append : appends) {
            FileSystem& fileSystem = *append.fileSystem;
            append.started = true;
            append.end = static_cast<uint64_t>(append.sizeBefore);
            // The separator goes with the first rows, in one write.
            for (uint64_t i = 0; i < append.inputs.size(); i++) {
                appendInPieces(fileSystem, *append.inputs[i].first, append.inputs[i].second,
                               append.sources[i]->pieceEnds, i == 0 ? append.separator : std::string(), *append.output,
                               buffer.get(), bufferSize, append.end, append.alone);
            }
            fileSystem.fileSync(*append.output);
            if (append.marked) {
                fileSystem.endAppend(*append.output);
            }
        }
        // The request is placed once every journal says so: a kill from here on is finished by the next access.
        for (auto& journal : journals) {
            journal.second.commit();
        }
    } catch (...) {
        undoAppends();
        undoMoves(moves.size());
        throw;
    }
}

void OutputPlacement::undoAppends() noexcept {
    for (auto& append : appends) {
        // An append not started is truncated to the size it has, which gives back the room set aside; one that
        // set nothing aside is not touched.
        if (!append.started && !append.roomSetAside) {
            continue;
        }
        quietly([&] {
            FileSystem& fileSystem = *append.fileSystem;
            const int64_t size = fileSystem.getFileSize(*append.output);
            // Another program's lines appended meanwhile are never cut off: the rows written beside them stay too.
            // The file holds nothing else past sizeBefore where it ends at the end of the last of the rows' writes
            // (of a write cut short too: the file's position stands there), each right after the one before.
            const bool own = append.alone && (size == static_cast<int64_t>(append.end) ||
                                              size == static_cast<int64_t>(fileSystem.seekPosition(*append.output)));
            if (append.started && !own) {
                log_message("WARNING",
                            "Warning: the rows appended to \"%s\" from byte %lld on stay: another program "
                            "appended to the file meanwhile, and its lines are kept",
                            append.output->path.c_str(), static_cast<long long>(append.sizeBefore));
                return;
            }
            fileSystem.truncate(*append.output, append.started ? append.sizeBefore : size);
        });
    }
}

void OutputPlacement::undoMoves(uint64_t count) noexcept {
    while (count > 0) {
        const Move& move = moves[--count];
        FileSystem& fileSystem = *move.fileSystem;
        if (!move.kept.empty()) {
            const int error = fileSystem.tryMoveFile(move.kept, move.to);
            if (error != 0) {
                quietly([&] {
                    log_message("WARNING", "Warning: the earlier output \"%s\" could not be put back and stays as "
                                           "\"%s\": %s",
                                move.to.c_str(), move.kept.c_str(), std::strerror(error));
                });
            }
        } else if (move.earlier) {
            const int error = fileSystem.tryMoveFile(move.to, move.from);
            if (error != 0) {
                quietly([&] {
                    log_message("WARNING", "Warning: the earlier output \"%s\" could not be put back and stays as "
                                           "\"%s\": %s",
                                move.from.c_str(), move.to.c_str(), std::strerror(error));
                });
            }
        } else if (fileSystem.tryMoveFile(move.to, move.from) != 0) {
            // Not left visible as output of a request that failed.
            fileSystem.tryRemoveFile(move.to);
        }
    }
}

void OutputPlacement::finish(const std::vector<OutputFileSet*>& sets) noexcept {
    placed = true;
    for (const Move& move : moves) {
        const std::string& replaced = move.earlier ? move.to : move.kept;
        if (replaced.empty()) {
            continue;
        }
        // Left behind, it is a hidden file beside the output, which no reader takes: a warning, not a failure.
        const int removed = move.fileSystem->tryRemoveFile(replaced);
        if (removed != 0 && removed != ENOENT) {
            quietly([&] {
                log_message("WARNING", "Warning: the earlier output \"%s\" is replaced, but its file could not be "
                                       "removed and stays as \"%s\": %s",
                            (move.earlier ? move.from : move.to).c_str(), replaced.c_str(), std::strerror(removed));
            });
        }
    }
    for (auto& append : appends) {
        append.output->close();
        for (auto& input : append.inputs) {
            input.first->close();
        }
    }
    // The new files not moved into place: an overwrite another one decided against, or rows appended from them.
    for (OutputFileSet* set : sets) {
        set->committed = true;
        for (auto& entry : set->files) {
            set->fileSystem.tryRemoveFile(entry.second->temporary_path);
            entry.second->handle.reset();
        }
        set->earlier.clear();
    }
    // Left behind, a committed journal is finished again by the next access, which finds nothing left to do.
    for (auto& journal : journals) {
        journal.second.remove();
    }
}

void OutputFileSet::placeAll(const std::vector<OutputFileSet*>& sets) {
    OutputPlacement placement;
    placement.plan(sets);
    placement.run();
    placement.finish(sets);
}

void OutputFileSet::placeUnderLocks(const std::vector<OutputFileSet*>& sets,
                                    const std::vector<std::string>& directories) {
    if (sets.empty()) {
        return;
    }
    FileSystem& fileSystem = sets.front()->fileSystem;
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
    while (true) {
        std::vector<std::string> below;
        {
            const auto locks = fileSystem.lockDirectories(directories);
            try {
                placeAll(sets);
                return;
            } catch (PlacingsBelow& found) {
                below = std::move(found.directories);
            }
        }
        // Not under this request's locks: a reader or writer of that folder may hold its lock while it waits for
        // one of them. A journal that stays there (one this user may not remove) leaves a whole output, listed as
        // it is: the next listing passes over it while it is the same file. Any other journal found then (one a
        // writer killed meanwhile left, there or in another level) is taken back as this one was, so the loop ends
        // once no placing is cut short below.
        for (const std::string& directory : below) {
            takeBackPlacingsAround(fileSystem, directory);
            FileIdentity left;
            const bool stays = fileSystem.identify(FileSystem::joinPath(directory, PlacingJournal::NAME), left);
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
    if (!fileSystem.identify(FileSystem::joinPath(directory, PlacingJournal::NAME), found)) {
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
        fileSystem.tryRemoveFile(file.temporary_path);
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
